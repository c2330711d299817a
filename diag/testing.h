// Test support: capture the trace lines of the library in-process.
//
//   dvd::diag::TraceCapture trace;             // WriteLog -> debugger output
//   ... run the code under test ...
//   EXPECT_TRUE(trace.WaitFor("=== DoVadUviConnect\r\n", 5000));
//
// While it lives, a TraceCapture sets the flags word (0x10 unless told
// otherwise) and collects every debugger output text: WriteLog's timestamp
// and message texts and DebugTrace's lines. One capture at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "platform/platform.h"

namespace dvd {
namespace diag {

class TraceCapture {
 public:
  explicit TraceCapture(uint32_t flags = kFlagDebugger) : savedFlags_(FlagsWord()) {
    SetFlagsWord(flags);
    plat::SetDebugHook(&TraceCapture::Hook, this);
  }
  ~TraceCapture() {
    plat::SetDebugHook(nullptr, nullptr);
    SetFlagsWord(savedFlags_);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // Every text, one per OutputDebugString call, in order of arrival.
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  // All texts joined.
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return joined_;
  }
  bool Contains(const std::string& needle) const {
    return Text().find(needle) != std::string::npos;
  }
  // Wait until the joined texts contain needle, at most timeoutMs (which
  // follows the test clock scale, like every wait of the library).
  bool WaitFor(const std::string& needle, uint32_t timeoutMs) const {
    const uint32_t scale = plat::ClockScale() == 0 ? 1 : plat::ClockScale();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<int64_t>(timeoutMs) * 1000 / scale);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (joined_.find(needle) != std::string::npos) return true;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        return joined_.find(needle) != std::string::npos;
      }
    }
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
    joined_.clear();
  }

 private:
  static void Hook(void* context, const char* text) {
    auto* self = static_cast<TraceCapture*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->texts_.emplace_back(text);
      self->joined_ += text;
    }
    self->changed_.notify_all();
  }

  const uint32_t savedFlags_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::string joined_;
};

}  // namespace diag
}  // namespace dvd
