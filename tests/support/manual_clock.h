// A steady clock that moves only when the test advances it. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>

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

 private:
  // Starts well away from the epoch so that "time since" never underflows.
  std::atomic<long long> ns_{1'000'000'000'000LL};
  const std::chrono::milliseconds longest_wait_;
};

}  // namespace plintera::testing
