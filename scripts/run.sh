#!/usr/bin/env bash
# Installs what the three programs need, builds them (not the tests: that is
# the test command's part), and runs the tool. With no argument it starts the
# bundled modem simulator on a pseudo-terminal: with a display the window
# program lists it as a port; without one the command-line program
# provisions it and ends with the result line, asking nothing on the way.
# With --real it runs the window program alone against the machine's serial
# ports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --run
bash scripts/build.sh --programs
build=${VZ_BUILD_DIR:-build}

if [ "${1:-}" = "--real" ]; then
  exec "$build"/app/vavavediza
fi

link=${VZ_SIM_LINK:-/tmp/vavavediza-modem}
headless=false
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  headless=true
fi

start_sim() {
  "$build"/sim/vavavediza-sim --link "$link" --baud 9600 &
  sim_pid=$!
}
# Without a display the command-line program shows the whole run in the
# terminal; the simulator's own output would only get in its way.
if $headless; then start_sim >/dev/null; else start_sim; fi
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done

if $headless; then
  echo "No display: provisioning the simulated modem at $link with $build/cli/vavavediza-cli." >&2
  status=0
  "$build"/cli/vavavediza-cli --port "$link" --mdn 5551234567 || status=$?
  exit $status
fi
VAVAVEDIZA_PORTS="$link" "$build"/app/vavavediza
