#!/bin/bash
# Builds the emulated board's initramfs: busybox (mipsel, static) as init and
# userland, the watchdog modules of Debian's Malta kernel, the daemon built
# statically for mipsel, service stand-ins and the firmware fixtures of
# guest/. Prints nothing but progress; the result is $ZV_BOARD_WORK/initramfs.gz
# next to the kernel in $ZV_BOARD_WORK/pkg.
#
# Usage: board/build-image.sh [--daemon PATH]
#   --daemon PATH  put this mipsel binary in the image instead of building one
set -euo pipefail
. "$(dirname "$0")/lib.sh"

daemon=
while [ $# -gt 0 ]; do
    case $1 in
    --daemon) daemon=$2; shift 2 ;;
    *) zv_die "unknown option $1" ;;
    esac
done

zv_require cmake ninja-build g++-mipsel-linux-gnu qemu-user-static qemu-system-mips cpio python3
zv_fetch_board_packages

work=$ZV_BOARD_WORK
if [ -z "$daemon" ]; then
    zv_log "building the static mipsel daemon"
    zv_cross_build mipsel "$work/build-mipsel-static" -DZV_STATIC=ON -DZV_BUILD_TESTS=OFF
    daemon=$work/build-mipsel-static/zv_watchd
fi
[ -f "$daemon" ] || zv_die "no daemon binary at $daemon"

zv_log "assembling the initramfs"
root=$work/rootfs
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/libexec,dev,proc,sys,tmp,var,etc,lib/modules}
cp "$ZV_BUSYBOX" "$root/bin/busybox"
# Applet links as the firmware has them (reboot, poweroff, init and sh are
# busybox's own). busybox lists them when run through qemu-user. crond is
# left out: the board's crond is a service stand-in.
qemu-mipsel-static "$root/bin/busybox" --list-full | while read -r applet; do
    case $applet in
    usr/sbin/crond|bin/busybox) continue ;;
    esac
    [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done
ln -s /bin/busybox "$root/init"

cp "$ZV_MODDIR/watchdog.ko" "$ZV_MODDIR/softdog.ko" "$root/lib/modules/"

mipsel-linux-gnu-gcc -static -Os -s -o "$root/usr/libexec/service-sleeper" "$ZV_BOARD_DIR/guest/sleeper.c"
# The kernel names a process after the path it executed, so links under the
# services' names give processes named crond, dropbear and ntpclient.
for s in crond dropbear ntpclient; do
    ln -s /usr/libexec/service-sleeper "$root/usr/sbin/$s"
done

cp "$daemon" "$root/usr/sbin/zv_watchd"
mipsel-linux-gnu-strip "$root/usr/sbin/zv_watchd" 2>/dev/null || true
chmod 755 "$root/usr/sbin/zv_watchd"

cp -a "$ZV_BOARD_DIR/guest/etc/." "$root/etc/"
chmod 755 "$root"/etc/init.d/* "$root/etc/zv/scenario.sh"

# Without /dev/console in the archive, early output of init is lost.
mknod -m 600 "$root/dev/console" c 5 1
mknod -m 666 "$root/dev/null" c 1 3

(cd "$root" && find . | sort | cpio -o -H newc -R 0:0 --quiet | gzip -9) > "$work/initramfs.gz.tmp"
mv "$work/initramfs.gz.tmp" "$work/initramfs.gz"
ln -sf "$ZV_KERNEL" "$work/vmlinuz"
zv_log "image ready: $work/initramfs.gz ($(stat -c %s "$work/initramfs.gz") bytes), kernel $ZV_KVER"
