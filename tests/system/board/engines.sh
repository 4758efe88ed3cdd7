#!/bin/sh
# engines.sh BOARD OTHER_OPTION ARGS...: the board model run with ARGS, and again with
# OTHER_OPTION added (--interp: the plain interpreter), must print the same console output, the
# same diagnostics and instruction count (--stats) and end with the same status.
# VOREX_ENGINES_EAGER=1 adds a third run of ARGS with VOREX_BOARD_JIT_HOT=0.
board=$1 other=$2
shift 2
tmp=${TMPDIR:-/tmp}/vxb-engines.$$
"$board" --stats "$@" </dev/null >"$tmp.a" 2>&1
a=$?
"$board" --stats $other "$@" </dev/null >"$tmp.b" 2>&1
b=$?
tail -3 "$tmp.a"
status=0
if ! grep -q " insns, " "$tmp.a"; then
  echo "no --stats line"
  status=1
elif [ $a -ne $b ] || ! cmp -s "$tmp.a" "$tmp.b"; then
  echo "runs differ (exit $a and $b with $other):"
  diff "$tmp.a" "$tmp.b" | head -20
  status=1
fi
# With VOREX_ENGINES_EAGER=1, a third run with every block translated the first time it runs.
if [ "${VOREX_ENGINES_EAGER:-0}" = 1 ] && [ $status = 0 ]; then
  VOREX_BOARD_JIT_HOT=0 "$board" --stats "$@" </dev/null >"$tmp.c" 2>&1
  c=$?
  if [ $a -ne $c ] || ! cmp -s "$tmp.a" "$tmp.c"; then
    echo "runs differ (exit $a and $c with every block translated at once):"
    diff "$tmp.a" "$tmp.c" | head -20
    status=1
  fi
fi
rm -f "$tmp.a" "$tmp.b" "$tmp.c"
exit $status
