#!/bin/bash
# Writes events through the event source into a real journald (systemd in an
# nspawn container) and reads them back: the fields and priorities through
# `journalctl -o json`, the catalog texts through `journalctl -x` in English
# and German, and the catalogs' removal.
# Usage: journald_system_test.sh EVENTLOG_PROBE_BINARY
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
RUNNER=${ORVEL_NSPAWN_RUN:-$SRC/tests/system/lib/nspawn-run.sh}
PROBE=${1:?usage: journald_system_test.sh EVENTLOG_PROBE_BINARY}
[ "$(id -u)" = 0 ] || { echo "journald test: needs root" >&2; exit 1; }
[ -x "$RUNNER" ] || { echo "journald test: no container runner at $RUNNER" >&2; exit 77; }

W=$(mktemp -d /var/tmp/orvel-journald.XXXXXX)
trap 'rm -rf "$W"' EXIT
# glibc finds a compiled locale directory under /usr/lib/locale/<name>.
localedef -i de_DE -f UTF-8 "$W/de_DE.utf8" 2>/dev/null
[ -f "$W/de_DE.utf8/LC_MESSAGES/SYS_LC_MESSAGES" ] ||
  { echo "journald test: cannot compile the de_DE.UTF-8 locale (package locales)" >&2; exit 1; }
tar -czf "$W/de_DE.utf8.tar.gz" -C "$W" de_DE.utf8

"$RUNNER" -T 120 -f "$PROBE:/usr/local/bin/eventlog-probe" \
  -f "$HERE/journald-guest.sh:/root/journald-guest.sh" \
  -f "$W/de_DE.utf8.tar.gz:/root/de_DE.utf8.tar.gz:644" \
  -- bash /root/journald-guest.sh > "$W/out.txt" 2>&1
rc=$?
if [ "$rc" != 0 ]; then
  cat "$W/out.txt"; echo "journald test: container run failed ($rc)"; exit 1
fi
python3 "$HERE/journald_check.py" "$W/out.txt"
