#!/usr/bin/env bash
# The man page renders every command of `vorn --help` as an entry of its
# own: the command's usage whole at the start of its tag line, with its
# description after it, not run into the tag.
set -uo pipefail
vorn=$1 page=$2 groff=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# A cross build's program runs through the emulator the cross runner names.
target() { ${VORN_EMULATOR:+"$VORN_EMULATOR"} "$@"; }

rendered=$("$groff" -man -Tascii -rLL=200n -P-cbou "$page" 2>&1) || { echo "$rendered" >&2; exit 1; }
# groff's own complaints about the page's requests.
if grep -q 'warning' <<<"$rendered"; then
  fail "groff warned: $(grep warning <<<"$rendered")"
fi
usages=$(target "$vorn" --help | sed -n '/^Commands:/,/^$/p' | sed -n 's/^  //p')
[ -n "$usages" ] || fail "vorn --help lists no commands"
while IFS= read -r usage; do
  awk -v want="$usage" '
    { sub(/^ +/, "") }
    $0 == want || index($0, want " ") == 1 { found = 1 }
    END { exit found ? 0 : 1 }' <<<"$rendered" || fail "no man page entry renders as: $usage"
done <<<"$usages"

[ "$failures" = 0 ] || exit 1
echo "man page: every command has its entry"
