#!/bin/sh
# determinism.sh BOARD ELF: two runs give the same output and the same instruction count.
board=$1 elf=$2
a=$("$board" --stats --max-time 60 "$elf" 2>&1 </dev/null) || exit 1
b=$("$board" --stats --max-time 60 "$elf" 2>&1 </dev/null) || exit 1
printf '%s\n' "$a" | tail -2
if [ "$a" != "$b" ]; then
  echo "runs differ:"
  printf '%s\n---\n%s\n' "$a" "$b" | tail -20
  exit 1
fi
printf '%s\n' "$a" | grep -q "insns" || { echo "no --stats line"; exit 1; }
