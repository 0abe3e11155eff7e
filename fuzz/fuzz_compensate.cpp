// Arbitrary lines through level compensation against a small map: no crash,
// no hang, bounded output; only the documented exception types leave it.
// The first input bytes choose the options.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gcode/level_compensation.h"
#include "program_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plintera::driver;
  if (size < 4 || size > 1 << 16) return 0;
  static const LevelMap map(3, 4, -10, -10, 10, 10, {0, 1, 2, 3, 1, 2, 3, 4, -1, 0, 1, 2});
  LevelingOptions options;
  options.z_threshold_enabled = (data[0] & 1) != 0;
  options.z_threshold = static_cast<double>(data[1] % 16) - 4;
  options.max_segment = static_cast<double>(data[2] % 8) * 0.5;
  options.max_output_lines = 1 + data[3] * 100u;  // bounded output
  const std::vector<std::string> program = program_lines(data + 4, size - 4, true);
  try {
    const auto out = compensate_linear_gcode(program, map, options);
    if (out.size() > options.max_output_lines) __builtin_trap();
  } catch (const std::invalid_argument&) {
  } catch (const std::length_error&) {
  } catch (const std::out_of_range&) {
  } catch (const std::overflow_error&) {
  }
  return 0;
}
