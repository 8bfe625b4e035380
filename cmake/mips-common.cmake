# Shared part of the MIPS toolchain files. The including file sets
# ZV_CROSS_TRIPLE (e.g. mips-linux-gnu) and ZV_QEMU_USER (qemu-mips-static)
# before including this one.
#
# By default Debian's cross compilers are used (g++-mips-linux-gnu,
# g++-mipsel-linux-gnu). A firmware SDK's own toolchain is selected with two
# settings, given either as -D options or as environment variables:
#
#   ZV_CROSS_PREFIX  path and prefix of the SDK's compilers, e.g.
#                    /opt/sdk/toolchain/bin/mips-unknown-linux-musl-
#                    (gcc and g++ are appended to it)
#   ZV_SYSROOT       the SDK's target root with the C library headers and
#                    libraries, e.g. /opt/sdk/staging/target-mips
#   ZV_CROSS_FLAGS   optional extra compile flags for the board's CPU,
#                    e.g. "-march=24kc -msoft-float"
#
# Toolchain files are read again for every try_compile; the settings are
# kept in the environment so those inner projects see the same compiler.

foreach(var ZV_CROSS_PREFIX ZV_SYSROOT ZV_CROSS_FLAGS)
  if(DEFINED ${var})
    set(ENV{${var}} "${${var}}")
  elseif(DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()

if(NOT ZV_CROSS_PREFIX)
  set(ZV_CROSS_PREFIX "${ZV_CROSS_TRIPLE}-")
endif()
if(NOT ZV_SYSROOT)
  set(ZV_SYSROOT "/usr/${ZV_CROSS_TRIPLE}")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER "${ZV_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${ZV_CROSS_PREFIX}g++")
if(ZV_CROSS_FLAGS)
  set(CMAKE_C_FLAGS_INIT "${ZV_CROSS_FLAGS}")
  set(CMAKE_CXX_FLAGS_INIT "${ZV_CROSS_FLAGS}")
endif()

# Debian's cross compilers know their own target directory; an SDK compiler
# may not, so it is handed the sysroot explicitly.
if(NOT ZV_SYSROOT STREQUAL "/usr/${ZV_CROSS_TRIPLE}")
  set(CMAKE_SYSROOT "${ZV_SYSROOT}")
endif()

set(CMAKE_FIND_ROOT_PATH "${ZV_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# add_test() and gtest_discover_tests() run the target programs through
# qemu-user; -L lets a dynamically linked program find the target's loader
# and C library.
find_program(ZV_QEMU_USER_PROGRAM "${ZV_QEMU_USER}")
if(ZV_QEMU_USER_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZV_QEMU_USER_PROGRAM};-L;${ZV_SYSROOT}")
endif()
