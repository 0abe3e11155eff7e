#include "platform/clock.h"

namespace plintera::platform {

namespace {

class RealSteadyClock final : public Clock {
 public:
  TimePoint now() const override { return SteadyClock::now(); }
};

}  // namespace

Clock& steady_clock() {
  static RealSteadyClock clock;
  return clock;
}

}  // namespace plintera::platform
