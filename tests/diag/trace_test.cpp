// WriteLog and DebugTrace: where the lines go and their exact bytes.
#include "diag/trace.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "diag/testing.h"
#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/diag/test_support.h"

namespace dvd {
namespace {

using diag::TraceCapture;

const char kLogStamp[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3}  )";
const char kTraceStamp[] = R"(\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}:\d{3} )";

class Trace : public test::DiagState {
 protected:
  // A log file of the test's own, as the load step would have opened it.
  void UseLogFile() {
    path_ = dir_.File("dovaduvi.log");
    const plat::Handle file =
        plat::CreateFile(path_.c_str(), plat::kGenericRead | plat::kGenericWrite, 3,
                         plat::kOpenAlways, plat::kFileAttributeNormal);
    ASSERT_TRUE(plat::IsValid(file));
    diag::SetLogFileHandle(file);
  }
  std::string LogText() const { return test::ReadAll(path_); }

  test::TempDir dir_;
  std::string path_;
};

// Bit 0 sends WriteLog to the log file, bit 4 to the debugger output; the
// other bits mean nothing.
struct FlagsCase {
  uint32_t flags;
  bool toDebugger;
  bool toFile;
};

class WriteLogFlags : public Trace, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(WriteLogFlags, ReachTheSinksTheFlagsChoose) {
  UseLogFile();
  TraceCapture capture(GetParam().flags);
  WriteLog("=== DoVadUviConnect [%d]", 5);
  EXPECT_EQ(capture.Contains("=== DoVadUviConnect [5]\r\n"), GetParam().toDebugger);
  EXPECT_EQ(capture.Texts().size(), GetParam().toDebugger ? 2u : 0u);
  EXPECT_EQ(LogText().find("=== DoVadUviConnect [5]\r\n") != std::string::npos, GetParam().toFile);
  EXPECT_EQ(LogText().empty(), !GetParam().toFile);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteLogFlags,
    ::testing::Values(FlagsCase{0x00, false, false}, FlagsCase{0x01, false, true},
                      FlagsCase{0x10, true, false}, FlagsCase{0x11, true, true},
                      FlagsCase{0xFFFFFFEEu, false, false}, FlagsCase{0x111, true, true}),
    [](const ::testing::TestParamInfo<FlagsCase>& info) {
      char name[24];
      std::snprintf(name, sizeof name, "flags_%X", info.param.flags);
      return std::string(name);
    });

// The exact bytes: timestamp with two blanks, then the message and CR LF, as
// two texts; a message that ends with "\n" gets LF CR LF.
TEST_F(Trace, WriteLogLineBytes) {
  UseLogFile();
  TraceCapture capture(0x11);
  WriteLog("DoVadUviThread  :  ScanReq is send [%d]", -1);
  WriteLog("DoVadUviThread  :  JAM OK\n");
  const std::vector<std::string> texts = capture.Texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_TRUE(std::regex_match(texts[0], std::regex(kLogStamp))) << texts[0];
  EXPECT_EQ(texts[1], "DoVadUviThread  :  ScanReq is send [-1]\r\n");
  EXPECT_TRUE(std::regex_match(texts[2], std::regex(kLogStamp))) << texts[2];
  EXPECT_EQ(texts[3], "DoVadUviThread  :  JAM OK\n\r\n");
  EXPECT_EQ(LogText(), texts[0] + texts[1] + texts[2] + texts[3]);
}

TEST_F(Trace, WriteLogTimestampIsTheLocalTime) {
  TraceCapture capture(0x10);
  plat::LocalTime before;
  plat::GetLocalTime(&before);
  WriteLog("x");
  char expectedDate[16];
  diag::Format(expectedDate, sizeof expectedDate, "%4.4d/%2.2d/%2.2d ", before.wYear, before.wMonth,
               before.wDay);
  const std::string stamp = capture.Texts().at(0);
  // Equal unless midnight passed between the two readings.
  if (stamp.compare(0, 11, expectedDate) != 0) {
    plat::LocalTime after;
    plat::GetLocalTime(&after);
    EXPECT_NE(after.wDay, before.wDay) << stamp;
  }
}

// Within one call the debugger output gets each text before the log file.
struct OrderProbe {
  std::string path;
  std::vector<long> fileSizes;  // log file size when each text reached the debugger
};

void RecordFileSize(void* context, const char*) {
  auto* probe = static_cast<OrderProbe*>(context);
  struct stat info;
  probe->fileSizes.push_back(stat(probe->path.c_str(), &info) == 0 ? info.st_size : -1);
}

// The debugger output gets the stamp and the message as two strings; the
// log file gets the whole line in one write after both, so that no line of
// another writer can land between a stamp and its message.
TEST_F(Trace, WriteLogEmitsToDebuggerBeforeFileAndTheLineInOneWrite) {
  UseLogFile();
  diag::SetFlagsWord(0x11);
  OrderProbe probe{path_, {}};
  plat::SetDebugHook(RecordFileSize, &probe);
  WriteLog("abc");
  plat::SetDebugHook(nullptr, nullptr);
  ASSERT_EQ(probe.fileSizes.size(), 2u);
  EXPECT_EQ(probe.fileSizes[0], 0);  // timestamp: not in the file yet
  EXPECT_EQ(probe.fileSizes[1], 0);  // message: nor is any part of the line
  EXPECT_EQ(LogText().size(), 30u);
  EXPECT_EQ(LogText().substr(25), "abc\r\n");
}

// The line buffer is 1024 bytes: message and CR LF together are at most 1023
// characters; longer messages are cut, the CR LF always stays.
struct LimitCase {
  size_t messageLength;
  size_t expectedMessage;
};

class WriteLogLimit : public Trace, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(WriteLogLimit, MessagePartFitsTheLineBuffer) {
  TraceCapture capture(0x10);
  const std::string message(GetParam().messageLength, 'm');
  WriteLog("%s", message.c_str());
  const std::vector<std::string> texts = capture.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], std::string(GetParam().expectedMessage, 'm') + "\r\n");
  EXPECT_LE(texts[1].size(), 1023u);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteLogLimit,
                         ::testing::Values(LimitCase{0, 0}, LimitCase{1021, 1021},
                                           LimitCase{1022, 1021}, LimitCase{5000, 1021}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return "length" + std::to_string(info.param.messageLength);
                         });

// DebugTrace ignores the flags word and hands one text to the debugger
// output: "MM/DD/YYYY hh:mm:ss:mmm " and the message as it is.
TEST_F(Trace, DebugTraceLineBytesWhateverTheFlags) {
  UseLogFile();
  for (uint32_t flags : {0x00u, 0x01u, 0x11u}) {
    TraceCapture capture(flags);
    DebugTrace("CDoVadUviCom::ConnectReq\n");
    DebugTrace(" = %d,[%02x,%02x]", 6, 0x0a, 0xff);
    const std::vector<std::string> texts = capture.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        texts[0], std::regex(std::string(kTraceStamp) + "CDoVadUviCom::ConnectReq\n")))
        << texts[0];
    EXPECT_TRUE(
        std::regex_match(texts[1], std::regex(std::string(kTraceStamp) + R"( = 6,\[0a,ff\])")))
        << texts[1];
  }
  EXPECT_EQ(LogText(), "");  // never to the log file
}

TEST_F(Trace, DebugTraceYearHasFourDigitsAndMessageIsBounded) {
  TraceCapture capture(0);
  DebugTrace("%s", std::string(3000, 'd').c_str());
  const std::string line = capture.Texts().at(0);
  plat::LocalTime now;
  plat::GetLocalTime(&now);
  char year[8];
  diag::Format(year, sizeof year, "/%04d ", now.wYear);
  EXPECT_EQ(line.substr(5, 6), year);
  EXPECT_EQ(line.size(), 24u + 1023u);
  EXPECT_EQ(line.substr(24), std::string(1023, 'd'));
}

// Threads call WriteLog without a lock: every text still arrives whole.
uint32_t LogMany(void* arg) {
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (int i = 0; i < 100; ++i) WriteLog("DoVadUviSubThread  :  thread %d line %d", id, i);
  return 0;
}

TEST_F(Trace, ConcurrentWriteLogKeepsEveryText) {
  UseLogFile();
  TraceCapture capture(0x11);
  plat::Handle threads[4];
  for (int i = 0; i < 4; ++i) {
    threads[i] =
        plat::CreateThread(LogMany, reinterpret_cast<void*>(static_cast<intptr_t>(i)), nullptr);
  }
  for (plat::Handle t : threads) {
    plat::WaitForSingleObject(t, plat::kInfinite);
    plat::CloseHandle(t);
  }
  EXPECT_EQ(capture.Texts().size(), 800u);
  const std::string log = LogText();
  EXPECT_NE(log.find("thread 3 line 99\r\n"), std::string::npos);
  size_t lines = 0;
  for (size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
}

TEST_F(Trace, CaptureWaitForFollowsLaterTexts) {
  TraceCapture capture;
  EXPECT_FALSE(capture.WaitFor("never", 20));
  WriteLog("=== DoVadUviDisConnect\n");
  EXPECT_TRUE(capture.WaitFor("=== DoVadUviDisConnect\n\r\n", 1000));
}

}  // namespace
}  // namespace dvd

namespace dvd {
namespace {

// Without a sink ($DOVADUVI_DEBUG_OUTPUT unset) and without a hook, nothing
// receives the debugger output: the trace helpers skip it, and WriteLog's
// file keeps its lines.
TEST_F(Trace, DebuggerOutputIsOffWithoutSinkOrHook) {
  if (std::getenv("DOVADUVI_DEBUG_OUTPUT") != nullptr) GTEST_SKIP() << "a sink is set";
  EXPECT_FALSE(plat::DebugOutputActive());
  {
    TraceCapture capture(0x11);
    EXPECT_TRUE(plat::DebugOutputActive()) << "a hook receives it";
  }
  EXPECT_FALSE(plat::DebugOutputActive());
  UseLogFile();
  diag::SetFlagsWord(0x11);
  WriteLog("=== DoVadUviCancel() is Called\n");
  DebugTrace("CDoVadUviCom::CancelReq\n");
  EXPECT_TRUE(std::regex_match(
      LogText(), std::regex(std::string(kLogStamp) + "=== DoVadUviCancel\\(\\) is Called\n\r\n")))
      << LogText();
}

// A trace keeps the thread's last error, whatever its own writes meet: here
// a log file handle that has been closed under it, so that every write
// fails.
TEST_F(Trace, TracesKeepTheThreadsLastError) {
  UseLogFile();
  const plat::Handle file = diag::LogFileHandle();
  ASSERT_TRUE(plat::CloseHandle(file));
  diag::SetLogFileHandle(file);  // stale now
  TraceCapture capture(0x11);
  plat::SetLastError(plat::kErrorDeviceNotConnected);
  WriteLog("DoVadUviThread  :  ReadData returns [%d]", -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorDeviceNotConnected);
  plat::SetLastError(plat::kErrorSemTimeout);
  DebugTrace("ReadBulkIn NumberOfBytesRead = [%d], [%d]\n", 0, 3);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorSemTimeout);
  EXPECT_TRUE(capture.Contains("DoVadUviThread  :  ReadData returns [-1]\r\n"));
  diag::SetLogFileHandle(plat::InvalidHandle());
}

}  // namespace
}  // namespace dvd
