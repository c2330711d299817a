// The simulator's time and waits from the C++ standard library, for the
// shared libdovaduvi-sim: it uses nothing of the library's platform layer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "simulator/clock.h"

namespace dvd {
namespace sim {

uint32_t Tick() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

uint32_t ThreadNumber() {
  static std::atomic<uint32_t> next{1};
  thread_local const uint32_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

struct Signal::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
};

Signal::Signal() : impl_(new Impl) {}

Signal::~Signal() = default;

void Signal::Set() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->set = true;
  impl_->cv.notify_all();
}

void Signal::Reset() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->set = false;
}

void Signal::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return impl_->set; });
}

}  // namespace sim
}  // namespace dvd
