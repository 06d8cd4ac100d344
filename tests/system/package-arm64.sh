#!/bin/bash
# Cross-builds the arm64 Debian package from the source tree (lintian must
# find no errors) and checks what it says and holds: its control fields, the
# Depends that dpkg-shlibdeps found among the arm64 libraries, every file a
# machine needs, and programs built for AArch64.
# Usage: package-arm64.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
SRC=${1:?usage: package-arm64.sh SOURCE_DIR BUILD_DIR}
BUILD=${2:?usage: package-arm64.sh SOURCE_DIR BUILD_DIR}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
deb=$(ORVEL_DEB_BUILD_DIR=$BUILD ORVEL_DEB_JOBS=${ORVEL_DEB_JOBS:-2} \
  bash "$SRC/tools/build-deb.sh" --arch arm64 "${launcher[@]}" | tail -1)
[ -f "$deb" ] || { echo "FAIL the arm64 package did not build (or lintian found errors)"; exit 1; }
echo "PASS built $(basename "$deb"), lintian without errors"

failed=0
pass() { echo "PASS $1"; }
fail() { echo "FAIL $1"; failed=1; }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^project(OrvelBridge VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
check "file name orvelbridge_${version}_arm64.deb" test "$(basename "$deb")" = "orvelbridge_${version}_arm64.deb"
check "Package: orvelbridge" test "$(field Package)" = orvelbridge
check "Architecture: arm64" test "$(field Architecture)" = arm64
check "Version: $version" test "$(field Version)" = "$version"
depends=$(field Depends)
echo "Depends: $depends"
# From the libraries the programs link, each with the version its symbols need.
for lib in libc6 libstdc++6 libgcc-s1 libsystemd0 libudev1 libmosquitto1; do
  # "+" in a package name is literal, not a repetition.
  check "Depends names $lib with a version" grep -Eq "(^|, )${lib//+/\\+} \(>= [^)]+\)" <<<"$depends"
done
for pkg in systemd udev; do
  check "Depends names $pkg" grep -Eq "(^|, )$pkg($|,| )" <<<"$depends"
done
check "Depends names no :amd64 or host-only package" bash -c '! grep -q ":amd64" <<<"$1"' _ "$depends"
info=$(dpkg-deb -I "$deb")
for script in postinst prerm postrm; do
  check "maintainer script $script" grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info"
done

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/sbin/orvelbridge ./usr/bin/uecp-monitor ./usr/bin/orvel-sim \
         ./usr/lib/udev/rules.d/70-orvelbridge.rules ./usr/lib/sysusers.d/orvelbridge.conf \
         ./usr/lib/systemd/catalog/orvelbridge.catalog ./usr/lib/systemd/catalog/orvelbridge.de.catalog \
         ./usr/share/man/man8/orvelbridge.8.gz ./usr/share/man/man1/uecp-monitor.1.gz \
         ./usr/share/man/man1/orvel-sim.1.gz ./usr/share/doc/orvelbridge/copyright \
         ./usr/share/doc/orvelbridge/changelog.gz; do
  check "holds $f" grep -qx -- "$f" <<<"$files"
done
check "holds nothing outside /usr" bash -c '! grep -v "^\./usr/" <<<"$1" | grep -qv "^\./$"' _ "$files"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for p in usr/sbin/orvelbridge usr/bin/uecp-monitor usr/bin/orvel-sim; do
  check "$p is an AArch64 program" bash -c 'readelf -h "$1" | grep -Eq "Machine: +AArch64"' _ "$unpacked/$p"
done
exit $failed
