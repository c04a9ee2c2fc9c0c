#!/usr/bin/env bash
# The soak: runs the script binding on the simulated board against a TCP
# server on 127.0.0.1 for MINUTES minutes (lines both ways, hang-ups and
# reconnects, unsolicited command-channel traffic), then prints the lines
# sent, received and lost and the RSS at start and end.  Exits non-zero on
# any lost line or an RSS growth beyond SOAK_RSS_BOUND_MB (default 8).
#
#   scripts/soak.sh MINUTES
#
# Builds into ./build (or VORN_BUILD_DIR) first when the addons are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORN_BUILD_DIR:-$root/build}
cd "$root"

if [ $# -ne 1 ] || ! [[ "$1" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: scripts/soak.sh MINUTES" >&2
  exit 2
fi

if [ ! -f "$build/vorn/Vorn.node" ] || [ ! -f "$build/vorn/VornSim.node" ]; then
  if [ ! -f node_modules/node-addon-api/napi.h ] || [ ! -f node_modules/node-api-headers/include/node_api.h ]; then
    npm install --no-audit --no-fund --no-package-lock --loglevel=error
  fi
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
fi

# The driver's own "completed"/"released" lines go to standard output; only
# the soak's figures are kept.
node --expose-gc scripts/soak/soak.js "$1" | grep -E '^(soak|  )'
exit "${PIPESTATUS[0]}"
