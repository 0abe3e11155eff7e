// The steady clock every part of the recorder reads, in whole microseconds.
// Internal to the diagnostics folder; tests replace it through test_seam.
#pragma once

#include <cstdint>

namespace plintera::driver::serial_flight::detail {

std::int64_t mono_us() noexcept;

// True while a test's clock stands in for the steady clock: its time moves
// only when the test moves it, so waits cannot be timed by it.
bool test_clock_set() noexcept;

}  // namespace plintera::driver::serial_flight::detail
