// The end of a job as the caller sees it: every page reaches the caller in
// order and exactly once, also when the job is requested anew after a jam
// at its end, and "no page follows" is told once per job.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/threads.h"
#include "platform/platform.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {
namespace {

using Handover = EndToEnd;

// The caller asks for the next page while JobEndReq is still on its way;
// the scanner answers "jammed", and the job is requested anew.
TEST_F(Handover, PageRequestPendingAtAJammedJobEndGetsTheRepeatedJobsPages) {
  sim::Options o = SimOptions(1);
  InstallPassThrough(o);
  sim::Job jammed = o.job;
  jammed.jobEnd = sim::JobEnd::kJammed;
  sim::Job again = o.job;
  again.pages = 2;
  again.firstPage = 2;
  again.jobEnd = sim::JobEnd::kEnded;
  sim_->QueueJob(jammed);
  sim_->QueueJob(again);
  pass_->Delay(0x83, 3000);
  ConnectOk();
  const ScanSettings settings = GreySettings();
  const size_t from = Start(settings);

  std::vector<uint32_t> ids;
  size_t at = from;
  for (;;) {
    const int got = window_->WaitMessage(VXSCN_SCANFILE_NUM, at);
    ASSERT_GE(got, 0) << Describe(window_->Since(from));
    at = static_cast<size_t>(got) + 1;
    ids.push_back(static_cast<uint32_t>(At(got).wParam));
    if (ids.back() == 0 || ids.size() > 4) break;
    // At once: the first request is made before the job end is answered.
    DoVadUviNextPageReq();
  }
  const int ready = WaitReady(at);
  ASSERT_GE(ready, 0);
  window_->Collect(2000);
  // Page 1, then pages 2 and 3 of the repeated request, then the end.
  ASSERT_EQ(PostedIds(from).size(), 4u) << Describe(window_->Since(from));
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[3], 0u);
  for (uint32_t page = 0; page < 3; ++page) {
    ASSERT_NE(ids[page], 0u) << "page " << page + 1;
    EXPECT_EQ(ReadFile(PagePath(folder_, ids[page])),
              sim::ExpectedPageFile(settings, page + 1, o.job.width, o.job.height, o.job.cut))
        << "page " << page + 1;
  }
  const std::vector<Triple> statuses = Statuses(from);
  // PageCount: 1 page and the jammed end, then 2 pages and the end.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), Status(2, 2)), statuses.end())
      << ::testing::PrintToString(statuses);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), Status(8, 5)), statuses.end())
      << ::testing::PrintToString(statuses);
}

// The scanner cancels at the job end while a page request is pending: the
// caller hears once that no page follows.
TEST_F(Handover, CancelAtJobEndWithARequestPendingTellsTheEndOnce) {
  sim::Options o = SimOptions(1);
  o.job.jobEnd = sim::JobEnd::kCancelled;
  InstallPassThrough(o);
  pass_->Delay(0x83, 3000);
  ConnectOk();
  const size_t from = Start(GreySettings());
  const int first = window_->WaitMessage(VXSCN_SCANFILE_NUM, from);
  ASSERT_GE(first, 0);
  ASSERT_NE(At(first).wParam, 0u);
  DoVadUviNextPageReq();
  const int cancelled = window_->WaitStatus(SCN_STATUS_CANCELED, from);
  ASSERT_GE(cancelled, 0);
  ASSERT_GE(WaitReady(static_cast<size_t>(cancelled)), 0);
  window_->Collect(3000);
  const std::vector<uint32_t> ids = PostedIds(from);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 1) << Describe(window_->Since(from));
  EXPECT_FALSE(traces_->Has(
      TraceCapture::Log("DoVadUviSubThread  :  This page is last page (size = 0 && EndPage)\n")));
}

}  // namespace
}  // namespace test
}  // namespace dvd
