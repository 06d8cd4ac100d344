#!/usr/bin/env bash
# Instructions per group at a station's pace (11.4 groups/s), with MQTT off
# and on, counted by callgrind so that the figure repeats on a busy machine.
# Each case runs twice, SHORT and LONG seconds with one client reading; the
# difference of the two counts over the difference of the groups received
# leaves out the start and the stop.
#
#   bench/process/station_rate_callgrind.sh BUILD_DIR [SHORT LONG]
set -euo pipefail
build=$(cd "$1" && pwd)
short=${2:-10}
long=${3:-40}
here=$(cd "$(dirname "$0")" && pwd)
log=$here/../../tests/data/rds/E203-dynamic-pty.spy
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 1; }
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# run MODE SECONDS: prints "<groups> <instructions>"
run() {
  local mode=$1 secs=$2 dir port broker=
  dir=$(mktemp -d "$work/run.XXXX")
  port=$(free_port)
  if [[ $mode == on ]]; then
    local bport
    bport=$(free_port)
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$bport" >"$dir/broker.conf"
    "$mosquitto" -c "$dir/broker.conf" >/dev/null 2>&1 &
    broker=$!
    ORVELBRIDGE_STATE_DIR=$dir "$build/service/orvelbridge" -mqtt:mqtt://127.0.0.1:"$bport" -mqtt >/dev/null
  fi
  ORVELBRIDGE_STATE_DIR=$dir ORVELBRIDGE_SIMULATOR=$log,speed=1,loop=1 \
    valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" \
    "$build/service/orvelbridge" -debug -port:"$port" >"$dir/daemon.log" 2>&1 &
  local daemon=$!
  for _ in $(seq 200); do
    "$build/tools/uecp-monitor/uecp-monitor" --count 1 127.0.0.1 "$port" >/dev/null 2>&1 && break
    sleep 0.5
  done
  "$build/tools/uecp-monitor/uecp-monitor" --hex --duration "$secs" 127.0.0.1 "$port" >"$dir/groups.txt" 2>/dev/null || true
  kill -TERM "$daemon"
  wait "$daemon" || true
  [[ -n $broker ]] && kill "$broker"
  echo "$(grep -c '^[0-9A-F-]\{4\} ' "$dir/groups.txt") $(sed -n 's/^summary: //p' "$dir/cg.out")"
}

for mode in off on; do
  read -r g1 i1 < <(run "$mode" "$short")
  read -r g2 i2 < <(run "$mode" "$long")
  echo "MQTT $mode: $(( (i2 - i1) / (g2 - g1) )) instructions per group ($((g2 - g1)) groups)"
done
