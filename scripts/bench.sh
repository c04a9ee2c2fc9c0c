#!/usr/bin/env bash
# Builds and runs the latency and throughput benchmarks on the simulated
# board in real time: vorn-latency (bring-up, idle cost, downlink loss idle
# and under load, round trip through the C interface) and
# bench/roundtrip_node.js (round trip through Vorn.node).  Prints one table
# and writes the figures of both as one JSON file.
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
cmake --build "$build" -j"$(nproc)" --target vorn-latency vorn_node vornsim_node >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The driver's own progress lines (shutdown markers, one pair per receive)
# are not part of the table.
chatter='^(lte_close:[0-9]+|completed|released)$'
"$build/bench/vorn-latency" "${quick[@]}" --json "$work/c.json" | grep -Ev "$chatter" || true
[ -s "$work/c.json" ] || { echo "bench.sh: vorn-latency failed" >&2; exit 1; }
node bench/roundtrip_node.js "${quick[@]}" --json "$work/node.json" | grep -Ev "$chatter" || true
[ -s "$work/node.json" ] || { echo "bench.sh: roundtrip_node.js failed" >&2; exit 1; }

node -e '
const fs = require("fs");
const [c, n, out] = process.argv.slice(1);
const all = Object.assign(JSON.parse(fs.readFileSync(c, "utf8")), JSON.parse(fs.readFileSync(n, "utf8")));
fs.writeFileSync(out, JSON.stringify(all, null, 2) + "\n");
' "$work/c.json" "$work/node.json" "$json"
echo
echo "figures written to $json"
