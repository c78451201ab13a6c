#!/usr/bin/env bash
# Builds the Qt-free core (protocol, port, simulator) with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs its tests; any report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
VZ_BUILD_DIR=build-asan VZ_BUILD_TYPE=Debug bash scripts/build.sh \
  -DVZ_WITH_QT=OFF -DVZ_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
cd build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)" --timeout 600
