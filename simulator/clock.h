// The simulator's time and waits. Two builds of the simulator differ only
// here: the one the in-tree tests link takes them from the platform layer
// (clock_platform.cpp), so that the test clock speed-up applies to the
// simulated scanner as to the library; the shared libdovaduvi-sim takes them
// from the C++ standard library (clock_std.cpp), so that it carries no copy
// of the library's platform layer.
#pragma once

#include <cstdint>
#include <memory>

namespace dvd {
namespace sim {

// Milliseconds of a monotonic clock, wrapping at 2^32.
uint32_t Tick();
// A number naming the calling thread.
uint32_t ThreadNumber();

// A manual-reset signal that readers wait on.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void Set();
  void Reset();
  // Until set or `ms` milliseconds have passed.
  void Wait(uint32_t ms);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
}  // namespace dvd
