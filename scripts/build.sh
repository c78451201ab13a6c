#!/usr/bin/env bash
# Configures and builds into build/ (or $VZ_BUILD_DIR): everything, or with
# --programs only the three programs (build/app/vavavediza,
# build/cli/vavavediza-cli, build/sim/vavavediza-sim), which need no more
# than `setup.sh --run` installs. Further arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VZ_BUILD_DIR:-build}
configure=(cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${VZ_BUILD_TYPE:-RelWithDebInfo}")

if [ "${1:-}" = "--programs" ]; then
  shift
  # The tests and benchmarks need the test set's packages to be configured
  # at all: a new build folder leaves them out, one configured before keeps
  # what it has. Only the programs (and their manual pages, for
  # `cmake --install`) are built either way, so a full build into the same
  # folder later reuses all of it.
  [ -f "$build_dir/CMakeCache.txt" ] || configure+=(-DVZ_BUILD_TESTS=OFF -DVZ_BUILD_BENCH=OFF)
  "${configure[@]}" "$@" >/dev/null
  exec cmake --build "$build_dir" -j "$(nproc)" --target vavavediza vavavediza-cli vavavediza-sim vz_man_pages
fi

# Everything, unless the arguments leave something out.
"${configure[@]}" -DVZ_BUILD_TESTS=ON -DVZ_BUILD_BENCH=ON "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
