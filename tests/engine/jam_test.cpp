// Jams, an open cover and cancels end to end: found by page data polling or
// by the monitor thread's jam check, the wait until the machine reports the
// jam cleared, the caller's decision, and cancels from the panel or the
// caller.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {
namespace {

using Kind = sim::Condition::Kind;
using Trigger = sim::Condition::Trigger;

class Jam : public EndToEnd {
 protected:
  int FileMessage(size_t from, uint32_t timeoutMs = kLong) {
    return window_->WaitMessage(VXSCN_SCANFILE_NUM, from, timeoutMs);
  }

  // Take the pages of a job one by one until the end of the pages; return
  // the ids (0 last).
  std::vector<uint32_t> TakePages(size_t from) {
    std::vector<uint32_t> ids;
    size_t at = from;
    for (;;) {
      const int got = FileMessage(at);
      if (got < 0) {
        ADD_FAILURE() << "no page message after " << ids.size() << " pages";
        return ids;
      }
      ids.push_back(static_cast<uint32_t>(At(got).wParam));
      at = static_cast<size_t>(got) + 1;
      if (ids.back() == 0) return ids;
      DoVadUviNextPageReq();
    }
  }

  static bool EventSet(const char* name) {
    plat::Handle h = plat::OpenEvent(name);
    const bool set = h != nullptr && plat::WaitForSingleObject(h, 0) == plat::kWaitObject0;
    if (h != nullptr) plat::CloseHandle(h);
    return set;
  }

  // Index of `what` in `in` from `at` on, or -1.
  static int IndexOf(const std::vector<Triple>& in, const Triple& what, size_t at = 0) {
    for (size_t i = at; i < in.size(); ++i) {
      if (in[i] == what) return static_cast<int>(i);
    }
    return -1;
  }
};

sim::Options WithCondition(uint32_t pages, Kind kind, Trigger trigger, uint32_t page,
                           uint32_t clearAfterMs) {
  sim::Options o = SimOptions(pages);
  sim::Condition c;
  c.kind = kind;
  c.trigger = trigger;
  c.page = page;
  c.poll = 1;
  c.clearAfterMs = clearAfterMs;
  o.job.conditions.push_back(c);
  return o;
}

TEST_F(Jam, FoundByPollingResumesAfterStartAfterJamWithTheLongerLimit) {
  Install(WithCondition(3, Kind::kJam, Trigger::kPageDataReq, 3, 3000));
  ConnectOk();
  const ScanSettings settings = GreySettings();
  const size_t from = Start(settings);

  // The jam at the third page (PageCount 2), then status 15 once cleared.
  const int jam = window_->WaitStatus(SCN_STATUS_JAM, from);
  ASSERT_GE(jam, 0);
  EXPECT_EQ(At(jam).lParam, 2);
  const int cleared = WaitReady(static_cast<size_t>(jam));
  ASSERT_GE(cleared, 0);
  EXPECT_EQ(At(cleared).lParam, 2);
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :  JAM OK\n")));
  // Nothing goes on until the caller decides.
  window_->Collect(3000);
  EXPECT_EQ(window_->WaitStatus(SCN_STATUS_SCANNING, static_cast<size_t>(cleared), 0), -1);

  const size_t decided = window_->size();
  EXPECT_EQ(DoVadUviStartAfterJam(), 1);
  const int scanning = window_->WaitStatus(SCN_STATUS_SCANNING, decided);
  ASSERT_GE(scanning, 0);
  EXPECT_EQ(At(scanning).lParam, 2);
  EXPECT_GE(traces_->WaitFor(
                TraceCapture::Log("DoVadUviThread  :  PageDataReq is send [0] Page[2] [0/38]")),
            0);

  const std::vector<uint32_t> ids = TakePages(from);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.back(), 0u);
  EXPECT_EQ(sim_->Pages().size(), 3u);
}

TEST_F(Jam, CancelAfterJamResumesPollingWithoutStatusOne) {
  Install(WithCondition(2, Kind::kJam, Trigger::kPageDataReq, 2, 2000));
  ConnectOk();
  const size_t from = Start(GreySettings());
  const int jam = window_->WaitStatus(SCN_STATUS_JAM, from);
  ASSERT_GE(jam, 0);
  const int cleared = WaitReady(static_cast<size_t>(jam));
  ASSERT_GE(cleared, 0);

  const size_t decided = window_->size();
  EXPECT_EQ(DoVadUviCancelAfterJam(), 1);
  ASSERT_GE(traces_->WaitFor(TraceCapture::Log("DoVadUviThread  :  ScanCancel(JAM)\n")), 0);
  // Polling goes on with its counter; the machine still delivers the page.
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_JOB_END, decided), 0);
  EXPECT_EQ(IndexOf(Statuses(decided), Status(1, 1)), -1);
  const std::vector<uint32_t> ids = TakePages(from);
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(Jam, CoverOpenAtTheFirstPage) {
  Install(WithCondition(1, Kind::kCoverOpen, Trigger::kPageDataReq, 1, 2000));
  ConnectOk();
  const size_t from = Start(ColourSettings());
  const int cover = window_->WaitStatus(SCN_STATUS_COVER_OPEN, from);
  ASSERT_GE(cover, 0);
  EXPECT_EQ(At(cover).lParam, 0);
  ASSERT_GE(WaitReady(static_cast<size_t>(cover)), 0);
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :  VXUSBSCAN_TOP_COVER_OPEN\n")));
  DoVadUviStartAfterJam();
  const std::vector<uint32_t> ids = TakePages(from);
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(Jam, FoundByTheMonitorWhileIdleAndClearedWithoutStatus) {
  Install(SimOptions(1));
  ConnectOk();
  window_->Drain();
  const size_t from = window_->size();
  sim_->RaiseCondition(Kind::kJam, 0);
  const int jam = window_->WaitStatus(SCN_STATUS_JAM, from);
  ASSERT_GE(jam, 0);
  const int jamTrace = traces_->Find(TraceCapture::Log("DoVadUviSubThread  :  VXUSBSCAN_JAM\n"));
  ASSERT_GE(jamTrace, 0);
  EXPECT_TRUE(EventSet("JamEvent"));

  sim_->ClearCondition();
  ASSERT_GE(traces_->WaitFor(TraceCapture::Log("DoVadUviSubThread  :  VXUSBSCAN_JAM_NONE\n"),
                             static_cast<size_t>(jamTrace)),
            0);
  plat::Sleep(100);
  EXPECT_FALSE(EventSet("JamEvent"));
  // No status tells the clearing; idle statuses go on.
  window_->Collect(2000);
  const std::vector<Triple> statuses = Statuses(static_cast<size_t>(jam) + 1);
  for (const Triple& t : statuses) EXPECT_TRUE(t == Status(15, 0) || t == Status(2, 0)) << t;
  // The jam checks come every third monitor cycle, about 1.5 s apart.
  const std::vector<sim::Exchange> record = sim_->Record();
  std::vector<uint32_t> checks;
  for (const sim::Exchange& x : record) {
    if (x.kind == sim::Exchange::Kind::kIoctl && x.ioctl == DVD_IOCTL_SEND_USB_REQUEST &&
        x.request == 0xE0) {
      checks.push_back(x.tick);
    }
  }
  ASSERT_GE(checks.size(), 3u);
  const double mean = double(checks.back() - checks.front()) / double(checks.size() - 1);
  EXPECT_GT(mean, 1200);
  EXPECT_LT(mean, 2500);
}

// A jam reported to the monitor thread while idle, and a start before the
// machine has cleared it: the job waits for the clearing, which the monitor
// thread's jam check must be allowed to see.
TEST_F(Jam, StartWhileAJamFoundIdleStandsWaitsForTheClearing) {
  Install(SimOptions(1));
  ConnectOk();
  window_->Drain();
  sim_->RaiseCondition(Kind::kJam, 0);
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_JAM, window_->size()), 0);
  const size_t from = Start(ColourSettings());
  ASSERT_GE(traces_->WaitFor(TraceCapture::Log("DoVadUviThread  :  Wait for JAM Clear\n")), 0);
  sim_->ClearCondition();
  const int started = window_->WaitStatus(SCN_STATUS_STARTED, from);
  ASSERT_GE(started, 0);
  ASSERT_GE(WaitReady(static_cast<size_t>(started)), 0);
  DoVadUviStartAfterJam();
  const std::vector<uint32_t> ids = TakePages(from);
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(Jam, AnotherJamBeforeTheDecisionWaitsAgain) {
  Install(WithCondition(1, Kind::kJam, Trigger::kPageDataReq, 1, 1500));
  ConnectOk();
  const size_t from = Start(GreySettings());
  const int jam = window_->WaitStatus(SCN_STATUS_JAM, from);
  ASSERT_GE(jam, 0);
  const int cleared = WaitReady(static_cast<size_t>(jam));
  ASSERT_GE(cleared, 0);
  // The monitor thread finds the next jam while the thread waits for the
  // caller.
  sim_->RaiseCondition(Kind::kJam, 1500);
  ASSERT_GE(traces_->WaitFor(TraceCapture::Log(
                "JAM was already cleared from the MFP panel, but an error occured again from the "
                "MFP")),
            0);
  const int again = WaitReady(static_cast<size_t>(cleared) + 1);
  ASSERT_GE(again, 0);
  DoVadUviStartAfterJam();
  EXPECT_EQ(TakePages(from).size(), 2u);
}

TEST_F(Jam, CancelOnThePanelDuringAJob) {
  Install(WithCondition(3, Kind::kPanelCancel, Trigger::kPageDataReq, 2, 0));
  ConnectOk();
  const size_t from = Start(GreySettings());
  const int end = window_->WaitMessage(VXSCN_SCANFILE_NUM, from);
  ASSERT_GE(end, 0);
  // The first page, then the job ends as cancelled: status 9 from the poll
  // and again from JobEndReq, then ABORTING tells that no page follows.
  const int aborted = WaitNoMorePages(from);
  ASSERT_GE(aborted, 0);
  EXPECT_EQ(At(aborted).lParam, 3);
  const std::vector<Triple> statuses = Statuses(from);
  const int panel = IndexOf(statuses, Status(9, 1));
  ASSERT_GE(panel, 0);
  EXPECT_GE(IndexOf(statuses, Status(9, 2), static_cast<size_t>(panel) + 1), 0);
  EXPECT_EQ(IndexOf(statuses, Status(8, 2)), -1);
  EXPECT_EQ(IndexOf(statuses, Status(13, 2)), -1);
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :  VXUSBSCAN_CANCEL_ON_MFP\n")));
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :    CANCEL\n")));
  ASSERT_GE(WaitReady(static_cast<size_t>(aborted)), 0);
}

TEST_F(Jam, CancelOnThePanelWithoutAJob) {
  Install(SimOptions(1));
  ConnectOk();
  window_->Drain();
  const size_t from = window_->size();
  sim_->RaiseCondition(Kind::kPanelCancel, 0);
  const int cancelled = window_->WaitStatus(SCN_STATUS_CANCELED, from);
  ASSERT_GE(cancelled, 0);
  const int none = window_->WaitMessage(VXSCN_SCANFILE_NUM, static_cast<size_t>(cancelled));
  ASSERT_GE(none, 0);
  // No scan request has been acknowledged: DpScan 0.
  EXPECT_EQ(Triples({At(none)}), std::vector<Triple>{FileId(0, 1)});
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviSubThread  :  VXUSBSCAN_CANCEL_ON_MFP\n")));
}

TEST_F(Jam, CallersCancelMidJob) {
  sim::Options o = SimOptions(3);
  o.job.notYet = 5;
  Install(o);
  ConnectOk();
  const size_t from = Start(GreySettings());
  ASSERT_GE(traces_->WaitFor(
                TraceCapture::Log("DoVadUviThread  :  PageDataReq is send [200] Page[0] [1/30]")),
            0);
  EXPECT_EQ(DoVadUviCancel(), 0);
  ASSERT_GE(traces_->WaitFor(TraceCapture::Log("DoVadUviSubThread  :  CancelReq() send\n")), 0);
  const int none = WaitNoMorePages(from);
  ASSERT_GE(none, 0);
  const std::vector<Triple> statuses = Statuses(from);
  EXPECT_GE(IndexOf(statuses, Status(9, 1)), 0);
  EXPECT_EQ(IndexOf(statuses, Status(8, 1)), -1);
  const std::vector<uint8_t> requests = sim_->VendorRequests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), 0xC0), requests.end());
  EXPECT_TRUE(sim_->Pages().empty());
}

}  // namespace
}  // namespace test
}  // namespace dvd
