// Sleep, the tick count, the local time and the test clock speed-up.
//
// The tick count is the monotonic clock in milliseconds (the time since the
// system started, as on Windows), run faster by the clock scale, plus the
// test offset, taken modulo 2^32. A change of scale re-anchors the clock so
// the tick count stays continuous: it never jumps or runs backwards.
#include <errno.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/posix/objects.h"

namespace dvd {
namespace plat {

namespace {

std::atomic<uint32_t> g_scale{1};
std::atomic<uint32_t> g_tickOffset{0};

int64_t MonotonicMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The scaled clock: tick(us) = anchorTick + (now - anchorReal) * scale. The
// scale changes only under the mutex, together with the anchor.
struct ScaledClock {
  std::mutex mutex;
  int64_t anchorReal = MonotonicMicros();
  uint64_t anchorTick = static_cast<uint64_t>(anchorReal);

  // Caller holds the mutex.
  uint64_t NowMicros() const {
    const int64_t elapsed = MonotonicMicros() - anchorReal;
    return anchorTick + static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed) *
                            g_scale.load(std::memory_order_relaxed);
  }
};

ScaledClock& Clock() {
  static ScaledClock* clock = new ScaledClock;
  return *clock;
}

}  // namespace

namespace posix {

int64_t ScaledMicros(uint32_t ms) {
  if (ms == 0) return 0;
  const uint32_t scale = g_scale.load(std::memory_order_relaxed);
  const int64_t micros = static_cast<int64_t>(ms) * 1000 / (scale == 0 ? 1 : scale);
  return micros > 0 ? micros : 1;
}

}  // namespace posix

// Sleeping to an absolute point of the clock: an interrupted sleep goes on
// to the same point, and the time spent before the call is part of the pause.
void Sleep(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  if (ms == kInfinite) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  SleepFrom(PauseClock(), ms);
}

// Rounded up, so that a pause from it is never shorter than asked.
int64_t PauseClock() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + (now.tv_nsec + 999) / 1000;
}

namespace {

int64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// How much earlier than its end a pause asks to be woken, in ns: about the
// 30th percentile of the thread's recent wake-up delays (a stochastic
// quantile estimate, moved by each wake), so that most wakes come a little
// late instead of a whole delay late, and the few early ones wait out the
// rest on the clock. On a virtual machine a wake-up comes some 20 us late
// even without timer slack, which is 2 % of the 1 ms pause before each page
// read.
thread_local int64_t t_wakeLead = 0;
constexpr int64_t kLeadStep = 1000;         // ns
constexpr int64_t kLeadLimit = 200 * 1000;  // ns

void SleepUntilNanos(int64_t until) {
  timespec at;
  at.tv_sec = static_cast<time_t>(until / 1000000000);
  at.tv_nsec = static_cast<long>(until % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace

void SleepFrom(int64_t from, uint32_t ms) {
  const int64_t length = posix::ScaledMicros(ms) * 1000;
  const int64_t until = (from * 1000) + length;
  const int64_t now = MonotonicNanos();
  if (now >= until) return;
  // Never more than half the time that is left, so a short pause is mostly
  // slept.
  const int64_t lead = std::min(t_wakeLead, (until - now) / 2);
  const int64_t wake = until - lead;
  SleepUntilNanos(wake);
  int64_t woke = MonotonicNanos();
  // 30 % of the delays below the lead, 70 % above.
  if (woke - wake <= t_wakeLead) {
    t_wakeLead = std::max<int64_t>(0, t_wakeLead - 7 * kLeadStep / 10);
  } else {
    t_wakeLead = std::min(kLeadLimit, t_wakeLead + 3 * kLeadStep / 10);
  }
  while (woke < until) woke = MonotonicNanos();
}

uint32_t GetTickCount() {
  ScaledClock& clock = Clock();
  uint64_t micros;
  {
    std::lock_guard<std::mutex> lock(clock.mutex);
    micros = clock.NowMicros();
  }
  return static_cast<uint32_t>(micros / 1000) + g_tickOffset.load(std::memory_order_relaxed);
}

void GetLocalTime(LocalTime* out) {
  if (out == nullptr) return;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  if (localtime_r(&now.tv_sec, &local) == nullptr) {
    *out = LocalTime{1601, 1, 1, 1, 0, 0, 0, 0};
    return;
  }
  out->wYear = static_cast<uint16_t>(local.tm_year + 1900);
  out->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
  out->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
  out->wDay = static_cast<uint16_t>(local.tm_mday);
  out->wHour = static_cast<uint16_t>(local.tm_hour);
  out->wMinute = static_cast<uint16_t>(local.tm_min);
  out->wSecond = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  out->wMilliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
}

void SetClockScale(uint32_t factor) {
  if (factor == 0) factor = 1;
  ScaledClock& clock = Clock();
  std::lock_guard<std::mutex> lock(clock.mutex);
  clock.anchorTick = clock.NowMicros();
  clock.anchorReal = MonotonicMicros();
  g_scale.store(factor, std::memory_order_relaxed);
}

uint32_t ClockScale() { return g_scale.load(std::memory_order_relaxed); }

void SetTickOffset(uint32_t offset) { g_tickOffset.store(offset, std::memory_order_relaxed); }

}  // namespace plat
}  // namespace dvd
