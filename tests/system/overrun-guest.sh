#!/bin/bash
# Guest half of the monitor-overrun test, run as root inside the systemd VM.
# The daemon runs as a service with a client connected (a reader on this
# machine) and orvel-sim as the receiver. The whole daemon is stopped with
# SIGSTOP while udev events for the receiver's hidraw node are generated
# until the kernel counts drops on the daemon's udev monitor socket; the
# receiver's unplug (and replug) then happen while the queue is full, so
# their events are lost for real. After SIGCONT the daemon must warn once
# per burst, find the receiver again and feed the client groups again.
#   round 1: removal and arrival both lost, the receiver present again
#   round 2: removal lost, the arrival delivered after the burst
#   orvelbridge, orvel-sim  in /usr/local/bin
#   /etc/udev/rules.d/70-orvelbridge.rules, /etc/sysusers.d/orvelbridge.conf
set -u
export LANG=C.UTF-8
NAME="Kelmont OrvelBridge"
UNIT=kelmont-orvelbridge.service
LOST="Device events were lost"
step=0 SIM= CLIENT= MAIN=

ok() { echo "ok: step $step: $*"; }
evidence() {
  echo "--- systemctl status $UNIT"; systemctl status --no-pager -l "$UNIT" 2>&1 | head -15
  echo "--- journal: the service's events"
  journalctl --no-pager -q -o short-monotonic -t "$NAME" | tail -30
  echo "--- hidraw nodes: $(ls -l /dev/hidraw* 2>&1)"
  echo "--- netlink sockets (drops: column 9)"; cat /proc/net/netlink
}
cleanup() {
  [ -n "$MAIN" ] && kill -CONT "$MAIN" 2>/dev/null
  for p in $SIM $CLIENT; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
fail() { echo "FAIL step $step: $*"; evidence; cleanup; exit 1; }
run() {
  echo "\$ $*"; local out rc; out=$("$@" 2>&1); rc=$?
  [ -n "$out" ] && echo "$out" | sed 's/^/  | /'
  [ "$rc" = 0 ] || fail "'$*' exited $rc"
}
events() { journalctl --no-pager -q -o json --output-fields=ORVEL_EVENT_ID "ORVEL_EVENT_ID=$1" 2>/dev/null | grep -c .; }
warnings() { journalctl --no-pager -q -o cat -t "$NAME" | grep -c "$LOST"; }
until_true() { # until_true SECONDS WHAT CMD...: poll CMD every 0.1 s
  local limit=$(($1 * 10)) what=$2 i=0; shift 2
  until "$@"; do
    [ $i -ge $limit ] && fail "$what: not within $((limit / 10)) s"
    sleep 0.1; i=$((i + 1))
  done
}
at_least() { [ "$("$1" "${@:3}")" -ge "$2" ]; }   # at_least FUNC N ARGS...
node() { ls /dev/hidraw* 2>/dev/null | head -1; }
no_node() { [ -z "$(node)" ]; }
has_node() { [ -n "$(node)" ]; }
plug() {
  orvel-sim demo >> /tmp/sim.log 2>&1 &
  SIM=$!
  until_true 10 "a hidraw node for orvel-sim" has_node
  udevadm settle
}
unplug() {
  kill "$SIM"; wait "$SIM" 2>/dev/null; SIM=
  until_true 10 "the node gone after the unplug" no_node
  udevadm settle
}
client_bytes() { stat -c %s /tmp/client.bin; }
grows() { [ "$(client_bytes)" -ge $(($1 + 200)) ]; }
# The daemon's udev monitor: its NETLINK_KOBJECT_UEVENT (protocol 15) socket.
monitor_inode() {
  local fd l inodes=" "
  for fd in /proc/"$MAIN"/fd/*; do
    l=$(readlink "$fd") && [[ $l == socket:* ]] && inodes+="${l//[^0-9]/} "
  done
  awk -v set="$inodes" '$2 == 15 && index(set, " " $10 " ") { print $10 }' /proc/net/netlink
}
drops() { awk -v i="$INODE" '$10 == i { print $9 }' /proc/net/netlink; }
# Stops the daemon and makes udev send events for the receiver's node until
# the kernel drops some for the stopped monitor (its queue is full).
stop_and_overrun() {
  local d0 n=0 sys
  d0=$(drops)
  sys=/sys/class/hidraw/$(basename "$(node)")/uevent
  run kill -STOP "$MAIN"
  while [ "$(drops)" -le "$d0" ]; do
    [ $n -ge 20000 ] && fail "no drop on the monitor after $n events"
    for _ in $(seq 20); do echo change > "$sys"; done
    n=$((n + 20)); udevadm settle
  done
  ok "daemon stopped; $n change events for $(node) overran its monitor (drops $d0 -> $(drops))"
}

if [ -f /etc/udev/rules.d/70-orvelbridge.rules ]; then
  systemd-sysusers /etc/sysusers.d/orvelbridge.conf || { echo "FAIL: systemd-sysusers"; exit 1; }
  udevadm control --reload
fi

step=1
echo "== step 1: service, receiver and a connected client"
run orvelbridge -install
run orvelbridge -start
until_true 60 "event 0x40000212 (listening)" at_least events 1 0x40000212
MAIN=$(systemctl show -p MainPID --value "$UNIT")
plug
exec 3<>/dev/tcp/127.0.0.1/6666 || fail "cannot connect to the group port"
cat <&3 > /tmp/client.bin &
CLIENT=$!
exec 3<&-
until_true 30 "the receiver opened for the client" at_least events 1 0x40000213
until_true 30 "groups reach the client" grows 0
INODE=$(monitor_inode)
[ -n "$INODE" ] || fail "no udev monitor socket in the daemon (pid $MAIN)"
ok "pid $MAIN, monitor socket inode $INODE, client has $(client_bytes) bytes"
ss -f netlink -mp 2>/dev/null | grep -A1 orvelbridge | sed 's/^/  | /'

for round in 2 3; do
  step=$round
  w=$(warnings) opened=$(events 0x40000213)
  if [ $round = 2 ]; then
    echo "== step 2: removal and arrival both lost; the receiver is back when the daemon resumes"
  else
    echo "== step 3: removal lost; the arrival comes after the burst"
  fi
  stop_and_overrun
  d=$(drops)
  unplug
  [ $round = 2 ] && plug
  [ "$(drops)" -gt "$d" ] || fail "the unplug's events were not dropped (drops $d -> $(drops))"
  ok "receiver's events lost (drops $d -> $(drops))"
  bytes=$(client_bytes)
  # overruns closer together than the daemon's quiet spell (10 s) are one burst
  while [ -n "${resumed:-}" ] && [ $(($(date +%s) - resumed)) -le 11 ]; do sleep 1; done
  run kill -CONT "$MAIN"
  resumed=$(date +%s)
  until_true 30 "one warning for the burst" at_least warnings $((w + 1))
  ok "journal: $(journalctl --no-pager -q -o cat -t "$NAME" | grep "$LOST" | tail -1)"
  if [ $round = 3 ]; then
    sleep 2
    plug
  fi
  until_true 30 "the receiver opened again" at_least events $((opened + 1)) 0x40000213
  until_true 30 "groups reach the client again" grows "$bytes"
  ok "groups flow again ($bytes -> $(client_bytes) bytes on the same connection)"
  sleep 2
  [ "$(warnings)" = $((w + 1)) ] || fail "$(($(warnings) - w)) warnings for one burst"
  ok "exactly one warning for the burst"
  [ "$(systemctl is-active "$UNIT")" = active ] || fail "the service is not active"
done
kill -0 "$CLIENT" 2>/dev/null || fail "the client's connection ended"
cleanup
run orvelbridge -stop
run orvelbridge -uninstall
echo "overrun: all steps passed"
