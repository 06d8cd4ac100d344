#!/usr/bin/env bash
# Builds the Debian package orvelbridge_<version>_<arch>.deb from this tree
# and checks it with lintian. Prints the package's path on its last line.
#   bash tools/build-deb.sh [--arch arm64] [cmake options...]
# --arch arm64 cross-builds the package for 64-bit ARM with Debian's
# crossbuild-essential-arm64 (cmake/aarch64-linux-gnu.cmake); without it the
# package is for the build machine's architecture.
# ORVEL_DEB_BUILD_DIR: the build tree (default build/deb, build/deb-arm64).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=
if [[ ${1:-} == --arch ]]; then
  arch=${2:?"build-deb: --arch needs an architecture (arm64)"}
  shift 2
fi
cross=()
case $arch in
  "" | "$(dpkg --print-architecture)") arch= ;;
  arm64)
    cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake")
    # dpkg-buildflags and dpkg-shlibdeps (run by CPack) then answer for the
    # package's architecture: its flags, its libraries' packages.
    export DEB_HOST_ARCH=arm64
    ;;
  *)
    echo "build-deb: cannot build for '$arch' (only arm64 besides $(dpkg --print-architecture))" >&2
    exit 2
    ;;
esac
bash tools/install-deps.sh >&2

build=${ORVEL_DEB_BUILD_DIR:-build/deb${arch:+-$arch}}
# Debian's compiler and linker flags (optimisation, hardening), as
# dpkg-buildpackage would set them.
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DORVEL_PACKAGING=ON \
  -DCMAKE_INSTALL_PREFIX=/usr "${cross[@]}" "$@" >&2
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
