#!/usr/bin/env bash
# Builds the Debian package orvelbridge_<version>_<arch>.deb from this tree
# and checks it with lintian. Prints the package's path on its last line.
# ORVEL_DEB_BUILD_DIR: the build tree (default build/deb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh >&2

build=${ORVEL_DEB_BUILD_DIR:-build/deb}
# Debian's compiler and linker flags (optimisation, hardening), as
# dpkg-buildpackage would set them.
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DORVEL_PACKAGING=ON \
  -DCMAKE_INSTALL_PREFIX=/usr "$@" >&2
# Only what the package holds, not the tests.
cmake --build "$build" -j "${ORVEL_DEB_JOBS:-$(nproc)}" --target orvelbridge uecp-monitor orvel-sim \
  orvelbridge_catalog_files orvel_man_pages orvel_deb_changelog >&2
rm -f "$build"/orvelbridge_*.deb
(cd "$build" && cpack -G DEB >&2)
deb=$(ls "$build"/orvelbridge_*.deb)
# Errors fail the build; warnings are shown (postrm's systemctl calls
# are known: at purge it stops and deletes the unit that -install wrote).
lintian --fail-on error --tag-display-limit 0 "$deb" >&2
echo "$deb"
