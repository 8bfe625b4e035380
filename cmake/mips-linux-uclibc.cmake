# Big-endian MIPS (o32, MIPS32r2), the byte order of most Atheros-based
# routers, with uClibc-ng. Usage:
#   cmake -S . -B build-mips-uclibc -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-uclibc.cmake
# See mips-common.cmake for building with a firmware SDK's toolchain.
set(ZV_ARCH mips)
set(ZV_LIBC uclibc)
set(ZV_CROSS_TRIPLE mips-linux-gnu)
set(ZV_QEMU_USER qemu-mips-static)
include("${CMAKE_CURRENT_LIST_DIR}/mips-common.cmake")
