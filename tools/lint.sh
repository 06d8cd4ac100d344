#!/usr/bin/env bash
# Checks the project's own sources against .clang-tidy and .clang-format.
# Not part of tools/test.sh: run it before committing.
#
#   bash tools/lint.sh            # every source file
#   bash tools/lint.sh uecp/x.cpp # only the files named
#
# clang-tidy needs a compile database: build/dev is configured (not built)
# when it has none. Files that no target of that tree compiles (the fuzz
# targets, which only clang trees build) are checked by clang-format alone.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ORVEL_LINT_BUILD_DIR:-build/dev}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
format=$(command -v clang-format-14 || command -v clang-format)

if [[ ! -f $build/compile_commands.json ]]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
# Generated headers must exist before clang-tidy can parse the sources.
if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^orvel_generated'; then
  cmake --build "$build" --target orvel_generated >/dev/null
fi

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
fi

status=0
echo "lint: clang-format over ${#files[@]} files"
"$format" --dry-run --Werror "${files[@]}" || status=1

compiled=$(python3 - "$build/compile_commands.json" <<'PY'
import json, os, sys
for entry in json.load(open(sys.argv[1])):
    print(os.path.relpath(os.path.join(entry["directory"], entry["file"])))
PY
)
tidy_files=()
for f in "${files[@]}"; do
  if grep -qxF "$f" <<<"$compiled"; then tidy_files+=("$f"); fi
done
echo "lint: clang-tidy over ${#tidy_files[@]} files"
if ((${#tidy_files[@]})); then
  "$tidy" -p "$build" --quiet "${tidy_files[@]}" 2> >(grep -v -E '^[0-9]+ warnings? generated\.$' >&2) || status=1
fi

echo "lint: include rules between the layers"
bash tools/check-layers.sh || status=1

if ((status)); then echo "lint: FAILED" >&2; else echo "lint: clean"; fi
exit $status
