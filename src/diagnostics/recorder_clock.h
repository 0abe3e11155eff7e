// The steady clock every part of the recorder reads, in whole microseconds.
// Internal to the diagnostics folder; tests replace it through test_seam.
#pragma once

#include <cstdint>

namespace plintera::driver::serial_flight::detail {

std::int64_t mono_us() noexcept;

}  // namespace plintera::driver::serial_flight::detail
