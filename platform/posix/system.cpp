// The Windows version and the Windows directory, as a Linux system stands
// in for them.
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/posix/objects.h"

namespace dvd {
namespace plat {

namespace {

// Platform 2 (NT), version 6.1: outside the NT family table of the library,
// so the image device class is searched as on a current Windows system.
constexpr OsVersion kDefaultVersion = {6, 1, 7601, 2};

// The version GetVersion reports: the default one unless a test has set
// another (or a failure).
struct TestVersion {
  std::mutex mutex;
  bool fail = false;
  OsVersion version = kDefaultVersion;
};

TestVersion& Test() {
  static TestVersion* test = new TestVersion;
  return *test;
}

}  // namespace

bool GetVersion(OsVersion* version) {
  TestVersion& test = Test();
  std::lock_guard<std::mutex> lock(test.mutex);
  if (version == nullptr || test.fail) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *version = test.version;
  return true;
}

void SetTestOsVersion(const OsVersion* version, bool reset) {
  TestVersion& test = Test();
  std::lock_guard<std::mutex> lock(test.mutex);
  test.fail = !reset && version == nullptr;
  test.version = (!reset && version != nullptr) ? *version : kDefaultVersion;
}

uint32_t GetSystemWindowsDirectory(char* buffer, uint32_t size) {
  const char* env = std::getenv("DOVADUVI_WINDIR");
  std::string dir = (env != nullptr && env[0] == '/') ? env : "/var/log/dovaduvi";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return posix::CopyOut(dir, buffer, size);
}

}  // namespace plat
}  // namespace dvd
