#!/bin/bash
# Builds the router's C libraries from Debian's source packages with Debian's
# cross compilers, each laid out exactly as the C library's own `make install`
# leaves it, which is the staging directory of a firmware SDK:
#
#   ROOT/lib/          the loader and the shared C library
#   ROOT/usr/lib/      crt1.o crti.o crtn.o, libc.a, libc.so for the linker
#   ROOT/usr/include/  the C library's headers and the kernel's linux/ asm/ asm-generic/
#
# Only the kernel's headers are added. Paths inside the root are paths on the
# target and stay so: uClibc-ng's usr/lib/libc.so is a linker script naming
# /lib/libc.so.1, /usr/lib/uclibc_nonshared.a and /lib/ld-uClibc.so.1, and
# musl's loader lib/ld-musl-<arch>.so.1 is a link to /usr/lib/libc.so. A
# compiler finds them under --sysroot=ROOT; whatever follows a link of the
# root follows it inside the root (cmake/root-path.cmake, zv_root_path in
# board/lib.sh).
#
# Usage: scripts/target-roots.sh [LIBC ARCH]...
#   LIBC is uclibc (uClibc-ng, package uclibc-source) or musl (source package
#   musl); ARCH is mips (big-endian) or mipsel. Without arguments all four are
#   built. Prints the path of each root, one per line, in argument order.
#
# Roots are cached in $ZV_ROOTS_CACHE (default /var/cache/zv_watchd/roots) as
# <libc>-<package version>-<arch>; a root whose recipe is unchanged is reused
# and costs nothing. Builds take a lock per root and appear by a rename, so
# readers never see half a root.
set -euo pipefail

ZV_ROOTS_CACHE=${ZV_ROOTS_CACHE:-/var/cache/zv_watchd/roots}
# Bumped whenever the way a root of that C library is configured or laid out
# changes.
RECIPE_uclibc=5
RECIPE_musl=4

log() { printf '[roots] %s\n' "$*" >&2; }
die() { printf '[roots] error: %s\n' "$*" >&2; exit 1; }

# The package helpers (apt-get, deb-src entry, source versions) are the
# board scripts' own.
. "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/board/lib.sh"

pkg_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }

# copy_kernel_headers TRIPLE DEST: the kernel's user-space headers of the
# target, as Debian's linux-libc-dev-<arch>-cross ships them.
copy_kernel_headers() {
    local inc=/usr/$1/include d
    mkdir -p "$2"
    for d in linux asm asm-generic; do
        [ -d "$inc/$d" ] || die "kernel headers missing: $inc/$d"
        cp -a "$inc/$d" "$2/"
    done
}

# set_config FILE KEY VALUE: sets a kconfig option (VALUE n unsets it).
set_config() {
    sed -i -e "/^$2=/d" -e "/^# $2 is not set/d" "$1"
    if [ "$3" = n ]; then
        echo "# $2 is not set" >> "$1"
    else
        echo "$2=$3" >> "$1"
    fi
}

build_uclibc() {
    local arch=$1 out=$2 work=$3 triple=$1-linux-gnu src
    tar -xJf /usr/src/uClibc-ng-*.tar.xz -C "$work"
    src=$(ls -d "$work"/uClibc-ng-*/ | head -1)
    copy_kernel_headers "$triple" "$work/kernel-headers"
    make -C "$src" ARCH=mips defconfig >/dev/null
    local cfg=$src/.config
    if [ "$arch" = mips ]; then
        set_config "$cfg" ARCH_WANTS_BIG_ENDIAN y
        set_config "$cfg" ARCH_WANTS_LITTLE_ENDIAN n
    else
        set_config "$cfg" ARCH_WANTS_BIG_ENDIAN n
        set_config "$cfg" ARCH_WANTS_LITTLE_ENDIAN y
    fi
    set_config "$cfg" CONFIG_MIPS_O32_ABI y
    set_config "$cfg" CONFIG_MIPS_ISA_MIPS32R2 y
    set_config "$cfg" HAVE_SHARED y
    # No /etc/ld.so.cache: libraries are found in /lib as on a firmware, and
    # a glibc cache of the build machine is never mistaken for one.
    set_config "$cfg" LDSO_CACHE_SUPPORT n
    # Debian's compilers protect the stack by default.
    set_config "$cfg" UCLIBC_HAS_SSP y
    set_config "$cfg" KERNEL_HEADERS "\"$work/kernel-headers\""
    set_config "$cfg" CROSS_COMPILER_PREFIX "\"$triple-\""
    set_config "$cfg" RUNTIME_PREFIX '"/"'
    set_config "$cfg" DEVEL_PREFIX '"/usr/"'
    make -C "$src" ARCH=mips oldconfig < <(yes '') >/dev/null 2>&1 || die "uClibc-ng configuration failed"
    grep -q "^ARCH_WANTS_$( [ "$arch" = mips ] && echo BIG || echo LITTLE)_ENDIAN=y" "$cfg" \
        || die "uClibc-ng configuration lost the byte order"
    nice -n 10 make -C "$src" -j2 ARCH=mips all >"$work/build.log" 2>&1 \
        || { tail -30 "$work/build.log" >&2; die "uClibc-ng build for $arch failed"; }
    make -C "$src" ARCH=mips PREFIX="$out" install >>"$work/build.log" 2>&1 \
        || { tail -30 "$work/build.log" >&2; die "uClibc-ng install for $arch failed"; }
    copy_kernel_headers "$triple" "$out/usr/include"
}

build_musl() {
    local arch=$1 out=$2 work=$3 triple=$1-linux-gnu src
    (cd "$work" && zv_apt_locked apt-get source -q musl >/dev/null 2>&1) || die "apt-get source musl failed"
    src=$(ls -d "$work"/musl-[0-9]*/ | head -1)
    [ -n "$src" ] || die "musl source not unpacked"
    (cd "$src" && ./configure --target="$triple" CROSS_COMPILE="$triple-" \
        --prefix=/usr --syslibdir=/lib --disable-wrapper >"$work/configure.log" 2>&1) \
        || { tail -30 "$work/configure.log" >&2; die "musl configure for $arch failed"; }
    nice -n 10 make -C "$src" -j2 >"$work/build.log" 2>&1 \
        || { tail -30 "$work/build.log" >&2; die "musl build for $arch failed"; }
    make -C "$src" DESTDIR="$out" install >>"$work/build.log" 2>&1 \
        || { tail -30 "$work/build.log" >&2; die "musl install for $arch failed"; }
    copy_kernel_headers "$triple" "$out/usr/include"
}

# root_path LIBC ARCH: prints the cache path (and needs the version known).
root_version() {
    case $1 in
        uclibc) pkg_version uclibc-source ;;
        musl) zv_source_version musl ;;
    esac
}

ensure_root() {
    local libc=$1 arch=$2 triple=$2-linux-gnu version dir key lock tmp
    case $libc in uclibc|musl) ;; *) die "unknown C library '$libc' (uclibc or musl)" ;; esac
    case $arch in mips|mipsel) ;; *) die "unknown architecture '$arch' (mips or mipsel)" ;; esac
    version=$(root_version "$libc")
    [ -n "$version" ] || die "cannot tell the $libc package version"
    dir=$ZV_ROOTS_CACHE/$libc-$version-$arch
    # Everything that shapes the root besides the library's own version.
    key="recipe=$(eval echo "\$RECIPE_$libc") gcc=$(pkg_version "gcc-12-$triple") headers=$(pkg_version "linux-libc-dev-$arch-cross")"
    if [ -f "$dir/.zv-root" ] && [ "$(cat "$dir/.zv-root")" = "$key" ]; then
        echo "$dir"
        return 0
    fi
    mkdir -p "$ZV_ROOTS_CACHE"
    lock=$ZV_ROOTS_CACHE/.$libc-$arch.lock
    exec 9>"$lock"
    flock 9
    if [ -f "$dir/.zv-root" ] && [ "$(cat "$dir/.zv-root")" = "$key" ]; then
        exec 9>&-
        echo "$dir"
        return 0
    fi
    log "building $libc $version for $arch"
    local start=$SECONDS
    tmp=$(mktemp -d "$ZV_ROOTS_CACHE/.build-$libc-$arch.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    mkdir -p "$tmp/root" "$tmp/work"
    "build_$libc" "$arch" "$tmp/root" "$tmp/work"
    echo "$key" > "$tmp/root/.zv-root"
    # A root built by an older recipe is moved aside and removed.
    if [ -e "$dir" ]; then
        mv "$dir" "$tmp/stale"
    fi
    mv "$tmp/root" "$dir"
    rm -rf "$tmp"
    trap - EXIT
    exec 9>&-
    log "built $dir in $((SECONDS - start)) s"
    echo "$dir"
}

main() {
    local pairs=("$@")
    if [ ${#pairs[@]} -eq 0 ]; then
        pairs=(uclibc mips uclibc mipsel musl mips musl mipsel)
    fi
    [ $(( ${#pairs[@]} % 2 )) -eq 0 ] || die "usage: $0 [LIBC ARCH]..."
    local i needs_musl= needs_uclibc=
    for ((i = 0; i < ${#pairs[@]}; i += 2)); do
        case ${pairs[i]} in
            musl) needs_musl=1 ;;
            uclibc) needs_uclibc=1 ;;
        esac
    done
    zv_require make gcc xz-utils dpkg-dev g++-mips-linux-gnu g++-mipsel-linux-gnu \
        linux-libc-dev-mips-cross linux-libc-dev-mipsel-cross
    [ -n "$needs_uclibc" ] && zv_require uclibc-source
    [ -n "$needs_musl" ] && zv_ensure_deb_src musl
    for ((i = 0; i < ${#pairs[@]}; i += 2)); do
        ensure_root "${pairs[i]}" "${pairs[i + 1]}"
    done
}

main "$@"
