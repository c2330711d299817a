// The fault matrix: every request of the protocol failing, answered wrongly
// or never answered, and every state of a job met by a disconnect, a cancel
// or an unplugged scanner. Each case ends in the status that the library
// documents for it, within the time-outs of the steps it passes, with every
// page that reaches the caller whole, once and in order, and a disconnect
// afterwards that returns within its bound and leaves no thread, handle or
// event behind.
#include <dirent.h>

#include <string>
#include <thread>
#include <vector>

#include "api/session.h"
#include "engine/threads.h"
#include "platform/platform.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {
namespace {

using Call = sim::Fault::Call;
using sim::Fault;

constexpr uint8_t kConnect = 0x41, kDisconnect = 0x42, kPageData = 0x82, kPageOk = 0x90,
                  kPageRetry = 0x91, kJobEnd = 0x83, kCancel = 0xC0, kJamCheck = 0xE0;
// Pages of every job of the matrix.
constexpr uint32_t kPages = 2;
// DoVadUviDisConnect at the end of a case: the monitor's cycle, DisconnectReq
// (10 s at most) and the teardown.
constexpr uint32_t kDisconnectBound = 12000;
// DoVadUviDisConnect while a transfer of a silent scanner is under way: it
// ends that transfer, so only the step's pauses (1.5 s at most), the
// monitor's cycle and the teardown remain.
constexpr uint32_t kQuickDisconnect = 3000;

// How a case ends, as the caller sees it.
enum class End {
  kConnected,            // DoVadUviConnect 0, no status 14: the step retried by itself
  kConnectedAfterRetry,  // DoVadUviConnect 0 after status 14 and a new attempt
  kConnectedLate,        // -11 (the 25 s ran out), then status 15 from the attempts
  kNeverConnected,       // -11, status 14 again and again, never 15
  kJobEnd,               // status 8, then file id 0 with the last-page flag on request
  kAborted,              // status 13, then file id 0 from the clean-up, then 15
  kCancelled,            // status 9 from the job end, then file id 0 from the clean-up
  kGivenUp,              // JobEndReq given up: no 8, 9 or 13; file id 0 on request
  kRefused,              // status 11 and back to 15, with no file id 0
  kDisconnected,         // DoVadUviDisConnect within the bound
  kStaysReady,           // nothing but status 15 follows
  kGone,                 // unplugged: status 13 (in a job: then file id 0 from the clean-up),
                         // then no status at all, and a disconnect that returns at once
};
// DoVadUviDisConnect once the scanner is gone: the monitor's cycle, and a
// DisconnectReq that fails at once.
constexpr uint32_t kGoneDisconnectBound = 2000;

struct Context {
  sim::Simulator& sim;
  const TraceCapture& traces;
};

// Where a case's faults come.
enum class Phase {
  kHandshake,  // before the connection
  kTeardown,   // on the disconnect of an idle connection
  kIdle,       // while the connection is idle
  kJob,        // in a job of kPages pages
};

struct Case {
  const char* name;
  Phase phase;
  // Options and faults, before the connection (kHandshake) or after it.
  void (*script)(sim::Simulator&);
  // The trace text (anywhere in a line) that shows the state; nullptr: the
  // job's start.
  const char* reached;
  // What comes at the state (nullptr: nothing).
  void (*act)(Context&);
  End end;
  uint32_t pages;  // pages that reach the caller (after a cancel: at most)
  // Library milliseconds from the connect, the job's start or the act to the
  // end: the sum of the documented waits of the steps, and some to spare.
  uint32_t bound;
};

// ---------------------------------------------------------------- acts

void CancelAndWait(Context& c) {
  DoVadUviCancel();
  ASSERT_GE(c.traces.WaitFor(TraceCapture::Log("DoVadUviSubThread  :  CancelReq() send\n")), 0);
}
// With no job in progress there is nothing to cancel: nothing reaches the
// scanner, now or in a later job.
void CancelWithoutJob(Context& c) {
  DoVadUviCancel();
  ASSERT_GE(
      c.traces.WaitFor(TraceCapture::Log("=== No job is in progress: the cancel is dropped\n")), 0);
}
// The cancel request waits for a control request under way: the caller
// goes on meanwhile.
void Cancel(Context&) { DoVadUviCancel(); }
void Unplug(Context& c) { c.sim.Unplug(); }
void CancelAfterJam(Context&) { DoVadUviCancelAfterJam(); }
void CancelThenCancelAfterJam(Context& c) {
  CancelAndWait(c);
  CancelAfterJam(c);
}
void UnplugThenCancelAfterJam(Context& c) {
  Unplug(c);
  CancelAfterJam(c);
}
// The jam stands until the test clears it; the caller then gives the job up.
void CancelThenClearJam(Context& c) {
  CancelAndWait(c);
  c.sim.ClearCondition();
  ASSERT_GE(c.traces.WaitFor(TraceCapture::Log(
                "DoVadUviThread  :  Wait for ScanStart(JAM) or ScanCancel(JAM)\n")),
            0);
  CancelAfterJam(c);
}
// The caller goes on once the jam is found cleared.
void StartAfterJamOnceCleared(Context& c) {
  ASSERT_GE(c.traces.WaitFor(TraceCapture::Log(
                "DoVadUviThread  :  Wait for ScanStart(JAM) or ScanCancel(JAM)\n")),
            0);
  DoVadUviStartAfterJam();
}
// While the thread waits for the jam to clear, the monitor's jam checks
// go wrong.
void JamCheckFails(Context& c) {
  c.sim.AddFault(Fault::Fail(Call::kVendorRequest, 1, 1, kJamCheck));
  StartAfterJamOnceCleared(c);
}
void JamCheckWrong(Context& c) {
  c.sim.AddFault(Fault::Reply(kJamCheck, kJamCheck, 0x84));
  StartAfterJamOnceCleared(c);
}
void JamCheckTimesOut(Context& c) {
  c.sim.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1, kJamCheck));
  StartAfterJamOnceCleared(c);
}
void CancelReqFails(Context& c) {
  c.sim.AddFault(Fault::Fail(Call::kVendorRequest, 1, 1, kCancel));
  CancelAndWait(c);
}
void CancelReqWrong(Context& c) {
  c.sim.AddFault(Fault::Reply(kCancel, kCancel, 0x81));
  CancelAndWait(c);
}
void CancelReqTimesOut(Context& c) {
  c.sim.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1, kCancel));
  DoVadUviCancel();
}

// ---------------------------------------------------------------- scripts

void StandingJam(sim::Simulator& s) {
  s.Update([](sim::Options& o) { o.job.conditions = {PollJam(0)}; });
}
void ClearingJam(sim::Simulator& s) {
  s.Update([](sim::Options& o) { o.job.conditions = {PollJam(500)}; });
}
void SlowPolls(sim::Simulator& s) {
  s.Update([](sim::Options& o) { o.job.notYet = 8; });
}
// Ready, but no page data comes.
void ReadyWithoutData(sim::Simulator& s) { s.AddFault(Fault::Reply(kPageData, 0x82, 0x80)); }
void SilentAck(sim::Simulator& s) {
  s.Update([](sim::Options& o) { o.job.ackSilent = true; });
}
void BrokenFirstPage(sim::Simulator& s) {
  s.Update([](sim::Options& o) { o.job.brokenPages = {1}; });
}
// The first page is broken (its second read, the third of the job, brings
// the rejected header), and every read of the drain after it times out.
void SilentDrain(sim::Simulator& s) {
  BrokenFirstPage(s);
  s.AddFault(Fault::TimeOut(Call::kRead, 4, 18));
}
void SilentRetry(sim::Simulator& s) {
  BrokenFirstPage(s);
  s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 4, kPageRetry));
}
Fault ShortWrite(uint32_t nth, uint32_t bytes) {
  Fault f = Fault::Fail(Call::kWrite, nth);
  f.action = Fault::Action::kShort;
  f.bytes = bytes;
  return f;
}

// Reads, counted from the connection on: 1 the acknowledgement, 2 the first
// page's first block. Writes before it: 1 the logon, 2 the machine
// information request; after it: 1 the scan request.
const Case kCases[] = {
    // ---- the handshake
    {"ConnectReqFails", Phase::kHandshake,
     [](sim::Simulator& s) { s.AddFault(Fault::Fail(Call::kVendorRequest, 1, 1, kConnect)); },
     nullptr, nullptr, End::kConnectedAfterRetry, 0, 8000},
    {"ConnectReqWrongReply", Phase::kHandshake,
     [](sim::Simulator& s) { s.AddFault(Fault::Reply(kConnect, kConnect, 0x81)); }, nullptr,
     nullptr, End::kConnected, 0, 8000},
    {"ConnectReqTimesOut", Phase::kHandshake,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1, kConnect)); },
     nullptr, nullptr, End::kConnectedAfterRetry, 0, 18000},
    {"LogonUserReqFails", Phase::kHandshake,
     [](sim::Simulator& s) { s.AddFault(Fault::Fail(Call::kWrite, 1)); }, nullptr, nullptr,
     End::kConnectedAfterRetry, 0, 8000},
    // The scanner refuses the credentials, attempt after attempt.
    {"LogonUserReqWrongReply", Phase::kHandshake,
     [](sim::Simulator& s) {
       s.Update([](sim::Options& o) {
         o.checkLogon = true;
         o.userId = "someone else";
       });
     },
     nullptr, nullptr, End::kNeverConnected, 0, 25000},
    // Three reads of 1.5 s and 10 s each: longer than the caller's 25 s.
    {"LogonUserReqTimesOut", Phase::kHandshake,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kRead, 1, 3)); }, nullptr, nullptr,
     End::kConnectedLate, 0, 45000},
    {"MachineInfoReqFails", Phase::kHandshake,
     [](sim::Simulator& s) { s.AddFault(Fault::Fail(Call::kWrite, 2)); }, nullptr, nullptr,
     End::kConnectedAfterRetry, 0, 10000},
    {"MachineInfoReqWrongReply", Phase::kHandshake,
     [](sim::Simulator& s) { s.AddFault(ShortWrite(2, 3)); }, nullptr, nullptr,
     End::kConnectedAfterRetry, 0, 10000},
    {"MachineInfoReqTimesOut", Phase::kHandshake,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kWrite, 2)); }, nullptr, nullptr,
     End::kConnectedAfterRetry, 0, 20000},
    {"MachineInfoAckFails", Phase::kHandshake,
     [](sim::Simulator& s) { s.AddFault(Fault::Fail(Call::kRead, 2, 3)); }, nullptr, nullptr,
     End::kConnectedAfterRetry, 0, 15000},
    {"MachineInfoAckWrongReply", Phase::kHandshake,
     [](sim::Simulator& s) { s.Update([](sim::Options& o) { o.machine.code = 0x81; }); }, nullptr,
     nullptr, End::kNeverConnected, 0, 25000},
    {"MachineInfoAckTimesOut", Phase::kHandshake,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kRead, 2, 3)); }, nullptr, nullptr,
     End::kConnectedLate, 0, 50000},
    // ---- the teardown: its result is only traced
    {"DisconnectReqFails", Phase::kTeardown,
     [](sim::Simulator& s) { s.AddFault(Fault::Fail(Call::kVendorRequest, 1, 1, kDisconnect)); },
     nullptr, nullptr, End::kDisconnected, 0, 3000},
    {"DisconnectReqWrongReply", Phase::kTeardown,
     [](sim::Simulator& s) { s.AddFault(Fault::Reply(kDisconnect, kDisconnect, 0x81)); }, nullptr,
     nullptr, End::kDisconnected, 0, 3000},
    {"DisconnectReqTimesOut", Phase::kTeardown,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1, kDisconnect)); },
     nullptr, nullptr, End::kDisconnected, 0, kDisconnectBound},
    // ---- the job's requests
    {"ScanReqFails", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::Fail(Call::kWrite, 1)); }, nullptr, nullptr,
     End::kAborted, 0, 3000},
    {"ScanReqWrongReply", Phase::kJob, [](sim::Simulator& s) { s.AddFault(ShortWrite(1, 10)); },
     nullptr, nullptr, End::kAborted, 0, 3000},
    {"ScanReqTimesOut", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kWrite, 1)); }, nullptr, nullptr,
     End::kAborted, 0, 13000},
    {"ScanReqAckFails", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::Fail(Call::kRead, 1, 3)); }, nullptr, nullptr,
     End::kAborted, 0, 8000},
    {"ScanReqAckWrongReply", Phase::kJob,
     [](sim::Simulator& s) { s.Update([](sim::Options& o) { o.job.ackStatus = 0x81; }); }, nullptr,
     nullptr, End::kAborted, 0, 5000},
    {"ScanReqAckRefused", Phase::kJob,
     [](sim::Simulator& s) { s.Update([](sim::Options& o) { o.job.ackStatus = 0x82; }); }, nullptr,
     nullptr, End::kRefused, 0, 5000},
    {"ScanReqAckTimesOut", Phase::kJob, SilentAck, nullptr, nullptr, End::kAborted, 0, 40000},
    // Every poll fails: 32 polls a second apart.
    {"PageDataReqFails", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::Fail(Call::kVendorRequest, 1, 1000, kPageData)); },
     nullptr, nullptr, End::kAborted, 0, 40000},
    {"PageDataReqWrongReply", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::Reply(kPageData, kPageData, 0x81, 1000)); }, nullptr,
     nullptr, End::kAborted, 0, 40000},
    // One poll unanswered: the next one finds the page.
    {"PageDataReqTimesOut", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1, kPageData)); },
     nullptr, nullptr, End::kJobEnd, kPages, 25000},
    // Four calls of ReadData fail (three tries each) in the first page.
    {"ReadDataFails", Phase::kJob,
     [](sim::Simulator& s) {
       s.Update([](sim::Options& o) { o.job.readFailures = {{1, 2, 12}}; });
     },
     nullptr, nullptr, End::kAborted, 0, 8000},
    // A rejected frame: the drain, the retry request, the page again.
    {"ReadDataWrongReply", Phase::kJob, BrokenFirstPage, nullptr, nullptr, End::kJobEnd, kPages,
     15000},
    // The page's first block does not come within three tries of 30 s.
    {"ReadDataTimesOut", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kRead, 2, 3)); }, nullptr, nullptr,
     End::kJobEnd, kPages, 105000},
    // A block inside the page does not come: the next call meets the rest
    // of the stream where a header must be, drains it, and the page is asked
    // for again.
    {"ReadDataTimesOutMidPage", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kRead, 4, 3)); }, nullptr, nullptr,
     End::kJobEnd, kPages, 105000},
    // Four calls each; the page counts as received all the same.
    {"PageDataOKFails", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::Fail(Call::kVendorRequest, 1, 4, kPageOk)); },
     nullptr, nullptr, End::kJobEnd, kPages, 15000},
    {"PageDataOKWrongReply", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::Reply(kPageOk, kPageOk, 0x81, 4)); }, nullptr,
     nullptr, End::kJobEnd, kPages, 15000},
    {"PageDataOKTimesOut", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 4, kPageOk)); },
     nullptr, nullptr, End::kJobEnd, kPages, 55000},
    // The retry request of a broken page, once: its repetition gets the
    // page sent again.
    {"PageDataRetryReqFails", Phase::kJob,
     [](sim::Simulator& s) {
       BrokenFirstPage(s);
       s.AddFault(Fault::Fail(Call::kVendorRequest, 1, 1, kPageRetry));
     },
     nullptr, nullptr, End::kJobEnd, kPages, 15000},
    {"PageDataRetryReqWrongReply", Phase::kJob,
     [](sim::Simulator& s) {
       BrokenFirstPage(s);
       s.AddFault(Fault::Reply(kPageRetry, kPageRetry, 0x80));
     },
     nullptr, nullptr, End::kJobEnd, kPages, 15000},
    {"PageDataRetryReqTimesOut", Phase::kJob,
     [](sim::Simulator& s) {
       BrokenFirstPage(s);
       s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1, kPageRetry));
     },
     nullptr, nullptr, End::kJobEnd, kPages, 25000},
    // Seven calls 500 ms apart, then the job ends without a status.
    {"JobEndReqFails", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::Fail(Call::kVendorRequest, 1, 7, kJobEnd)); },
     nullptr, nullptr, End::kGivenUp, kPages, 15000},
    {"JobEndReqWrongReply", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::Reply(kJobEnd, 0xC1, 0x81, 7)); }, nullptr, nullptr,
     End::kGivenUp, kPages, 15000},
    {"JobEndReqTimesOut", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1, kJobEnd)); },
     nullptr, nullptr, End::kJobEnd, kPages, 45000},
    // A cancel request that the scanner never takes: the job runs to its end.
    {"CancelReqFails", Phase::kJob, SlowPolls, "PageDataReq is send [200] Page[0] [1/30]",
     CancelReqFails, End::kJobEnd, kPages, 30000},
    {"CancelReqWrongReply", Phase::kJob, SlowPolls, "PageDataReq is send [200] Page[0] [1/30]",
     CancelReqWrong, End::kJobEnd, kPages, 30000},
    {"CancelReqTimesOut", Phase::kJob, SlowPolls, "PageDataReq is send [200] Page[0] [1/30]",
     CancelReqTimesOut, End::kJobEnd, kPages, 50000},
    // The jam checks that end the wait for a jam to clear: a later one does.
    {"JamCheckReqFails", Phase::kJob, ClearingJam, "Wait for JAM Clear", JamCheckFails,
     End::kJobEnd, kPages, 20000},
    {"JamCheckReqWrongReply", Phase::kJob, ClearingJam, "Wait for JAM Clear", JamCheckWrong,
     End::kJobEnd, kPages, 20000},
    {"JamCheckReqTimesOut", Phase::kJob, ClearingJam, "Wait for JAM Clear", JamCheckTimesOut,
     End::kJobEnd, kPages, 50000},

    // ---- the states of a connection, and a disconnect, a cancel, an unplug
    {"ReadyDisconnect", Phase::kIdle, nullptr, nullptr, nullptr, End::kDisconnected, 0, 3000},
    {"ReadyCancel", Phase::kIdle, nullptr, nullptr, CancelWithoutJob, End::kStaysReady, 0, 0},
    // The monitor's jam check of the idle state finds it.
    {"ReadyUnplug", Phase::kIdle, nullptr, nullptr, Unplug, End::kGone, 0, 2500},
    // A disconnect ends the read under way (the device's cancel); at most
    // the 1.5 s pause before a try comes first.
    {"ScanAckDisconnect", Phase::kJob, SilentAck, "CDoVadUviCom::ScanReqAck\n", nullptr,
     End::kDisconnected, 0, kQuickDisconnect},
    // Every try of the acknowledgement waits for its own 10 s, whatever the
    // monitor's CancelReq sets for itself: three tries of 1.5 + 10 s.
    {"ScanAckCancel", Phase::kJob, SilentAck, "CDoVadUviCom::ScanReqAck\n", CancelAndWait,
     End::kAborted, 0, 38000},
    {"ScanAckUnplug", Phase::kJob, SilentAck, "CDoVadUviCom::ScanReqAck\n", Unplug, End::kGone, 0,
     8000},
    {"JamWaitDisconnect", Phase::kJob, StandingJam, "Wait for JAM Clear", nullptr,
     End::kDisconnected, 0, 3000},
    {"JamWaitCancel", Phase::kJob, StandingJam, "Wait for JAM Clear", CancelThenClearJam,
     End::kCancelled, 0, 10000},
    // The monitor's jam check finds the scanner gone.
    {"JamWaitUnplug", Phase::kJob, StandingJam, "Wait for JAM Clear", Unplug, End::kGone, 0, 3000},
    {"JamDecisionDisconnect", Phase::kJob, ClearingJam,
     "Wait for ScanStart(JAM) or ScanCancel(JAM)", nullptr, End::kDisconnected, 0, 3000},
    {"JamDecisionCancel", Phase::kJob, ClearingJam, "Wait for ScanStart(JAM) or ScanCancel(JAM)",
     CancelThenCancelAfterJam, End::kCancelled, 0, 10000},
    {"JamDecisionUnplug", Phase::kJob, ClearingJam, "Wait for ScanStart(JAM) or ScanCancel(JAM)",
     UnplugThenCancelAfterJam, End::kGone, 0, 3000},
    {"PollingDisconnect", Phase::kJob, SlowPolls, "PageDataReq is send [200] Page[0] [2/30]",
     nullptr, End::kDisconnected, 0, 3000},
    {"PollingCancel", Phase::kJob, SlowPolls, "PageDataReq is send [200] Page[0] [2/30]",
     CancelAndWait, End::kCancelled, 0, 12000},
    {"PollingUnplug", Phase::kJob, SlowPolls, "PageDataReq is send [200] Page[0] [2/30]", Unplug,
     End::kGone, 0, 2500},
    // Ready, but no data: reads of 30 s, which a disconnect ends.
    {"ReadingDisconnect", Phase::kJob, ReadyWithoutData, "CDoVadUviCom::ReadData\n", nullptr,
     End::kDisconnected, 0, kQuickDisconnect},
    // The cancelled scanner sends nothing more: four calls of three reads.
    {"ReadingCancel", Phase::kJob, ReadyWithoutData, "CDoVadUviCom::ReadData\n", CancelAndWait,
     End::kAborted, 0, 370000},
    {"ReadingUnplug", Phase::kJob, ReadyWithoutData, "CDoVadUviCom::ReadData\n", Unplug, End::kGone,
     0, 2500},
    // The drain after a rejected frame on a scanner that falls silent: six
    // empty reads of three tries of 1 s.
    {"DrainDisconnect", Phase::kJob, SilentDrain, "ReadBulkIn NumberOfBytesRead 2nd = [0]", nullptr,
     End::kDisconnected, 0, kQuickDisconnect},
    {"DrainCancel", Phase::kJob, SilentDrain, "ReadBulkIn NumberOfBytesRead 2nd = [0]",
     CancelAndWait, End::kCancelled, 0, 40000},
    {"DrainUnplug", Phase::kJob, SilentDrain, "ReadBulkIn NumberOfBytesRead 2nd = [0]", Unplug,
     End::kGone, 0, 3000},
    // The retry request after the drain is never answered (four calls of
    // 10 s); a disconnect ends the one under way.
    {"RetryingDisconnect", Phase::kJob, SilentRetry, "CDoVadUviCom::PageDataRetryReq\n", nullptr,
     End::kDisconnected, 0, kQuickDisconnect},
    {"RetryingCancel", Phase::kJob, SilentRetry, "CDoVadUviCom::PageDataRetryReq\n", Cancel,
     End::kCancelled, 0, 50000},
    {"RetryingUnplug", Phase::kJob, SilentRetry, "CDoVadUviCom::PageDataRetryReq\n", Unplug,
     End::kGone, 0, 2500},
    {"PageDataOKDisconnect", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 4, kPageOk)); },
     "CDoVadUviCom::PageDataOK\n", nullptr, End::kDisconnected, 0, kQuickDisconnect},
    {"PageDataOKCancel", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 4, kPageOk)); },
     "CDoVadUviCom::PageDataOK\n", CancelAndWait, End::kCancelled, 1, 50000},
    {"PageDataOKUnplug", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 4, kPageOk)); },
     "CDoVadUviCom::PageDataOK\n", Unplug, End::kGone, 1, 2500},
    {"JobEndDisconnect", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1, kJobEnd)); },
     "CDoVadUviCom::JobEndReq\n", nullptr, End::kDisconnected, 0, kQuickDisconnect},
    {"JobEndCancel", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1, kJobEnd)); },
     "CDoVadUviCom::JobEndReq\n", Cancel, End::kCancelled, kPages, 35000},
    {"JobEndUnplug", Phase::kJob,
     [](sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1, kJobEnd)); },
     "CDoVadUviCom::JobEndReq\n", Unplug, End::kGone, kPages, 2500},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

size_t Threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

// The threads of the process before a connection: after a first thread has
// come and gone, as ThreadSanitizer's runtime starts a thread of its own
// with the process's first one.
size_t ThreadsBefore() {
  std::thread([] {}).join();
  return Threads();
}

class FaultMatrix : public EndToEnd, public ::testing::WithParamInterface<Case> {
 protected:
  // Wait for a trace text anywhere in a line.
  bool Reached(const char* text) {
    const uint32_t limit = plat::GetTickCount() + kLong;
    while (!traces_->Contains(text) && plat::GetTickCount() < limit) plat::Sleep(20);
    return traces_->Contains(text);
  }
  bool HasStatus(size_t from, size_t to, int32_t status) const {
    for (const Triple& t : Statuses(from, to)) {
      if (t.wParam == static_cast<uint32_t>(status)) return true;
    }
    return false;
  }
  // The handshake's ending.
  void ExpectConnection(const Case& c, int32_t result, uint32_t start);
  // Follow the job from `from`: every page checked and asked for, up to file
  // id 0. Return its index, or -1.
  int FollowJob(const Case& c, size_t from, uint32_t* pages);
  void ExpectJobEnding(const Case& c, size_t from, int end);
  // No status comes from `from` on, for a while.
  void ExpectSilence(size_t from) {
    window_->Collect(3000);
    EXPECT_TRUE(OnlyMessage(window_->Since(from), VXSCN_SCAN_STATUS).empty())
        << Describe(window_->Since(from));
  }

  sim::Options options_ = SimOptions(kPages);
  ScanSettings settings_ = GreySettings();
};

void FaultMatrix::ExpectConnection(const Case& c, int32_t result, uint32_t start) {
  const uint32_t took = plat::GetTickCount() - start;
  window_->Drain();
  switch (c.end) {
    case End::kConnected:
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(OnlyStatus(window_->all(), SCN_STATUS_CONNECT_FAILED).empty());
      EXPECT_LE(took, c.bound);
      break;
    case End::kConnectedAfterRetry:
      EXPECT_EQ(result, 0);
      EXPECT_FALSE(OnlyStatus(window_->all(), SCN_STATUS_CONNECT_FAILED).empty());
      EXPECT_LE(took, c.bound);
      break;
    case End::kConnectedLate: {
      EXPECT_EQ(result, -11);
      const int ready = window_->WaitStatus(SCN_STATUS_READY, 0, c.bound);
      ASSERT_GE(ready, 0) << "the attempts go on and succeed";
      EXPECT_LE(At(ready).tick - start, c.bound);
      EXPECT_FALSE(OnlyStatus(window_->all(), SCN_STATUS_CONNECT_FAILED).empty());
      break;
    }
    case End::kNeverConnected:
      EXPECT_EQ(result, -11);
      window_->Collect(5000);
      EXPECT_GE(OnlyStatus(window_->all(), SCN_STATUS_CONNECT_FAILED).size(), 2u);
      EXPECT_TRUE(OnlyStatus(window_->all(), SCN_STATUS_READY).empty());
      break;
    default:
      EXPECT_EQ(result, 0);
      break;
  }
}

int FaultMatrix::FollowJob(const Case& c, size_t from, uint32_t* pages) {
  *pages = 0;
  uint32_t lastId = 0;
  size_t at = from;
  for (;;) {
    const int got = window_->WaitMessage(VXSCN_SCANFILE_NUM, at, c.bound + 10000);
    if (got < 0) return -1;
    at = static_cast<size_t>(got) + 1;
    const uint32_t id = static_cast<uint32_t>(At(got).wParam);
    if (id == 0) return got;
    ++*pages;
    EXPECT_LE(*pages, c.pages) << "no page more than the scanner sent, none twice";
    EXPECT_GT(id, lastId) << "a new page file";
    lastId = id;
    EXPECT_EQ(ReadFile(PagePath(folder_, id)),
              sim::ExpectedPageFile(settings_, *pages, options_.job.width, options_.job.height,
                                    options_.job.cut))
        << "page " << *pages;
    DoVadUviNextPageReq();
  }
}

void FaultMatrix::ExpectJobEnding(const Case& c, size_t from, int end) {
  const size_t to = static_cast<size_t>(end);
  const bool ended = HasStatus(from, to, SCN_STATUS_JOB_END);
  const bool error = HasStatus(from, to, SCN_STATUS_ERROR);
  const bool cancelled = HasStatus(from, to, SCN_STATUS_CANCELED);
  switch (c.end) {
    case End::kJobEnd:
      EXPECT_TRUE(ended && !error && !cancelled) << Describe(window_->Since(from));
      EXPECT_EQ(At(end).lParam, 3) << "the end of the pages, asked for";
      break;
    case End::kAborted:
      EXPECT_TRUE(error && !ended && !cancelled) << Describe(window_->Since(from));
      EXPECT_EQ(At(end).lParam & 1, 1);
      break;
    case End::kCancelled:
      EXPECT_TRUE(cancelled && !ended && !error) << Describe(window_->Since(from));
      EXPECT_EQ(At(end).lParam & 1, 1);
      break;
    case End::kGivenUp:
      EXPECT_TRUE(!ended && !error && !cancelled) << Describe(window_->Since(from));
      EXPECT_EQ(At(end).lParam, 3);
      break;
    case End::kGone:
      EXPECT_TRUE(error) << Describe(window_->Since(from));
      EXPECT_EQ(At(end).lParam & 1, 1);
      // Nothing is ready any more.
      ExpectSilence(to + 1);
      return;
    default:
      ADD_FAILURE() << "not a job ending";
      break;
  }
  // Back to idle.
  EXPECT_GE(WaitReady(to), 0);
}

TEST_P(FaultMatrix, EndsInTheDocumentedStatus) {
  const Case& c = GetParam();
  const size_t threads = ThreadsBefore();
  options_.job.width = 24;
  options_.job.height = 6;
  options_.keepData = false;
  Install(options_);
  if (c.phase == Phase::kHandshake) c.script(*sim_);

  uint32_t start = plat::GetTickCount();
  MachineInfo record = CallerRecord(folder_.c_str());
  const int32_t result = DoVadUviConnect(window_->handle(), &record);
  connected_ = true;  // the scan thread runs after -11 too
  Context context{*sim_, *traces_};

  switch (c.phase) {
    case Phase::kHandshake:
      ExpectConnection(c, result, start);
      if (c.end != End::kNeverConnected) {
        // The connection that came about works.
        const size_t from = Start(settings_);
        uint32_t pages = 0;
        const Case job{c.name, Phase::kJob, nullptr, nullptr, nullptr, End::kJobEnd, kPages, 30000};
        ASSERT_GE(FollowJob(job, from, &pages), 0);
        EXPECT_EQ(pages, kPages);
      }
      break;
    case Phase::kTeardown:
      ASSERT_EQ(result, 0);
      c.script(*sim_);
      break;
    case Phase::kIdle: {
      ASSERT_EQ(result, 0);
      if (c.end == End::kDisconnected) break;
      ASSERT_GE(WaitReady(window_->size()), 0);
      const size_t from = window_->size();
      const uint32_t acted = plat::GetTickCount();
      c.act(context);
      if (c.end == End::kGone) {
        const int error = window_->WaitStatus(SCN_STATUS_ERROR, from, c.bound + 2000);
        ASSERT_GE(error, 0) << Describe(window_->Since(from));
        EXPECT_LE(At(error).tick - acted, c.bound);
        ExpectSilence(static_cast<size_t>(error) + 1);
        break;
      }
      window_->Collect(4000);
      const std::vector<Msg> after = window_->Since(from);
      EXPECT_FALSE(OnlyStatus(after, SCN_STATUS_READY).empty()) << Describe(after);
      EXPECT_EQ(OnlyStatus(after, SCN_STATUS_READY).size(), after.size()) << Describe(after);
      break;
    }
    case Phase::kJob: {
      ASSERT_EQ(result, 0);
      c.script(*sim_);
      const size_t from = Start(settings_);
      start = plat::GetTickCount();
      if (c.reached != nullptr) {
        ASSERT_TRUE(Reached(c.reached)) << c.reached;
        start = plat::GetTickCount();
      }
      if (c.act != nullptr) c.act(context);
      if (c.end == End::kDisconnected) break;
      if (c.end == End::kRefused) {
        const int refused = window_->WaitStatus(SCN_STATUS_SCAN_REFUSED, from, c.bound);
        ASSERT_GE(refused, 0);
        EXPECT_LE(At(refused).tick - start, c.bound);
        EXPECT_GE(WaitReady(static_cast<size_t>(refused)), 0);
        window_->Collect(2000);
        EXPECT_TRUE(OnlyMessage(window_->Since(from), VXSCN_SCANFILE_NUM).empty());
        break;
      }
      uint32_t pages = 0;
      const int end = FollowJob(c, from, &pages);
      ASSERT_GE(end, 0) << "no end within " << c.bound << " ms";
      EXPECT_LE(At(end).tick - start, c.bound);
      if (c.end == End::kCancelled || c.end == End::kGone) {
        // A cancel drops the pages that have not reached the caller yet:
        // whether the monitor handed one over first is a race.
        EXPECT_LE(pages, c.pages) << Describe(window_->Since(from));
      } else {
        EXPECT_EQ(pages, c.pages) << Describe(window_->Since(from));
      }
      ExpectJobEnding(c, from, end);
      break;
    }
  }

  // The disconnect ends it all.
  const uint32_t bound = c.end == End::kDisconnected ? c.bound
                         : c.end == End::kGone       ? kGoneDisconnectBound
                                                     : kDisconnectBound;
  const uint32_t before = plat::GetTickCount();
  Disconnect();
  EXPECT_LE(plat::GetTickCount() - before, bound);
  EXPECT_TRUE(traces_->Has(
      TraceCapture::Log("DoVadUviThread  :  ScanThread will be finished after this message.\n")));
  EXPECT_FALSE(EventsExist());
  EXPECT_EQ(sim_->OpenHandles(), 0u);
  const uint32_t limit = plat::GetTickCount() + 2000;
  while (Threads() > threads && plat::GetTickCount() < limit) plat::Sleep(20);
  EXPECT_EQ(Threads(), threads) << "no thread left";
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace dvd
