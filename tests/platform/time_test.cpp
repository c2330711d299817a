// The tick count, Sleep and the local time under the test clock speed-up.
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/platform/test_support.h"

namespace dvd {
namespace {

using test::Stopwatch;

void RealSleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(TickCount, AdvancesWithRealTimeAtScaleOne) {
  const uint32_t before = plat::GetTickCount();
  RealSleep(100);
  const uint32_t elapsed = plat::GetTickCount() - before;
  EXPECT_GE(elapsed, 95u);
  EXPECT_LE(elapsed, 3000u);
}

// The offset moves the tick count to just below 2^32; it wraps to small
// values and differences across the wrap stay right.
TEST(TickCount, WrapsAtTwoToThe32WithOffset) {
  const uint32_t now = plat::GetTickCount();
  plat::SetTickOffset(0u - now - 50u);
  const uint32_t nearWrap = plat::GetTickCount();
  EXPECT_GE(nearWrap, 0xFFFFFF00u);
  RealSleep(120);
  const uint32_t wrapped = plat::GetTickCount();
  EXPECT_LT(wrapped, 0x10000u);
  EXPECT_GE(static_cast<uint32_t>(wrapped - nearWrap), 115u);
  plat::SetTickOffset(0);
  EXPECT_LT(static_cast<uint32_t>(plat::GetTickCount() - now), 100000u);
}

TEST(TickCount, RunsFasterUnderScaleAndStaysContinuous) {
  const uint32_t start = plat::GetTickCount();
  {
    test::ScopedClockScale scale(100);
    EXPECT_EQ(plat::ClockScale(), 100u);
    const uint32_t atChange = plat::GetTickCount();
    EXPECT_LT(static_cast<uint32_t>(atChange - start), 1000u);  // no jump at the change
    RealSleep(50);
    const uint32_t elapsed = plat::GetTickCount() - atChange;
    EXPECT_GE(elapsed, 4500u);    // 50 ms at 100 times the speed
    EXPECT_LE(elapsed, 300000u);  // loose: a loaded machine
  }
  EXPECT_EQ(plat::ClockScale(), 1u);
  // Back at product speed: continuous, never backwards.
  const uint32_t a = plat::GetTickCount();
  const uint32_t b = plat::GetTickCount();
  EXPECT_GE(static_cast<uint32_t>(a - start), 4500u);
  EXPECT_LT(static_cast<uint32_t>(b - a), 1000u);
}

TEST(SleepScale, SleepFollowsTheClockScale) {
  {
    Stopwatch watch;
    plat::Sleep(120);
    EXPECT_GE(watch.Ms(), 115);
  }
  test::ScopedClockScale scale(100);
  Stopwatch watch;
  const uint32_t tickBefore = plat::GetTickCount();
  plat::Sleep(10000);  // 100 ms real
  EXPECT_GE(watch.Ms(), 95);
  EXPECT_LE(watch.Ms(), 5000);
  // In scaled ticks, the sleep took at least its nominal length.
  EXPECT_GE(static_cast<uint32_t>(plat::GetTickCount() - tickBefore), 9500u);
}

// A pause from an earlier point of the clock ends no sooner than its length
// after that point, the time before the call counted in; under the clock
// scale, its scaled length.
struct PauseCase {
  const char* name;
  uint32_t scale;
  uint32_t ms;
  int64_t earlierMicros;  // how long before the call the pause began
};

class SleepFromTest : public ::testing::TestWithParam<PauseCase> {};

TEST_P(SleepFromTest, EndsNoSoonerThanItsLength) {
  const PauseCase& c = GetParam();
  test::ScopedClockScale scale(c.scale);
  for (int i = 0; i < 20; ++i) {
    const int64_t from = plat::PauseClock() - c.earlierMicros;
    plat::SleepFrom(from, c.ms);
    EXPECT_GE(plat::PauseClock() - from, int64_t{c.ms} * 1000 / c.scale) << "pause " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Pauses, SleepFromTest,
                         ::testing::Values(PauseCase{"OneMillisecond", 1, 1, 0},
                                           PauseCase{"PartlyPassedBeforeTheCall", 1, 3, 2000},
                                           PauseCase{"WhollyPassedBeforeTheCall", 1, 1, 5000},
                                           PauseCase{"ThirtyOneMilliseconds", 1, 31, 0},
                                           PauseCase{"ScaledDown", 100, 1500, 0}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(LocalTime, MatchesTheSystemsLocalClock) {
  plat::LocalTime lt;
  struct tm ref;
  time_t before;
  time_t after;
  do {
    before = time(nullptr);
    plat::GetLocalTime(&lt);
    after = time(nullptr);
  } while (before != after);
  localtime_r(&before, &ref);
  EXPECT_EQ(lt.wYear, ref.tm_year + 1900);
  EXPECT_EQ(lt.wMonth, ref.tm_mon + 1);
  EXPECT_EQ(lt.wDay, ref.tm_mday);
  EXPECT_EQ(lt.wDayOfWeek, ref.tm_wday);
  EXPECT_EQ(lt.wHour, ref.tm_hour);
  EXPECT_EQ(lt.wMinute, ref.tm_min);
  EXPECT_EQ(lt.wSecond, ref.tm_sec);
  EXPECT_LT(lt.wMilliseconds, 1000);
}

}  // namespace
}  // namespace dvd
