// Sleep, the tick count, the local time and the test clock speed-up.
//
// With the clock at its product speed (scale 1, never changed) GetTickCount
// is the system's own. Once a test changes the scale, the tick count runs on
// the performance counter from an anchor taken at the change, so that it
// stays continuous across changes and advances smoothly at high scales (the
// system tick moves in steps of up to 16 ms).
#include <atomic>

#include "platform/win32/win32.h"

namespace dvd {
namespace plat {

namespace {

std::atomic<uint32_t> g_scale{1};
std::atomic<uint32_t> g_tickOffset{0};

// The anchor of the scaled tick; written by SetClockScale under the lock,
// together with the scale.
SRWLOCK g_clockLock = SRWLOCK_INIT;
bool g_anchored = false;
uint64_t g_anchorTick = 0;
int64_t g_anchorCounter = 0;
int64_t g_counterFrequency = 1;

int64_t Counter() {
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// The tick count without the test offset, in 64 bits. Caller holds the lock.
uint64_t RawTick() {
  if (!g_anchored) return ::GetTickCount64();
  const uint64_t elapsed = static_cast<uint64_t>(Counter() - g_anchorCounter);
  const uint64_t freq = static_cast<uint64_t>(g_counterFrequency);
  const uint64_t ms = (elapsed / freq) * 1000u + (elapsed % freq) * 1000u / freq;
  return g_anchorTick + ms * g_scale.load(std::memory_order_relaxed);
}

}  // namespace

namespace win32 {

uint32_t ScaledTimeout(uint32_t ms) {
  const uint32_t scale = g_scale.load(std::memory_order_relaxed);
  if (ms == 0 || ms == INFINITE || scale <= 1) return ms;
  const uint32_t scaled = static_cast<uint32_t>((static_cast<uint64_t>(ms) + scale - 1) / scale);
  return scaled == 0 ? 1 : scaled;
}

}  // namespace win32

void Sleep(uint32_t ms) { ::Sleep(win32::ScaledTimeout(ms)); }

namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// The performance counter's frequency, fixed at boot: asked for at the first
// pause and kept. Not a function-local static, whose guard would go through
// the thread library's once-call and leave a record of the calling thread
// and a TLS index behind at the DLL's unload (api/session.cpp).
std::atomic<int64_t> g_pauseFrequency{0};

int64_t CounterFrequency() {
  int64_t frequency = g_pauseFrequency.load(std::memory_order_relaxed);
  if (frequency == 0) {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    frequency = f.QuadPart > 0 ? f.QuadPart : 1;
    g_pauseFrequency.store(frequency, std::memory_order_relaxed);
  }
  return frequency;
}

// Waits about `micros`: on a high-resolution timer where the system has one
// (a pause of 1 ms is then about 1 ms, not a whole tick of the system clock
// of up to 16 ms, and nothing of the process's timer resolution changes),
// otherwise with Sleep of whole milliseconds.
std::atomic<bool> g_noHighResolutionTimer{false};

void WaitMicros(int64_t micros) {
  HANDLE timer = nullptr;
  if (!g_noHighResolutionTimer.load(std::memory_order_relaxed)) {
    timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                     TIMER_ALL_ACCESS);
    // Systems before Windows 10 1803 refuse the flag: Sleep from then on.
    if (timer == nullptr) g_noHighResolutionTimer.store(true, std::memory_order_relaxed);
  }
  if (timer != nullptr) {
    LARGE_INTEGER due;
    due.QuadPart = -micros * 10;  // relative, in 100 ns
    if (::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
      ::WaitForSingleObject(timer, INFINITE);
      ::CloseHandle(timer);
      return;
    }
    ::CloseHandle(timer);
  }
  ::Sleep(static_cast<DWORD>((micros + 999) / 1000));
}

}  // namespace

// Rounded up, so that a pause from it is never shorter than asked.
int64_t PauseClock() {
  const int64_t counter = Counter();
  const int64_t frequency = CounterFrequency();
  return (counter / frequency) * 1000000 +
         ((counter % frequency) * 1000000 + frequency - 1) / frequency;
}

void SleepFrom(int64_t from, uint32_t ms) {
  if (ms == 0) return;
  const uint32_t scale = g_scale.load(std::memory_order_relaxed);
  int64_t micros = static_cast<int64_t>(ms) * 1000 / (scale == 0 ? 1 : scale);
  const int64_t until = from + (micros > 0 ? micros : 1);
  // A timer may end a little early by the performance counter: wait again
  // for the rest.
  for (int64_t now = PauseClock(); now < until; now = PauseClock()) WaitMicros(until - now);
}

uint32_t GetTickCount() {
  const uint32_t offset = g_tickOffset.load(std::memory_order_relaxed);
  ::AcquireSRWLockShared(&g_clockLock);
  const uint64_t tick = RawTick();
  ::ReleaseSRWLockShared(&g_clockLock);
  return static_cast<uint32_t>(tick) + offset;
}

void GetLocalTime(LocalTime* time) {
  if (time == nullptr) return;
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  time->wYear = now.wYear;
  time->wMonth = now.wMonth;
  time->wDayOfWeek = now.wDayOfWeek;
  time->wDay = now.wDay;
  time->wHour = now.wHour;
  time->wMinute = now.wMinute;
  time->wSecond = now.wSecond;
  time->wMilliseconds = now.wMilliseconds;
}

void SetClockScale(uint32_t factor) {
  if (factor == 0) factor = 1;
  ::AcquireSRWLockExclusive(&g_clockLock);
  const uint64_t tick = RawTick();
  if (!g_anchored) {
    LARGE_INTEGER freq;
    ::QueryPerformanceFrequency(&freq);
    g_counterFrequency = freq.QuadPart > 0 ? freq.QuadPart : 1;
    g_anchored = true;
  }
  g_anchorTick = tick;
  g_anchorCounter = Counter();
  g_scale.store(factor, std::memory_order_relaxed);
  ::ReleaseSRWLockExclusive(&g_clockLock);
}

uint32_t ClockScale() { return g_scale.load(std::memory_order_relaxed); }

void SetTickOffset(uint32_t offset) { g_tickOffset.store(offset, std::memory_order_relaxed); }

}  // namespace plat
}  // namespace dvd
