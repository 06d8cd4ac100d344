#!/bin/bash
# Guest half of the end-to-end test, run as root inside the systemd VM with
# the share at $ORVEL_SHARE. The host half (e2e_client.py) is the group-port
# client; the two meet through files in the share.
#   orvelbridge, orvel-sim  in /usr/local/bin
#   /root/e2e-station.txt   the group log the receiver replays
#   /etc/udev/rules.d/70-orvelbridge.rules, /etc/sysusers.d/orvelbridge.conf
#                           optional: the receiver's udev rule and its group
# Prints "ok: step N: ..." per check; on a failure "FAIL step N: ..." with the
# evidence (command output, journal), and exits 1.
set -u
export LANG=C.UTF-8
S=${ORVEL_SHARE:?run me through vm-run.sh}
LOG=/root/e2e-station.txt
NAME="Kelmont OrvelBridge"
UNIT=kelmont-orvelbridge.service
STATE=/var/lib/orvelbridge
step=0
SIM=
t0=$(cut -d' ' -f1 /proc/uptime)

ok() { echo "ok: step $step: $*"; }
evidence() {
  echo "--- systemctl status $UNIT"; systemctl status --no-pager -l "$UNIT" 2>&1 | head -20
  echo "--- journal: the service's events"
  journalctl --no-pager -q -o short-monotonic -t "$NAME" | tail -30
  echo "--- journal of the unit"; journalctl --no-pager -o short-monotonic -u "$UNIT" -q | tail -20
  echo "--- hidraw nodes: $(ls -l /dev/hidraw* 2>&1)"
  [ -f /tmp/sim.log ] && { echo "--- orvel-sim output"; tail -20 /tmp/sim.log; }
}
fail() { echo "FAIL step $step: $*"; evidence; touch "$S/guest-failed"; cleanup; exit 1; }
cleanup() { [ -n "$SIM" ] && kill "$SIM" 2>/dev/null; wait 2>/dev/null; }
run() { # run CMD... : echo it, show its output, fail the step unless it exits 0
  echo "\$ $*"; local out rc; out=$("$@" 2>&1); rc=$?
  [ -n "$out" ] && echo "$out" | sed 's/^/  | /'
  [ "$rc" = 0 ] || fail "'$*' exited $rc"
}
# events: number of journal entries with ORVEL_EVENT_ID=$1
events() { journalctl --no-pager -q -o json --output-fields=ORVEL_EVENT_ID "ORVEL_EVENT_ID=$1" 2>/dev/null | grep -c .; }
wait_event() { # wait_event ID AT_LEAST [SECONDS, default 60]
  local i=0 n
  while :; do
    n=$(events "$1"); [ "$n" -ge "$2" ] && { ok "journal has event $1 ($(journalctl --no-pager -q -o cat "ORVEL_EVENT_ID=$1" | tail -1))"; return 0; }
    [ $i -ge $((${3:-60} * 10)) ] && fail "event $1 not in the journal after ${3:-60} s (entries: $n, wanted $2)"
    sleep 0.1; i=$((i + 1))
  done
}
await() { # await FILE SECONDS: a signal from the host
  local i=0
  while [ ! -e "$S/$1" ]; do
    [ -e "$S/host-failed" ] && fail "the host client failed: $(cat "$S/host-failed")"
    [ $i -ge $(($2 * 10)) ] && fail "the host never signalled '$1' within $2 s"
    sleep 0.1; i=$((i + 1))
  done
}
hidraw_nodes() { ls /dev/hidraw* 2>/dev/null | tr '\n' ' '; }
start_sim() {
  : > /tmp/sim.log
  # it prints every feature report written: the evidence of step 4
  orvel-sim "$LOG" >> /tmp/sim.log 2>&1 &
  SIM=$!
  local i=0
  until [ -n "$(hidraw_nodes)" ]; do
    kill -0 "$SIM" 2>/dev/null || fail "orvel-sim exited before a hidraw node appeared"
    [ $i -ge 100 ] && fail "no hidraw node 10 s after orvel-sim started"
    sleep 0.1; i=$((i + 1))
  done
  udevadm settle
  local own; own=$(stat -c '%U:%G %a' /dev/hidraw* | head -1)
  ok "orvel-sim up, udev made $(hidraw_nodes)($own)"
  if [ -n "$RULE" ]; then
    [ "$own" = "root:orvelbridge 660" ] || fail "the udev rule did not give the node to the daemon's group: $own"
    ok "udev rule applied: node owned by root:orvelbridge, mode 660"
  fi
}
RULE=
if [ -f /etc/udev/rules.d/70-orvelbridge.rules ]; then
  RULE=/etc/udev/rules.d/70-orvelbridge.rules
  systemd-sysusers /etc/sysusers.d/orvelbridge.conf || { echo "FAIL: systemd-sysusers"; exit 1; }
  udevadm control --reload
fi

step=1
echo "== step 1: install from the command line, start, readiness and journal"
run orvelbridge -install -auto
[ -f "/etc/systemd/system/$UNIT" ] || fail "no unit file /etc/systemd/system/$UNIT after -install"
ok "unit file written: $(grep -E '^(Type|ExecStart)=' "/etc/systemd/system/$UNIT" | tr '\n' ' ')"
[ "$(systemctl is-enabled "$UNIT" 2>&1)" = enabled ] || fail "-auto did not enable the unit: $(systemctl is-enabled "$UNIT" 2>&1)"
ok "unit enabled (-auto)"
[ -d "$STATE/Services/$NAME" ] || fail "no settings key $STATE/Services/$NAME: $(find "$STATE" -maxdepth 3 2>&1 | head)"
[ -d "$STATE/EventLog/Application/$NAME" ] || fail "no event source key under $STATE/EventLog/Application"
ok "settings key and event source registered"
wait_event 0x40000201 1
run orvelbridge -start
a=$(systemctl is-active "$UNIT"); [ "$a" = active ] || fail "is-active '$a' after -start"
ok "systemctl is-active: active"
st=$(systemctl show -p StatusText --value "$UNIT"); [ -n "$st" ] || fail "the unit has no status text"
ok "status text: '$st'"
wait_event 0x40000200 1
wait_event 0x40000212 1

step=2
echo "== step 2: receiver plugged in (uhid), udev, the daemon's watcher"
start_sim
wait_event 0x40000214 1
touch "$S/receiver-up"

step=3
echo "== step 3: the host client reads the opening message and the groups"
await commands-sent 180
wait_event 0x40000216 1
wait_event 0x40000213 1

step=4
echo "== step 4: the client's writes reach the receiver"
want3=$(sed -n 's/^report3=//p' "$S/commands-sent")
# the receiver takes report 3 low byte first; report 6 carries 2 for "on"
hex3=$(printf '03 %02x %02x' $((want3 & 255)) $((want3 >> 8)))
fw='feature write'
echo "orvel-sim's feature writes:"; grep "$fw" /tmp/sim.log | sed 's/^/  | /' | tail -12
grep -q "$fw $hex3" /tmp/sim.log || fail "orvel-sim shows no write '$hex3' (report 3 = $want3)"
ok "report 3 written with $want3 ($hex3)"
grep -q "$fw 0c 12" /tmp/sim.log || fail "orvel-sim shows no write '0c 12' (report 12 = 18, mode 01)"
ok "report 12 written with 18 (mode 01)"
grep -q "$fw 06 02" /tmp/sim.log || fail "orvel-sim shows no write '06 02' (report 6 on)"
ok "report 6 written with the flag on"
touch "$S/writes-checked"

step=5
echo "== step 5: receiver unplugged and plugged in again mid-connection"
await unplug-now 60
n215=$(events 0x40000215); n214=$(events 0x40000214)
kill "$SIM"; wait "$SIM" 2>/dev/null; SIM=
i=0; while [ -n "$(hidraw_nodes)" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
[ -z "$(hidraw_nodes)" ] || fail "hidraw node still there after orvel-sim ended: $(hidraw_nodes)"
ok "device destroyed, node gone"
wait_event 0x40000215 $((n215 + 1))
a=$(systemctl is-active "$UNIT"); [ "$a" = active ] || fail "daemon not active after the unplug: $a"
start_sim
wait_event 0x40000214 $((n214 + 1))
touch "$S/replugged"
await client-done 120
ok "the host saw groups again on the same connection"

step=6
echo "== step 6: a denied client address, then stop and uninstall"
# The operator's way to admit only some clients: the unit's address filter
# in a drop-in. A denied address must not reach the group port.
mkdir -p "/etc/systemd/system/$UNIT.d"
printf '[Service]\nIPAddressDeny=127.0.0.0/8\n' >"/etc/systemd/system/$UNIT.d/clients.conf"
systemctl daemon-reload
n212=$(events 0x40000212)
systemctl restart "$UNIT"
wait_event 0x40000212 $((n212 + 1))
denied=$(timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/6666 && timeout 2 head -c 4 <&3 | od -An -tx1' 2>/dev/null | tr -d ' \n')
[ -z "$denied" ] || fail "a denied address was served: '$denied'"
ok "a denied address gets no connection"
rm -rf "/etc/systemd/system/$UNIT.d"
systemctl daemon-reload
run orvelbridge -stop
a=$(systemctl is-active "$UNIT"); [ "$a" = inactive ] || fail "is-active '$a' after -stop"
ok "systemctl is-active: inactive"
wait_event 0x40000203 1
cleanup; SIM=
run orvelbridge -uninstall
[ ! -e "/etc/systemd/system/$UNIT" ] || fail "unit file still there after -uninstall"
ls=$(systemctl show -p LoadState --value "$UNIT"); [ "$ls" = not-found ] || fail "systemd still knows the unit: LoadState=$ls"
ok "unit gone (LoadState=not-found)"
[ ! -e "$STATE/Services/$NAME" ] || fail "settings key $STATE/Services/$NAME still there"
ok "settings key gone"
[ ! -e "$STATE/EventLog/Application/$NAME" ] || fail "event source key still there"
if [ -f "$STATE/EventLog/Application/Sources" ] && grep -q "$NAME" "$STATE/EventLog/Application/Sources"; then
  fail "event source still listed in Sources: $(cat "$STATE/EventLog/Application/Sources")"
fi
left=$(ls /etc/systemd/catalog/ 2>/dev/null | grep -i orvel)
[ -z "$left" ] || fail "journal catalog files left: $left"
ok "event source gone (key, Sources list, journal catalogs)"
echo "end-to-end: all steps passed in $(awk -v a="$t0" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN{printf "%.1f", b-a}') s of guest time"
