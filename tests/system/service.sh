#!/bin/bash
# The shell commands against a real systemd in an nspawn container.
# Usage: service.sh ORVELBRIDGE_BINARY
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=${1:?usage: service.sh ORVELBRIDGE_BINARY SYSUSERS_FILE}
SYSUSERS=${2:?usage: service.sh ORVELBRIDGE_BINARY SYSUSERS_FILE}
[ "$(id -u)" = 0 ] || { echo "service: needs root (containers, the cache)" >&2; exit 1; }
# The unit runs as the daemon's own account, which the sysusers file makes.
exec "$HERE/lib/nspawn-run.sh" -T 240 -f "$BIN:/usr/local/sbin/orvelbridge" \
  -f "$SYSUSERS:/etc/sysusers.d/orvelbridge.conf:644" \
  -f "$HERE/service-guest.sh:/root/service-guest.sh" -- bash /root/service-guest.sh
