// Faults found in review of the connection gate and the job end: a
// DoVadUviConnect that ends a connection still running while that
// connection's scan thread asks for the cancel, the end of the pages told a
// second time after a job that ended well, and the first page of a job
// repeated after a jam at the end of a job that brought no page.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {
namespace {

// A debugger-output hook that holds the thread which traces `stopAt` until
// `releaseAt` has been traced (at most a few real seconds), so that two
// threads meet at the same step every time.
class Meeting {
 public:
  Meeting(std::string stopAt, std::string releaseAt)
      : stopAt_(std::move(stopAt)), releaseAt_(std::move(releaseAt)) {
    plat::SetDebugHook(&Meeting::Hook, this);
  }
  ~Meeting() { plat::SetDebugHook(nullptr, nullptr); }

  // Wait (real time) until a thread is held at `stopAt`.
  bool WaitStopped(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return stopped_; });
  }

 private:
  static void Hook(void* context, const char* text) {
    auto* self = static_cast<Meeting*>(context);
    std::unique_lock<std::mutex> lock(self->mutex_);
    if (self->releaseAt_ == text) {
      self->released_ = true;
      self->changed_.notify_all();
    } else if (self->stopAt_ == text && !self->stopped_) {
      self->stopped_ = true;
      self->changed_.notify_all();
      self->changed_.wait_for(lock, std::chrono::seconds(5), [self] { return self->released_; });
    }
  }

  const std::string stopAt_;
  const std::string releaseAt_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  bool released_ = false;
};

class Review : public EndToEnd {};

// A second DoVadUviConnect ends the connection still running (as after a
// host's reload). Its scan thread is at the third broken page in a row and
// asks for the cancel the moment the connect begins to end it: the scan
// thread ends, and the connect makes its own connection.
TEST_F(Review, ConnectEndingARunningConnectionWhileItsScanThreadCancels) {
  Install(SimOptions(1));
  sim::Job broken = SimOptions(1).job;
  broken.brokenPages.assign(1000, 1);
  sim_->QueueJob(broken);
  ConnectOk();
  Meeting meeting(TraceCapture::Log("=== DoVadUviCancel() is Called\n"),
                  TraceCapture::Log("=== The earlier connection still runs: it is ended first\n"));
  Start(GreySettings());
  ASSERT_TRUE(meeting.WaitStopped(std::chrono::seconds(60)));

  std::future<int32_t> connected = std::async(std::launch::async, [this] {
    MachineInfo record = CallerRecord(folder_.c_str());
    return DoVadUviConnect(window_->handle(), &record);
  });
  if (connected.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The connect and the scan thread wait for each other: nothing can end
    // this process's connection any more.
    ADD_FAILURE() << "DoVadUviConnect never returned";
    std::fflush(stdout);
    std::_Exit(1);
  }
  EXPECT_EQ(0, connected.get());
}

// After a job that ended well, the caller hears once that no page follows:
// a further request after the end gets no second end of the pages.
TEST_F(Review, EndOfThePagesIsToldOncePerJob) {
  Install(SimOptions(1));
  ConnectOk();
  for (int round = 0; round < 3; ++round) {
    const size_t from = Start(GreySettings(), round == 0 ? 1 : 0);
    const uint32_t message = round == 0 ? VXSCN_PREVIEWFILE_NUM : VXSCN_SCANFILE_NUM;
    // The page, unasked; then the caller asks while the job ends.
    const int page = window_->WaitMessage(message, from);
    ASSERT_GE(page, 0);
    ASSERT_NE(At(page).wParam, 0u);
    if (round != 0) DoVadUviNextPageReq();
    const int end =
        window_->WaitFor([message](const Msg& m) { return m.message == message && m.wParam == 0; },
                         static_cast<size_t>(page) + 1);
    ASSERT_GE(end, 0) << "round " << round << ": " << Describe(window_->Since(from));
    ASSERT_GE(WaitReady(static_cast<size_t>(end)), 0);
    window_->Collect(1000);
    const size_t after = window_->size();
    DoVadUviNextPageReq();
    window_->Collect(2000);
    for (const Msg& m : window_->Since(after)) {
      EXPECT_NE(m.message, message) << "round " << round << ": " << Describe(m);
    }
  }
}

// The feeder jams on the first sheet: the job brought no page, and the
// scanner answers its end with "jammed". The repeated job's first page is
// the job's first page, and reaches the caller unasked as every first page
// does; the rest follow one per request.
TEST_F(Review, FirstPageOfAJobRepeatedAfterAJamWithNoPageComesUnasked) {
  sim::Options o = SimOptions(1);
  Install(o);
  sim::Job jammed = o.job;
  jammed.pages = 0;
  jammed.jobEnd = sim::JobEnd::kJammed;
  sim::Job again = o.job;
  again.pages = 2;
  again.jobEnd = sim::JobEnd::kEnded;
  sim_->QueueJob(jammed);
  sim_->QueueJob(again);
  ConnectOk();
  const ScanSettings settings = GreySettings();
  const size_t from = Start(settings);
  const int jam = window_->WaitStatus(SCN_STATUS_JAM, from);
  ASSERT_GE(jam, 0) << Describe(window_->Since(from));
  const int first = window_->WaitMessage(VXSCN_SCANFILE_NUM, static_cast<size_t>(jam), 60000);
  ASSERT_GE(first, 0) << "never posted: " << Describe(window_->Since(from));
  ASSERT_NE(At(first).wParam, 0u);
  EXPECT_EQ(ReadFile(PagePath(folder_, static_cast<uint32_t>(At(first).wParam))),
            sim::ExpectedPageFile(settings, 1, o.job.width, o.job.height, o.job.cut));
  DoVadUviNextPageReq();
  const int second = window_->WaitMessage(VXSCN_SCANFILE_NUM, static_cast<size_t>(first) + 1);
  ASSERT_GE(second, 0);
  EXPECT_NE(At(second).wParam, 0u);
  EXPECT_EQ(ReadFile(PagePath(folder_, static_cast<uint32_t>(At(second).wParam))),
            sim::ExpectedPageFile(settings, 2, o.job.width, o.job.height, o.job.cut));
  DoVadUviNextPageReq();
  const int end = window_->WaitMessage(VXSCN_SCANFILE_NUM, static_cast<size_t>(second) + 1);
  ASSERT_GE(end, 0);
  EXPECT_EQ(At(end).wParam, 0u);
}

}  // namespace
}  // namespace test
}  // namespace dvd
