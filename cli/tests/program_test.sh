#!/usr/bin/env bash
# The vorn program itself: help and version without a board, bad usage
# refused with status 2, and commands on the simulated board in real time
# against a loopback server, their --json output parsed back.
set -uo pipefail
vorn=$1
node=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# A program built for another machine runs under the emulator that
# VORN_EMULATOR names (scripts/cross-test.sh sets it for an ARM build).
target() { ${VORN_EMULATOR:+"$VORN_EMULATOR"} "$@"; }

out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"; [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null' EXIT

# expect STATUS ARGS...: runs vorn, checks the exit status.
expect() {
  local want=$1
  shift
  target "$vorn" "$@" >"$out" 2>"$err"
  local got=$?
  [ "$got" = "$want" ] || fail "vorn $* exited $got, not $want; stderr: $(cat "$err")"
}

expect 0 --help
grep -q 'resets and powers the modem' "$out" || fail "--help does not say bring-up resets the modem"
expect 0 send --help
grep -q '^usage: vorn .*send HOST PORT TEXT' "$out" || fail "send --help shows no usage"
expect 0 --version
grep -qE '^vorn [0-9]+\.[0-9]+\.[0-9]+$' "$out" || fail "--version printed: $(cat "$out")"

# Bad usage: status 2, a message and the usage line, nothing on stdout.
for args in "--bogus" "status --bogus" "edrx 3 1.28" "psm -5 30" "send 127.0.0.1 70000 hi" \
            "factory-reset"; do
  # shellcheck disable=SC2086
  expect 2 --sim $args
  grep -q '^vorn: ' "$err" && grep -q '^usage: vorn' "$err" || fail "vorn $args: message: $(cat "$err")"
  [ -s "$out" ] && fail "vorn $args printed on stdout"
done
expect 2 send "$(printf 'bad\001host')" 80 hi
grep -q 'control character' "$err" || fail "host with a control character: $(cat "$err")"

# A loopback echo server.
port_file=$(mktemp)
"$node" -e '
  const s = require("net").createServer((c) => c.pipe(c));
  s.listen(0, "127.0.0.1", () => console.log(s.address().port));' >"$port_file" &
server_pid=$!
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
port=$(cat "$port_file")
rm -f "$port_file"

expect 0 --sim send 127.0.0.1 "$port" hello world
[ "$(cat "$out")" = "hello world" ] || fail "send printed: $(cat "$out")"

expect 0 --sim --json status
"$node" -e '
  const lines = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n");
  const o = JSON.parse(lines[0]);
  if (lines.length !== 1 || o.command !== "status" || ![o.ind2, o.ind3, o.ind7].every(Number.isInteger))
    throw new Error("unexpected: " + lines);' "$out" || fail "status --json: $(cat "$out")"

expect 0 --sim --json send 127.0.0.1 "$port" 'a "quoted" word'
"$node" -e '
  const lines = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
  if (lines.length !== 2 || lines[0].line !== "a \"quoted\" word" || lines[1].ok !== true ||
      lines[1].sent !== 16 || lines[1].lines !== 1)
    throw new Error("unexpected: " + JSON.stringify(lines));' "$out" || fail "send --json: $(cat "$out")"

# A host the simulated modem cannot reach: a modem error, named.
expect 4 --sim send 192.0.2.1 80 hi
grep -q '^vorn: send: could not connect to 192.0.2.1:80: ERR_NOCARRIER_[0-3] (.*); check ' "$err" ||
  fail "modem error message: $(cat "$err")"
[ "$(grep -c '^vorn:' "$err")" = 1 ] || fail "more than one message line"

[ "$failures" = 0 ] || exit 1
echo "vorn program: all checks passed"
