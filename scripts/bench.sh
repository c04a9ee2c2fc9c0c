#!/usr/bin/env bash
# Builds and runs the latency and throughput benchmarks on the simulated
# board in real time: vorn-latency (bring-up, idle cost, downlink loss idle
# and under load, round trip through the C interface),
# bench/roundtrip_node.js (round trip through Vorn.node), both on the
# instant bus, bench/stream_node.js (uplink, downlink and a 16-byte round
# trip through vorn/modem's stream, on the instant bus and at 400 kHz), and
# vorn-bus (the same driver with the i2c bus taking its bit
# time: the instant bus, 100 kHz as on a stock Raspberry Pi, and 400 kHz).
# Prints the tables and writes the figures of all four as one JSON file
# (vorn-bus's under "bus", the stream's under "stream_node").
#
# vorn-bus prints beside each figure its physical ceiling for the transfer
# forms the driver uses, and the distance to it.  Bit times as the simulated
# bus counts them (sim/i2c/bus.h): a start, repeated start or stop 1, a byte
# with its acknowledge bit 9, so a byte-data read (a FIFO level) takes 39, a
# block read of n bytes 30 + 9n (318 for 32), a block write of n bytes
# 20 + 9n (308 for 32).  At a bus clock of f Hz, with 128-byte FIFOs, a UART
# of 115200 baud (11520 B/s) and n = 16 for the round trip:
#   downlink   f * 128 / (39 + 4 * 318) B/s: one level read, then the FIFO's
#              128 bytes in four 32-byte block reads (payload 288 of 318 bit
#              times a block); 84.8 % of the line rate at 100 kHz, 339 % at
#              400 kHz; 10.24 bit times per payload byte
#   uplink     min(11520, f * 128 / (39 + 4 * 308)) B/s: the transmit level,
#              then 128 bytes in four block writes (288 of 308); 0.874 of the
#              line rate at 100 kHz, 1 (the UART) at 400 kHz; 9.93 bit times
#              per payload byte
#   round trip 10 * (n + 1) / 115200 s (the n bytes out, the last one back:
#              the echo returns bytes as they come) + 77 / f s of bus that
#              cannot overlap the UART (the block write up to its first data
#              byte, 28; after the last byte, the end of the level read that
#              saw it, 10, and a one-byte block read, 39)
#   idle       2 * 39 / f s per 128 / 11520 s: a level read of each channel
#              per FIFO fill time, the least that catches a FIFO filling
#              from empty (7.0 % of the bus at 100 kHz, 1.8 % at 400 kHz)
#   query      the command's and the answer's bytes on the UART + 77 / f s
# The distance is the ceiling minus the driver's figure (for times: the
# driver's minus the floor).
#
#   scripts/bench.sh [--quick] [--json FILE]   (default FILE: build/bench-latency.json)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORN_BUILD_DIR:-$root/build}
cd "$root"

quick=()
json=$build/bench-latency.json
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=(--quick) ;;
    --json)
      [ $# -ge 2 ] || { echo "usage: scripts/bench.sh [--quick] [--json FILE]" >&2; exit 2; }
      json=$2
      shift
      ;;
    *) echo "usage: scripts/bench.sh [--quick] [--json FILE]" >&2; exit 2 ;;
  esac
  shift
done

if [ ! -f node_modules/node-addon-api/napi.h ] || [ ! -f node_modules/node-api-headers/include/node_api.h ]; then
  npm install --no-audit --no-fund --no-package-lock --loglevel=error
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target vorn-latency vorn-bus vorn_node vornsim_node >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The driver's own progress lines (shutdown markers, one pair per receive)
# are not part of the table.
chatter='^(lte_close:[0-9]+|completed|released)$'
"$build/bench/vorn-latency" "${quick[@]}" --json "$work/c.json" | grep -Ev "$chatter" || true
[ -s "$work/c.json" ] || { echo "bench.sh: vorn-latency failed" >&2; exit 1; }
node bench/roundtrip_node.js "${quick[@]}" --json "$work/node.json" | grep -Ev "$chatter" || true
[ -s "$work/node.json" ] || { echo "bench.sh: roundtrip_node.js failed" >&2; exit 1; }
node bench/stream_node.js "${quick[@]}" --json "$work/stream.json" | grep -Ev "$chatter" || true
[ -s "$work/stream.json" ] || { echo "bench.sh: stream_node.js failed" >&2; exit 1; }
"$build/bench/vorn-bus" "${quick[@]}" --json "$work/bus.json" | grep -Ev "$chatter" || true
[ -s "$work/bus.json" ] || { echo "bench.sh: vorn-bus failed" >&2; exit 1; }

node -e '
const fs = require("fs");
const [out, ...parts] = process.argv.slice(1);
const all = Object.assign({}, ...parts.map((p) => JSON.parse(fs.readFileSync(p, "utf8"))));
fs.writeFileSync(out, JSON.stringify(all, null, 2) + "\n");
' "$json" "$work/c.json" "$work/node.json" "$work/stream.json" "$work/bus.json"
echo
echo "figures written to $json"
