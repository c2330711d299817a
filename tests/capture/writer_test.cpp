// The capture as the library writes it: a file that cannot be written
// leaves the scan alone with one warning; the connections of one process go
// to sections of one file, and the replay answers them one after the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dovaduvi/replay.h"
#include "platform/platform.h"
#include "tests/capture/pcapng_walk.h"
#include "tests/capture/sessions.h"

namespace dvd {
namespace test {
namespace {

// Runs corpus sessions on the simulator with capture on, then checks both what the caller saw and
// what was left on disk. RunSession gives the caller's side as an Outcome; Bytes loads the capture
// file, which Sections, WalkPcapng or a DvdReplay then reads. Sessions are picked by their index
// in CorpusSessions (1 grey, 5 refused, 6 broken-frame), so reordering that table changes what is
// tested here. The fixture speeds the clock up for each test and sets it back to 1 afterwards.
class CaptureWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    TempPath();
    plat::SetClockScale(kScale);
  }
  void TearDown() override { plat::SetClockScale(1); }
};

// A file that does not exist gives an empty vector, not an error; CapturesAsTheCallerSays relies
// on this to tell whether a capture was made.
std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Hops from block to block by the total length stored at offset 4, counting section headers: a
// 28-byte header at 0 puts the next block at 28.
size_t Sections(const std::vector<uint8_t>& file) {
  size_t count = 0;
  // 12 bytes is the smallest pcapng block, so this bound also keeps both 32-bit reads inside the
  // file.
  for (size_t at = 0; at + 12 <= file.size();) {
    if (WalkLe32(&file[at]) == 0x0A0D0D0A) ++count;
    const uint32_t total = WalkLe32(&file[at + 4]);
    // A length under 12 cannot be a block, and a length of 0 would keep the loop on the same spot
    // for ever.
    if (total < 12) break;
    at += total;
  }
  return count;
}

TEST_F(CaptureWriter, AFileThatCannotBeMadeLeavesTheScanAloneWithOneWarning) {
  const Session s = CorpusSessions()[1];
  const Outcome plain = RunSession(s, nullptr, "plain");
  // Made after the plain run, so only the lines of the run with the unwritable path are counted.
  TraceCapture traces;
  const Outcome captured =
      RunSession(s, nullptr, "unwritable", TempPath() + "no-such-folder/link.pcapng");
  EXPECT_EQ(captured.statuses, plain.statuses);
  EXPECT_EQ(captured.pages, plain.pages);
  size_t warnings = 0;
  for (const std::string& line : traces.Lines()) {
    if (line.find("Capture: cannot write [") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(CaptureWriter, TwoConnectionsAreTwoSectionsThatReplayInTurn) {
  const std::string file = TempPath() + "two.pcapng";
  const Session grey = CorpusSessions()[1];
  const Session refused = CorpusSessions()[5];
  const Outcome first = RunSession(grey, nullptr, "first", file);
  // The first RunSession has already cleared the capture path, so this one names a file that
  // already holds a section; it must be added to, not replaced.
  const Outcome second = RunSession(refused, nullptr, "second", file);
  const std::vector<uint8_t> bytes = Bytes(file);
  EXPECT_EQ(Sections(bytes), 2u);

  char error[256] = {};
  DvdReplay* replay = DvdReplayOpen(file.c_str(), error, sizeof error);
  ASSERT_NE(replay, nullptr) << error;
  // Both runs share one replay handle and must come in the order of the capture: grey, then
  // refused.
  const Outcome again1 = RunSession(grey, DvdReplayDriver(replay), "again1");
  const Outcome again2 = RunSession(refused, DvdReplayDriver(replay), "again2");
  EXPECT_EQ(DvdReplayFailed(replay), 0) << DvdReplayReport(replay);
  EXPECT_EQ(DvdReplayRemaining(replay), 0u);
  DvdReplayClose(replay);
  EXPECT_EQ(again1.pages, first.pages);
  EXPECT_EQ(again1.statuses, first.statuses);
  EXPECT_EQ(again2.statuses, second.statuses);
}

TEST_F(CaptureWriter, EachTransferNotesItsTimeOutAndItsResult) {
  // The broken frame's drain reads under 1 s until the scanner's own end
  // of the page; the page reads under 30 s; the handshake's under 10 s.
  const std::string file = TempPath() + "notes.pcapng";
  RunSession(CorpusSessions()[6], nullptr, "notes", file);
  const std::vector<UsbPacket> packets = WalkPcapng(Bytes(file));
  ASSERT_FALSE(packets.empty());
  std::vector<std::string> timeouts;
  for (const UsbPacket& p : packets) {
    if (p.kind == 'S') {
      EXPECT_EQ(p.comment.compare(0, 8, "timeout="), 0) << p.comment;
      // Only neighbouring repeats are dropped: 10, 10, 30, 10 is kept as 10, 30, 10. That is
      // enough for the search below.
      if (timeouts.empty() || timeouts.back() != p.comment) timeouts.push_back(p.comment);
    } else {
      EXPECT_EQ(p.comment.compare(0, 3, "ok="), 0) << p.comment;
      if (p.status != 0) {
        EXPECT_NE(p.comment.find("lasterror="), std::string::npos);
      }
    }
  }
  const std::vector<std::string> has = {"timeout=10 s", "timeout=30 s", "timeout=1 s"};
  for (const std::string& t : has) {
    EXPECT_NE(std::find(timeouts.begin(), timeouts.end(), t), timeouts.end()) << t;
  }
}

TEST_F(CaptureWriter, AProcessThatEndsWithoutDisconnectingStillLeavesItsCapture) {
  // The handshake's packets are far fewer than the buffer holds and no page
  // ended: only the close at the process's exit writes them.
  const std::string file = TempPath() + "exit.pcapng";
  // A separate program makes the capture, because the write under test happens when a process
  // exits.
  ASSERT_EQ(std::system((std::string(DVD_EXIT_CONNECTED) + " '" + file + "' >/dev/null").c_str()),
            0);
  const std::vector<UsbPacket> packets = WalkPcapng(Bytes(file));
  ASSERT_GE(packets.size(), 8u);
  EXPECT_EQ(packets[0].kind, 'S');
  EXPECT_EQ(packets[0].setup[1], 0x41);  // ConnectReq
  bool logon = false;
  for (const UsbPacket& p : packets) {
    // The message code follows four leading bytes; 21 81 is the logon.
    if (p.data.size() > 6 && p.data[4] == 0x21 && p.data[5] == 0x81) logon = true;
  }
  EXPECT_TRUE(logon);
  char error[256] = {};
  DvdReplay* replay = DvdReplayOpen(file.c_str(), error, sizeof error);
  EXPECT_NE(replay, nullptr) << error;
  DvdReplayClose(replay);
}

// The ways a caller turns capture on, and which one wins.
struct TurnOn {
  // Also names the files, the page folder and the test case, so it must be unique and hold only
  // letters, digits and underscores.
  const char* name;
  bool environment;  // DOVADUVI_CAPTURE names the file
  bool registry;     // the registry value CaptureFile names it
  // "other" stands for the test's second path; any other text is passed on as it is, the empty one
  // included.
  const char* call;  // DoVadUviSetCapture's argument; nullptr: not called
  bool captured;
};

class CaptureTurnOn : public CaptureWriter, public ::testing::WithParamInterface<TurnOn> {};

TEST_P(CaptureTurnOn, CapturesAsTheCallerSays) {
  const TurnOn& t = GetParam();
  const std::string file = TempPath() + t.name + ".pcapng";
  const std::string other = TempPath() + t.name + "-call.pcapng";
  const std::string registry = TempPath() + t.name + ".reg";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // session runs. It is written for every case but takes effect only through DOVADUVI_REGISTRY.
  std::ofstream(registry) << "REGEDIT4\n\n"
                          << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\DOVADUVI"
                          << "\\Parameters]\n"
                          << "\"CaptureFile\"=\"" << file << "\"\n";
  if (t.environment) setenv("DOVADUVI_CAPTURE", file.c_str(), 1);
  if (t.registry) setenv("DOVADUVI_REGISTRY", registry.c_str(), 1);
  if (t.call != nullptr)
    DoVadUviSetCapture(std::string(t.call) == "other" ? other.c_str() : t.call);
  // With no capture argument RunSession leaves DoVadUviSetCapture alone, so the choice made above
  // stays in force.
  const Outcome o = RunSession(CorpusSessions()[5], nullptr, t.name);
  // The setting and both variables belong to the process and would otherwise carry over into the
  // next case.
  DoVadUviSetCapture(nullptr);
  unsetenv("DOVADUVI_CAPTURE");
  unsetenv("DOVADUVI_REGISTRY");
  EXPECT_TRUE(o.connected);
  const bool made = !Bytes(file).empty() || !Bytes(other).empty();
  EXPECT_EQ(made, t.captured);
  if (t.call != nullptr && std::string(t.call) == "other") {
    // Two separate paths show which source won: the call's file has content and the one named by
    // the environment stays absent.
    EXPECT_FALSE(Bytes(other).empty());
    EXPECT_TRUE(Bytes(file).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CaptureTurnOn,
    ::testing::Values(TurnOn{"none", false, false, nullptr, false},
                      TurnOn{"environment", true, false, nullptr, true},
                      TurnOn{"registry", false, true, nullptr, true},
                      TurnOn{"call", false, false, "other", true},
                      TurnOn{"call_before_environment", true, false, "other", true},
                      TurnOn{"call_turns_off", true, true, "", false}),
    [](const ::testing::TestParamInfo<TurnOn>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace dvd
