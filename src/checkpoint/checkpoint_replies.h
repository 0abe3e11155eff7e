// What the checkpoint engine reads out of the controller's checkpoint
// channel: the stable-Idle detector behind every idle step, three-axis fields
// of status reports, and the "$G" modal report. Everything runs on the
// engine's thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint_scan.h"
#include "controller/cnc_controller.h"
#include "platform/clock.h"

namespace plintera::driver {

// Decides when the machine is safely at rest and returns its work position.
// A position comes at the earliest with the fourth consecutive Idle report
// in one basis ("MPos" or "WPos") whose axes all lie within 0.01 of the
// previous report's. Throws std::runtime_error on unsafe states ("Alarm",
// "Hold", "Door", "Check", "Sleep", "Disconnected"), unexpected states, a
// lost link, 10 s without a fresh report and 60 s of stability without a
// complete work position.
class CheckpointIdleWaiter {
 public:
  using TimePoint = platform::TimePoint;

  // Starts a wait; reports received before it never count.
  void reset(const CheckpointChannel& channel, TimePoint now);
  // Consumes the reports that are new in `channel`.
  std::optional<checkpoint::Xyz> sample(const CheckpointChannel& channel, TimePoint now);

 private:
  std::optional<checkpoint::Xyz> consume(const CheckpointChannel& channel, std::uint64_t sequence,
                                         const std::string& report, TimePoint now);
  void reset_streak();

  std::uint64_t last_sequence_ = 0;
  TimePoint last_fresh_{};
  TimePoint stable_since_{};  // zero: not stable
  std::int32_t streak_ = 0;
  std::string basis_;
  std::optional<checkpoint::Xyz> last_position_;
};

namespace checkpoint {

// The state of a status report: the text after its first character up to
// the first "|", ":" or ">" ("Idle", "Hold", ...).
std::string status_state(std::string_view report);

// The three numbers of the field `name` (matched ignoring case) of a status
// report: the field starts the report or follows "|" or "<", and its third
// number is followed by ",", "|", ">" or the end. Throws std::out_of_range
// "stod" for a value beyond the range of a double.
std::optional<Xyz> field(std::string_view report, std::string_view name);

// The modal-state object a program starts with: G21 G90 G54 G17 G94 M5 M9,
// feed and spindle speed 0.0.
nlohmann::json default_modal_state();

// Overlays the first "[GC:" line of `lines` (any case) on `modal`; members the
// report does not mention keep their values. Its motion word becomes
// "motion" ("G0", "G1", "G2", "G3", "G38.2" to "G38.5", "G80"). An "F" or "S" word that does not
// begin with a number throws std::invalid_argument "stod".
void parser_modal(nlohmann::json& modal, const std::vector<std::string>& lines);

// True when `word` is a work coordinate system word: G54 to G59, optionally
// followed by ".1", ".2" or ".3".
bool is_work_coordinate_word(std::string_view word);

}  // namespace checkpoint
}  // namespace plintera::driver
