# Installs the sensor's service files. Run at install time, because their paths depend on the
# prefix of that install: `make install` (/usr/local), `make deb` (/usr) or any other. Expects
# KORVALE_SOURCE_DIR and KORVALE_BINARY_DIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(KORVALE_SYSCONFDIR "/etc")
else()
  set(KORVALE_SYSCONFDIR "${prefix}/etc")
endif()
set(KORVALE_BINDIR "${prefix}/bin")

# Generated apart for each destination: two installs may run at once from one build tree (the
# tests stage one while another runs).
string(MD5 tag "$ENV{DESTDIR}${prefix}")
set(generated "${KORVALE_BINARY_DIR}/install-files/${tag}")
file(REMOVE_RECURSE "${generated}")
foreach(unit korvale.service korvale-mqtt.service)
  configure_file("${KORVALE_SOURCE_DIR}/systemd/${unit}.in" "${generated}/${unit}" @ONLY)
endforeach()
configure_file("${KORVALE_SOURCE_DIR}/systemd/korvale-mqtt.default.in"
               "${generated}/korvale-mqtt" @ONLY)
configure_file("${KORVALE_SOURCE_DIR}/systemd/korvale.sysusers" "${generated}/korvale.conf"
               COPYONLY)

file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE FILES
     "${generated}/korvale.service" "${generated}/korvale-mqtt.service"
     "${KORVALE_SOURCE_DIR}/systemd/korvale-stream.socket"
     "${KORVALE_SOURCE_DIR}/systemd/korvale-geoclue-agent.service")
file(INSTALL DESTINATION "${prefix}/lib/sysusers.d" TYPE FILE FILES "${generated}/korvale.conf")

# The samples in etc are the user's once installed: an install never overwrites one (nor lists
# it for uninstall when it was already there). The login file is for its owner alone.
function(korvale_install_sample source directory)
  get_filename_component(name "${source}" NAME)
  if(EXISTS "$ENV{DESTDIR}${directory}/${name}")
    message(STATUS "Kept: $ENV{DESTDIR}${directory}/${name}")
  else()
    file(INSTALL DESTINATION "${directory}" TYPE FILE FILES "${source}" ${ARGN})
    set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
  endif()
endfunction()
korvale_install_sample("${KORVALE_SOURCE_DIR}/systemd/mqtt.conf" "${KORVALE_SYSCONFDIR}/korvale"
                       PERMISSIONS OWNER_READ OWNER_WRITE)
korvale_install_sample("${generated}/korvale-mqtt" "${KORVALE_SYSCONFDIR}/default")
file(REMOVE_RECURSE "${generated}")
