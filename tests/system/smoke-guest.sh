#!/bin/bash
# Runs inside the container or the VM: installs a Type=notify unit at run time
# the way a self-installing daemon does, starts and stops it, reads the
# journal. In the VM (ORVEL_SHARE set) it also checks udev's device handling
# and lets the host reach the service through the forwarded port.
set -u
fail() { echo "FAIL: $*"; journalctl --no-pager -n 30 -o short-monotonic; exit 1; }
ok() { echo "ok: $*"; }
unit=orvel-standin.service
cat > /etc/systemd/system/$unit <<'EOU'
[Unit]
Description=Type=notify stand-in
[Service]
Type=notify
ExecStart=/usr/local/bin/notify-standin --port 6666
EOU
systemctl daemon-reload
systemctl start $unit || fail "systemctl start $unit"
a=$(systemctl is-active $unit); [ "$a" = active ] || fail "is-active: $a"
ok "Type=notify unit active after start (readiness relayed)"
st=$(systemctl show -p StatusText --value $unit); [ "$st" = "serving on 6666" ] || fail "status text '$st'"
ok "status text '$st'"
if [ -n "${ORVEL_SHARE:-}" ]; then
  [ -c /dev/uhid ] || fail "no /dev/uhid"
  ok "/dev/uhid present ($(stat -c '%t:%T' /dev/uhid))"
  touch "$ORVEL_SHARE/standin-ready"
  i=0; while [ ! -e "$ORVEL_SHARE/host-done" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
  [ -e "$ORVEL_SHARE/host-done" ] || fail "the host never connected"
  journalctl -u $unit --no-pager | grep -q 'greeted a client' || fail "no client seen in the journal"
  ok "host client reached the service through the forwarded port"
fi
systemctl stop $unit
a=$(systemctl is-active $unit); [ "$a" = inactive ] || fail "after stop is-active: $a"
journalctl -u $unit --no-pager | grep -q 'stopping on SIGTERM' || fail "journal lacks the stop line"
ok "stopped by SIGTERM, journal has its lines"
