#!/usr/bin/env bash
# Installs the build into two fresh prefixes and uses each install as a
# user would: the files that must be there (and nothing of the tests), the
# library's SONAME, the unit's ExecStart, C programs built with pkg-config
# and with find_package(Vorn), the installed vorn on the simulated board,
# and (given NODE) the Node.js package under lib/node_modules/vorn: taken by
# `npm install <dir>` and `npm link <dir>` offline, its scripts run through
# both entry points, its declarations under `tsc --strict`.
set -uo pipefail
build=$1 cmake=$2 cc=$3 node=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# A program built for another machine runs under the emulator that
# VORN_EMULATOR names (scripts/cross-test.sh sets it for an ARM build where
# the kernel cannot start the target's programs itself), Node.js included.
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

# The Node.js package, as an application depends on it.
if [ -n "$node" ]; then
  pkg=$p2/lib/node_modules/vorn
  npm=$(dirname "$node")/npm
  [ -x "$npm" ] || npm=$(command -v npm)
  for f in package.json index.js index.d.ts modem.js modem.d.ts find-addon.js sim/node/index.js \
           sim/node/index.d.ts addon/Vorn.node addon/VornModem.node addon/VornSim.node; do
    [ -e "$pkg/$f" ] || fail "missing from the Node.js package: $f"
  done
  # Every file package.json names is there, and it asks npm to run and fetch nothing.
  target "$node" -e '
    const fs = require("fs"), path = require("path");
    const dir = process.argv[1], p = require(path.join(dir, "package.json"));
    const named = [p.main, p.types];
    (function walk(v) { if (typeof v === "string") named.push(v); else if (v) Object.values(v).forEach(walk); })(p.exports);
    const missing = named.filter((f) => !fs.existsSync(path.join(dir, f)));
    if (missing.length) throw new Error("named but missing: " + missing);
    for (const k of ["scripts", "dependencies", "bundleDependencies"])
      if (p[k] !== undefined) throw new Error("the installed package.json has " + k);' "$pkg" ||
    fail "the installed package.json"

  # run_app DIR: both entry points on the simulated board.
  run_app() {
    local out
    out=$(cd "$1" && target "$node" modem-app.js 2>&1) || fail "modem-app.js in $1: $out"
    grep -qx 'RESULT {"ind2":3,"ind3":1,"ind7":1}' <<<"$out" || fail "modem-app.js in $1 printed: $out"
    out=$(cd "$1" && target "$node" functions-app.js 2>&1) || fail "functions-app.js in $1: $out"
    grep -qxF 'RESULT "got hello\n"' <<<"$out" || fail "functions-app.js in $1 printed: $out"
  }
  npm_offline=(--offline --no-audit --no-fund --cache "$work/npm-cache")
  for how in install link; do
    app=$work/app-$how
    mkdir -p "$app"
    cp "$here"/app/* "$app"/
    printf '{"name":"app-%s","version":"1.0.0","private":true}\n' "$how" >"$app/package.json"
    # npm link puts its global link under a prefix of the test's own.
    mkdir -p "$work/npm-global/lib/node_modules"
    (cd "$app" && NPM_CONFIG_PREFIX=$work/npm-global "$npm" "$how" "${npm_offline[@]}" "$pkg") \
      >"$work/npm-$how.log" 2>&1 || { cat "$work/npm-$how.log" >&2; fail "npm $how $pkg"; }
    run_app "$app"
  done
  # The declarations are the same for every architecture: a cross run
  # (scripts/cross-test.sh), where tsc under the emulator takes a minute,
  # leaves them to the host's run.
  tsc=$source_dir/node_modules/typescript/bin/tsc
  if [ -n "${VORN_CROSS_ARCH:-}" ]; then
    echo "install: a cross run for $VORN_CROSS_ARCH; the declarations are compiled in the host's run"
  elif [ -f "$tsc" ]; then
    (cd "$work/app-install" && "$node" "$tsc" --strict --noEmit --target es2022 --module node16 \
      --moduleResolution node16 --types node --typeRoots "$source_dir/node_modules/@types" types.ts) \
      >"$work/tsc.log" 2>&1 || { cat "$work/tsc.log" >&2; fail "tsc --strict on the installed package"; }
  else
    echo "install: typescript not installed in $source_dir; the declarations were not compiled"
  fi
fi

[ "$failures" = 0 ] || exit 1
echo "install: all checks passed"
