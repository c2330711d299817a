# The server's mDNS announcement (mdns.h) on avahi-client, a library of its
# own so that the server and the tests link the same code. Without
# libavahi-client-dev the server is built without it and says so.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(AVAHI_CLIENT QUIET IMPORTED_TARGET avahi-client)
endif()
if(AVAHI_CLIENT_FOUND)
  add_library(dovaduvi-escld-mdns STATIC ${CMAKE_CURRENT_LIST_DIR}/mdns.cpp)
  target_include_directories(dovaduvi-escld-mdns PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(dovaduvi-escld-mdns PUBLIC PkgConfig::AVAHI_CLIENT)
else()
  message(STATUS "dovaduvi-escld: no mDNS announcement (libavahi-client-dev is missing)")
endif()
