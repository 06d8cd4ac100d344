#!/bin/bash
# prepare.sh [rootfs|vm] - build (or find) the cached artefacts and print
# their paths. The runners do this themselves; this is for a warm-up step
# or for looking at the cache.
set -uo pipefail
. "$(dirname "$0")/common.sh"
case ${1:-vm} in
  rootfs) orvel_rootfs || exit 1; echo "rootfs: $ORVEL_ROOTFS" ;;
  vm) orvel_vm_image || exit 1
      echo "kernel: $ORVEL_VMLINUX ($ORVEL_KVER)"; echo "rootfs: $ORVEL_ROOTFS"
      echo "image: $ORVEL_VM_IMAGE"; echo "stage 1: $ORVEL_VM_INITRD" ;;
  *) echo "usage: $0 [rootfs|vm]" >&2; exit 2 ;;
esac
