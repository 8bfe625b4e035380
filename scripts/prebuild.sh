#!/bin/bash
# Builds, or finds in the cache, every product the matrix and board stages
# take from /var/cache/zv_watchd: the four C-library roots, the emulator,
# the kernel and busybox of each byte order and the router's services for
# each. None of them depends on this tree, so a cold run
# starts this as soon as the machine is set up and lets it run beside the
# stages before them, at a lower priority (scripts/test.sh does).
#
# Every product is built under its cache lock, as the stages build them: a
# stage that needs one still being built here waits for it, and one built
# here is simply found there. A product that fails here is not fatal: the
# stage that needs it builds it again and reports the failure.
#
# Usage: scripts/prebuild.sh [SUMMARY_FILE]
# Prints a line per product (wall and CPU time); with SUMMARY_FILE, also
# writes "NAME|WALL_S|CPU_S|ok/FAILED" lines there, and a last line
# "(all)|WALL_S|CPU_S|ok/FAILED" once it is done.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
summary=${1:-/dev/null}
: > "$summary"
tck=$(getconf CLK_TCK)
failed=0
started=$SECONDS

# The CPU time, in hundredths of a second, of this shell's finished children.
children_cpu() {
    local f
    read -ra f < /proc/$$/stat
    # utime and stime of the reaped children: fields 16 and 17 (the name,
    # "(bash)", has no blanks here).
    echo $(((f[15] + f[16]) * 100 / tck))
}

product() {
    local name=$1 start=$SECONDS cpu0 cpu rc
    shift
    cpu0=$(children_cpu)
    "$@" >"$log_dir/prebuild-$name.log" 2>&1
    rc=$?
    cpu=$(($(children_cpu) - cpu0))
    printf '[prebuild] %-18s %4d s wall, %4d.%02d s CPU  %s\n' "$name" $((SECONDS - start)) \
        $((cpu / 100)) $((cpu % 100)) "$([ $rc -eq 0 ] && echo ok || echo "FAILED (log: $log_dir/prebuild-$name.log)")"
    echo "$name|$((SECONDS - start))|$((cpu / 100))|$([ $rc -eq 0 ] && echo ok || echo FAILED)" >> "$summary"
    [ $rc -eq 0 ] || failed=$((failed + 1))
}

# Each in a shell of its own: the board helpers exit on a failure.
board() { bash -c '. "$1/board/lib.sh" && shift && "$@"' _ "$root" "$@"; }
services() { bash -c '. "$1/board/lib.sh" && . "$1/board/router/services.sh" && zv_router_services "$2"' _ "$root" "$1"; }

log_dir=${ZV_BOARD_WORK:-$root/board/work}
mkdir -p "$log_dir"
cpu_start=$(children_cpu)
# In the order the runs need them: the routers' runs start first (beside
# the build and sanitize stages; the big-endian one, with the soak, is the
# longest), then the boards' guests, then the build matrix, which runs last.
product roots-uclibc "$root/scripts/target-roots.sh" uclibc mips uclibc mipsel
product emulator board zv_qemu
product kernel-be board zv_build_kernel mips
product busybox-be board zv_build_busybox mips
product services-mips services mips
product kernel-le board zv_build_kernel mipsel
product busybox-le board zv_build_busybox mipsel
product services-mipsel services mipsel
product roots-musl "$root/scripts/target-roots.sh" musl mips musl mipsel
cpu=$(($(children_cpu) - cpu_start))
echo "(all)|$((SECONDS - started))|$((cpu / 100))|$([ $failed -eq 0 ] && echo ok || echo FAILED)" >> "$summary"
printf '[prebuild] all products: %d s wall, %d s CPU, %d failed\n' $((SECONDS - started)) $((cpu / 100)) "$failed"
[ $failed -eq 0 ]
