#!/bin/bash
# hidraw-vm.sh ORVEL_SIM DRIVER - the hidraw backend on a real kernel: boots
# Debian's kernel under qemu with uhid and hid-generic, and runs the driver
# (a GoogleTest program) against orvel-sim devices inside. Root only.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SIM=${1:?orvel-sim binary}
DRIVER=${2:?driver binary}
[ "$(id -u)" = 0 ] || { echo "hidraw-vm: must run as root (qemu, the kernel cache)" >&2; exit 1; }
# shellcheck source=/dev/null
. "$HERE/../system/lib/common.sh"
# shellcheck source=/dev/null
. "$HERE/lib/initramfs.sh"

orvel_hid_base_initramfs hid uhid hid-generic
work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-hidraw-vm.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/stage"
orvel_stage_binary "$work/stage" "$SIM"
orvel_stage_binary "$work/stage" "$DRIVER"
install -m 755 "$HERE/hidraw-guest.sh" "$work/stage/test.sh"
orvel_payload_cpio "$work/payload.cpio.gz" "$work/stage"
cat "$ORVEL_BASE_INITRD" "$work/payload.cpio.gz" > "$work/initrd.cpio.gz"

log=${ORVEL_VM_LOG:-$work/console.log}
rc=0
"$HERE/lib/run-qemu.sh" -i "$work/initrd.cpio.gz" -l "$log" -T 900 -m 768 || rc=$?
# A guest that never reached the test did not boot (an emulation hiccup on
# a loaded host): one more boot, never a second run of a test that ran.
if [ "$rc" != 0 ] && ! grep -aq VM-TEST-BEGIN "$log"; then
  echo "hidraw-vm: the guest did not boot; booting once more" >&2
  rc=0
  "$HERE/lib/run-qemu.sh" -i "$work/initrd.cpio.gz" -l "$log" -T 900 -m 768 || rc=$?
fi
case $rc in
  0) echo "hidraw-vm: passed" ;;
  124|125|126) echo "hidraw-vm: FAILED: the VM did not run the test to the end (code $rc); see above" >&2 ;;
  *) echo "hidraw-vm: FAILED: the driver reported failures (status $rc)" >&2 ;;
esac
exit "$rc"
