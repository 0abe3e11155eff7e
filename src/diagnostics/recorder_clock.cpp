#include "diagnostics/recorder_clock.h"

#include <atomic>
#include <chrono>

#include "diagnostics/serial_flight_test_seam.h"

namespace plintera::driver::serial_flight {

namespace {

// nullptr means the process's steady clock, read directly: a silent scope
// then costs no virtual call.
std::atomic<const platform::Clock*> g_clock{nullptr};

std::int64_t to_us(platform::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::int64_t detail::mono_us() noexcept {
  const platform::Clock* clock = g_clock.load(std::memory_order_relaxed);
  return to_us(clock != nullptr ? clock->now() : platform::SteadyClock::now());
}

bool detail::test_clock_set() noexcept {
  return g_clock.load(std::memory_order_relaxed) != nullptr;
}

void test_seam::set_clock(const platform::Clock* clock) {
  g_clock.store(clock);
}

}  // namespace plintera::driver::serial_flight
