# Little-endian MIPS (o32, MIPS32r2), with uClibc-ng. Usage:
#   cmake -S . -B build-mipsel-uclibc -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-uclibc.cmake
# See mips-common.cmake for building with a firmware SDK's toolchain.
set(ZV_ARCH mipsel)
set(ZV_LIBC uclibc)
set(ZV_CROSS_TRIPLE mipsel-linux-gnu)
set(ZV_QEMU_USER qemu-mipsel-static)
include("${CMAKE_CURRENT_LIST_DIR}/mips-common.cmake")
