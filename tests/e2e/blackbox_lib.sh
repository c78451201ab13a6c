# Shared by the black-box scripts: the built program and the simulator
# program under X (Xvfb unless $DISPLAY is set), driven by the keyboard as a
# technician would. Source it after setting `program` and `simulator`.
#
# Everything lives in $tmp, removed at exit with every process started here.
# Run records go to $tmp/records (VAVAVEDIZA_STATE_DIR), never to the user's.

bb_tmp_prefix=${bb_tmp_prefix:-vz_e2e_bb}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/${bb_tmp_prefix}_XXXXXX")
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
  # A flood leaves megabytes there: its end is what tells.
  [ -f "$tmp/app.err" ] && { echo "--- end of the program's standard error:"; tail -c 3000 "$tmp/app.err"; echo; }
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

need_tools() {  # exit 77 (a skip for CTest) when a tool is missing
  for tool in xdotool "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh)"; exit 77; }
  done
  if [ -z "${DISPLAY:-}" ] && ! command -v Xvfb >/dev/null; then
    echo "SKIP: no DISPLAY and no Xvfb"; exit 77
  fi
}

start_display() {
  [ -z "${DISPLAY:-}" ] || { echo "display $DISPLAY"; return; }
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.err" &
  xvfb_pid=$!
  until_ok 20 test -s "$tmp/display" || fail "Xvfb did not start: $(cat "$tmp/xvfb.err")"
  export DISPLAY=":$(tr -d '[:space:]' <"$tmp/display")"
  echo "display $DISPLAY"
}

# The simulated modem at $tmp/modem with its state in $tmp/state; extra
# simulator options as arguments. A simulator already running is stopped.
start_sim() {
  stop "$sim_pid"
  rm -f "$tmp/modem" "$tmp/state"
  "$simulator" --link "$tmp/modem" --baud 9600 --state-file "$tmp/state" "$@" \
    >"$tmp/sim.out" 2>"$tmp/sim.err" &
  sim_pid=$!
  until_ok 10 test -e "$tmp/modem" || fail "the simulator did not publish its port"
}

# The program on the simulator's port, its standard error in $tmp/app.err.
# The stop signals are reset to their defaults: a shell's background job
# would otherwise start with SIGINT ignored. No session bus: a run's end
# must not reach the desktop's notifications.
start_program() {
  VAVAVEDIZA_PORTS="$tmp/modem" VAVAVEDIZA_STATE_DIR="$tmp/records" XDG_CONFIG_HOME="$tmp/config" QT_QPA_PLATFORM=xcb \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-session-bus" \
    env --default-signal=INT,TERM,HUP "$program" >"$tmp/app.out" 2>"$tmp/app.err" &
  app_pid=$!
}

find_window() {  # name regex -> id of the first visible match, in $window
  window=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
  [ -n "$window" ]
}
alive() { kill -0 "$app_pid" 2>/dev/null || fail "the program ended early"; }

# The port list, then the detection; leaves the main window's id in
# $main_window.
pick_port() {
  until_ok 30 eval 'alive && find_window "^Vavavediza - Select COM Port\$"' ||
    fail "no port selection window"
  # No window manager: give the window the keyboard ourselves. The port list
  # has the focus; the simulator's port is its last entry.
  xdotool windowfocus --sync "$window" || fail "cannot focus the port selection"
  xdotool key End Return
  until_ok 60 eval 'alive && find_window "^Vavavediza - COM[0-9]+ Settings\$"' ||
    fail "no main window after the detection"
  main_window=$window
}

# Types the MDN (the MIN follows) and presses Enter; `rate_keys` (e.g. Down)
# move in the rate list first.
start_run() {  # mdn [rate_keys...]
  local mdn=$1; shift
  xdotool windowfocus --sync "$main_window" || fail "cannot focus the main window"
  # The MDN edit has the focus; the rate list is just before it.
  if [ $# -gt 0 ]; then xdotool key shift+Tab "$@" Tab; fi
  xdotool type --delay 30 "$mdn"
  xdotool key Return
}

# True when the program's standard error holds the line `text`.
logged() { grep -qF -- "$1" "$tmp/app.err" 2>/dev/null; }

completed_banner='********** Vavavediza Completed Successfully **********'
stopped_banner='********** Vavavediza Stopped **********'
error_banner='********** Vavavediza Stopped With Error**********'
