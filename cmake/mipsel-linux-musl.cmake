# Little-endian MIPS (o32, MIPS32r2), with musl. Usage:
#   cmake -S . -B build-mipsel-musl -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-musl.cmake
# See mips-common.cmake for building with a firmware SDK's toolchain.
set(ZV_ARCH mipsel)
set(ZV_LIBC musl)
set(ZV_CROSS_TRIPLE mipsel-linux-gnu)
set(ZV_QEMU_USER qemu-mipsel-static)
include("${CMAKE_CURRENT_LIST_DIR}/mips-common.cmake")
