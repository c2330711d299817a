// A start or a cancel at the boundary between two jobs: a start made while a
// job ends runs its own job as soon as the library is idle again, with its
// own settings; a cancel belongs to the job in progress when it was asked
// for, and never reaches a later job.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {
namespace {

constexpr uint8_t kCancelReq = 0xC0;

// When the caller makes its call, counted from the end of the first job's
// pages (file id 0), or from its status 8 (the end of the pages not yet
// told).
struct Moment {
  const char* name;
  bool atJobEnd;     // at status 8, before file id 0
  uint32_t afterMs;  // library milliseconds after the message
};

const Moment kMoments[] = {
    {"AtJobEndStatus", true, 0}, {"AtOnce", false, 0},       {"After1ms", false, 1},
    {"After20ms", false, 20},    {"After200ms", false, 200},
};

class Boundary : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    // A slower clock than the other tests': the moments above stay apart.
    plat::SetClockScale(5);
  }

  // The first job: one colour page, asked for to its end. Return the index
  // of the message at the chosen moment.
  int FirstJob(const Moment& m) {
    first_ = Start(ColourSettings());
    const int page = window_->WaitMessage(VXSCN_SCANFILE_NUM, first_);
    EXPECT_GE(page, 0);
    if (page < 0) return -1;
    EXPECT_NE(At(page).wParam, 0u);
    ExpectPage(static_cast<uint32_t>(At(page).wParam), ColourSettings(), 1);
    DoVadUviNextPageReq();
    const int at = m.atJobEnd ? window_->WaitStatus(SCN_STATUS_JOB_END, static_cast<size_t>(page))
                              : WaitNoMorePages(static_cast<size_t>(page));
    EXPECT_GE(at, 0) << Describe(window_->Since(first_));
    if (at >= 0 && m.afterMs != 0) plat::Sleep(m.afterMs);
    return at;
  }

  // Follow a job from `from`: each page checked and asked for, up to file id
  // 0. Return the number of pages.
  uint32_t FollowPages(size_t from, const ScanSettings& settings, uint32_t firstPattern) {
    uint32_t pages = 0;
    size_t at = from;
    for (;;) {
      const int got = window_->WaitMessage(VXSCN_SCANFILE_NUM, at, 60000);
      EXPECT_GE(got, 0) << Describe(window_->Since(from));
      if (got < 0) return pages;
      at = static_cast<size_t>(got) + 1;
      const uint32_t id = static_cast<uint32_t>(At(got).wParam);
      if (id == 0) return pages;
      ExpectPage(id, settings, firstPattern + pages);
      ++pages;
      DoVadUviNextPageReq();
    }
  }

  void ExpectPage(uint32_t id, const ScanSettings& settings, uint32_t pattern) {
    const sim::Options o = sim_->GetOptions();
    EXPECT_EQ(ReadFile(PagePath(folder_, id)),
              sim::ExpectedPageFile(settings, pattern, o.job.width, o.job.height, o.job.cut))
        << "page " << pattern;
  }

  // Two jobs queued: one page (pattern 1), then two pages (patterns 2, 3).
  void InstallTwoJobs() {
    sim::Options o = SimOptions(1);
    Install(o);
    sim::Job second = o.job;
    second.pages = 2;
    second.firstPage = 2;
    sim_->QueueJob(o.job);
    sim_->QueueJob(second);
  }

  size_t first_ = 0;
};

class JobBoundary : public Boundary, public ::testing::WithParamInterface<Moment> {};

// The caller starts the next job as soon as it has heard the end of the
// first one. The start returns 1, and its job runs: its own scan request
// with its own settings, its pages, its end.
TEST_P(JobBoundary, StartWhileAJobEndsRunsItsJob) {
  InstallTwoJobs();
  ConnectOk();
  const int at = FirstJob(GetParam());
  ASSERT_GE(at, 0);
  const size_t from = window_->size();
  ScanSettings grey = GreySettings();
  ASSERT_EQ(DoVadUviStart(&grey, 0), 1);

  const int started = window_->WaitStatus(SCN_STATUS_STARTED, from, 3000);
  ASSERT_GE(started, 0) << "the start was dropped: " << Describe(window_->Since(first_));
  EXPECT_EQ(FollowPages(static_cast<size_t>(started), grey, 2), 2u);
  const std::vector<sim::ScanRequest> requests = sim_->ScanRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].M, "COLOR");
  EXPECT_EQ(requests[1].M, "GRAY");
  EXPECT_TRUE(OnlyStatus(window_->Since(first_), SCN_STATUS_ERROR).empty());
}

// The caller cancels as the first job ends, then starts the next one: the
// cancel had no job left to cancel and is dropped; the next job runs whole.
TEST_P(JobBoundary, CancelWhileAJobEndsNeverReachesTheNextJob) {
  InstallTwoJobs();
  ConnectOk();
  ASSERT_GE(FirstJob(GetParam()), 0);
  EXPECT_EQ(DoVadUviCancel(), 0);
  const size_t from = Start(GreySettings());
  EXPECT_EQ(FollowPages(from, GreySettings(), 2), 2u);
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("=== No job is in progress: the cancel is dropped\n")))
      << "the first job's end was decided before the cancel";
  EXPECT_EQ(CountRequests(kCancelReq), 0u);
  const std::vector<Msg> since = window_->Since(from);
  EXPECT_TRUE(OnlyStatus(since, SCN_STATUS_CANCELED).empty()) << Describe(since);
  EXPECT_FALSE(OnlyStatus(since, SCN_STATUS_JOB_END).empty()) << Describe(since);
}

INSTANTIATE_TEST_SUITE_P(Moments, JobBoundary, ::testing::ValuesIn(kMoments),
                         [](const ::testing::TestParamInfo<Moment>& info) {
                           return std::string(info.param.name);
                         });

using CancelOwner = Boundary;

// A cancel made at once after the start, before the scan thread has taken
// the start up, belongs to that job: it reaches the scanner once the scanner
// holds the job, and the job ends cancelled.
TEST_F(CancelOwner, CancelRightAfterTheStartCancelsThatJob) {
  sim::Options o = SimOptions(2);
  o.job.notYet = 6;
  Install(o);
  ConnectOk();
  const size_t from = Start(GreySettings());
  EXPECT_EQ(DoVadUviCancel(), 0);
  const int none = WaitNoMorePages(from);
  ASSERT_GE(none, 0);
  const std::vector<Msg> since = window_->Since(from);
  EXPECT_FALSE(OnlyStatus(since, SCN_STATUS_CANCELED).empty()) << Describe(since);
  EXPECT_TRUE(OnlyStatus(since, SCN_STATUS_JOB_END).empty()) << Describe(since);
  EXPECT_EQ(CountRequests(kCancelReq), 1u);
  // On the wire the cancel follows the scan request.
  bool scanRequestSeen = false;
  for (const sim::Exchange& x : sim_->Record()) {
    if (x.kind == sim::Exchange::Kind::kWrite && x.out.size() > 5 && x.out[4] == 0x81) {
      scanRequestSeen = true;
    }
    if (x.kind == sim::Exchange::Kind::kIoctl && x.request == kCancelReq) {
      EXPECT_TRUE(scanRequestSeen) << "CancelReq before the scan request";
    }
  }
  EXPECT_FALSE(
      traces_->Has(TraceCapture::Log("=== No job is in progress: the cancel is dropped\n")));
}

// With no job at all a cancel is dropped at once: nothing reaches the
// scanner, and the job started afterwards runs whole.
TEST_F(CancelOwner, CancelWhileIdleIsDroppedAndTheNextJobRunsWhole) {
  Install(SimOptions(2));
  ConnectOk();
  window_->Drain();
  ASSERT_GE(WaitReady(window_->size()), 0);
  EXPECT_EQ(DoVadUviCancel(), 0);
  EXPECT_TRUE(
      traces_->Has(TraceCapture::Log("=== No job is in progress: the cancel is dropped\n")));
  const size_t from = Start(GreySettings());
  EXPECT_EQ(FollowPages(from, GreySettings(), 1), 2u);
  EXPECT_EQ(CountRequests(kCancelReq), 0u);
  EXPECT_TRUE(OnlyStatus(window_->Since(from), SCN_STATUS_CANCELED).empty());
}

}  // namespace
}  // namespace test
}  // namespace dvd
