// The steady clock seam. Most of the design takes the caller's `now`; the few
// classes that read the clock themselves (I/O threads, transports, timers)
// take a Clock so tests can drive time by hand.
#pragma once

#include <algorithm>
#include <chrono>

namespace plintera::platform {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // The longest a thread that waits for a time on this clock may block
  // before it reads the clock again. Unbounded for a clock that moves with
  // real time, where a wait ends when its time has come; a clock that is
  // moved by hand bounds it, so that its waiters see the move.
  virtual std::chrono::milliseconds longest_wait() const { return std::chrono::milliseconds::max(); }
  // What time_until gives a thread that is about to wait `left` (more than
  // nothing) for a moment on this clock: `left` bounded by longest_wait(). A
  // clock moved by hand may instead move itself by the whole wait, as if the
  // thread had slept until its moment, and give a shorter wait.
  virtual std::chrono::milliseconds wait_length(std::chrono::milliseconds left) const {
    return std::min(left, longest_wait());
  }
};

// The process's steady clock. Thread-safe; lives for the whole process.
Clock& steady_clock();

// How long a thread may block waiting for the moment `until` on `clock`: the
// time left, rounded up to whole milliseconds so that the wait never ends
// before it; none once it has come; never more than an hour (what a poll or
// a timed wait takes safely), and as the clock's wait_length() decides.
std::chrono::milliseconds time_until(const Clock& clock, TimePoint until);

}  // namespace plintera::platform
