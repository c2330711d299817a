// Helpers shared by the diagnostics tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "diag/trace.h"
#include "gtest/gtest.h"
#include "platform/platform.h"

namespace dvd {
namespace test {

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/dvd-diag-XXXXXX";
    const char* made = mkdtemp(templ);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    const std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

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
