// A free-space query that fails counts as enough space; the log then tells
// why no warning comes, once after the connection and once in each job, not
// in every idle pass.
#include <gtest/gtest.h>

#include "engine/threads.h"
#include "platform/platform.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {
namespace {

constexpr const char* kQueryFailed = "DoVadUviThread  :  The free disk space of ";

class DiskSpace : public EndToEnd {
 protected:
  size_t FailureLines() const { return traces_->StartingWith(kQueryFailed).size(); }

  // A one-page job to its end and the READY after it.
  void RunJob() {
    const size_t from = Start(ColourSettings());
    const int end = window_->WaitStatus(SCN_STATUS_JOB_END, from);
    ASSERT_GE(end, 0);
    ASSERT_GE(WaitReady(static_cast<size_t>(end)), 0);
    window_->Collect(2000);
  }
};

TEST_F(DiskSpace, FailedQueryIsTracedOnceAfterConnectingAndOncePerJob) {
  Install(SimOptions(1));
  FailFreeSpaceQuery();
  ConnectOk();
  ASSERT_GE(WaitReady(0), 0);
  window_->Collect(3000);
  EXPECT_EQ(FailureLines(), 1u) << "six idle passes, one line";
  // The line names the path that was asked about.
  char path[260] = {};
  ASSERT_GT(plat::GetTempPath(sizeof path, path), 0u);
  EXPECT_TRUE(traces_->Contains(std::string(kQueryFailed) + path + " cannot be read (Error = "));
  EXPECT_EQ(window_->WaitStatus(SCN_STATUS_DISK_LOW, 0, 0), -1);

  RunJob();
  EXPECT_EQ(FailureLines(), 2u);
  RunJob();
  EXPECT_EQ(FailureLines(), 3u);
  EXPECT_EQ(window_->WaitStatus(SCN_STATUS_DISK_LOW, 0, 0), -1);
}

TEST_F(DiskSpace, SucceedingQueryTracesNothing) {
  Install(SimOptions(1));
  SetFreeSpace(uint64_t{1} << 40);
  ConnectOk();
  RunJob();
  EXPECT_EQ(FailureLines(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace dvd
