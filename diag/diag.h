// Diagnostics set-up: the DebugMode registry lookup that makes the flags
// word, and the log file.
//
// At load, OpenLogFile sets the flags word to GetDebugMode() and, when bit 0
// is set, opens "<Windows directory>/TWAIN_32/DIDIVOVA/dovaduvi.log" (the
// separators of the OS) for appending and writes one line feed into it. The
// folder must exist; it is never created. At unload, CloseLogFile closes the
// file. Nothing is reported when any of it fails.
//
// The library's entry point (DllMain on Windows, the shared library's
// constructor and destructor on Linux) calls OnLibraryLoad and
// OnLibraryUnload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dvd {
namespace diag {

// Registry places, below HKEY_LOCAL_MACHINE.
constexpr const char* kServiceParametersKey =
    "System\\CurrentControlSet\\Services\\DOVADUVI\\Parameters";
constexpr const char* kImageClassKey = "System\\CurrentControlSet\\Services\\Class\\Image";

// The search of the image class ends after this many enumeration steps in a
// row that fail with an error other than "no more items".
constexpr uint32_t kMaxEnumFailures = 1000;

// The DebugMode value: from the service key on an NT-family system up to
// version 5.2, otherwise from the Parameters key of the last image class
// subkey whose MatchingDeviceId names one of the scanner's hardware ids. 0
// when none is found.
uint32_t GetDebugMode();
// The Windows version as a small number; bit 4 (0x10) is set for the NT
// family up to version 5.2. 0 when the version cannot be read.
uint32_t GetOsFamily();
// A 32-bit registry value (the key opened with create-or-open, KEY_READ), 0
// when it cannot be read. A value of up to 4 bytes lands in the low bytes;
// a longer one gives 0.
uint32_t ReadRegDword(const char* path, const char* valueName);
// A string registry value (the key opened, KEY_READ, and read into 260
// bytes) into out (outSize bytes, at least 1), cut to fit; the empty string
// when the key or value is missing or longer than 260 bytes.
void ReadRegString(const char* path, const char* valueName, char* out, size_t outSize);

// The load step: sets the flags word and opens the log file.
void OpenLogFile();
// The unload step: closes the log file when one is open.
void CloseLogFile();

inline void OnLibraryLoad() { OpenLogFile(); }
inline void OnLibraryUnload() { CloseLogFile(); }

}  // namespace diag
}  // namespace dvd
