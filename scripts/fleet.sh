#!/usr/bin/env bash
# A fleet of simulated boards at one local MQTT broker.
#
#   scripts/fleet.sh N SECONDS [--interval-ms MS] [--keepalive S]
#                    [--i2c-clock-hz HZ] [--follow-positions] [--direct]
#                    [--json FILE]
#
# Runs N simulated boards (N processes, one board each) publishing telemetry
# with QoS 1 through their LTE-M data connections to one mosquitto on
# 127.0.0.1 for SECONDS, with a subscriber that counts, and prints per board
# and in total the messages published, delivered and lost, duplicates, the
# end-to-end latency (median, p99) and what the processes cost
# (scripts/fleet/fleet.js has the details).  Builds the addons if needed.
# Exits non-zero when a message was lost or a board failed.  Whatever ends
# it (the end of the run, an error, Ctrl-C, a SIGTERM), the boards, the
# subscriber and the broker are stopped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The addons are found in build/ of the checkout, as for demo/run.sh.
build=$root/build

if [ $# -lt 2 ] || ! [[ $1 =~ ^[0-9]+$ ]] || ! [[ $2 =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: $0 N SECONDS [--interval-ms MS] [--keepalive S] [--i2c-clock-hz HZ] [--follow-positions] [--direct] [--json FILE]" >&2
  exit 2
fi
if ! PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v mosquitto >/dev/null; then
  echo "scripts/fleet.sh needs the MQTT broker mosquitto: sudo apt-get install -y mosquitto" >&2
  exit 1
fi

cd "$root"
if [ ! -f node_modules/node-addon-api/napi.h ] || [ ! -f node_modules/mqtt/package.json ]; then
  npm install --no-audit --no-fund --no-package-lock --loglevel=error
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target vorn_node vorn_modem_node vornsim_node >/dev/null

state=$(mktemp -d)
fleet_pid=
cleanup() {
  # fleet.js stops everything it started; should it have been killed, its
  # pid file names what is still running.
  if [ -n "$fleet_pid" ] && kill -0 "$fleet_pid" 2>/dev/null; then
    kill -TERM "$fleet_pid" 2>/dev/null || true
    wait "$fleet_pid" 2>/dev/null || true
  fi
  if [ -s "$state/pids" ]; then
    while read -r pid; do
      kill -TERM "$pid" 2>/dev/null || true
    done <"$state/pids"
  fi
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# In the background, so that a signal to this script reaches its trap at
# once rather than when fleet.js has ended.  Its temporary files (the
# broker's configuration) go into the state folder, which the trap removes.
TMPDIR="$state" node scripts/fleet/fleet.js "$@" --pid-file "$state/pids" &
fleet_pid=$!
status=0
wait "$fleet_pid" || status=$?
fleet_pid=
exit "$status"
