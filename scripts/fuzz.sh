#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) in a build folder of their own and runs
# every target for SECONDS_PER_TARGET seconds (default 15), all at once.
# Prints each target's executions; exits non-zero on any finding, leaving
# the input that found it under the build folder's findings/.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]
#
# Environment: VORN_FUZZ_BUILD_DIR (default ./build-fuzz), FUZZ_RUNS (stop
# a target after this many executions, within the time), FUZZ_JOBS (targets
# run at once; default all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORN_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-15}
cd "$root"

if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET]  (a whole number of seconds, at least 1)" >&2
  exit 2
fi

# libFuzzer comes with clang's runtime libraries; check that it links.
libfuzzer_links() {
  local dir
  dir=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$dir/probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1
  local ok=$?
  rm -rf "$dir"
  return $ok
}

if ! command -v clang++ >/dev/null || ! libfuzzer_links; then
  major=""
  if command -v clang++ >/dev/null; then
    major=$(clang++ -dumpversion | cut -d. -f1)
  fi
  packages=(clang)
  [ -n "$major" ] && packages+=("libclang-rt-$major-dev")
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "fuzz: installing ${packages[*]} for libFuzzer"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends "${packages[@]}" >/dev/null
    if [ -z "$major" ]; then
      major=$(clang++ -dumpversion | cut -d. -f1)
      apt-get install -y -q --no-install-recommends "libclang-rt-$major-dev" >/dev/null
    fi
  fi
  if ! command -v clang++ >/dev/null || ! libfuzzer_links; then
    echo "fuzz: clang++ cannot link a libFuzzer program (-fsanitize=fuzzer)." >&2
    echo "      Install clang and its runtime libraries (Debian: apt-get install clang libclang-rt-<version>-dev)." >&2
    exit 2
  fi
fi

CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

# Target, longest input.  Parser inputs are bounded by the line buffers
# that feed them; the stream targets take a few kilobytes.
targets=(answer:256 cedrxs:256 cpsms:256 cind:512 gnrmc:256 rx_lines:4096 line_ch1:8192)
jobs=${FUZZ_JOBS:-${#targets[@]}}

rm -rf "$build/logs"
mkdir -p "$build/logs" "$build/findings"

run_target() {
  local name=$1 max_len=$2
  local work="$build/corpus/$name"
  mkdir -p "$work"
  local runs=()
  [ -n "${FUZZ_RUNS:-}" ] && runs=(-runs="$FUZZ_RUNS")
  # The work corpus grows under the build folder; the committed seeds stay as they are.
  # stdout is closed so that the driver's own messages do not slow the run.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
    "$build/fuzz_$name" -max_total_time="$seconds" "${runs[@]}" -max_len="$max_len" \
    -dict="$root/fuzz/$name.dict" -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name-" "$work" "$root/fuzz/corpus/$name" \
    >"$build/logs/$name.log" 2>&1
}

pids=()
names=()
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    sleep 0.2
  done
  run_target "$name" "${entry##*:}" &
  pids+=($!)
  names+=("$name")
done

failed=0
printf '%-10s %14s %10s  %s\n' target executions exec/s result
for i in "${!names[@]}"; do
  name=${names[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  log="$build/logs/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    result=clean
  else
    result="FINDING (exit $status, log $log)"
    failed=1
  fi
  printf '%-10s %14s %10s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "$result"
done

if [ "$failed" -ne 0 ]; then
  for name in "${names[@]}"; do
    log="$build/logs/$name.log"
    if grep -qE 'ERROR: |property failed|deadly signal' "$log"; then
      echo "---- $name"
      grep -E 'property failed|ERROR: |SUMMARY|Test unit written|deadly signal' "$log" | head -20
    fi
  done
  echo "fuzz: findings above; replay one with $build/fuzz_<target> <file>" >&2
  exit 1
fi
