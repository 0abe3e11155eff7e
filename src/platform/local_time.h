// Wall-clock times as the local calendar shows them (the TZ variable or
// /etc/localtime). Thread-safe: reads no shared static buffer.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace plintera::platform {

// The broken-down local time of `t`.
std::tm local_time(std::time_t t);

// `when` in local time, formatted with the strftime conversions of `format`
// (numeric ones such as "%Y-%m-%d %H:%M:%S" read the same in every locale).
// Empty when the time cannot be converted.
std::string local_time_text(std::chrono::system_clock::time_point when, const char* format);

}  // namespace plintera::platform
