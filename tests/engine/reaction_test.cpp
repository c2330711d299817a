// How soon the scanner hears of a cancel and how soon a disconnect returns,
// in every state of a connection (idle, a cancel has no job to end and is
// dropped): the library milliseconds from
// DoVadUviCancel to CancelReq on the wire (the simulator's record of the
// request), and from DoVadUviDisConnect to its return. A cancel waits for
// the monitor's cycle and for the one transfer in flight, no longer; a
// disconnect waits for no transfer but its own DisconnectReq, and after it
// no other transfer starts. The table of both times goes to the output.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {
namespace {

using Call = sim::Fault::Call;
using sim::Exchange;
using sim::Fault;

constexpr uint8_t kDisconnect = 0x42, kPageOk = 0x90, kPageRetry = 0x91, kJobEnd = 0x83,
                  kCancel = 0xC0, kJamCheck = 0xE0;
// The monitor's cycle and the one transfer in flight when it is short
// (under a second), with some to spare.
constexpr uint32_t kCancelBound = 2500;
// The scan thread's step under way when it is short, the monitor's cycle
// and the teardown, with some to spare; plus the teardown's DisconnectReq.
constexpr uint32_t kDisconnectBound = 3000;
// A transfer that starts this long after DoVadUviDisConnect was called has
// started after the disconnect (library milliseconds).
constexpr uint32_t kAfterDisconnect = 50;

struct State {
  const char* name;
  bool job;  // false: the idle connection
  // The simulator's script, after the connection.
  void (*script)(sim::Simulator&);
  // The trace text that shows the state (anywhere in a line), and how many
  // lines must hold it; nullptr: the job's start (the idle connection: a
  // status 15).
  const char* reached;
  size_t times;
  // The longest transfer that the cancel may find in flight, when it takes
  // a second or more (0: shorter).
  uint32_t slowTransferMs;
  // How long the teardown's DisconnectReq takes (0: answered at once).
  uint32_t disconnectReqMs;
  // What comes once the state is reached, before the measure.
  void (*then)(sim::Simulator&, const TraceCapture&) = nullptr;
  // The state is made by a cancel: only the disconnect is measured.
  bool cancelled = false;
};

// ---------------------------------------------------------------- scripts

void Nothing(sim::Simulator&) {}
void SilentAck(sim::Simulator& s) {
  s.Update([](sim::Options& o) { o.job.ackSilent = true; });
}
void SlowPolls(sim::Simulator& s) {
  s.Update([](sim::Options& o) { o.job.notYet = 8; });
}
// A page of many small blocks, each of which comes 100 ms after it is
// asked for: the page's data flows for half a minute.
void FlowingPage(sim::Simulator& s) {
  s.Update([](sim::Options& o) {
    o.job.width = 200;
    o.job.height = 100;
    o.job.cut.blockSize = 64;
  });
  s.AddFault(Fault::Delay(Call::kRead, 100, 3, 1000000));
}
void FlowingDrain(sim::Simulator& s) {
  FlowingPage(s);
  s.Update([](sim::Options& o) { o.job.brokenPages = {1}; });
}
// From the page's second block on, the bulk-in pipe stays silent.
void SilentMidPage(sim::Simulator& s) { s.AddFault(Fault::TimeOut(Call::kRead, 3, 1000000)); }
// Then no vendor request is answered either: DisconnectReq too waits for
// its 10 s.
void NothingAnswers(sim::Simulator& s, const TraceCapture&) {
  s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1000000));
}
// The first page is broken (its second block brings the rejected header),
// and every read of the drain after it times out.
void SilentDrain(sim::Simulator& s) {
  s.Update([](sim::Options& o) { o.job.brokenPages = {1}; });
  s.AddFault(Fault::TimeOut(Call::kRead, 4, 1000000));
}
void SilentRetry(sim::Simulator& s) {
  s.Update([](sim::Options& o) { o.job.brokenPages = {1}; });
  s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 4, kPageRetry));
}
void SlowPageDataOK(sim::Simulator& s) {
  s.AddFault(Fault::Delay(Call::kVendorRequest, 8000, 1, 4, kPageOk));
}
void SlowJobEnd(sim::Simulator& s) {
  s.AddFault(Fault::Delay(Call::kVendorRequest, 8000, 1, 1, kJobEnd));
}
void SilentJobEnd(sim::Simulator& s) {
  s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1, kJobEnd));
}
void StandingJam(sim::Simulator& s) {
  s.Update([](sim::Options& o) { o.job.conditions = {PollJam(0)}; });
}
void ClearingJam(sim::Simulator& s) {
  s.Update([](sim::Options& o) { o.job.conditions = {PollJam(500)}; });
}
void SilentJamChecks(sim::Simulator& s) {
  s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1000000, kJamCheck));
}
// Polls go on while the monitor's CancelReq waits for its 20 s.
void SilentCancel(sim::Simulator& s) {
  SlowPolls(s);
  s.AddFault(Fault::TimeOut(Call::kVendorRequest, 1, 1000000, kCancel));
}
void CancelUnderWay(sim::Simulator&, const TraceCapture& traces) {
  DoVadUviCancel();
  traces.WaitFor(TraceCapture::Log("DoVadUviSubThread  :  ScanCancelEvent is signaled\n"));
}

const State kStates[] = {
    {"idle", false, Nothing, nullptr, 0, 0, 0},
    {"idle, JamCheckReq silent (30 s)", false, SilentJamChecks, "JamCheckEvent is signaled", 1,
     30000, 0},
    {"scan request acknowledgement awaited", true, Nothing, "CDoVadUviCom::ScanReqAck\n", 1, 0, 0},
    {"scan request acknowledgement silent", true, SilentAck, "CDoVadUviCom::ScanReqAck\n", 1, 10000,
     0},
    {"polling", true, SlowPolls, "PageDataReq is send [200] Page[0] [2/30]", 1, 0, 0},
    {"mid-page read, data flowing", true, FlowingPage, "ReadBulkIn NumberOfBytesRead 1st = [1]", 3,
     0, 0},
    {"mid-page read, scanner silent", true, SilentMidPage, "ReadBulkIn NumberOfBytesRead 1st = [1]",
     1, 30000, 0},
    {"mid-page read, nothing answers", true, SilentMidPage,
     "ReadBulkIn NumberOfBytesRead 1st = [1]", 1, 30000, 10000, NothingAnswers},
    {"drain after a rejected frame, flowing", true, FlowingDrain,
     "ReadBulkIn NumberOfBytesRead 2nd = [1]", 2, 0, 0},
    {"drain after a rejected frame, silent", true, SilentDrain,
     "ReadBulkIn NumberOfBytesRead 2nd = [0]", 1, 0, 0},
    {"retry request silent (10 s)", true, SilentRetry, "CDoVadUviCom::PageDataRetryReq\n", 1, 10000,
     0},
    {"PageDataOK slow (8 s)", true, SlowPageDataOK, "CDoVadUviCom::PageDataOK\n", 1, 8000, 0},
    {"JobEndReq slow (8 s)", true, SlowJobEnd, "CDoVadUviCom::JobEndReq\n", 1, 8000, 0},
    {"JobEndReq silent (30 s)", true, SilentJobEnd, "CDoVadUviCom::JobEndReq\n", 1, 30000, 0},
    {"standing jam", true, StandingJam, "Wait for JAM Clear", 1, 0, 0},
    {"jam decision", true, ClearingJam, "Wait for ScanStart(JAM) or ScanCancel(JAM)", 1, 0, 0},
    {"CancelReq silent (20 s)", true, SilentCancel, "PageDataReq is send [200] Page[0] [2/30]", 1,
     0, 0, CancelUnderWay, true},
};

// One row of the table; -1: not measured.
struct Row {
  std::string name;
  int64_t cancelMs = -1;
  int64_t disconnectMs = -1;
};

class Reaction : public EndToEnd {
 protected:
  // Lines of the trace that hold `text`.
  size_t Lines(const char* text) const {
    size_t n = 0;
    for (const std::string& line : traces_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // A fresh connection, brought into the state. False when the state is
  // not reached.
  bool Reach(const State& state) {
    traces_->Clear();
    window_->Clear();
    sim::Options options = SimOptions(2);
    options.job.width = 24;
    options.job.height = 6;
    options.keepData = false;
    Install(options);
    ConnectOk();
    if (!connected_) return false;
    state.script(*sim_);
    if (state.job) {
      Start(GreySettings());
    } else if (WaitReady(window_->size()) < 0) {
      return false;
    }
    if (state.reached != nullptr) {
      const uint32_t limit = plat::GetTickCount() + kLong;
      while (Lines(state.reached) < state.times && plat::GetTickCount() < limit) plat::Sleep(20);
      if (Lines(state.reached) < state.times) return false;
    }
    if (state.then != nullptr) state.then(*sim_, *traces_);
    return true;
  }

  // DoVadUviCancel in the state: the milliseconds until CancelReq comes to
  // the scanner, or -1.
  int64_t CancelMs(uint32_t waitMs = kLong) {
    const uint32_t start = plat::GetTickCount();
    DoVadUviCancel();
    const uint32_t limit = start + waitMs;
    for (;;) {
      // The record takes a request when it returns, with the tick it came.
      for (const Exchange& x : sim_->Record()) {
        if (x.kind == Exchange::Kind::kIoctl && x.ioctl == DVD_IOCTL_SEND_USB_REQUEST &&
            x.request == kCancel && static_cast<int32_t>(x.tick - start) >= 0) {
          return x.tick - start;
        }
      }
      if (static_cast<int32_t>(plat::GetTickCount() - limit) >= 0) return -1;
      plat::Sleep(20);
    }
  }

  // DoVadUviDisConnect in the state: the milliseconds until it returns.
  // After the call only the teardown's DisconnectReq reaches the driver,
  // and no cancel meets it.
  int64_t DisconnectMs() {
    const uint32_t start = plat::GetTickCount();
    Disconnect();
    const int64_t took = plat::GetTickCount() - start;
    size_t disconnects = 0;
    size_t others = 0;
    std::string first;
    for (const Exchange& x : sim_->Record()) {
      if (static_cast<int32_t>(x.tick - start) < 0) continue;
      const bool request =
          x.kind == Exchange::Kind::kIoctl && x.ioctl == DVD_IOCTL_SEND_USB_REQUEST;
      if (request && x.request == kDisconnect) {
        ++disconnects;
        // Answered, or ended by its own time-out on a silent scanner.
        EXPECT_TRUE(x.ok || x.error == DVD_ERROR_SEM_TIMEOUT) << x.error;
        continue;
      }
      // A transfer under way when the call came may still start a moment
      // after its beginning; the teardown's time-out goes with its request.
      const bool transfer =
          request || x.kind == Exchange::Kind::kRead || x.kind == Exchange::Kind::kWrite;
      if (!transfer || static_cast<int32_t>(x.tick - start - kAfterDisconnect) < 0) continue;
      if (others++ == 0) {
        first = "kind " + std::to_string(static_cast<int>(x.kind)) + " request " +
                std::to_string(x.request) + " at +" + std::to_string(x.tick - start);
      }
    }
    EXPECT_EQ(others, 0u) << "transfers after the disconnect, the first: " << first;
    EXPECT_EQ(disconnects, 1u);
    EXPECT_EQ(CountRequests(kDisconnect), 1u);
    return took;
  }
};

std::string Cell(int64_t ms) { return ms < 0 ? std::string("-") : std::to_string(ms); }

TEST_F(Reaction, CancelAndDisconnectInEveryState) {
  std::vector<Row> rows;
  for (const State& state : kStates) {
    SCOPED_TRACE(state.name);
    Row row;
    row.name = state.name;
    if (!state.cancelled) {
      const bool reached = Reach(state);
      if (reached && !state.job) {
        // With no job in progress the cancel is dropped: nothing reaches
        // the scanner.
        row.cancelMs = CancelMs(kCancelBound * 2);
        EXPECT_LT(row.cancelMs, 0) << "a CancelReq without a job";
        EXPECT_TRUE(
            traces_->Has(TraceCapture::Log("=== No job is in progress: the cancel is dropped\n")));
      } else if (reached) {
        row.cancelMs = CancelMs();
        const uint32_t bound = kCancelBound + state.slowTransferMs;
        EXPECT_GE(row.cancelMs, 0) << "no CancelReq";
        EXPECT_LE(row.cancelMs, bound);
      } else {
        ADD_FAILURE() << "state not reached for the cancel";
      }
      if (connected_) Disconnect();
    }
    if (Reach(state)) {
      row.disconnectMs = DisconnectMs();
      EXPECT_LE(row.disconnectMs, kDisconnectBound + state.disconnectReqMs);
    } else {
      ADD_FAILURE() << "state not reached for the disconnect";
      if (connected_) Disconnect();
    }
    rows.push_back(row);
  }

  std::printf("\n%-42s %10s %14s\n", "state", "cancel ms", "disconnect ms");
  for (const Row& row : rows) {
    std::printf("%-42s %10s %14s\n", row.name.c_str(), Cell(row.cancelMs).c_str(),
                Cell(row.disconnectMs).c_str());
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace test
}  // namespace dvd
