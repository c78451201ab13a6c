#!/usr/bin/env bash
# The real program under Xvfb against the simulator program:
#  1. start-up: time from exec to the port-selection dialog being mapped,
#     repeated, median printed;
#  2. idle CPU: the port chosen (End, Return), the rate detected, then the
#     program's CPU time (utime+stime from /proc/<pid>/stat) over a window
#     of idle signal polling, as a share of one core. The simulator's command
#     count is read before and after, so a window without polling shows.
#  3. idle CPU after a run: an MDN typed, Start (Return), the run to its
#     success, then the same window again, with the result shown (nothing
#     of the run may keep the program busy).
#
#   bench/idle_cpu.sh [-s SECONDS] [-n STARTS] [-b BUILD_DIR]
#     -s  idle window in seconds (default 60; less for a quick check)
#     -n  start-ups to time (default 5; 0 skips them)
#     -b  build directory holding app/, sim/ and bench/ (default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."

window=60
starts=5
build=build-bench
while getopts "s:n:b:" opt; do
  case $opt in
    s) window=$OPTARG ;;
    n) starts=$OPTARG ;;
    b) build=$OPTARG ;;
    *) exit 2 ;;
  esac
done

app=$build/app/vavavediza
sim=$build/sim/vavavediza-sim
watch=$build/bench/vz_window_watch
for f in "$app" "$sim"; do
  [ -x "$f" ] || { echo "idle_cpu.sh: $f is not built" >&2; exit 2; }
done
for tool in Xvfb xdotool; do
  command -v $tool >/dev/null || { echo "idle_cpu.sh: $tool is missing (scripts/setup.sh)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/vz-idle-XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: no window manager, nothing else drawing.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "idle_cpu.sh: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
export XDG_RUNTIME_DIR=$work
export VAVAVEDIZA_STATE_DIR=$work/state
unset QT_QPA_PLATFORM

link=$work/modem
"$sim" --link "$link" --baud 115200 --state-file "$work/state" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.05; done
[ -e "$link" ] || { echo "idle_cpu.sh: the simulator did not publish $link" >&2; exit 1; }
export VAVAVEDIZA_PORTS=$link

title="Vavavediza - Select COM Port"

# --- start-up ---------------------------------------------------------------
if [ "$starts" -gt 0 ]; then
  times=()
  if [ -x "$watch" ]; then
    method="X client: exec to MapNotify of the titled window"
    for _ in $(seq "$starts"); do
      times+=("$("$watch" "$title" 10000 "$app" 2>/dev/null)")
    done
  else
    method="xdotool polling (no X client built): exec to the first visible match"
    for _ in $(seq "$starts"); do
      t0=$(date +%s%N)
      "$app" 2>/dev/null &
      p=$!
      until xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1; do :; done
      t1=$(date +%s%N)
      kill $p; wait $p 2>/dev/null || true
      times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')")
    done
  fi
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "startup method: $method, $starts starts: ${times[*]} ms"
  echo "startup_to_port_dialog: $median ms (target: under 300 ms)"
fi

# --- idle CPU ---------------------------------------------------------------
[ "$window" -gt 0 ] || exit 0
"$app" 2>"$work/app.err" &
app_pid=$!
pids+=($app_pid)
wid=$(timeout 15 xdotool search --sync --onlyvisible --name "^$title\$" | head -1 || true)
[ -n "$wid" ] || { echo "idle_cpu.sh: no port dialog" >&2; exit 1; }
# The simulated modem is the last entry of the list.
xdotool windowfocus --sync "$wid"
xdotool key End Return
if ! timeout 20 xdotool search --sync --onlyvisible --name "^Vavavediza - COM[0-9]+ Settings\$" >/dev/null; then
  echo "idle_cpu.sh: the main dialog did not come up after the detection" >&2
  exit 1
fi
sleep 3  # first polls, fonts, caches

commands() { sed -n 's/^commands=//p' "$work/state"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$app_pid/stat"; }
hz=$(getconf CLK_TCK)

# One idle window: "<label> method|cpu_time|cpu|polls" lines on standard
# output, the figures named after `label`.
measure() {
  local label=$1 c0 j0 t0 j1 t1 c1
  c0=$(commands)
  j0=$(cpu_ticks)
  t0=$(date +%s%N)
  sleep "$window"
  j1=$(cpu_ticks)
  t1=$(date +%s%N)
  c1=$(commands)
  awk -v j="$((j1 - j0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v polls="$((c1 - c0))" -v label="$label" \
      -v what="$2" 'BEGIN {
    secs = (t1 - t0) / 1e9
    cpu = j / hz
    printf "%s method: utime+stime of the program over %.1f s %s, %d idle polls answered by the simulator meanwhile\n", label, secs, what, polls
    printf "%s_cpu_time: %.2f s of CPU in %.1f s\n", label, cpu, secs
    printf "%s_cpu: %.3f %% of one core (target: under 1%%)\n", label, 100 * cpu / secs
    printf "%s_polls: %d\n", label, polls
  }'
}

measure idle "after start-up"
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$app_pid/status")
awk -v hwm="$hwm" 'BEGIN { printf "program_peak_rss_idle: %.1f MB\n", hwm / 1024 }'

# A run, then idle again: the MDN has the focus; Enter acts on Start.
main=$(xdotool search --onlyvisible --name "^Vavavediza - COM[0-9]+ Settings\$" | head -1)
xdotool windowfocus --sync "$main"
xdotool type --delay 20 5551234567
xdotool key Return
for _ in $(seq 600); do
  grep -q '^profile_saved=1' "$work/state" 2>/dev/null && break
  sleep 0.1
done
grep -q '^profile_saved=1' "$work/state" || { echo "idle_cpu.sh: the run did not end in success" >&2; exit 1; }
sleep 3  # the port opened again at the rate stored, the first polls
measure idle_after_run "after a successful run"
