// Events, waits, handles, threads and the thread's last error, on the Win32
// calls of the same names.
#include <new>

#include "platform/win32/win32.h"

namespace dvd {
namespace plat {

static_assert(kWaitObject0 == WAIT_OBJECT_0, "WAIT_OBJECT_0");
static_assert(kWaitTimeout == WAIT_TIMEOUT, "WAIT_TIMEOUT");
static_assert(kWaitFailed == WAIT_FAILED, "WAIT_FAILED");
static_assert(kInfinite == INFINITE, "INFINITE");
static_assert(kMaximumWaitObjects == MAXIMUM_WAIT_OBJECTS, "MAXIMUM_WAIT_OBJECTS");
static_assert(kStillActive == STILL_ACTIVE, "STILL_ACTIVE");
static_assert(kErrorAlreadyExists == ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS");
static_assert(kErrorNoMoreItems == ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS");
static_assert(kErrorMoreData == ERROR_MORE_DATA, "ERROR_MORE_DATA");
static_assert(kErrorInvalidHandle == ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE");
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER");

uint32_t GetLastError() { return ::GetLastError(); }

void SetLastError(uint32_t code) { ::SetLastError(code); }

Handle CreateEvent(const char* name, bool manualReset, bool initialState) {
  const char* eventName = (name != nullptr && name[0] != '\0') ? name : nullptr;
  return ::CreateEventA(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE,
                        eventName);
}

Handle OpenEvent(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ::OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
}

bool SetEvent(Handle event) {
  if (win32::RejectInvalid(event)) return false;
  return ::SetEvent(event) != FALSE;
}

bool ResetEvent(Handle event) {
  if (win32::RejectInvalid(event)) return false;
  return ::ResetEvent(event) != FALSE;
}

uint32_t WaitForSingleObject(Handle object, uint32_t timeoutMs) {
  if (win32::RejectInvalid(object)) return kWaitFailed;
  return ::WaitForSingleObject(object, win32::ScaledTimeout(timeoutMs));
}

uint32_t WaitForMultipleObjects(uint32_t count, const Handle* objects, uint32_t timeoutMs) {
  if (count == 0 || count > kMaximumWaitObjects || objects == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return kWaitFailed;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (win32::RejectInvalid(objects[i])) return kWaitFailed;
  }
  return ::WaitForMultipleObjects(count, objects, FALSE, win32::ScaledTimeout(timeoutMs));
}

bool CloseHandle(Handle object) {
  if (win32::RejectInvalid(object)) return false;
  return ::CloseHandle(object) != FALSE;
}

namespace {

struct ThreadStart {
  ThreadProc proc;
  void* arg;
  HMODULE module;
};

// Every thread started here holds a reference on the module that contains
// this code (dovaduvi.dll, or the program that links the layer statically),
// taken before the thread starts and given back by FreeLibraryAndExitThread
// as the thread's last act: a host's FreeLibrary while the scan and monitor
// threads run leaves the DLL mapped until the last of them has ended, and no
// thread ever returns into code that has been unmapped. Nothing waits for
// the threads inside DllMain.
DWORD WINAPI ThreadTrampoline(LPVOID param) {
  ThreadStart start = *static_cast<ThreadStart*>(param);
  delete static_cast<ThreadStart*>(param);
  ::FreeLibraryAndExitThread(start.module, start.proc(start.arg));
}

}  // namespace

Handle CreateThread(ThreadProc proc, void* arg, uint32_t* threadId) {
  if (proc == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&ThreadTrampoline), &module)) {
    return nullptr;
  }
  ThreadStart* start = new (std::nothrow) ThreadStart{proc, arg, module};
  if (start == nullptr) {
    ::FreeLibrary(module);
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD id = 0;
  HANDLE thread = ::CreateThread(nullptr, 0, ThreadTrampoline, start, 0, &id);
  if (thread == nullptr) {
    DWORD error = ::GetLastError();
    delete start;
    ::FreeLibrary(module);
    ::SetLastError(error);
    return nullptr;
  }
  if (threadId != nullptr) *threadId = id;
  return thread;
}

bool GetExitCodeThread(Handle thread, uint32_t* exitCode) {
  if (win32::RejectInvalid(thread)) return false;
  DWORD code = 0;
  if (!::GetExitCodeThread(thread, &code)) return false;
  if (exitCode != nullptr) *exitCode = code;
  return true;
}

uint32_t GetCurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace plat
}  // namespace dvd
