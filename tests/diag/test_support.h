// Helpers shared by the diagnostics tests.
#pragma once

#include <sys/stat.h>

#include <string>

#include "diag/trace.h"
#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/platform/test_support.h"

namespace dvd {
namespace test {

inline bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Restores the flags word and the log file handle (closing a handle a test
// left open) after a test.
class DiagState : public ::testing::Test {
 protected:
  ~DiagState() override {
    plat::SetDebugHook(nullptr, nullptr);
    const plat::Handle file = diag::LogFileHandle();
    if (plat::IsValid(file)) plat::CloseHandle(file);
    diag::SetLogFileHandle(plat::InvalidHandle());
    diag::SetFlagsWord(0);
    plat::SetTestOsVersion(nullptr, true);
  }
};

}  // namespace test
}  // namespace dvd
