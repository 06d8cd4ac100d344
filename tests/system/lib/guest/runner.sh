#!/bin/bash
# Guest side of the VM runner. The host shares a folder over 9p (tag
# "hostshare") holding:
#   manifest    lines "<n> <guest path> <mode>": copy files/<n> to that path
#   cmd         the command to run (bash script)
# and gets back: output (the command's stdout+stderr), exit-status.
# Markers on the console: ORVEL-RUNNER-START, VM-EXIT-STATUS=<n>.
up() { cut -d' ' -f1 /proc/uptime; }
echo "ORVEL-RUNNER-START uptime=$(up)"
H=/mnt/host
finish() {
  echo "$1" > "$H/exit-status" 2>/dev/null
  sync
  echo "VM-EXIT-STATUS=$1 uptime=$(up)"
  # the disk is a throw-away snapshot: no need for an orderly shutdown
  systemctl poweroff -ff
  exit "$1"
}
modprobe 9pnet_virtio; modprobe 9p
mkdir -p "$H"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 hostshare "$H" || { echo "runner: 9p mount failed"; finish 125; }
# Network for host forwards: the user-mode network's fixed guest address.
# The address is set by hand (no DHCP client in the image).
nic=$(ip -o link show | awk -F': ' '$2 != "lo" {print $2; exit}')
if [ -n "$nic" ]; then
  ip link set "$nic" up && ip addr add 10.0.2.15/24 dev "$nic" && ip route add default via 10.0.2.2 dev "$nic"
fi
ip link set lo up
state=$(timeout 300 systemctl is-system-running --wait)
echo "runner: system $state at uptime=$(up)"
if [ -f "$H/manifest" ]; then
  while read -r n dst mode; do
    [ -n "$n" ] || continue
    install -D -m "$mode" "$H/files/$n" "$dst" || { echo "runner: cannot copy to $dst"; finish 125; }
  done < "$H/manifest"
fi
echo "ORVEL-RUNNER-CMD uptime=$(up)"
cd /root || true
ORVEL_SHARE=$H bash "$H/cmd" 2>&1 | tee "$H/output"
finish "${PIPESTATUS[0]}"
