#!/usr/bin/env bash
# Compares the dynamic symbols that a shared library of the project
# (libvorn.so, libvornsim.so) defines with its C interface: nothing missing,
# nothing internal leaking out (template code of the C++ library included).
#
#   check.sh LIBRARY EXPECTED_SYMBOLS_FILE
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v -e '^$' -e '^__odr_asan' | sort -u)  # ASan adds __odr_asan markers
if ! diff -u "$expected" <(printf '%s\n' "$actual"); then
  echo "exported symbols of $lib differ from the C interface" >&2
  exit 1
fi
