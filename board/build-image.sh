#!/bin/bash
# Builds the emulated board: kernel and initramfs with busybox (static) as
# init and userland, the daemon built statically, service stand-ins and the
# firmware fixtures of guest/.
#   mipsel (default): Debian's Malta kernel with softdog.ko and watchdog.ko and
#                     Debian's busybox-static, downloaded, never installed
#   mips:             big-endian kernel and busybox built from Debian's
#                     sources (about 8 minutes of 2 cores the first time);
#                     softdog is built in, and the harness blacklists its
#                     initialisation for the scenario without a watchdog
# Result: $ZV_BOARD_WORK/ARCH/vmlinux and $ZV_BOARD_WORK/ARCH/initramfs.gz.
#
# Usage: board/build-image.sh [--arch mipsel|mips] [--daemon PATH]
#   --daemon PATH  put this binary in the image instead of building one
set -euo pipefail
. "$(dirname "$0")/lib.sh"

arch=mipsel
daemon=
while [ $# -gt 0 ]; do
    case $1 in
    --arch) arch=$2; shift 2 ;;
    --daemon) daemon=$2; shift 2 ;;
    *) zv_die "unknown option $1" ;;
    esac
done

zv_require cmake ninja-build "g++-$arch-linux-gnu" qemu-user-static qemu-system-mips cpio python3
case $arch in
mipsel) zv_fetch_board_packages ;;
mips)
    zv_build_be_busybox
    zv_build_be_kernel
    ZV_MODDIR=
    ;;
*) zv_die "unknown arch $arch" ;;
esac

work=$ZV_BOARD_WORK
out=$work/$arch
mkdir -p "$out"
if [ -z "$daemon" ]; then
    zv_log "building the static $arch daemon"
    zv_cross_build "$arch" "$work/build-$arch-static" -DZV_STATIC=ON -DZV_BUILD_TESTS=OFF
    daemon=$work/build-$arch-static/zv_watchd
fi
[ -f "$daemon" ] || zv_die "no daemon binary at $daemon"

zv_log "assembling the initramfs"
root=$out/rootfs
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/libexec,dev,proc,sys,tmp,var,etc,lib/modules}
cp "$ZV_BUSYBOX" "$root/bin/busybox"
# Applet links as the firmware has them (reboot, poweroff, init and sh are
# busybox's own). busybox lists them when run through qemu-user. crond is
# left out: the board's crond is a service stand-in.
"qemu-$arch-static" "$root/bin/busybox" --list-full | while read -r applet; do
    case $applet in
    usr/sbin/crond|bin/busybox) continue ;;
    esac
    [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done
ln -s /bin/busybox "$root/init"

[ -z "$ZV_MODDIR" ] || cp "$ZV_MODDIR/watchdog.ko" "$ZV_MODDIR/softdog.ko" "$root/lib/modules/"

"$arch-linux-gnu-gcc" -static -Os -s -o "$root/usr/libexec/service-sleeper" "$ZV_BOARD_DIR/guest/sleeper.c"
# The kernel names a process after the path it executed, so links under the
# services' names give processes named crond, dropbear and ntpclient.
for s in crond dropbear ntpclient; do
    ln -s /usr/libexec/service-sleeper "$root/usr/sbin/$s"
done

cp "$daemon" "$root/usr/sbin/zv_watchd"
"$arch-linux-gnu-strip" "$root/usr/sbin/zv_watchd" 2>/dev/null || true
chmod 755 "$root/usr/sbin/zv_watchd"

cp -a "$ZV_BOARD_DIR/guest/etc/." "$root/etc/"
chmod 755 "$root"/etc/init.d/* "$root/etc/zv/scenario.sh"

# Without /dev/console in the archive, early output of init is lost.
mknod -m 600 "$root/dev/console" c 5 1
mknod -m 666 "$root/dev/null" c 1 3

(cd "$root" && find . | sort | cpio -o -H newc -R 0:0 --quiet | gzip -9) > "$out/initramfs.gz.tmp"
mv "$out/initramfs.gz.tmp" "$out/initramfs.gz"
ln -sf "$ZV_KERNEL" "$out/vmlinux"
zv_log "$arch image ready: $out/initramfs.gz ($(stat -c %s "$out/initramfs.gz") bytes), kernel $ZV_KERNEL"
