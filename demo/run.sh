#!/usr/bin/env bash
# Runs the telemetry demo on the simulated board: builds the addons if
# needed, starts the demo server on 127.0.0.1 and runs demo/telemetry.js
# against it (with --modem first: demo/telemetry-modem.js, the same job
# written with vorn/modem).  Other arguments go to the script (e.g. --count 3).
set -euo pipefail
script=demo/telemetry.js
if [ "${1:-}" = --modem ]; then
  script=demo/telemetry-modem.js
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ ! -f node_modules/node-addon-api/napi.h ]; then
  npm install --no-audit --no-fund --no-package-lock --loglevel=error
fi
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j"$(nproc)" --target vorn_node vorn_modem_node vornsim_node >/dev/null

port_file=$(mktemp)
node demo/server.js --port 0 --port-file "$port_file" --once &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; rm -f "$port_file"' EXIT

for _ in $(seq 100); do
  [ -s "$port_file" ] && break
  sleep 0.05
done
port=$(cat "$port_file")
if [ -z "$port" ]; then
  echo "the demo server did not start" >&2
  exit 1
fi

node "$script" --sim --host 127.0.0.1 --port "$port" "$@"
# The server ends once the telemetry script has disconnected.
wait "$server_pid" || true
