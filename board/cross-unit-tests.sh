#!/bin/bash
# Cross-builds the daemon and its unit tests for one MIPS byte order with the
# release flags (warnings are errors) and runs the unit tests under qemu-user
# through CMAKE_CROSSCOMPILING_EMULATOR. System tests are left out of cross
# builds by tests/CMakeLists.txt. Installs its prerequisites when missing.
#
# Usage: board/cross-unit-tests.sh mips|mipsel [BUILDDIR]
#   BUILDDIR defaults to board/work/build-ARCH; set ZV_STATIC=ON to link
#   everything statically.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

arch=${1:-}
case $arch in
mips|mipsel) ;;
*) echo "usage: $0 mips|mipsel [BUILDDIR]" >&2; exit 2 ;;
esac
dir=${2:-$ZV_BOARD_WORK/build-$arch}
mkdir -p "$(dirname "$dir")"

zv_require cmake ninja-build "g++-$arch-linux-gnu" qemu-user-static googletest
zv_log "building for $arch in $dir"
zv_cross_build "$arch" "$dir" -DZV_BUILD_TESTS=ON -DZV_STATIC="${ZV_STATIC:-OFF}"

bin=$dir/zv_watchd
"$arch-linux-gnu-strip" -o "$dir/zv_watchd.stripped" "$bin"
size=$(stat -c %s "$dir/zv_watchd.stripped")
needed=$("$arch-linux-gnu-readelf" -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
zv_log "zv_watchd for $arch: $size bytes stripped; needs: ${needed:-nothing (static)}"
if [ "${ZV_STATIC:-OFF}" != ON ]; then
    [ "$needed" = "libc.so.6 " ] || zv_die "the daemon must need only the C library, it needs: $needed"
    [ "$size" -le 32768 ] || zv_die "the daemon is $size bytes stripped, more than 32 KiB"
fi

cd "$dir"
ctest --output-on-failure -L unit --timeout 120
