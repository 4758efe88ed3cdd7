#!/usr/bin/env bash
# check-locks.sh TOP: the lock-annotation check passes a clean source, rejects one that reads a
# guarded field without its lock, and refuses a compilation database (or a part of one, --only)
# that selects no source.
set -uo pipefail
top=$1
here=$top/tests/system/guards
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
status=0
db() {  # file... -> a compilation database in $tmp/NAME/compile_commands.json
  local name=$1; shift
  mkdir -p "$tmp/$name"
  python3 - "$top" "$@" >"$tmp/$name/compile_commands.json" <<'PY'
import json, sys
top = sys.argv[1]
print(json.dumps([{'directory': top, 'file': f, 'command': 'c++ -c ' + f} for f in sys.argv[2:]]))
PY
  echo "$tmp/$name/compile_commands.json"
}
"$top/scripts/check-locks" "$(db clean "$here/locks_clean.cpp")" >"$tmp/out" 2>&1 ||
  { echo "FAIL the clean source was rejected:"; cat "$tmp/out"; status=1; }
if "$top/scripts/check-locks" "$(db fault "$here/locks_clean.cpp" "$here/locks_fault.cpp")" >"$tmp/out" 2>&1; then
  echo "FAIL the planted unlocked read passed"; status=1
elif ! grep -q "requires holding" "$tmp/out"; then
  echo "FAIL the check failed without naming the unlocked read:"; cat "$tmp/out"; status=1
fi
"$top/scripts/check-locks" "$(db empty)" >"$tmp/out" 2>&1 &&
  { echo "FAIL a database selecting no source passed"; status=1; }
# A part that selects no source (a directory with none) fails too; the part holding the fault
# still catches it, and the rest without it passes.
"$top/scripts/check-locks" "$(db part "$here/locks_clean.cpp")" --only no-such-dir >"$tmp/out" 2>&1 &&
  { echo "FAIL a part selecting no source passed"; status=1; }
"$top/scripts/check-locks" "$(db partfault "$here/locks_fault.cpp")" --only tests >"$tmp/out" 2>&1 &&
  { echo "FAIL the part holding the planted read passed"; status=1; }
exit $status
