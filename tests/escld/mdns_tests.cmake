# How the eSCL server starts and is found: its unit (systemd-analyze verify,
# the word to systemd), and its mDNS announcement. mdns_txt_test: the TXT
# record and the instance name. test_mdns_announce.py and
# test_mdns_server.py: the announcer alone and in the server, against an
# avahi daemon of the test's own in a private network and mount namespace
# (root only; elsewhere each test is skipped with the reason). Each test of
# a script is a CTest test of its own, escl.mdns.<id>.

# The unit as installed, checked by systemd-analyze verify.
if(DEFINED DOVADUVI_ESCLD_UNIT AND TARGET dovaduvi-escld)
  add_test(NAME escl.service.unit_verifies
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/verify_unit.sh ${DOVADUVI_ESCLD_UNIT}
      $<TARGET_FILE:dovaduvi-escld>)
  set_tests_properties(escl.service.unit_verifies PROPERTIES
    TIMEOUT 90 LABELS escl SKIP_RETURN_CODE 77)
endif()

# test_service.py: the word to systemd (READY=1 once it answers, STOPPING=1),
# in a build whose unit is Type=notify.
if(TARGET dovaduvi-escld AND DOVADUVI_ESCLD_SERVICE_TYPE STREQUAL "notify")
  if(NOT DVD_TEST_PYTHON)
    set(DVD_TEST_PYTHON /usr/bin/python3)
  endif()
  add_test(NAME escl.service.notify_ready_then_stopping
    COMMAND ${DVD_TEST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_service.py)
  set_tests_properties(escl.service.notify_ready_then_stopping PROPERTIES
    TIMEOUT 90 LABELS escl ENVIRONMENT "DVD_ESCLD=$<TARGET_FILE:dovaduvi-escld>")
endif()

# announce_test: the hook's calls as the scanner comes and goes (the
# simulator unplugged and plugged in again), on the static core.
if(TARGET dovaduvi-escld-parts AND TARGET dvd_simulator AND TARGET dovaduvi_core)
  add_executable(escl_announce_test ${CMAKE_CURRENT_LIST_DIR}/announce_test.cpp)
  target_include_directories(escl_announce_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(escl_announce_test PRIVATE dovaduvi-escld-parts dovaduvi-caller dovaduvi_core dvd_simulator
    GTest::gtest_main)
  gtest_discover_tests(escl_announce_test TEST_PREFIX "escl.hook." NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS escl)
endif()

if(NOT TARGET dovaduvi-escld-mdns)
  return()
endif()

add_executable(escl_mdns_txt_test ${CMAKE_CURRENT_LIST_DIR}/mdns_txt_test.cpp
  ${PROJECT_SOURCE_DIR}/escld/mdns_announcer.cpp)
target_link_libraries(escl_mdns_txt_test PRIVATE dovaduvi-escld-mdns GTest::gtest_main)
gtest_discover_tests(escl_mdns_txt_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
  TEST_PREFIX "escl.mdns." PROPERTIES LABELS escl)

add_executable(escl-mdns-announce ${CMAKE_CURRENT_LIST_DIR}/mdns_announce.cpp)
target_link_libraries(escl-mdns-announce PRIVATE dovaduvi-escld-mdns)

if(NOT DVD_TEST_PYTHON)
  set(DVD_TEST_PYTHON /usr/bin/python3)
endif()
set(_script ${CMAKE_CURRENT_LIST_DIR}/test_mdns_announce.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_script}
  ${CMAKE_CURRENT_LIST_DIR}/mdns_support.py)
execute_process(COMMAND ${DVD_TEST_PYTHON} ${_script} --list
  OUTPUT_VARIABLE _ids RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _rc EQUAL 0)
  message(WARNING "tests/escld: ${_script} --list failed; no mDNS tests")
  return()
endif()
string(REPLACE "\n" ";" _ids "${_ids}")
foreach(id IN LISTS _ids)
  string(REPLACE ".test_" "." _name "${id}")
  add_test(NAME escl.mdns.${_name} COMMAND ${DVD_TEST_PYTHON} ${_script} ${id})
  set_tests_properties(escl.mdns.${_name} PROPERTIES
    TIMEOUT 120
    LABELS escl
    SKIP_RETURN_CODE 77
    ENVIRONMENT "DVD_MDNS_ANNOUNCE=$<TARGET_FILE:escl-mdns-announce>")
endforeach()


# test_mdns_server.py: dovaduvi-escld announced in the same namespace, read
# back with avahi-browse and found by sane-airscan (its own configuration
# folder, discovery on).
if(NOT TARGET dovaduvi-escld OR NOT TARGET sim-pattern)
  return()
endif()
find_program(DVD_SCANIMAGE scanimage)
set(_script ${CMAKE_CURRENT_LIST_DIR}/test_mdns_server.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_script})
execute_process(COMMAND ${DVD_TEST_PYTHON} ${_script} --list
  OUTPUT_VARIABLE _ids RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _rc EQUAL 0)
  message(WARNING "tests/escld: ${_script} --list failed; no server mDNS tests")
  return()
endif()
string(REPLACE "\n" ";" _ids "${_ids}")
foreach(id IN LISTS _ids)
  string(REPLACE ".test_" "." _name "${id}")
  add_test(NAME escl.mdns.server.${_name} COMMAND ${DVD_TEST_PYTHON} ${_script} ${id})
  set_tests_properties(escl.mdns.server.${_name} PROPERTIES
    TIMEOUT 150
    LABELS escl
    SKIP_RETURN_CODE 77
    ENVIRONMENT "DVD_ESCLD=$<TARGET_FILE:dovaduvi-escld>;DVD_SIM_PATTERN=$<TARGET_FILE:sim-pattern>;DVD_SCANIMAGE=${DVD_SCANIMAGE}")
endforeach()
