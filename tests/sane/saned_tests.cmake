# The scanner shared on the network: saned_test.py starts Debian's saned on
# loopback serving the dovaduvi backend, and runs Debian's scanimage through
# SANE's net backend against it. Each test of the script is a CTest test of
# its own, sane.saned.<id>. saned listens on the SANE port, 6566, so these
# tests run one at a time (one resource lock) and never beside a saned of
# the machine's own (they fail at once when the port is taken).
#
# Not under a sanitizer: saned and scanimage are Debian's, built without
# one, and the sanitizer's runtime must come first in a process; the
# backend's own contract test runs under AddressSanitizer.
if(NOT TARGET sane-dovaduvi OR NOT TARGET sim-pattern OR DOVADUVI_SANITIZE)
  return()
endif()
find_program(DVD_SANED saned PATHS /usr/sbin /sbin)
find_program(DVD_SCANIMAGE scanimage)
if(NOT DVD_SANED OR NOT DVD_SCANIMAGE)
  message(WARNING "tests/sane: saned or scanimage not found (Debian's sane-utils); "
    "no tests of the scanner shared on the network")
  return()
endif()
if(NOT DVD_TEST_PYTHON)
  set(DVD_TEST_PYTHON /usr/bin/python3)
endif()

set(_script ${CMAKE_CURRENT_LIST_DIR}/saned_test.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_script})
execute_process(
  COMMAND ${DVD_TEST_PYTHON} ${_script} --list
  OUTPUT_VARIABLE _saned_ids
  RESULT_VARIABLE _rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _rc EQUAL 0)
  message(WARNING "tests/sane: ${DVD_TEST_PYTHON} ${_script} --list failed; no saned tests")
  return()
endif()
string(REPLACE "\n" ";" _saned_ids "${_saned_ids}")
foreach(id IN LISTS _saned_ids)
  # NetworkScanTest.test_feeder_batch_... -> sane.saned.NetworkScanTest.feeder_batch_...
  string(REPLACE ".test_" "." _name "${id}")
  add_test(NAME sane.saned.${_name} COMMAND ${DVD_TEST_PYTHON} ${_script} ${id})
  set_tests_properties(sane.saned.${_name} PROPERTIES
    TIMEOUT 180
    LABELS sane
    RESOURCE_LOCK sane_port_6566
    ENVIRONMENT "DVD_SANE_LIBDIR=$<TARGET_FILE_DIR:sane-dovaduvi>;DVD_SIM_PATTERN=$<TARGET_FILE:sim-pattern>;DVD_SANED=${DVD_SANED};DVD_SCANIMAGE=${DVD_SCANIMAGE}")
endforeach()
