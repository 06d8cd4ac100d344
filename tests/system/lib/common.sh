# common.sh - sourced by the system-test runners: cache locations, locking,
# host packages, and the three cached artefacts (kernel, rootfs, VM image).
#
# Cache: $ORVEL_CACHE_DIR (default /var/cache/orvelbridge). Every artefact
# lives in a directory named after a hash of the recipe that made it, so a
# changed recipe builds a new one and an unchanged one is reused. A ".done"
# stamp marks a finished artefact; half-built ones are thrown away. Builds
# take an exclusive flock on the cache so parallel tests build only once.

ORVEL_CACHE_DIR=${ORVEL_CACHE_DIR:-/var/cache/orvelbridge}
ORVEL_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ORVEL_SUITE=bookworm
ORVEL_APT_ETC=${ORVEL_APT_ETC:-/etc/apt}

# orvel_apt_mirror [ETC_APT] - the Debian archive this machine's apt uses
# for $ORVEL_SUITE: the first URI of an enabled deb822 stanza in
# sources.list.d/*.sources, else of a one-line "deb" entry in sources.list
# or sources.list.d/*.list; a source that names the suite itself wins over
# one that does not (so bookworm-security is never taken for bookworm).
# Prints nothing when apt names no archive. A machine that reaches only its
# own mirror or a proxy then builds its images from there.
orvel_apt_mirror() {
  local etc=${1:-$ORVEL_APT_ETC} f
  local -a files=()
  for f in "$etc"/sources.list.d/*.sources; do [ -f "$f" ] && files+=("$f"); done
  for f in "$etc"/sources.list "$etc"/sources.list.d/*.list; do [ -f "$f" ] && files+=("$f"); done
  ((${#files[@]})) || return 0
  awk -v suite="$ORVEL_SUITE" '
    function has(list, word,   n, a, i) { n = split(list, a, /[ \t]+/); for (i = 1; i <= n; i++) if (a[i] == word) return 1; return 0 }
    function stanza_end() {
      if (types != "" && has(types, "deb") && enabled != "no" && uri != "") offer(uri, has(suites, suite))
      types = suites = uri = enabled = ""
    }
    function offer(u, exact) { if (exact && best == "") best = u; if (any == "") any = u }
    FNR == 1 { stanza_end(); deb822 = (FILENAME ~ /\.sources$/) }
    /^[ \t]*#/ { next }                   # a comment line does not end a stanza
    { sub(/#.*/, "") }
    deb822 && /^[ \t]*$/ { stanza_end(); next }
    deb822 && tolower($1) == "types:"   { types = substr($0, index($0, ":") + 1) }
    deb822 && tolower($1) == "suites:"  { suites = substr($0, index($0, ":") + 1) }
    deb822 && tolower($1) == "enabled:" { enabled = tolower($2) }
    deb822 && tolower($1) == "uris:"    { uri = $2 }
    !deb822 && $1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if (i + 1 <= NF) offer($i, $(i + 1) == suite)
    }
    END { stanza_end(); print (best != "" ? best : any) }
  ' "${files[@]}"
}

# ORVEL_MIRROR overrides; empty leaves the choice to debootstrap.
ORVEL_MIRROR=${ORVEL_MIRROR-$(orvel_apt_mirror)}
ORVEL_ROOTFS_PACKAGES=systemd,systemd-sysv,udev,kmod,dbus,iproute2,procps,libmosquitto1

orvel_log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }
orvel_die() { echo "error: $*" >&2; exit 1; }
orvel_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }
orvel_secs() { local d=$(( $(orvel_us) - $1 )); printf '%d.%01d' $((d / 1000000)) $((d / 100000 % 10)); }

# orvel_need_packages PKG... - apt-get install whatever is missing (root only)
orvel_need_packages() {
  local p need=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  ((${#need[@]})) || return 0
  [ "$(id -u)" = 0 ] || orvel_die "missing packages ${need[*]} (run tools/install-deps.sh as root)"
  orvel_log "installing ${need[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null ||
    orvel_die "apt-get install ${need[*]} failed"
}

# orvel_locked CMD... - run CMD holding the cache's build lock
orvel_locked() {
  mkdir -p "$ORVEL_CACHE_DIR"
  ( flock -w 1800 9 || orvel_die "timed out waiting for the cache lock $ORVEL_CACHE_DIR/.lock"
    "$@" ) 9>"$ORVEL_CACHE_DIR/.lock"
}

orvel_hash() { sha256sum | cut -c1-12; }

# Drop other builds of the same kind that nobody used for a day (or that
# never finished). A day, not at once: on a shared machine a worktree with an
# older recipe may still be booting its image. Each use touches ".done".
orvel_prune() { # prefix keep
  local d
  for d in "$ORVEL_CACHE_DIR/$1"-*; do
    [ -e "$d" ] && [ "$d" != "$2" ] || continue
    if [ ! -e "$d/.done" ] || [ -n "$(find "$d/.done" -mmin +1440)" ]; then
      orvel_log "removing stale cache entry $d"; rm -rf "$d"
    fi
  done
  return 0
}

# ---------------------------------------------------------------- kernel
# The Debian kernel is downloaded as a .deb and only unpacked: the machine's
# own /boot is never touched. Sets ORVEL_KVER, ORVEL_KROOT, ORVEL_VMLINUX.
_orvel_kernel_build() {
  local pkg=$1 dir=$2
  [ -e "$dir/.done" ] && return 0
  rm -rf "$dir"; mkdir -p "$dir/deb"
  local t; t=$(orvel_us)
  (cd "$dir/deb" && chmod 777 . && apt-get download -q "$pkg" >/dev/null) || orvel_die "apt-get download $pkg failed"
  dpkg-deb -x "$dir"/deb/*.deb "$dir/root"
  rm -rf "$dir/deb"
  local kver; kver=$(ls "$dir/root/lib/modules" | head -1)
  depmod -b "$dir/root" "$kver"        # the .deb ships no modules.dep
  # The bzImage carries an xz-compressed ELF; booting the ELF directly (PVH)
  # skips firmware and in-guest decompression, seconds under TCG.
  local img=$dir/root/boot/vmlinuz-$kver off
  off=$(LC_ALL=C grep -obUaP '\xfd\x37\x7a\x58\x5a\x00' "$img" | head -1 | cut -d: -f1 || true)
  # xz complains about the bytes after the stream; the ELF is complete anyway
  [ -n "$off" ] && { tail -c +$((off + 1)) "$img" | xz -dc > "$dir/vmlinux" 2>/dev/null || true; }
  [ "$(head -c 4 "$dir/vmlinux" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || cp "$img" "$dir/vmlinux"
  echo "$kver" > "$dir/KVER"
  touch "$dir/.done"
  orvel_log "kernel $pkg ($kver) unpacked in $(orvel_secs "$t") s"
}

orvel_kernel() {
  orvel_need_packages kmod xz-utils
  local pkg
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
  if [ -z "$pkg" ]; then apt-get update -qq; pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/{print $2; exit}'); fi
  [ -n "$pkg" ] || orvel_die "no Debian kernel package found (apt-cache depends linux-image-amd64)"
  local ver; ver=$(apt-cache policy "$pkg" | awk '/Candidate:/{print $2}')
  local dir=$ORVEL_CACHE_DIR/kernel-$pkg-$ver
  if [ ! -e "$dir/.done" ]; then
    orvel_locked _orvel_kernel_build "$pkg" "$dir" || return 1
    orvel_locked orvel_prune kernel "$dir"
  fi
  touch "$dir/.done"
  ORVEL_KVER=$(cat "$dir/KVER"); ORVEL_KROOT=$dir/root; ORVEL_VMLINUX=$dir/vmlinux
  ORVEL_KERNEL_DIR=$dir
}

# ---------------------------------------------------------------- rootfs
# Debian with systemd, udev, dbus: the tree the nspawn runner boots and the
# VM image is made from. Never modified once done (runners use overlays or
# copies).
_orvel_rootfs_recipe() {
  printf '%s\n' "$ORVEL_SUITE" "$ORVEL_MIRROR" "$ORVEL_ROOTFS_PACKAGES"
  declare -f _orvel_rootfs_build
}

_orvel_rootfs_build() {
  local dir=$1 R=$1/root
  [ -e "$dir/.done" ] && return 0
  rm -rf "$dir"; mkdir -p "$dir"
  local t; t=$(orvel_us)
  debootstrap --variant=minbase --include="$ORVEL_ROOTFS_PACKAGES" "$ORVEL_SUITE" "$R" ${ORVEL_MIRROR:+"$ORVEL_MIRROR"} \
    > "$dir/debootstrap.log" 2>&1 || { tail -20 "$dir/debootstrap.log" >&2; orvel_die "debootstrap failed (log $dir/debootstrap.log)"; }
  echo orveltest > "$R/etc/hostname"
  : > "$R/etc/machine-id"                 # systemd makes a fresh one at each boot
  chroot "$R" passwd -d root >/dev/null
  # no login prompts: nothing reads them
  ln -sf /dev/null "$R/etc/systemd/system/serial-getty@ttyS0.service"
  ln -sf /dev/null "$R/etc/systemd/system/getty@tty1.service"
  ln -sf /dev/null "$R/etc/systemd/system/console-getty.service"
  rm -rf "$R/var/cache/apt/archives"/*.deb "$R/var/lib/apt/lists"/*
  touch "$dir/.done"
  orvel_log "rootfs built in $(orvel_secs "$t") s ($(du -sh "$R" | cut -f1))"
}

orvel_rootfs() {
  orvel_need_packages debootstrap
  local h; h=$(_orvel_rootfs_recipe | orvel_hash)
  local dir=$ORVEL_CACHE_DIR/rootfs-$h
  if [ ! -e "$dir/.done" ]; then
    orvel_locked _orvel_rootfs_build "$dir" || return 1
    orvel_locked orvel_prune rootfs "$dir"
  fi
  touch "$dir/.done"
  ORVEL_ROOTFS=$dir/root
}

# ---------------------------------------------------------------- VM image
# ext4 image of the rootfs plus the kernel's modules (udev loads them on
# demand) and the guest runner; and a stage-1 initramfs that mounts it.
_orvel_image_recipe() {
  printf '%s\n' "$ORVEL_ROOTFS" "$ORVEL_KERNEL_DIR"
  declare -f _orvel_image_build _orvel_stage1_build
  cat "$ORVEL_LIB_DIR"/guest/*
}

_orvel_stage1_build() { # OUT
  local out=$1 S m f rel
  S=$(mktemp -d /var/tmp/orvel-stage1.XXXXXX)
  mkdir -p "$S"/{bin,dev,proc,sys,run,newroot,lib/modules/$ORVEL_KVER}
  cp /bin/busybox "$S/bin/busybox"
  for a in sh mount umount switch_root modprobe insmod sleep cat echo poweroff mkdir; do ln -s busybox "$S/bin/$a"; done
  : > "$S/modules"
  for m in virtio_pci virtio_blk ext4 crc32c_generic; do
    for f in $(modprobe -d "$ORVEL_KROOT" -S "$ORVEL_KVER" --show-depends "$m" | awk '$1=="insmod"{print $2}'); do
      rel=${f#"$ORVEL_KROOT"/}; mkdir -p "$S/$(dirname "$rel")"; cp "$f" "$S/$rel"
    done
    echo "$m" >> "$S/modules"
  done
  cp "$ORVEL_KROOT/lib/modules/$ORVEL_KVER"/modules.{order,builtin,builtin.modinfo} "$S/lib/modules/$ORVEL_KVER/"
  depmod -b "$S" "$ORVEL_KVER"
  cat > "$S/init" <<'EOI'
#!/bin/sh
# Stage 1: load the disk's drivers, mount it, hand over to its systemd.
export PATH=/bin
mount -t proc proc /proc; mount -t sysfs sysfs /sys; mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules); do modprobe "$m" || echo "stage1: modprobe $m failed"; done
i=0; while [ ! -b /dev/vda ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if mount -t ext4 -o rw /dev/vda /newroot; then
  for m in dev proc sys; do mount --move /$m /newroot/$m; done
  exec switch_root /newroot /lib/systemd/systemd
fi
echo "stage1: cannot mount /dev/vda"; echo "VM-EXIT-STATUS=126"; poweroff -f
EOI
  chmod 755 "$S/init"
  (cd "$S" && find . -print0 | cpio --null -o -H newc --quiet | gzip -1 > "$out")
  rm -rf "$S"
}

_orvel_image_build() {
  local dir=$1
  [ -e "$dir/.done" ] && return 0
  rm -rf "$dir"; mkdir -p "$dir"
  local t; t=$(orvel_us)
  local S=$dir/stage
  cp -al "$ORVEL_ROOTFS" "$S"            # hard links: the cached rootfs stays as it is
  rm -rf "$S/lib/modules"; mkdir -p "$S/lib/modules/$ORVEL_KVER"
  (cd "$ORVEL_KROOT/lib/modules/$ORVEL_KVER" &&
    cp -a --parents kernel/drivers/hid kernel/drivers/virtio kernel/drivers/block/virtio_blk.ko \
      kernel/drivers/net/virtio_net.ko kernel/drivers/net/net_failover.ko kernel/net/core/failover.ko \
      kernel/fs/ext4 kernel/fs/jbd2 kernel/fs/mbcache.ko kernel/lib/crc16.ko kernel/crypto/crc32c_generic.ko \
      kernel/net/9p kernel/fs/9p kernel/fs/netfs kernel/fs/fscache \
      modules.order modules.builtin modules.builtin.modinfo "$S/lib/modules/$ORVEL_KVER/")
  depmod -b "$S" "$ORVEL_KVER"
  # stage 1 mounted the root read-write already: no fsck, no remount wait
  rm -f "$S/etc/fstab"; printf '/dev/vda / ext4 rw,relatime 0 0\n' > "$S/etc/fstab"
  for u in e2scrub_reap.service e2scrub_all.timer apt-daily.timer apt-daily-upgrade.timer; do
    ln -sf /dev/null "$S/etc/systemd/system/$u"
  done
  mkdir -p "$S/usr/local/lib/orvel-test"
  install -m 755 "$ORVEL_LIB_DIR/guest/runner.sh" "$S/usr/local/lib/orvel-test/runner.sh"
  install -m 644 "$ORVEL_LIB_DIR/guest/orvel-test-runner.service" "$S/etc/systemd/system/"
  ln -s /etc/systemd/system/orvel-test-runner.service "$S/etc/systemd/system/multi-user.target.wants/"
  local mb=$(( $(du -sm "$S" | cut -f1) * 3 / 2 + 512 ))
  mke2fs -q -t ext4 -L orveltest -d "$S" "$dir/disk.img" "${mb}M" > /dev/null || orvel_die "mke2fs failed"
  rm -rf "$S"
  _orvel_stage1_build "$dir/stage1.cpio.gz"
  touch "$dir/.done"
  orvel_log "VM image built in $(orvel_secs "$t") s (${mb} MB sparse)"
}

orvel_vm_image() {
  orvel_need_packages qemu-system-x86 busybox-static cpio kmod e2fsprogs xz-utils
  orvel_kernel && orvel_rootfs || return 1
  local h; h=$(_orvel_image_recipe | orvel_hash)
  local dir=$ORVEL_CACHE_DIR/vm-$h
  if [ ! -e "$dir/.done" ]; then
    orvel_locked _orvel_image_build "$dir" || return 1
    orvel_locked orvel_prune vm "$dir"
  fi
  touch "$dir/.done"
  ORVEL_VM_IMAGE=$dir/disk.img; ORVEL_VM_INITRD=$dir/stage1.cpio.gz
}

# orvel_free_port - a free TCP port on 127.0.0.1 (for host forwards)
orvel_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
