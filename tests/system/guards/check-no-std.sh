#!/usr/bin/env bash
# check-no-std.sh TOP DB: every kernel C++ source in the compilation database DB starts with
# include/vorex/no_std.h; with the kernel's own compile command, a source using kernel and
# freestanding headers passes, and one naming `std` after them fails as a use of a poisoned name.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$1
db=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
status=0
cmd=$(python3 "$here/kernel-compile.py" "$db") || { echo "FAIL no kernel compile command in $db"; exit 1; }
python3 "$here/kernel-compile.py" "$db" --all-required "-include$top/include/vorex/no_std.h" \
  >"$tmp/flags" || { echo "FAIL kernel sources compiled without the std poison:"; head "$tmp/flags"; status=1; }

cat >"$tmp/clean.cpp" <<'C'
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <vorex/kernel.h>
#include <vorex/sched.h>
static_assert(sizeof(size_t) == 4 && INT_MAX == 0x7fffffff);
C
# Compiles without the poison: the source brings its own namespace std.
cat >"$tmp/planted.cpp" <<'C'
#include <vorex/kernel.h>
#include <vorex/sched.h>
namespace std { typedef unsigned long size_t; }
std::size_t planted_size();
C
compile() { (cd "$tmp" && eval "$cmd" -c -o "$tmp/$1.o" "$tmp/$1.cpp") >"$tmp/$1.out" 2>&1; }
compile clean || { echo "FAIL the clean source was rejected:"; cat "$tmp/clean.out"; status=1; }
if compile planted; then
  echo "FAIL the planted use of std compiled"; status=1
elif ! grep -q 'poisoned "std"' "$tmp/planted.out"; then
  echo "FAIL the planted use of std failed without naming the poisoned name:"; cat "$tmp/planted.out"; status=1
fi
exit $status
