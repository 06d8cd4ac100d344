#!/usr/bin/env bash
# Builds OrvelBridge and runs it in the foreground with the simulated
# receiver's demo station on port 6666, its events on the terminal. Ctrl+C
# stops it. A client: build/release/tools/uecp-monitor/uecp-monitor localhost 6666
# It shares its build tree with the README's install build: the product only,
# no tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh build

build=${ORVEL_DEMO_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
targets=(orvelbridge)
available=$(cmake --build "$build" --target help)
if grep -q '^uecp-monitor:' <<<"$available"; then
  targets+=(uecp-monitor)
fi
cmake --build "$build" --target "${targets[@]}"

# The demo keeps its settings in a scratch directory, so it needs no root
# and leaves nothing behind.
state=$(mktemp -d /tmp/orvelbridge-demo.XXXXXX)
trap 'rm -rf "$state"' EXIT
export ORVELBRIDGE_SIMULATOR=demo ORVELBRIDGE_STATE_DIR=$state
"$build/service/orvelbridge" -debug -port:6666
