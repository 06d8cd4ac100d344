#!/bin/bash
# Builds the Debian package from the source tree (lintian must find no
# errors), then installs, uses, removes and purges it under real systemd in
# an nspawn container.
# Usage: package.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=${1:?usage: package.sh SOURCE_DIR BUILD_DIR}
BUILD=${2:?usage: package.sh SOURCE_DIR BUILD_DIR}
[ "$(id -u)" = 0 ] || { echo "package: needs root (containers, the cache)" >&2; exit 1; }

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
deb=$(ORVEL_DEB_BUILD_DIR=$BUILD ORVEL_DEB_JOBS=${ORVEL_DEB_JOBS:-2} bash "$SRC/tools/build-deb.sh" "${launcher[@]}" | tail -1)
[ -f "$deb" ] || { echo "FAIL the package did not build (or lintian found errors)"; exit 1; }
echo "PASS built $(basename "$deb"), lintian without errors"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
# MQTT's client library is linked, so the package must depend on it.
dpkg-deb -f "$deb" Depends | grep -Eq '(^|, )libmosquitto1 ' || { echo "FAIL Depends does not name libmosquitto1"; exit 1; }
echo "PASS Depends names libmosquitto1"

name=$(basename "$deb")
exec "$HERE/lib/nspawn-run.sh" -T 300 -f "$deb:/root/$name:644" \
  -f "$HERE/package-guest.sh:/root/package-guest.sh" -- bash /root/package-guest.sh "/root/$name"
