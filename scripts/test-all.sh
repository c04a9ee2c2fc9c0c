#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests under CTest (on the
# simulated board) and the Node.js script tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORN_BUILD_DIR:-$root/build}
cd "$root"

if [ ! -f node_modules/node-addon-api/napi.h ] || [ ! -f node_modules/node-api-headers/include/node_api.h ]; then
  npm install --no-audit --no-fund --no-package-lock --loglevel=error
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
node --test tests/node/
