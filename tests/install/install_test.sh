#!/usr/bin/env bash
# Installs the build into two fresh prefixes and uses each install as a
# user would: the files that must be there (and nothing of the tests), the
# library's SONAME, the unit's ExecStart, C programs built with pkg-config
# and with find_package(Vorn), and the installed vorn on the simulated board.
set -uo pipefail
build=$1 cmake=$2 cc=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# A program built for another machine runs under the emulator that
# VORN_EMULATOR names (scripts/cross-test.sh sets it for an ARM build).
target() { ${VORN_EMULATOR:+"$VORN_EMULATOR"} "$@"; }

for p in p1 p2; do
  "$cmake" --install "$build" --prefix "$work/$p" >"$work/$p.log" 2>&1 ||
    { cat "$work/$p.log" >&2; fail "install into $p"; }
done
p1=$work/p1 p2=$work/p2
libdir=$(cd "$p1" && dirname "$(find . -name 'libvorn.so.0' | head -1)")
libdir=${libdir#./}

for f in "$libdir/libvorn.so" "$libdir/libvorn.so.0" "$libdir/libvornsim.so" "$libdir/libvornsim.so.0" \
         include/vorn/lte.h include/vorn/vornsim.h include/vorn/vorn_platform.h \
         bin/vorn share/man/man1/vorn.1 sbin/nelo-init share/man/man8/nelo-init.8 lib/systemd/system/nelo-init.service \
         "$libdir/pkgconfig/vorn.pc" "$libdir/pkgconfig/vornsim.pc" \
         "$libdir/cmake/Vorn/VornConfig.cmake" "$libdir/cmake/Vorn/VornConfigVersion.cmake" \
         "$libdir/cmake/Vorn/VornTargets.cmake"; do
  [ -e "$p1/$f" ] || fail "missing after install: $f"
done
if find "$p1" -iname '*test*' -o -iname '*gtest*' -o -name 'vorn-figures' | grep -q .; then
  fail "test files installed: $(find "$p1" -iname '*test*' -o -iname '*gtest*')"
fi
readelf -d "$p1/$libdir/libvorn.so" | grep -q 'SONAME.*\[libvorn\.so\.0\]' || fail "SONAME of libvorn.so"
readelf -d "$p1/$libdir/libvornsim.so" | grep -q 'SONAME.*\[libvornsim\.so\.0\]' || fail "SONAME of libvornsim.so"
[ "$(readlink "$p1/$libdir/libvorn.so")" = libvorn.so.0 ] || fail "libvorn.so is not the link to libvorn.so.0"

# The unit names the program where it was installed.
for p in "$p1" "$p2"; do
  grep -qx "ExecStart=$p/sbin/nelo-init" "$p/lib/systemd/system/nelo-init.service" ||
    fail "ExecStart in $p: $(grep ExecStart "$p/lib/systemd/system/nelo-init.service")"
done

# Build settings that are the driver's own stay out of what consumers see.
if grep -rq 'MASTER_RESET' "$p1/include" "$p1/$libdir/pkgconfig" "$p1/$libdir/cmake"; then
  fail "the master-reset setting reaches consumers"
fi

# pkg-config, against the first prefix.
export PKG_CONFIG_PATH=$p1/$libdir/pkgconfig
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -o "$work/readme_example" "$here/readme_example.c" \
  $(pkg-config --cflags --libs vorn) || fail "README example with pkg-config vorn"
# shellcheck disable=SC2046
"$cc" -std=c11 -pedantic -Wall -Wextra -Werror -o "$work/sim_status" "$here/sim_status.c" \
  $(pkg-config --cflags --libs vornsim) || fail "simulator program with pkg-config vornsim"
out=$(LD_LIBRARY_PATH=$p1/$libdir target "$work/sim_status" 2>"$work/err" | head -1) ||
  fail "simulator program: $(cat "$work/err")"
[[ $out =~ ^ind2=[0-9]+\ ind3=[0-9]+\ ind7=[0-9]+$ ]] || fail "simulator program printed: $out"
[ "$(pkg-config --modversion vorn)" = "$(pkg-config --modversion vornsim)" ] || fail "pc versions"

# find_package(Vorn), against the second prefix.
"$cmake" -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$p2" \
  -DCMAKE_C_COMPILER="$cc" >"$work/consumer.log" 2>&1 &&
  "$cmake" --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "consumer project with find_package(Vorn)"; }
if grep -rq 'MASTER_RESET' "$work/consumer/CMakeFiles"; then
  fail "the master-reset setting reaches a consumer's compile line"
fi
out=$(target "$work/consumer/sim_status" 2>"$work/err" | head -1) || fail "find_package program: $(cat "$work/err")"
[[ $out =~ ^ind2= ]] || fail "find_package program printed: $out"
mkdir -p "$work/tooold"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(v NONE)\nfind_package(Vorn 1 REQUIRED)\n' >"$work/tooold/CMakeLists.txt"
"$cmake" -S "$work/tooold" -B "$work/tooold/b" -DCMAKE_PREFIX_PATH="$p2" >/dev/null 2>&1 &&
  fail "find_package(Vorn 1) accepted version $(pkg-config --modversion vorn)"

# The installed vorn finds its libraries from its own folder.
target "$p2/bin/vorn" --version >/dev/null || fail "installed vorn --version"
out=$(target "$p2/bin/vorn" --sim status 2>"$work/err") || fail "installed vorn --sim status: $(cat "$work/err")"
[[ $out == ind2:* ]] || fail "installed vorn --sim status printed: $out"

[ "$failures" = 0 ] || exit 1
echo "install: all checks passed"
