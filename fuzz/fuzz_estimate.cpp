// Arbitrary lines through the run-time estimate: no crash, no hang (the arc
// budget bounds the work), and either an error or one non-decreasing entry
// per command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gcode/time_estimate.h"
#include "program_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plintera::driver;
  if (size > 1 << 16) return 0;
  const std::vector<std::string> program = program_lines(data, size, false);
  // Cancel after a bounded number of questions, so arcs near the 2,000,000
  // chord budget do not slow the fuzzer down.
  std::size_t asked = 0;
  const GcodeTimeEstimate estimate = estimate_gcode_time(program, [&] { return ++asked > 2000; });
  if (estimate.error.empty()) {
    if (estimate.cumulative_seconds.size() != program.size()) std::abort();
    for (std::size_t i = 1; i < estimate.cumulative_seconds.size(); ++i) {
      if (estimate.cumulative_seconds[i] < estimate.cumulative_seconds[i - 1]) std::abort();
    }
    if (estimate.remaining(0) < 0) std::abort();
  } else if (!estimate.cumulative_seconds.empty()) {
    std::abort();
  }
  return 0;
}
