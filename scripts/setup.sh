#!/usr/bin/env bash
# Installs Debian's packages: with --run what building and running the three
# programs needs (the window program, the command-line program, the
# simulator), by default also what the tests, the benchmarks, the sanitizer,
# valgrind and the fuzzers need. Idempotent: does nothing when all is there.
# Never asks: without a terminal, sudo must not need a password.
set -euo pipefail

# The programs: the compiler and CMake, Qt (the window program's display
# plugins among it), the JSON readers of the records, and the station's two
# claim stores, which live inside the programs (the SQLite and PostgreSQL
# client libraries; a PostgreSQL server is only for the tests), SHA-256 for
# the records' chain (libcrypto), the QR codes
# of drawn labels and the HTTP server of the shop's page.
run_packages=(
  build-essential cmake
  qt6-base-dev qt6-base-dev-tools libgl1-mesa-dev qt6-qpa-plugins
  nlohmann-json3-dev libsimdjson-dev libsqlite3-dev libpq-dev libssl-dev
  libqrencode-dev libmicrohttpd-dev zlib1g-dev
)
# The rest: the test and benchmark libraries, the tests' own PostgreSQL
# cluster, clang for the fuzzers, valgrind, a virtual display and what the
# window tests drive and read it with, the desktop file checker, locales,
# a session bus with a mock ModemManager, a serial-over-network server, a QR
# reader for printed labels, a headless browser and a metrics server.
test_packages=(
  pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  postgresql
  clang libclang-rt-14-dev valgrind libx11-dev
  xvfb xauth xdotool x11-utils imagemagick desktop-file-utils
  locales dbus python3-dbusmock
  ser2net zbar-tools chromium prometheus
)

case "${1:-}" in
  --run) packages=("${run_packages[@]}") ;;
  "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing ${missing[*]}" >&2
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  # With nobody at a terminal to type a password, fail rather than wait.
  if [ -t 0 ]; then SUDO=(sudo); else SUDO=(sudo -n); fi
fi
"${SUDO[@]}" apt-get update -qq </dev/null
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
