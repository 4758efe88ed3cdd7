#!/bin/sh
# run-check.sh WANT_RC PATTERN BOARD [ARGS...]: run the board model, require exit code WANT_RC
# and (unless PATTERN is empty) a line of output matching PATTERN.
want=$1 pat=$2
shift 2
# The model gets no terminal: it must never change the settings of the one ctest runs from.
out=$("$@" 2>&1 </dev/null)
rc=$?
printf '%s\n' "$out"
if [ "$rc" != "$want" ]; then
  echo "run-check: exit code $rc, wanted $want" >&2
  exit 1
fi
if [ -n "$pat" ] && ! printf '%s\n' "$out" | grep -q -- "$pat"; then
  echo "run-check: no line matches '$pat'" >&2
  exit 1
fi
exit 0
