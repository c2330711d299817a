// Failures during jobs end to end: broken frames and the retry counter that
// survives jobs, the job end's answers and failures, a refused scan request,
// failed reads and polls, and too little disk space.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/threads.h"
#include "platform/platform.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {
namespace {

// Fixture for the tests in which a job goes wrong. It adds ways to search statuses without their
// page count and to measure how far apart the library repeats a request; FailedReads builds on it
// too.
class Failure : public EndToEnd {
 protected:
  // Only the message and the code are compared, not lParam, so a status is found whatever page
  // count it carries. Tests that care about the count search for a whole Status(code, count)
  // instead.
  static bool HasStatus(const std::vector<Triple>& in, int32_t code) {
    return std::any_of(in.begin(), in.end(), [code](const Triple& t) {
      return t.message == VXSCN_SCAN_STATUS && t.wParam == static_cast<uint32_t>(code);
    });
  }

  // Ticks of the vendor requests with this code.
  std::vector<uint32_t> RequestTicks(uint8_t code) {
    // Requests on which a fault was set are in the simulator's record as well, so the ticks show
    // the library's retries and not just its successes. They keep the order of the record, which
    // MeanGap relies on.
    std::vector<uint32_t> ticks;
    for (const sim::Exchange& x : sim_->Record()) {
      if (x.kind == sim::Exchange::Kind::kIoctl && x.ioctl == DVD_IOCTL_SEND_USB_REQUEST &&
          x.request == code) {
        ticks.push_back(x.tick);
      }
    }
    return ticks;
  }

  // The gaps in between cancel out, so the first and last tick are enough: 0, 500 and 1000 give
  // 1000 / 2 = 500. The subtraction is done in uint32_t and stays right across one wrap of the
  // tick counter. Fewer than two ticks give 0, which fails the lower bounds the tests set.
  static double MeanGap(const std::vector<uint32_t>& ticks) {
    if (ticks.size() < 2) return 0;
    return double(ticks.back() - ticks.front()) / double(ticks.size() - 1);
  }
};

// The job of SimOptions with this many pages, for tests that queue several different jobs. Zero
// pages makes a job that has only its end.
sim::Job Pages(uint32_t pages) {
  sim::Job job = SimOptions(pages).job;
  return job;
}

// The retry counter is carried from the first job into the second, so the three jobs must run in
// this order on one connection.
TEST_F(Failure, ThreeBrokenFramesCancelTheJobAndTheNextJobAtItsFirstRetry) {
  Install(SimOptions(1));
  // The pages stay broken until the monitor thread's cancel reaches the
  // machine.
  sim::Job first = Pages(1);
  // Each entry spoils one sending of the page it names. A thousand entries for page 1 are far more
  // than the library asks for, so the page cannot come whole before the cancel does.
  first.brokenPages.assign(1000, 1);
  sim::Job second = first;
  sim::Job third = Pages(1);
  sim_->QueueJob(first);
  sim_->QueueJob(second);
  sim_->QueueJob(third);
  ConnectOk();

  // First job: two retries, the third brings 100 and 9 and the cancel.
  size_t from = Start(GreySettings());
  int none = WaitNoMorePages(from);
  ASSERT_GE(none, 0);
  std::vector<Triple> statuses = Statuses(from, static_cast<size_t>(none));
  const auto limit = std::find(statuses.begin(), statuses.end(), Status(100, 0));
  // Both checks are needed before limit + 1 is read: status 100 could be missing, or be the last
  // one in the range.
  ASSERT_NE(limit, statuses.end());
  ASSERT_NE(limit + 1, statuses.end());
  EXPECT_EQ(*(limit + 1), Status(9, 0));
  EXPECT_FALSE(HasStatus(statuses, SCN_STATUS_ERROR));
  EXPECT_TRUE(
      traces_->Has(TraceCapture::Log("DoVadUviThread  :     CancelReq send (PageDataRetry [3])")));
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("=== DoVadUviCancel() is Called\n")));
  EXPECT_TRUE(traces_->Has(TraceCapture::Log(
      "DoVadUviThread  :  *****   PageDataRetry [0] page [0] retry [2]   *****")));
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :    CANCEL\n")));
  // The one message is file id 0; a second one would mean that a broken page was handed over.
  EXPECT_EQ(OnlyMessage(window_->Since(from), VXSCN_SCANFILE_NUM).size(), 1u);

  // Second job: no page came whole, so its first retry cancels at once.
  ASSERT_GE(WaitReady(static_cast<size_t>(none)), 0);
  // Cleared only after READY, so that the retry and cancel lines found below belong to the second
  // job and not to the end of the first.
  traces_->Clear();
  from = Start(GreySettings());
  none = WaitNoMorePages(from);
  ASSERT_GE(none, 0);
  statuses = Statuses(from, static_cast<size_t>(none));
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), Status(100, 0)), statuses.end());
  const std::vector<std::string> retries = traces_->StartingWith("DoVadUviThread  :  *****");
  ASSERT_FALSE(retries.empty());
  const size_t at = retries[0].find("retry [");
  ASSERT_NE(at, std::string::npos);
  // The text "retry [" is 7 characters long, so at + 7 is the first digit, and stoi stops at the
  // closing bracket. The first job took the counter to at least 3, so the first retry here must
  // show 4 or more; a counter reset between jobs would show 1.
  EXPECT_GE(std::stoi(retries[0].substr(at + 7)), 4) << retries[0];
  const int cancel = traces_->Find(TraceCapture::Log("=== DoVadUviCancel() is Called\n"));
  ASSERT_GE(cancel, 0);
  // The order of the traces shows that the cancel belongs to the first retry: it is logged before
  // that retry's own line.
  EXPECT_LT(cancel, traces_->Find(retries[0]));

  // Third job: a whole page; the counter starts again.
  ASSERT_GE(WaitReady(static_cast<size_t>(none)), 0);
  from = Start(GreySettings());
  const int page = window_->WaitMessage(VXSCN_SCANFILE_NUM, from);
  ASSERT_GE(page, 0);
  EXPECT_NE(At(page).wParam, 0u);
}

TEST_F(Failure, BrokenFrameIsAskedForAgainAndArrivesWhole) {
  sim::Options o = SimOptions(1);
  o.job.brokenPages = {1};
  Install(o);
  ConnectOk();
  const ScanSettings settings = ColourSettings();
  const size_t from = Start(settings);
  const int page = window_->WaitMessage(VXSCN_SCANFILE_NUM, from);
  ASSERT_GE(page, 0);
  const uint32_t id = static_cast<uint32_t>(At(page).wParam);
  EXPECT_EQ(ReadFile(PagePath(folder_, id)),
            sim::ExpectedPageFile(settings, 1, o.job.width, o.job.height, o.job.cut));
  // One spoilt sending leads to exactly one retry request (0x91).
  EXPECT_EQ(CountRequests(0x91), 1u);
  // The broken attempt's file stays on disk, but is never handed over. The
  // job end's read makes a file of its own for a moment: count after the
  // job has ended.
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_JOB_END, from), 0);
  EXPECT_EQ(CountFiles(folder_), 2u);
  EXPECT_FALSE(HasStatus(Statuses(from), SCN_STATUS_RETRY_LIMIT));
}

// The caller starts one job, but the library sends two scan requests: the second follows from the
// jam reported at the job end. The queued second job has no pages, so a page beyond the first two
// could only be a repeated one.
TEST_F(Failure, JobEndJammedRequestsTheJobAgainWithoutResendingPages) {
  Install(SimOptions(2));
  sim::Job jammed = Pages(2);
  jammed.jobEnd = sim::JobEnd::kJammed;
  sim::Job rest = Pages(0);
  rest.jobEnd = sim::JobEnd::kEnded;
  sim_->QueueJob(jammed);
  sim_->QueueJob(rest);
  ConnectOk();
  const size_t from = Start(GreySettings());

  // Plays the caller: take an id, ask for the next page, stop at id 0. The search position moves
  // past each message so that none is counted twice.
  std::vector<uint32_t> ids;
  size_t at = from;
  for (;;) {
    const int got = window_->WaitMessage(VXSCN_SCANFILE_NUM, at);
    ASSERT_GE(got, 0) << ids.size();
    at = static_cast<size_t>(got) + 1;
    ids.push_back(static_cast<uint32_t>(At(got).wParam));
    if (ids.back() == 0) break;
    // After the second page the request is held back until the repeated job has ended, so that id
    // 0 is the answer of a finished job. A request made during the repetition is the subject of
    // PageRequestDuringTheRepeatedJobWaitsForItsPages.
    if (ids.size() >= 2) {
      ASSERT_GE(window_->WaitStatus(SCN_STATUS_JOB_END, from), 0);
    }
    DoVadUviNextPageReq();
  }
  // Two pages and the closing 0; a page sent again would make it four.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(sim_->ScanRequests().size(), 2u);
  const std::vector<Triple> statuses = Statuses(from);
  // Jam at job end (PageCount 3), the request anew, then the end.
  const auto jam = std::find(statuses.begin(), statuses.end(), Status(2, 3));
  ASSERT_NE(jam, statuses.end());
  ASSERT_NE(jam + 1, statuses.end());
  // The new request follows the jam directly and keeps its count of 3; the final job end then
  // carries 4.
  EXPECT_EQ(*(jam + 1), Status(1, 3));
  EXPECT_NE(std::find(jam, statuses.end(), Status(8, 4)), statuses.end());
  EXPECT_FALSE(HasStatus(statuses, SCN_STATUS_ERROR));
}

TEST_F(Failure, PageRequestDuringTheRepeatedJobWaitsForItsPages) {
  Install(SimOptions(1));
  sim::Job jammed = Pages(1);
  jammed.jobEnd = sim::JobEnd::kJammed;
  sim::Job again = Pages(1);
  // The repeated job goes on with page 2, so its file is compared with the expected page 2 below.
  // That tells it apart from a second copy of page 1.
  again.firstPage = 2;
  again.jobEnd = sim::JobEnd::kEnded;
  sim_->QueueJob(jammed);
  sim_->QueueJob(again);
  ConnectOk();
  const ScanSettings settings = GreySettings();
  const size_t from = Start(settings);
  const int first = window_->WaitMessage(VXSCN_SCANFILE_NUM, from);
  ASSERT_GE(first, 0);
  // The caller asks for the next page as soon as it learns of the jam.
  const int jam = window_->WaitStatus(SCN_STATUS_JAM, from);
  ASSERT_GE(jam, 0);
  // At this moment no page is waiting, and the first job is over. The request must stay open until
  // the repeated job delivers, not be answered with id 0.
  DoVadUviNextPageReq();
  const int next = window_->WaitMessage(VXSCN_SCANFILE_NUM, static_cast<size_t>(first) + 1);
  ASSERT_GE(next, 0);
  const uint32_t id = static_cast<uint32_t>(At(next).wParam);
  ASSERT_NE(id, 0u) << "the end of the pages came before the repeated job's page";
  const sim::Options o = sim_->GetOptions();
  EXPECT_EQ(ReadFile(PagePath(folder_, id)),
            sim::ExpectedPageFile(settings, 2, o.job.width, o.job.height, o.job.cut));
  DoVadUviNextPageReq();
  const int end = window_->WaitMessage(VXSCN_SCANFILE_NUM, static_cast<size_t>(next) + 1);
  ASSERT_GE(end, 0);
  EXPECT_EQ(Triples({At(end)}), std::vector<Triple>{FileId(0, 3)});
}

TEST_F(Failure, JobEndCancelledAbortsWithoutStatusThirteen) {
  sim::Options o = SimOptions(1);
  o.job.jobEnd = sim::JobEnd::kCancelled;
  Install(o);
  ConnectOk();
  const size_t from = Start(GreySettings());
  const int none = WaitNoMorePages(from);
  ASSERT_GE(none, 0);
  EXPECT_EQ(At(none).lParam, 3);
  const int ready = WaitReady(static_cast<size_t>(none));
  ASSERT_GE(ready, 0);
  const std::vector<Triple> statuses = Statuses(from, static_cast<size_t>(ready) + 1);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), Status(9, 2)), statuses.end());
  EXPECT_FALSE(HasStatus(statuses, SCN_STATUS_ERROR));
  EXPECT_FALSE(HasStatus(statuses, SCN_STATUS_JOB_END));
  // ABORTING drops the ids still queued: the page reaches the caller only if
  // the monitor thread handed it over before the job end.
  const std::vector<Msg> files = OnlyMessage(window_->Since(from), VXSCN_SCANFILE_NUM);
  // One message is id 0 alone, two are the page and then id 0.
  ASSERT_LE(files.size(), 2u);
  if (files.size() == 2) {
    EXPECT_NE(files[0].wParam, 0u);
  }
  // Whichever way the race went, the page is accounted for: either its id was traced or the caller
  // received it.
  EXPECT_TRUE(traces_->Contains("=== ScanPageID [") || files.size() == 2);
}

TEST_F(Failure, JobEndFailingSevenTimesReturnsToReadyWithoutStatus) {
  Install(SimOptions(1));
  // The fault covers 1000 calls, so the count of 7 below is the library's own limit and not the
  // end of the fault.
  sim_->AddFault(sim::Fault::Fail(sim::Fault::Call::kVendorRequest, 1, 1000, 0x83));
  ConnectOk();
  const size_t from = Start(GreySettings());
  ASSERT_GE(window_->WaitMessage(VXSCN_SCANFILE_NUM, from), 0);
  const int started = window_->WaitStatus(SCN_STATUS_STARTED, from);
  // The next status 15 is READY's.
  const int ready = WaitReady(static_cast<size_t>(started));
  ASSERT_GE(ready, 0);
  EXPECT_EQ(CountRequests(0x83), 7u);
  const std::vector<uint32_t> ticks = RequestTicks(0x83);
  // Seven requests have six gaps. At 500 ms each they span 3000 ms, a mean of 500; the upper bound
  // leaves room for slow runs.
  EXPECT_GT(MeanGap(ticks), 450);
  EXPECT_LT(MeanGap(ticks), 1500);
  const std::vector<Triple> statuses = Statuses(from, static_cast<size_t>(ready));
  EXPECT_FALSE(HasStatus(statuses, SCN_STATUS_JOB_END));
  EXPECT_FALSE(HasStatus(statuses, SCN_STATUS_ERROR));
  EXPECT_EQ(traces_->Count(TraceCapture::Log("DoVadUviThread  :  JobEndReq is send [-1]")), 7u);
}

TEST_F(Failure, RefusedScanRequestReturnsToReady) {
  sim::Options o = SimOptions(1);
  o.job.ackStatus = 0x82;
  Install(o);
  ConnectOk();
  const size_t from = Start(GreySettings());
  const int refused = window_->WaitStatus(SCN_STATUS_SCAN_REFUSED, from);
  ASSERT_GE(refused, 0);
  const int ready = WaitReady(static_cast<size_t>(refused));
  ASSERT_GE(ready, 0);
  // The whole sequence is compared, so an extra status between the start and READY fails the test
  // too.
  EXPECT_EQ(Statuses(static_cast<size_t>(window_->WaitStatus(SCN_STATUS_STARTED, from)),
                     static_cast<size_t>(ready) + 1),
            (std::vector<Triple>{Status(7, 0), Status(1, 0), Status(11, 0), Status(15, 0)}));
  // Here 0x82 is the code of the page poll, not the acknowledgement status set above: after a
  // refusal no page is asked for.
  EXPECT_EQ(CountRequests(0x82), 0u);
  EXPECT_TRUE(OnlyMessage(window_->Since(from), VXSCN_SCANFILE_NUM).empty());
  // Still idle: more READY statuses, and a later start works.
  sim_->Update([](sim::Options& options) { options.job.ackStatus = 0x80; });
  // The changed acknowledgement applies to this start on the same connection, with no reconnect.
  const size_t again = Start(GreySettings());
  EXPECT_GE(window_->WaitMessage(VXSCN_SCANFILE_NUM, again), 0);
}

// The two cases lie on either side of the limit: three failed calls are survived, the fourth ends
// the job.
struct ReadFailures {
  const char* name;
  uint32_t calls;    // ReadData calls that fail (three failed reads each)
  bool pageArrives;  // the fourth ReadData call still gets the page
};

class FailedReads : public Failure, public ::testing::WithParamInterface<ReadFailures> {};

TEST_P(FailedReads, FourFailedReadsAbortTheJob) {
  sim::Options o = SimOptions(1);
  sim::ReadFailure failure;
  failure.page = 1;
  failure.block = 1;
  // One ReadData call tries three times, so 3 calls need 9 failing reads, after which the fourth
  // call succeeds, and 4 calls need 12.
  failure.reads = 3 * GetParam().calls;
  o.job.readFailures = {failure};
  Install(o);
  ConnectOk();
  const ScanSettings settings = GreySettings();
  const size_t from = Start(settings);
  const int message = window_->WaitMessage(VXSCN_SCANFILE_NUM, from);
  ASSERT_GE(message, 0);
  if (GetParam().pageArrives) {
    const uint32_t id = static_cast<uint32_t>(At(message).wParam);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(ReadFile(PagePath(folder_, id)),
              sim::ExpectedPageFile(settings, 1, o.job.width, o.job.height, o.job.cut));
    EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :  ReadData [41] Page[0] (3/2)")));
    EXPECT_FALSE(HasStatus(Statuses(from), SCN_STATUS_ERROR));
  } else {
    // Status 13, ABORTING, and file id 0 with the last-page flag.
    EXPECT_EQ(Triples({At(message)}), std::vector<Triple>{FileId(0, 3)});
    const int ready = WaitReady(static_cast<size_t>(message));
    ASSERT_GE(ready, 0);
    const std::vector<Triple> statuses = Statuses(from, static_cast<size_t>(ready) + 1);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), Status(13, 0)), statuses.end());
    EXPECT_EQ(traces_->StartingWith("DoVadUviThread  :  ReadData [-1]").size(), 4u);
    // The failed pages' files are gone.
    EXPECT_EQ(CountFiles(folder_), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, FailedReads,
                         ::testing::Values(ReadFailures{"three_failed_calls", 3, true},
                                           ReadFailures{"four_failed_calls", 4, false}),
                         [](const ::testing::TestParamInfo<ReadFailures>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST_F(Failure, PollsFailingToTheLastAbortAfterThirtyTwo) {
  Install(SimOptions(1));
  sim_->AddFault(sim::Fault::Fail(sim::Fault::Call::kVendorRequest, 1, 1000, 0x82));
  ConnectOk();
  const size_t from = Start(GreySettings());
  const int none = WaitNoMorePages(from);
  ASSERT_GE(none, 0);
  // The trace counts polls from 0, so its [31/30] is the 32nd and last poll.
  EXPECT_EQ(CountRequests(0x82), 32u);
  EXPECT_GT(MeanGap(RequestTicks(0x82)), 900);
  EXPECT_TRUE(HasStatus(Statuses(from), SCN_STATUS_ERROR));
  EXPECT_TRUE(traces_->Has(
      TraceCapture::Log("DoVadUviThread  :  PageDataReq is send [-1] Page[0] [31/30]")));
}

TEST_F(Failure, PollsNeverReadyStillReadAfterThirtyTwo) {
  sim::Options o = SimOptions(1);
  o.job.notYet = 1000;
  Install(o);
  ConnectOk();
  const size_t from = Start(GreySettings());
  // After the 32 polls the page is read all the same; with nothing sent the
  // reads time out (three tries of 30 s each) and the job is abandoned.
  const int none = WaitNoMorePages(from, 600000);
  ASSERT_GE(none, 0);
  EXPECT_EQ(CountRequests(0x82), 32u);
  EXPECT_EQ(traces_->StartingWith("DoVadUviThread  :  ReadData [-1] Page[0]").size(), 4u);
  EXPECT_TRUE(HasStatus(Statuses(from), SCN_STATUS_ERROR));
}

TEST_F(Failure, LowDiskSpaceInReadyPostsTwentyOneAndStillStarts) {
  Install(SimOptions(1));
  SetFreeSpace(100ull * 1024 * 1024);
  ConnectOk();
  window_->Drain();
  size_t from = window_->size();
  window_->Collect(2000);
  const std::vector<Triple> idle = Statuses(from);
  // Without this the loop below would pass on an empty list.
  ASSERT_GE(idle.size(), 2u);
  for (const Triple& t : idle) EXPECT_EQ(t, Status(21, 0));
  EXPECT_TRUE(traces_->Has(
      TraceCapture::Log("DoVadUviThread  :  !!!!! Disk Free Space is less than 500MB !!!!!\n")));

  // Exactly the limit is enough.
  SetFreeSpace(524288000ull);
  // 524288000 is 500 * 1024 * 1024. At exactly that value READY comes back, and one byte less
  // brings the warning, so the comparison is a strict less-than.
  ASSERT_GE(WaitReady(window_->size()), 0);
  SetFreeSpace(524288000ull - 1);
  from = window_->size();
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_DISK_LOW, from), 0);
  // A start is still taken up; at the page start the job is cancelled.
  window_->Drain();
  from = window_->size();
  ScanSettings settings = GreySettings();
  EXPECT_EQ(DoVadUviStart(&settings, 0), 1);
  const int none = WaitNoMorePages(from);
  ASSERT_GE(none, 0);
  const std::vector<Triple> statuses = Statuses(from, static_cast<size_t>(none));
  const auto started = std::find(statuses.begin(), statuses.end(), Status(7, 0));
  ASSERT_NE(started, statuses.end());
  // Searched from the start status on, because the idle passes before it post the same status 21.
  EXPECT_NE(std::find(started, statuses.end(), Status(21, 0)), statuses.end());
  EXPECT_TRUE(HasStatus(statuses, SCN_STATUS_CANCELED));
  EXPECT_FALSE(HasStatus(statuses, SCN_STATUS_JOB_END));
  EXPECT_GE(CountRequests(0xC0), 1u);
}

TEST_F(Failure, FailedFreeSpaceQueryCountsAsEnough) {
  Install(SimOptions(1));
  FailFreeSpaceQuery();
  ConnectOk();
  ASSERT_GE(WaitReady(0), 0);
  // The search begins at the first message, so it covers the time of the connection as well as the
  // 2 s waited here.
  EXPECT_EQ(window_->WaitStatus(SCN_STATUS_DISK_LOW, 0, 2000), -1);
}

}  // namespace
}  // namespace test
}  // namespace dvd
