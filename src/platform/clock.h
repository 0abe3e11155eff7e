// The steady clock seam. Most of the design takes the caller's `now`; the few
// classes that read the clock themselves (I/O threads, transports, timers)
// take a Clock so tests can drive time by hand.
#pragma once

#include <chrono>

namespace plintera::platform {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The process's steady clock. Thread-safe; lives for the whole process.
Clock& steady_clock();

}  // namespace plintera::platform
