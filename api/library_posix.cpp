// The load and unload steps of the shared library on Linux (on Windows,
// dllmain_win32.cpp does the same from DllMain). Only the shared library
// compiles this file: programs that link the static libraries run no load
// step of their own.
//
// The library is linked with -z nodelete (api/CMakeLists.txt): dlclose never
// unmaps it, so its threads may outlive a host's dlclose, and the unload
// step below runs at the process's exit.
#include "api/load_steps.h"

namespace {

__attribute__((constructor)) void DovaduviLibraryLoad() { dvd::load_steps::OnLoad(); }

__attribute__((destructor)) void DovaduviLibraryUnload() { dvd::load_steps::OnUnload(true); }

}  // namespace
