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
  ::OutputDebugStringA(text);
  ::AcquireSRWLockShared(&g_hookLock);
  if (g_hook != nullptr) g_hook(g_hookContext, text);
  ::ReleaseSRWLockShared(&g_hookLock);
}

void SetDebugHook(DebugHook hook, void* context) {
  ::AcquireSRWLockExclusive(&g_hookLock);
  g_hook = hook;
  g_hookContext = context;
  ::ReleaseSRWLockExclusive(&g_hookLock);
}

}  // namespace plat
}  // namespace dvd
