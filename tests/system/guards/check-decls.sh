#!/usr/bin/env bash
# check-decls.sh DB: every kernel C++ source in the compilation database DB is compiled with the
# declaration warnings as errors; with the kernel's own compile command, a source whose
# functions are declared once passes, and one defining a function no header declares, or
# declaring a function twice, fails naming its warning.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
db=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
status=0
cmd=$(python3 "$here/kernel-compile.py" "$db") || { echo "FAIL no kernel compile command in $db"; exit 1; }
python3 "$here/kernel-compile.py" "$db" --all-required -Werror -Wmissing-declarations -Wredundant-decls \
  >"$tmp/flags" || { echo "FAIL kernel sources compiled without the declaration checks:"; head "$tmp/flags"; status=1; }

cat >"$tmp/clean.cpp" <<'C'
int declared_once(int x);
int declared_once(int x) { return x + 1; }
namespace {
int local_helper(int x) { return x * 2; }
}  // namespace
static int file_helper(int x) { return local_helper(x) - 1; }
extern "C" int called_from_assembly(int x);
extern "C" int called_from_assembly(int x) { return file_helper(x); }
C
cat >"$tmp/missing.cpp" <<'C'
int no_prototype(int x) { return x + 1; }
C
cat >"$tmp/duplicate.cpp" <<'C'
int declared_twice(int x);
int declared_twice(int x);
int declared_twice(int x) { return x + 1; }
C
compile() { (cd "$tmp" && eval "$cmd" -c -o "$tmp/$1.o" "$tmp/$1.cpp") >"$tmp/$1.out" 2>&1; }
compile clean || { echo "FAIL the clean source was rejected:"; cat "$tmp/clean.out"; status=1; }
for c in "missing:missing-declarations" "duplicate:redundant-decls"; do
  name=${c%%:*}; warning=${c#*:}
  if compile "$name"; then
    echo "FAIL the planted $name declaration compiled:"; cat "$tmp/$name.out"; status=1
  elif ! grep -q "Werror=$warning" "$tmp/$name.out"; then
    echo "FAIL the planted $name declaration failed without naming -W$warning:"; cat "$tmp/$name.out"; status=1
  fi
done
exit $status
