// The load step of the shared library, each time in a process of its own
// (tests/diag/log_probe.cpp): DebugMode from the registry file, the log file
// under the Windows directory and the debugger output, as a program that
// loads the library finds them. Also two such processes tracing into one log
// file at once.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/diag/test_support.h"
#include "tests/support/log_pieces.h"

extern char** environ;

namespace dvd {
namespace {

using test::Pieces;
using test::Split;

// `text` is whole writes only: `lineFeeds` line feeds and the `expected`
// messages, each behind its stamp.
void ExpectWholeWrites(const std::string& text, size_t lineFeeds,
                       const std::vector<std::string>& expected) {
  Pieces pieces;
  std::string why;
  ASSERT_TRUE(Split(text, &pieces, &why)) << why;
  EXPECT_EQ(pieces.lineFeeds, lineFeeds);
  EXPECT_EQ(pieces.stamps, expected.size());
  EXPECT_EQ(pieces.messages, expected);
}

// The messages one probe call traces, in order (DoVadUviStart with a zeroed
// record and its preview flag, then DoVadUviLogon).
std::vector<std::string> CallMessages(long preview) {
  std::vector<std::string> m;
  m.push_back("=== DoVadUviStart() is Called. Preview request is [" + std::to_string(preview) +
              "]");
  for (const char* field :
       {"nImgSize     ", "nTxtOrient   ", "nImgPos      ", "nImgType     ", "nScanModed   ",
        "nDuplexMode  ", "nDuplexEdge  ", "nResizeImg   ", "nClrMode     ", "nRez         ",
        "nInvert      ", "nAutoBright  ", "nBright      ", "nContrast    ", "nJpegCompRate"}) {
    m.push_back(std::string("===     ") + field + " = 0");
  }
  m.push_back("===     rctScanArea   = 0,0,0,0");
  m.push_back("DoVadUviLogon() is called\n");
  return m;
}

class Probe {
 public:
  Probe(const std::map<std::string, std::string>& env, int tag, int calls) {
    const std::string tagText = std::to_string(tag);
    const std::string callsText = std::to_string(calls);
    char* argv[] = {const_cast<char*>(DVD_LOG_PROBE), const_cast<char*>(DOVADUVI_SHARED_LIBRARY),
                    const_cast<char*>(tagText.c_str()), const_cast<char*>(callsText.c_str()),
                    nullptr};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("DOVADUVI_", 0) != 0) envText_.push_back(entry);
    }
    for (const auto& [name, value] : env) envText_.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : envText_) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    started_ = posix_spawn(&pid_, DVD_LOG_PROBE, nullptr, nullptr, argv, envp.data()) == 0;
  }
  // The exit code, or -1 when the program did not start or end normally.
  int Wait() {
    if (!started_) return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  std::vector<std::string> envText_;
  pid_t pid_ = 0;
  bool started_ = false;
};

class LoadStep : public ::testing::Test {
 protected:
  LoadStep()
      : windir_(dir_.File("windows")),
        log_(windir_ + "/TWAIN_32/DIDIVOVA/dovaduvi.log"),
        debug_(dir_.File("debug-output.txt")) {
    EXPECT_EQ(system(("mkdir -p '" + windir_ + "/TWAIN_32/DIDIVOVA'").c_str()), 0);
  }
  void SetDebugMode(uint32_t mode) {
    char value[16];
    std::snprintf(value, sizeof value, "%08x", mode);
    const std::string key =
        "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image\\0000";
    test::WriteAll(dir_.File("registry.reg"),
                   "REGEDIT4\n\n[" + key +
                       "]\n\"MatchingDeviceId\"=\"USB\\\\VID_7A5C&PID_1A02&MI_02\"\n\n[" + key +
                       "\\Parameters]\n\"DebugMode\"=dword:" + value + "\n");
  }
  std::map<std::string, std::string> Env() const {
    return {{"DOVADUVI_REGISTRY", dir_.File("registry.reg")},
            {"DOVADUVI_WINDIR", windir_},
            {"DOVADUVI_DEBUG_OUTPUT", debug_}};
  }

  test::TempDir dir_;
  std::string windir_;
  std::string log_;
  std::string debug_;
};

struct ModeCase {
  const char* name;
  uint32_t debugMode;
};

class LoadStepMode : public LoadStep, public ::testing::WithParamInterface<ModeCase> {};

// Every line of the process lands in the file (bit 0) and in the debugger
// output (bit 4): timestamp, message, CR LF, after the load's line feed and
// behind what the file held before.
TEST_P(LoadStepMode, LinesReachTheLogFileAndTheDebuggerOutputAsTheModeSays) {
  const uint32_t mode = GetParam().debugMode;
  SetDebugMode(mode);
  const std::string before = "2020/01/01 00:00:00:000  === an earlier process\r\n";
  test::WriteAll(log_, before);
  Probe probe(Env(), 7, 2);
  ASSERT_EQ(probe.Wait(), 0);

  std::vector<std::string> expected = CallMessages(7000000);
  const std::vector<std::string> second = CallMessages(7000001);
  expected.insert(expected.end(), second.begin(), second.end());

  const std::string log = test::ReadAll(log_);
  ASSERT_EQ(log.compare(0, before.size(), before), 0) << "the file's earlier content is kept";
  if ((mode & 0x01) != 0) {
    const std::string added = log.substr(before.size());
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(added[0], '\n') << "the load writes one line feed first";
    ExpectWholeWrites(added, 1, expected);
    // One whole line: the stamp and the message with its CR LF.
    EXPECT_TRUE(std::regex_search(
        added,
        std::regex("\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}  "
                   "=== DoVadUviStart\\(\\) is Called\\. Preview request is \\[7000000\\]\r\n")));
    EXPECT_NE(added.find("  DoVadUviLogon() is called\n\r\n"), std::string::npos);
  } else {
    EXPECT_EQ(log, before) << "without bit 0 the file is left alone";
  }

  const std::string debug = test::Exists(debug_) ? test::ReadAll(debug_) : "";
  if ((mode & 0x10) != 0) {
    ExpectWholeWrites(debug, 0, expected);
  } else {
    EXPECT_EQ(debug, "") << "without bit 4 nothing reaches the debugger output";
  }
}

INSTANTIATE_TEST_SUITE_P(DebugMode, LoadStepMode,
                         ::testing::Values(ModeCase{"Off", 0x00}, ModeCase{"LogFile", 0x01},
                                           ModeCase{"Debugger", 0x10}, ModeCase{"Both", 0x11}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return std::string(info.param.name);
                         });

// Two processes trace into the one log file at the same time: every write of
// both lands whole at the end of the file, nothing is overwritten, and each
// process's lines keep their order.
TEST_F(LoadStep, TwoProcessesTracingAtOnceLoseNoLine) {
  SetDebugMode(0x01);
  constexpr int kCalls = 150;
  Probe first(Env(), 1, kCalls);
  Probe second(Env(), 2, kCalls);
  ASSERT_EQ(first.Wait(), 0);
  ASSERT_EQ(second.Wait(), 0);

  Pieces pieces;
  std::string why;
  ASSERT_TRUE(Split(test::ReadAll(log_), &pieces, &why)) << why;
  EXPECT_EQ(pieces.lineFeeds, 2u);
  const size_t perCall = CallMessages(0).size();
  EXPECT_EQ(pieces.stamps, 2 * kCalls * perCall);
  ASSERT_EQ(pieces.messages.size(), 2 * kCalls * perCall);
  // Every line whole: each stamp directly before its own message, never
  // another process's text between them. (The pattern ends before the line's
  // LF, which the next line's match begins with.)
  const std::string text = test::ReadAll(log_);
  const std::regex whole(
      "\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}  "
      "=== DoVadUviStart\\(\\) is Called\\. Preview request is \\[[12][0-9]{6}\\]\r");
  const auto wholeLines =
      std::distance(std::sregex_iterator(text.begin(), text.end(), whole), std::sregex_iterator());
  EXPECT_EQ(wholeLines, 2 * kCalls);
  // Each process's "Preview request" lines, in the order it wrote them.
  for (int tag = 1; tag <= 2; ++tag) {
    std::vector<std::string> seen;
    const std::string prefix =
        "=== DoVadUviStart() is Called. Preview request is [" + std::to_string(tag);
    for (const std::string& m : pieces.messages) {
      if (m.rfind(prefix, 0) == 0) seen.push_back(m);
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(kCalls)) << "tag " << tag;
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(seen[static_cast<size_t>(i)], CallMessages(tag * 1000000L + i)[0]);
    }
  }
}

}  // namespace
}  // namespace dvd
