#!/usr/bin/env bash
# Installs what is needed, builds, and runs the tool. With no argument it
# starts the bundled modem simulator on a pseudo-terminal: with a display the
# window program lists it as a port; without one the command-line program
# provisions it and ends with the result line. With --real it runs the window
# program alone against the machine's serial ports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=${VZ_BUILD_DIR:-build}

if [ "${1:-}" = "--real" ]; then
  exec "$build"/app/vavavediza
fi

link=${VZ_SIM_LINK:-/tmp/vavavediza-modem}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No display: the command-line program does the whole run in the terminal
  # against a simulated modem that restarts and updates quickly.
  "$build"/sim/vavavediza-sim --link "$link" --baud 9600 --restart-ms 1500 --ota-ms 3000 >/dev/null &
else
  "$build"/sim/vavavediza-sim --link "$link" --baud 9600 &
fi
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: provisioning the simulated modem at $link with $build/cli/vavavediza-cli." >&2
  status=0
  "$build"/cli/vavavediza-cli --port "$link" --mdn 5551234567 || status=$?
  exit $status
fi
VAVAVEDIZA_PORTS="$link" "$build"/app/vavavediza
