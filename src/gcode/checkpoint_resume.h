// Capture of a checkpoint at a drained job boundary from a fresh firmware
// modal report, and the resume program that brings the tool back to the cut
// safely, restores the modal state and runs the rest of the job. Pure
// functions: no state, no I/O, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/checkpoint_text.h"

namespace plintera::driver {

// The live machine state gathered just before a resume; it must match the
// checkpoint. All three flags must be true for any restore.
struct RestoreContext {
  std::string job;     // fingerprint of the exact bytes of the job to resume
  std::string device;  // connected device
  std::string frame;   // active work coordinate system, "G54" to "G59"
  std::array<double, 3> work{};
  std::array<double, 3> machine{};
  std::vector<double> aux;
  std::optional<int> tool;  // confirmed current tool, if the caller has one
  bool drained = false;
  bool reference_confirmed = false;
  bool fresh = false;
};

// `lines` is the prepared job, `next` the first line not executed and
// `modal_report` one fresh "[GC:...]" line. Throws std::invalid_argument,
// std::length_error or std::out_of_range with a fixed message.
Checkpoint checkpoint_from_boundary(const std::vector<std::string>& lines, std::uint64_t next,
                                    const std::string& device, const std::array<double, 3>& work,
                                    const std::array<double, 3>& machine, std::string_view modal_report,
                                    const std::vector<double>& aux, std::optional<int> confirmed_tool);

// The moves from the live position to above the checkpoint's XY position at
// a safe height: "G21", "G90", an optional rapid lift and the rapid XY move.
std::vector<std::string> safe_restore_commands(const Checkpoint& checkpoint, const RestoreContext& live,
                                               double safe_z, double tolerance);

// The whole resume program: the safe restore moves, the modal state, an
// optional controlled descent, the motion mode and the job lines from
// `checkpoint.next` on.
std::vector<std::string> make_resume_program(const Checkpoint& checkpoint,
                                             const std::vector<std::string>& lines,
                                             const RestoreContext& live, double safe_z);

}  // namespace plintera::driver
