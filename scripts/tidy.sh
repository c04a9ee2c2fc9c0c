#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the driver, the platform
# seam and the script bindings with the build's compile_commands.json, so
# that every file is checked with the flags it is built with (the bindings
# with the addon's own: the node-addon-api and Node-API headers).  Exits
# non-zero on any finding.
#
#   scripts/tidy.sh [BUILD_DIR]     (default ./build, configured if missing)
#
# BUILD_DIR must be a build with the Node.js addons (scripts/test-all.sh
# makes one); TIDY_JOBS files are checked at once (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jobs=${TIDY_JOBS:-$(nproc)}
cd "$root"

if ! command -v clang-tidy >/dev/null; then
  echo "tidy: clang-tidy is not installed (Debian package clang-tidy)" >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  if [ ! -f node_modules/node-addon-api/napi.h ] || [ ! -f node_modules/node-api-headers/include/node_api.h ]; then
    npm install --no-audit --no-fund --no-package-lock --loglevel=error
  fi
  cmake -S "$root" -B "$build" >/dev/null
fi

# The driver's layers and its edge, the POSIX seam and the bindings of Vorn.node and
# VornModem.node.
mapfile -t sources < <(ls vorn/link/*.cpp vorn/at/*.cpp vorn/conn/*.cpp vorn/lte.cpp platform/*.cpp bindings/*.cpp)
for source in bindings/*.cpp; do
  if ! grep -q "\"file\": \"$root/$source\"" "$build/compile_commands.json"; then
    echo "tidy: $build was configured without the Node.js addons (VORN_BUILD_NODE=OFF), so" >&2
    echo "      $source cannot be checked with the addon's compile flags; give tidy.sh a build" >&2
    echo "      with them (scripts/test-all.sh makes one in ./build)" >&2
    exit 2
  fi
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
check() {
  local source=$1 log
  log="$out/$(tr / _ <<<"$source")"
  if clang-tidy -p "$build" --quiet "$source" >"$log" 2>&1; then
    echo 0 >"$log.status"
  else
    echo 1 >"$log.status"
  fi
}
for source in "${sources[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    sleep 0.1
  done
  check "$source" &
done
wait

status=0
for source in "${sources[@]}"; do
  log="$out/$(tr / _ <<<"$source")"
  # Lines that name a file are findings; the rest is clang-tidy's chatter,
  # shown only when clang-tidy itself failed.
  if [ "$(cat "$log.status")" != 0 ] || grep -q -E '(warning|error):' "$log"; then
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
    status=1
  fi
done
if [ "$status" -eq 0 ]; then
  echo "tidy: ${#sources[@]} files, no findings"
fi
exit "$status"
