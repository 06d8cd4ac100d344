#!/usr/bin/env bash
# Times the demo's first run on a fresh Debian 12, as a newcomer meets it:
# from `bash tools/demo.sh` on a minimal system (the packages it installs,
# the Release build of the program and the monitor, the port opening) to
# the first RDS group a client receives on port 6666.
#
# The system is a minimal bookworm (debootstrap --variant=minbase) from this
# machine's own apt sources, with the sources of this tree copied in, run in
# systemd-nspawn (or, where it cannot run, a chroot) on the host's network
# (apt fetches from the mirror; the demo's fixed port must be free here).
# Nothing is cached between runs.
#
# usage (root): bench/first_run/demo_first_run.sh [SOURCE_DIR]
# Prints one line per phase and the total, in seconds.
set -euo pipefail
source=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
[[ $(id -u) -eq 0 ]] || { echo "demo_first_run: run as root" >&2; exit 1; }
for tool in debootstrap systemd-nspawn; do
  command -v $tool >/dev/null || { echo "demo_first_run: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
if grep -q ':1A0A 00000000:0000 0A' /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
  echo "demo_first_run: port 6666 is taken on this machine" >&2
  exit 1
fi

# The machine's own mirror, never a fixed server (ORVEL_MIRROR overrides),
# read as the system tests read it.
source "$source/tests/system/lib/common.sh"
mirror=$ORVEL_MIRROR
[[ -n $mirror ]] || { echo "demo_first_run: no apt mirror in /etc/apt/sources.list*" >&2; exit 1; }

root=$(mktemp -d /var/tmp/orvel-first-run.XXXXXX)
# The demo's timed output is kept beside the results.
log=${ORVEL_FIRST_RUN_LOG:-/tmp/orvel-first-run-demo.log}
trap 'cp "$root/demo.log" "$log" 2>/dev/null; rm -rf "$root"' EXIT
echo "debootstrap bookworm from $mirror into $root" >&2
t=$EPOCHREALTIME
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -20 "$root.debootstrap.log" >&2; exit 1; }
rm -f "$root.debootstrap.log"
printf 'debootstrap (not counted): %.0f s\n' "$(bc <<<"$EPOCHREALTIME - $t")" >&2
# What Debian's installer writes and debootstrap leaves out: without it
# "localhost" does not resolve.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
# The container reads the same apt sources as this machine.
shopt -s nullglob
sources=("$ORVEL_APT_ETC"/sources.list.d/*.sources)
if ((${#sources[@]})); then
  cp "${sources[@]}" "$root/etc/apt/sources.list.d/"
  rm -f "$root/etc/apt/sources.list"
fi
# The tree as a clone has it (tracked files, as they are now), without builds.
mkdir "$root/src"
git -C "$source" ls-files -z | tar -C "$source" --null -T - -c | tar -C "$root/src" -x

cat >"$root/first-run.sh" <<'INNER'
set -euo pipefail
cd /src
now() { date +%s.%N; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
start=$(now)
# Each line of the demo's output with the time it came.
# A session of its own, so Ctrl+C can be sent to its whole group at the end.
setsid bash tools/demo.sh > >(while IFS= read -r line; do printf '%s %s\n' "$(now)" "$line"; done >/demo.log) 2>&1 &
demo=$!
until grep -q ':1A0A 00000000:0000 0A' /proc/net/tcp /proc/net/tcp6 2>/dev/null; do
  if ! kill -0 $demo 2>/dev/null; then cat /demo.log; echo "the demo ended before it listened"; exit 1; fi
  sleep 0.1
done
build/release/tools/uecp-monitor/uecp-monitor --duration 30 localhost 6666 |
  { grep -m1 ' group ' >/first-group.txt; now >/first-group.time; cat >/dev/null; } ||
  { echo "no group reached the client"; kill -INT -- -$demo; exit 1; }
first=$(cat /first-group.time)
# Phases from the demo's own lines: the first build step ends the
# installation and the configuration, the foreground line the build.
built=$(awk '/\[1\/[0-9]+\]/ {print $1; exit}' /demo.log)
running=$(awk '/running in the foreground/ {print $1; exit}' /demo.log)
kill -INT -- -$demo 2>/dev/null || true
wait $demo || true
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# CPU time of everything the demo ran (apt, dpkg, the compilers, the
# program), which the machine's other load does not change much.
times >/times.txt  # not in a pipeline: a subshell has no children of its own
cpu=$(tail -1 /times.txt | awk '{ print $1, $2 }' | sed 's/m/ /g; s/s//g' | awk '{ printf "%.0f", $1 * 60 + $2 + $3 * 60 + $4 }')
# The packages the demo fetched: debootstrap's own lie in the same cache.
downloaded=$(find /var/cache/apt/archives -name '*.deb' -newer /first-run.sh -printf '%s\n' |
  awk '{ n++; s += $1 } END { printf "%d packages, %.1f MB", n, s / 1e6 }')
printf 'packages installed and configured: %.1f s\n' "$(echo "$built - $start" | awk '{print $1 - $3}')"
printf 'built, in the foreground:          %.1f s\n' "$(echo "$running - $built" | awk '{print $1 - $3}')"
printf 'first group on port 6666:          %.1f s\n' "$(echo "$first - $running" | awk '{print $1 - $3}')"
printf 'total:                             %.1f s\n' "$(echo "$first - $start" | awk '{print $1 - $3}')"
echo "first group: $(cat /first-group.txt)"
echo "CPU time of the demo and its children: $cpu s (user + system)"
echo "packages downloaded: $downloaded"
echo "load average before: $load_before, after: $load_after (nproc $(nproc))"
grep -m1 'install-deps: installing' /demo.log | cut -d' ' -f2- || true
INNER
# systemd-nspawn where it can make a container here; otherwise a chroot in
# mount and PID namespaces of its own, with /proc, /sys and /dev.
if systemd-nspawn --quiet --register=no --keep-unit --as-pid2 -D "$root" true 2>/dev/null; then
  echo "in systemd-nspawn" >&2
  systemd-nspawn --quiet --register=no --keep-unit --as-pid2 -D "$root" bash /first-run.sh
else
  echo "systemd-nspawn cannot run here: in a chroot" >&2
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  unshare --mount --pid --fork --propagation private bash -c '
    set -e
    mount -t proc proc "$1/proc"
    mount -t sysfs sys "$1/sys"
    mount --rbind /dev "$1/dev"
    exec chroot "$1" bash /first-run.sh' bash "$root"
fi
