# The eSCL server end to end: test_escl_scanimage.py drives Debian's
# scanimage with sane-airscan against dovaduvi-escld --simulate, and
# test_escl_requests.py sends it bad requests from a raw-socket client of
# its own (escl_client.py). Every test starts a server of its own on a
# free port of 127.0.0.1 (and ::1), so they run in parallel. Each test
# method is a CTest test of its own, escl.<script>.<class>.<method>.
#
# Also under the sanitizers: the server is this build's test binary;
# scanimage and sane-airscan are Debian's, in processes of their own.
if(NOT TARGET dovaduvi-escld-test-hooks OR NOT TARGET sim-pattern)
  message(STATUS "tests/escld: the end-to-end tests are skipped (no dovaduvi-escld-test-hooks)")
  return()
endif()
find_program(DVD_SCANIMAGE scanimage)
if(NOT DVD_SCANIMAGE OR NOT EXISTS /usr/lib/x86_64-linux-gnu/sane/libsane-airscan.so.1
   AND NOT EXISTS /usr/lib/sane/libsane-airscan.so.1)
  # Still registered: the tests say what is missing when they run.
  message(WARNING "tests/escld: scanimage (sane-utils) or sane-airscan not found")
endif()
if(NOT DVD_TEST_PYTHON)
  set(DVD_TEST_PYTHON /usr/bin/python3)
endif()

# The library's clock in the server runs this many times faster.
set(DVD_ESCL_CLOCK_SCALE 20)
set(_escl_env
  "DVD_ESCLD=$<TARGET_FILE:dovaduvi-escld-test-hooks>"
  "DVD_SIM_PATTERN=$<TARGET_FILE:sim-pattern>"
  "DVD_CLOCK_SCALE=${DVD_ESCL_CLOCK_SCALE}")
if(TARGET dovaduvi-scan)
  list(APPEND _escl_env "DVD_SCAN=$<TARGET_FILE:dovaduvi-scan>")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/escl_support.py ${CMAKE_CURRENT_LIST_DIR}/escl_client.py)
foreach(_kind scanimage requests)
  set(_script ${CMAKE_CURRENT_LIST_DIR}/test_escl_${_kind}.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_script})
  execute_process(COMMAND ${DVD_TEST_PYTHON} ${_script} --list
    OUTPUT_VARIABLE _ids RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(WARNING "tests/escld: ${_script} --list failed; no escl.${_kind} tests")
    continue()
  endif()
  string(REPLACE "\n" ";" _ids "${_ids}")
  foreach(id IN LISTS _ids)
    string(REPLACE ".test_" "." _name "${id}")
    add_test(NAME escl.${_kind}.${_name} COMMAND ${DVD_TEST_PYTHON} ${_script} ${id})
    set_tests_properties(escl.${_kind}.${_name} PROPERTIES
      TIMEOUT 240
      LABELS tools
      ENVIRONMENT "${_escl_env}")
  endforeach()
endforeach()
