#!/usr/bin/env bash
# The built program against the simulator program, under X, driven by the
# keyboard as a technician would: pick the port, wait for the detection,
# choose a rate, type the MDN, press Enter, wait for the end of the run,
# leave with Escape. Then the modem's saved state must hold what was typed.
#
# usage: blackbox_test.sh PROGRAM SIMULATOR ARTIFACT_DIR
# Uses $DISPLAY when set, else starts Xvfb on a free display. Exit 77 (a
# skip for CTest) when a tool it needs is missing.
set -uo pipefail

program=${1:?program}
simulator=${2:?simulator}
artifacts=${3:?artifact dir}

mdn=5551234567
rate=19200   # one step down the list from the detected 9600
banner=$'\n********** Vavavediza Completed Successfully **********\n'

for tool in xdotool import; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh)"; exit 77; }
done
if [ -z "${DISPLAY:-}" ] && ! command -v Xvfb >/dev/null; then
  echo "SKIP: no DISPLAY and no Xvfb"; exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vz_e2e_bb_XXXXXX")
xvfb_pid="" sim_pid="" app_pid=""

stop() {  # pid: TERM, then KILL if it lingers; always reaped
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}
cleanup() {
  stop "$app_pid"; stop "$sim_pid"; stop "$xvfb_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

t0=$(date +%s.%N)
since() { awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f s", b - a }'; }
fail() {
  echo "FAIL: $*"
  [ -f "$tmp/app.err" ] && { echo "--- program's standard error:"; cat "$tmp/app.err"; }
  [ -f "$tmp/sim.out" ] && { echo "--- simulator's output:"; cat "$tmp/sim.out" "$tmp/sim.err" 2>/dev/null; }
  exit 1
}
# Polls `$@` every 0.1 s for at most $limit seconds.
until_ok() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

# --- display -----------------------------------------------------------
if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.err" &
  xvfb_pid=$!
  until_ok 20 test -s "$tmp/display" || fail "Xvfb did not start: $(cat "$tmp/xvfb.err")"
  export DISPLAY=":$(tr -d '[:space:]' <"$tmp/display")"
fi
echo "display $DISPLAY"

# --- modem -------------------------------------------------------------
"$simulator" --link "$tmp/modem" --baud 9600 --state-file "$tmp/state" \
  --restart-ms 300 --ota-ms 500 >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
until_ok 10 test -e "$tmp/modem" || fail "the simulator did not publish its port"

# --- program -----------------------------------------------------------
VAVAVEDIZA_PORTS="$tmp/modem" QT_QPA_PLATFORM=xcb "$program" >"$tmp/app.out" 2>"$tmp/app.err" &
app_pid=$!

find_window() {  # name regex -> id of the first visible match, in $window
  window=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
  [ -n "$window" ]
}
alive() { kill -0 "$app_pid" 2>/dev/null || fail "the program ended early"; }

until_ok 30 eval 'alive && find_window "^Vavavediza - Select COM Port\$"' ||
  fail "no port selection window"
echo "port selection after $(since)"
# No window manager: give the window the keyboard ourselves. The port list
# has the focus; the simulator's port is its last entry.
xdotool windowfocus --sync "$window" || fail "cannot focus the port selection"
xdotool key End Return

until_ok 60 eval 'alive && find_window "^Vavavediza - COM[0-9]+ Settings\$"' ||
  fail "no main window after the detection"
main_window=$window
title=$(xdotool getwindowname "$main_window")
echo "main window \"$title\" after $(since)"
xdotool windowfocus --sync "$main_window" || fail "cannot focus the main window"
# The MDN edit has the focus; the rate list is just before it.
xdotool key shift+Tab Down Tab
xdotool type --delay 30 "$mdn"
xdotool key Return

has_banner() { local text; text=$(cat "$tmp/app.err"; printf x); [[ $text == *"$banner"* ]]; }
until_ok 120 eval 'alive && has_banner' || fail "the run did not complete"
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
echo "PASS in $(since): MDN $mdn, MIN 31000$mdn, rate $rate stored"
