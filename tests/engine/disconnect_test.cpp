// DoVadUviDisConnect in every state of a job where the scan thread can be
// found waiting: it ends the thread after the running step, within that
// step's time-out, with the full teardown.
#include <memory>
#include <string>
#include <vector>

#include "api/session.h"
#include "engine/threads.h"
#include "platform/platform.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {
namespace {

using Kind = sim::Condition::Kind;
using Trigger = sim::Condition::Trigger;

struct StateCase {
  const char* name;
  // Script the simulator and the pass-through driver for the job.
  void (*script)(sim::Simulator& sim, PassThrough& pass);
  // The trace line that shows the thread in the state.
  const char* reached;
  // What the caller does once the state is reached, before the disconnect.
  void (*then)(const TraceCapture& traces);
  // DisConnect returns within this many ticks: the step's own time-out,
  // with a few seconds to spare.
  uint32_t bound;
};

void StandingJam(sim::Simulator& sim, PassThrough&) {
  sim.Update([](sim::Options& o) {
    sim::Condition c;
    c.kind = Kind::kJam;
    c.trigger = Trigger::kPageDataReq;
    c.clearAfterMs = 0;
    o.job.conditions = {c};
  });
}

void ClearedJam(sim::Simulator& sim, PassThrough&) {
  sim.Update([](sim::Options& o) {
    sim::Condition c;
    c.kind = Kind::kJam;
    c.trigger = Trigger::kPageDataReq;
    c.clearAfterMs = 500;
    o.job.conditions = {c};
  });
}

void BrokenPage(sim::Simulator& sim) {
  sim.Update([](sim::Options& o) { o.job.brokenPages = {1}; });
}

// The grey page's broken header (status 0x84) is read; the scanner falls
// silent after it, so that every draining read waits for its time-out.
void SilentDrain(sim::Simulator& sim, PassThrough& pass) {
  BrokenPage(sim);
  pass.SilenceReadsAfter(
      [](const uint8_t* data, uint32_t got) { return got == 6 && data[5] == 0x84; });
}

// The caller cancels during the drain: the monitor thread's CancelReq sets
// the device's time-out to its own 20 s.
void CancelDuringTheDrain(const TraceCapture& traces) {
  DoVadUviCancel();
  ASSERT_GE(traces.WaitFor(TraceCapture::Log("DoVadUviSubThread  :  CancelReq() send\n")), 0);
}

const StateCase kStates[] = {
    // The acknowledgement never comes: a read under the request's 10 s
    // time-out, after 1.5 s.
    {"SCAN_ACK",
     [](sim::Simulator& sim, PassThrough&) {
       sim.Update([](sim::Options& o) { o.job.ackSilent = true; });
     },
     "CDoVadUviCom::ScanReqAck\n", nullptr, 15000},
    {"JAM_WAIT", StandingJam, "DoVadUviThread  :  Wait for JAM Clear\n", nullptr, 3000},
    {"JAM_DECISION", ClearedJam, "DoVadUviThread  :  Wait for ScanStart(JAM) or ScanCancel(JAM)\n",
     nullptr, 3000},
    // Not yet ready, poll after poll.
    {"POLLING",
     [](sim::Simulator& sim, PassThrough&) {
       sim.Update([](sim::Options& o) { o.job.notYet = 1000; });
     },
     "DoVadUviThread  :  PageDataReq is send [200] Page[0] [2/30]", nullptr, 3000},
    // Ready, but no page data follows: a read waits for its 30 s time-out.
    {"READING",
     [](sim::Simulator& sim, PassThrough&) {
       sim.AddFault(sim::Fault::Reply(0x82, 0x82, 0x80, 1000));
     },
     "CDoVadUviCom::ReadData\n", nullptr, 35000},
    // The drain after a rejected frame on a silent scanner: reads of 1 s.
    {"DRAIN", SilentDrain, "ReadBulkIn NumberOfBytesRead 2nd = [0]\n", nullptr, 5000},
    // The same with the monitor thread's CancelReq made meanwhile: the
    // drain's reads keep their own 1 s.
    {"DRAIN_AFTER_CANCEL", SilentDrain, "ReadBulkIn NumberOfBytesRead 2nd = [0]\n",
     CancelDuringTheDrain, 5000},
    // The retry request after the drain is never answered (10 s each).
    {"RETRYING",
     [](sim::Simulator& sim, PassThrough& pass) {
       BrokenPage(sim);
       pass.Silence(0x91);
     },
     "CDoVadUviCom::PageDataRetryReq\n", nullptr, 15000},
    // The page's confirmation is never answered (10 s each).
    {"PAGE_DATA_OK", [](sim::Simulator&, PassThrough& pass) { pass.Silence(0x90); },
     "CDoVadUviCom::PageDataOK\n", nullptr, 15000},
    // JobEndReq keeps failing at once, 500 ms apart.
    {"JOB_END",
     [](sim::Simulator& sim, PassThrough&) {
       sim.AddFault(sim::Fault::Fail(sim::Fault::Call::kVendorRequest, 1, 1000, 0x83));
     },
     "DoVadUviThread  :  JobEndReq is send [-1]", nullptr, 6000},
    // JobEndReq is never answered (30 s each).
    {"JOB_END_SILENT", [](sim::Simulator&, PassThrough& pass) { pass.Silence(0x83); },
     "CDoVadUviCom::JobEndReq\n", nullptr, 35000},
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class DisconnectIn : public EndToEnd, public ::testing::WithParamInterface<StateCase> {};

TEST_P(DisconnectIn, EndsTheThreadWithinTheStepsTimeOut) {
  const StateCase& c = GetParam();
  InstallPassThrough(SimOptions(1));
  c.script(*sim_, *pass_);
  ConnectOk();
  const size_t from = Start(GreySettings());
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_STARTED, from), 0);
  // Device traces carry their own timestamp: wait for the text anywhere.
  const uint32_t limit = plat::GetTickCount() + kLong;
  while (!traces_->Contains(c.reached) && plat::GetTickCount() < limit) plat::Sleep(20);
  ASSERT_TRUE(traces_->Contains(c.reached)) << c.name;
  if (c.then != nullptr) c.then(*traces_);

  // What DoVadUviDisConnect does, with a look at the thread's exit code
  // before the handle is closed.
  plat::Handle thread = Session().ScanThreadHandle.load();
  const uint32_t before = plat::GetTickCount();
  ASSERT_TRUE(plat::SetEvent(Event(EV_SCAN_DISCONNECT)));
  ASSERT_EQ(plat::WaitForSingleObject(thread, 10 * kLong), plat::kWaitObject0) << c.name;
  EXPECT_LT(plat::GetTickCount() - before, c.bound) << c.name;
  uint32_t code = 0;
  ASSERT_TRUE(plat::GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 17185u) << c.name;
  Disconnect();
  EXPECT_TRUE(traces_->Has(
      TraceCapture::Log("DoVadUviThread  :  ScanThread will be finished after this message.\n")));
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :  ScanSubThread is finished\n")));
  EXPECT_EQ(sim_->VendorRequests().back(), 0x42);
  EXPECT_EQ(sim_->OpenHandles(), 0u);
  // Every silent draining read waited the drain's own second.
  for (uint32_t seconds : pass_->SilentReadTimeouts()) EXPECT_EQ(seconds, 1u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(JobStates, DisconnectIn, ::testing::ValuesIn(kStates),
                         [](const ::testing::TestParamInfo<StateCase>& info) {
                           return std::string(info.param.name);
                         });

// Start and disconnect set together in READY: the start wins, and the
// disconnect takes effect right after the scan request, which the end of
// the connection refuses: nothing of it reaches the scanner. The
// free-space query of READY holds the thread until both are set.
plat::Handle g_queryEntered = nullptr;
plat::Handle g_queryRelease = nullptr;

bool HeldFreeSpaceQuery(const char*, uint64_t* bytes) {
  plat::SetEvent(g_queryEntered);
  plat::WaitForSingleObject(g_queryRelease, plat::kInfinite);
  *bytes = 1ull << 40;
  return true;
}

using Ready = EndToEnd;

TEST_F(Ready, StartAndDisconnectTogetherTakeUpTheStartFirst) {
  Install(SimOptions(1));
  ConnectOk();
  g_queryEntered = plat::CreateEvent(nullptr, true, false);
  g_queryRelease = plat::CreateEvent(nullptr, true, false);
  SetFreeSpaceQueryForTest(&HeldFreeSpaceQuery);
  ASSERT_EQ(plat::WaitForSingleObject(g_queryEntered, kLong), plat::kWaitObject0);

  ScanSettings settings = GreySettings();
  EXPECT_EQ(DoVadUviStart(&settings, 0), 1);
  plat::Handle disconnect = plat::OpenEvent("ScanDisconnectEvent");
  ASSERT_NE(disconnect, nullptr);
  plat::SetEvent(disconnect);
  plat::CloseHandle(disconnect);
  plat::SetEvent(g_queryRelease);
  Disconnect();
  RestoreFreeSpace();
  plat::CloseHandle(g_queryEntered);
  plat::CloseHandle(g_queryRelease);

  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :  ScanStartEvent is signaled\n")));
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :  ScanReq is send [-1]")));
  EXPECT_TRUE(traces_->Contains(" Error = 995\n"));
  EXPECT_TRUE(sim_->ScanRequests().empty());
  EXPECT_FALSE(traces_->Contains("CDoVadUviCom::ScanReqAck\n"));
  EXPECT_EQ(sim_->VendorRequests().back(), 0x42);
}

}  // namespace
}  // namespace test
}  // namespace dvd
