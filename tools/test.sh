#!/usr/bin/env bash
# Builds OrvelBridge in its five trees and runs every test in one ctest
# run: the plain build (g++ at -O3, as the product is built; unit, system, VM
# and README tests), the same tests under AddressSanitizer +
# UndefinedBehaviorSanitizer with the fuzz targets (clang), the threaded tests
# under ThreadSanitizer (clang), and the Windows tree (MinGW-w64 cross build,
# tests under Wine, label "windows") and the arm64 tree (cross build with
# Debian's arm64 toolchain, unit tests under qemu-aarch64-static, label
# "arm64").
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh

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
cmake -S . -B "$root/arm64" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for v in plain asan tsan windows arm64; do
  echo "== building $v"
  cmake --build "$root/$v" -j "$jobs"
done

cat >"$root/CTestTestfile.cmake" <<'CTEST'
subdirs("plain" "asan" "tsan" "windows" "arm64")
CTEST
ctest --test-dir "$root" --output-on-failure -j "$jobs" "$@"
