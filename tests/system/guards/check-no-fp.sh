#!/usr/bin/env bash
# check-no-fp.sh CHECKER: the image check must reject objects holding floating-point instructions
# (a planted one of each kind it looks for), accept integer code, and fail on what it cannot read.
set -uo pipefail
check=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
as=${MIPSEL_AS:-mipsel-linux-gnu-as}
status=0

# name|want|assembly
cases=(
  "integer|0|addu \$2,\$3,\$4; lw \$5,8(\$sp); sll \$0,\$0,3; jr \$31; nop"
  "add.s|1|addu \$2,\$3,\$4; add.s \$f0,\$f1,\$f2"
  "lwc1|1|lwc1 \$f4,0(\$4)"
  "sdc1|1|sdc1 \$f4,8(\$4)"
  "mtc1|1|mtc1 \$2,\$f0"
  "cvt.d.w|1|cvt.d.w \$f0,\$f2"
  "c.lt.d|1|c.lt.d \$f0,\$f2; bc1t 1f; nop; 1: nop"
  "movf|1|movf \$2,\$3,\$fcc0"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name want src <<<"$c"
  printf '%s\n' "$src" | tr ';' '\n' >"$tmp/t.s"
  if ! "$as" -EL -mips32r2 -mhard-float "$tmp/t.s" -o "$tmp/t.o"; then
    echo "FAIL $name: the fixture does not assemble"; status=1; continue
  fi
  "$check" "$tmp/t.o" >"$tmp/out" 2>&1
  rc=$?
  if [ "$rc" != "$want" ]; then
    echo "FAIL $name: check-no-fp exited $rc, wanted $want"; cat "$tmp/out"; status=1
  else
    echo "ok   $name"
  fi
done
# Nothing to disassemble is an error, not a clean image.
"$check" "$tmp/missing.o" >/dev/null 2>&1 && { echo "FAIL missing file accepted"; status=1; }
: >"$tmp/empty.o"
"$check" "$tmp/empty.o" >/dev/null 2>&1 && { echo "FAIL empty file accepted"; status=1; }
exit $status
