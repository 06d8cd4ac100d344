#!/bin/bash
# The shell commands against a real systemd in an nspawn container.
# Usage: service.sh ORVELBRIDGE_BINARY
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=${1:?usage: service.sh ORVELBRIDGE_BINARY}
[ "$(id -u)" = 0 ] || { echo "service: needs root (containers, the cache)" >&2; exit 1; }
exec "$HERE/lib/nspawn-run.sh" -T 240 -f "$BIN:/usr/local/sbin/orvelbridge" \
  -f "$HERE/service-guest.sh:/root/service-guest.sh" -- bash /root/service-guest.sh
