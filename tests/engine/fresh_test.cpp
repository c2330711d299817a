// The exports in a process that has never connected: no events, no device
// object. Each traces its line, returns its usual result and does nothing
// else. (A process of its own: nothing may have connected before.)
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api/session.h"
#include "diag/trace.h"
#include "dovaduvi/dovaduvi.h"
#include "platform/platform.h"

namespace dvd {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_texts;

// Copies the text at once, because the list is read after the call has ended. The lock is the one
// that SetUp and Messages take.
void Hook(void*, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_texts.emplace_back(text);
}

// The captured texts live outside the fixture, so a test can call SetUp again in the middle of its
// body to begin an empty capture.
class Fresh : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_texts.clear();
    }
    diag::SetFlagsWord(0x10);
    plat::SetDebugHook(&Hook, nullptr);
  }
  void TearDown() override {
    plat::SetDebugHook(nullptr, nullptr);
    diag::SetFlagsWord(0);
  }
  // The messages that WriteLog emitted, without their timestamps.
  static std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    // A log line arrives as two texts, the timestamp first, so messages sit at the odd positions:
    // of four texts, 1 and 3 are kept.
    for (size_t i = 1; i < g_texts.size(); i += 2) out.push_back(g_texts[i]);
    return out;
  }
};

// An event exists if it can be opened by its name. The handle is closed before the early return,
// so the probe itself keeps no event alive.
bool NoEventExists() {
  for (const EventEntry& e : kEventEntrys) {
    if (plat::Handle h = plat::OpenEvent(e.name)) {
      plat::CloseHandle(h);
      return false;
    }
  }
  return true;
}

struct NoArgExport {
  const char* name;
  int32_t (*call)();
  int32_t result;
  // The message without the closing "\r\n", which the test appends before it compares.
  const char* trace;
};

TEST_F(Fresh, ExportsWithoutConnectionOnlyTraceAndReturn) {
  const NoArgExport table[] = {
      {"DoVadUviCancel", DoVadUviCancel, 0, "=== DoVadUviCancel() is Called\n"},
      {"DoVadUviNextPageReq", DoVadUviNextPageReq, 0, "=== DoVadUviNextPageReq() is Called\n"},
      {"DoVadUviStartAfterJam", DoVadUviStartAfterJam, 1,
       "=== DoVadUviStartAfterJam() is Called\n"},
      {"DoVadUviCancelAfterJam", DoVadUviCancelAfterJam, 1,
       "=== DoVadUviCancelAfterJam() is Called\n"},
      {"DoVadUviDisConnect", DoVadUviDisConnect, 0, "=== DoVadUviDisConnect() is Called\n"},
      {"DoVadUviLogon", DoVadUviLogon, -1, "DoVadUviLogon() is called\n"},
  };
  for (const NoArgExport& e : table) {
    // Empties the capture for each row; otherwise the second export's messages would also hold the
    // first one's line.
    SetUp();
    EXPECT_EQ(e.call(), e.result) << e.name;
    // Comparing the whole list also fails on an extra line, so this proves that one message and no
    // other was written.
    EXPECT_EQ(Messages(), std::vector<std::string>{std::string(e.trace) + "\r\n"}) << e.name;
  }
  EXPECT_TRUE(NoEventExists());
  EXPECT_EQ(Session().Device.load(), nullptr);
}

TEST_F(Fresh, GetMachineInfoFailsAndLeavesTheRecord) {
  for (bool withRecord : {true, false}) {
    SetUp();
    MachineInfo record{};
    // A non-zero pattern makes a stray write visible even if it stores zeros, which an all-zero
    // record would hide.
    std::memset(&record, 0x5A, sizeof record);
    MachineInfo before = record;
    EXPECT_EQ(GetMachineInfo(withRecord ? &record : nullptr), -1);
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"=== GetMachineInfo() is called\n\r\n",
                                                    "===  -> GetMachineInfo() FAILED\n\r\n"}));
  }
}

TEST_F(Fresh, StartTracesEverySettingAndTouchesNothing) {
  ScanSettings s{};
  // Seen as 20 consecutive values, each field gets a number of its own, so two fields swapped in
  // the trace show up: byte offset 56 is index 14 and reads 114.
  int32_t* fields = reinterpret_cast<int32_t*>(&s);
  for (int i = 0; i < 20; ++i) fields[i] = 100 + i;  // each field its offset / 4 + 100
  s.nRez = 600;
  EXPECT_EQ(DoVadUviStart(&s, 1), 1);
  EXPECT_EQ(s.nRez, 600);
  const std::vector<std::string> expected = {
      "=== DoVadUviStart() is Called. Preview request is [1]\r\n",
      "===     nImgSize      = 101\r\n",
      "===     nTxtOrient    = 110\r\n",
      "===     nImgPos       = 102\r\n",
      "===     nImgType      = 106\r\n",
      "===     nScanModed    = 112\r\n",
      "===     nDuplexMode   = 118\r\n",
      "===     nDuplexEdge   = 119\r\n",
      "===     nResizeImg    = 103\r\n",
      "===     nClrMode      = 105\r\n",
      "===     nRez          = 600\r\n",
      "===     nInvert       = 113\r\n",
      "===     nAutoBright   = 108\r\n",
      "===     nBright       = 107\r\n",
      "===     nContrast     = 109\r\n",
      "===     nJpegCompRate = 111\r\n",
      // Offsets 56, 68, 64, 60.
      "===     rctScanArea   = 114,117,116,115\r\n",
  };
  EXPECT_EQ(Messages(), expected);
  EXPECT_TRUE(NoEventExists());
  // The call asked for a preview with 1, yet the session keeps 0: without a connection the request
  // is traced but not stored.
  EXPECT_EQ(Session().Preview.load(), 0);
}

}  // namespace
}  // namespace dvd
