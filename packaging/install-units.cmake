# Run at install time (cmake --install, and CPack staging its package), so
# the units name the prefix the programs are really installed under: /usr for
# the Debian package, /usr/local or --prefix for cmake --install. Set by the
# caller: TAVIK_SOURCE_DIR, TAVIK_WORK_DIR, TAVIK_BINDIR_REL, TAVIK_DOCDIR_REL,
# TAVIK_CRIU_DIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(kind BINDIR DOCDIR)
  if(IS_ABSOLUTE "${TAVIK_${kind}_REL}")
    set(TAVIK_${kind} "${TAVIK_${kind}_REL}")
  else()
    set(TAVIK_${kind} "${prefix}/${TAVIK_${kind}_REL}")
  endif()
endforeach()

# systemd's own search path for services, in front of which go CRIU and the
# directory of tavik-agent (unless it is already among them).
set(system_path "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
set(TAVIK_SERVICE_PATH "${TAVIK_CRIU_DIR}")
string(REPLACE ":" ";" system_dirs "${system_path}")
list(FIND system_dirs "${TAVIK_BINDIR}" found)
if(found EQUAL -1)
  string(APPEND TAVIK_SERVICE_PATH ":${TAVIK_BINDIR}")
endif()
string(APPEND TAVIK_SERVICE_PATH ":${system_path}")

set(out "${TAVIK_WORK_DIR}/units")
configure_file("${TAVIK_SOURCE_DIR}/tavik.service.in" "${out}/tavik.service" @ONLY)
configure_file("${TAVIK_SOURCE_DIR}/containerd-criu.conf.in" "${out}/tavik-criu.conf" @ONLY)
file(INSTALL "${out}/tavik.service" DESTINATION "${prefix}/lib/systemd/system")
file(INSTALL "${out}/tavik-criu.conf" DESTINATION "${prefix}/lib/systemd/system/containerd.service.d")
