// Local wall-clock time for time stamps. Thread-safe.
#pragma once

#include <ctime>

namespace plintera::platform {

// The broken-down local time of `t` (the system's time zone).
std::tm local_time(std::time_t t);

}  // namespace plintera::platform
