// Two programs trace into the one log file at the same time (DebugMode with
// bit 0, set by run-wine-tests.sh): every write of both lands whole at the
// end of the file, nothing is overwritten, and each program's lines keep
// their order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/log_pieces.h"
#include "tests/win32/caller.h"

namespace caller {
namespace {

using dvd::test::Pieces;
using dvd::test::Split;

// A writer program.
class Writer {
 public:
  Writer(int tag, int calls) {
    char self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string dir(self, length);
    dir.resize(dir.find_last_of('\\') + 1);
    std::string command = "\"" + dir + "dovaduvi_log_writer.exe\" " + std::to_string(tag) + " " +
                          std::to_string(calls);
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    ZeroMemory(&process_, sizeof process_);
    started_ = ::CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                nullptr, dir.c_str(), &startup, &process_) != FALSE;
  }
  // Started suspended, so that both programs run at the same time.
  void Resume() {
    if (started_) ::ResumeThread(process_.hThread);
  }
  ~Writer() {
    if (started_) {
      ::CloseHandle(process_.hThread);
      ::CloseHandle(process_.hProcess);
    }
  }
  // The exit code, or -1.
  int Wait() {
    if (!started_ || ::WaitForSingleObject(process_.hProcess, 120000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    return static_cast<int>(code);
  }

 private:
  PROCESS_INFORMATION process_;
  bool started_ = false;
};

TEST(LogAppend, TwoProcessesTracingAtOnceLoseNoLine) {
  const std::string path = LogPath();
  ASSERT_TRUE(WriteWholeFile(path, {})) << path;
  constexpr int kCalls = 150;
  constexpr size_t kPerCall = 18;  // DoVadUviStart's 17 lines and DoVadUviLogon's
  Writer first(1, kCalls);
  Writer second(2, kCalls);
  first.Resume();
  second.Resume();
  ASSERT_EQ(0, first.Wait());
  ASSERT_EQ(0, second.Wait());

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadWholeFile(path, &bytes));
  Pieces pieces;
  std::string why;
  ASSERT_TRUE(Split(std::string(bytes.begin(), bytes.end()), &pieces, &why)) << why;
  EXPECT_EQ(2u, pieces.lineFeeds);
  EXPECT_EQ(2 * kCalls * kPerCall, pieces.stamps);
  ASSERT_EQ(2 * kCalls * kPerCall, pieces.messages.size());
  for (int tag = 1; tag <= 2; ++tag) {
    const std::string prefix =
        "=== DoVadUviStart() is Called. Preview request is [" + std::to_string(tag);
    std::vector<std::string> seen;
    for (const std::string& m : pieces.messages) {
      if (m.rfind(prefix, 0) == 0) seen.push_back(m);
    }
    ASSERT_EQ(static_cast<size_t>(kCalls), seen.size()) << "tag " << tag;
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ("=== DoVadUviStart() is Called. Preview request is [" +
                    std::to_string(tag * 1000000 + i) + "]",
                seen[static_cast<size_t>(i)]);
    }
  }
}

}  // namespace
}  // namespace caller
