// The operating-system layer of dovaduvi.
//
// The core (api/, engine/, device/, pagefile/, diag/) calls the operating
// system only through the functions declared here and never includes an OS
// header. Each function maps one to one onto the Win32 call named beside it;
// platform/win32/ implements them with that call, platform/posix/ with POSIX
// stand-ins that keep the semantics the core relies on.
//
// Handles are opaque. On Windows they are real HANDLEs; on POSIX they index a
// process-wide object table, so a closed or forged handle is detected and
// fails instead of crashing, and an object stays alive until its last waiter
// has left.
#pragma once

#include <cstddef>
#include <cstdint>

// The load step runs from the shared library's constructor (DllMain on
// Windows), which may come before the dynamic initialisers of any file of
// the library: everything it touches must be initialised at compile time.
// DVD_CONSTINIT makes the compiler refuse a global that is not.
#if defined(__cpp_constinit)
#define DVD_CONSTINIT constinit
#elif defined(__clang__)
#define DVD_CONSTINIT [[clang::require_constant_initialization]]
#elif defined(__GNUC__)
#define DVD_CONSTINIT __constinit
#else
#define DVD_CONSTINIT
#endif

struct DvdDriver;

namespace dvd {
namespace plat {

using Handle = void*;

// INVALID_HANDLE_VALUE: what CreateFile returns on failure.
inline Handle InvalidHandle() { return reinterpret_cast<Handle>(static_cast<intptr_t>(-1)); }
// A handle that holds an object: neither null nor the invalid handle value.
inline bool IsValid(Handle h) { return h != nullptr && h != InvalidHandle(); }

// ---------------------------------------------------------------- errors
// Win32 error codes the core looks at.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

// GetLastError: the calling thread's last error code, set by every function
// below that fails.
uint32_t GetLastError();
// SetLastError.
void SetLastError(uint32_t code);

// ---------------------------------------------------------------- events
constexpr uint32_t kWaitObject0 = 0;           // WAIT_OBJECT_0 (+ index)
constexpr uint32_t kWaitTimeout = 258;         // WAIT_TIMEOUT
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;  // WAIT_FAILED
constexpr uint32_t kInfinite = 0xFFFFFFFFu;    // INFINITE
constexpr uint32_t kMaximumWaitObjects = 64;   // MAXIMUM_WAIT_OBJECTS

// CreateEventA(NULL, manualReset, initialState, name). Return the event, or
// nullptr on failure. A name already in use opens that event (its reset mode
// stays the one it was created with) and sets the last error to
// kErrorAlreadyExists. A null or empty name creates an unnamed event.
Handle CreateEvent(const char* name, bool manualReset, bool initialState);
// OpenEventA(EVENT_ALL_ACCESS, FALSE, name). Return a new handle to the named
// event, or nullptr when no event of that name exists.
Handle OpenEvent(const char* name);
// SetEvent. Return true on success, or false for a handle that is no event.
// A manual-reset event stays set until reset; an auto-reset event releases
// exactly one waiter (or stays set until one comes) and is then reset.
bool SetEvent(Handle event);
// ResetEvent. Return true on success, or false for a handle that is no event.
bool ResetEvent(Handle event);
// WaitForSingleObject on an event or a thread. Return kWaitObject0 when it is
// signalled (a thread is signalled once it has ended), kWaitTimeout when
// timeoutMs ran out first (0 only tests; kInfinite never runs out), or
// kWaitFailed for a handle that is neither. The time-out follows the test
// clock scale.
uint32_t WaitForSingleObject(Handle object, uint32_t timeoutMs);
// WaitForMultipleObjects(count, handles, FALSE, timeoutMs): wait until any
// one is signalled. Return kWaitObject0 + the lowest index that is signalled
// (an auto-reset event at that index is consumed, the others are left
// alone), kWaitTimeout, or kWaitFailed when a handle is invalid or count is 0
// or above kMaximumWaitObjects.
uint32_t WaitForMultipleObjects(uint32_t count, const Handle* objects, uint32_t timeoutMs);
// CloseHandle on an event, a thread or a file. Return true on success, or
// false for a handle that is not open. Closing a handle that another thread
// waits on is safe: the waiter keeps the object alive and its wait ends as
// the object's state says (or on its time-out).
bool CloseHandle(Handle object);

// ---------------------------------------------------------------- threads
constexpr uint32_t kStillActive = 259;  // STILL_ACTIVE

// The routine of a thread; its return value is the thread's exit code.
using ThreadProc = uint32_t (*)(void* arg);

// CreateThread(NULL, 0, proc, arg, 0, &id): start a thread with the default
// stack size, running at once. Return its handle (and its id through
// threadId when not null), or nullptr when it could not be started.
Handle CreateThread(ThreadProc proc, void* arg, uint32_t* threadId);
// GetExitCodeThread. Return true and the exit code, or kStillActive while
// the thread runs; false for a handle that is no thread.
bool GetExitCodeThread(Handle thread, uint32_t* exitCode);
// GetCurrentThreadId.
uint32_t GetCurrentThreadId();

// ---------------------------------------------------------------- time
// Sleep. Follows the test clock scale. Never returns early.
void Sleep(uint32_t ms);
// A point of the system's monotonic clock in microseconds, for SleepFrom.
// Real time: the test clock scale does not change its rate.
int64_t PauseClock();
// Sleeps until `ms` milliseconds (shortened by the test clock scale) after
// `from`, a point of PauseClock: a pause measured from an earlier moment, so
// that work done since then is part of it. Returns at once when that moment
// has passed; never returns before it.
void SleepFrom(int64_t from, uint32_t ms);
// GetTickCount: milliseconds since an arbitrary start, as 32 bits that wrap.
// Follows the test clock scale and the test tick offset.
uint32_t GetTickCount();

// SYSTEMTIME, as GetLocalTime fills it.
struct LocalTime {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
// GetLocalTime.
void GetLocalTime(LocalTime* time);

// Test clock speed-up. factor (1 or more) divides every Sleep and every wait
// time-out and multiplies the rate of GetTickCount, so that the same logic
// runs that many times faster. 1, the product's value, turns it off. Tests
// only; never called by the library itself.
void SetClockScale(uint32_t factor);
uint32_t ClockScale();
// Tests only: a value added to every GetTickCount from now on (to reach the
// 2^31 wrap of file ids without waiting 25 days).
void SetTickOffset(uint32_t offset);

// ---------------------------------------------------------------- files
// The separator of path components on this OS ('\\' on Windows, '/' on
// POSIX). The core builds its file names with it.
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif
constexpr uint32_t kMaxPath = 260;  // MAX_PATH

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
// FILE_APPEND_DATA: without kGenericWrite, every write of the handle lands
// at the end of the file as it is at that moment, also with other handles
// and processes writing it (POSIX: O_APPEND).
constexpr uint32_t kFileAppendData = 0x0004u;
constexpr uint32_t kFileShareRead = 0x1;
constexpr uint32_t kFileShareWrite = 0x2;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kFileFlagSequentialScan = 0x08000000u;
constexpr uint32_t kFileBegin = 0;
constexpr uint32_t kFileCurrent = 1;
constexpr uint32_t kFileEnd = 2;

// GetTempPathA(size, buffer): the temporary folder, ending with a separator.
// Return its length without the terminator; 0 on failure; when the buffer is
// too small, the size it needs with the terminator (and the buffer is left
// alone). POSIX: $TMPDIR when set and absolute, otherwise /tmp.
uint32_t GetTempPath(uint32_t size, char* buffer);
// GetDiskFreeSpaceExA(path, NULL, NULL, &totalFree): the total number of free
// bytes on the volume that holds path. Return true and the count, or false.
bool GetDiskFreeSpace(const char* path, uint64_t* totalFreeBytes);
// CreateFileA(path, access, share, NULL, disposition, attributes, NULL) for a
// regular file. Return the file handle, or InvalidHandle() on failure.
// kCreateAlways empties an existing file; kOpenAlways keeps it. POSIX: the
// file is opened without following a symbolic link in its last component,
// not inherited across exec, and created with permissions for its owner
// only.
Handle CreateFile(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                  uint32_t attributes);
// WriteFile(file, data, length, &written, NULL). Return true with the number
// of bytes written (which may be fewer than asked, e.g. on a full disk), or
// false with written 0.
bool WriteFile(Handle file, const void* data, uint32_t length, uint32_t* written);
// WriteFile on a handle opened with kFileAppendData alone, so that the bytes
// land whole at the end of the file while other processes append to it too.
// POSIX: one write(2) on the O_APPEND descriptor. Windows: the same WriteFile
// under an exclusive LockFileEx of one byte far past any end of the file,
// which every process appending this way takes: the system's append-only
// write finds the end and writes as one step only where the file system
// does it so (not under Wine, which finds the end first and writes after).
bool AppendFile(Handle file, const void* data, uint32_t length, uint32_t* written);
// SetFilePointerEx(file, distance, &newPosition, method), method kFileBegin,
// kFileCurrent or kFileEnd. Return true and the new position (when newPosition
// is not null), or false.
bool SetFilePointer(Handle file, int64_t distance, uint32_t method, uint64_t* newPosition);
// DeleteFileA. Return true when the file was removed.
bool DeleteFile(const char* path);

// ---------------------------------------------------------------- registry
// All keys lie under HKEY_LOCAL_MACHINE; paths use backslashes on every OS
// ("System\\CurrentControlSet\\Services\\..."). Results are Win32 error codes
// (kErrorSuccess, kErrorFileNotFound, kErrorNoMoreItems, kErrorMoreData, ...).
using RegKey = void*;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

// RegCreateKeyExA(HKLM, path, 0, NULL, REG_OPTION_NON_VOLATILE, access, NULL,
// &key, NULL): open the key, creating it empty when it is missing and the
// process may create it. POSIX: the registry file is never written; a missing
// key opens as an empty key.
uint32_t RegCreateKey(const char* path, uint32_t access, RegKey* key);
// RegOpenKeyExA(HKLM, path, 0, access, &key). kErrorFileNotFound when missing.
uint32_t RegOpenKey(const char* path, uint32_t access, RegKey* key);
// RegEnumKeyExA(key, index, name, &nameLength, ...): the name of the index-th
// subkey. nameLength holds the buffer size in and the name's length (without
// terminator) out. kErrorNoMoreItems past the last subkey, kErrorMoreData
// when the buffer is too small.
uint32_t RegEnumKey(RegKey key, uint32_t index, char* name, uint32_t* nameLength);
// RegQueryValueExA(key, valueName, NULL, &type, data, &dataSize). dataSize
// holds the buffer size in and the value's size out; kErrorMoreData (data
// left alone) when the value does not fit. type may be null.
uint32_t RegQueryValue(RegKey key, const char* valueName, uint32_t* type, void* data,
                       uint32_t* dataSize);
// RegCloseKey.
uint32_t RegCloseKey(RegKey key);

// OSVERSIONINFOA as the core reads it (Windows fills a 148-byte record whose
// size member is 148 and copies these members out of it).
struct OsVersion {
  uint32_t dwMajorVersion;
  uint32_t dwMinorVersion;
  uint32_t dwBuildNumber;
  uint32_t dwPlatformId;
};
// GetVersionExA. Return true and the version, or false. POSIX reports
// platform 2, version 6.1 (a system outside the NT family table) unless a
// test has set one.
bool GetVersion(OsVersion* version);
// Tests only: make GetVersion report this version (or fail when null) until
// called with reset = true.
void SetTestOsVersion(const OsVersion* version, bool reset);

// GetSystemWindowsDirectoryA(buffer, size). Same return convention as
// GetTempPath; the text has no trailing separator. POSIX: $DOVADUVI_WINDIR,
// or /var/log/dovaduvi.
uint32_t GetSystemWindowsDirectory(char* buffer, uint32_t size);

// ---------------------------------------------------------------- debugger
// OutputDebugStringA. POSIX: silent unless $DOVADUVI_DEBUG_OUTPUT is
// "stderr" or a file path (appended to), and always passed to the capture
// hook when one is set.
void OutputDebugString(const char* text);
// True when OutputDebugString has somewhere to go, so that a caller can skip
// making a text that nothing would receive. Windows: always (a debugger may
// listen at any time). POSIX: when $DOVADUVI_DEBUG_OUTPUT names a sink or a
// test hook is set.
bool DebugOutputActive();
// Tests only: every OutputDebugString text also goes to hook (null removes
// it). The hook may be called from any thread, concurrently.
using DebugHook = void (*)(void* context, const char* text);
void SetDebugHook(DebugHook hook, void* context);

// ---------------------------------------------------------------- window
// PostMessageA(window, message, wParam, lParam). Never blocks. Return false
// when the window is not a live window (the message is dropped).
bool PostMessage(void* window, uint32_t message, uint64_t wParam, int64_t lParam);

// ---------------------------------------------------------------- USB
// The still-image USB driver of this OS (dovaduvi/driver.h): on Windows the
// usbscan driver (win32/usbscan_driver.cpp), on Linux a driver on libusb-1.0
// (posix/usb_driver.cpp). Never null.
const DvdDriver* DefaultUsbDriver();

// ---------------------------------------------------------------- library
// The load and unload steps of the shared library call these first and
// last: what the layer keeps for the process is taken at the load and given
// back at the unload, so that a host that loads and unloads the library
// many times loses nothing. Windows: the TLS slot of the usbscan driver's
// per-thread last error. POSIX: nothing. A program that links the layer
// calls neither; the slot is then taken at its first use.
void OnLibraryLoad();
void OnLibraryUnload();

}  // namespace plat
}  // namespace dvd
