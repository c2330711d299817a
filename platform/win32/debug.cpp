// Debugger output (OutputDebugStringA) and its test capture hook.
#include "platform/win32/win32.h"

namespace dvd {
namespace plat {

namespace {

// Hook calls hold the lock shared, so that once SetDebugHook has returned no
// call of the previous hook is still running.
SRWLOCK g_hookLock = SRWLOCK_INIT;
DebugHook g_hook = nullptr;
void* g_hookContext = nullptr;

}  // namespace

void OutputDebugString(const char* text) {
  if (text == nullptr) return;
  // OutputDebugStringA may change the thread's last error (it raises an
  // exception for a debugger to catch); the caller's stays as it was.
  const DWORD error = ::GetLastError();
  ::OutputDebugStringA(text);
  ::AcquireSRWLockShared(&g_hookLock);
  if (g_hook != nullptr) g_hook(g_hookContext, text);
  ::ReleaseSRWLockShared(&g_hookLock);
  ::SetLastError(error);
}

bool DebugOutputActive() { return true; }

void SetDebugHook(DebugHook hook, void* context) {
  ::AcquireSRWLockExclusive(&g_hookLock);
  g_hook = hook;
  g_hookContext = context;
  ::ReleaseSRWLockExclusive(&g_hookLock);
}

}  // namespace plat
}  // namespace dvd
