#include "diag/diag.h"

#include <cstring>

#include "diag/format.h"
#include "diag/trace.h"
#include "platform/platform.h"

namespace dvd {
namespace diag {

namespace {

// The hardware ids of the scanner (USB interface 2 of three products), in
// the order they are compared.
const char* const kScannerDeviceIds[] = {
    "USB\\VID_7A5C&PID_1A01&MI_02",
    "USB\\VID_7A5C&PID_1A02&MI_02",
    "USB\\VID_7A5C&PID_1A03&MI_02",
};

constexpr uint32_t kRegValueBytes = 260;  // a MatchingDeviceId with its terminator
constexpr uint32_t kNameBuffer = 260;     // a subkey name: up to 259 characters
// Key paths: the class key, a 255-character subkey name and "\Parameters"
// fit with room to spare; the log file name: a 259-character Windows
// directory and "\TWAIN_32\DIDIVOVA\dovaduvi.log".
constexpr size_t kPathBuffer = 512;

constexpr uint32_t kPlatformWindows = 1;  // VER_PLATFORM_WIN32_WINDOWS
constexpr uint32_t kPlatformNt = 2;       // VER_PLATFORM_WIN32_NT

// _stricmp() == 0.
bool EqualIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a;
    char y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

bool IsScannerDeviceId(const char* id) {
  for (const char* known : kScannerDeviceIds) {
    if (EqualIgnoringCase(id, known)) return true;
  }
  return false;
}

uint32_t FamilyOf(const plat::OsVersion& v) {
  if (v.dwPlatformId == kPlatformWindows) {
    uint32_t family = 0;
    if (v.dwMajorVersion == 4 && v.dwMinorVersion == 0) family = 1;
    if (v.dwMajorVersion == 4 && v.dwMinorVersion == 10) family = 2;
    if (v.dwMajorVersion == 4 && v.dwMinorVersion == 90) family = 3;
    if ((v.dwBuildNumber >> 16) == 0x045A) family = 3;
    return family;
  }
  if (v.dwPlatformId == kPlatformNt) {
    if (v.dwMajorVersion <= 4) return 0x11;
    if (v.dwMajorVersion == 5) {
      switch (v.dwMinorVersion) {
        case 0:
          return 0x12;
        case 1:
          return 0x13;
        case 2:
          return 0x14;
        default:
          return 0;
      }
    }
  }
  return 0;
}

}  // namespace

uint32_t GetOsFamily() {
  plat::OsVersion version = {};
  if (!plat::GetVersion(&version)) {
    version = {};
    if (!plat::GetVersion(&version)) return 0;
  }
  return FamilyOf(version);
}

uint32_t ReadRegDword(const char* path, const char* valueName) {
  plat::RegKey key = nullptr;
  if (plat::RegCreateKey(path, plat::kKeyRead, &key) != plat::kErrorSuccess) return 0;
  uint8_t bytes[4] = {0, 0, 0, 0};
  uint32_t size = sizeof bytes;
  if (plat::RegQueryValue(key, valueName, nullptr, bytes, &size) != plat::kErrorSuccess) {
    // A value longer than four bytes is not copied: the number stays 0.
    std::memset(bytes, 0, sizeof bytes);
  }
  plat::RegCloseKey(key);
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void ReadRegString(const char* path, const char* valueName, char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return;
  out[0] = '\0';
  plat::RegKey key = nullptr;
  if (plat::RegOpenKey(path, plat::kKeyRead, &key) != plat::kErrorSuccess) return;
  char value[kRegValueBytes + 1];
  uint32_t size = kRegValueBytes;
  if (plat::RegQueryValue(key, valueName, nullptr, value, &size) == plat::kErrorSuccess) {
    value[size < kRegValueBytes ? size : kRegValueBytes] = '\0';  // a value need not end in 0
    const size_t length = std::strlen(value);
    const size_t copy = length < outSize - 1 ? length : outSize - 1;
    std::memcpy(out, value, copy);
    out[copy] = '\0';
  }
  plat::RegCloseKey(key);
}

uint32_t GetDebugMode() {
  if ((GetOsFamily() & 0x10) != 0) return ReadRegDword(kServiceParametersKey, "DebugMode");

  plat::RegKey classKey = nullptr;
  if (plat::RegOpenKey(kImageClassKey, plat::kKeyEnumerateSubKeys, &classKey) !=
      plat::kErrorSuccess) {
    return 0;
  }
  uint32_t result = 0;
  uint32_t failures = 0;
  for (uint32_t index = 0;; ++index) {
    char name[kNameBuffer];
    uint32_t nameLength = kNameBuffer;
    const uint32_t status = plat::RegEnumKey(classKey, index, name, &nameLength);
    if (status == plat::kErrorNoMoreItems) break;
    if (status != plat::kErrorSuccess) {
      // Passed over; a key that keeps failing ends the search.
      if (++failures >= kMaxEnumFailures) break;
      continue;
    }
    failures = 0;
    char path[kPathBuffer];
    Format(path, sizeof path, "%s\\%s", kImageClassKey, name);
    char id[kRegValueBytes + 1];
    ReadRegString(path, "MatchingDeviceId", id, sizeof id);
    if (!IsScannerDeviceId(id)) continue;
    Format(path, sizeof path, "%s\\%s\\Parameters", kImageClassKey, name);
    result = ReadRegDword(path, "DebugMode");
  }
  plat::RegCloseKey(classKey);
  return result;
}

void OpenLogFile() {
  SetFlagsWord(GetDebugMode());
  if ((FlagsWord() & kFlagLogFile) == 0) return;

  char dir[plat::kMaxPath];
  const uint32_t length = plat::GetSystemWindowsDirectory(dir, sizeof dir);
  if (length == 0 || length >= sizeof dir) return;
  char path[kPathBuffer];
  const char sep = plat::kPathSeparator;
  Format(path, sizeof path, "%s%cTWAIN_32%cDIDIVOVA%cdovaduvi.log", dir, sep, sep, sep);

  // Append-only access: each write lands whole at the end of the file, also
  // with other processes writing it at the same time.
  const plat::Handle file = plat::CreateFile(path, plat::kGenericRead | plat::kFileAppendData,
                                             plat::kFileShareRead | plat::kFileShareWrite,
                                             plat::kOpenAlways, plat::kFileAttributeNormal);
  SetLogFileHandle(file);
  if (!plat::IsValid(file)) return;
  plat::SetFilePointer(file, 0, plat::kFileEnd, nullptr);
  uint32_t written = 0;
  plat::AppendFile(file, "\n", 1, &written);
}

void CloseLogFile() {
  const plat::Handle file = LogFileHandle();
  if ((FlagsWord() & kFlagLogFile) == 0 || !plat::IsValid(file)) return;
  // The handle is forgotten as it is closed, so a late WriteLog can never
  // write through a handle value that the system has given to another file.
  SetLogFileHandle(plat::InvalidHandle());
  plat::CloseHandle(file);
}

}  // namespace diag
}  // namespace dvd
