# Installation of dovaduvi: the shared library, its public headers, the
# scanner simulator for callers (libdovaduvi-sim, dovaduvi/simulator.h), the
# command-line scanner, a CMake package (find_package(dovaduvi) gives the
# target dovaduvi::dovaduvi; its component simulator the target
# dovaduvi::simulator) and the pkg-config files dovaduvi.pc and
# dovaduvi-sim.pc. The package files are relocatable: they find the
# libraries relative to where they are installed.
include(CMakePackageConfigHelpers)

set(DOVADUVI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dovaduvi)

if(TARGET dovaduvi)
  install(TARGETS dovaduvi EXPORT dovaduviTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET dovaduvi-sim)
    install(TARGETS dovaduvi-sim EXPORT dovaduviTargets
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/include/dovaduvi/simulator.h
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dovaduvi)
  endif()
  install(FILES
    ${PROJECT_SOURCE_DIR}/include/dovaduvi/dovaduvi.h
    ${PROJECT_SOURCE_DIR}/include/dovaduvi/driver.h
    ${PROJECT_SOURCE_DIR}/include/dovaduvi/window.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dovaduvi)

  install(EXPORT dovaduviTargets
    NAMESPACE dovaduvi::
    FILE dovaduviTargets.cmake
    DESTINATION ${DOVADUVI_CMAKE_DIR})
  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/dovaduviConfig.cmake.in
    ${PROJECT_BINARY_DIR}/dovaduviConfig.cmake
    INSTALL_DESTINATION ${DOVADUVI_CMAKE_DIR})
  write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/dovaduviConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
  install(FILES
    ${PROJECT_BINARY_DIR}/dovaduviConfig.cmake
    ${PROJECT_BINARY_DIR}/dovaduviConfigVersion.cmake
    DESTINATION ${DOVADUVI_CMAKE_DIR})

  # pkg-config: the prefix is found from the .pc file's own folder.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(DOVADUVI_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(DOVADUVI_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(DOVADUVI_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
  else()
    file(RELATIVE_PATH _dovaduvi_pc_up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
    string(REGEX REPLACE "/$" "" _dovaduvi_pc_up "${_dovaduvi_pc_up}")
    set(DOVADUVI_PC_PREFIX "\${pcfiledir}/${_dovaduvi_pc_up}")
    set(DOVADUVI_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(DOVADUVI_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/dovaduvi.pc.in ${PROJECT_BINARY_DIR}/dovaduvi.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/dovaduvi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(TARGET dovaduvi-sim)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/dovaduvi-sim.pc.in ${PROJECT_BINARY_DIR}/dovaduvi-sim.pc
      @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/dovaduvi-sim.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endif()
endif()

if(TARGET dovaduvi-scan)
  install(TARGETS dovaduvi-scan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  get_property(_dovaduvi_scan_man GLOBAL PROPERTY DOVADUVI_SCAN_MANPAGE)
  if(_dovaduvi_scan_man)
    install(FILES ${_dovaduvi_scan_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

if(TARGET dovaduvi-escld)
  install(TARGETS dovaduvi-escld RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The udev rule that gives the user at the seat access to the scanner
# (Linux). Relative to the install prefix, or absolute; udev reads
# /usr/lib/udev/rules.d and /etc/udev/rules.d.
if(UNIX AND NOT APPLE)
  set(DOVADUVI_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Folder of the udev rule (relative to the install prefix, or absolute)")
  install(FILES ${PROJECT_SOURCE_DIR}/platform/posix/60-dovaduvi.rules
    DESTINATION ${DOVADUVI_UDEV_RULES_DIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
