#!/usr/bin/env bash
# A modem that floods the program during a run, against the built program
# under X: first 30 s of junk text through the over-air wait, then, in a run
# of its own, one 10 MB line that never ends. Each run must still end as it
# should (the junk never ends the wait, the update's "+WROM" does), the
# window must answer while it floods (Exit's question comes up and is
# answered No), and the program's peak resident memory (VmHWM) must stay
# under 100 MB. Prints the figures, for bench/report.sh too:
#   peak_rss_junk: <MB> MB ...
#   peak_rss_long_line: <MB> MB ...
#
# usage: flood_test.sh PROGRAM SIMULATOR [JUNK_BYTES_PER_SECOND]   (default 500000)
# Exit 77 (a skip for CTest) when a tool is missing.
set -uo pipefail

program=${1:?program}
simulator=${2:?simulator}
junk_rate=${3:-500000}
bb_tmp_prefix=vz_e2e_flood
source "$(dirname "$0")/blackbox_lib.sh"

limit_kb=$((100 * 1024))
mdn=5551234567

need_tools
start_display

flood_run() {  # name, simulator options...
  local name=$1; shift
  start_sim --restart-ms 300 "$@"
  start_program
  pick_port
  start_run "$mdn"
  until_ok 60 eval 'alive && logged "Please wait for over-air-updates (1 - 2 minutes) ..."' ||
    fail "$name: the run did not reach the over-air wait"
  local waiting_from=$SECONDS

  # The window answers while the flood goes on: a click on Exit brings up
  # its question, and No keeps the run. Exit's centre is at 139/230 across
  # and 125/172 down the dialog, as its layout places it.
  sleep 2
  local asked_at
  eval "$(xdotool getwindowgeometry --shell "$main_window" | grep -E '^(WIDTH|HEIGHT)=')"
  asked_at=$(date +%s%N)
  xdotool mousemove --window "$main_window" $((WIDTH * 139 / 230)) $((HEIGHT * 125 / 172)) click 1
  until_ok 20 eval 'alive && find_window "^Vavavediza\$"' || fail "$name: no question while flooded"
  local answer_ms=$((($(date +%s%N) - asked_at) / 1000000))
  xdotool windowfocus --sync "$window" && xdotool key Escape
  until_ok 20 eval 'alive && ! find_window "^Vavavediza\$"' || fail "$name: the question did not go"

  until_ok 180 eval 'alive && { logged "$completed_banner" || logged "$error_banner"; }' ||
    fail "$name: the run did not end"
  logged "$completed_banner" || fail "$name: the run did not complete"
  logged "+WROM: 1" || fail "$name: no over-air report in the log"
  local wait_s=$((SECONDS - waiting_from))
  local peak_kb
  peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$app_pid/status")
  local logged_mb
  logged_mb=$(awk -v b="$(stat -c %s "$tmp/app.err")" 'BEGIN { printf "%.1f", b / 1048576 }')

  xdotool windowfocus --sync "$main_window" && xdotool key Escape
  until_ok 20 eval '! kill -0 "$app_pid" 2>/dev/null' || fail "$name: the program did not end on Escape"
  wait "$app_pid"
  local code=$?
  app_pid=""
  [ "$code" -eq 0 ] || fail "$name: the program exited with $code"

  printf 'peak_rss_%s: %.1f MB (VmHWM; %s MB went through the log in a wait of %d s; Exit answered in %d ms)\n' \
    "$name" "$(awk -v k="$peak_kb" 'BEGIN { print k / 1024 }')" "$logged_mb" "$wait_s" "$answer_ms"
  [ "$peak_kb" -lt "$limit_kb" ] || fail "$name: peak resident memory $peak_kb kB, limit $limit_kb kB"
}

flood_run junk --ota-ms 30000 --junk-during-ota "$junk_rate"
flood_run long_line --ota-ms 500 --long-line 10000000
echo "PASS in $(since)"
