// The Windows version (GetVersionExA with the 148-byte record, or the test
// override) and the system Windows directory.
#include "platform/win32/win32.h"

namespace dvd {
namespace plat {

// Five 32-bit fields and a text of 128 bytes make 20 + 128 = 148, the size GetVersion writes into
// the record.
static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA is the 148-byte record");

namespace {

// Guards the three variables below, which have to be read and changed as one set.
SRWLOCK g_versionLock = SRWLOCK_INIT;
bool g_testVersionSet = false;
bool g_testVersionFails = false;
OsVersion g_testVersion = {};

}  // namespace

bool GetVersion(OsVersion* version) {
  ::AcquireSRWLockShared(&g_versionLock);
  // Copied under the lock and used after it, so a concurrent SetTestOsVersion cannot mix two
  // settings in one answer.
  const bool overridden = g_testVersionSet;
  const bool fails = g_testVersionFails;
  const OsVersion test = g_testVersion;
  ::ReleaseSRWLockShared(&g_versionLock);
  if (overridden) {
    if (fails) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (version != nullptr) *version = test;
    return true;
  }

  OSVERSIONINFOA info;
  ::ZeroMemory(&info, sizeof info);
  // GetVersionExA uses this field to tell which form of the record it was given and fails if it is
  // not set.
  info.dwOSVersionInfoSize = 148;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  const BOOL ok = ::GetVersionExA(&info);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  if (!ok) return false;
  if (version != nullptr) {
    version->dwMajorVersion = info.dwMajorVersion;
    version->dwMinorVersion = info.dwMinorVersion;
    version->dwBuildNumber = info.dwBuildNumber;
    version->dwPlatformId = info.dwPlatformId;
  }
  return true;
}

// With reset false, a null version makes GetVersion fail with ERROR_INVALID_PARAMETER, and any
// other is returned in place of the system's. With reset true, version is ignored and the real one
// is reported again.
void SetTestOsVersion(const OsVersion* version, bool reset) {
  ::AcquireSRWLockExclusive(&g_versionLock);
  if (reset) {
    g_testVersionSet = false;
    g_testVersionFails = false;
  } else {
    g_testVersionSet = true;
    g_testVersionFails = version == nullptr;
    if (version != nullptr) g_testVersion = *version;
  }
  ::ReleaseSRWLockExclusive(&g_versionLock);
}

uint32_t GetSystemWindowsDirectory(char* buffer, uint32_t size) {
  return ::GetSystemWindowsDirectoryA(buffer, size);
}

}  // namespace plat
}  // namespace dvd
