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
