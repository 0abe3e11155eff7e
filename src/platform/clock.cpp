/*
 * Supplies the process's real steady clock and works out how long a waiter may block before a
 * moment, capping that at an hour and letting the clock's wait_length decide last.
 */
#include "platform/clock.h"

#include <algorithm>

namespace plintera::platform {

namespace {

class RealSteadyClock final : public Clock {
 public:
  TimePoint now() const override { return SteadyClock::now(); }
};

}  // namespace

Clock& steady_clock() {
  static RealSteadyClock clock;
  return clock;
}

std::chrono::milliseconds time_until(const Clock& clock, TimePoint until) {
  constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(1);
  const auto left = until - clock.now();
  if (left <= TimePoint::duration::zero()) return std::chrono::milliseconds(0);
  // The cap applies before rounding, so 90 minutes left becomes 3,600,000 ms.
  const auto rounded =
      left > kLongestWait ? kLongestWait : std::chrono::ceil<std::chrono::milliseconds>(left);
  return clock.wait_length(rounded);
}

}  // namespace plintera::platform
