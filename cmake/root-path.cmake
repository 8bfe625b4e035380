# zv_root_path(ROOT PATH OUT): the file PATH names on the target, found
# inside the target root ROOT. Symbolic links are followed as the target
# would follow them: an absolute link (musl's install makes its loader one,
# /lib/ld-musl-mips.so.1 -> /usr/lib/libc.so) starts again at ROOT, never at
# the build machine's /. OUT is ROOT followed by the resolved path; it need
# not exist.
include_guard(GLOBAL)

function(zv_root_path root path out)
  string(REGEX MATCHALL "[^/]+" _todo "${path}")
  set(_at "")
  set(_hops 0)
  list(LENGTH _todo _left)
  while(_left GREATER 0)
    list(POP_FRONT _todo _c)
    list(LENGTH _todo _left)
    if(_c STREQUAL ".")
      continue()
    elseif(_c STREQUAL "..")
      # Never above the root, as on the target.
      string(REGEX REPLACE "/[^/]*$" "" _at "${_at}")
      continue()
    endif()
    if(IS_SYMLINK "${root}${_at}/${_c}")
      math(EXPR _hops "${_hops} + 1")
      if(_hops GREATER 40)
        message(FATAL_ERROR "Too many symbolic links in ${root}${path}")
      endif()
      file(READ_SYMLINK "${root}${_at}/${_c}" _link)
      if(_link MATCHES "^/")
        set(_at "")
      endif()
      string(REGEX MATCHALL "[^/]+" _link "${_link}")
      list(PREPEND _todo ${_link})
      list(LENGTH _todo _left)
    else()
      string(APPEND _at "/${_c}")
    endif()
  endwhile()
  set(${out} "${root}${_at}" PARENT_SCOPE)
endfunction()
