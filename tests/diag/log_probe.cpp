// A program of its own that loads the shared library the way a plug-in host
// does (dlopen) and makes it trace: the load step runs in a fresh process,
// before anything else of the library; the unload step at the process's end.
//
//   dvd_log_probe <library> <tag> <calls>
//
// Each call is one DoVadUviStart with no connection, whose first trace line
// carries tag * 1000000 + the call's number ("=== DoVadUviStart() is
// Called. Preview request is [%d]"), then one DoVadUviLogon. Exit code 0, or
// 2 when the library cannot be loaded.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dovaduvi/dovaduvi.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <library> <tag> <calls>\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto start =
      reinterpret_cast<int32_t (*)(ScanSettings*, int32_t)>(dlsym(library, "DoVadUviStart"));
  auto logon = reinterpret_cast<int32_t (*)()>(dlsym(library, "DoVadUviLogon"));
  if (start == nullptr || logon == nullptr) return 2;
  const long tag = std::strtol(argv[2], nullptr, 10);
  const long calls = std::strtol(argv[3], nullptr, 10);
  for (long i = 0; i < calls; ++i) {
    ScanSettings settings;
    std::memset(&settings, 0, sizeof settings);
    start(&settings, static_cast<int32_t>(tag * 1000000 + i));
    logon();
  }
  // The library stays loaded until the process ends, when its unload step
  // runs.
  return 0;
}
