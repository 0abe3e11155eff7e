// Run-time estimate of a prepared program: path length over the programmed
// feed, a fixed rapid rate, no acceleration. A program that uses anything
// outside the model gets no estimate, only the reason. Stateless and
// thread-safe; the cancellation predicate is called on the caller's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace plintera::driver {

struct GcodeTimeEstimate {
  // Entry i: seconds from the program's start to the end of command i; never
  // decreasing. Empty when `error` is set.
  std::vector<double> cumulative_seconds;
  std::string error;

  // Seconds left after the first `completed` commands; 0 for a failed
  // estimate and never negative.
  double remaining(std::size_t completed) const;
};

// Never throws for a problem of the program: the refusal's message goes to
// `error`. `cancelled` may be empty; it is asked once per command and every
// 256 arc chords, and a true answer gives the error "Estimate cancelled".
GcodeTimeEstimate estimate_gcode_time(const std::vector<std::string>& program,
                                      const std::function<bool()>& cancelled);

}  // namespace plintera::driver
