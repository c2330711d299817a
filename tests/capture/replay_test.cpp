// The corpus of captures replayed through the library: each gives the page
// files and the window messages of the live session, and a capture edited
// at one byte of a request stops the replay at exactly that exchange.
#include "dovaduvi/replay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/capture/pcapng_walk.h"
#include "tests/capture/sessions.h"

namespace dvd {
namespace test {
namespace {

std::string CorpusFile(const std::string& name) {
  return std::string(DVD_CAPTURE_CORPUS) + "/" + name + ".pcapng";
}

class Replay : public ::testing::TestWithParam<Session> {
 protected:
  void SetUp() override {
    TempPath();
    plat::SetClockScale(kScale);
  }
  void TearDown() override { plat::SetClockScale(1); }
};

TEST_P(Replay, GivesThePagesAndMessagesOfTheLiveSession) {
  const Session& s = GetParam();
  const Outcome live = RunSession(s, nullptr, "live");
  ASSERT_TRUE(live.connected);

  char error[256] = {};
  DvdReplay* replay = DvdReplayOpen(CorpusFile(s.name).c_str(), error, sizeof error);
  ASSERT_NE(replay, nullptr) << error;
  const Outcome replayed = RunSession(s, DvdReplayDriver(replay), "replayed");
  EXPECT_EQ(DvdReplayFailed(replay), 0) << DvdReplayReport(replay);
  EXPECT_EQ(DvdReplayRemaining(replay), 0u);
  DvdReplayClose(replay);

  EXPECT_EQ(replayed.statuses, live.statuses);
  EXPECT_EQ(replayed.files, live.files);
  ASSERT_EQ(replayed.pages.size(), live.pages.size());
  for (size_t i = 0; i < live.pages.size(); ++i) {
    EXPECT_FALSE(live.pages[i].empty());
    EXPECT_TRUE(replayed.pages[i] == live.pages[i]) << "page " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, Replay, ::testing::ValuesIn(CorpusSessions()),
                         [](const ::testing::TestParamInfo<Session>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// ------------------------------------------------ a capture edited at one byte

std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

void Save(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

struct Edit {
  const char* what;
  // Picks the packet to edit and the byte of its USB data (from the usbmon
  // header's start) to change.
  bool (*pick)(const UsbPacket& p, size_t* offset);
  const char* request;  // the library's trace line in the report
};

bool ScanRequestResolution(const UsbPacket& p, size_t* offset) {
  // "X=90X90" of the scan request: its first digit.
  if (p.kind != 'S' || p.data.size() < 6 || p.data[4] != 0x81 || p.data[5] != 0x00) return false;
  for (size_t i = 0; i + 2 < p.data.size(); ++i) {
    if (p.data[i] == 'X' && p.data[i + 1] == '=') {
      *offset = 64 + i + 2;
      return true;
    }
  }
  return false;
}

bool FirstPageConfirmation(const UsbPacket& p, size_t* offset) {
  // bRequest of the first PageDataOK (0x90).
  if (p.kind != 'S' || p.type != 2 || p.setup[1] != 0x90) return false;
  *offset = 40 + 1;
  return true;
}

bool MachineInfoRequest(const UsbPacket& p, size_t* offset) {
  // The code byte of the machine information request 00 00 00 02 21 00.
  if (p.kind != 'S' || p.data.size() != 6 || p.data[4] != 0x21 || p.data[5] != 0x00) return false;
  *offset = 64 + 5;
  return true;
}

class EditedCapture : public ::testing::TestWithParam<Edit> {
 protected:
  void SetUp() override {
    TempPath();
    plat::SetClockScale(kScale);
  }
  void TearDown() override { plat::SetClockScale(1); }
};

TEST_P(EditedCapture, FailsAtThatExchangeAndNamesIt) {
  const Edit& e = GetParam();
  const std::string original = CorpusFile("grey");
  std::vector<uint8_t> bytes = Bytes(original);
  const std::vector<UsbPacket> packets = WalkPcapng(bytes);
  ASSERT_FALSE(packets.empty());
  const UsbPacket* hit = nullptr;
  size_t offset = 0;
  for (const UsbPacket& p : packets) {
    if (e.pick(p, &offset)) {
      hit = &p;
      break;
    }
  }
  ASSERT_NE(hit, nullptr);
  bytes[hit->usbOffset + offset] ^= 0x01;
  const std::string edited = TempPath() + "edited.pcapng";
  Save(edited, bytes);

  char error[256] = {};
  DvdReplay* replay = DvdReplayOpen(edited.c_str(), error, sizeof error);
  ASSERT_NE(replay, nullptr) << error;
  Session s = CorpusSessions()[1];
  RunSession(s, DvdReplayDriver(replay), "edited");
  EXPECT_EQ(DvdReplayFailed(replay), 1);
  const std::string report = DvdReplayReport(replay);
  // Its packets (the submission and its completion), the request, both sides.
  const std::string place = "at packets " + std::to_string(hit->number) + "-";
  EXPECT_NE(report.find(place), std::string::npos) << report;
  EXPECT_NE(report.find(std::string("library: ") + e.request), std::string::npos) << report;
  EXPECT_NE(report.find("capture: "), std::string::npos) << report;
  // Nothing was answered past the exchange that differs.
  EXPECT_GT(DvdReplayRemaining(replay), 0u);
  DvdReplayClose(replay);
}

INSTANTIATE_TEST_SUITE_P(
    OneByte, EditedCapture,
    ::testing::Values(Edit{"scan_request", &ScanRequestResolution, "CDoVadUviCom::ScanReq"},
                      Edit{"page_confirmation", &FirstPageConfirmation, "CDoVadUviCom::PageDataOK"},
                      Edit{"machine_info_request", &MachineInfoRequest,
                           "CDoVadUviCom::MachineInfoReq"}),
    [](const ::testing::TestParamInfo<Edit>& info) { return std::string(info.param.what); });

TEST(ReplayOpen, RefusesWhatIsNoCaptureOfTheLink) {
  TempPath();
  char error[256] = {};
  EXPECT_EQ(DvdReplayOpen((TempPath() + "missing.pcapng").c_str(), error, sizeof error), nullptr);
  EXPECT_NE(std::string(error).find("cannot open"), std::string::npos);
  const std::string junk = TempPath() + "junk.pcapng";
  Save(junk, std::vector<uint8_t>(64, 0x41));
  EXPECT_EQ(DvdReplayOpen(junk.c_str(), error, sizeof error), nullptr);
  EXPECT_STRNE(error, "");
}

}  // namespace
}  // namespace test
}  // namespace dvd
