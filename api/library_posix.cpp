// The load and unload steps of the shared library on Linux (on Windows,
// dllmain_win32.cpp does the same from DllMain). Only the shared library
// compiles this file: programs that link the static libraries run no load
// step of their own.
//
// The library is linked with -z nodelete (api/CMakeLists.txt): dlclose never
// unmaps it, so its threads may outlive a host's dlclose, and the unload
// step below runs at the process's exit.
#include "api/session.h"
#include "diag/diag.h"

#ifdef DOVADUVI_TEST_HOOKS
#include <cstdlib>

#include "platform/platform.h"
#endif

namespace {

#ifdef DOVADUVI_TEST_HOOKS
// Test builds only (libdovaduvi_test_hooks.so): the test clock speed-up,
// from the environment of the process that loads the library.
void ApplyTestHooks() {
  const char* scale = std::getenv("DOVADUVI_TEST_CLOCK_SCALE");
  if (scale == nullptr) return;
  char* end = nullptr;
  const unsigned long factor = std::strtoul(scale, &end, 10);
  if (end != scale && *end == '\0' && factor >= 1 && factor <= 1000) {
    dvd::plat::SetClockScale(static_cast<uint32_t>(factor));
  }
}
#endif

__attribute__((constructor)) void DovaduviLibraryLoad() {
#ifdef DOVADUVI_TEST_HOOKS
  ApplyTestHooks();
#endif
  dvd::diag::OnLibraryLoad();
}

__attribute__((destructor)) void DovaduviLibraryUnload() {
  dvd::ReleaseSessionAtUnload();
  dvd::diag::OnLibraryUnload();
}

}  // namespace
