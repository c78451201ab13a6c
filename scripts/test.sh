#!/usr/bin/env bash
# First the newcomer's command, as on a fresh clone without a display:
# scripts/run.sh installs what the programs need, builds them into build/ and
# provisions the simulated modem, and must end with status 0, asking nothing.
# Then installs the rest, builds everything else into the same build/, and
# runs every test: the full suite, then the Qt-free core again under
# AddressSanitizer and UndefinedBehaviorSanitizer and under valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."

# Its run record and the simulator's link go to a folder of this run's own,
# not to the user's state folder or /tmp/vavavediza-modem.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
started=$(date +%s)
env -u DISPLAY -u WAYLAND_DISPLAY VAVAVEDIZA_STATE_DIR="$scratch/state" VZ_SIM_LINK="$scratch/modem" \
  bash scripts/run.sh </dev/null
echo "run.sh: $(($(date +%s) - started)) s"

bash scripts/setup.sh
jobs=$(nproc)
bash scripts/build.sh
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --timeout 600) | tee build/ctest.log

bash scripts/sanitize.sh | tee build/sanitize.log
bash scripts/memcheck.sh

# A short fuzz run of every target: what reads modem bytes and run records.
FUZZ_SECONDS=${FUZZ_SECONDS:-45} bash scripts/fuzz.sh

# One closing line for both CTest runs (any failure has already stopped us).
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' build/ctest.log build/sanitize.log | awk '{ n += $1 } END { print n + 0 }')
echo "tests: $total passed, 0 failed"
