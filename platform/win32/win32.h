// Private header of the Win32 platform layer: the Windows headers, without
// the A/W macros whose names the platform interface uses for its own
// functions (CreateEvent, CreateFile, RegOpenKey, PostMessage, ...).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef CreateEvent
#undef OpenEvent
#undef CreateFile
#undef DeleteFile
#undef GetTempPath
#undef GetDiskFreeSpace
#undef RegCreateKey
#undef RegOpenKey
#undef RegEnumKey
#undef RegQueryValue
#undef GetSystemWindowsDirectory
#undef OutputDebugString
#undef PostMessage

#include "platform/platform.h"

namespace dvd {
namespace plat {
namespace win32 {

// A Sleep or wait time-out divided by the test clock scale: 0 stays 0 (a
// test), INFINITE stays INFINITE, any other value becomes at least 1 ms.
uint32_t ScaledTimeout(uint32_t ms);

// Fails a call on a handle that holds no object: Windows would take the
// invalid handle value for the current process.
inline bool RejectInvalid(Handle h) {
  if (IsValid(h)) return false;
  ::SetLastError(ERROR_INVALID_HANDLE);
  return true;
}

}  // namespace win32
}  // namespace plat
}  // namespace dvd
