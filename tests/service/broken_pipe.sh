#!/usr/bin/env bash
# The foreground daemon with its standard error on a pipe whose reader left
# ("orvelbridge -debug 2>&1 | head -c 60"): the next event must not kill it
# with SIGPIPE; it keeps serving and a stop ends it with status 0.
# Usage: broken_pipe.sh ORVELBRIDGE_BINARY
set -uo pipefail
bin=${1:?usage: broken_pipe.sh ORVELBRIDGE_BINARY}
state=$(mktemp -d)
fifo=$state/stderr
mkfifo "$fifo"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
pid=
cleanup() { [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$state"; }
trap cleanup EXIT

# The reader takes the first 60 bytes and leaves.
head -c 60 <"$fifo" >/dev/null &
ORVELBRIDGE_STATE_DIR=$state ORVELBRIDGE_SIMULATOR=demo,speed=10 "$bin" -debug -port:"$port" 2>"$fifo" &
pid=$!
wait %1 2>/dev/null

client() { # connects, reads the greeting and some groups, leaves
  python3 - "$port" <<'PY'
import socket, sys, time
for attempt in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("no connection")
data = b""
while len(data) < 40:
    chunk = s.recv(100)
    if not chunk:
        sys.exit("closed before any groups")
    data += chunk
s.close()
PY
}
# Each connection writes several events to the broken pipe.
for round in 1 2 3; do
  client || { echo "FAIL: connection $round not served"; exit 1; }
done
if ! kill -0 "$pid" 2>/dev/null; then
  wait "$pid"; echo "FAIL: the daemon died with status $? on a broken standard error"; exit 1
fi
kill -TERM "$pid"
wait "$pid"; rc=$?; pid=
[ "$rc" = 0 ] || { echo "FAIL: exit status $rc after a stop"; exit 1; }
echo "PASS"
