#!/usr/bin/env bash
# The built program against the simulator program, under X, driven by the
# keyboard as a technician would: pick the port, wait for the detection,
# choose a rate, type the MDN, press Enter, wait for the end of the run,
# leave with Escape. Then the modem's saved state must hold what was typed,
# and the run must have left its record.
#
# usage: blackbox_test.sh PROGRAM SIMULATOR ARTIFACT_DIR
# Uses $DISPLAY when set, else starts Xvfb on a free display. Exit 77 (a
# skip for CTest) when a tool it needs is missing.
set -uo pipefail

program=${1:?program}
simulator=${2:?simulator}
artifacts=${3:?artifact dir}
source "$(dirname "$0")/blackbox_lib.sh"

mdn=5551234567
rate=19200   # one step down the list from the detected 9600

need_tools import
start_display
start_sim --restart-ms 300 --ota-ms 500
start_program
pick_port
echo "main window \"$(xdotool getwindowname "$main_window")\" after $(since)"
start_run "$mdn" Down

until_ok 120 eval 'alive && logged "$completed_banner"' || fail "the run did not complete"
echo "run completed after $(since)"

# The modem now talks at the new rate and records only what it hears at
# its own rate: a signal poll after the settings command shows the program
# followed it.
polled_after_settings() {
  awk -F= -v settings="ATS0=1+CICB=0;+IFC=0,0;+IPR=$rate;&W" '
    /^command\.[0-9]+=/ { text = substr($0, index($0, "=") + 1)
                          if (text == settings) seen = 1; else if (seen && text == "AT+CSQ") polled = 1 }
    END { exit !polled }' "$tmp/state" 2>/dev/null
}
until_ok 30 eval 'alive && polled_after_settings' || fail "no signal poll at $rate after the run"
echo "first poll at $rate after $(since)"

mkdir -p "$artifacts"
sleep 1.5  # only for the picture: the poll's reading reaches the meter at the next tick
import -window root "$artifacts/e2e-main-dialog.png" || fail "no screenshot"
echo "screenshot: $artifacts/e2e-main-dialog.png"

xdotool windowfocus --sync "$main_window" 2>/dev/null
xdotool key Escape
until_ok 10 eval '! kill -0 "$app_pid" 2>/dev/null' || fail "the program did not end on Escape"
wait "$app_pid"
code=$?
app_pid=""
[ "$code" -eq 0 ] || fail "the program exited with $code"
echo "program ended with 0 after $(since)"

stop "$sim_pid"  # writes the state file one last time
sim_pid=""
value() { sed -n "s/^$1=//p" "$tmp/state"; }
[ "$(value committed_mdn)" = "$mdn" ] || fail "stored MDN '$(value committed_mdn)', expected $mdn"
[ "$(value committed_min)" = "31000$mdn" ] || fail "stored MIN '$(value committed_min)', expected 31000$mdn"
[ "$(value stored_rate)" = "$rate" ] || fail "stored rate '$(value stored_rate)', expected $rate"
[ "$(value commits)" = "1" ] || fail "$(value commits) commits, expected 1"

records=$tmp/records/runs.jsonl
[ "$(wc -l <"$records" 2>/dev/null)" = 1 ] || fail "expected one record in $records"
grep -q '"result":"success"' "$records" || fail "the record is not a success: $(cat "$records")"
log_file=$(sed -n 's/.*"log_file":"\([^"]*\)".*/\1/p' "$records")
grep -qF "$completed_banner" "$tmp/records/$log_file" || fail "the run's log file lacks its end"
echo "PASS in $(since): MDN $mdn, MIN 31000$mdn, rate $rate stored; the run's record and log written"
