#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the full suite, then
# the Qt-free core again under AddressSanitizer and UndefinedBehaviorSanitizer
# and under valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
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
