#!/bin/bash
# Builds the emulated router: the Malta board, big-endian (mips, the
# default) or little-endian (mipsel), kernel and busybox as
# board/build-image.sh has them (the kernel with the board's PCnet card),
# with a firmware's userland:
#   - busybox init, syslogd (ring buffer, logread) and crond;
#   - dropbear and dnsmasq built from Debian's source packages against the
#     uClibc-ng root (services.sh; cached outside the clone);
#   - the daemon, linked dynamically against the same root, started at boot
#     by the init script its build writes;
#   - stand-ins under the names of the services the router has no program
#     for, linked the same way: ntpclient and tm_tcp sleep, chilli can be
#     made to leave zombies (guest/portal.c), openvpn holds the tunnel
#     tun.zv with its route (guest/tunnel.c); /sbin/zv_pulse brings the
#     tunnel back;
#   - the C library and its loader in /lib;
#   - test fixtures in /usr/libexec (a subreaper, two memory hogs, a bounded
#     fork bomb), for the tour, the fault campaign and the job's items.
# Each service has its init script in /etc/init.d, started in /etc/rc.d order.
#
# Usage: board/router/build-image.sh --authorized-key FILE.pub [--arch mips|mipsel]
#                                    [--daemon PATH]
#   --arch            the byte order: mips (big-endian, the default) or mipsel
#   --authorized-key  the public key that may log in as root (scripts/router.sh
#                     generates one)
#   --daemon PATH     a uClibc-ng daemon for that arch built already, with the
#                     zv_watchd.init its build wrote (for /usr/sbin) beside
#                     it; by default the daemon is built here
#
# Result in $ZV_BOARD_WORK/router-ARCH: vmlinux, initramfs.gz, host_key.pub
# (the router's SSH host key, for the client's known_hosts), arch (the
# byte order's name, from which the runners pick qemu-system-ARCH).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$ZV_BOARD_DIR/router/services.sh"

arch=mips
pubkey=
daemon=${ZV_ROUTER_DAEMON:-}
while [ $# -gt 0 ]; do
    case $1 in
    --authorized-key) pubkey=$2; shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    --daemon) daemon=$2; shift 2 ;;
    *) zv_die "unknown option $1" ;;
    esac
done
[ -f "$pubkey" ] || zv_die "--authorized-key FILE.pub is needed"
zv_kernel_endian "$arch" >/dev/null

zv_require cmake ninja-build "g++-$arch-linux-gnu" qemu-user-static qemu-system-mips cpio
zv_build_busybox "$arch"
zv_build_kernel "$arch"
zv_router_services "$arch"

out=$ZV_BOARD_WORK/router-$arch
root=$out/rootfs
mkdir -p "$out"

# The daemon and the init script its build writes for an install under /usr.
if [ -z "$daemon" ]; then
    bdir=$ZV_BOARD_WORK/build-$arch-uclibc-router
    zv_log "building the daemon for the router"
    ZV_LIBC=uclibc ZV_TARGETS=zv_watchd zv_cross_build "$arch" "$bdir" -DCMAKE_INSTALL_PREFIX=/usr
    daemon=$bdir/zv_watchd
fi
init_script=$(dirname "$daemon")/zv_watchd.init
[ -f "$daemon" ] || zv_die "no daemon at $daemon"
grep -q '^DAEMON=/usr/sbin/zv_watchd$' "$init_script" 2>/dev/null ||
    zv_die "$init_script does not start /usr/sbin/zv_watchd (configure the build with -DCMAKE_INSTALL_PREFIX=/usr)"

rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/libexec,lib,dev,proc,sys,tmp,var,root/.ssh,etc/rc.d,etc/dropbear}

# install_prog SRC DEST: a dynamically linked program of the root, with the
# loader and the libraries it needs copied into the image's /lib.
install_prog() {
    local src=$1 dest=$root/$2 interp lib
    "$arch-linux-gnu-strip" -o "$dest" "$src"
    chmod 755 "$dest"
    interp=$(zv_elf_interp "$arch" "$dest")
    [[ $interp =~ ^/lib/ld-uClibc\.so\.[0-9]+$ ]] || zv_die "$2: loader '$interp', not uClibc-ng's"
    for lib in "$interp" $(zv_elf_needed "$arch" "$dest"); do
        zv_install_lib "$root" "$ZV_ROOT" "$lib"
    done
}

install_prog "$daemon" usr/sbin/zv_watchd
install_prog "$ZV_DROPBEAR/usr/sbin/dropbear" usr/sbin/dropbear
install_prog "$ZV_DROPBEAR/usr/bin/dropbearkey" usr/bin/dropbearkey
install_prog "$ZV_DNSMASQ/usr/sbin/dnsmasq" usr/sbin/dnsmasq
"$ZV_ROUTER_DIR/cross-cc.sh" -Os -Wall -Wextra -Werror -o "$out/service-sleeper" "$ZV_BOARD_DIR/guest/sleeper.c"
install_prog "$out/service-sleeper" usr/libexec/service-sleeper
"$ZV_ROUTER_DIR/cross-cc.sh" -Os -Wall -Wextra -Werror -o "$out/reaper" "$ZV_BOARD_DIR/guest/reaper.c"
install_prog "$out/reaper" usr/libexec/reaper
for f in portal tunnel; do
    "$ZV_ROUTER_DIR/cross-cc.sh" -Os -Wall -Wextra -Werror -o "$out/$f" "$ZV_BOARD_DIR/guest/$f.c"
    install_prog "$out/$f" "usr/libexec/$f"
done
# Fixtures of the fault campaign (board/router/faults.py), not of a firmware.
for f in memhog oomhog forkbomb; do
    "$ZV_ROUTER_DIR/cross-cc.sh" -Os -Wall -Wextra -Werror -o "$out/$f" "$ZV_ROUTER_DIR/fixtures/$f.c"
    install_prog "$out/$f" "usr/libexec/$f"
done

cp "$ZV_BUSYBOX" "$root/bin/busybox"
"qemu-$arch-static" "$root/bin/busybox" --list-full | while read -r applet; do
    [ "$applet" = bin/busybox ] || [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done
ln -s /bin/busybox "$root/init"

cp -a "$ZV_ROUTER_DIR/rootfs/." "$root/"
cp "$init_script" "$root/etc/init.d/zv_watchd"
# Stand-ins: the kernel names a process after the path it executed, so a
# link under each service's name gives a process of that name.
for s in ntpclient:service-sleeper tm_tcp:service-sleeper chilli:portal openvpn:tunnel; do
    ln -s "/usr/libexec/${s#*:}" "$root/usr/sbin/${s%:*}"
    s=${s%:*}
    sed "s/@NAME@/$s/" "$ZV_ROUTER_DIR/standin.init" > "$root/etc/init.d/$s"
done
chmod 755 "$root"/etc/init.d/* "$root/sbin/zv_pulse"
# Boot order: the VPN's tunnel is up long before the daemon's first check.
# S99zv_watchd (in rootfs/) starts the daemon's init script under a subreaper.
for s in S10cron S20dnsmasq S30dropbear S35openvpn S40chilli S45tm_tcp S50ntpclient; do
    ln -s "../init.d/${s#S[0-9][0-9]}" "$root/etc/rc.d/$s"
done

# The router's host key, made once per image by its own dropbearkey.
"qemu-$arch-static" -L "$ZV_ROOT" "$root/usr/bin/dropbearkey" -t ed25519 \
    -f "$root/etc/dropbear/dropbear_ed25519_host_key" >/dev/null 2>&1 || zv_die "dropbearkey failed"
"qemu-$arch-static" -L "$ZV_ROOT" "$root/usr/bin/dropbearkey" -y \
    -f "$root/etc/dropbear/dropbear_ed25519_host_key" | grep '^ssh-ed25519 ' | cut -d' ' -f1,2 > "$out/host_key.pub"
chmod 700 "$root/etc/dropbear" "$root/root" "$root/root/.ssh"
cp "$pubkey" "$root/root/.ssh/authorized_keys"
chmod 600 "$root/root/.ssh/authorized_keys" "$root/etc/dropbear/dropbear_ed25519_host_key"

mknod -m 600 "$root/dev/console" c 5 1
mknod -m 666 "$root/dev/null" c 1 3

(cd "$root" && find . | sort | cpio -o -H newc -R 0:0 --quiet | gzip -9) > "$out/initramfs.gz.tmp"
mv "$out/initramfs.gz.tmp" "$out/initramfs.gz"
ln -sf "$ZV_KERNEL" "$out/vmlinux"
echo "$arch" > "$out/arch"
zv_log "$arch router image ready: $out/initramfs.gz ($(stat -c %s "$out/initramfs.gz") bytes); dropbear $(stat -c %s "$root/usr/sbin/dropbear"), dnsmasq $(stat -c %s "$root/usr/sbin/dnsmasq"), zv_watchd $(stat -c %s "$root/usr/sbin/zv_watchd") bytes stripped"
