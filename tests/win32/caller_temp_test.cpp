// A temporary folder whose name the ANSI code page cannot spell: TMP and
// TEMP point at a folder named in Thai and Hangul letters (no single ANSI
// code page has both), so GetTempPathA gives '?' for them. The library keeps
// the ANSI path, as the caller builds the same one from it; page files
// cannot be created under it, and the free-space query fails.
//
// Each test runs in a process of its own (run-wine-tests.sh): the folder is
// set in this process's environment, before the DLL is loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "simulator/simulator.h"
#include "tests/win32/caller.h"

namespace caller {
namespace {

constexpr const char* kFolder = "VX_ANSI";
constexpr const char* kQueryFailed = "DoVadUviThread  :  The free disk space of ";

// Point TMP and TEMP at a folder with a non-ANSI name (made with the wide
// API, with the page folder in it, as a caller that can name it would).
// Return false when that did not give an ANSI path with '?' in it.
bool UseNonAnsiTempFolder() {
  wchar_t base[MAX_PATH];
  const DWORD n = ::GetTempPathW(MAX_PATH, base);
  if (n == 0 || n >= MAX_PATH) return false;
  const std::wstring folder = std::wstring(base) + L"dvd-\u0e44\u0e17\u0e22-\ud55c\ud55c";
  ::CreateDirectoryW(folder.c_str(), nullptr);
  ::CreateDirectoryW((folder + L"\\VX_ANSI").c_str(), nullptr);
  if (!::SetEnvironmentVariableW(L"TMP", (folder + L"\\").c_str())) return false;
  if (!::SetEnvironmentVariableW(L"TEMP", (folder + L"\\").c_str())) return false;
  return TempPath().find('?') != std::string::npos;
}

class AnsiTempPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UseNonAnsiTempFolder()) << "GetTempPathA gave " << TempPath();
    dvd::sim::Options options;
    options.job.width = 40;
    options.job.height = 10;
    options.job.pages = 2;
    sim_.reset(new dvd::sim::Simulator(options));
    logStart_ = LogText().size();
    ASSERT_TRUE(ConnectUntilReady(dll_, sim_->Driver(), window_, kFolder));
  }
  void TearDown() override {
    if (dll_.Loaded()) {
      EXPECT_EQ(0, dll_.DisConnect());
      EXPECT_EQ(0, dll_.SetDriver(nullptr));
    }
  }

  // Start a job and wait until the thread is back in READY after it.
  size_t RunJob() {
    const size_t mark = window_.Received().size();
    ScanSettings settings = ColourSettings();
    EXPECT_EQ(1, dll_.Start(&settings, 0));
    EXPECT_LE(0, window_.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_STARTED, mark, 10000));
    // The job's end: the caller learns that no (further) page follows.
    for (int i = 0; i < 4; ++i) {
      if (window_.WaitFor(VXSCN_SCANFILE_NUM, 0, mark, 30000) >= 0) break;
      dll_.NextPageReq();
    }
    EXPECT_LE(
        0, window_.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_READY, window_.Received().size(), 10000));
    return mark;
  }

  // The log file's text (empty when there is none).
  static std::string LogText() {
    std::vector<uint8_t> bytes;
    ReadWholeFile(LogPath(), &bytes);
    return std::string(bytes.begin(), bytes.end());
  }

  std::unique_ptr<dvd::sim::Simulator> sim_;
  size_t logStart_ = 0;
  Library dll_;
  Window window_;
};

// A page whose file could not be created under the '?' path is a failed
// page: the job ends with status 13 and no page id reaches the caller.
TEST_F(AnsiTempPath, PageWhoseFileWasNotCreatedIsNeverPosted) {
  const size_t mark = RunJob();
  bool failed = false;
  for (size_t i = mark; i < window_.Received().size(); ++i) {
    const Message& m = window_.Received()[i];
    EXPECT_FALSE(m.message == VXSCN_SCANFILE_NUM && m.wParam != 0)
        << "a page id was posted for a file that does not exist: " << Describe(m);
    if (m.message == VXSCN_SCAN_STATUS && m.wParam == SCN_STATUS_ERROR) failed = true;
  }
  EXPECT_TRUE(failed) << Describe(window_.Received(), mark);
}

// The free-space query fails on the '?' path: READY still posts status 15
// (it counts as enough space), and the log tells why no warning comes, once
// after the connection and once in each job. Needs the log file (DebugMode
// bit 0): run-wine-tests.sh runs it with DVD_EXPECT_LOG set.
TEST_F(AnsiTempPath, FailedFreeSpaceQueryIsTracedOncePerJob) {
  if (std::getenv("DVD_EXPECT_LOG") == nullptr) GTEST_SKIP() << "DVD_EXPECT_LOG not set";
  for (const Message& m : window_.Received()) {
    EXPECT_NE(WPARAM{SCN_STATUS_DISK_LOW}, m.wParam) << Describe(m);
  }
  // The lines of the failed query that this test's connection wrote.
  const auto count = [&]() {
    const std::string text = LogText();
    const std::string line = std::string(kQueryFailed) + TempPath();
    size_t n = 0;
    for (size_t at = text.find(line, logStart_); at != std::string::npos;
         at = text.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(1u, count()) << "one line after the connection";
  window_.PumpFor(3000);
  EXPECT_EQ(1u, count()) << "six idle passes add none";
  RunJob();
  window_.PumpFor(2000);
  EXPECT_EQ(2u, count()) << "one line in the first job";
  RunJob();
  window_.PumpFor(2000);
  EXPECT_EQ(3u, count()) << "one line in the second job";
}

}  // namespace
}  // namespace caller
