#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the full suite, then
# the Qt-free core again under AddressSanitizer and UndefinedBehaviorSanitizer
# and under valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
bash scripts/build.sh
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --timeout 600)

bash scripts/sanitize.sh
bash scripts/memcheck.sh

# A short fuzz run of every target that reads modem bytes.
FUZZ_SECONDS=${FUZZ_SECONDS:-45} bash scripts/fuzz.sh
