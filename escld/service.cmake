# How dovaduvi-escld starts as a service: the systemd unit (Type=notify when
# libsystemd is there to tell systemd it is ready, else Type=simple), its
# defaults file and its system user. The unit goes into lib/systemd/system,
# the defaults into etc/default under the prefix (/etc/default when
# CMAKE_INSTALL_SYSCONFDIR is /etc, as Debian's packaging sets it), the user
# into lib/sysusers.d, where packaging picks them up. The unit names the
# server in the bin folder of the prefix configured.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBSYSTEMD QUIET libsystemd)
endif()
if(LIBSYSTEMD_FOUND)
  set(DOVADUVI_ESCLD_SERVICE_TYPE notify)
else()
  message(STATUS "dovaduvi-escld: no libsystemd (libsystemd-dev): the unit is Type=simple")
  set(DOVADUVI_ESCLD_SERVICE_TYPE simple)
endif()

# The unit as installed: the server where it is installed, the type this
# build supports.
file(READ ${CMAKE_CURRENT_LIST_DIR}/dovaduvi-escld.service _unit)
string(REPLACE "/usr/bin/dovaduvi-escld" "${CMAKE_INSTALL_FULL_BINDIR}/dovaduvi-escld" _unit
  "${_unit}")
string(REPLACE "Type=notify" "Type=${DOVADUVI_ESCLD_SERVICE_TYPE}" _unit "${_unit}")
set(DOVADUVI_ESCLD_UNIT ${PROJECT_BINARY_DIR}/escld/dovaduvi-escld.service)
file(WRITE ${DOVADUVI_ESCLD_UNIT}.new "${_unit}")
configure_file(${DOVADUVI_ESCLD_UNIT}.new ${DOVADUVI_ESCLD_UNIT} COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/dovaduvi-escld.service)

if(TARGET dovaduvi-escld)
  set(DOVADUVI_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit (relative to the install prefix, or absolute)")
  install(FILES ${DOVADUVI_ESCLD_UNIT} DESTINATION ${DOVADUVI_SYSTEMD_UNIT_DIR})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/dovaduvi-escld.default
    DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default RENAME dovaduvi-escld)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/dovaduvi-escld.sysusers
    DESTINATION lib/sysusers.d RENAME dovaduvi-escld.conf)
endif()
