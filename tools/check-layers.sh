#!/usr/bin/env bash
# Checks the include rules that keep the layers apart (docs/architecture.md):
#
#  1. A folder includes only its own layer or lower ones:
#       uecp/, rds/, platform/      0
#       sim/, device/, alarms/      1
#       server/, mqtt/              2
#       service/, resources/        3
#       tools/                      4
#     (tests/ and bench/ sit above everything and are not checked.)
#  2. Outside platform/linux/ (and platform/<other system>/, and
#     platform/sockets/, the socket calls both systems share) and tools/, a
#     source names no system header: only the C++ standard library, so that
#     what a layer needs from the system comes through a platform interface.
#     The one exception is the MQTT client library's header, named only
#     by mqtt/mosquitto_transport.cpp, the wrapper behind mqtt/transport.h.
#  3. The portable part of platform/ includes no system's implementation.
#
# Files in tools/layers-pending.txt still call the system directly and are
# waiting for their platform interface; they may keep the system headers
# they have, and nothing else may be added to the list's reasons.
#
#   bash tools/check-layers.sh [source-dir]
# Prints each offending line and exits 1 when there is one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

python3 - <<'PY'
import os, re, subprocess, sys

rank = {"uecp": 0, "rds": 0, "platform": 0, "sim": 1, "device": 1, "alarms": 1, "server": 2, "mqtt": 2,
        "service": 3, "resources": 3, "tools": 4}
systems = ("platform/linux/", "platform/windows/", "platform/sockets/")
quoted = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
angled = re.compile(r'^\s*#\s*include\s+<([^>]+)>')

pending = set()
if os.path.exists("tools/layers-pending.txt"):
    with open("tools/layers-pending.txt") as f:
        pending = {l.split("#", 1)[0].strip() for l in f} - {""}
files = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard",
                        "*.h", "*.cpp", "*.cc", "*.inc", "*.in"],
                       check=True, capture_output=True, text=True).stdout.split()
bad = []
for path in files:
    top = path.split("/", 1)[0]
    if top not in rank or not os.path.exists(path):
        continue
    in_system = path.startswith(systems)
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            where = f"{path}:{number}: {line.strip()}"
            m = quoted.match(line)
            if m:
                target = m.group(1)
                target_top = target.split("/", 1)[0]
                if target_top in rank and rank[target_top] > rank[top]:
                    bad.append(f"{where}  ({top}/ may not include the higher layer {target_top}/)")
                if top == "platform" and not in_system and target.startswith(systems):
                    bad.append(f"{where}  (portable platform code includes a system's implementation)")
                continue
            m = angled.match(line)
            if m and not in_system and top != "tools" and path not in pending:
                header = m.group(1)
                if path == "mqtt/mosquitto_transport.cpp" and header == "mosquitto.h":
                    continue
                # The C++ standard library: no extension, no directory.
                if "." in header or "/" in header:
                    bad.append(f"{where}  (system header outside platform/<system>/)")
for b in bad:
    print(b)
if bad:
    print(f"check-layers: {len(bad)} include(s) break the layering", file=sys.stderr)
    sys.exit(1)
print("check-layers: clean")
PY
