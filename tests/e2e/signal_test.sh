#!/usr/bin/env bash
# Ending the program by a signal in the middle of a run. SIGTERM, SIGINT and
# SIGHUP are a clean stop: the run is logged as stopped, its record says
# "interrupted", the program ends with 128 + the signal, and the port is
# free at once for the next program. After SIGKILL nothing of that can
# happen, but the port must still come free: the simulator clears the
# exclusive flag the killed program left.
#
# "Free" is judged by a plain user: root opens a port whatever its exclusive
# flag says, so the probe (vz_port_probe) turns into nobody first, with the
# modem's pseudo-terminal made open to all.
#
# usage: signal_test.sh PROGRAM SIMULATOR PROBE
# Exit 77 (a skip for CTest) when a tool is missing or no plain user can be
# had.
set -uo pipefail

program=${1:?program}
simulator=${2:?simulator}
probe=${3:?port probe}
bb_tmp_prefix=vz_e2e_signals
source "$(dirname "$0")/blackbox_lib.sh"

need_tools
start_display

# A run that stays in the over-air wait long enough to be interrupted there.
for sig in TERM INT HUP KILL; do
  start_sim --restart-ms 300 --ota-ms 120000
  device=$(readlink -f "$tmp/modem")
  chmod 0666 "$device" || fail "cannot open $device to all"
  rm -rf "$tmp/records"
  start_program
  pick_port
  start_run 5551234567
  until_ok 60 eval 'alive && logged "Please wait for over-air-updates (1 - 2 minutes) ..."' ||
    fail "SIG$sig: the run did not reach the over-air wait"

  # The control: while the program holds the port, a plain user cannot
  # have it.
  held=$("$probe" "$device" 0)
  status=$?
  [ "$status" -ne 77 ] || { echo "SKIP: no plain user to open the port as"; exit 77; }
  [ "$status" -eq 1 ] || fail "SIG$sig: a plain user opened the port the program holds: $held"

  kill -s "$sig" "$app_pid"
  until_ok 20 eval '! kill -0 "$app_pid" 2>/dev/null' || fail "SIG$sig: the program did not end"
  wait "$app_pid"
  code=$?
  app_pid=""
  expected=$((128 + $(kill -l "$sig")))
  [ "$code" -eq "$expected" ] || fail "SIG$sig: exit status $code, expected $expected"

  what="exit status $code"
  if [ "$sig" != KILL ]; then
    logged "$stopped_banner" || fail "SIG$sig: no Stopped banner on standard error"
    grep -q '"result":"interrupted"' "$tmp/records/runs.jsonl" 2>/dev/null ||
      fail "SIG$sig: no record of the interrupted run"
    what="$what, Stopped logged, record written"
  fi

  # Polled, not waited for: a clean end frees the port at once, a killed
  # program's flag goes within about 300 ms.
  opened=$("$probe" "$device" 5000)
  [ $? -eq 0 ] || fail "SIG$sig: the port stayed busy: $opened"
  echo "SIG$sig: $what; to a plain user the port was busy while held, then $opened"
done
echo "PASS in $(since)"
