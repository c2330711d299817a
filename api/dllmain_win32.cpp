// The load and unload steps of dovaduvi.dll (on Linux, library_posix.cpp
// does the same from the shared library's constructor and destructor). Only
// the DLL compiles this file: programs that link the static libraries run no
// load step of their own.
//
// The entry point is declared with plain types, so that no system header is
// needed here: on x64 BOOL is int, DWORD unsigned long, and WINAPI adds no
// decoration.
#include "api/load_steps.h"

namespace {

constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;

}  // namespace

extern "C" int __stdcall DllMain(void* /*module*/, unsigned long reason, void* reserved) {
  switch (reason) {
    case kProcessAttach:
      dvd::load_steps::OnLoad();
      break;
    case kProcessDetach:
      // reserved is null for FreeLibrary. At process exit the system has
      // already ended every other thread, wherever it was (possibly holding
      // a lock of the session): only the log file is closed then.
      dvd::load_steps::OnUnload(reserved == nullptr);
      break;
    default:  // DLL_THREAD_ATTACH, DLL_THREAD_DETACH
      break;
  }
  return 1;
}
