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
# only the targets in $ZV_TARGETS when that is set.
zv_cross_build() {
    local arch=$1 dir=$2
    shift 2
    cmake -S "$ZV_SOURCE_DIR" -B "$dir" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$ZV_SOURCE_DIR/cmake/$arch-linux-gnu.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel "$@" >"$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log" >&2; zv_die "cmake configure for $arch failed"; }
    cmake --build "$dir" -j"$(nproc)" ${ZV_TARGETS:+--target $ZV_TARGETS} >"$dir.build.log" 2>&1 \
        || { tail -50 "$dir.build.log" >&2; zv_die "build for $arch failed"; }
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
