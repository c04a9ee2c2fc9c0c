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
# build and test jobs (default: the processor count); VORN_PACKAGE_TARBALL,
# a packed package with prebuilt addons, which tests/node/prebuilt.test.js
# installs under the target's Node.js (else it packs one with this build's
# addons).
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
# Programs that tests start (a test's child node, the CLI's shell test, a
# GoogleTest death test starting its own program again) must run under
# qemu too.  In order of preference:
#   1. a binfmt_misc handler for ARCH is registered (qemu-user-binfmt): the
#      kernel starts ARCH's programs through qemu, as on the target;
#   2. the kernel lets a process mount a binfmt_misc of its own inside a new
#      user namespace (Linux 6.7 and later): the tests run in one, with qemu
#      registered there for ARCH, and the system's binfmt_misc is left alone;
#   3. neither (a container that allows no user namespace, an older kernel):
#      VORN_EMULATOR names the qemu program; shell tests start built programs
#      through it, the Node.js tests start their child Node.js through it
#      (nodeCommand of tests/node/emulator.js), and the two death tests skip.
# VORN_CROSS_BINFMT=0 skips the second way.  In every case QEMU_LD_PREFIX
# names the sysroot, which qemu reads in every process it runs, and
# VORN_CROSS_ARCH names ARCH: it tells the tests that they run emulated
# (emulatedArch of tests/node/emulator.js), so that what cannot work there,
# such as an npm install whose build uses the host's compiler, skips.
#
# The Node.js tests run under the target's node a file per process, several
# at a time, as `node --test` runs them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: scripts/cross-test.sh arm64|armhf [--build-only]" >&2; exit 2; }
# --in-namespace: the script's own second run, inside the user namespace of
# the second way above, where only the tests are left to run.
mode=all
case $# in
  1) ;;
  2) case $2 in --build-only) mode=build ;; --in-namespace) mode=tests ;; *) usage ;; esac ;;
  *) usage ;;
esac
arch=$1
# The ELF header an ARCH program starts with, and the bits of it compared
# (executables and position-independent ones alike), as binfmt_misc takes them.
case $arch in
  arm64)
    triplet=aarch64-linux-gnu qemu_name=qemu-aarch64
    elf_magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' ;;
  armhf)
    triplet=arm-linux-gnueabihf qemu_name=qemu-arm
    elf_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' ;;
  *) usage ;;
esac
elf_mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
build=${VORN_CROSS_DIR:-$root/build-cross-$arch}
jobs=${VORN_JOBS:-$(nproc)}
say() { echo "cross-test $arch: $*"; }

if [ $mode != tests ]; then  # up to the tests: not in the namespace's run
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

# --- The sysroot: Debian's ARCH Node.js and what it runs with --------------
# Node.js itself and the closure of its run-time dependencies (the
# architecture-independent ones are Debian's JavaScript libraries that its
# Node.js loads from /usr/share/nodejs).  The addons are built against the
# Node-API headers from npm, which serve every architecture, so Node.js's
# own headers are not needed.
sysroot_packages=(
  libc6 libgcc-s1 libstdc++6 zlib1g libbrotli1 libc-ares2 libicu72 libnghttp2-14 libssl3
  libuv1 libnode108 nodejs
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

# --- Build -----------------------------------------------------------------
if [ ! -f "$root/node_modules/node-addon-api/napi.h" ] || [ ! -f "$root/node_modules/node-api-headers/include/node_api.h" ]; then
  (cd "$root" && npm install --no-audit --no-fund --no-package-lock --loglevel=error)
fi
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake" \
  -DVORN_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"
[ $mode = build ] && { say "built in $build"; exit 0; }

# --- The Node.js tests' tree -----------------------------------------------
# A copy of the checkout's files with the target's addons in addon/, the
# folder the entry points look in first; the tests find the tree from their
# own place, so they run from the copy unchanged.
stage=$build/stage
rm -rf "$stage"
mkdir -p "$stage/addon" "$stage/node_modules"
(cd "$root" && git ls-files -z --cached --others --exclude-standard -- . ':!:node_modules' |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf -) | tar -xf - -C "$stage"
# The checkout's JavaScript packages: node-addon-api and the Node-API
# headers, which the packed package bundles (tests/node/package.test.js,
# prebuilt.test.js), and the test-only ones such as mqtt (tests/node/mqtt.test.js);
# all but the TypeScript checks' packages, which stay with the host's run.
(cd "$root/node_modules" && find . -mindepth 1 -maxdepth 1 ! -name typescript ! -name @types ! -name .bin \
  -exec cp -a {} "$stage/node_modules/" \;)
cp -a "$build"/vorn/*.node "$build"/vorn/libvorn.so* "$stage/addon/"
fi  # the install, sysroot, build and copy steps, all but in the namespace's run

# --- How ARCH's programs are started -----------------------------------------
sysroot=$build/sysroot
stage=$build/stage
node=$sysroot/usr/bin/node
qemu=$(command -v "$qemu_name")
export QEMU_LD_PREFIX=$sysroot VORN_CROSS_ARCH=$arch
unset VORN_EMULATOR
if [ $mode = tests ]; then
  # Inside the namespace: a binfmt_misc of its own, qemu registered in it.
  if mount -t binfmt_misc none /proc/sys/fs/binfmt_misc 2>/dev/null &&
     printf ':%s:M::%s:%s:%s:F\n' "$qemu_name" "$elf_magic" "$elf_mask" "$qemu" \
       >/proc/sys/fs/binfmt_misc/register 2>/dev/null; then
    say "programs start through binfmt_misc in a user namespace of this run"
  else
    export VORN_EMULATOR=$qemu
    say "no binfmt_misc in the user namespace: programs start through VORN_EMULATOR"
  fi
elif grep -qs '^enabled' "/proc/sys/fs/binfmt_misc/$qemu_name"; then
  say "programs start through the system's binfmt_misc handler $qemu_name"
elif [ "${VORN_CROSS_BINFMT:-1}" != 0 ] &&
     unshare --user --map-root-user --mount sh -c \
       'mount -t binfmt_misc none /proc/sys/fs/binfmt_misc' 2>/dev/null; then
  exec unshare --user --map-root-user --mount --fork "$0" "$arch" --in-namespace
else
  export VORN_EMULATOR=$qemu
  say "programs start through VORN_EMULATOR=$qemu (no binfmt_misc handler for $arch)"
fi
run_node=(${VORN_EMULATOR:+"$VORN_EMULATOR"} "$node")
say "target Node.js $("${run_node[@]}" --version) ($("${run_node[@]}" -p process.arch))"

# --- The C++ tests ---------------------------------------------------------
started=$(date +%s)
cpp_ok=1
ctest --test-dir "$build" --output-on-failure -j"$jobs" || cpp_ok=0
say "C++ tests took $(($(date +%s) - started)) s"

# --- The Node.js tests -----------------------------------------------------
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
