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
# The same for a program started in the background: the background
# subshell becomes the program, so that $! is its pid and a signal sent to
# it reaches the program (or the emulator, which passes it on).
target_bg() { exec ${VORN_EMULATOR:+"$VORN_EMULATOR"} "$@"; }

out=$(mktemp) err=$(mktemp)
port_file=$(mktemp)
trap 'rm -f "$out" "$err" "$port_file"; [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null' EXIT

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
expect 0 rtc --help
grep -q '^usage: vorn .*rtc \[--from-system\]' "$out" || fail "rtc --help shows no usage"
grep -q 'The modem is not brought up' "$out" || fail "rtc --help does not say the modem is left alone"

# Bad usage: status 2, a message and the usage line, nothing on stdout.
for args in "--bogus" "status --bogus" "edrx 3 1.28" "psm -5 30" "send 127.0.0.1 70000 hi" \
            "factory-reset" "rtc now" "status --from-system"; do
  # shellcheck disable=SC2086
  expect 2 --sim $args
  grep -q '^vorn: ' "$err" && grep -q '^usage: vorn' "$err" || fail "vorn $args: message: $(cat "$err")"
  [ -s "$out" ] && fail "vorn $args printed on stdout"
done
expect 2 send "$(printf 'bad\001host')" 80 hi
grep -q 'control character' "$err" || fail "host with a control character: $(cat "$err")"
expect 2 help bogus
grep -q "unknown command 'bogus'" "$err" || fail "help bogus: $(cat "$err")"
expect 2 --sim apn ''
grep -q 'the APN is empty' "$err" || fail "empty APN: $(cat "$err")"

# json_lines FILE CHECK: every line of FILE is a JSON object, the last one the
# result with "ok"; CHECK (JavaScript) sees them as `lines`.
json_lines() {
  "$node" -e '
    const lines = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map((l) => JSON.parse(l));
    const last = lines[lines.length - 1];
    if (typeof last.ok !== "boolean") throw new Error("no ok in the last line");
    if (!('"$2"')) throw new Error("unexpected: " + JSON.stringify(lines));' "$1"
}

# With --json, help, the version and usage errors are JSON objects too.
expect 2 --json --bogus
json_lines "$out" 'lines.length === 1 && last.ok === false && last.error === "usage" && last.exit === 2' ||
  fail "usage error as JSON: $(cat "$out")"
expect 0 --json --version
json_lines "$out" 'last.ok === true && /^[0-9]+\.[0-9]+\.[0-9]+$/.test(last.version)' || fail "--json --version"

# A failed write to standard output has its own status.
target "$vorn" --sim status >/dev/full 2>"$err"
status=$?
[ "$status" = 5 ] || fail "vorn --sim status >/dev/full exited $status"
grep -q '^vorn: standard output: ' "$err" || fail "no message for the failed write: $(cat "$err")"

# The board's clock on the simulated board: read, then written from the
# system clock (which the simulated kernel calls synchronised), neither with
# a word from the driver (no bring-up).
expect 0 --sim --json rtc
json_lines "$out" 'lines.length === 1 && last.ok === true && last.command === "rtc" &&
    /^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$/.test(last.time) &&
    Number.isInteger(last.epoch) && last.vouches === true && last.trust === "good"' ||
  fail "rtc --json: $(cat "$out")"
[ -s "$err" ] && fail "rtc printed on stderr: $(cat "$err")"
expect 0 --sim --json rtc --from-system
json_lines "$out" 'lines.length === 1 && last.ok === true && typeof last.written === "string" &&
    Math.abs(last.epoch - Date.now() / 1000) < 60 && last.previous_trust === "good"' ||
  fail "rtc --from-system --json: $(cat "$out")"
expect 0 --sim rtc
grep -q '(local time); the clock vouches for it' "$out" || fail "rtc printed: $(cat "$out")"

# A loopback echo server.
"$node" -e '
  const s = require("net").createServer((c) => c.pipe(c));
  s.listen(0, "127.0.0.1", () => console.log(s.address().port));' >"$port_file" &
server_pid=$!
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
port=$(cat "$port_file")
: >"$port_file"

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

# A reply that is not UTF-8: valid JSON, its text as Node decodes it, its bytes in base64.
expect 0 --sim --json send 127.0.0.1 "$port" "$(printf 'caf\303\251 \377\376')"
json_lines "$out" '(() => {
    const bytes = Buffer.from([0x63, 0x61, 0x66, 0xc3, 0xa9, 0x20, 0xff, 0xfe]);
    return lines.length === 2 && Buffer.from(lines[0].line_base64, "base64").equals(bytes) &&
      lines[0].line === bytes.toString("utf8") && last.ok === true; })()' ||
  fail "send --json with bytes that are not UTF-8: $(cat "$out")"

# wait_for FILE PATTERN: up to 30 s for a line of FILE to match.
wait_for() {
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# SIGINT between GNSS fixes: reporting switched off, the board closed, a
# final "interrupted" result, status 130.
target_bg "$vorn" --sim --json gnss --count 1000 >"$out" 2>"$err" &
pid=$!
wait_for "$out" '"latitude"' || fail "gnss printed no fix: $(cat "$err")"
kill -INT "$pid"
wait "$pid"
status=$?
[ "$status" = 130 ] || fail "gnss after SIGINT exited $status"
json_lines "$out" 'last.ok === false && last.error === "interrupted" && last.signal === "SIGINT" && last.exit === 130' ||
  fail "gnss after SIGINT printed: $(cat "$out")"
grep -q '^lte_close' "$err" || fail "gnss after SIGINT: the board was not closed"

# Two signals at once: the second may end the tool at once (if it is not
# merged into the first); either way status 130 and a final result.
target_bg "$vorn" --sim --json gnss --count 1000 >"$out" 2>"$err" &
pid=$!
wait_for "$out" '"latitude"' || fail "gnss printed no fix: $(cat "$err")"
kill -INT "$pid"
kill -INT "$pid"
wait "$pid"
status=$?
[ "$status" = 130 ] || fail "gnss after two SIGINTs exited $status"
json_lines "$out" 'last.error === "interrupted" && last.exit === 130' ||
  fail "gnss after two SIGINTs printed: $(cat "$out")"

# SIGTERM while a send waits for its reply: the connection is closed.
events=$(mktemp)
"$node" -e '
  const fs = require("fs");
  const s = require("net").createServer((c) => {
    c.on("data", () => fs.appendFileSync(process.argv[1], "data\n"));
    c.on("close", () => fs.appendFileSync(process.argv[1], "closed\n"));
  });
  s.listen(0, "127.0.0.1", () => console.log(s.address().port));' "$events" >"$port_file" &
quiet_pid=$!
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
quiet_port=$(cat "$port_file")
target_bg "$vorn" --sim --json send 127.0.0.1 "$quiet_port" hi --timeout 60 >"$out" 2>"$err" &
pid=$!
wait_for "$events" data || fail "the quiet server got no line"
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" = 143 ] || fail "send after SIGTERM exited $status"
json_lines "$out" 'last.error === "interrupted" && last.signal === "SIGTERM" && last.exit === 143' ||
  fail "send after SIGTERM printed: $(cat "$out")"
wait_for "$events" closed || fail "send after SIGTERM left the connection open"
kill "$quiet_pid"
rm -f "$events"

# A host the simulated modem cannot reach: a modem error, named.
expect 4 --sim send 192.0.2.1 80 hi
grep -q '^vorn: send: could not connect to 192.0.2.1:80: ERR_NOCARRIER_[0-3] (.*); check ' "$err" ||
  fail "modem error message: $(cat "$err")"
[ "$(grep -c '^vorn:' "$err")" = 1 ] || fail "more than one message line"

[ "$failures" = 0 ] || exit 1
echo "vorn program: all checks passed"
