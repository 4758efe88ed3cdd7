#!/usr/bin/env bash
# check-sched-text.sh CHECKER: the scheduler-text check must accept an object whose
# .sched.text functions are exactly the listed ones, and reject one with an unlisted function
# (a static one or a compiler clone included), a listed function that is missing, an empty
# section or list, and files it cannot read; in an object by section name, in a linked image
# between the section's bounds.
set -uo pipefail
check=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
as=${MIPSEL_AS:-mipsel-linux-gnu-as}
status=0

fn() {  # fn NAME BINDING [SECTION]: one function, in .sched.text unless another section is given
  printf '.section %s,"ax",@progbits\n.%s %s\n.type %s,@function\n%s:\njr $31\nnop\n.size %s,.-%s\n' \
    "${3:-.sched.text}" "$2" "$1" "$1" "$1" "$1" "$1"
}
# A linked image has the section merged into .text between the linker's bounds: the functions
# are laid out in .text between those labels, with an unlisted function after them.
image() {
  printf '.text\n.globl __sched_text_start\n__sched_text_start:\n'
  for f in "$@"; do fn "${f%%:*}" "${f##*:}" .text; done
  printf '.text\n.globl __sched_text_end\n__sched_text_end:\n'
  fn elsewhere globl .text
}
list() { for n in "$@"; do printf '    VX_SCHED_SYM(%s),\n' "$n"; done; }

# name|want|functions (name:binding ...)|listed names
cases=(
  "exact|0|schedule:globl __schedule:globl|schedule __schedule"
  "unlisted static|1|schedule:globl helper:local|schedule"
  "unlisted clone|1|schedule:globl schedule.constprop.0:local|schedule"
  "listed but absent|1|schedule:globl|schedule yield"
  "empty section|1||schedule"
  "empty list|1|schedule:globl|"
  "image exact|0|schedule:globl __schedule:globl|schedule __schedule"
  "image unlisted|1|schedule:globl helper:local|schedule"
  "image listed outside|1|schedule:globl|schedule elsewhere"
  "image empty|1||schedule"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name want fns names <<<"$c"
  : >"$tmp/t.s"
  if [[ $name == image* ]]; then
    # shellcheck disable=SC2086
    image $fns >"$tmp/t.s"
  else
    for f in $fns; do fn "${f%%:*}" "${f##*:}" >>"$tmp/t.s"; done
    printf '.text\nnop\n' >>"$tmp/t.s"
  fi
  # shellcheck disable=SC2086
  list $names >"$tmp/list.cpp"
  if ! "$as" -EL -mips32r2 "$tmp/t.s" -o "$tmp/t.o"; then
    echo "FAIL $name: the fixture does not assemble"; status=1; continue
  fi
  "$check" "$tmp/t.o" "$tmp/list.cpp" >"$tmp/out" 2>&1
  rc=$?
  if [ "$rc" != "$want" ]; then
    echo "FAIL $name: check-sched-text exited $rc, wanted $want"; cat "$tmp/out"; status=1
  else
    echo "ok   $name"
  fi
done
# What cannot be read is an error, not a clean result.
"$check" "$tmp/missing.o" "$tmp/list.cpp" >/dev/null 2>&1 && { echo "FAIL missing file accepted"; status=1; }
"$check" "$tmp/t.o" "$tmp/missing.cpp" >/dev/null 2>&1 && { echo "FAIL missing list accepted"; status=1; }
exit $status
