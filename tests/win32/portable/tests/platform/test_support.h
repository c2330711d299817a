// Stands in for tests/platform/test_support.h when the platform-independent
// tests of tests/platform (events, threads) are cross-built for Windows: the
// two helpers they use, without that header's POSIX-only ones (temporary
// folders, environment variables).
#pragma once

#include <chrono>
#include <cstdint>

#include "gtest/gtest.h"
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
