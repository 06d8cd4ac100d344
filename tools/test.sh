#!/usr/bin/env bash
# Builds OrvelBridge in its five trees and runs every test in one ctest
# run: the plain build (g++ at -O3, as the product is built; unit, system, VM
# and README tests), the same tests under AddressSanitizer +
# UndefinedBehaviorSanitizer with the fuzz targets (clang), the threaded tests
# under ThreadSanitizer (clang), and the Windows tree (MinGW-w64 cross build,
# tests under Wine, label "windows") and the arm64 tree (cross build with
# Debian's arm64 toolchain, unit tests under qemu-aarch64-static, label
# "arm64"; ORVEL_TEST_ARM64=0 leaves it out).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh test

root=${ORVEL_TEST_BUILD_DIR:-build/test}
jobs=${ORVEL_TEST_JOBS:-$(nproc)}

configure() { # dir compiler sanitize
  cmake -S . -B "$root/$1" -G Ninja -DCMAKE_C_COMPILER="$2" -DCMAKE_CXX_COMPILER="$3" \
    -DORVEL_SANITIZE="$4" ${5:+-DCMAKE_BUILD_TYPE=$5} >/dev/null
}
configure plain gcc g++ "" Release
configure asan clang clang++ "address,undefined" Debug
configure tsan clang clang++ "thread" RelWithDebInfo
cmake -S . -B "$root/windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
trees=(plain asan tsan windows)
# The arm64 tree's unit tests take under a minute under qemu-user; building
# the tree is the cost.
if [[ ${ORVEL_TEST_ARM64:-1} == 1 ]]; then
  cmake -S . -B "$root/arm64" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  trees+=(arm64)
fi
for v in "${trees[@]}"; do
  echo "== building $v"
  cmake --build "$root/$v" -j "$jobs"
done

printf 'subdirs(%s)\n' "$(printf '"%s" ' "${trees[@]}")" >"$root/CTestTestfile.cmake"
ctest --test-dir "$root" --output-on-failure -j "$jobs" "$@"
