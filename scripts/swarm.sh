#!/usr/bin/env bash
# Seeded swarm runs of the driver on the simulated board.
#
#   scripts/swarm.sh N [FIRST_SEED] [-- extra options of vorn_swarm]
#
# Runs N seeds from FIRST_SEED (default 1) and prints every failing seed with
# the command that replays it.  A seed that crashes or hangs ends the
# program; the run then goes on from the seed after it.  Exits non-zero when
# any seed failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORN_BUILD_DIR:-$root/build}

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 N [FIRST_SEED] [-- options of vorn_swarm]" >&2
  exit 2
fi
count=$1
first=${2:-1}
shift $(($# >= 2 ? 2 : 1))
[ "${1:-}" = "--" ] && shift

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_NODE=OFF >/dev/null
fi
cmake --build "$build" --target vorn_swarm -j"$(nproc)" >/dev/null
swarm="$build/tests/swarm/vorn_swarm"

end=$((first + count))
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
while [ "$first" -lt "$end" ]; do
  status=0
  "$swarm" --seeds $((end - first)) --first "$first" "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
  case $status in
    0) break ;;
    1) failed=1; break ;;
    *)
      # A crash or a hang: go on after the seed it names.
      failed=1
      resume=$(sed -n 's/^resume: --first //p' "$log" | tail -n 1)
      if [ -z "$resume" ]; then
        echo "vorn_swarm ended with status $status without naming its seed" >&2
        exit "$status"
      fi
      first=$resume
      ;;
  esac
done
exit "$failed"
