#!/usr/bin/env bash
# A swarm run whose scenario hangs (vorn_swarm --hang) ends with status 3
# and names the seed to go on from, instead of waiting for the hung thread.
#
#   hang_check.sh VORN_SWARM
#
# An ARM build's program runs under the emulator that VORN_EMULATOR names
# (scripts/cross-test.sh sets it where the kernel cannot start it itself).
swarm=$1
status=0
out=$(${VORN_EMULATOR:+"$VORN_EMULATOR"} "$swarm" --seeds 2 --first 1 --hang 2>&1) || status=$?
printf '%s\n' "$out"
if [ "$status" -ne 3 ]; then
  echo "hang_check: vorn_swarm ended with status $status, not 3" >&2
  exit 1
fi
if ! grep -qx 'resume: --first 2' <<<"$out"; then
  echo "hang_check: vorn_swarm did not name the seed to go on from" >&2
  exit 1
fi
