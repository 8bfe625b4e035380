# Shared helpers of the board scripts; sourced, not run.
# Everything downloaded or built goes below $ZV_BOARD_WORK (default board/work,
# ignored by git).

ZV_BOARD_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ZV_SOURCE_DIR=$(cd "$ZV_BOARD_DIR/.." && pwd)
ZV_BOARD_WORK=${ZV_BOARD_WORK:-$ZV_BOARD_DIR/work}

zv_log() { printf '[board] %s\n' "$*" >&2; }
zv_die() { printf '[board] error: %s\n' "$*" >&2; exit 1; }

zv_apt_updated=
zv_apt_update() {
    [ -n "$zv_apt_updated" ] && return 0
    zv_log "apt-get update"
    apt-get update -qq >/dev/null || zv_die "apt-get update failed"
    zv_apt_updated=1
}

# zv_require PACKAGE...: installs the Debian packages that are not installed
# yet (CI starts from a fresh machine; a developer's machine usually has them).
zv_require() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] || zv_die "needs root to install: ${missing[*]}"
    zv_apt_update
    zv_log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
        || zv_die "apt-get install ${missing[*]} failed"
}

# zv_cross_build ARCH BUILDDIR [CMAKE OPTIONS...]: configures and builds the
# project for mips or mipsel with the release flags of the top-level CMake;
# only the targets in $ZV_TARGETS when that is set. $ZV_LIBC picks the C
# library: gnu (glibc, the default), uclibc or musl; for the last two the
# target root is built (or taken from its cache) by scripts/target-roots.sh,
# and ZV_ROOT is set to it.
zv_cross_build() {
    local arch=$1 dir=$2 libc=${ZV_LIBC:-gnu} root=()
    shift 2
    if [ "$libc" != gnu ]; then
        ZV_ROOT=$("$ZV_SOURCE_DIR/scripts/target-roots.sh" "$libc" "$arch") || zv_die "no $libc root for $arch"
        root=(-DZV_SYSROOT="$ZV_ROOT")
    fi
    cmake -S "$ZV_SOURCE_DIR" -B "$dir" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$ZV_SOURCE_DIR/cmake/$arch-linux-$libc.cmake" "${root[@]}" \
        -DCMAKE_BUILD_TYPE=MinSizeRel "$@" >"$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log" >&2; zv_die "cmake configure for $arch ($libc) failed"; }
    cmake --build "$dir" -j2 ${ZV_TARGETS:+--target $ZV_TARGETS} >"$dir.build.log" 2>&1 \
        || { tail -50 "$dir.build.log" >&2; zv_die "build for $arch ($libc) failed"; }
}

# zv_fetch_board_packages: downloads the mipsel kernel and busybox packages
# (never installed on the host) and unpacks what the board needs into
# $ZV_BOARD_WORK/pkg. Sets ZV_KERNEL, ZV_KVER, ZV_MODDIR and ZV_BUSYBOX.
zv_fetch_board_packages() {
    local dl=$ZV_BOARD_WORK/dl pkg=$ZV_BOARD_WORK/pkg kimage
    mkdir -p "$dl" "$pkg"
    if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
        dpkg --add-architecture mipsel
        zv_apt_updated=
    fi
    if ! apt-cache show linux-image-4kc-malta:mipsel >/dev/null 2>&1; then
        zv_apt_updated=
        zv_apt_update
    fi
    # The versioned kernel package behind the meta package moves with updates.
    kimage=$(apt-cache depends linux-image-4kc-malta:mipsel 2>/dev/null |
             sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*\).*/\1/p' | head -1)
    [ -n "$kimage" ] || zv_die "cannot resolve the mipsel Malta kernel package"
    if ! ls "$dl"/"${kimage}"_*_mipsel.deb >/dev/null 2>&1; then
        zv_log "downloading $kimage and busybox-static (mipsel)"
        rm -f "$dl"/*.deb
        (cd "$dl" && apt-get download -q "$kimage:mipsel" busybox-static:mipsel >/dev/null 2>&1) \
            || zv_die "apt-get download failed"
        rm -rf "$pkg"
        mkdir -p "$pkg"
    fi
    if [ ! -d "$pkg/kernel/boot" ]; then
        mkdir -p "$pkg/kernel" "$pkg/busybox"
        # Only the kernel image and the two watchdog modules are needed.
        dpkg-deb --fsys-tarfile "$dl"/linux-image-*_mipsel.deb |
            tar -x -C "$pkg/kernel" --wildcards './boot/vmlinuz-*' \
                '*/drivers/watchdog/watchdog.ko' '*/drivers/watchdog/softdog.ko' \
            || zv_die "unpacking the kernel failed"
        dpkg-deb -x "$dl"/busybox-static_*_mipsel.deb "$pkg/busybox" || zv_die "unpacking busybox failed"
    fi
    ZV_KERNEL=$(ls "$pkg"/kernel/boot/vmlinuz-* | head -1)
    ZV_KVER=${ZV_KERNEL##*/vmlinuz-}
    ZV_MODDIR=$pkg/kernel/lib/modules/$ZV_KVER/kernel/drivers/watchdog
    ZV_BUSYBOX=$pkg/busybox/bin/busybox
    [ -f "$ZV_KERNEL" ] && [ -f "$ZV_MODDIR/softdog.ko" ] && [ -x "$ZV_BUSYBOX" ] \
        || zv_die "board packages incomplete in $pkg"
}

# --- the big-endian board -------------------------------------------------
# Debian 12 has neither a big-endian MIPS kernel nor a big-endian busybox, so
# both are built here: the kernel from the linux-source-6.1 package (Malta,
# big-endian, softdog built in; only vmlinux is built), busybox from Debian's
# source package (static, upstream defconfig). Both are cached under
# $ZV_BOARD_WORK/be; the packages are downloaded, not installed.

# zv_build_be_kernel: sets ZV_KERNEL.
zv_build_be_kernel() {
    local be=$ZV_BOARD_WORK/be src
    ZV_KERNEL=$be/vmlinux
    [ -f "$ZV_KERNEL" ] && return 0
    zv_require flex bison bc libelf-dev libssl-dev xz-utils make gcc g++-mips-linux-gnu
    mkdir -p "$be"
    src=$be/linux-source-6.1
    if [ ! -f "$src/Makefile" ]; then
        if ! ls "$be"/linux-source-6.1_*_all.deb >/dev/null 2>&1; then
            zv_log "downloading linux-source-6.1"
            zv_apt_update
            (cd "$be" && apt-get download -q linux-source-6.1 >/dev/null 2>&1) || zv_die "download of linux-source-6.1 failed"
        fi
        zv_log "unpacking the kernel source"
        rm -rf "$src"
        dpkg-deb --fsys-tarfile "$be"/linux-source-6.1_*_all.deb |
            tar -xO --wildcards './usr/src/linux-source-6.1.tar.xz' | tar -xJ -C "$be" ||
            zv_die "unpacking linux-source-6.1 failed"
    fi
    zv_log "building the big-endian Malta kernel (about 10 minutes)"
    local make=(make -C "$src" ARCH=mips CROSS_COMPILE=mips-linux-gnu-)
    "${make[@]}" malta_defconfig >/dev/null || zv_die "kernel configuration failed"
    # Big-endian, the watchdog core and softdog built in; everything a board
    # booted from an initramfs with a serial console does not use is left
    # out to keep the build short.
    "$src/scripts/config" --file "$src/.config" \
        --disable CPU_LITTLE_ENDIAN --enable CPU_BIG_ENDIAN \
        --enable WATCHDOG --enable SOFT_WATCHDOG --enable WATCHDOG_SYSFS \
        --enable DEVTMPFS --enable BLK_DEV_INITRD --enable RD_GZIP \
        --disable NETFILTER --disable IPV6 --disable NET_SCHED --disable BRIDGE \
        --disable WIRELESS --disable CFG80211 --disable MAC80211 --disable USB_SUPPORT \
        --disable SOUND --disable DRM --disable FB --disable SCSI --disable ATA --disable MD \
        --disable NFS_FS --disable XFS_FS --disable BTRFS_FS --disable EXT4_FS --disable EXT2_FS \
        --disable EXT3_FS --disable REISERFS_FS --disable SECURITY --disable AUDIT \
        --disable NETDEVICES --disable BLK_DEV_LOOP --disable IP_VS --disable NET_KEY \
        --disable XFRM_USER --disable INET_ESP --disable IP_PNP --disable VLAN_8021Q \
        --disable ATALK --disable BT --disable NFC --disable MTD --disable FTRACE \
        --disable KPROBES --disable PROFILING --disable SWAP --disable NLS --disable MSDOS_FS \
        --disable VFAT_FS --disable ISO9660_FS --disable UDF_FS --disable CIFS --disable JFS_FS \
        --disable QUOTA
    "${make[@]}" olddefconfig >/dev/null || zv_die "kernel configuration failed"
    grep -qx CONFIG_CPU_BIG_ENDIAN=y "$src/.config" && grep -qx CONFIG_SOFT_WATCHDOG=y "$src/.config" ||
        zv_die "kernel configuration lacks big-endian or softdog"
    "${make[@]}" -j"$(nproc)" vmlinux >"$be/kernel-build.log" 2>&1 ||
        { tail -30 "$be/kernel-build.log" >&2; zv_die "kernel build failed"; }
    cp "$src/vmlinux" "$ZV_KERNEL"
}

# zv_build_be_busybox: sets ZV_BUSYBOX.
zv_build_be_busybox() {
    local be=$ZV_BOARD_WORK/be src list
    ZV_BUSYBOX=$be/busybox
    [ -x "$ZV_BUSYBOX" ] && return 0
    zv_require make gcc g++-mips-linux-gnu bzip2
    mkdir -p "$be/bbsrc"
    if ! ls "$be"/bbsrc/busybox_*.orig.tar.* >/dev/null 2>&1; then
        # Source packages need a deb-src entry for Debian's own archive.
        list=/etc/apt/sources.list.d/zv-board-src.sources
        if [ ! -f "$list" ]; then
            printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm" \
                "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" > "$list"
            zv_apt_updated=
            zv_apt_update
        fi
        zv_log "downloading the busybox source package"
        (cd "$be/bbsrc" && apt-get source --download-only -q busybox >/dev/null 2>&1) ||
            zv_die "download of the busybox source failed"
    fi
    src=$(ls -d "$be"/bbsrc/busybox-[0-9]* 2>/dev/null | head -1 || true)
    if [ -z "$src" ]; then
        tar -xf "$be"/bbsrc/busybox_*.orig.tar.* -C "$be/bbsrc" || zv_die "unpacking busybox failed"
        src=$(ls -d "$be"/bbsrc/busybox-[0-9]* | head -1)
    fi
    zv_log "building busybox for big-endian MIPS"
    make -C "$src" defconfig >/dev/null || zv_die "busybox configuration failed"
    # Static like Debian's busybox-static; tc does not build with these headers.
    sed -i 's/^# CONFIG_STATIC is not set/CONFIG_STATIC=y/; s/^CONFIG_TC=y/# CONFIG_TC is not set/' "$src/.config"
    make -C "$src" -j"$(nproc)" CROSS_COMPILE=mips-linux-gnu- busybox >"$be/busybox-build.log" 2>&1 ||
        { tail -30 "$be/busybox-build.log" >&2; zv_die "busybox build failed"; }
    cp "$src/busybox" "$ZV_BUSYBOX"
}
