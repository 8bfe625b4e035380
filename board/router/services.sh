# The router's real services, built from Debian's source packages with
# Debian's cross compiler against the uClibc-ng target root, as a firmware
# SDK builds its packages; sourced after board/lib.sh, not run.
#
#   dropbear  SSH server and dropbearkey: no zlib, no PAM, no lastlog/utmp/
#             wtmp, no X11 forwarding, public-key login only (no crypt())
#   dnsmasq   DNS forwarder: upstream defaults (no D-Bus, no IDN, no
#             conntrack, no DNSSEC), without DHCP, TFTP, the lease script,
#             the authoritative mode, ipset/nftset, inotify, loop detection
#             and dump files, which the board does not use
#
# Each is cached like the board's kernel (zv_cached), in
# $ZV_SERVICES_CACHE (default /var/cache/zv_watchd/services) as
# NAME-ARCH-HASH, keyed on the source package version (Debian's patches are
# applied), the cross compiler, the target root and this recipe.

ZV_ROUTER_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ZV_SERVICES_CACHE=${ZV_SERVICES_CACHE:-/var/cache/zv_watchd/services}

# Bumped whenever a service's options or the way it is built change.
ZV_DROPBEAR_RECIPE=1
ZV_DNSMASQ_RECIPE=1

ZV_DNSMASQ_COPTS="-DNO_DHCP -DNO_DHCP6 -DNO_TFTP -DNO_SCRIPT -DNO_AUTH -DNO_IPSET -DNO_NFTSET -DNO_INOTIFY -DNO_LOOP -DNO_DUMPFILE"

# zv_unpack_source PACKAGE VERSION DIR: downloads the source package and
# unpacks it with Debian's patches applied; prints the source tree.
zv_unpack_source() {
    (cd "$3" && zv_apt_locked apt-get source --download-only -q "$1=$2" >/dev/null 2>&1) ||
        zv_die "download of the $1 source failed"
    (cd "$3" && dpkg-source -x --no-check "$1"_*.dsc "$1-src" >/dev/null 2>&1) ||
        zv_die "unpacking the $1 source failed"
    rm -f "$3/$1"_*
    echo "$3/$1-src"
}

zv_build_dropbear_into() {
    local out=$1 src
    zv_log "downloading the dropbear source package $zv_dropbear_version"
    src=$(zv_unpack_source dropbear "$zv_dropbear_version" "$out")
    cat > "$src/localoptions.h" <<'EOF'
/* The router's dropbear: keys only, no X11, the firmware's search path. */
#define DROPBEAR_SVR_PASSWORD_AUTH 0
#define DROPBEAR_X11FWD 0
#define DEFAULT_PATH "/usr/sbin:/usr/bin:/sbin:/bin"
EOF
    zv_log "building dropbear for $zv_arch against $ZV_ROOT"
    (cd "$src" && CC="$ZV_ROUTER_DIR/cross-cc.sh" CFLAGS=-Os LDFLAGS= \
        ./configure --host="$zv_arch-linux-gnu" --prefix=/usr --disable-harden --disable-zlib \
        --disable-pam --disable-lastlog --disable-utmp --disable-utmpx --disable-wtmp \
        --disable-wtmpx --disable-loginfunc --disable-pututline --disable-pututxline \
        --enable-bundled-libtom >"$out/dropbear-configure.log" 2>&1) ||
        { tail -30 "$out/dropbear-configure.log" >&2; zv_die "dropbear configure failed"; }
    nice -n 10 make -C "$src" -j2 PROGRAMS="dropbear dropbearkey" >"$out/dropbear-build.log" 2>&1 ||
        { tail -30 "$out/dropbear-build.log" >&2; zv_die "dropbear build failed"; }
    mkdir -p "$out/usr/sbin" "$out/usr/bin"
    "$zv_arch-linux-gnu-strip" -o "$out/usr/sbin/dropbear" "$src/dropbear"
    "$zv_arch-linux-gnu-strip" -o "$out/usr/bin/dropbearkey" "$src/dropbearkey"
    rm -rf "$src"
}

zv_build_dnsmasq_into() {
    local out=$1 src
    zv_log "downloading the dnsmasq source package $zv_dnsmasq_version"
    src=$(zv_unpack_source dnsmasq "$zv_dnsmasq_version" "$out")
    # The root's uClibc-ng has no IPv6, so it installs no netinet/ip6.h and
    # icmp6.h, which dnsmasq includes whatever its options: they come from
    # the same uClibc-ng source; in6addr_any from compat/uclibc-noipv6.h.
    mkdir -p "$out/inc"
    tar -xJf /usr/src/uClibc-ng-*.tar.xz -C "$out/inc" --strip-components=2 \
        --wildcards '*/include/netinet/ip6.h' '*/include/netinet/icmp6.h' ||
        zv_die "netinet/ip6.h not in the uClibc-ng source"
    zv_log "building dnsmasq for $zv_arch against $ZV_ROOT"
    nice -n 10 make -C "$src" -j2 \
        CC="$ZV_ROUTER_DIR/cross-cc.sh -D_GNU_SOURCE -I$out/inc -include $ZV_ROUTER_DIR/compat/uclibc-noipv6.h" \
        CFLAGS=-Os LDFLAGS= \
        COPTS="$ZV_DNSMASQ_COPTS" PKG_CONFIG=false >"$out/dnsmasq-build.log" 2>&1 ||
        { tail -30 "$out/dnsmasq-build.log" >&2; zv_die "dnsmasq build failed"; }
    mkdir -p "$out/usr/sbin"
    "$zv_arch-linux-gnu-strip" -o "$out/usr/sbin/dnsmasq" "$src/src/dnsmasq"
    rm -rf "$src" "$out/inc"
}

# zv_router_services ARCH: builds (or finds) both services for ARCH against
# the uClibc-ng root; sets ZV_ROOT, ZV_DROPBEAR and ZV_DNSMASQ (product
# directories with usr/sbin, usr/bin).
zv_router_services() {
    zv_arch=$1
    zv_require make gcc "gcc-$zv_arch-linux-gnu" dpkg-dev bzip2 xz-utils uclibc-source
    ZV_ROOT=$("$ZV_SOURCE_DIR/scripts/target-roots.sh" uclibc "$zv_arch" | tail -1) ||
        zv_die "no uClibc-ng root for $zv_arch"
    export ZV_ROOT ZV_TRIPLE=$zv_arch-linux-gnu
    zv_ensure_deb_src dropbear
    zv_ensure_deb_src dnsmasq
    zv_dropbear_version=$(zv_source_version dropbear)
    zv_dnsmasq_version=$(zv_source_version dnsmasq)
    [ -n "$zv_dropbear_version" ] && [ -n "$zv_dnsmasq_version" ] ||
        zv_die "no versions of the dropbear / dnsmasq sources known to apt"
    local common
    common="gcc-$zv_arch-linux-gnu $(zv_cross_gcc_version "$zv_arch")
root $ZV_ROOT $(cat "$ZV_ROOT/.zv-root" 2>/dev/null)
build files $(cat "$ZV_ROUTER_DIR/cross-cc.sh" "$ZV_ROUTER_DIR/compat"/* | sha256sum | cut -c1-16)"
    ZV_BOARD_CACHE=$ZV_SERVICES_CACHE zv_cached "dropbear-$zv_arch" "recipe $ZV_DROPBEAR_RECIPE
dropbear source $zv_dropbear_version
$common" zv_build_dropbear_into
    ZV_DROPBEAR=$ZV_CACHED
    ZV_BOARD_CACHE=$ZV_SERVICES_CACHE zv_cached "dnsmasq-$zv_arch" "recipe $ZV_DNSMASQ_RECIPE
dnsmasq source $zv_dnsmasq_version
COPTS $ZV_DNSMASQ_COPTS
$common" zv_build_dnsmasq_into
    ZV_DNSMASQ=$ZV_CACHED
}
