#!/usr/bin/env bash
# The image's symbol-table checks fail when they must.
#   kallsyms_guard.sh LINK GEN IMAGE NM
# LINK is scripts/kallsyms-link, GEN the generator, IMAGE a linked kernel image, NM its nm.
set -uo pipefail
link=$1 gen=$2 img=$3 nm=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

"$nm" -n "$img" >"$tmp/good.nm" || { echo "cannot read the symbols of $img" >&2; exit 1; }
"$gen" --check "$img" "$tmp/good.nm" schedule __schedule down_write_killable || fail "the image's own table is refused"
# A function whose table entry lies elsewhere than nm says.
while read -r addr type name; do
  if [ "$name" = schedule ]; then
    addr=$(printf '%08x' $((16#${addr: -8} + 4)))
  fi
  echo "$addr $type $name"
done <"$tmp/good.nm" >"$tmp/moved.nm"
cmp -s "$tmp/good.nm" "$tmp/moved.nm" && fail "the fixture did not move schedule"
"$gen" --check "$img" "$tmp/moved.nm" 2>/dev/null && fail "a moved function passes"
# A name the table must find and does not hold.
"$gen" --check "$img" "$tmp/good.nm" no_such_function_anywhere 2>/dev/null && fail "a missing name passes"
# A table cut short (a symbol the image's table lacks).
echo "$(awk '$3 == "_etext" { print $1 }' "$tmp/good.nm") t extra_function" >>"$tmp/extra.nm"
cat "$tmp/good.nm" "$tmp/extra.nm" >"$tmp/more.nm"
"$gen" --check "$img" "$tmp/more.nm" 2>/dev/null && fail "a symbol missing from the table passes"

# kallsyms-link: links whose symbols move every time never agree, and the build fails.
cat >"$tmp/cc" <<'END'
#!/usr/bin/env bash
# A stand-in compiler driver: "-c" assembles nothing, a link writes its pass number.
out=
while [ $# -gt 0 ]; do [ "$1" = -o ] && out=$2; shift; done
n=$(cat "$out" 2>/dev/null || echo 0)
echo $((n + 1)) >"$out"
END
cat >"$tmp/nm" <<'END'
#!/usr/bin/env bash
# Symbols that move with every link.
n=$(cat "$2")
printf '80001000 T _text\n%08x T moving\n80002000 T _etext\n80003000 T _sinittext\n80003100 T _einittext\n' $((0x80001000 + 4 * n))
END
chmod +x "$tmp/cc" "$tmp/nm"
"$link" "$gen" "$tmp/nm" -- "$tmp/cc" a.o kallsyms_placeholder.S.obj -o "$tmp/image" 2>"$tmp/err" \
  && fail "links that never agree pass"
grep -q "disagree" "$tmp/err" || fail "no disagreement reported: $(cat "$tmp/err")"
"$link" "$gen" "$tmp/nm" -- "$tmp/cc" a.o -o "$tmp/image" 2>/dev/null && fail "a link without the placeholder passes"
exit $status
