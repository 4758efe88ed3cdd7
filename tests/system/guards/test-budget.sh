#!/bin/sh
# test-budget.sh SCRIPT: the budget report lists the slowest entries of a CTest JUnit report, and
# refuses a report that holds no timed entry.
script=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
status=0
cat >"$tmp/good.xml" <<'XML'
<testsuite><testcase name="fast" time="1.5"/><testcase name="slow" time="42.0"/></testsuite>
XML
echo '<testsuite></testsuite>' >"$tmp/empty.xml"
out=$(cd "$tmp" && "$script" "$tmp" good.xml 1 2>&1)
if ! printf '%s\n' "$out" | grep -q '42.0 s  slow' || printf '%s\n' "$out" | grep -q ' fast$'; then
  echo "FAIL the slowest entry is not the one listed:"; printf '%s\n' "$out"; status=1
fi
if (cd "$tmp" && "$script" "$tmp" empty.xml) >"$tmp/out" 2>&1; then
  echo "FAIL a report without times passed"; status=1
fi
exit $status
