#!/bin/bash
# Proves the two system-test runners: a Type=notify stand-in started and
# stopped by real systemd in the nspawn container and in the VM, and in the
# VM a host client reaching it through the forwarded port.
# Usage: smoke.sh NOTIFY_STANDIN_BINARY
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
LIB=$HERE/lib
. "$LIB/common.sh"
BIN=${1:?usage: smoke.sh NOTIFY_STANDIN_BINARY}
[ "$(id -u)" = 0 ] || { echo "smoke: needs root (containers, VMs, the cache)" >&2; exit 1; }
result=0
# The guest command ends with 42 after the checks passed: that proves the
# checks ran to the end and that the runner hands back the command's status.
GUEST=(bash -c 'bash /root/smoke-guest.sh && exit 42')

echo "== nspawn runner"
"$LIB/nspawn-run.sh" -f "$BIN:/usr/local/bin/notify-standin" -f "$HERE/smoke-guest.sh:/root/smoke-guest.sh" \
  -- "${GUEST[@]}"
rc=$?
if [ "$rc" = 42 ]; then echo "PASS nspawn"; else echo "FAIL nspawn: exit $rc (42 expected)"; result=1; fi

echo "== VM runner"
SHARE=$(mktemp -d /var/tmp/orvel-smoke.XXXXXX)
VM=
cleanup() { [ -n "$VM" ] && kill "$VM" 2>/dev/null && wait "$VM"; rm -rf "$SHARE"; }
trap cleanup EXIT
PORT=$(orvel_free_port)
"$LIB/vm-run.sh" -s "$SHARE" -l "$SHARE/console.log" -p "$PORT:6666" -T 400 \
  -f "$BIN:/usr/local/bin/notify-standin" -f "$HERE/smoke-guest.sh:/root/smoke-guest.sh" \
  -- "${GUEST[@]}" &
VM=$!
greeting=
for _ in $(seq 3000); do
  [ -e "$SHARE/standin-ready" ] && break
  kill -0 "$VM" 2>/dev/null || break
  sleep 0.1
done
if [ -e "$SHARE/standin-ready" ]; then
  # the user-mode network accepts before the guest does: only data counts
  greeting=$(timeout 10 python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
print(s.recv(100).decode().strip())' "$PORT" 2>&1)
  echo "host client got: '$greeting'"
fi
touch "$SHARE/host-done"
wait "$VM"; rc=$?; VM=
case $greeting in orvel-standin\ *) ;; *) echo "FAIL VM: no greeting through the forwarded port"; result=1 ;; esac
if [ "$rc" = 42 ]; then echo "PASS VM"; else echo "FAIL VM: exit $rc (42 expected)"; tail -20 "$SHARE/console.log" | tr -d '\r'; result=1; fi
exit $result
