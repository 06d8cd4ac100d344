#!/bin/bash
# A real overrun of the daemon's udev monitor in the VM: the daemon stopped
# while udev events pile up past its socket's queue, the receiver unplugged
# and replugged meanwhile (steps and checks: overrun-guest.sh).
# Usage: overrun.sh ORVELBRIDGE ORVEL_SIM UDEV_RULE SYSUSERS_CONF
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib/common.sh"
usage="usage: overrun.sh ORVELBRIDGE ORVEL_SIM UDEV_RULE SYSUSERS_CONF"
[ $# = 4 ] || orvel_die "$usage"
[ "$(id -u)" = 0 ] || orvel_die "overrun: needs root (VM, cache)"
for f in "$1" "$2"; do [ -x "$f" ] || orvel_die "overrun: no executable $f"; done
for f in "$3" "$4"; do [ -f "$f" ] || orvel_die "overrun: no file $f"; done
t0=$(orvel_us)
"$HERE/lib/vm-run.sh" -T 900 -f "$1:/usr/local/bin/orvelbridge" -f "$2:/usr/local/bin/orvel-sim" \
  -f "$3:/etc/udev/rules.d/70-orvelbridge.rules:644" -f "$4:/etc/sysusers.d/orvelbridge.conf:644" \
  -f "$HERE/overrun-guest.sh:/root/overrun-guest.sh" -- bash /root/overrun-guest.sh
rc=$?
echo "overrun: exit $rc after $(orvel_secs "$t0") s"
exit "$rc"
