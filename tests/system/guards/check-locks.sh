#!/usr/bin/env bash
# check-locks.sh TOP MIPS_BUILD: the lock-annotation check passes a clean source, rejects one that
# reads a guarded field without its lock, rejects each planted unlocked access to a real kernel
# record (locks_fault_<record>.cpp, one file per record family, each judged by its own
# diagnostics), and refuses a compilation database (or a part of one, --only) that selects no source.
set -uo pipefail
top=$1
build=$2  # the MIPS build tree: its generated headers serve the planted sources
here=$top/tests/system/guards
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
status=0
db() {  # file... -> a compilation database in $tmp/NAME/compile_commands.json
  local name=$1; shift
  mkdir -p "$tmp/$name"
  ln -sfn "$build/generated" "$tmp/$name/generated"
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
# Each record family's planted access fails, naming the unlocked access in that record's own file.
# One run over them all: the compiler goes on to the next source after one fails, so each file's
# verdict is its own (read from its own diagnostics).
planted=("$here"/locks_fault_*.cpp)
if [ ! -e "${planted[0]}" ]; then
  echo "FAIL no planted record access (locks_fault_*.cpp)"; status=1
elif "$top/scripts/check-locks" "$(db planted "${planted[@]}")" >"$tmp/out" 2>&1; then
  echo "FAIL the planted unlocked accesses passed"; status=1
else
  for f in "${planted[@]}"; do
    name=$(basename "$f")
    grep -Eq "/$name:[0-9]+:[0-9]+: error: .*(requires holding|while holding|without holding)" "$tmp/out" ||
      { echo "FAIL ${name%.cpp} was not rejected for an unlocked access"; status=1; }
  done
  [ "$status" = 0 ] || cat "$tmp/out"
fi
exit $status
