#!/bin/bash
# Two receivers on one host, each served by its own instance: boots the
# systemd VM, plugs in two virtual receivers (orvel-sim over uhid, each its
# own serial number and station), installs the instances site1 and site2
# from the daemon's own command line with -device: and a port each, and lets
# one client per instance on this host, through qemu's port forwards, check
# that each gets its own station. Then site1's receiver is unplugged and
# site1 uninstalled while site2's client reads on: it must lose nothing.
# Steps and checks: instances-guest.sh and instances_client.py.
# Usage: instances-vm.sh ORVELBRIDGE ORVEL_SIM UDEV_RULE SYSUSERS_CONF
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SYS=$HERE/../system
. "$SYS/lib/common.sh"
DAEMON=${1:?usage: instances-vm.sh ORVELBRIDGE ORVEL_SIM UDEV_RULE SYSUSERS_CONF}
SIMBIN=${2:?usage: instances-vm.sh ORVELBRIDGE ORVEL_SIM UDEV_RULE SYSUSERS_CONF}
RULE=${3:?usage: instances-vm.sh ORVELBRIDGE ORVEL_SIM UDEV_RULE SYSUSERS_CONF}
SYSUSERS=${4:?usage: instances-vm.sh ORVELBRIDGE ORVEL_SIM UDEV_RULE SYSUSERS_CONF}
[ "$(id -u)" = 0 ] || { echo "instances-vm: needs root (VM, cache)" >&2; exit 1; }
for b in "$DAEMON" "$SIMBIN"; do [ -x "$b" ] || { echo "instances-vm: no executable $b" >&2; exit 1; }; done

SHARE=$(mktemp -d /var/tmp/orvel-instances.XXXXXX)
VM=
cleanup() {
  if [ -n "$VM" ]; then kill "$VM" 2>/dev/null; wait "$VM" 2>/dev/null; fi
  rm -rf "$SHARE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
P1=$(orvel_free_port)
P2=$(orvel_free_port)
while [ "$P2" = "$P1" ]; do P2=$(orvel_free_port); done
t0=$(orvel_us)
orvel_vm_image || exit 1
"$SYS/lib/vm-run.sh" -s "$SHARE" -l "$SHARE/console.log" -p "$P1:6671" -p "$P2:6672" -T 1200 \
  -f "$DAEMON:/usr/local/bin/orvelbridge" -f "$SIMBIN:/usr/local/bin/orvel-sim" \
  -f "$SYS/data/e2e-station.txt:/root/station1.txt:644" \
  -f "$SYS/data/e2e-station2.txt:/root/station2.txt:644" \
  -f "$RULE:/etc/udev/rules.d/70-orvelbridge.rules:644" -f "$SYSUSERS:/etc/sysusers.d/orvelbridge.conf:644" \
  -f "$HERE/instances-guest.sh:/root/instances-guest.sh" \
  -- bash /root/instances-guest.sh > "$SHARE/guest.out" 2>&1 &
VM=$!
python3 "$HERE/instances_client.py" --share "$SHARE" --port1 "$P1" --log1 "$SYS/data/e2e-station.txt" \
  --port2 "$P2" --log2 "$SYS/data/e2e-station2.txt" --timeout 900 > "$SHARE/client.out" 2>&1
crc=$?
wait "$VM"; vrc=$?; VM=
echo "== guest (in the VM)"; cat "$SHARE/guest.out"
echo "== clients (on the host, 127.0.0.1:$P1 -> VM:6671, 127.0.0.1:$P2 -> VM:6672)"; cat "$SHARE/client.out"
if [ "$crc" != 0 ] || [ "$vrc" != 0 ]; then
  echo "== console tail"; tail -40 "$SHARE/console.log" | tr -d '\r'
  echo "instances-vm: FAILED (guest exit $vrc, client exit $crc) after $(orvel_secs "$t0") s"
  exit 1
fi
echo "instances-vm: passed in $(orvel_secs "$t0") s"
