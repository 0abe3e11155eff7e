// Sets the TZ variable for the lifetime of the object and restores the
// previous value (or its absence) afterwards. Not thread-safe: the process
// environment is shared, so create and destroy it only while no other thread
// runs (a fixture member declared before the objects that start threads).
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace plintera::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

}  // namespace plintera::testing
