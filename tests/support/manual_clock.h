// A steady clock that moves only when the test advances it. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace plintera::testing {

class ManualClock final : public plintera::platform::Clock {
 public:
  plintera::platform::TimePoint now() const override {
    return plintera::platform::TimePoint(std::chrono::nanoseconds(ns_.load()));
  }
  void Advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count()); }

 private:
  // Starts well away from the epoch so that "time since" never underflows.
  std::atomic<long long> ns_{1'000'000'000'000LL};
};

}  // namespace plintera::testing
