#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the driver and the
# platform seam with the build's compile_commands.json; exits non-zero on any
# finding.
#
#   scripts/tidy.sh [BUILD_DIR]     (default ./build, configured if missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cd "$root"

if ! command -v clang-tidy >/dev/null; then
  echo "tidy: clang-tidy is not installed (Debian package clang-tidy)" >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S "$root" -B "$build" -DVORN_BUILD_NODE=OFF >/dev/null
fi

# The driver's layers and the POSIX seam; the script binding needs the
# Node.js headers and is checked with the addon's own build.
mapfile -t sources < <(ls vorn/link/*.cpp vorn/at/*.cpp vorn/conn/*.cpp platform/*.cpp)
status=0
for source in "${sources[@]}"; do
  if ! out=$(clang-tidy -p "$build" --quiet "$source" 2>&1); then
    status=1
  fi
  # Lines that name a file are findings; the rest is clang-tidy's chatter.
  if grep -q -E '(warning|error):' <<<"$out"; then
    printf '%s\n' "$out" | grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$'
    status=1
  fi
done
if [ "$status" -eq 0 ]; then
  echo "tidy: ${#sources[@]} files, no findings"
fi
exit "$status"
