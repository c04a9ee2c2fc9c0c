#!/usr/bin/env bash
# Installs the amd64 packages that scripts/deb.sh built into this machine
# with dpkg -i, uses them as a user would, then purges them and checks that
# nothing is left.  It changes the system (as root), which is what CI's
# fresh machine is for:
#
#   scripts/deb-install-test.sh [FOLDER]     (default: build-deb/<this machine's architecture>)
#
# Checked: vorn --sim status from the installed tool; nelo-init --version;
# the unit enabled the Debian way (its multi-user.target.wants link) and
# correct for systemd (systemd-analyze verify, where systemd is installed);
# a C program built against libvorn-dev with pkg-config and run on the
# simulated board; after a purge no file of the packages and no link of the
# unit remain.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=$(dpkg --print-architecture)
dir=${1:-$root/build-deb/$arch}
packages=(libvorn0 libvornsim0 libvorn-dev vorn)
wants=/etc/systemd/system/multi-user.target.wants/nelo-init.service
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

[ "$(id -u)" = 0 ] || { echo "deb-install-test: run as root (it installs and purges packages)" >&2; exit 1; }
debs=()
for p in "${packages[@]}"; do
  f=$(ls "$dir/${p}_"*"_$arch.deb" 2>/dev/null | head -1)
  [ -n "$f" ] || { echo "deb-install-test: no $p package in $dir (run scripts/deb.sh $arch)" >&2; exit 1; }
  debs+=("$f")
done
work=$(mktemp -d)
purge() { dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1; }
trap 'purge || true; rm -rf "$work"' EXIT

dpkg -i "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f '${db:Status-Status}' "$p")" = installed ] || fail "$p is not installed"
done

out=$(cd / && vorn --sim status 2>"$work/err") || fail "vorn --sim status: $(cat "$work/err")"
[[ $out =~ ^ind2:\ [0-9]+$'\n'ind3:\ [0-9]+$'\n'ind7:\ [0-9]+$ ]] || fail "vorn --sim status printed: $out"
[ "$(command -v vorn)" = /usr/bin/vorn ] || fail "vorn is not /usr/bin/vorn: $(command -v vorn)"
version=$(dpkg-query -W -f '${Version}' vorn)
nelo-init --version | grep -qx "nelo-init ${version%%-*}" ||
  fail "nelo-init --version: $(nelo-init --version)"
man -w vorn >/dev/null 2>&1 && man -w nelo-init >/dev/null 2>&1 || fail "the man pages are not found"

unit=/lib/systemd/system/nelo-init.service
grep -qx 'ExecStart=/usr/sbin/nelo-init' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
[ "$(readlink "$wants")" = "$unit" ] || fail "nelo-init.service is not enabled ($wants)"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no "$unit" >"$work/verify.log" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$work/verify.log")"
else
  echo "deb-install-test: systemd-analyze is not installed; the unit is not verified"
fi

# The development files, used with pkg-config from the system's own paths.
if command -v cc >/dev/null && command -v pkg-config >/dev/null; then
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror -o "$work/sim_status" "$root/tests/install/sim_status.c" \
    $(pkg-config --cflags --libs vornsim vorn) || fail "a program built with pkg-config vornsim"
  out=$("$work/sim_status" 2>"$work/err" | head -1) || fail "the program: $(cat "$work/err")"
  [[ $out =~ ^ind2=[0-9]+\ ind3=[0-9]+\ ind7=[0-9]+$ ]] || fail "the program printed: $out"
fi

purge || { cat "$work/purge.log" >&2; fail "dpkg --purge"; }
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f '${db:Status-Status}' "$p" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] || fail "$p is $status after the purge"
done
for f in /usr/bin/vorn /usr/sbin/nelo-init "$unit" "$wants" /usr/include/vorn; do
  [ -e "$f" ] || [ -L "$f" ] && fail "$f is left after the purge"
done

[ "$failures" = 0 ] || exit 1
echo "deb install: all checks passed"
