#!/bin/bash
# Runs the sandbox system tests (tests/system) against the big-endian daemon:
# both daemons (5 s and 100 ms tick) are cross-built statically for mips, the
# host build supplies the fixture program and the ctest entries, and ctest
# runs inside board/binfmt-sandbox.sh, so the MIPS daemon starts by path
# under qemu-user and is named zv_watchd as on the router.
#
# ZV_DAEMON_EMULATED=qemu-user is set for the tests: under qemu-user the
# watchdog ioctls never reach the kernel (ENOSYS), so a test that watches
# them with strace has nothing to see and should skip itself.
#
# Usage: board/mips-system-tests.sh [CTEST ARGS...]   (default: -L system -LE slow)
set -euo pipefail
. "$(dirname "$0")/lib.sh"

zv_require cmake ninja-build g++ g++-mips-linux-gnu qemu-user-static bubblewrap googletest \
    python3 strace iproute2 util-linux

host=$ZV_BOARD_WORK/build-host
mips=$ZV_BOARD_WORK/build-mips-system
mkdir -p "$ZV_BOARD_WORK"
zv_log "host build (fixture program, test list) in $host"
cmake -S "$ZV_SOURCE_DIR" -B "$host" -G Ninja -DZV_BUILD_TESTS=ON >"$host.configure.log" 2>&1 ||
    { cat "$host.configure.log" >&2; zv_die "host configure failed"; }
cmake --build "$host" -j"$(nproc)" >"$host.build.log" 2>&1 ||
    { tail -50 "$host.build.log" >&2; zv_die "host build failed"; }
zv_log "static big-endian daemons in $mips"
ZV_TARGETS="zv_watchd zv_watchd_fast" zv_cross_build mips "$mips" -DZV_STATIC=ON -DZV_BUILD_TESTS=ON

[ $# -gt 0 ] || set -- -L system -LE slow
exec "$ZV_BOARD_DIR/binfmt-sandbox.sh" --arch mips -- env \
    ZV_DAEMON="$mips/zv_watchd" ZV_DAEMON_FAST="$mips/fast/zv_watchd" ZV_DAEMON_EMULATED=qemu-user \
    ctest --test-dir "$host" --output-on-failure "$@"
