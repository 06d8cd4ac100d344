#!/bin/bash
# vm-run.sh - boot the Debian systemd VM under qemu (TCG) and run one command
# in it once systemd is up; print the command's output, exit with its status.
#
# Usage: vm-run.sh [options] -- CMD [ARGS...]
#   -f HOST:GUEST[:MODE]  copy a host file into the guest (mode default 755)
#   -p HOSTPORT:GUESTPORT forward 127.0.0.1:HOSTPORT on the host to the guest
#                         (TCP, repeatable)
#   -s DIR                use DIR as the 9p share (the caller owns it); the
#                         command sees it as $ORVEL_SHARE (/mnt/host), so a
#                         host-side driver can exchange files with it while it
#                         runs; vm-run touches DIR/vm-ended when qemu has exited.
#                         Default: a temporary folder, removed at exit.
#   -l LOG                console log (default: in the share, removed with it)
#   -T SECONDS            hard limit for the whole run (default 600)
#   -m MB                 guest memory (default 1024)
# Exit status: the command's; 124 on time-out; 125 when the guest never ran
# the command (boot failure: the console's tail is printed).
# The disk is used with -snapshot: every run starts from the cached image.
set -uo pipefail
. "$(dirname "$0")/common.sh"
FILES=() FWDS=() SHARE= LOG= TMO=600 MEM=1024
while getopts "f:p:s:l:T:m:" o; do
  case $o in
    f) FILES+=("$OPTARG") ;; p) FWDS+=("$OPTARG") ;; s) SHARE=$OPTARG ;; l) LOG=$OPTARG ;;
    T) TMO=$OPTARG ;; m) MEM=$OPTARG ;; *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "${1:-}" = -- ] && shift
(($#)) || { sed -n '2,20p' "$0" >&2; exit 2; }

orvel_vm_image || exit 125

OWN_SHARE=0 QEMU=
if [ -z "$SHARE" ]; then SHARE=$(mktemp -d /var/tmp/orvel-vm.XXXXXX); OWN_SHARE=1; fi
cleanup() {
  if [ -n "$QEMU" ] && kill -0 "$QEMU" 2>/dev/null; then
    kill "$QEMU" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$QEMU" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$QEMU" 2>/dev/null
  fi
  ((OWN_SHARE)) && rm -rf "$SHARE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
[ -n "$LOG" ] || LOG=$SHARE/console.log
rm -f "$SHARE/exit-status" "$SHARE/output" "$SHARE/manifest" "$SHARE/vm-ended"
mkdir -p "$SHARE/files"
n=0
for f in "${FILES[@]}"; do
  IFS=: read -r src dst mode <<< "$f"
  [ -f "$src" ] || orvel_die "no such file: $src"
  cp "$src" "$SHARE/files/$n"
  echo "$n $dst ${mode:-755}" >> "$SHARE/manifest"
  n=$((n + 1))
done
{ echo "set -o pipefail"; printf '%q ' "$@"; echo; } > "$SHARE/cmd"

nic="user,model=virtio-net-pci,restrict=on"   # no way out of the VM; forwards still work
for f in "${FWDS[@]}"; do nic+=",hostfwd=tcp:127.0.0.1:${f%%:*}-:${f##*:}"; done
t0=$(orvel_us)
# stdin from /dev/null: -nographic would take over the terminal
timeout -k 5 "$TMO" qemu-system-x86_64 -accel tcg -m "$MEM" -smp 2 -nographic -no-reboot \
  -kernel "$ORVEL_VMLINUX" -initrd "$ORVEL_VM_INITRD" \
  -append "console=ttyS0 quiet panic=-1 no_timer_check net.ifnames=0 systemd.show_status=0" \
  -drive "file=$ORVEL_VM_IMAGE,format=raw,if=virtio,snapshot=on" \
  -virtfs "local,path=$SHARE,mount_tag=hostshare,security_model=none,id=hostshare" \
  -nic "$nic" < /dev/null > "$LOG" 2>&1 &
QEMU=$!
wait "$QEMU"; qrc=$?
QEMU=
touch "$SHARE/vm-ended"
[ -f "$SHARE/output" ] && cat "$SHARE/output"
st=$(cat "$SHARE/exit-status" 2>/dev/null)
orvel_log "vm-run: qemu exit $qrc, guest status ${st:-none}, $(orvel_secs "$t0") s"
if [ "$qrc" = 124 ] || [ "$qrc" = 137 ]; then
  echo "vm-run: time-out after $TMO s; console tail:" >&2; tail -30 "$LOG" | tr -d '\r' >&2; exit 124
fi
if [ -z "$st" ]; then
  echo "vm-run: the guest never reported a status; console tail:" >&2; tail -30 "$LOG" | tr -d '\r' >&2; exit 125
fi
exit "$st"
