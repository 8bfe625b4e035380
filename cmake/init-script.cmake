# zv_write_init_script(OUT SBINDIR PREFIX): writes the firmware's init script
# (daemon/zv_watchd.init, next to this directory) to OUT, naming the daemon
# installed in SBINDIR (relative to PREFIX unless absolute). Used at configure
# time for the build tree's copy and at install time for the prefix given then.
set(ZV_INIT_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/../daemon/zv_watchd.init")

function(zv_write_init_script out sbindir prefix)
  if(IS_ABSOLUTE "${sbindir}")
    set(daemon_path "${sbindir}/zv_watchd")
  else()
    set(daemon_path "${prefix}/${sbindir}/zv_watchd")
  endif()
  string(REGEX REPLACE "//+" "/" daemon_path "${daemon_path}")
  file(READ "${ZV_INIT_TEMPLATE}" text)
  set(mark "ZV_DAEMON_PATH")
  string(REPLACE "@${mark}@" "${daemon_path}" text "${text}")
  file(WRITE "${out}" "${text}")
endfunction()
