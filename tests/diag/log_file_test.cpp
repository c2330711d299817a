// The load and unload steps: flags word and log file.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "diag/diag.h"
#include "diag/testing.h"
#include "diag/trace.h"
#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/diag/test_support.h"

namespace dvd {
namespace {

class LogFile : public test::DiagState {
 protected:
  LogFile()
      : registry_(dir_.File("registry.reg")),
        windir_(dir_.File("windows")),
        folder_(windir_ + "/TWAIN_32/DIDIVOVA"),
        log_(folder_ + "/dovaduvi.log"),
        registryEnv_("DOVADUVI_REGISTRY", registry_.c_str()),
        windirEnv_("DOVADUVI_WINDIR", windir_.c_str()) {}
  // DebugMode in the image class, as a current system reads it.
  void SetDebugMode(const char* value) {
    std::string text = "REGEDIT4\n";
    if (value != nullptr) {
      const std::string key =
          "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image\\0000";
      text += "[" + key + "]\n\"MatchingDeviceId\"=\"USB\\\\VID_7A5C&PID_1A01&MI_02\"\n";
      text += "[" + key + "\\Parameters]\n\"DebugMode\"=" + std::string(value) + "\n";
    }
    test::WriteAll(registry_, text);
  }
  void MakeFolder() { ASSERT_EQ(system(("mkdir -p '" + folder_ + "'").c_str()), 0); }

  test::TempDir dir_;
  std::string registry_;
  std::string windir_;
  std::string folder_;
  std::string log_;
  test::ScopedEnv registryEnv_;
  test::ScopedEnv windirEnv_;
};

TEST_F(LogFile, NoDebugModeMeansSilentAndNoFile) {
  MakeFolder();
  SetDebugMode(nullptr);
  diag::SetFlagsWord(0x11);  // whatever was there: the load step sets it
  diag::OnLibraryLoad();
  EXPECT_EQ(diag::FlagsWord(), 0u);
  EXPECT_FALSE(plat::IsValid(diag::LogFileHandle()));
  EXPECT_FALSE(test::Exists(log_));
  diag::OnLibraryUnload();
  EXPECT_FALSE(test::Exists(log_));
}

TEST_F(LogFile, DebuggerOnlyOpensNoFile) {
  MakeFolder();
  SetDebugMode("dword:00000010");
  diag::OpenLogFile();
  EXPECT_EQ(diag::FlagsWord(), 0x10u);
  EXPECT_FALSE(plat::IsValid(diag::LogFileHandle()));
  diag::TraceCapture capture(diag::FlagsWord());
  WriteLog("=== DoVadUviConnect\n");
  EXPECT_TRUE(capture.Contains("=== DoVadUviConnect\n\r\n"));
  EXPECT_FALSE(test::Exists(log_));
  diag::CloseLogFile();
}

// An existing log of 100 bytes: the load appends one line feed, the first
// line follows it, and nothing is ever truncated.
TEST_F(LogFile, ExistingLogGetsALineFeedThenTheLines) {
  MakeFolder();
  const std::string old(99, 'o');
  test::WriteAll(log_, old + "\n");
  SetDebugMode("dword:00000011");
  diag::OpenLogFile();
  EXPECT_EQ(diag::FlagsWord(), 0x11u);
  ASSERT_TRUE(plat::IsValid(diag::LogFileHandle()));
  std::string text = test::ReadAll(log_);
  ASSERT_EQ(text.size(), 101u);
  EXPECT_EQ(text.back(), '\x0a');
  EXPECT_EQ(text.substr(0, 100), old + "\n");

  WriteLog("DoVadUviThread  :  DoVadUviThread is started\n");
  text = test::ReadAll(log_);
  EXPECT_EQ(text.substr(0, 101), old + "\n\n");
  EXPECT_EQ(text.substr(101 + 25), "DoVadUviThread  :  DoVadUviThread is started\n\r\n");
  diag::CloseLogFile();
  EXPECT_FALSE(plat::IsValid(diag::LogFileHandle()));
  // After the unload a late line reaches nothing.
  WriteLog("late\n");
  EXPECT_EQ(test::ReadAll(log_), text);

  // A second load of the library appends again.
  diag::OpenLogFile();
  WriteLog("second process");
  diag::CloseLogFile();
  const std::string again = test::ReadAll(log_);
  EXPECT_EQ(again.substr(0, text.size() + 1), text + "\n");
  EXPECT_EQ(again.substr(again.size() - 16), "second process\r\n");
}

TEST_F(LogFile, MissingLogIsCreatedForItsOwner) {
  MakeFolder();
  SetDebugMode("dword:00000001");
  const mode_t old = umask(0);
  diag::OpenLogFile();
  umask(old);
  EXPECT_EQ(test::ReadAll(log_), "\n");
  struct stat info;
  ASSERT_EQ(stat(log_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  diag::CloseLogFile();
}

// The folder TWAIN_32/DIDIVOVA is never created: without it the load goes
// on, no file appears, WriteLog's file writes reach nothing and the unload
// closes nothing.
TEST_F(LogFile, MissingFolderLoadsAllTheSame) {
  ASSERT_EQ(system(("mkdir -p '" + windir_ + "'").c_str()), 0);
  SetDebugMode("dword:00000011");
  diag::OpenLogFile();
  EXPECT_EQ(diag::FlagsWord(), 0x11u);  // bit 0 stays
  EXPECT_FALSE(plat::IsValid(diag::LogFileHandle()));
  EXPECT_FALSE(test::Exists(windir_ + "/TWAIN_32"));
  diag::TraceCapture capture(diag::FlagsWord());
  WriteLog("still traced");
  EXPECT_TRUE(capture.Contains("still traced\r\n"));
  diag::CloseLogFile();
  EXPECT_FALSE(test::Exists(windir_ + "/TWAIN_32"));
}

// A Windows directory as long as the system allows (259 characters) still
// gives the whole log file name.
TEST_F(LogFile, LongestWindowsDirectoryFits) {
  std::string longDir = dir_.path();
  while (longDir.size() < 259)
    longDir += "/" + std::string(std::min<size_t>(50, 258 - longDir.size()), 'w');
  longDir.resize(259);
  if (longDir.back() == '/') longDir.back() = 'w';
  ASSERT_EQ(system(("mkdir -p '" + longDir + "/TWAIN_32/DIDIVOVA'").c_str()), 0);
  setenv("DOVADUVI_WINDIR", longDir.c_str(), 1);
  SetDebugMode("dword:00000001");
  diag::OpenLogFile();
  EXPECT_TRUE(plat::IsValid(diag::LogFileHandle()));
  EXPECT_EQ(test::ReadAll(longDir + "/TWAIN_32/DIDIVOVA/dovaduvi.log"), "\n");
  diag::CloseLogFile();
}

}  // namespace
}  // namespace dvd
