#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks what a desktop and a
# package manager rely on.
# usage: check_install.sh CMAKE BUILD_DIR ICON_SOURCE_DIR DESKTOP_FILE_VALIDATE
set -u
cmake=$1 build=$2 icons=$3 validate=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! DESTDIR=$scratch "$cmake" --install "$build" --prefix /usr >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi
root=$scratch/usr

for program in vavavediza vavavediza-cli vavavediza-sim; do
  [ -x "$root/bin/$program" ] || fail "bin/$program missing or not executable"
done

# Width and height from the PNG header (big-endian, bytes 16..23).
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'; }

[ -f "$root/share/icons/hicolor/scalable/apps/vavavediza.svg" ] || fail "scalable icon missing"
found_png=0
for source in "$icons"/vavavediza_*.png; do
  size=${source##*_}
  size=${size%.png}
  target=$root/share/icons/hicolor/${size}x${size}/apps/vavavediza.png
  found_png=1
  if [ ! -f "$target" ]; then
    fail "icon ${size}x${size} missing"
  elif [ "$(png_size "$target")" != "${size}x${size}" ]; then
    fail "icon in ${size}x${size} is $(png_size "$target")"
  fi
done
[ $found_png -eq 1 ] || fail "no PNG icons in $icons"

desktop=$root/share/applications/vavavediza.desktop
if [ ! -f "$desktop" ]; then
  fail "desktop file missing"
else
  if ! command -v "$validate" >/dev/null; then
    fail "$validate not found (Debian package desktop-file-utils)"
  else
    report=$("$validate" "$desktop" 2>&1)
    status=$?
    [ $status -eq 0 ] || fail "desktop-file-validate exit $status: $report"
    echo "$report" | grep -qiE 'error|warning' && fail "desktop-file-validate: $report"
  fi
  key() { sed -n "s/^$1=//p" "$desktop"; }
  exec_program=$(key Exec | awk '{ print $1 }')
  [ -x "$root/bin/$exec_program" ] || fail "Exec=$exec_program is not an installed program"
  icon=$(key Icon)
  [ -n "$(find "$root/share/icons/hicolor" -path "*/apps/$icon.*" 2>/dev/null)" ] ||
    fail "Icon=$icon has no icon in the hicolor theme"
  [ "$(key Terminal)" = false ] || fail "Terminal is not false"
  [ "$(key Name)" = Vavavediza ] || fail "Name is '$(key Name)'"
  key Categories | grep -q '\bUtility;' || fail "not in the Utility category"
fi

for page in vavavediza vavavediza-cli vavavediza-sim; do
  man=$root/share/man/man1/$page.1.gz
  if [ ! -f "$man" ]; then
    fail "manual page $page missing"
  elif ! gzip -dc "$man" | grep -q '^\.SH NAME'; then
    fail "manual page $page unreadable"
  fi
done

# The udev rule the programs point to when ModemManager holds a port.
rule=$root/share/vavavediza/99-vavavediza.rules
grep -q '^ACTION=.*ENV{ID_MM_DEVICE_IGNORE}="1"' "$rule" 2>/dev/null || fail "the example udev rule is missing or sets nothing"

# Only programs and data: no static libraries, headers or test programs.
stray=$(cd "$root" && find . -type f ! -path './bin/*' ! -path './share/*')
[ -z "$stray" ] || fail "unexpected files: $stray"

for program in vavavediza vavavediza-cli vavavediza-sim; do
  [ -x "$root/bin/$program" ] || continue
  if readelf -d "$root/bin/$program" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$program still looks for libraries in the build folder"
  fi
  missing=$(ldd "$root/bin/$program" 2>&1 | grep 'not found')
  [ -z "$missing" ] || fail "$program: $missing"
done

if [ -x "$root/bin/vavavediza-cli" ]; then
  "$root/bin/vavavediza-cli" --help 2>&1 | grep -q -- '--batch' || fail "installed vavavediza-cli --help"
  # The command-line program needs no widgets.
  ldd "$root/bin/vavavediza-cli" | grep -q 'libQt6Widgets' && fail "vavavediza-cli links Qt Widgets"
fi
if [ -x "$root/bin/vavavediza-sim" ]; then
  "$root/bin/vavavediza-sim" --help 2>&1 | grep -q -- '--link' || fail "installed vavavediza-sim --help"
fi

if [ $failures -ne 0 ]; then
  echo "installed files:"
  (cd "$scratch" && find . -type f | sort)
  exit 1
fi
echo "install into DESTDIR: all checks passed"
