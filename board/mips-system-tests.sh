#!/bin/bash
# Runs the sandbox system tests (tests/system) against the big-endian daemon
# built for uClibc-ng, dynamically linked as a firmware ships it: both daemons
# (5 s and 100 ms tick) are cross-built with cmake/mips-linux-uclibc.cmake,
# the host build supplies the fixture program and the ctest entries, and
# ctest runs inside board/binfmt-sandbox.sh with the uClibc-ng root as the
# daemon's /lib (ZV_TARGET_ROOT), so the MIPS daemon starts by path under
# qemu-user and is named zv_watchd as on the router.
#
# ZV_MIPS_LIBC=musl runs them against the musl daemon instead (it passes
# them too; CI runs uClibc-ng, the router's C library).
#
# Products already built elsewhere in the same run are taken as they are:
#   ZV_HOST_BUILD        a host build tree with tests (fixture, ctest entries)
#   ZV_MIPS_DAEMON       the big-endian daemon of that C library, 5 s tick
#   ZV_MIPS_DAEMON_FAST  the same with the 100 ms tick
# Missing ones are built under board/work.
#
# ZV_DAEMON_EMULATED=qemu-user is set for the tests: under qemu-user the
# watchdog ioctls never reach the kernel (ENOSYS), so a test that watches
# them with strace has nothing to see and should skip itself.
#
# Usage: board/mips-system-tests.sh [CTEST ARGS...]   (default: -L system -LE slow)
set -euo pipefail
. "$(dirname "$0")/lib.sh"

zv_require cmake ninja-build g++ g++-mips-linux-gnu qemu-user-static bubblewrap googletest \
    python3 strace iproute2 util-linux busybox

mkdir -p "$ZV_BOARD_WORK"
host=${ZV_HOST_BUILD:-}
if [ -z "$host" ]; then
    host=$ZV_BOARD_WORK/build-host
    zv_log "host build (fixture program, test list) in $host"
    cmake -S "$ZV_SOURCE_DIR" -B "$host" -G Ninja -DZV_BUILD_TESTS=ON >"$host.configure.log" 2>&1 ||
        { cat "$host.configure.log" >&2; zv_die "host configure failed"; }
    cmake --build "$host" -j2 >"$host.build.log" 2>&1 ||
        { tail -50 "$host.build.log" >&2; zv_die "host build failed"; }
fi
[ -f "$host/CTestTestfile.cmake" ] || zv_die "$host is not a host build with tests"

libc=${ZV_MIPS_LIBC:-uclibc}
case $libc in
uclibc) loader='/lib/ld-uClibc.so.*' ;;
musl) loader='/lib/ld-musl-mips.so.1' ;;
*) zv_die "ZV_MIPS_LIBC is uclibc or musl, not $libc" ;;
esac
root=$("$ZV_SOURCE_DIR/scripts/target-roots.sh" "$libc" mips) || zv_die "no $libc root for mips"
daemon=${ZV_MIPS_DAEMON:-}
fast=${ZV_MIPS_DAEMON_FAST:-}
if [ -z "$daemon" ] || [ -z "$fast" ]; then
    mips=$ZV_BOARD_WORK/build-mips-$libc
    zv_log "big-endian $libc daemons in $mips"
    ZV_LIBC=$libc ZV_TARGETS="zv_watchd zv_watchd_fast" zv_cross_build mips "$mips" -DZV_BUILD_TESTS=ON
    daemon=$mips/zv_watchd
    fast=$mips/fast/zv_watchd
fi
# ctest runs the scenarios from its own directories.
daemon=$(realpath "$daemon") fast=$(realpath "$fast") host=$(realpath "$host")
interp=$(mips-linux-gnu-readelf -lW "$daemon" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
# shellcheck disable=SC2254
case $interp in
$loader) ;;
*) zv_die "$daemon is not a dynamically linked $libc program (interpreter: ${interp:-none})" ;;
esac

[ $# -gt 0 ] || set -- -L system -LE slow
ZV_TARGET_ROOT=$root exec "$ZV_BOARD_DIR/binfmt-sandbox.sh" --arch mips -- env \
    ZV_DAEMON="$daemon" ZV_DAEMON_FAST="$fast" ZV_DAEMON_EMULATED=qemu-user \
    ctest --test-dir "$host" --output-on-failure "$@"
