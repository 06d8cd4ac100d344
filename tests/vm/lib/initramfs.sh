# initramfs.sh - sourced: a small busybox initramfs for tests that need a real
# kernel but no systemd (uhid, hidraw, netlink uevents).
#
#   orvel_hid_base_initramfs MODULES...   -> ORVEL_BASE_INITRD (cached)
#   orvel_payload_cpio OUT STAGE          -> OUT: STAGE's tree as a gzip cpio
#   orvel_stage_binary STAGE BIN          -> BIN and its shared libraries into STAGE
#
# The base (busybox, the modules with their dependencies, /init) is cached in
# $ORVEL_CACHE_DIR/initramfs-<hash>.cpio.gz, keyed by kernel, busybox, module
# list and this file; each run appends its own payload archive to it (the
# kernel unpacks concatenated archives in order). /init mounts the API file
# systems, loads the modules, runs /test.sh and prints VM-EXIT-STATUS=<n>.
# Needs common.sh from tests/system/lib (orvel_kernel, locking, cache).

_orvel_initramfs_build() { # out modules...
  local out=$1; shift
  [ -s "$out" ] && return 0
  local stage; stage=$(mktemp -d "${TMPDIR:-/tmp}/orvel-initramfs.XXXXXX")
  mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,run,etc,root,lib/modules/$ORVEL_KVER}
  cp /bin/busybox "$stage/bin/busybox"
  local a m f rel
  for a in $("$stage/bin/busybox" --list-full); do
    [ -e "$stage/$a" ] || ln -s /bin/busybox "$stage/$a"
  done
  : > "$stage/etc/vm-modules"
  for m in "$@"; do
    for f in $(modprobe -d "$ORVEL_KROOT" -S "$ORVEL_KVER" --show-depends "$m" | awk '$1=="insmod"{print $2}'); do
      rel=${f#"$ORVEL_KROOT"/}
      mkdir -p "$stage/$(dirname "$rel")"
      cp "$f" "$stage/$rel"
    done
    echo "$m" >> "$stage/etc/vm-modules"
  done
  cp "$ORVEL_KROOT/lib/modules/$ORVEL_KVER"/modules.{order,builtin,builtin.modinfo} "$stage/lib/modules/$ORVEL_KVER/"
  depmod -b "$stage" "$ORVEL_KVER"
  cat > "$stage/init" <<'INIT'
#!/bin/sh
# PID 1 of the test VM: prints VM-EXIT-STATUS=<n> last, then powers off.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
for m in $(cat /etc/vm-modules); do modprobe "$m" || echo "modprobe $m failed"; done
ip link set lo up 2>/dev/null
echo "VM-TEST-BEGIN uptime=$(cut -d' ' -f1 /proc/uptime)"
rc=127
[ -f /test.sh ] && { sh /test.sh; rc=$?; }
echo "VM-EXIT-STATUS=$rc uptime=$(cut -d' ' -f1 /proc/uptime)"
sync
poweroff -f
INIT
  chmod 755 "$stage/init"
  (cd "$stage" && find . -print0 | cpio --null -o -H newc --quiet | gzip -1 > "$out.tmp") && mv "$out.tmp" "$out"
  rm -rf "$stage"
}

orvel_hid_base_initramfs() {
  orvel_need_packages busybox-static cpio kmod
  orvel_kernel || return 1
  local h
  h=$( { echo "$ORVEL_KERNEL_DIR"; dpkg-query -W -f='${Version}' busybox-static; echo "$*"
         cat "${BASH_SOURCE[0]}"; } | orvel_hash)
  ORVEL_BASE_INITRD=$ORVEL_CACHE_DIR/initramfs-$h.cpio.gz
  if [ ! -s "$ORVEL_BASE_INITRD" ]; then
    orvel_locked _orvel_initramfs_build "$ORVEL_BASE_INITRD" "$@" || return 1
    orvel_log "initramfs $ORVEL_BASE_INITRD built"
  fi
}

orvel_stage_binary() { # stage bin
  local stage=$1 bin=$2 lib
  mkdir -p "$stage/bin"
  cp "$bin" "$stage/bin/"
  for lib in $(ldd "$bin" 2>/dev/null | grep -o '/[^ ]*'); do
    mkdir -p "$stage/$(dirname "$lib")"
    cp -L "$lib" "$stage/$lib"
  done
}

orvel_payload_cpio() { # out stage
  (cd "$2" && find . -print0 | cpio --null -o -H newc --quiet | gzip -1 > "$1")
}
