#!/usr/bin/env bash
# Runs the telemetry demo on the simulated board: builds the addons if
# needed, starts the demo server on 127.0.0.1 and runs demo/telemetry.js
# against it (with --modem first: demo/telemetry-modem.js, the same job
# written with vorn/modem).  With --mqtt first it starts a local MQTT broker
# (mosquitto) and a subscriber instead and runs demo/telemetry-mqtt.js, the
# board publishing its readings over MQTT (demo/mqtt.js).  Other arguments go
# to the script (e.g. --count 3).
set -euo pipefail
script=demo/telemetry.js
mode=line
case "${1:-}" in
  --modem) script=demo/telemetry-modem.js; shift ;;
  --mqtt) mode=mqtt; shift ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "$mode" = mqtt ] && ! PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v mosquitto >/dev/null; then
  echo "demo/run.sh --mqtt needs the MQTT broker mosquitto: sudo apt-get install -y mosquitto" >&2
  exit 1
fi

if [ ! -f node_modules/node-addon-api/napi.h ] || [ ! -f node_modules/mqtt/package.json ]; then
  npm install --no-audit --no-fund --no-package-lock --loglevel=error
fi
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j"$(nproc)" --target vorn_node vorn_modem_node vornsim_node >/dev/null

if [ "$mode" = mqtt ]; then
  exec node demo/mqtt.js "$@"
fi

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
