#!/usr/bin/env bash
# Builds the Debian package from the build and checks its control data and
# contents.
# usage: check_deb.sh CPACK BUILD_DIR VERSION
set -u
cpack=$1 build=$2 version=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! (cd "$scratch" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$scratch/vavavediza_${version}_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
  echo "FAIL: no $(basename "$deb"); made:"
  ls "$scratch"
  exit 1
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vavavediza ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[[ "$(field Maintainer)" == *@* ]] || fail "Maintainer: $(field Maintainer)"
depends=$(field Depends)
for library in libqt6widgets6 libqt6gui6 libqt6core6 libc6 libstdc++6; do
  [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] || fail "Depends lacks $library: $depends"
done
field Description | grep -q dialout || fail "Description does not mention the dialout group"

listing=$(dpkg-deb -c "$deb")
for path in usr/bin/vavavediza usr/bin/vavavediza-cli usr/bin/vavavediza-sim; do
  echo "$listing" | grep -qE "^-rwxr-xr-x root/root .* \./$path\$" || fail "$path not an executable owned by root"
done
for path in usr/share/applications/vavavediza.desktop usr/share/icons/hicolor/scalable/apps/vavavediza.svg \
            usr/share/icons/hicolor/48x48/apps/vavavediza.png usr/share/man/man1/vavavediza.1.gz \
            usr/share/man/man1/vavavediza-cli.1.gz usr/share/vavavediza/99-vavavediza.rules; do
  echo "$listing" | grep -qE "^-rw-r--r-- root/root .* \./$path\$" || fail "$path missing or with wrong mode"
done

# Shipped stripped: debugging sections belong in a separate package.
dpkg-deb -x "$deb" "$scratch/root"
for program in vavavediza vavavediza-cli vavavediza-sim; do
  readelf -S "$scratch/root/usr/bin/$program" | grep -q '\.debug_info' && fail "$program not stripped"
done

if [ $failures -ne 0 ]; then
  dpkg-deb -I "$deb"
  echo "$listing"
  exit 1
fi
echo "$(basename "$deb"): all checks passed"
