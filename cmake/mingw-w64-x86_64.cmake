# Cross-compiles dovaduvi for 64-bit Windows with Debian's mingw-w64 (posix
# thread model) and runs the test programs under Wine:
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Packages: g++-mingw-w64-x86-64-posix wine64 wine (see ci/packages-windows.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DOVADUVI_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DOVADUVI_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DOVADUVI_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DOVADUVI_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${DOVADUVI_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${DOVADUVI_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the compiler's run-time libraries (libgcc, libstdc++, winpthread)
# statically, so that every program and the DLL import system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, through a wrapper that keeps Wine's helper
# processes from holding CTest's output pipes open.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
# List the tests when CTest runs, not at build time (no Wine prefix needed
# to build).
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
