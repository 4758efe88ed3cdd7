#!/bin/sh
# diff.sh NATIVE BOARD ELF: the program built natively and the same program on the board model
# must print exactly the same bytes (and both succeed).
native=$1 board=$2 elf=$3
tmp=${TMPDIR:-/tmp}/vxb-diff.$$
"$native" > "$tmp.native" || { echo "native run failed"; exit 1; }
"$board" --max-time 60 --console "$tmp.model" "$elf" </dev/null || { echo "model run failed"; rm -f "$tmp".*; exit 1; }
if ! cmp "$tmp.native" "$tmp.model"; then
  diff "$tmp.native" "$tmp.model" | head -20
  rm -f "$tmp".*
  exit 1
fi
rm -f "$tmp".*
