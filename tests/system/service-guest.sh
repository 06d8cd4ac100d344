#!/bin/bash
# Runs inside the container under real systemd: the shell commands of
# /usr/local/sbin/orvelbridge against systemd, a client served on the group
# port, and the failures each command reports.
set -u
B=/usr/local/sbin/orvelbridge
UNIT=kelmont-orvelbridge.service
failures=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# expect STATUS TEXT-IN-OUTPUT -- COMMAND...: runs it, checks both.
expect() {
  local want=$1 text=$2; shift 3
  local out rc
  out=$("$@" 2>&1); rc=$?
  if [ "$rc" = "$want" ] && { [ -z "$text" ] || [[ $out == *"$text"* ]]; }; then
    pass "$* -> $rc ${text:+($text)}"
  else
    fail "$* -> $rc, wanted $want ${text:+with '$text'}; output: $out"
  fi
}
# Reads the first bytes the group port sends; prints them as hex.
greeting() {
  local port=$1 i
  for i in $(seq 50); do
    if exec 3<>/dev/tcp/127.0.0.1/"$port" 2>/dev/null; then
      local hex
      hex=$(timeout 5 head -c 4 <&3 | od -An -tx1 | tr -d ' \n')
      exec 3<&-
      echo "$hex"
      return
    fi
    sleep 0.1
  done
}

systemd-sysusers /etc/sysusers.d/orvelbridge.conf || fail "systemd-sysusers"

expect 1 "1060" -- $B -start
expect 1 "CNTService::Uninstall, Failed call to OpenService, Error:1060" -- $B -uninstall
expect 0 "" -- $B -install -auto
[ "$(systemctl is-enabled $UNIT)" = enabled ] && pass "enabled" || fail "not enabled"
systemd-analyze verify /etc/systemd/system/$UNIT && pass "verify" || fail "verify"
expect 1 "CNTService::Install, Failed call to CreateService, Error:1073" -- $B -install
# There is no receiver in the container: the test's drop-in gives the
# service the simulated one, so that a client gets frames.
mkdir -p /etc/systemd/system/$UNIT.d
printf '[Service]\nEnvironment=ORVELBRIDGE_SIMULATOR=demo\n' >/etc/systemd/system/$UNIT.d/simulator.conf
systemctl daemon-reload

expect 0 "" -- $B -start
[ "$(systemctl is-active $UNIT)" = active ] && pass "active" || fail "not active: $(systemctl is-active $UNIT)"
user=$(ps -o user= -p "$(systemctl show -P MainPID $UNIT)" | tr -d ' ')
[ "$user" = orvelbridge ] && pass "runs as orvelbridge" || fail "runs as '$user'"
expect 0 "" -- $B -start   # already running: nothing asked, success
g=$(greeting 6666)
[[ $g == fe* ]] && pass "client served on 6666 ($g)" || fail "no frame on 6666: '$g'"
journalctl --sync
journalctl -q --no-pager ORVEL_EVENT_ID=0x40000216 | grep -q . && pass "connection in the journal" \
  || fail "no 0x40000216 in the journal"
expect 1 "Failed to pause the service, Error:1052" -- $B -pause

expect 0 "" -- $B -stop
[ "$(systemctl is-active $UNIT)" = inactive ] && pass "inactive" || fail "still $(systemctl is-active $UNIT)"
expect 0 "" -- $B -stop    # stopped already: success
journalctl --sync
journalctl -q --no-pager ORVEL_EVENT_ID=0x40000203 | grep -q . && pass "stop in the journal" \
  || fail "no 0x40000203 in the journal"

# A port given with -start is stored and used by that one start.
expect 0 "" -- $B -port:7001 -start
g=$(greeting 7001)
[[ $g == fe* ]] && pass "client served on 7001" || fail "no frame on 7001: '$g'"
systemctl restart $UNIT
g=$(greeting 6666)
[[ $g == fe* ]] && pass "next start back on 6666" || fail "no frame on 6666 after restart: '$g'"

# Clients are restricted with the unit's address filter in a drop-in: a
# denied address does not get through, and is served again once allowed.
# The filter is a cgroup BPF program; where the container cannot attach one,
# IP accounting has no figures either, and the check is left to the VM.
printf '[Service]\nIPAccounting=yes\nIPAddressDeny=127.0.0.0/8\n' >/etc/systemd/system/$UNIT.d/clients.conf
systemctl daemon-reload
systemctl restart $UNIT
denied=$(timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/6666 && timeout 2 head -c 4 <&3 | od -An -tx1' 2>/dev/null | tr -d ' \n')
bytes=$(systemctl show -P IPIngressBytes $UNIT)
if ! [[ $bytes =~ ^[0-9]+$ ]] || [ "$bytes" = 18446744073709551615 ]; then
  echo "SKIP address filter: no cgroup BPF here (IPIngressBytes '$bytes'); the VM's e2e test checks it"
else
  [ -z "$denied" ] && pass "denied address not served" || fail "denied address got '$denied'"
fi
rm /etc/systemd/system/$UNIT.d/clients.conf
systemctl daemon-reload
systemctl restart $UNIT
g=$(greeting 6666)
[[ $g == fe* ]] && pass "served again once allowed" || fail "no frame after the filter went: '$g'"

# Uninstall stops the running service first.
expect 0 "" -- $B -uninstall
[ -e /etc/systemd/system/$UNIT ] && fail "unit file left" || pass "unit file removed"
[ "$(systemctl is-active $UNIT)" = inactive ] && pass "stopped by uninstall" || fail "still running"
[ -e "/var/lib/orvelbridge/Services/Kelmont OrvelBridge" ] && fail "settings key left" \
  || pass "settings key removed"
expect 1 "1060" -- $B -uninstall
expect 1 "1060" -- $B -stop
rm -rf /etc/systemd/system/$UNIT.d

if [ "$failures" != 0 ]; then
  journalctl -q --no-pager -u $UNIT | tail -30
  exit 1
fi
echo "all passed"
