// The load and unload steps of the shared library on Linux (on Windows,
// dllmain_win32.cpp does the same from DllMain). Only the shared library
// compiles this file: programs that link the static libraries run no load
// step of their own.
#include "api/session.h"
#include "diag/diag.h"

namespace {

__attribute__((constructor)) void DovaduviLibraryLoad() { dvd::diag::OnLibraryLoad(); }

__attribute__((destructor)) void DovaduviLibraryUnload() {
  dvd::ReleaseSessionAtUnload();
  dvd::diag::OnLibraryUnload();
}

}  // namespace
