// The load and unload steps of dovaduvi.dll (on Linux, library_posix.cpp
// does the same from the shared library's constructor and destructor). Only
// the DLL compiles this file: programs that link the static libraries run no
// load step of their own.
//
// The entry point is declared with plain types, so that no system header is
// needed here: on x64 BOOL is int, DWORD unsigned long, and WINAPI adds no
// decoration.
#include "api/session.h"
#include "diag/diag.h"

#ifdef DOVADUVI_TEST_HOOKS
#include <cstdlib>

#include "platform/platform.h"
#endif

namespace {

constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;

#ifdef DOVADUVI_TEST_HOOKS
// Test builds only: the test clock speed-up, from the environment of the
// process that loads the DLL.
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

}  // namespace

extern "C" int __stdcall DllMain(void* /*module*/, unsigned long reason, void* reserved) {
  switch (reason) {
    case kProcessAttach:
#ifdef DOVADUVI_TEST_HOOKS
      ApplyTestHooks();
#endif
      dvd::diag::OnLibraryLoad();
      break;
    case kProcessDetach:
      // reserved is null for FreeLibrary. At process exit the system has
      // already ended every other thread, wherever it was (possibly holding
      // a lock of the session): only the log file is closed then.
      if (reserved == nullptr) dvd::ReleaseSessionAtUnload();
      dvd::diag::OnLibraryUnload();
      break;
    default:  // DLL_THREAD_ATTACH, DLL_THREAD_DETACH
      break;
  }
  return 1;
}
