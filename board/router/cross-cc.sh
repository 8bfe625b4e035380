#!/bin/sh
# A C compiler for the router's services: Debian's glibc cross compiler
# (mips-linux-gnu-gcc, or mipsel-) kept away from glibc and pointed at a
# uClibc-ng target root, as cmake/libc-root.cmake does for the daemon.
#
#   ZV_ROOT=/var/cache/zv_watchd/roots/uclibc-...-mips \
#   ZV_TRIPLE=mips-linux-gnu  board/router/cross-cc.sh [gcc arguments]
#
# Compiling (-c, -S, -E, -M): -nostdinc with the compat headers, gcc's own
# headers and the root's usr/include. Linking: -nostdlib with the root's start
# files around gcc's crtbegin/crtend, the root's C library and libgcc, the
# root's loader as interpreter, and --sysroot so that a libc.so linker script
# naming its members by absolute path resolves inside the root.
set -e
: "${ZV_ROOT:?ZV_ROOT names the target root}"
triple=${ZV_TRIPLE:-mips-linux-gnu}
gcc=$triple-gcc
here=$(cd "$(dirname "$0")" && pwd)
compat=$here/../../cmake/libc-compat

link=1
for a in "$@"; do
    case $a in
    -c|-S|-E|-M|-MM) link= ;;
    esac
done

inc="-nostdinc -isystem $compat -isystem $($gcc -print-file-name=include) -isystem $ZV_ROOT/usr/include"
if [ -z "$link" ]; then
    # shellcheck disable=SC2086
    exec "$gcc" $inc -fno-pie "$@"
fi

loader=$(cd "$ZV_ROOT/lib" && ls ld-uClibc.so.[0-9] | sort -V | tail -1)
# shellcheck disable=SC2086
exec "$gcc" $inc -fno-pie -no-pie -nostdlib --sysroot="$ZV_ROOT" \
    -L"$ZV_ROOT/usr/lib" -L"$ZV_ROOT/lib" -Wl,-rpath-link,"$ZV_ROOT/lib" \
    -Wl,--dynamic-linker=/lib/"$loader" \
    "$ZV_ROOT/usr/lib/crt1.o" "$ZV_ROOT/usr/lib/crti.o" "$($gcc -print-file-name=crtbegin.o)" \
    "$@" \
    -Wl,--start-group -lc -lgcc -Wl,--end-group \
    "$($gcc -print-file-name=crtend.o)" "$ZV_ROOT/usr/lib/crtn.o"
