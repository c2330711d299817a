// The start and the end of a connection with calls from several caller
// threads at once: a disconnect during a connection attempt ends it at once
// and leaves the library usable, two connects make one connection, and the
// exports that read the device object never meet one that a reconnect has
// destroyed.
#include <atomic>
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

constexpr int32_t kThreadEnded = static_cast<int32_t>(kScanThreadExitCode);

class Lifecycle : public EndToEnd {
 protected:
  // A scanner that is not there: every attempt fails to open it.
  sim::Options NoScanner() {
    sim::Options o = SimOptions();
    o.interfaces.clear();
    return o;
  }
  int32_t Connect() {
    MachineInfo record = CallerRecord(folder_.c_str());
    return DoVadUviConnect(window_->handle(), &record);
  }
  // After the test's own connections: a connection works, and ends.
  void ExpectUsable() {
    MachineInfo record = CallerRecord(folder_.c_str());
    EXPECT_EQ(0, DoVadUviConnect(window_->handle(), &record));
    EXPECT_EQ(64, record.ExtMem) << "the machine's information";
    EXPECT_EQ(0, DoVadUviDisConnect());
  }
};

// DoVadUviConnect waits for the attempt, not for its full 25 s, when a
// disconnect ends the attempt: it returns the scan thread's exit code as
// soon as the thread has ended, after its teardown.
TEST_F(Lifecycle, DisconnectDuringConnectEndsTheAttemptAtOnce) {
  Install(NoScanner());
  std::atomic<int32_t> result{1};
  std::atomic<uint32_t> returnedAt{0};
  const uint32_t start = plat::GetTickCount();
  std::thread connector([&] {
    result = Connect();
    returnedAt = plat::GetTickCount();
  });
  ASSERT_GE(traces_->WaitFor(TraceCapture::Log("DoVadUviThread  :  InitVxUscScn retrens [-1]")), 0);
  EXPECT_EQ(0, DoVadUviDisConnect());
  const uint32_t disconnectedAt = plat::GetTickCount();
  connector.join();
  EXPECT_EQ(kThreadEnded, result.load());
  // The attempt ends after the running step (its 3 s pause) and the
  // teardown's DisconnectReq, far within the 25 s.
  EXPECT_LT(returnedAt.load() - start, 15000u);
  EXPECT_LE(returnedAt.load() - start, disconnectedAt - start + 1000);
  const int end = traces_->Find(
      TraceCapture::Log("DoVadUviThread  :  ScanThread will be finished after this message.\n"));
  ASSERT_GE(end, 0);
  EXPECT_GT(
      traces_->Find(TraceCapture::Log("=== ScanThreadEvent is signaled. ScanThread is finished\n")),
      end);
  EXPECT_FALSE(EventsExist());

  Install();
  ExpectUsable();
}

// A disconnect that comes while DoVadUviConnect is still creating the events
// and the thread waits until they are made, and then ends that connection:
// never are the events closed under a scan thread that has not seen its
// disconnect.
TEST_F(Lifecycle, DisconnectRacingTheStartOfAConnectionEndsItCleanly) {
  Install();
  for (int round = 0; round < 10; ++round) {
    std::atomic<int32_t> result{1};
    std::thread connector([&] { result = Connect(); });
    while (!EventsExist() && result.load() == 1) std::this_thread::yield();
    EXPECT_EQ(0, DoVadUviDisConnect());
    connector.join();
    // Connected before the disconnect came, or ended by it.
    EXPECT_TRUE(result.load() == 0 || result.load() == kThreadEnded)
        << "round " << round << ": " << result.load();
    EXPECT_EQ(0, DoVadUviDisConnect());
    EXPECT_FALSE(EventsExist());
  }
  ExpectUsable();
}

// Two DoVadUviConnect at once: one connection, the other call refused; after
// the disconnect no thread of either is left posting.
TEST_F(Lifecycle, TwoConnectsAtOnceMakeOneConnection) {
  Install();
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> ready{0};
    std::atomic<int32_t> results[2] = {{1}, {1}};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        results[i] = Connect();
      });
    }
    for (std::thread& t : callers) t.join();
    const int32_t a = results[0].load();
    const int32_t b = results[1].load();
    EXPECT_TRUE((a == 0 && b == -1) || (a == -1 && b == 0)) << a << ", " << b;
    EXPECT_EQ(0, DoVadUviDisConnect());
    window_->Drain();
    const size_t after = window_->size();
    window_->Collect(2000);
    EXPECT_EQ(after, window_->size())
        << "posted after the disconnect: " << Describe(window_->Since(after));
  }
  ExpectUsable();
}

// Reconnects on one thread while other threads ask for the machine
// information, start, cancel and ask for pages: every record handed out is
// the device object's (the defaults or the machine's values), never one
// from a destroyed or half-made object.
TEST_F(Lifecycle, CallsDuringReconnectsNeverMeetADestroyedDevice) {
  Install();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      ScanSettings settings = ColourSettings();
      for (unsigned n = 0; !done.load(); ++n) {
        MachineInfo info{};
        if (GetMachineInfo(&info) == 0) {
          ++answered;
          const bool defaults = info.ExtMem == 32 && info.JpegRes == 200 && info.RgbRes == 200;
          const bool machine = info.ExtMem == 64 && info.JpegRes == 300 && info.RgbRes == 600;
          // The handshake fills the record in steps: what it has so far.
          const bool partial = (info.ExtMem == 32 || info.ExtMem == 64) &&
                               (info.JpegRes == 200 || info.JpegRes == 300) &&
                               (info.RgbRes == 200 || info.RgbRes == 600);
          if (!defaults && !machine && !partial) ++bad;
        }
        const int32_t logon = DoVadUviLogon();
        if (logon != 0 && logon != -1) ++bad;
        if (i == 0 && n % 64 == 0) {
          if (DoVadUviStart(&settings, 1) != 1) ++bad;
        }
        if (i == 1) {
          DoVadUviCancel();
          DoVadUviNextPageReq();
          DoVadUviStartAfterJam();
          DoVadUviCancelAfterJam();
        }
      }
    });
  }
  for (int round = 0; round < 8; ++round) {
    EXPECT_EQ(0, Connect()) << "round " << round;
    window_->Drain();
    EXPECT_EQ(0, DoVadUviDisConnect());
  }
  done = true;
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_GT(answered.load(), 0);
  ExpectUsable();
}

}  // namespace
}  // namespace test
}  // namespace dvd
