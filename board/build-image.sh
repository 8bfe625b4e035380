#!/bin/bash
# Builds the emulated board: kernel and initramfs with busybox (static) as
# init and userland, the daemon linked dynamically against the router's C
# library with that library and its loader in /lib as on a firmware, the
# firmware's init script for it, service stand-ins and the fixtures of guest/.
#   mipsel (default), mips: the little- or big-endian kernel and busybox,
#                     both built from Debian's sources the same way (about
#                     10 minutes of 2 cores per byte order the first time,
#                     then cached); the i6300ESB driver and softdog are
#                     built in, and the harness blacklists softdog's
#                     initialisation for the scenario without a watchdog
# The image carries one daemon per C library (uClibc-ng on both byte orders;
# by default musl too on mips, and uClibc-ng linked statically on mipsel),
# each next to the sleeping floor program (bench/src/sleep_floor.c) built
# with the same toolchain file, target root and linking; the kernel command
# line picks the daemon a guest runs.
#
# Result: $ZV_BOARD_WORK/ARCH/vmlinux, initramfs.gz and image.json (what the
# image holds: C libraries, sizes, loaders; read by harness.py).
#
# Usage: board/build-image.sh [--arch mipsel|mips] [--libc "uclibc musl"]
#                             [--daemon [LIBC=]PATH]... [--init-script PATH]
#   --libc LIST        the C libraries whose daemons go in the image (the first
#                      one runs every scenario): uclibc, musl, uclibc-static;
#                      default "uclibc musl" on mips, "uclibc uclibc-static"
#                      on mipsel; or $ZV_BOARD_LIBCS
#   --daemon LIBC=PATH put this daemon (the dynamic production build for LIBC)
#                      in the image instead of building one; a PATH alone is
#                      the uclibc one. Also from the environment:
#                      ZV_BOARD_DAEMON_<ARCH>_<LIBC>, e.g.
#                      ZV_BOARD_DAEMON_MIPS_UCLIBC=build-matrix/mips-uclibc-dynamic/zv_watchd
#                      ZV_BOARD_DAEMON_MIPSEL_UCLIBC_STATIC=build-matrix/mipsel-uclibc-static/zv_watchd
#   --init-script PATH the firmware init script (default: daemon/zv_watchd.init
#                      as the build configures it for an install under /usr;
#                      or $ZV_BOARD_INIT_SCRIPT)
set -euo pipefail
. "$(dirname "$0")/lib.sh"

arch=mipsel
libcs=${ZV_BOARD_LIBCS:-}
init_script=${ZV_BOARD_INIT_SCRIPT:-}
declare -A given=()
while [ $# -gt 0 ]; do
    case $1 in
    --arch) arch=$2; shift 2 ;;
    --libc) libcs=$2; shift 2 ;;
    --daemon)
        case $2 in
        *=*) given[${2%%=*}]=${2#*=} ;;
        *) given[uclibc]=$2 ;;
        esac
        shift 2 ;;
    --init-script) init_script=$2; shift 2 ;;
    *) zv_die "unknown option $1" ;;
    esac
done
# Daemons another step built: ZV_BOARD_DAEMON_MIPS_UCLIBC and the like.
for libc in uclibc musl uclibc-static; do
    var=ZV_BOARD_DAEMON_${arch^^}_${libc^^}
    var=${var//-/_}
    [ -n "${given[$libc]:-}" ] || [ -z "${!var:-}" ] || given[$libc]=${!var}
done
case $arch in
mips) libcs=${libcs:-uclibc musl} ;;
mipsel) libcs=${libcs:-uclibc uclibc-static} ;;
*) zv_die "unknown arch $arch" ;;
esac
[ -z "$init_script" ] || [ -f "$init_script" ] || zv_die "no init script at $init_script"

zv_require cmake ninja-build "g++-$arch-linux-gnu" qemu-user-static qemu-system-mips cpio python3
zv_build_busybox "$arch"
zv_build_kernel "$arch"

work=$ZV_BOARD_WORK
out=$work/$arch
root=$out/rootfs
mkdir -p "$out"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/libexec,usr/lib/zv,dev,proc,sys,tmp,var,etc/init.d,lib}

manifest=()
for libc in $libcs; do
    base=${libc%-static}
    linking=dynamic
    link_args=()
    case $libc in
    uclibc) loader_re='^/lib/ld-uClibc\.so\.[0-9]+$'; libc_re='^libc\.so\.[0-9]+$' ;;
    musl) loader_re='^/lib/ld-musl-mips(el)?(-sf)?\.so\.1$'; libc_re='^libc\.so$' ;;
    uclibc-static)
        # The toolchain file links the daemon statically; the floor program
        # is linked the same way through the build type's linker flags.
        linking=static loader_re='^$' libc_re='^$'
        link_args=(-DZV_STATIC=ON -DCMAKE_EXE_LINKER_FLAGS_MINSIZEREL=-static)
        ;;
    *) zv_die "unknown C library $libc (uclibc, musl, uclibc-static)" ;;
    esac
    toolchain=$ZV_SOURCE_DIR/cmake/$arch-linux-$base.cmake
    [ -f "$toolchain" ] || zv_die "no toolchain file $toolchain"
    troot=$("$ZV_SOURCE_DIR/scripts/target-roots.sh" "$base" "$arch" | tail -1)
    [ -d "$troot/lib" ] || zv_die "no target root for $base $arch ($troot)"

    # The bench project builds the daemon from the top-level project, as
    # shipped, and the floor program with the daemon's flags.
    bdir=$work/build-$arch-$libc-board
    targets=(sleep_floor)
    daemon=${given[$libc]:-}
    if [ -z "$daemon" ]; then
        targets+=(zv_watchd)
        daemon=$bdir/zv_watchd
        zv_log "building the $libc daemon and floor program for $arch"
    else
        zv_log "building the $libc floor program for $arch (daemon given: $daemon)"
    fi
    cmake -S "$ZV_SOURCE_DIR/bench" -B "$bdir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DZV_SYSROOT="$troot" -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX=/usr "${link_args[@]}" \
        >"$bdir.configure.log" 2>&1 ||
        { cat "$bdir.configure.log" >&2; zv_die "configuring the $libc build for $arch failed"; }
    cmake --build "$bdir" -j"$(nproc)" --target "${targets[@]}" >"$bdir.build.log" 2>&1 ||
        { tail -50 "$bdir.build.log" >&2; zv_die "the $libc build for $arch failed"; }
    [ -f "$daemon" ] || zv_die "no daemon binary at $daemon"

    dest=$root/usr/lib/zv/$libc
    mkdir -p "$dest"
    "$arch-linux-gnu-strip" -o "$dest/zv_watchd" "$daemon"
    "$arch-linux-gnu-strip" -o "$dest/floor" "$bdir/sleep_floor"
    # As a firmware has it: linked against the C library of the target root,
    # needing nothing else; the loader and the library go in /lib.
    for prog in zv_watchd floor; do
        interp=$(zv_elf_interp "$arch" "$dest/$prog")
        needed=$(zv_elf_needed "$arch" "$dest/$prog")
        [[ $interp =~ $loader_re ]] || zv_die "$libc $prog for $arch: loader '$interp', not $libc's"
        [[ $needed =~ $libc_re ]] || zv_die "$libc $prog for $arch needs '$needed', wanted only the C library"
        [ $linking = static ] && continue
        zv_install_lib "$root" "$troot" "$interp"
        zv_install_lib "$root" "$troot" "$needed"
    done
    zv_log "$libc: zv_watchd $(stat -c %s "$dest/zv_watchd") bytes stripped, floor $(stat -c %s "$dest/floor"); $linking${interp:+, loader $interp, needs $needed}"
    # The init script the build configured, naming /usr/sbin/zv_watchd.
    if [ -z "$init_script" ]; then
        init_script=$bdir/zv_watchd.init
        grep -q '^DAEMON=/usr/sbin/zv_watchd$' "$init_script" ||
            zv_die "$init_script does not start /usr/sbin/zv_watchd"
    fi
    manifest+=("$libc" "$linking" "$(stat -c %s "$dest/zv_watchd")" "$(stat -c %s "$dest/floor")" "$interp" "$needed" "$daemon")
done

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

# Fixtures (not part of a firmware): the service stand-in and the subreaper
# the scenario runs under.
"$arch-linux-gnu-gcc" -static -Os -s -o "$root/usr/libexec/service-sleeper" "$ZV_BOARD_DIR/guest/sleeper.c"
"$arch-linux-gnu-gcc" -static -Os -s -Wall -Wextra -Werror -o "$root/usr/libexec/reaper" "$ZV_BOARD_DIR/guest/reaper.c"
# The bare feeder that proves the watchdog device before the daemon uses it.
"$arch-linux-gnu-gcc" -static -Os -s -Wall -Wextra -Werror -o "$root/usr/libexec/wdfeed" "$ZV_BOARD_DIR/guest/wdfeed.c"
# The kernel names a process after the path it executed, so links under the
# services' names give processes named crond, dropbear and ntpclient.
for s in crond dropbear ntpclient; do
    ln -s /usr/libexec/service-sleeper "$root/usr/sbin/$s"
done

cp -a "$ZV_BOARD_DIR/guest/etc/." "$root/etc/"
# The daemon's init script, installed as a firmware installs it.
cp "$init_script" "$root/etc/init.d/zv_watchd"
chmod 755 "$root"/etc/init.d/* "$root/etc/zv/scenario.sh"

# Without /dev/console in the archive, early output of init is lost.
mknod -m 600 "$root/dev/console" c 5 1
mknod -m 666 "$root/dev/null" c 1 3

(cd "$root" && find . | sort | cpio -o -H newc -R 0:0 --quiet | gzip -9) > "$out/initramfs.gz.tmp"
mv "$out/initramfs.gz.tmp" "$out/initramfs.gz"
ln -sf "$ZV_KERNEL" "$out/vmlinux"
python3 - "$out/image.json" "$arch" "${manifest[@]}" <<'EOF'
import json, sys
path, arch, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
image = {"arch": arch, "libcs": [], "linking": {}, "daemons": {}}
for i in range(0, len(rest), 7):
    libc, linking, size, floor, interp, needed, source = rest[i:i + 7]
    image["libcs"].append(libc)
    image["linking"][libc] = linking
    image["daemons"][libc] = {"stripped_size": int(size), "floor_stripped_size": int(floor),
                              "loader": interp, "needed": needed.split(), "built_from": source}
with open(path + ".tmp", "w") as f:
    json.dump(image, f, indent=2)
EOF
mv "$out/image.json.tmp" "$out/image.json"
zv_log "$arch image ready: $out/initramfs.gz ($(stat -c %s "$out/initramfs.gz") bytes), kernel $ZV_KERNEL, daemons: $libcs"
