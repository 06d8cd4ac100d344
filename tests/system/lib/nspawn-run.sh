#!/bin/bash
# nspawn-run.sh - boot the Debian systemd tree in systemd-nspawn on this
# machine (real systemd as the container's PID 1, journald, dbus; no udev,
# no hidraw, no uhid), run one command inside once systemd is up, power off.
# Prints the command's output, exits with its status.
#
# Usage: nspawn-run.sh [options] -- CMD [ARGS...]
#   -f HOST:GUEST[:MODE]  copy a host file into the container (mode default 755)
#   -e NAME=VALUE         environment for CMD (repeatable); CMD otherwise gets
#                         only PATH, HOME, LANG and TERM, nothing of the caller's
#   -l LOG                container console log (default: discarded at exit)
#   -T SECONDS            limit for CMD (default 300)
# Exit status: the command's; 124 when it timed out; 125 when the container
# did not come up (the console's tail is printed).
# The container runs on an overlay over the cached tree (nothing it writes
# survives), with a private network namespace (only lo: a daemon's port does
# not clash with the host's or another test's).
set -uo pipefail
. "$(dirname "$0")/common.sh"
FILES=() ENVS=() LOG= TMO=300
while getopts "f:e:l:T:" o; do
  case $o in
    f) FILES+=("$OPTARG") ;; e) ENVS+=("$OPTARG") ;; l) LOG=$OPTARG ;; T) TMO=$OPTARG ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "${1:-}" = -- ] && shift
(($#)) || { sed -n '2,20p' "$0" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "nspawn-run: needs root" >&2; exit 125; }

orvel_need_packages systemd-container
orvel_rootfs || exit 125

W=$(mktemp -d /var/tmp/orvel-nspawn.XXXXXX)
mkdir -p "$W"/{upper,work,merged}
[ -n "$LOG" ] || LOG=$W/console.log
S= NSPAWN= INIT=
cleanup() {
  if [ -n "$NSPAWN" ] && kill -0 "$NSPAWN" 2>/dev/null; then
    kill "$NSPAWN" 2>/dev/null          # nspawn asks the container to shut down
    for _ in $(seq 100); do kill -0 "$NSPAWN" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$NSPAWN" 2>/dev/null
  fi
  [ -n "$INIT" ] && kill -9 "$INIT" 2>/dev/null
  if [ -n "$S" ]; then kill "$S" 2>/dev/null; wait "$S" 2>/dev/null; fi
  rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for f in "${FILES[@]}"; do
  IFS=: read -r src dst mode <<< "$f"
  [ -f "$src" ] || orvel_die "no such file: $src"
  install -D -m "${mode:-755}" "$src" "$W/upper/$dst"
done

# Workarounds for a machine whose PID 1 is not systemd: no machined/system
# bus (--register=no --keep-unit), /run not a tmpfs (nspawn refuses to clean
# its propagation folder there: give it a private tmpfs), and a pty for the
# console (script).
mkdir -p /run/systemd/nspawn
inner="mount -t tmpfs tmpfs /run/systemd/nspawn &&
  mount -t overlay overlay -o lowerdir=$ORVEL_ROOTFS,upperdir=$W/upper,workdir=$W/work $W/merged &&
  echo \$\$ > $W/nspawn.pid &&
  exec systemd-nspawn --quiet --register=no --keep-unit --private-network -D $W/merged -b"
t0=$(orvel_us)
script -qfec "unshare --mount --propagation private sh -c '$inner'" "$LOG" < /dev/null > /dev/null 2>&1 &
S=$!
for _ in $(seq 300); do
  [ -z "$NSPAWN" ] && [ -s "$W/nspawn.pid" ] && NSPAWN=$(cat "$W/nspawn.pid")
  if [ -n "$NSPAWN" ]; then
    for c in $(pgrep -P "$NSPAWN"); do
      # nspawn's own child becomes the container's systemd by exec
      [ "$(cat /proc/"$c"/comm 2>/dev/null)" = systemd ] && INIT=$c
    done
  fi
  [ -n "$INIT" ] && break
  kill -0 "$S" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$INIT" ]; then
  echo "nspawn-run: the container did not start; console:" >&2; tail -20 "$LOG" | tr -d '\r' >&2; exit 125
fi
N=(nsenter -t "$INIT" -m -u -i -n -p -C -r -w)
# right after exec systemd's private socket is not there yet; until it is,
# systemctl answers "offline" (and --wait would fail at once)
for _ in $(seq 300); do
  s=$("${N[@]}" systemctl is-system-running 2>/dev/null)
  [ -n "$s" ] && [ "$s" != offline ] && break
  sleep 0.1
done
state=$("${N[@]}" timeout 120 systemctl is-system-running --wait 2>&1)
orvel_log "nspawn-run: container up ($state) in $(orvel_secs "$t0") s"
case $state in
  running|degraded) ;;
  *) echo "nspawn-run: container state '$state'; console:" >&2; tail -20 "$LOG" | tr -d '\r' >&2; exit 125 ;;
esac
env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb "${ENVS[@]}")
timeout -k 5 "$TMO" "${N[@]}" env -i "${env[@]}" "$@"
rc=$?
[ "$rc" = 124 ] && echo "nspawn-run: command timed out after $TMO s" >&2
"${N[@]}" systemctl poweroff 2>/dev/null
for _ in $(seq 300); do kill -0 "$S" 2>/dev/null || break; sleep 0.1; done
orvel_log "nspawn-run: command exit $rc, total $(orvel_secs "$t0") s"
exit "$rc"
