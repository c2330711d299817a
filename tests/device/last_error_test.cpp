// The error code that a failed transfer records is the failed call's own,
// also when trace lines come between the failure and its recording and the
// debugger output changes the thread's last error on the way (as
// OutputDebugStringA does under Wine).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/com.h"
#include "diag/trace.h"
#include "platform/platform.h"
#include "tests/device/device_test_support.h"
#include "tests/device/scripted_driver.h"

namespace dvd {
namespace test {
namespace {

// A driver that reports the thread's last error when asked, as a system
// driver does: its bulk reads fail with "device not connected".
int FailingRead(void*, DvdHandle, void*, uint32_t, uint32_t* got) {
  if (got != nullptr) *got = 0;
  plat::SetLastError(DVD_ERROR_DEVICE_NOT_CONNECTED);
  return 0;
}
uint32_t ThreadLastError(void*) { return plat::GetLastError(); }

// The debugger output of this test: keeps every text and leaves another
// last error behind.
struct ClobberingOutput {
  std::vector<std::string> texts;
  static void Hook(void* context, const char* text) {
    static_cast<ClobberingOutput*>(context)->texts.push_back(text);
    plat::SetLastError(DVD_ERROR_INVALID_PARAMETER);
  }
  bool Contains(const std::string& part) const {
    for (const std::string& t : texts) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

class LastErrorTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    table_ = *scripted_.Driver();
    table_.read = FailingRead;
    table_.last_error = ThreadLastError;
    Install(&table_);
    com_.reset(new CDoVadUviCom);
    ASSERT_EQ(0, com_->InitVxUscScn());
    ScanSettings settings{};
    settings.nRez = 300;
    settings.nJpegCompRate = 1;  // a raw page file
    com_->StoreScanSettings(&settings);
    savedFlags_ = diag::FlagsWord();
    diag::SetFlagsWord(0x10);
    plat::SetDebugHook(&ClobberingOutput::Hook, &output_);
  }
  void TearDown() override {
    plat::SetDebugHook(nullptr, nullptr);
    diag::SetFlagsWord(savedFlags_);
    com_.reset();
    DeviceTest::TearDown();
  }

  ScriptedDriver scripted_;
  DvdDriver table_;
  ClobberingOutput output_;
  PageFolder folder_;
  std::unique_ptr<CDoVadUviCom> com_;
  uint32_t savedFlags_ = 0;
};

// ReadBulkIn traces each of its three tries before ReadData records the
// error: the recorded and traced code is the read's.
TEST_F(LastErrorTest, FailedPageReadRecordsTheReadsOwnCode) {
  uint32_t fileId = 0;
  EXPECT_EQ(-1, com_->ReadData(&fileId, folder_.name(), 30000));
  EXPECT_TRUE(output_.Contains("ReadBulkIn NumberOfBytesRead = [0], [3]\n"));
  EXPECT_EQ(DVD_ERROR_DEVICE_NOT_CONNECTED, com_->dwLastError.load());
  EXPECT_TRUE(output_.Contains(" Error = 1167\n"));
}

// A trace line of either helper leaves the thread's last error as it found
// it.
TEST_F(LastErrorTest, TraceLinesKeepTheThreadsLastError) {
  plat::SetLastError(DVD_ERROR_SEM_TIMEOUT);
  DebugTrace("CDoVadUviCom::PageDataReq\n");
  EXPECT_EQ(DVD_ERROR_SEM_TIMEOUT, plat::GetLastError());
  WriteLog("DoVadUviThread  :  ReadData returns [%d]", -1);
  EXPECT_EQ(DVD_ERROR_SEM_TIMEOUT, plat::GetLastError());
  EXPECT_EQ(3u, output_.texts.size());
}

}  // namespace
}  // namespace test
}  // namespace dvd
