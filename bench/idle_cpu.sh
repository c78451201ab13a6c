#!/usr/bin/env bash
# The real program under Xvfb against the simulator program:
#  1. start-up: time from exec to the port-selection dialog being mapped,
#     repeated, median printed;
#  2. idle CPU: the port chosen (End, Return), the rate detected, then the
#     program's CPU time (utime+stime from /proc/<pid>/stat) over a window
#     of idle signal polling, as a share of one core. The simulator's command
#     count is read before and after, so a window without polling shows.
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
c0=$(commands)
j0=$(cpu_ticks)
t0=$(date +%s%N)
sleep "$window"
j1=$(cpu_ticks)
t1=$(date +%s%N)
c1=$(commands)
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$app_pid/status")

awk -v j="$((j1 - j0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v polls="$((c1 - c0))" -v hwm="$hwm" 'BEGIN {
  secs = (t1 - t0) / 1e9
  cpu = j / hz
  printf "idle method: utime+stime of the program over %.1f s after start-up, %d idle polls answered by the simulator meanwhile\n", secs, polls
  printf "idle_cpu_time: %.2f s of CPU in %.1f s\n", cpu, secs
  printf "idle_cpu: %.3f %% of one core (target: under 1%%)\n", 100 * cpu / secs
  printf "idle_polls: %d\n", polls
  printf "program_peak_rss_idle: %.1f MB\n", hwm / 1024
}'
