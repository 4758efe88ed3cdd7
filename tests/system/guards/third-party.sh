#!/usr/bin/env bash
# third-party.sh TOP: the third-party pins resolve to versions apt knows, a pin the archive does
# not serve is an error that names it, and an empty fetch directory is not taken for a complete one.
set -uo pipefail
top=$1
status=0
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
if ! out=$("$top/scripts/resolve-third-party" 2>&1); then
  echo "FAIL the pins of deps/versions do not resolve:"; echo "$out"; status=1
fi
printf 'zlib 0.0.0-not-served\n' >"$tmp/versions"
out=$(VOREX_DEPS_VERSIONS=$tmp/versions "$top/scripts/resolve-third-party" 2>&1) &&
  { echo "FAIL a pin the archive does not serve resolved: $out"; status=1; }
[[ $out == *"no version of zlib with upstream version 0.0.0-not-served"* ]] ||
  { echo "FAIL the message does not name the pin: $out"; status=1; }
"$top/scripts/fetch-third-party" --check "$tmp/empty" &&
  { echo "FAIL an empty fetch directory counts as complete"; status=1; }
exit $status
