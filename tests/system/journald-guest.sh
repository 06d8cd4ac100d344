#!/bin/bash
# Runs inside a container with a real systemd and journald: installs the
# event source, writes events in English and German and through the syslog
# path, and prints what the journal returns, section by section, for the
# host side to check.
set -u
P=/usr/local/bin/eventlog-probe
section() { echo "=== $1"; }
export ORVELBRIDGE_STATE_DIR=/var/lib/orvelbridge-test

# A German locale for the probe and for journalctl -x, compiled on the host.
mkdir -p /usr/lib/locale && tar -xzf /root/de_DE.utf8.tar.gz -C /usr/lib/locale

section install
$P install; echo "rc=$?"
ls /usr/local/lib/systemd/catalog/
section report-en
LANG=C.UTF-8 $P report --echo; echo "rc=$?"
section report-de
LANG=de_DE.UTF-8 $P report; echo "rc=$?"
section syslog
LANG=C.UTF-8 $P syslog; echo "rc=$?"
journalctl --sync
section json
journalctl --no-pager -o json -t 'Kelmont OrvelBridge'
section json-syslog
journalctl --no-pager -o json -t Kelmont-OrvelBridge
section x-en
LANG=C.UTF-8 journalctl --no-pager -x -t 'Kelmont OrvelBridge' ORVEL_EVENT_ID=0x40000212
section x-de
LANG=de_DE.UTF-8 journalctl --no-pager -x -t 'Kelmont OrvelBridge' ORVEL_EVENT_ID=0x40000212
section remove
$P remove; echo "rc=$?"
ls /usr/local/lib/systemd/catalog/
LANG=C.UTF-8 journalctl --no-pager -x -t 'Kelmont OrvelBridge' ORVEL_EVENT_ID=0x40000213
section end
