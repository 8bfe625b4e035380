# Included by mips-common.cmake when a compiler built for glibc (Debian's
# mips-linux-gnu-gcc) builds against a uClibc-ng or musl root (ZV_SYSROOT,
# laid out as the C library's own `make install` leaves it, and so as
# scripts/target-roots.sh and firmware SDKs have it: usr/include with the
# kernel headers, usr/lib with crt files and libc, lib/ with the loader).
#
# That layout names files by their path on the target: uClibc-ng's
# usr/lib/libc.so is a linker script naming /lib/libc.so.1,
# /usr/lib/uclibc_nonshared.a and /lib/ld-uClibc.so.1, and musl's loader is a
# link to /usr/lib/libc.so. The link is given --sysroot=ROOT, so ld looks for
# the absolute names of a script found inside the root inside the root too.
#
# The compiler is kept away from everything of its own that belongs to glibc:
#  - headers: -nostdinc, then libstdc++'s headers (header-only parts only;
#    the daemon links no libstdc++), a features.h that supplies what
#    libstdc++'s glibc configuration asks of it, gcc's own headers, the root;
#  - linking: -nostdlib and --sysroot, the root's start files around gcc's
#    crtbegin/crtend, the root's libc, libgcc for the arithmetic helpers, and
#    the root's loader as interpreter.

set(_zv_root "${ZV_SYSROOT}")
if(ZV_LIBC STREQUAL "uclibc")
  set(_zv_name "uClibc-ng")
else()
  set(_zv_name "musl")
endif()
foreach(f usr/include/features.h usr/lib/crt1.o usr/lib/crti.o usr/lib/crtn.o)
  if(NOT EXISTS "${_zv_root}/${f}")
    message(FATAL_ERROR "ZV_SYSROOT=${_zv_root} is not a ${_zv_name} target root: ${f} is missing")
  endif()
endforeach()

if(ZV_LIBC STREQUAL "uclibc")
  file(GLOB _zv_loader RELATIVE "${_zv_root}/lib" "${_zv_root}/lib/ld-uClibc.so.[0-9]")
else()
  file(GLOB _zv_loader RELATIVE "${_zv_root}/lib" "${_zv_root}/lib/ld-musl-*.so.1")
endif()
if(NOT _zv_loader)
  message(FATAL_ERROR "ZV_SYSROOT=${_zv_root} has no ${_zv_name} loader in lib/")
endif()
# uClibc-ng installs ld-uClibc.so.1 and an older name .so.0 for it.
list(SORT _zv_loader COMPARE NATURAL)
list(GET _zv_loader -1 _zv_loader)
set(ZV_LIBC_LOADER "/lib/${_zv_loader}")

foreach(q include crtbegin.o crtbeginT.o crtend.o)
  execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-file-name=${q}
    OUTPUT_VARIABLE _zv_gcc_${q} OUTPUT_STRIP_TRAILING_WHITESPACE)
endforeach()
execute_process(COMMAND "${CMAKE_C_COMPILER}" -dumpversion
  OUTPUT_VARIABLE _zv_gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${CMAKE_C_COMPILER}" -dumpmachine
  OUTPUT_VARIABLE _zv_gcc_machine OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_zv_gcc_prefix "${_zv_gcc_include}/../../../../.." ABSOLUTE)
set(_zv_cxx_include "${_zv_gcc_prefix}/${_zv_gcc_machine}/include/c++/${_zv_gcc_version}")
if(NOT EXISTS "${_zv_cxx_include}/cstddef")
  # Debian's cross compilers keep libstdc++'s headers under /usr/<triple>.
  set(_zv_cxx_include "/usr/${_zv_gcc_machine}/include/c++/${_zv_gcc_version}")
endif()

set(_zv_compat "${CMAKE_CURRENT_LIST_DIR}/libc-compat")
set(_zv_c_inc "-nostdinc -isystem ${_zv_compat} -isystem ${_zv_gcc_include} -isystem ${_zv_root}/usr/include")
set(_zv_cxx_inc "-nostdinc -isystem ${_zv_compat} -isystem ${_zv_cxx_include} -isystem ${_zv_cxx_include}/${_zv_gcc_machine} -isystem ${_zv_gcc_include} -isystem ${_zv_root}/usr/include")
if(ZV_LIBC STREQUAL "uclibc")
  string(APPEND _zv_cxx_inc " -include ${_zv_compat}/uclibc-cxx.h")
endif()
# Position-dependent code: smaller on MIPS, and the start files below are the
# ones for it. (The toolchain file is read more than once: set, not append.)
set(CMAKE_C_FLAGS_INIT "${ZV_CROSS_FLAGS} ${_zv_c_inc} -fno-pie")
set(CMAKE_CXX_FLAGS_INIT "${ZV_CROSS_FLAGS} ${_zv_cxx_inc} -fno-pie")

set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-nostdlib -no-pie -L${_zv_root}/usr/lib -L${_zv_root}/lib -Wl,-rpath-link,${_zv_root}/lib")
if(ZV_STATIC)
  set(_zv_begin "--sysroot=${_zv_root} ${_zv_root}/usr/lib/crt1.o ${_zv_root}/usr/lib/crti.o ${_zv_gcc_crtbeginT.o}")
else()
  set(_zv_begin "--sysroot=${_zv_root} -Wl,--dynamic-linker=${ZV_LIBC_LOADER} ${_zv_root}/usr/lib/crt1.o ${_zv_root}/usr/lib/crti.o ${_zv_gcc_crtbegin.o}")
endif()
set(_zv_end "-Wl,--start-group -lc -lgcc -Wl,--end-group ${_zv_gcc_crtend.o} ${_zv_root}/usr/lib/crtn.o")
# The start files go before the objects and the C library after everything,
# so the link rule itself carries them (CMake's own checks link this way too).
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
    "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> ${_zv_begin} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${_zv_end}")
endforeach()
