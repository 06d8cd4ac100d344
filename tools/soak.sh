#!/usr/bin/env bash
# A soak of the daemon under AddressSanitizer and UndefinedBehaviorSanitizer:
# a looping real log at high speed, the receiver unplugged and replugged every
# few hundred milliseconds, and clients that connect, read random amounts,
# send valid and invalid frames and leave in every way (tools/soak_clients.py
# checks what they receive). Samples the daemon's RSS, descriptors and
# threads every second. Fails on growth, a sanitizer report, a lost,
# reordered or foreign message, a client left unserved, or a stop slower
# than STOP_LIMIT_MS.
#
#   tools/soak.sh [MINUTES]   (default 10; fractions allowed, 1 in the test command)
#
# ORVEL_SOAK_BINARY names a daemon built already (the test command passes its
# ASan build); otherwise build/soak is built.
set -uo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
[[ $minutes =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "usage: tools/soak.sh [MINUTES]" >&2; exit 2; }
seconds=$(python3 -c "print(max(20, int(float('$minutes') * 60)))")
STOP_LIMIT_MS=${ORVEL_SOAK_STOP_LIMIT_MS:-3000}
bin=${ORVEL_SOAK_BINARY:-}
if [ -z "$bin" ]; then
  build=${ORVEL_SOAK_BUILD_DIR:-build/soak}
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DORVEL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug >/dev/null || exit 1
  cmake --build "$build" -j "${ORVEL_SOAK_JOBS:-2}" --target orvelbridge || exit 1
  bin=$build/service/orvelbridge
fi
# The largest real station's log the tests carry.
log=${ORVEL_SOAK_LOG:-$(ls -S tests/data/rds/*.spy 2>/dev/null | head -1)}
[ -f "$log" ] || { echo "soak: no RDS log $log" >&2; exit 2; }

work=$(mktemp -d /tmp/orvel-soak.XXXXXX)
pid=
notifier=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$notifier" ] && kill "$notifier" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# A stand-in service manager: a notify socket that takes the status
# messages, so that the daemon runs as a service and follows the receiver's
# unplug and replug (the foreground mode does not).
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
open(sys.argv[1] + ".ready", "w").close()
while True:
    s.recv(4096)' "$work/notify" &
notifier=$!
for _ in $(seq 100); do [ -e "$work/notify.ready" ] && break; sleep 0.05; done
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:quarantine_size_mb=8 UBSAN_OPTIONS=print_stacktrace=1 NOTIFY_SOCKET=$work/notify \
  ORVELBRIDGE_ECHO_EVENTS=1 ORVELBRIDGE_STATE_DIR=$work/state \
  ORVELBRIDGE_SIMULATOR="$log,speed=100,loop=1,unplug=400,replug=150,status=200" \
  "$bin" -port:"$port" 2>"$work/daemon.log" &
pid=$!

sample() { # rss_kb fds threads
  local rss
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/"$pid"/status 2>/dev/null) || return 1
  echo "$rss $(ls /proc/"$pid"/fd 2>/dev/null | wc -l) $(ls /proc/"$pid"/task 2>/dev/null | wc -l)"
}
(while kill -0 "$pid" 2>/dev/null; do sample >>"$work/samples" || break; sleep 1; done) &
sampler=$!

python3 tools/soak_clients.py "$port" "$seconds" "$log" >"$work/clients.json"
clients=$?
alive=1
kill -0 "$pid" 2>/dev/null || alive=0

t0=$(date +%s%N)
kill -TERM "$pid" 2>/dev/null
wait "$pid"; rc=$?; pid=
stop_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null

python3 - "$work/samples" "$work/clients.json" "$seconds" "$stop_ms" <<'PY'
import json, statistics, sys
rows = [tuple(map(int, l.split())) for l in open(sys.argv[1]) if len(l.split()) == 3]
c = json.load(open(sys.argv[2])) if open(sys.argv[2]).read().strip() else {}
n = len(rows)
# Drift: the median of the last fifth against the median of the second
# fifth (the first holds the start-up).
def drift(i):
    if n < 10: return 0
    a = statistics.median(r[i] for r in rows[n // 5: 2 * n // 5])
    b = statistics.median(r[i] for r in rows[4 * n // 5:])
    return b - a
print(f"soak: {sys.argv[3]} s, {c.get('connections', 0)} connections ({c.get('served', 0)} served, {c.get('turned_away', 0)} turned away while another was served), {c.get('groups', 0)} groups and "
      f"{c.get('frames', 0)} frames checked, {n} samples; drift RSS {drift(0):+.0f} kB, "
      f"descriptors {drift(1):+.0f}, threads {drift(2):+.0f}; stop {sys.argv[4]} ms")
with open(sys.argv[1] + ".drift", "w") as f:
    f.write(f"{drift(0)} {drift(1)} {drift(2)} {max((r[0] for r in rows), default=0)}\n")
for text in c.get("faults", []):
    print("soak: client fault:", text)
PY
drss=0 dfd=0 dthr=0 maxrss=0
[ -f "$work/samples.drift" ] && read -r drss dfd dthr maxrss <"$work/samples.drift"
fail=0
[ "$clients" = 0 ] || { echo "FAIL: the clients saw faults (above)"; fail=1; }
[ "$alive" = 1 ] || { echo "FAIL: the daemon ended during the soak (status $rc)"; fail=1; }
[ "$rc" = 0 ] || { echo "FAIL: exit status $rc after the stop"; fail=1; }
[ "$stop_ms" -le "$STOP_LIMIT_MS" ] || { echo "FAIL: the stop took $stop_ms ms (limit $STOP_LIMIT_MS)"; fail=1; }
# Growth: RSS by more than a quarter of its peak plus 8 MB, any lasting
# descriptor or thread more than the serving ones that come and go.
python3 -c "import sys; sys.exit(0 if float('$drss') <= 8192 + float('$maxrss') / 4 else 1)" ||
  { echo "FAIL: RSS grew by $drss kB"; fail=1; }
python3 -c "import sys; sys.exit(0 if float('$dfd') <= 3 and float('$dthr') <= 2 else 1)" ||
  { echo "FAIL: descriptors grew by $dfd, threads by $dthr"; fail=1; }
if grep -E -n 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: ' "$work/daemon.log"; then
  echo "FAIL: sanitizer report (above)"; fail=1
fi
[ "$fail" = 0 ] && echo "PASS" || { echo "daemon log tail:"; tail -5 "$work/daemon.log"; }
exit $fail
