// A Windows program of its own that loads dovaduvi.dll, makes it trace and
// unloads it, for the tests of several processes writing the one log file.
//
//   dovaduvi_log_writer.exe <tag> <calls>
//
// Each call is one DoVadUviStart with no connection, whose first trace line
// carries tag * 1000000 + the call's number, then one DoVadUviLogon. Exit
// code 0, or 2 when the library cannot be loaded.
#include <cstdlib>
#include <cstring>

#include "dovaduvi/dovaduvi.h"
#include "platform/win32/win32.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  HMODULE library = ::LoadLibraryA("dovaduvi.dll");
  if (library == nullptr) return 2;
  void* startAddress = reinterpret_cast<void*>(::GetProcAddress(library, "DoVadUviStart"));
  void* logonAddress = reinterpret_cast<void*>(::GetProcAddress(library, "DoVadUviLogon"));
  if (startAddress == nullptr || logonAddress == nullptr) return 2;
  auto start = reinterpret_cast<int32_t (*)(ScanSettings*, int32_t)>(startAddress);
  auto logon = reinterpret_cast<int32_t (*)()>(logonAddress);
  const long tag = std::strtol(argv[1], nullptr, 10);
  const long calls = std::strtol(argv[2], nullptr, 10);
  for (long i = 0; i < calls; ++i) {
    ScanSettings settings;
    std::memset(&settings, 0, sizeof settings);
    start(&settings, static_cast<int32_t>(tag * 1000000 + i));
    logon();
  }
  ::FreeLibrary(library);
  return 0;
}
