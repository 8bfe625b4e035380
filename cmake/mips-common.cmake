# Shared part of the MIPS toolchain files. The including file sets
# ZV_ARCH (mips or mipsel), ZV_LIBC (glibc, uclibc or musl), ZV_CROSS_TRIPLE
# (the triple of Debian's cross compilers, e.g. mips-linux-gnu) and
# ZV_QEMU_USER (qemu-mips-static) before including this one.
#
# By default Debian's cross compilers are used (g++-mips-linux-gnu,
# g++-mipsel-linux-gnu). A firmware SDK's own toolchain is selected with two
# settings, given either as -D options or as environment variables:
#
#   ZV_CROSS_PREFIX  path and prefix of the SDK's compilers, e.g.
#                    /opt/sdk/toolchain/bin/mips-unknown-linux-musl-
#                    (gcc and g++ are appended to it)
#   ZV_SYSROOT       the SDK's target root with the C library headers and
#                    libraries, e.g. /opt/sdk/staging/target-mips; for
#                    uClibc-ng and musl it defaults to the root that
#                    scripts/target-roots.sh built (in $ZV_ROOTS_CACHE,
#                    default /var/cache/zv_watchd/roots). A root as the C
#                    library's own `make install` lays it out, linker
#                    scripts and links naming absolute paths on the target
#                    included, is used as it is.
#   ZV_CROSS_FLAGS   optional extra compile flags for the board's CPU,
#                    e.g. "-march=24kc -msoft-float"
#
# Toolchain files are read again for every try_compile; the settings are
# kept in the environment so those inner projects see the same compiler.

foreach(var ZV_CROSS_PREFIX ZV_SYSROOT ZV_CROSS_FLAGS ZV_STATIC)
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
  if(ZV_LIBC STREQUAL "glibc")
    set(ZV_SYSROOT "/usr/${ZV_CROSS_TRIPLE}")
  else()
    # scripts/target-roots.sh keeps its roots as <libc>-<version>-<arch>.
    set(_zv_cache "$ENV{ZV_ROOTS_CACHE}")
    if(NOT _zv_cache)
      set(_zv_cache /var/cache/zv_watchd/roots)
    endif()
    file(GLOB _zv_roots LIST_DIRECTORIES true "${_zv_cache}/${ZV_LIBC}-*-${ZV_ARCH}")
    if(NOT _zv_roots)
      message(FATAL_ERROR "No ${ZV_LIBC} target root for ${ZV_ARCH}: build one with "
        "'scripts/target-roots.sh ${ZV_LIBC} ${ZV_ARCH}' or give an SDK's root with -DZV_SYSROOT=DIR")
    endif()
    list(SORT _zv_roots COMPARE NATURAL)
    list(GET _zv_roots -1 ZV_SYSROOT)
    set(ENV{ZV_SYSROOT} "${ZV_SYSROOT}")
  endif()
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER "${ZV_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${ZV_CROSS_PREFIX}g++")
set(CMAKE_C_FLAGS_INIT "${ZV_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZV_CROSS_FLAGS}")

# A compiler built for glibc (Debian's) compiling against uClibc-ng or musl
# is kept away from its own headers, start files and libraries and given the
# root's instead; see zv_libc_root_flags below. A compiler of the root's own
# C library (an SDK's) only needs to be told where the root is.
set(_zv_wrap OFF)
if(NOT ZV_LIBC STREQUAL "glibc")
  execute_process(COMMAND "${CMAKE_C_COMPILER}" -dumpmachine
    OUTPUT_VARIABLE _zv_machine OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _zv_rc)
  if(NOT _zv_rc EQUAL 0)
    message(FATAL_ERROR "${CMAKE_C_COMPILER} does not run (ZV_CROSS_PREFIX=${ZV_CROSS_PREFIX})")
  endif()
  if(_zv_machine MATCHES "-gnu")
    set(_zv_wrap ON)
  endif()
endif()

if(_zv_wrap)
  include("${CMAKE_CURRENT_LIST_DIR}/libc-root.cmake")
elseif(NOT ZV_SYSROOT STREQUAL "/usr/${ZV_CROSS_TRIPLE}")
  # Debian's cross compilers know their own target directory; an SDK
  # compiler may not, so it is handed the sysroot explicitly.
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
  # qemu looks the loader up under -L, but the kernel follows an absolute
  # link there (musl's /lib/ld-musl-*.so.1 -> /usr/lib/libc.so) on the build
  # machine. Such a root gets a view in the build tree: lib/ holds links to
  # its files as found inside the root, usr/ is the root's.
  file(GLOB _zv_libs "${ZV_SYSROOT}/lib/*")
  set(_zv_qemu_root "${ZV_SYSROOT}")
  foreach(f IN LISTS _zv_libs)
    if(IS_SYMLINK "${f}")
      file(READ_SYMLINK "${f}" _zv_link)
      if(_zv_link MATCHES "^/")
        set(_zv_qemu_root "${CMAKE_BINARY_DIR}/CMakeFiles/zv-qemu-root")
        break()
      endif()
    endif()
  endforeach()
  if(NOT _zv_qemu_root STREQUAL ZV_SYSROOT)
    include("${CMAKE_CURRENT_LIST_DIR}/root-path.cmake")
    file(MAKE_DIRECTORY "${_zv_qemu_root}/lib")
    file(CREATE_LINK "${ZV_SYSROOT}/usr" "${_zv_qemu_root}/usr" SYMBOLIC)
    foreach(f IN LISTS _zv_libs)
      get_filename_component(_zv_name "${f}" NAME)
      zv_root_path("${ZV_SYSROOT}" "/lib/${_zv_name}" _zv_file)
      file(CREATE_LINK "${_zv_file}" "${_zv_qemu_root}/lib/${_zv_name}" SYMBOLIC)
    endforeach()
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZV_QEMU_USER_PROGRAM};-L;${_zv_qemu_root}")
endif()
