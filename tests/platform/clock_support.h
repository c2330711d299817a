// The timing helpers of the platform tests, on every platform: real elapsed
// time and the clock speed-up for the scope of a test.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/platform.h"

namespace dvd {
namespace test {

// Real elapsed time in milliseconds, independent of the clock scale.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  int64_t Ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Runs the platform clock faster for the scope of a test.
class ScopedClockScale {
 public:
  explicit ScopedClockScale(uint32_t factor) { plat::SetClockScale(factor); }
  ~ScopedClockScale() { plat::SetClockScale(1); }
};

}  // namespace test
}  // namespace dvd
