#!/usr/bin/env bash
# exit-status.sh TOOL: `make run`'s explanation of the board model's exit status comes from the
# table in board/README.md, and a code the table does not cover is an error.
set -uo pipefail
tool=$1
status=0
expect() {  # code, text the explanation must contain, wanted exit status
  out=$("$tool" "$1" 2>&1); rc=$?
  if [ "$rc" != "$3" ] || [[ $out != *"$2"* ]]; then
    echo "FAIL $1: exit $rc, '$out'"; status=1
  else
    echo "ok   $1: $out"
  fi
}
expect 0 "the status the system gave" 0
expect 42 "the status the system gave" 0
expect 124 "ran out" 0
expect 125 "bad command line" 0
expect 126 "fatal model error" 0
expect 130 "Ctrl-A x" 0
expect 300 "no meaning" 1
# A README without the table explains nothing.
tmp=$(mktemp); trap 'rm -f "$tmp"' EXIT
printf '# vorex-board\n\n| 124 | not under the exit codes heading |\n' >"$tmp"
out=$(BOARD_README=$tmp "$tool" 124 2>&1) && { echo "FAIL: a README without the table explained 124: $out"; status=1; }
exit $status
