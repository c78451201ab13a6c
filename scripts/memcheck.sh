#!/usr/bin/env bash
# Runs the Qt-free core, serial-port and records tests under valgrind
# memcheck; any error fails.
set -euo pipefail
cd "$(dirname "$0")/.."
VZ_BUILD_DIR=build-memcheck VZ_BUILD_TYPE=Debug bash scripts/build.sh -DVZ_WITH_QT=OFF -DVZ_BUILD_BENCH=OFF
for t in build-memcheck/tests/core/vz_core_tests build-memcheck/tests/link/vz_link_tests \
         build-memcheck/tests/records/vz_records_tests; do
  [ -x "$t" ] || continue
  valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite -q "$t" --gtest_brief=1
done
