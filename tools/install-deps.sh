#!/usr/bin/env bash
# Installs what OrvelBridge needs on Debian 12, for one purpose:
#   build  the demo (tools/demo.sh) and the README's install build: a C++
#          compiler, CMake, Ninja, pkg-config, the libsystemd and libudev
#          headers; nothing else, as it is what a newcomer waits for. The
#          program runs on libsystemd0 and libudev1, which every Debian
#          system has.
#   test   (the default) everything tools/test.sh needs: the build set, clang,
#          GoogleTest and Google Benchmark, the system and VM tests' tools,
#          the manual pages' and the package's checkers, the Windows tree
#          (MinGW-w64, Wine) and the arm64 tree (cross toolchain, arm64
#          libraries, qemu).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

usage() { echo "usage: install-deps.sh [build|test]" >&2; exit 2; }
(($# <= 1)) || usage
purpose=${1:-test}

build_packages=(
  g++ cmake ninja-build pkg-config libsystemd-dev libudev-dev libmosquitto-dev
)
test_packages=(
  build-essential git
  clang clang-14 libclang-rt-14-dev llvm clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  systemd udev
  python3
  debootstrap systemd-container qemu-system-x86 busybox-static cpio kmod e2fsprogs xz-utils
  locales
  man-db groff-base bsdextrautils
  lintian dpkg-dev
  # The Windows tree: cross compiler, GoogleTest sources and Wine to run the tests.
  g++-mingw-w64-x86-64-posix googletest wine64 wine
  # The arm64 tree and package: cross compiler, the arm64 libraries to link
  # and qemu to run the tests (no binfmt registration needed).
  crossbuild-essential-arm64 qemu-user-static
  # libstdc++6:arm64 is what dpkg-shlibdeps reads for the package's Depends
  # and what the tests load under qemu.
  libsystemd-dev:arm64 libudev-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64
  libmosquitto-dev:arm64
  # The MQTT test's broker, its subscriber, the certificates it makes and
  # the network namespace of its partition.
  mosquitto mosquitto-clients openssl iproute2
)

case $purpose in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) usage ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages: ${missing[*]}; run as root or install them" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The :arm64 packages come from the arm64 lists, read once the
  # architecture is known to dpkg.
  if [[ $purpose == test ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
