// Requests that the command line builds for the probing and level-scan
// commands, shared with the machine controller (which refuses both without
// reading them). Plain values.
#pragma once

#include <cstdint>

namespace plintera::driver {

// A level-scan grid.
struct LevelScanPlan {
  std::uint64_t rows = 2;
  std::uint64_t columns = 2;
  double min_x = 0.0;
  double min_y = 0.0;
  double step_x = 10.0;
  double step_y = 10.0;
  double safe_height = 5.0;
  double depth = 10.0;
  double feed = 100.0;
  bool first_contact_zero = false;
};

// One probed point of the console's probe command.
struct ProbeRequest {
  double x = 0.0;
  double y = 0.0;
  double depth = 0.0;
  double feed = 0.0;
  double safe_height = 0.0;
  bool first_contact_zero = false;
};

}  // namespace plintera::driver
