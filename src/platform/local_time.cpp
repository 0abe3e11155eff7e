/*
 * Converts seconds and clock time points to local broken-down time or strftime text, running tzset
 * before each localtime_r so a TZ changed since the last call is honoured.
 */
#include "platform/local_time.h"

namespace plintera::platform {

std::tm local_time(std::time_t t) {
  std::tm out{};
  tzset();  // localtime_r need not read a changed TZ by itself
  localtime_r(&t, &out);
  return out;
}

std::string local_time_text(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  tzset();
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char buffer[256];
  // strftime returns 0 when the text would not fit in 256 chars, so an over-long result comes back
  // as an empty string.
  const std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, length);
}

}  // namespace plintera::platform
