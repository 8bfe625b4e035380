# Shared helpers of the board scripts; sourced, not run.
# Everything downloaded or built goes below $ZV_BOARD_WORK (default board/work,
# ignored by git).

ZV_BOARD_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ZV_SOURCE_DIR=$(cd "$ZV_BOARD_DIR/.." && pwd)
ZV_BOARD_WORK=${ZV_BOARD_WORK:-$ZV_BOARD_DIR/work}

zv_log() { printf '[board] %s\n' "$*" >&2; }
zv_die() { printf '[board] error: %s\n' "$*" >&2; exit 1; }

# Every use of apt here that may change its lists or packages, or read them
# while another run changes them, holds this lock: CI runs several of these
# scripts side by side (the background builds, the routers' runs), and
# apt-get update neither waits for another one nor leaves its lists readable
# while it works.
ZV_APT_LOCK=/run/lock/zv_watchd-apt.lock
zv_apt_locked() { flock -w 900 "$ZV_APT_LOCK" "$@"; }

zv_apt_updated=
zv_apt_update() {
    [ -n "$zv_apt_updated" ] && return 0
    zv_log "apt-get update"
    zv_apt_locked apt-get update -qq >/dev/null || zv_die "apt-get update failed"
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
    DEBIAN_FRONTEND=noninteractive zv_apt_locked apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null \
        || zv_die "apt-get install ${missing[*]} failed"
}

# zv_root_path ROOT PATH: prints where the file PATH of the target is found
# inside the target root ROOT, links followed as the target follows them: an
# absolute one (musl's loader is a link to /usr/lib/libc.so) starts again at
# ROOT, never at this machine's /. The file need not exist.
zv_root_path() {
    local root=$1 at= c link hops=0 todo=() more=()
    IFS=/ read -ra todo <<<"$2"
    while [ ${#todo[@]} -gt 0 ]; do
        c=${todo[0]}
        todo=("${todo[@]:1}")
        case $c in
        ''|.) continue ;;
        ..) at=${at%/*}; continue ;;
        esac
        if [ -L "$root$at/$c" ]; then
            hops=$((hops + 1))
            [ $hops -le 40 ] || zv_die "too many links in $root$2"
            link=$(readlink "$root$at/$c")
            case $link in /*) at= ;; esac
            IFS=/ read -ra more <<<"$link"
            todo=("${more[@]}" "${todo[@]}")
        else
            at=$at/$c
        fi
    done
    printf '%s\n' "$root$at"
}

# zv_elf_interp ARCH FILE / zv_elf_needed ARCH FILE: the program interpreter
# and the NEEDED names (blank-separated) of a target program.
zv_elf_interp() { "$1-linux-gnu-readelf" -l "$2" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p'; }
zv_elf_needed() { "$1-linux-gnu-readelf" -d "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//'; }

# zv_install_lib IMAGE TROOT NAME: copies the shared object NAME (the loader's
# path or a NEEDED name) from the target root TROOT into IMAGE/lib, links
# resolved inside the root (musl's loader is an absolute link to /usr/lib/libc.so).
zv_install_lib() {
    local image=$1 troot=$2 name=${3##*/} d f
    for d in lib usr/lib; do
        f=$(zv_root_path "$troot" "/$d/$name")
        if [ -f "$f" ]; then
            [ -e "$image/lib/$name" ] || cp "$f" "$image/lib/$name"
            return 0
        fi
    done
    zv_die "$name not found in $troot/lib or $troot/usr/lib"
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

# --- the cache of board products ------------------------------------------
# Kernels, busybox and the unpacked mipsel packages take minutes to fetch or
# build and do not depend on this tree, so they live outside the clone, in
# $ZV_BOARD_CACHE (default /var/cache/zv_watchd/board). Each product is a
# directory NAME-HASH, where HASH is taken over a key text that names the
# source package versions, the compiler and the configuration the product is
# built with; the key text itself is kept in the directory's "key" file. A
# changed key means a new directory (and the old ones of that NAME go); an
# absent one is built. Builds run under an flock per NAME, in a temporary
# directory that is renamed into place when complete, so a reader never sees
# half a product and two runs never build the same thing twice.

ZV_BOARD_CACHE=${ZV_BOARD_CACHE:-/var/cache/zv_watchd/board}

# zv_cached NAME KEYTEXT BUILDER: makes sure the product exists and sets
# ZV_CACHED to its directory. BUILDER DIR fills the empty directory DIR; it
# runs in a subshell, so it may zv_die.
zv_cached() {
    local name=$1 key=$2 builder=$3 hash dir tmp old
    if ! mkdir -p "$ZV_BOARD_CACHE" 2>/dev/null || [ ! -w "$ZV_BOARD_CACHE" ]; then
        ZV_BOARD_CACHE=$ZV_BOARD_WORK/cache
        mkdir -p "$ZV_BOARD_CACHE"
    fi
    hash=$(printf '%s\n' "$key" | sha256sum | cut -c1-16)
    dir=$ZV_BOARD_CACHE/$name-$hash
    ZV_CACHED=$dir
    if [ -f "$dir/key" ]; then
        zv_log "$name: cached ($dir)"
        return 0
    fi
    (
        flock 9
        # Another run may have built it while this one waited for the lock.
        [ -f "$dir/key" ] && exit 0
        tmp=$(mktemp -d "$ZV_BOARD_CACHE/.$name.XXXXXX")
        chmod 755 "$tmp"
        trap 'rm -rf "$tmp"' EXIT
        zv_log "$name: building into the cache (key $hash)"
        "$builder" "$tmp"
        printf '%s\n' "$key" > "$tmp/key"
        mv -T "$tmp" "$dir"
        trap - EXIT
        for old in "$ZV_BOARD_CACHE/$name"-*; do
            [ "$old" = "$dir" ] || rm -rf "$old"
        done
    ) 9>"$ZV_BOARD_CACHE/.$name.lock" || zv_die "$name: build failed"
    [ -f "$dir/key" ] || zv_die "$name: not in the cache after the build"
}

# zv_candidate PACKAGE: the version apt would download (empty if unknown).
zv_candidate() {
    zv_apt_locked apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p' | grep -v '^(none)$' | head -1
}

# The version of the cross compiler; a new compiler builds new products.
zv_cross_gcc_version() {
    dpkg-query -W -f='${Version}' "gcc-12-$1-linux-gnu" 2>/dev/null || "$1-linux-gnu-gcc" -dumpversion
}

# --- the boards' kernel and busybox ---------------------------------------
# Debian 12 has no big-endian MIPS kernel or busybox, and its little-endian
# Malta kernel has no driver for the emulator's hardware watchdog, so both
# byte orders get theirs built here, the same way: the kernel from the
# linux-source-6.1 package (only vmlinux is built), busybox from Debian's
# source package (static, upstream defconfig). The packages are downloaded,
# not installed; the build trees are thrown away, only the products are
# cached (kernel-be, kernel-le, busybox-be, busybox-le).
#
# The kernel is router-sized: allnoconfig (everything off) with the options
# the boards use on top (board/kernel/router.config, which says why each is
# there) and the byte order. The build fails when any of them did not come
# out as asked.
ZV_KERNEL_FRAGMENT=$ZV_BOARD_DIR/kernel/router.config

# zv_kernel_config SRC ENDIAN: configures the kernel tree SRC for the board
# (ENDIAN: BIG or LITTLE), checks the result and prints nothing.
zv_kernel_config() {
    local src=$1 frag=$1/.zv-router.config want
    { cat "$ZV_KERNEL_FRAGMENT"; echo "CONFIG_CPU_${2}_ENDIAN=y"; } > "$frag"
    make -C "$src" ARCH=mips CROSS_COMPILE=mips-linux-gnu- KCONFIG_ALLCONFIG="$frag" allnoconfig >/dev/null ||
        zv_die "kernel configuration failed"
    for want in $(grep -E '^CONFIG_[A-Z0-9_]+=y$' "$frag"); do
        grep -qx "$want" "$src/.config" || zv_die "kernel configuration lacks $want"
    done
}

# zv_kernel_endian ARCH / zv_cache_suffix ARCH: the byte order of a target
# (BIG or LITTLE) and the suffix of its products in the cache (be or le).
zv_kernel_endian() {
    case $1 in
    mips) echo BIG ;;
    mipsel) echo LITTLE ;;
    *) zv_die "unknown arch $1 (mips, mipsel)" ;;
    esac
}
zv_cache_suffix() { case $(zv_kernel_endian "$1") in BIG) echo be ;; LITTLE) echo le ;; esac; }

# Both byte orders are built by the same compiler: the kernel's Makefile
# passes -EB or -EL itself, so the configuration route (zv_kernel_config)
# is the same for both, byte order aside.
zv_build_kernel_into() {
    local out=$1 src=$1/linux-source-6.1
    zv_log "downloading linux-source-6.1 $zv_ksrc_version"
    (cd "$out" && zv_apt_locked apt-get download -q "linux-source-6.1=$zv_ksrc_version" >/dev/null 2>&1) ||
        zv_die "download of linux-source-6.1 failed"
    zv_log "unpacking the kernel source"
    dpkg-deb --fsys-tarfile "$out"/linux-source-6.1_*_all.deb |
        tar -xO --wildcards './usr/src/linux-source-6.1.tar.xz' | tar -xJ -C "$out" ||
        zv_die "unpacking linux-source-6.1 failed"
    rm -f "$out"/linux-source-6.1_*_all.deb
    zv_log "building the ${zv_kendian,,}-endian Malta kernel (router-sized: a few minutes)"
    zv_kernel_config "$src" "$zv_kendian"
    make -C "$src" ARCH=mips CROSS_COMPILE=mips-linux-gnu- -j"$(nproc)" vmlinux >"$out/kernel-build.log" 2>&1 ||
        { tail -30 "$out/kernel-build.log" >&2; zv_die "kernel build failed"; }
    cp "$src/vmlinux" "$out/vmlinux"
    cp "$src/.config" "$out/config"
    rm -rf "$src"
}

# zv_build_kernel ARCH: the Malta kernel for mips (big-endian, cache name
# kernel-be) or mipsel (little-endian, kernel-le); sets ZV_KERNEL.
zv_build_kernel() {
    zv_kendian=$(zv_kernel_endian "$1") || exit 1
    zv_require flex bison bc libelf-dev libssl-dev xz-utils make gcc g++-mips-linux-gnu
    zv_ksrc_version=$(zv_candidate linux-source-6.1)
    if [ -z "$zv_ksrc_version" ]; then
        zv_apt_update
        zv_ksrc_version=$(zv_candidate linux-source-6.1)
    fi
    [ -n "$zv_ksrc_version" ] || zv_die "no version of linux-source-6.1 known to apt"
    zv_cached "kernel-$(zv_cache_suffix "$1")" "recipe 2
linux-source-6.1 $zv_ksrc_version
gcc-mips-linux-gnu $(zv_cross_gcc_version mips)
allnoconfig $(sha256sum < "$ZV_KERNEL_FRAGMENT" | cut -c1-16) CONFIG_CPU_${zv_kendian}_ENDIAN=y" zv_build_kernel_into
    ZV_KERNEL=$ZV_CACHED/vmlinux
}

# zv_ensure_deb_src PACKAGE: source packages need a deb-src entry for
# Debian's own archive, and an index that knows PACKAGE.
zv_ensure_deb_src() {
    local list=/etc/apt/sources.list.d/zv-board-src.sources
    if [ ! -f "$list" ]; then
        printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm" \
            "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" > "$list"
        zv_apt_updated=
    fi
    # grep reads to the end: one that stops at the first match ends
    # apt-cache with SIGPIPE, which pipefail counts as a failure.
    if ! zv_apt_locked apt-cache showsrc "$1" 2>/dev/null | grep '^Version:' >/dev/null; then
        zv_apt_updated=
        zv_apt_update
    fi
}

# zv_source_version PACKAGE: the newest version of the source package apt
# knows (with its epoch).
zv_source_version() {
    zv_apt_locked apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1
}

zv_build_busybox_into() {
    local out=$1 src
    zv_log "downloading the busybox source package $zv_bb_version"
    (cd "$out" && zv_apt_locked apt-get source --download-only -q "busybox=$zv_bb_version" >/dev/null 2>&1) ||
        zv_die "download of the busybox source failed"
    tar -xf "$out"/busybox_*.orig.tar.* -C "$out" || zv_die "unpacking busybox failed"
    src=$(ls -d "$out"/busybox-[0-9]* | head -1)
    zv_log "building busybox for $zv_bb_arch"
    make -C "$src" defconfig >/dev/null || zv_die "busybox configuration failed"
    # Static like Debian's busybox-static; tc does not build with these headers.
    sed -i 's/^# CONFIG_STATIC is not set/CONFIG_STATIC=y/; s/^CONFIG_TC=y/# CONFIG_TC is not set/' "$src/.config"
    make -C "$src" -j"$(nproc)" CROSS_COMPILE="$zv_bb_arch-linux-gnu-" busybox >"$out/busybox-build.log" 2>&1 ||
        { tail -30 "$out/busybox-build.log" >&2; zv_die "busybox build failed"; }
    cp "$src/busybox" "$out/busybox"
    rm -rf "$src" "$out"/busybox_*
}

# zv_build_busybox ARCH: busybox for mips (cache name busybox-be) or mipsel
# (busybox-le), from the same source and configuration; sets ZV_BUSYBOX.
zv_build_busybox() {
    zv_bb_arch=$1
    zv_kernel_endian "$1" >/dev/null
    zv_require make gcc "g++-$1-linux-gnu" bzip2 dpkg-dev
    zv_ensure_deb_src busybox
    zv_bb_version=$(zv_source_version busybox)
    if [ -z "$zv_bb_version" ]; then
        zv_apt_update
        zv_bb_version=$(zv_source_version busybox)
    fi
    [ -n "$zv_bb_version" ] || zv_die "no version of the busybox source known to apt"
    zv_cached "busybox-$(zv_cache_suffix "$1")" "recipe 1
busybox source $zv_bb_version
gcc-$1-linux-gnu $(zv_cross_gcc_version "$1")
defconfig CONFIG_STATIC=y CONFIG_TC=n" zv_build_busybox_into
    ZV_BUSYBOX=$ZV_CACHED/busybox
}

# --- the emulator ---------------------------------------------------------
# qemu-system-mips and -mipsel from Debian's qemu source package (Debian's
# patches applied) with the mends of ours, board/qemu/*.patch: the i6300ESB
# watchdog model takes the 32-bit configuration accesses that the Malta
# board's PCI bridge makes, so the board has a hardware watchdog that fires;
# the RTC keeps its update flag set through the update cycle, as the chip
# does (the kernel times its clock against that flag at boot). The
# user-mode network library, libslirp, is built here too, from Debian's
# source package with board/qemu/libslirp-*.patch applied (a frame the
# guest's card sends while slirp is sending is taken in after slirp's call,
# not inside its socket loop, which freed a socket the loop still held), and
# linked in statically: the emulator needs no other libslirp to run.
# Only the two MIPS system targets, with the user-mode network and QMP, and
# only the devices the boards use (board/qemu/malta-devices.mak: the Malta
# board, the pcnet32 card, the i6300ESB), without QEMU's default device set;
# nothing else of the emulator is built. Cached like the kernel.

# zv_build_slirp_into OUT: the mended libslirp, static only, installed into
# OUT/slirp (its pkg-config file in OUT/slirp/lib/pkgconfig).
zv_build_slirp_into() {
    local out=$1 src=$1/slirp-src p
    zv_log "downloading the libslirp source package $zv_slirp_version"
    (cd "$out" && zv_apt_locked apt-get source --download-only -q "libslirp=$zv_slirp_version" >/dev/null 2>&1) ||
        zv_die "download of the libslirp source failed"
    dpkg-source -x "$out"/libslirp_*.dsc "$src" >/dev/null 2>&1 || zv_die "unpacking the libslirp source failed"
    for p in "$ZV_BOARD_DIR"/qemu/libslirp-*.patch; do
        patch -d "$src" -p1 --quiet < "$p" || zv_die "$(basename "$p") does not apply"
    done
    (cd "$src" && meson setup b --default-library=static --buildtype=release --prefix="$out/slirp" --libdir=lib &&
        ninja -C b install) >"$out/slirp-build.log" 2>&1 ||
        { tail -30 "$out/slirp-build.log" >&2; zv_die "libslirp build failed"; }
    rm -rf "$src" "$out"/libslirp_*
}

zv_build_qemu_into() {
    local out=$1 src=$1/src p
    zv_build_slirp_into "$out"
    zv_log "downloading the qemu source package $zv_qemu_version"
    (cd "$out" && zv_apt_locked apt-get source --download-only -q "qemu=$zv_qemu_version" >/dev/null 2>&1) ||
        zv_die "download of the qemu source failed"
    dpkg-source -x "$out"/qemu_*.dsc "$src" >/dev/null 2>&1 || zv_die "unpacking the qemu source failed"
    for p in "$ZV_BOARD_DIR"/qemu/*.patch; do
        case $(basename "$p") in libslirp-*) continue ;; esac
        patch -d "$src" -p1 --quiet < "$p" || zv_die "$(basename "$p") does not apply"
    done
    for p in mips-softmmu mipsel-softmmu; do
        cp "$ZV_BOARD_DIR/qemu/malta-devices.mak" "$src/configs/devices/$p/zv-malta.mak"
    done
    zv_log "building qemu-system-mips and qemu-system-mipsel (a few minutes)"
    mkdir -p "$src/b"
    (cd "$src/b" && PKG_CONFIG_PATH="$out/slirp/lib/pkgconfig" ../configure --target-list=mips-softmmu,mipsel-softmmu --without-default-features \
        --without-default-devices --with-devices-mips=zv-malta --with-devices-mipsel=zv-malta \
        --enable-slirp --enable-tcg --disable-docs --disable-tools --disable-guest-agent \
        --disable-user --with-git-submodules=ignore \
        --with-pkgversion="Debian $zv_qemu_version, $zv_qemu_mend") >"$out/qemu-configure.log" 2>&1 ||
        { tail -30 "$out/qemu-configure.log" >&2; zv_die "qemu configuration failed"; }
    ninja -C "$src/b" -j"$(nproc)" qemu-system-mips qemu-system-mipsel >"$out/qemu-build.log" 2>&1 ||
        { tail -30 "$out/qemu-build.log" >&2; zv_die "qemu build failed"; }
    mkdir -p "$out/bin"
    cp "$src/b/qemu-system-mips" "$src/b/qemu-system-mipsel" "$out/bin/"
    strip "$out"/bin/qemu-system-*
    # grep reads to the end (see zv_ensure_deb_src).
    if ldd "$out/bin/qemu-system-mips" | grep libslirp >/dev/null; then
        zv_die "qemu is linked to a shared libslirp"
    fi
    rm -rf "$src" "$out"/qemu_* "$out/slirp"
}

# zv_qemu: builds or finds the emulator; sets ZV_QEMU_BIN (the directory of
# qemu-system-mips and -mipsel) and ZV_QEMU_DESC (its version and mend, one
# line), and puts the directory first on PATH for what this script starts.
zv_qemu() {
    local p
    zv_require meson ninja-build pkg-config libglib2.0-dev libpixman-1-dev zlib1g-dev \
        libfdt-dev python3 dpkg-dev patch gcc make
    zv_ensure_deb_src qemu
    zv_ensure_deb_src libslirp
    zv_qemu_version=$(zv_source_version qemu)
    [ -n "$zv_qemu_version" ] || zv_die "no version of the qemu source known to apt"
    zv_slirp_version=$(zv_source_version libslirp)
    [ -n "$zv_slirp_version" ] || zv_die "no version of the libslirp source known to apt"
    zv_qemu_mend=
    for p in "$ZV_BOARD_DIR"/qemu/*.patch; do
        zv_qemu_mend+="${zv_qemu_mend:+ }$(basename "$p" .patch)"
    done
    zv_qemu_mend="mended: $zv_qemu_mend"
    zv_cached qemu "recipe 3
qemu source $zv_qemu_version
devices $(sha256sum < "$ZV_BOARD_DIR/qemu/malta-devices.mak" | cut -c1-16)
gcc $(dpkg-query -W -f='${Version}' gcc-12 2>/dev/null)
libslirp source $zv_slirp_version, static
glib $(dpkg-query -W -f='${Version}' libglib2.0-dev 2>/dev/null)
$(cat "$ZV_BOARD_DIR"/qemu/*.patch | sha256sum | cut -c1-16)" zv_build_qemu_into
    ZV_QEMU_BIN=$ZV_CACHED/bin
    ZV_QEMU_DESC="QEMU $("$ZV_QEMU_BIN/qemu-system-mips" --version | head -1 | sed 's/^QEMU emulator version //')"
    export ZV_QEMU_BIN ZV_QEMU_DESC PATH="$ZV_QEMU_BIN:$PATH"
}
