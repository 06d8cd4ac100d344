#!/bin/bash
# Guest half of the two-instance test, run as root inside the systemd VM with
# the share at $ORVEL_SHARE; the host half (instances_client.py) holds one
# client per instance. They meet through files in the share.
#   orvelbridge, orvel-sim            in /usr/local/bin
#   /root/station1.txt, station2.txt  the logs the two receivers replay
#   the udev rule and the sysusers file of the build
# Prints "ok: step N: ..." per check; on a failure "FAIL step N: ..." with the
# evidence, and exits 1.
set -u
export LANG=C.UTF-8
S=${ORVEL_SHARE:?run me through vm-run.sh}
BASE="Kelmont OrvelBridge"
STATE=/var/lib/orvelbridge
step=0
SIM1= SIM2=

unit() { echo "kelmont-orvelbridge-$1.service"; }
ok() { echo "ok: step $step: $*"; }
evidence() {
  for i in site1 site2; do
    echo "--- systemctl status $(unit $i)"; systemctl status --no-pager -l "$(unit $i)" 2>&1 | head -12
    echo "--- journal of $BASE $i"; journalctl --no-pager -q -o short-monotonic -t "$BASE $i" | tail -20
  done
  echo "--- hidraw nodes: $(ls -l /dev/hidraw* 2>&1)"
  for f in /tmp/sim1.log /tmp/sim2.log; do [ -f "$f" ] && { echo "--- $f"; tail -8 "$f"; }; done
}
fail() { echo "FAIL step $step: $*"; evidence; touch "$S/guest-failed"; cleanup; exit 1; }
cleanup() {
  [ -n "$SIM1" ] && kill "$SIM1" 2>/dev/null
  [ -n "$SIM2" ] && kill "$SIM2" 2>/dev/null
  wait 2>/dev/null
}
run() { # run CMD... : echo it, show its output, fail the step unless it exits 0
  echo "\$ $*"; local out rc; out=$("$@" 2>&1); rc=$?
  [ -n "$out" ] && echo "$out" | sed 's/^/  | /'
  [ "$rc" = 0 ] || fail "'$*' exited $rc"
}
# events SOURCE ID: entries of that event under that instance's source
events() { journalctl --no-pager -q -o cat -t "$1" "ORVEL_EVENT_ID=$2" 2>/dev/null | grep -c .; }
wait_event() { # wait_event SOURCE ID AT_LEAST [SECONDS]
  local i=0 n
  while :; do
    n=$(events "$1" "$2"); [ "$n" -ge "$3" ] && { ok "$1 logged $2"; return 0; }
    [ $i -ge $((${4:-60} * 10)) ] && fail "$1 has no event $2 after ${4:-60} s (entries: $n, wanted $3)"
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
nodes() { ls /dev/hidraw* 2>/dev/null | wc -l; }

systemd-sysusers /etc/sysusers.d/orvelbridge.conf || { echo "FAIL: systemd-sysusers"; exit 1; }
udevadm control --reload

step=1
echo "== step 1: two receivers plugged in, each with its own serial number"
# Looping, so that a client sees one unbroken stream for as long as it reads.
orvel-sim --phys usb-test-1/input0 /root/station1.txt,loop=1,serial=SITE-A > /tmp/sim1.log 2>&1 &
SIM1=$!
orvel-sim --phys usb-test-2/input0 /root/station2.txt,loop=1,serial=SITE-B > /tmp/sim2.log 2>&1 &
SIM2=$!
i=0
until [ "$(nodes)" = 2 ]; do
  [ $i -ge 150 ] && fail "not two hidraw nodes 15 s after the receivers came: $(ls /dev/hidraw* 2>&1)"
  sleep 0.1; i=$((i + 1))
done
udevadm settle
run orvelbridge -list
list=$(orvelbridge -list)
for want in "serial SITE-A  path=usb-test-1/input0" "serial SITE-B  path=usb-test-2/input0"; do
  grep -qF "$want" <<<"$list" || fail "-list does not show '$want'"
done
ok "-list shows both receivers with their serial numbers and paths"

step=2
echo "== step 2: two instances installed and started, each its receiver and port"
run orvelbridge -SN:site1 -install -auto
run orvelbridge -SN:site2 -install -auto
for i in site1 site2; do
  [ -f "/etc/systemd/system/$(unit $i)" ] || fail "no unit file for $i"
  grep -q "^ExecStart=/usr/local/bin/orvelbridge \"/SN:$i\"$" "/etc/systemd/system/$(unit $i)" ||
    fail "$i's unit does not start its instance: $(grep ExecStart "/etc/systemd/system/$(unit $i)")"
  [ -d "$STATE/Services/$BASE $i" ] || fail "no settings key for $i"
done
ok "one unit, settings key and event source per instance"
run orvelbridge -SN:site1 -device:SITE-A -port:6671 -start
out=$(orvelbridge -SN:site2 -device:SITE-B -port:6671 -start 2>&1); rc=$?
[ "$rc" = 1 ] || fail "site2 asked for site1's port: exit $rc, not 1 ($out)"
grep -q 'port 6671 is the port of the instance "site1"' <<<"$out" || fail "no message for the taken port: $out"
[ ! -e "$STATE/Services/$BASE site2/Parameters/Device" ] || fail "the refused command stored something for site2"
[ "$(systemctl is-active "$(unit site2)")" = inactive ] || fail "the refused command started site2"
ok "site2 asked for site1's port: refused with exit 1, nothing stored, nothing started"
run orvelbridge -SN:site2 -device:SITE-B -port:6672 -start
for i in site1 site2; do
  [ "$(systemctl is-active "$(unit $i)")" = active ] || fail "$i is not active"
  wait_event "$BASE $i" 0x40000212 1
done
touch "$S/instances-up"

step=3
echo "== step 3: each client is served by its own receiver"
await clients-served 240
for i in site1 site2; do wait_event "$BASE $i" 0x40000213 1; done

step=4
echo "== step 4: site1's receiver unplugged while site2's client reads"
await unplug-now 60
kill "$SIM1"; wait "$SIM1" 2>/dev/null; SIM1=
wait_event "$BASE site1" 0x40000215 1
[ "$(events "$BASE site2" 0x40000215)" = 0 ] || fail "site2 reported the removal of site1's receiver"
ok "the removal is site1's event only"
[ "$(systemctl is-active "$(unit site2)")" = active ] || fail "site2 is not active after the unplug"
touch "$S/unplugged"
await unplug-checked 120

step=5
echo "== step 5: site1 uninstalled, site2 runs on"
run orvelbridge -SN:site1 -uninstall
[ "$(systemctl show -p LoadState --value "$(unit site1)")" = not-found ] || fail "site1's unit is still known"
[ ! -e "$STATE/Services/$BASE site1" ] || fail "site1's settings key is still there"
[ "$(systemctl is-active "$(unit site2)")" = active ] || fail "site2 is not active after site1 went"
[ -d "$STATE/Services/$BASE site2" ] || fail "site2's settings key went with site1's"
ok "site1 gone (unit, settings); site2 active with its settings"
touch "$S/site1-gone"
await client-done 120

step=6
echo "== step 6: site2 uninstalled"
run orvelbridge -SN:site2 -uninstall
[ "$(systemctl show -p LoadState --value "$(unit site2)")" = not-found ] || fail "site2's unit is still known"
cleanup; SIM1= SIM2=
echo "instances: all steps passed"
