// A steady clock that moves only when the test advances it, or when a wait
// the test lets run its whole length ends (RunWaitsUntil). Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "platform/clock.h"

namespace plintera::testing {

class ManualClock final : public plintera::platform::Clock {
 public:
  // `longest_wait`: how long a thread waiting for a time on this clock may
  // block before it reads the clock again, so how soon it sees an Advance.
  // milliseconds::max() makes a clock whose waiters block for the whole
  // time left (in real time): only a wake-up of their own ends such a wait.
  explicit ManualClock(std::chrono::milliseconds longest_wait = std::chrono::milliseconds(10))
      : longest_wait_(longest_wait) {}

  plintera::platform::TimePoint now() const override {
    return plintera::platform::TimePoint(std::chrono::nanoseconds(ns_.load()));
  }
  std::chrono::milliseconds longest_wait() const override { return longest_wait_; }
  void Advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count()); }

  // From now on a wait that ends no later than `until` runs its whole length
  // at once: the waiting thread moves the clock to the moment it waits for,
  // as if it had slept until then, and does not block. A wait for a later
  // moment moves nothing and blocks as before. So the code under test gets
  // to a moment up to `until` only through a wait it computed: a deadline
  // computed too late is never reached there. Advance works as before.
  void RunWaitsUntil(plintera::platform::TimePoint until) {
    limit_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
  }
  std::chrono::milliseconds wait_length(std::chrono::milliseconds left) const override {
    const long long step = std::chrono::nanoseconds(left).count();
    long long at = ns_.load();
    while (at + step <= limit_ns_.load()) {
      if (ns_.compare_exchange_weak(at, at + step)) return std::chrono::milliseconds(0);
    }
    return std::min(left, longest_wait_);
  }

 private:
  // Starts well away from the epoch so that "time since" never underflows.
  mutable std::atomic<long long> ns_{1'000'000'000'000LL};
  std::atomic<long long> limit_ns_{std::numeric_limits<long long>::min()};
  const std::chrono::milliseconds longest_wait_;
};

}  // namespace plintera::testing
