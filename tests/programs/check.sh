#!/usr/bin/env bash
# Each program given answers --help and --version with status 0 (without
# touching the board), and refuses an unknown argument with a usage line and
# status 2.
set -uo pipefail
version=$1
shift
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# A program built for another machine runs under the emulator that
# VORN_EMULATOR names (scripts/cross-test.sh sets it for an ARM build).
target() { ${VORN_EMULATOR:+"$VORN_EMULATOR"} "$@"; }
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for program in "$@"; do
  name=$(basename "$program")
  target "$program" --help >"$out" 2>"$err"
  status=$?
  [ "$status" = 0 ] || fail "$name --help exited $status"
  grep -q "^usage: $name" "$out" || fail "$name --help printed no usage line"
  target "$program" --version >"$out" 2>"$err"
  status=$?
  [ "$status" = 0 ] || fail "$name --version exited $status"
  grep -qx "$name $version" "$out" || fail "$name --version printed: $(cat "$out")"
  target "$program" --no-such-argument >"$out" 2>"$err"
  status=$?
  [ "$status" = 2 ] || fail "$name --no-such-argument exited $status"
  grep -q "usage: $name" "$err" || fail "$name --no-such-argument gave no usage line: $(cat "$err")"
done
[ "$failures" = 0 ] || exit 1
echo "programs: help, version and unknown arguments as expected"
