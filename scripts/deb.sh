#!/usr/bin/env bash
# Builds the Debian packages for one or more architectures and checks them:
#
#   scripts/deb.sh amd64|arm64|armhf ...
#
#   libvorn0      the driver, libvorn.so.0
#   libvornsim0   the simulated board, libvornsim.so.0
#   libvorn-dev   headers, pkg-config files, the CMake package (Vorn::vorn, Vorn::sim)
#   vorn          the vorn tool, nelo-init with nelo-init.service, their man pages
#
# The packaging is packaging/debian/, laid out as debian/ beside a copy of
# the checkout's files and built with dpkg-buildpackage and debhelper: the
# dependencies come from dpkg-shlibdeps, the unit is enabled on install
# (not started: that would reset the modem) and its links removed on purge.
# arm64 (64-bit Raspberry Pi OS) and armhf (32-bit, ARMv7 and later) are
# cross-built with Debian's cross compilers; dpkg-shlibdeps then reads the
# target's C and C++ libraries from multiarch (libc6:ARCH, libstdc++6:ARCH).
# Run as root, the script installs what is missing with apt-get; otherwise
# it names it.
#
# The packages land in VORN_DEB_DIR/ARCH (default build-deb/ARCH in the
# checkout); each is checked for its files and dependencies, and lintian
# must report no error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${VORN_DEB_DIR:-$root/build-deb}
usage() { echo "usage: scripts/deb.sh amd64|arm64|armhf ..." >&2; exit 2; }
[ $# -ge 1 ] || usage

host_arch=$(dpkg --print-architecture)
version=$(sed -n 's/^project(vorn VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
deb_version=$(dpkg-parsechangelog -l "$root/packaging/debian/changelog" -S Version)
if [ "$deb_version" != "$version" ]; then
  echo "deb: packaging/debian/changelog is at $deb_version, the project at $version: add an entry" >&2
  exit 1
fi

# install_missing PACKAGE...: installs those not installed yet (as root).
install_missing() {
  local missing=() pkg
  for pkg; do dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg"); done
  [ ${#missing[@]} = 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "deb: missing ${missing[*]}; install them (apt-get install ${missing[*]})" >&2
    exit 1
  fi
  local arch
  for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\(.*\)$/\1/p' | sort -u); do
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# has_file DEB PATH...: every path is in the package.
has_file() {
  local deb=$1 path listing
  shift
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||')
  for path; do
    grep -qx -- "$path" <<<"$listing" || { echo "deb: $(basename "$deb") lacks $path" >&2; return 1; }
  done
}

# depends_on DEB NAME...: each package is among the package's dependencies.
depends_on() {
  local deb=$1 name depends
  shift
  depends=$(dpkg-deb -f "$deb" Depends)
  for name; do
    sed 's/, /\n/g; s/ *([^)]*)//g' <<<"$depends" | grep -qxF -- "$name" ||
      { echo "deb: $(basename "$deb") does not depend on $name (Depends: $depends)" >&2; return 1; }
  done
}

install_missing dpkg-dev debhelper lintian cmake g++
for arch; do
  case $arch in
    amd64 | arm64 | armhf) ;;
    *) usage ;;
  esac
  [ "$arch" = "$host_arch" ] || {
    triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
    install_missing "g++-$triplet" "libc6:$arch" "libstdc++6:$arch" "libgcc-s1:$arch"
  }
done

for arch; do
  work=$out/work-$arch
  src=$work/vorn-$version
  echo "deb: building the $arch packages in $work"
  rm -rf "$work"
  mkdir -p "$src"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard -- . ':!:node_modules' |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -xf - -C "$src"
  cp -a "$root/packaging/debian" "$src/debian"
  cross=()
  [ "$arch" = "$host_arch" ] || cross=(-a "$arch")
  # -d: the build needs the cross compiler, not the target's build
  # dependencies (debhelper and CMake run on the build machine).
  if ! (cd "$src" && DEB_BUILD_OPTIONS="noautodbgsym parallel=$(nproc)" \
        dpkg-buildpackage -b -us -uc -d "${cross[@]}" >"$work/build.log" 2>&1); then
    tail -50 "$work/build.log" >&2
    echo "deb: the $arch build failed (the whole log: $work/build.log)" >&2
    exit 1
  fi

  dest=$out/$arch
  rm -rf "$dest"
  mkdir -p "$dest"
  mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$dest/"
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  lib=/usr/lib/$triplet
  deb() { echo "$dest/${1}_${version}_$arch.deb"; }

  # What each package holds and needs.
  has_file "$(deb libvorn0)" "$lib/libvorn.so.0" "$lib/libvorn.so.$version"
  has_file "$(deb libvornsim0)" "$lib/libvornsim.so.0" "$lib/libvornsim.so.$version"
  has_file "$(deb libvorn-dev)" /usr/include/vorn/lte.h /usr/include/vorn/vornsim.h \
    /usr/include/vorn/vorn_platform.h /usr/include/vorn/link/codes.h /usr/include/vorn/at/records.h \
    /usr/include/vorn/conn/limits.h "$lib/libvorn.so" "$lib/libvornsim.so" \
    "$lib/pkgconfig/vorn.pc" "$lib/pkgconfig/vornsim.pc" "$lib/cmake/Vorn/VornConfig.cmake" \
    "$lib/cmake/Vorn/VornConfigVersion.cmake" "$lib/cmake/Vorn/VornTargets.cmake"
  has_file "$(deb vorn)" /usr/bin/vorn /usr/sbin/nelo-init /lib/systemd/system/nelo-init.service \
    /usr/share/man/man1/vorn.1.gz /usr/share/man/man8/nelo-init.8.gz
  depends_on "$(deb libvorn0)" libc6 libstdc++6
  depends_on "$(deb libvornsim0)" libc6 libstdc++6
  depends_on "$(deb libvorn-dev)" libvorn0 libvornsim0
  depends_on "$(deb vorn)" libc6 libvorn0 libvornsim0
  for p in libvorn0 libvornsim0 libvorn-dev vorn; do
    [ "$(dpkg-deb -f "$(deb "$p")" Architecture)" = "$arch" ] || { echo "deb: $p is not $arch" >&2; exit 1; }
  done
  # Nothing of the tests, the build tree's run paths or the Node.js addons.
  if dpkg-deb -c "$(deb vorn)" "$(deb libvorn-dev)" 2>/dev/null | grep -Eiq 'test|\.node$|node_modules'; then
    echo "deb: test or Node.js files packaged" >&2
    exit 1
  fi
  unpacked=$work/unpacked
  for p in libvorn0 libvornsim0 vorn; do dpkg-deb -x "$(deb "$p")" "$unpacked"; done
  for f in "$unpacked"/usr/bin/* "$unpacked"/usr/sbin/* "$unpacked$lib"/*.so.*; do
    if readelf -d "$f" | grep -q 'R\(UN\)\?PATH'; then
      echo "deb: ${f#"$unpacked"} carries a run path" >&2
      exit 1
    fi
  done
  # The unit is enabled on install and its links go on purge, through
  # debhelper's maintainer scripts.
  control=$work/vorn-control
  dpkg-deb -e "$(deb vorn)" "$control"
  grep -q 'deb-systemd-helper.*enable.*nelo-init.service' "$control/postinst" ||
    { echo "deb: the vorn postinst does not enable nelo-init.service" >&2; exit 1; }
  grep -q 'deb-systemd-helper purge.*nelo-init.service' "$control/postrm" ||
    { echo "deb: the vorn postrm does not remove nelo-init.service on purge" >&2; exit 1; }
  if grep -q 'deb-systemd-invoke.*start' "$control/postinst"; then
    echo "deb: the vorn postinst starts nelo-init.service" >&2
    exit 1
  fi

  # lintian: errors fail, warnings are shown.
  if ! lintian --allow-root --fail-on error --tag-display-limit 0 "$dest"/*.changes >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    echo "deb: lintian reports errors for the $arch packages" >&2
    exit 1
  fi
  sed 's/^/  lintian: /' "$work/lintian.log"
  echo "deb: $arch packages in $dest:"
  for f in "$dest"/*.deb; do echo "  $(basename "$f") ($(du -k "$f" | cut -f1) KiB)"; done
done
