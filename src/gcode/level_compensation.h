// Level compensation of linear G-code: cutting moves are split into short
// segments (at every grid line they cross and at the Z threshold) and each
// segment end's Z follows the level map. Accepts only millimetre, absolute,
// straight G0/G1 programs. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "gcode/level_map.h"

namespace plintera::driver {

struct LevelingOptions {
  // Tool position before the first program line.
  double initial_x = 0.0;
  double initial_y = 0.0;
  double initial_z = 0.0;
  // Map height that needs no correction: a point gets height - reference_z.
  double reference_z = 0.0;
  // When enabled, points at or above the threshold are not compensated and
  // moves entirely at or above it pass through unsegmented.
  double z_threshold = 3.0;
  bool z_threshold_enabled = true;
  // Upper bound of a segment's XY length; 0 means the grid steps alone.
  double max_segment = 0.0;
  // Most lines the result may hold (1 to 10,000,000).
  std::size_t max_output_lines = 1000000;
};

// The compensated program, one line per element. Throws on every refusal
// (std::invalid_argument, std::length_error, and the map's std::out_of_range
// or std::overflow_error for a compensated point); never a partial result.
std::vector<std::string> compensate_linear_gcode(const std::vector<std::string>& program, const LevelMap& map,
                                                 const LevelingOptions& options);

}  // namespace plintera::driver
