#!/usr/bin/env bash
# Installs what is needed, builds, and runs the tool. With no argument it
# starts the bundled modem simulator on a pseudo-terminal and lists it as a
# port; with --real it runs the tool alone against the machine's serial ports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

if [ "${1:-}" = "--real" ]; then
  exec build/app/vavavediza
fi

link=${VZ_SIM_LINK:-/tmp/vavavediza-modem}
build/sim/vavavediza-sim --link "$link" --baud 9600 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running under Xvfb." >&2
  VAVAVEDIZA_PORTS="$link" xvfb-run -a build/app/vavavediza
else
  VAVAVEDIZA_PORTS="$link" build/app/vavavediza
fi
