// The load and unload steps of the shared library, the same on both
// systems: library_posix.cpp runs them from the shared library's constructor
// and destructor, dllmain_win32.cpp from DllMain. Only those two files
// include this one.
#pragma once

#include "api/session.h"
#include "device/capture.h"
#include "diag/diag.h"
#include "platform/platform.h"

#ifdef DOVADUVI_TEST_HOOKS
#include <cstdlib>
#endif

namespace dvd {
namespace load_steps {

#ifdef DOVADUVI_TEST_HOOKS
// Test builds only (libdovaduvi_test_hooks.so, a DLL built with the hooks):
// the test clock speed-up, from the environment of the process that loads
// the library.
inline void ApplyTestHooks() {
  const char* scale = std::getenv("DOVADUVI_TEST_CLOCK_SCALE");
  if (scale == nullptr) return;
  char* end = nullptr;
  const unsigned long factor = std::strtoul(scale, &end, 10);
  if (end != scale && *end == '\0' && factor >= 1 && factor <= 1000) {
    plat::SetClockScale(static_cast<uint32_t>(factor));
  }
}
#endif

inline void OnLoad() {
  plat::OnLibraryLoad();
#ifdef DOVADUVI_TEST_HOOKS
  ApplyTestHooks();
#endif
  diag::OnLibraryLoad();
}

// releaseSession: false where the session may not be touched any more (a
// DLL detached at the process's exit, its other threads already ended).
inline void OnUnload(bool releaseSession) {
  if (releaseSession) ReleaseSessionAtUnload();
  CloseAllCaptures();
  diag::OnLibraryUnload();
  plat::OnLibraryUnload();
}

}  // namespace load_steps
}  // namespace dvd
