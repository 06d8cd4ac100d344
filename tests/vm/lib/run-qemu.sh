#!/bin/bash
# run-qemu.sh - boot the cached Debian kernel with an initramfs under qemu and
# exit with the status the guest printed (VM-EXIT-STATUS=<n>).
#
# Usage: run-qemu.sh -i INITRD [-l LOG] [-T SECONDS] [-m MB] [-a "kernel args"] [-q]
# Own codes: 124 time-out, 125 no status line (the console's tail is shown),
# 126 qemu cannot run here (the reason is printed).
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null
. "$HERE/../../system/lib/common.sh"
INITRD= LOG= TMO=600 MEM=512 APPEND= QUIET=0
while getopts "i:l:T:m:a:q" o; do
  case $o in
    i) INITRD=$OPTARG ;; l) LOG=$OPTARG ;; T) TMO=$OPTARG ;; m) MEM=$OPTARG ;;
    a) APPEND=$OPTARG ;; q) QUIET=1 ;; *) sed -n '2,8p' "$0"; exit 2 ;;
  esac
done
[ -n "$INITRD" ] || { echo "run-qemu: -i INITRD is required" >&2; exit 2; }
[ -n "$LOG" ] || LOG=$(mktemp "${TMPDIR:-/tmp}/orvel-qemu.XXXXXX.log")
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "run-qemu: qemu-system-x86_64 is not installed (run tools/install-deps.sh as root)" >&2
  exit 126
fi
orvel_kernel || { echo "run-qemu: the Debian kernel could not be fetched" >&2; exit 126; }
accel=tcg
[ -w /dev/kvm ] && accel=kvm
# no_timer_check: on a busy host the emulated timer can miss the kernel's
# IO-APIC check window, which then panics at boot.
start=$(orvel_us)
timeout -k 5 "$TMO" qemu-system-x86_64 -accel "$accel" -m "$MEM" -smp 2 -nographic -no-reboot \
  -kernel "$ORVEL_VMLINUX" -initrd "$INITRD" -append "console=ttyS0 quiet panic=-1 no_timer_check $APPEND" \
  -nic none </dev/null >"$LOG" 2>&1
qrc=$?
((QUIET)) || tr -d '\r' < "$LOG"
st=$(tr -d '\r' < "$LOG" | grep -ao 'VM-EXIT-STATUS=[0-9]*' | tail -1 | cut -d= -f2)
echo "run-qemu: $accel, qemu status $qrc, guest status ${st:-none}, $(orvel_secs "$start") s, log $LOG" >&2
if [ "$qrc" = 124 ]; then echo "run-qemu: timed out after $TMO s" >&2; exit 124; fi
if [ -z "$st" ]; then
  echo "run-qemu: the guest printed no status; qemu could not run or the guest failed to boot:" >&2
  tail -n 20 "$LOG" | tr -d '\r' >&2
  [ "$qrc" != 0 ] && exit 126
  exit 125
fi
exit "$st"
