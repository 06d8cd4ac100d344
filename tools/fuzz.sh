#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each (default 60) on its seed corpus,
# under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   tools/fuzz.sh [SECONDS]          new inputs stay in the build tree
#   ORVEL_FUZZ_KEEP=1 tools/fuzz.sh  merges the new inputs that add coverage
#                                    into the seed corpora in the source tree
#
# Exits non-zero on a crash, naming the reproducer; run the target on that
# file to see it again. The test command keeps its own short bounded runs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "usage: tools/fuzz.sh [SECONDS]" >&2; exit 2; }
build=${ORVEL_FUZZ_BUILD_DIR:-build/fuzz}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORVEL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" >/dev/null

list() { ctest --test-dir "$build" --show-only=json-v1 -L fuzz | python3 -c "$1"; }
# The targets as the build declares them for ctest; the commands (with the
# corpora) are known once the executables exist.
mapfile -t names < <(list '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    print(t["name"].split("fuzz.", 1)[1])')
[ "${#names[@]}" -gt 0 ] || { echo "fuzz: no fuzz targets in $build" >&2; exit 1; }
cmake --build "$build" -j "${ORVEL_FUZZ_JOBS:-2}" --target "${names[@]}"
# NAME<TAB>EXECUTABLE<TAB>SCRATCH<TAB>SEEDS
mapfile -t targets < <(list '
import json, os, sys
for t in json.load(sys.stdin)["tests"]:
    cmd = t["command"]
    dirs = [a for a in cmd[1:] if not a.startswith("-")]
    print("\t".join([os.path.basename(cmd[0]), cmd[0], dirs[0], dirs[1]]))')

artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
status=0
for t in "${targets[@]}"; do
  IFS=$'\t' read -r name exe scratch seeds <<<"$t"
  mkdir -p "$scratch" "$artifacts/$name"
  log=$build/fuzz-$name.log
  echo "== $name: $seconds s on $seeds"
  if "$exe" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$name/" \
      "$scratch" "$seeds" >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "   ${execs:-?} executions, corpus $(ls "$scratch" | wc -l) new + $(ls "$seeds" | wc -l) seeds"
    if [ "${ORVEL_FUZZ_KEEP:-0}" = 1 ]; then
      "$exe" -merge=1 "$seeds" "$scratch" >>"$log" 2>&1
      echo "   merged into $seeds"
    fi
  else
    status=1
    repro=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    echo "FAIL $name: ${repro:-no reproducer written}; log: $log" >&2
    grep -m5 -E 'ERROR: |runtime error' "$log" >&2 || true
  fi
done
exit $status
