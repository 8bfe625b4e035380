# Checks, at configure time, that the compiler and target root chosen by a
# toolchain file produce programs of the C library the file is named after
# (ZV_LIBC: glibc, uclibc, musl). A glibc compiler given a uClibc-ng root, or
# an SDK root of another C library, otherwise builds a binary that only
# fails on the router.

include(CheckCXXSourceCompiles)
include("${CMAKE_CURRENT_LIST_DIR}/root-path.cmake")

if(ZV_LIBC STREQUAL "uclibc")
  set(_zv_libc_name "uClibc-ng")
  set(_zv_libc_test "defined(__UCLIBC__)")
  set(_zv_interp_regex "^/lib/ld-uClibc\\.so\\.[0-9]+$")
elseif(ZV_LIBC STREQUAL "musl")
  # musl announces itself by no macro; it is the one that is neither.
  set(_zv_libc_name "musl")
  set(_zv_libc_test "!defined(__GLIBC__) && !defined(__UCLIBC__)")
  set(_zv_interp_regex "^/lib/ld-musl-mips(el)?(-sf)?\\.so\\.1$")
elseif(ZV_LIBC STREQUAL "glibc")
  set(_zv_libc_name "glibc")
  set(_zv_libc_test "defined(__GLIBC__) && !defined(__UCLIBC__)")
  set(_zv_interp_regex "^/lib(32|64)?/ld(-linux-mipsn8)?\\.so\\.1$")
else()
  message(FATAL_ERROR "ZV_LIBC=${ZV_LIBC}: expected glibc, uclibc or musl")
endif()

set(_zv_where "compiler ${CMAKE_CXX_COMPILER}, root ${ZV_SYSROOT}")

# 0. What the root itself holds, told by its loader or its headers.
set(_zv_root_libc "")
file(GLOB _zv_found "${ZV_SYSROOT}/lib/ld-uClibc.so.*" "${ZV_SYSROOT}/usr/include/bits/uClibc_config.h")
if(_zv_found)
  set(_zv_root_libc "uClibc-ng")
endif()
file(GLOB _zv_found "${ZV_SYSROOT}/lib/ld-musl-*.so.1")
if(_zv_found)
  set(_zv_root_libc "musl")
endif()
file(GLOB _zv_found "${ZV_SYSROOT}/lib/libc.so.6" "${ZV_SYSROOT}/include/gnu/libc-version.h"
  "${ZV_SYSROOT}/usr/include/gnu/libc-version.h")
if(_zv_found AND NOT _zv_root_libc)
  set(_zv_root_libc "glibc")
endif()
if(_zv_root_libc AND NOT _zv_root_libc STREQUAL _zv_libc_name)
  message(FATAL_ERROR "This toolchain file builds for ${_zv_libc_name}, but ZV_SYSROOT=${ZV_SYSROOT} "
    "is a ${_zv_root_libc} root. Use the toolchain file of the root's C library "
    "(cmake/<arch>-linux-uclibc.cmake, -musl or -gnu).")
endif()

# 1a. The compiler must read the C library's headers from the root, not from
#     a directory of its own.
file(REAL_PATH "${ZV_SYSROOT}" _zv_real_root)
set(_zv_probe_dir "${CMAKE_BINARY_DIR}/CMakeFiles/zv-libc-probe")
file(WRITE "${_zv_probe_dir}/headers.cpp" "#include <features.h>\n")
separate_arguments(_zv_cflags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
if(CMAKE_SYSROOT)
  list(APPEND _zv_cflags "--sysroot=${CMAKE_SYSROOT}")
endif()
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" ${_zv_cflags} -M "${_zv_probe_dir}/headers.cpp"
  OUTPUT_VARIABLE _zv_deps ERROR_VARIABLE _zv_err RESULT_VARIABLE _zv_rc)
set(_zv_from_root OFF)
set(_zv_seen "")
string(REGEX MATCHALL "[^ \t\n\\]+/features\\.h" _zv_headers "${_zv_deps}")
foreach(h IN LISTS _zv_headers)
  get_filename_component(h "${h}" REALPATH)
  list(APPEND _zv_seen "${h}")
  string(FIND "${h}" "${_zv_real_root}/" _zv_at)
  if(_zv_at EQUAL 0)
    set(_zv_from_root ON)
  endif()
endforeach()
if(NOT _zv_rc EQUAL 0 OR NOT _zv_from_root)
  message(FATAL_ERROR "The compiler does not take its C library headers from ZV_SYSROOT=${ZV_SYSROOT} "
    "(it reads: ${_zv_seen}${_zv_err}). Its program would not be built against the root's "
    "${_zv_libc_name}.")
endif()

# 1b. The headers it reads are those of the C library named.
# The result is kept per compiler and root, so pointing ZV_SYSROOT elsewhere
# checks again.
string(MD5 _zv_key "${ZV_LIBC} ${CMAKE_CXX_COMPILER} ${ZV_SYSROOT} ${CMAKE_CXX_FLAGS}")
set(_zv_var ZV_LIBC_HEADERS_${_zv_key})
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles("
#include <cstddef>
#include <features.h>
#if !(${_zv_libc_test})
#error wrong C library
#endif
int main() { return 0; }" ${_zv_var})
unset(CMAKE_REQUIRED_QUIET)
if(NOT ${_zv_var})
  unset(${_zv_var} CACHE)
  message(FATAL_ERROR "This toolchain file builds for ${_zv_libc_name}, but the headers found "
    "are not ${_zv_libc_name}'s (${_zv_where}). Point ZV_SYSROOT at a ${_zv_libc_name} root, "
    "or use the toolchain file of the root's C library.")
endif()

# 2. The program the linker makes: its interpreter must be the C library's
#    loader, and a static program must have none.
file(WRITE "${_zv_probe_dir}/probe.cpp" "#include <unistd.h>\nint main() { return getpid() == 0; }\n")
set(_zv_probe_flags "")
if(ZV_STATIC)
  set(_zv_probe_flags "-static")
endif()
try_compile(_zv_probe_ok "${_zv_probe_dir}/build" "${_zv_probe_dir}/probe.cpp"
  LINK_OPTIONS ${_zv_probe_flags}
  OUTPUT_VARIABLE _zv_probe_log
  COPY_FILE "${_zv_probe_dir}/probe")
if(NOT _zv_probe_ok)
  message(FATAL_ERROR "Cannot link a program for ${_zv_libc_name} (${_zv_where}):\n${_zv_probe_log}")
endif()
if(NOT CMAKE_READELF)
  find_program(CMAKE_READELF NAMES "${ZV_CROSS_PREFIX}readelf" readelf)
endif()
execute_process(COMMAND "${CMAKE_READELF}" -lW "${_zv_probe_dir}/probe"
  OUTPUT_VARIABLE _zv_phdrs RESULT_VARIABLE _zv_rc)
if(NOT _zv_rc EQUAL 0)
  message(FATAL_ERROR "${CMAKE_READELF} cannot read the probe program")
endif()
set(_zv_interp "")
if(_zv_phdrs MATCHES "Requesting program interpreter: ([^]\n]+)\\]")
  set(_zv_interp "${CMAKE_MATCH_1}")
endif()
if(ZV_STATIC)
  if(NOT _zv_interp STREQUAL "")
    message(FATAL_ERROR "ZV_STATIC is on, but the linked program asks for the loader "
      "${_zv_interp} (${_zv_where}).")
  endif()
elseif(NOT _zv_interp MATCHES "${_zv_interp_regex}")
  message(FATAL_ERROR "This toolchain file builds for ${_zv_libc_name}, but the linked program's "
    "loader is '${_zv_interp}', not ${_zv_libc_name}'s (${_zv_where}).")
else()
  # Followed as on the target: musl's loader is an absolute link into /usr/lib.
  zv_root_path("${ZV_SYSROOT}" "${_zv_interp}" _zv_interp_file)
  if(NOT EXISTS "${_zv_interp_file}" OR IS_DIRECTORY "${_zv_interp_file}")
    message(FATAL_ERROR "The linked program's loader ${_zv_interp} is not in ZV_SYSROOT=${ZV_SYSROOT}: "
      "the program would not run with the root's C library.")
  endif()
endif()
if(ZV_STATIC)
  set(_zv_interp "static")
endif()
message(STATUS "C library: ${_zv_libc_name} (${ZV_SYSROOT}), loader: ${_zv_interp}")
