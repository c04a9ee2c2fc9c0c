#!/usr/bin/env bash
# Builds the prebuilt addons that the npm package carries, into the layout
# node-gyp-build reads: prebuilds/<platform>-<arch>/ holds Vorn.node,
# VornModem.node, VornSim.node, the libvorn.so.0 they load through their run
# path ($ORIGIN), and build.json (the sources and the Node-API version they
# were built for).  `npm pack` then carries them; run this first.
#
#   scripts/prebuild.sh [--from ARCH=BUILD_DIR]... [ARCH...]
#
#   x64     prebuilds/linux-x64, built natively (on an x86-64 machine)
#   arm64   prebuilds/linux-arm64, with Debian's g++-aarch64-linux-gnu
#   armhf   prebuilds/linux-arm, with Debian's g++-arm-linux-gnueabihf
#           (ARMv7 and later, as Debian's armhf)
#
# Without ARCH, all three.  Each is built in build-prebuild-ARCH with the
# build type the tests run (RelWithDebInfo), then stripped.  --from
# ARCH=BUILD_DIR takes that architecture's addons from an existing build of
# this checkout instead (the build of scripts/test-all.sh, or
# scripts/cross-test.sh's build-cross-ARCH), brought up to date first, so CI
# builds nothing twice.  The addons need no Node.js of the target's: Node-API
# and its headers are the same for every Node.js and every architecture.
#
# Run as root it installs a missing cross compiler with apt-get; otherwise
# it names what to install.  VORN_JOBS sets the parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VORN_JOBS:-$(nproc)}
targets=(vorn_node vorn_modem_node vornsim_node)

usage() { echo "usage: scripts/prebuild.sh [--from ARCH=BUILD_DIR]... [x64|arm64|armhf]..." >&2; exit 2; }
declare -A from=()
arches=()
while [ $# -gt 0 ]; do
  case $1 in
    --from) [ $# -ge 2 ] && [[ $2 == *=* ]] || usage; from[${2%%=*}]=${2#*=}; shift 2 ;;
    x64 | arm64 | armhf) arches+=("$1"); shift ;;
    *) usage ;;
  esac
done
[ ${#arches[@]} -gt 0 ] || arches=(x64 arm64 armhf)

if [ ! -f "$root/node_modules/node-addon-api/napi.h" ] || [ ! -f "$root/node_modules/node-api-headers/include/node_api.h" ]; then
  (cd "$root" && npm install --no-audit --no-fund --no-package-lock --loglevel=error)
fi

for arch in "${arches[@]}"; do
  case $arch in
    x64) tag=linux-x64 machine=X86-64 strip=strip
      toolchain=()
      [ "$(uname -m)" = x86_64 ] || { echo "prebuild: x64 is built natively, on an x86-64 machine" >&2; exit 1; }
      compiler=$(c++ --version | head -1) ;;
    arm64) tag=linux-arm64 machine=AArch64 triplet=aarch64-linux-gnu ;;
    armhf) tag=linux-arm machine=ARM triplet=arm-linux-gnueabihf ;;
  esac
  if [ "$arch" != x64 ]; then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake")
    strip=$triplet-strip
    if ! command -v "$triplet-g++" >/dev/null; then
      if [ "$(id -u)" != 0 ]; then
        echo "prebuild: $triplet-g++ is missing; as root: apt-get install g++-$triplet" >&2
        exit 1
      fi
      echo "prebuild: installing g++-$triplet"
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "g++-$triplet" ||
        { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "g++-$triplet"; }
    fi
    compiler=$("$triplet-g++" --version | head -1)
  fi

  build=${from[$arch]:-}
  if [ -n "$build" ]; then
    [ -f "$build/CMakeCache.txt" ] || { echo "prebuild: $build is not a configured build" >&2; exit 1; }
    echo "prebuild: $tag from $build"
  else
    build=$root/build-prebuild-$arch
    echo "prebuild: $tag in $build"
    cmake -S "$root" -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVORN_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" -j"$jobs" --target "${targets[@]}"

  out=$root/prebuilds/$tag
  rm -rf "$out"
  mkdir -p "$out"
  for f in Vorn.node VornModem.node VornSim.node libvorn.so.0; do
    cp -L "$build/vorn/$f" "$out/$f"
    "$strip" --strip-unneeded "$out/$f"
    readelf -h "$out/$f" | grep -q "Machine:.*$machine" ||
      { echo "prebuild: $out/$f is not built for $machine: $(readelf -h "$out/$f" | grep Machine:)" >&2; exit 1; }
  done
  node "$root/scripts/prebuilds.js" record "$out" "$arch" "$compiler"
  echo "prebuild: $tag: $(du -sh "$out" | cut -f1)"
done
