#!/usr/bin/env bash
# The observation phase at 1,000 processes on the emulated big-endian board:
# seven walks of the table (the cycle as it was) against one walk (the
# daemon's observe_phase) and one bare walk. Run by hand, as root; never part
# of ctest.
#
#   bench/board-cycle.sh [TOTAL [ROUNDS]]
#
# Builds bench/src/board_cycle.cpp statically for big-endian MIPS (glibc,
# Debian's cross compiler), packs it as the only program of an initramfs
# (/init, /dev/console, /proc), and boots the board's big-endian Malta kernel
# (the cache of board/lib.sh; built there the first time, about 10 minutes)
# in qemu-system-mips without any network. The guest prints RESULT lines on
# its console; they are copied to bench/results/board-cycle.txt.
set -euo pipefail

BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$BENCH/.." && pwd)
BUILD=${ZV_BENCH_BUILD:-$SRC/build-bench}/board-mips
TOTAL=${1:-1000}
ROUNDS=${2:-15}
DEADLINE=900

. "$SRC/board/lib.sh"
zv_require cmake make g++-mips-linux-gnu qemu-system-mips cpio
zv_build_kernel mips  # sets ZV_KERNEL

mkdir -p "$BUILD"
cmake -S "$BENCH" -B "$BUILD/build" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/mips-linux-gnu.cmake" >"$BUILD/configure.log" 2>&1 ||
    { cat "$BUILD/configure.log" >&2; zv_die "configuring the mips bench failed"; }
cmake --build "$BUILD/build" -j2 --target board_cycle >"$BUILD/build.log" 2>&1 ||
    { tail -30 "$BUILD/build.log" >&2; zv_die "building board_cycle failed"; }

root=$BUILD/initramfs
rm -rf "$root"
mkdir -p "$root/dev" "$root/proc"
mips-linux-gnu-strip -o "$root/init" "$BUILD/build/board_cycle"
mknod -m 600 "$root/dev/console" c 5 1
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -9) >"$BUILD/initramfs.gz"

console=$BUILD/console.txt
zv_log "booting the board: $TOTAL processes, $ROUNDS rounds"
timeout -k 5 "$DEADLINE" qemu-system-mips -M malta -m 256 \
    -kernel "$ZV_KERNEL" -initrd "$BUILD/initramfs.gz" \
    -append "console=ttyS0 panic=-1 zv.total=$TOTAL zv.rounds=$ROUNDS" \
    -nic none -vga none -display none -monitor none -serial "file:$console" -no-reboot \
    </dev/null || true
tr -d '\r' <"$console" | grep '^RESULT' >"$BUILD/results.txt" || true
grep -q '^RESULT done' "$BUILD/results.txt" || { tail -30 "$console" >&2; zv_die "the guest did not finish"; }
{
    printf '# bench/board-cycle.sh %s %s on %s; kernel %s\n' "$TOTAL" "$ROUNDS" \
        "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(basename "$(dirname "$ZV_KERNEL")")"
    cat "$BUILD/results.txt"
} >"$BENCH/results/board-cycle.txt"
cat "$BENCH/results/board-cycle.txt"
