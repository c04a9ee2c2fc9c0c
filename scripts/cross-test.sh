#!/usr/bin/env bash
# Cross-builds the whole tree for a Raspberry Pi with Debian's cross
# compilers and runs the C++ test suite (CTest) and the Node.js tests under
# qemu-user, the addons loaded by Debian's own Node.js for that architecture.
#
#   scripts/cross-test.sh arm64|armhf [--build-only]
#
#   arm64   64-bit Raspberry Pi OS (Pi 3, 4, 5, Zero 2 W): aarch64-linux-gnu
#   armhf   32-bit Raspberry Pi OS on ARMv7 and later (Pi 2, 3, 4, Zero 2 W):
#           arm-linux-gnueabihf, where long, pointers and time_t are 32 bits
#
# Settings (environment): VORN_CROSS_DIR, the build folder (default
# build-cross-ARCH in the checkout; git-ignored); VORN_JOBS, the parallel
# build and test jobs (default: the processor count).
#
# What it needs: g++-<triplet>, qemu-user, and GoogleTest for ARCH through
# multiarch (libgtest-dev:ARCH, libgmock-dev:ARCH).  Run as root it installs
# what is missing with apt-get (adding ARCH to dpkg's architectures);
# otherwise it names what to install.  The target's Node.js cannot be
# installed beside the host's, so Debian's ARCH packages of nodejs, its
# headers (libnode-dev) and the libraries they run with are fetched with
# `apt-get download` and unpacked with `dpkg -x` into the build folder's
# sysroot/.  The sysroot also holds the target's dynamic linker and C
# library, with which qemu runs every program built for ARCH.
#
# Programs that tests start: where no binfmt_misc handler runs ARCH's
# programs (this is the usual case in containers), the kernel cannot start
# them, so the script exports
#   VORN_EMULATOR   the qemu-user program for ARCH; shell tests start built
#                   programs through it, the Node.js tests start their child
#                   Node.js through it (tests/node/support.js, nodeCommand),
#                   and the two tests that start their own program again
#                   (GoogleTest death tests) skip;
#   QEMU_LD_PREFIX  the sysroot, which qemu reads in every process it runs.
# With a handler registered (qemu-user-binfmt, binfmt_misc mounted), only
# QEMU_LD_PREFIX is set and everything starts as on the target.
#
# The Node.js tests run under the target's node a file per process, several
# at a time, as `node --test` runs them (whose own child processes could not
# be started without a handler).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: scripts/cross-test.sh arm64|armhf [--build-only]" >&2; exit 2; }
build_only=0
case $# in
  1) ;;
  2) [ "$2" = --build-only ] || usage; build_only=1 ;;
  *) usage ;;
esac
arch=$1
case $arch in
  arm64) triplet=aarch64-linux-gnu qemu_name=qemu-aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf qemu_name=qemu-arm ;;
  *) usage ;;
esac
build=${VORN_CROSS_DIR:-$root/build-cross-$arch}
jobs=${VORN_JOBS:-$(nproc)}
say() { echo "cross-test $arch: $*"; }

# --- Host tools and the target's GoogleTest --------------------------------
need_install=()
command -v "$triplet-g++" >/dev/null || need_install+=("g++-$triplet")
command -v "$qemu_name" >/dev/null || need_install+=(qemu-user)
for pkg in libgtest-dev libgmock-dev; do
  dpkg -s "$pkg:$arch" >/dev/null 2>&1 || need_install+=("$pkg:$arch")
done
if [ ${#need_install[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "cross-test $arch: missing ${need_install[*]}; as root: dpkg --add-architecture $arch &&" \
         "apt-get update && apt-get install ${need_install[*]}" >&2
    exit 1
  fi
  say "installing ${need_install[*]}"
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${need_install[@]}"
fi
qemu=$(command -v "$qemu_name")

# --- The sysroot: Debian's ARCH Node.js and what it runs with --------------
# Node.js itself, its headers, and the closure of their run-time
# dependencies (the architecture-independent ones are Debian's JavaScript
# libraries that its Node.js loads from /usr/share/nodejs).
sysroot_packages=(
  libc6 libgcc-s1 libstdc++6 zlib1g libbrotli1 libc-ares2 libicu72 libnghttp2-14 libssl3
  libuv1 libuv1-dev libnode108 libnode-dev nodejs
  node-acorn node-xtend node-cjs-module-lexer node-undici node-busboy
)
sysroot=$build/sysroot
wanted=$(printf '%s\n' "${sysroot_packages[@]}")
if [ ! -x "$sysroot/usr/bin/node" ] || [ "$(cat "$build/sysroot.list" 2>/dev/null)" != "$wanted" ]; then
  say "fetching Debian's $arch packages of Node.js into $sysroot"
  rm -rf "$sysroot" "$build/debs"
  mkdir -p "$build/debs" "$sysroot"
  qualified=()
  for pkg in "${sysroot_packages[@]}"; do
    case $pkg in node-*) qualified+=("$pkg") ;; *) qualified+=("$pkg:$arch") ;; esac
  done
  if ! (cd "$build/debs" && apt-get download -q -o APT::Sandbox::User=root "${qualified[@]}" >/dev/null); then
    echo "cross-test $arch: apt-get download failed; is $arch among dpkg's architectures," \
         "with its package lists fetched (dpkg --add-architecture $arch && apt-get update)?" >&2
    exit 1
  fi
  for deb in "$build/debs"/*.deb; do dpkg -x "$deb" "$sysroot"; done
  printf '%s\n' "$wanted" >"$build/sysroot.list"
fi
node=$sysroot/usr/bin/node
export QEMU_LD_PREFIX=$sysroot
if grep -qs '^enabled' "/proc/sys/fs/binfmt_misc/$qemu_name"; then
  unset VORN_EMULATOR
  run_node=("$node")
else
  export VORN_EMULATOR=$qemu
  run_node=("$qemu" "$node")
fi
say "target Node.js $("${run_node[@]}" --version) ($("${run_node[@]}" -p process.arch))"

# --- Build -----------------------------------------------------------------
if [ ! -d "$root/node_modules/nan" ]; then
  (cd "$root" && npm install --no-audit --no-fund --no-package-lock --loglevel=error)
fi
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake" \
  -DVORN_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"
[ $build_only = 1 ] && { say "built in $build"; exit 0; }

# --- The C++ tests ---------------------------------------------------------
started=$(date +%s)
cpp_ok=1
ctest --test-dir "$build" --output-on-failure -j"$jobs" || cpp_ok=0
say "C++ tests took $(($(date +%s) - started)) s"

# --- The Node.js tests -----------------------------------------------------
# A copy of the checkout's files with the target's addons in addon/, the
# folder the entry points look in first; the tests find the tree from their
# own place, so they run from the copy unchanged.
stage=$build/stage
rm -rf "$stage"
mkdir -p "$stage/addon" "$stage/node_modules"
(cd "$root" && git ls-files -z --cached --others --exclude-standard -- . ':!:node_modules' |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf -) | tar -xf - -C "$stage"
cp -a "$root/node_modules/nan" "$stage/node_modules/"
cp -a "$build"/vorn/*.node "$build"/vorn/libvorn.so* "$stage/addon/"

# The files run side by side, as `node --test` runs them, at most
# VORN_JOBS at a time; each one's output is shown when it failed.
run_file() {
  local log=$build/node-$(basename "$1" .js).log
  local status=0
  (cd "$stage" && timeout 900 "${run_node[@]}" "$1") >"$log" 2>&1 || status=$?
  echo "$status" >"$log.status"
}
started=$(date +%s)
for file in "$stage"/tests/node/*.test.js; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_file "$file" &
done
wait
count() { sed -n "s/^# $1 \([0-9]*\)$/\1/p" "$log" | tail -1; }
passed=0 failed=0 skipped=0 failed_files=()
for file in "$stage"/tests/node/*.test.js; do
  name=${file#"$stage"/}
  log=$build/node-$(basename "$file" .js).log
  pass=$(count pass) fail=$(count fail) skip=$(count skipped)
  passed=$((passed + ${pass:-0})) failed=$((failed + ${fail:-0})) skipped=$((skipped + ${skip:-0}))
  if [ "$(cat "$log.status")" = 0 ]; then
    echo "$name: passed (${pass:-0} passed, ${skip:-0} skipped)"
  else
    failed_files+=("$name")
    cat "$log"
    echo "$name: FAILED (exit status $(cat "$log.status"); ${pass:-0} passed, ${fail:-0} failed)"
  fi
done
say "Node.js tests took $(($(date +%s) - started)) s"
echo "node tests on $arch: $passed passed, $failed failed, $skipped skipped"
[ ${#failed_files[@]} = 0 ] || say "failed: ${failed_files[*]}" >&2
[ $cpp_ok = 1 ] || say "the C++ tests failed (above)" >&2
[ ${#failed_files[@]} = 0 ] && [ $cpp_ok = 1 ]
