#!/bin/bash
# End to end on a real kernel with systemd and udev: boots the VM, and inside
# it installs and starts the daemon from its own command line, plugs in a
# virtual receiver (orvel-sim over uhid) that replays a group log, and lets a
# client on this host, through qemu's port forward, check the opening message,
# the groups, the commands, an unplug and replug mid-connection; then stops
# and uninstalls the daemon. Steps and checks: e2e-guest.sh and e2e_client.py.
# Usage: e2e-systemd.sh ORVELBRIDGE ORVEL_SIM [UDEV_RULE SYSUSERS_CONF]
#   with the rule and the group declaration the build installs, the test also
#   checks that udev gives the receiver's node to the daemon's group
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib/common.sh"
DAEMON=${1:?usage: e2e-systemd.sh ORVELBRIDGE ORVEL_SIM}
SIMBIN=${2:?usage: e2e-systemd.sh ORVELBRIDGE ORVEL_SIM}
[ "$(id -u)" = 0 ] || { echo "e2e: needs root (VM, cache)" >&2; exit 1; }
for b in "$DAEMON" "$SIMBIN"; do [ -x "$b" ] || { echo "e2e: no executable $b" >&2; exit 1; }; done
EXTRA=()
if [ -n "${3:-}" ]; then
  [ -f "$3" ] && [ -f "${4:-}" ] || { echo "e2e: need both the udev rule and the sysusers file" >&2; exit 1; }
  EXTRA=(-f "$3:/etc/udev/rules.d/70-orvelbridge.rules:644" -f "$4:/etc/sysusers.d/orvelbridge.conf:644")
fi

SHARE=$(mktemp -d /var/tmp/orvel-e2e.XXXXXX)
VM=
cleanup() {
  if [ -n "$VM" ]; then kill "$VM" 2>/dev/null; wait "$VM" 2>/dev/null; fi
  rm -rf "$SHARE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
PORT=$(orvel_free_port)
t0=$(orvel_us)
orvel_vm_image || exit 1
"$HERE/lib/vm-run.sh" -s "$SHARE" -l "$SHARE/console.log" -p "$PORT:6666" -T 900 \
  -f "$DAEMON:/usr/local/bin/orvelbridge" -f "$SIMBIN:/usr/local/bin/orvel-sim" \
  -f "$HERE/data/e2e-station.txt:/root/e2e-station.txt:644" -f "$HERE/e2e-guest.sh:/root/e2e-guest.sh" "${EXTRA[@]}" \
  -- bash /root/e2e-guest.sh > "$SHARE/guest.out" 2>&1 &
VM=$!
python3 "$HERE/e2e_client.py" --port "$PORT" --share "$SHARE" --log "$HERE/data/e2e-station.txt" --timeout 600 \
  > "$SHARE/client.out" 2>&1
crc=$?
# a failed client has told the guest; a hung guest is ended by vm-run's limit
wait "$VM"; vrc=$?; VM=
echo "== guest (in the VM)"; cat "$SHARE/guest.out"
echo "== client (on the host, 127.0.0.1:$PORT -> VM:6666)"; cat "$SHARE/client.out"
if [ "$crc" != 0 ] || [ "$vrc" != 0 ]; then
  echo "== console tail"; tail -40 "$SHARE/console.log" | tr -d '\r'
  echo "e2e: FAILED (guest exit $vrc, client exit $crc) after $(orvel_secs "$t0") s"
  exit 1
fi
echo "e2e: passed in $(orvel_secs "$t0") s"
