// DoVadUviDisConnect in every state of a job where the scan thread can be
// found waiting: it ends the thread after the running step, within that
// step's time-out, with the full teardown.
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
  // Script the simulator for the job.
  void (*script)(sim::Simulator& sim);
  // The trace line that shows the thread in the state.
  const char* reached;
  // DisConnect returns within this many ticks (the step's own time-out and
  // retries, with room to spare).
  uint32_t bound;
};

void StandingJam(sim::Simulator& sim) {
  sim.Update([](sim::Options& o) {
    sim::Condition c;
    c.kind = Kind::kJam;
    c.trigger = Trigger::kPageDataReq;
    c.clearAfterMs = 0;
    o.job.conditions = {c};
  });
}

void ClearedJam(sim::Simulator& sim) {
  sim.Update([](sim::Options& o) {
    sim::Condition c;
    c.kind = Kind::kJam;
    c.trigger = Trigger::kPageDataReq;
    c.clearAfterMs = 500;
    o.job.conditions = {c};
  });
}

const StateCase kStates[] = {
    // The acknowledgement never comes: three reads under the request's
    // 10 s time-out, each after 1.5 s.
    {"SCAN_ACK",
     [](sim::Simulator& sim) { sim.Update([](sim::Options& o) { o.job.ackSilent = true; }); },
     "CDoVadUviCom::ScanReqAck\n", 40000},
    {"JAM_WAIT", StandingJam, "DoVadUviThread  :  Wait for JAM Clear\n", 3000},
    {"JAM_DECISION", ClearedJam, "DoVadUviThread  :  Wait for ScanStart(JAM) or ScanCancel(JAM)\n",
     3000},
    // Not yet ready, poll after poll.
    {"POLLING",
     [](sim::Simulator& sim) { sim.Update([](sim::Options& o) { o.job.notYet = 1000; }); },
     "DoVadUviThread  :  PageDataReq is send [200] Page[0] [2/30]", 3000},
    // Ready, but no page data follows: the reads wait for their time-out.
    {"READING",
     [](sim::Simulator& sim) { sim.AddFault(sim::Fault::Reply(0x82, 0x82, 0x80, 1000)); },
     "CDoVadUviCom::ReadData\n", 100000},
    // JobEndReq keeps failing: the disconnect takes effect in READY after
    // the seven calls.
    {"JOB_END",
     [](sim::Simulator& sim) {
       sim.AddFault(sim::Fault::Fail(sim::Fault::Call::kVendorRequest, 1, 1000, 0x83));
     },
     "DoVadUviThread  :  JobEndReq is send [-1]", 6000},
};

class DisconnectIn : public EndToEnd, public ::testing::WithParamInterface<StateCase> {};

TEST_P(DisconnectIn, EndsTheThreadWithinTheStepsTimeOut) {
  const StateCase& c = GetParam();
  Install(SimOptions(1));
  c.script(*sim_);
  ConnectOk();
  const size_t from = Start(GreySettings());
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_STARTED, from), 0);
  // Device traces carry their own timestamp: wait for the text anywhere.
  const uint32_t limit = plat::GetTickCount() + kLong;
  while (!traces_->Contains(c.reached) && plat::GetTickCount() < limit) plat::Sleep(20);
  ASSERT_TRUE(traces_->Contains(c.reached)) << c.name;

  // What DoVadUviDisConnect does, with a look at the thread's exit code
  // before the handle is closed.
  plat::Handle thread = Session().ScanThreadHandle.load();
  const uint32_t before = plat::GetTickCount();
  ASSERT_TRUE(plat::SetEvent(Event(EV_SCAN_DISCONNECT)));
  ASSERT_EQ(plat::WaitForSingleObject(thread, kLong), plat::kWaitObject0) << c.name;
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
}

INSTANTIATE_TEST_SUITE_P(JobStates, DisconnectIn, ::testing::ValuesIn(kStates),
                         [](const ::testing::TestParamInfo<StateCase>& info) {
                           return std::string(info.param.name);
                         });

// Start and disconnect set together in READY: the start wins, and the
// disconnect takes effect right after the scan request. The free-space
// query of READY holds the thread until both are set.
plat::Handle g_queryEntered = nullptr;
plat::Handle g_queryRelease = nullptr;

bool HeldFreeSpaceQuery(const char*, uint64_t* bytes) {
  plat::SetEvent(g_queryEntered);
  plat::WaitForSingleObject(g_queryRelease, plat::kInfinite);
  *bytes = 1ull << 40;
  return true;
}

using Ready = EndToEnd;

TEST_F(Ready, StartAndDisconnectTogetherSendTheScanRequestFirst) {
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

  EXPECT_EQ(sim_->ScanRequests().size(), 1u);
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :  ScanStartEvent is signaled\n")));
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :  ScanReq is send [0]")));
  EXPECT_FALSE(traces_->Contains("CDoVadUviCom::ScanReqAck\n"));
}

}  // namespace
}  // namespace test
}  // namespace dvd
