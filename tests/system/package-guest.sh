#!/bin/bash
# Runs inside the container under real systemd: the package installed with
# apt, the service installed and started from the packaged program, then
# remove (the operator's service keeps running) and purge (nothing left).
set -u
DEB=$1
UNIT=kelmont-orvelbridge.service
failures=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
check() { # description command...
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then pass "$what"; else fail "$what"; fi
}

out=$(apt-get install -y --no-install-recommends "$DEB" 2>&1) && pass "apt-get install $DEB" \
  || { fail "apt-get install: $out"; exit 1; }
dpkg -L orvelbridge | while read -r f; do [ -f "$f" ] && echo "$f"; done >/root/files
for f in /usr/sbin/orvelbridge /usr/bin/uecp-monitor /usr/bin/orvel-sim; do check "$f runs" test -x "$f"; done
check "udev rule in place" test -s /usr/lib/udev/rules.d/70-orvelbridge.rules
check "group orvelbridge created" getent group orvelbridge
check "catalog known to journalctl" bash -c 'journalctl --list-catalog | grep -q "Client connection established"'
check "manual page shipped" test -s /usr/share/man/man8/orvelbridge.8.gz
check "nothing installed or started by the package" bash -c "! systemctl cat $UNIT"

/usr/sbin/orvelbridge -install -auto && pass "orvelbridge -install -auto" || fail "orvelbridge -install -auto"
check "unit runs the packaged program" grep -q '^ExecStart=/usr/sbin/orvelbridge' /etc/systemd/system/$UNIT
check "enabled" test "$(systemctl is-enabled $UNIT)" = enabled
check "-install wrote no second catalog" bash -c '! ls /usr/local/lib/systemd/catalog/*.catalog'
# No receiver in the container: the simulated demo station stands in.
mkdir -p /etc/systemd/system/$UNIT.d
printf '[Service]\nEnvironment=ORVELBRIDGE_SIMULATOR=demo\n' >/etc/systemd/system/$UNIT.d/simulator.conf
systemctl daemon-reload
/usr/sbin/orvelbridge -start && pass "orvelbridge -start" || fail "orvelbridge -start"
check "active" test "$(systemctl is-active $UNIT)" = active
decoded=$(uecp-monitor --decode --duration 4 127.0.0.1 6666 2>&1)
[[ $decoded == *'PS  "ORVEL FM"'* && $decoded == *'RT  A "OrvelBridge demo station'* ]] \
  && pass "uecp-monitor --decode shows the demo station" || fail "decoded: $decoded"
# The live line, as systemd shows it and as -status reads it back; the
# client has gone, the simulated receiver with it.
sleep 1.5
shown=$(systemctl show -p StatusText --value $UNIT)
[[ $shown == "port 6666, no client, no receiver, 0.0 groups/s, 0.0% with block errors in the last minute" ]] \
  && pass "systemctl shows the live line" || fail "StatusText: '$shown'"
out=$(/usr/sbin/orvelbridge -status 2>&1)
[[ $out == "Kelmont OrvelBridge: running: $shown" ]] && pass "orvelbridge -status" || fail "-status: $out"
out=$(LANG=de_DE.UTF-8 /usr/sbin/orvelbridge -status 2>&1)
[[ $out == "Kelmont OrvelBridge: läuft: $shown" ]] && pass "orvelbridge -status in German" || fail "-status (de): $out"

out=$(apt-get remove -y orvelbridge 2>&1) && pass "apt-get remove" || fail "apt-get remove: $out"
check "the operator's service keeps running after remove" test "$(systemctl is-active $UNIT)" = active
[[ $out == *"stays installed"* ]] && pass "remove says the unit stays" || fail "no notice on remove: $out"
out=$(apt-get purge -y orvelbridge 2>&1) && pass "apt-get purge" || fail "apt-get purge: $out"
check "service gone" bash -c "! systemctl cat $UNIT"
check "unit file gone" test ! -e /etc/systemd/system/$UNIT
check "state directory gone" test ! -e /var/lib/orvelbridge
left=$(while read -r f; do [ -e "$f" ] && echo "$f"; done </root/files)
[ -z "$left" ] && pass "no packaged file left" || fail "left behind: $left"
check "dpkg forgot the package" bash -c '! dpkg -s orvelbridge'

echo "$failures failure(s)"
[ "$failures" = 0 ]
