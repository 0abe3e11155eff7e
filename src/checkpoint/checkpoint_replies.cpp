/*
 * Reads controller status reports and the "$G" modal reply for the checkpoint engine, and turns a
 * stream of status reports into one rest position. status_state and field pull the state word and
 * three-number fields out of a single report. parser_modal overlays the first "[GC:" line onto a
 * modal object that default_modal_state can seed. CheckpointIdleWaiter keeps a sequence number, a
 * streak and timestamps across calls: reset must run before sample, and sample hands each new
 * report to consume in sequence order.
 */
#include "checkpoint/checkpoint_replies.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace plintera::driver {

namespace checkpoint {

// The first character is skipped as the report's opening '<'. "<Hold:0|MPos:..>" gives "Hold". A
// report shorter than two characters gives "", which consume rejects as an unexpected state.
std::string status_state(std::string_view report) {
  if (report.size() < 2) return "";
  const std::string_view rest = report.substr(1);
  return std::string(rest.substr(0, rest.find_first_of("|:>")));
}

namespace {

// The field `name` when it begins exactly at `pos`.
std::optional<Xyz> field_at(std::string_view report, std::size_t pos, std::string_view name) {
  // The name must be followed by ':' and exactly three comma-separated numbers.
  if (!has_prefix_at(report, pos, name)) return std::nullopt;
  pos += name.size();
  if (pos >= report.size() || report[pos] != ':') return std::nullopt;
  ++pos;
  std::array<std::string_view, 3> numbers;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (axis > 0) {
      if (pos >= report.size() || report[pos] != ',') return std::nullopt;
      ++pos;
    }
    const std::size_t end = number_end(report, pos, true);
    if (end == std::string_view::npos) return std::nullopt;
    numbers[axis] = report.substr(pos, end - pos);
    pos = end;
  }
  // A trailing ',' is accepted, so "MPos:1,2,3,4|" yields 1,2,3 and the fourth value is ignored.
  // "MPos:1,2,3x" is rejected.
  if (pos < report.size() && report[pos] != ',' && report[pos] != '|' && report[pos] != '>') {
    return std::nullopt;
  }
  return Xyz{number_value(numbers[0]), number_value(numbers[1]), number_value(numbers[2])};
}

}  // namespace

std::optional<Xyz> field(std::string_view report, std::string_view name) {
  // Only field starts are tried, at index 0 and right after each '|' or '<'. A name that appears
  // inside another field's text is therefore never matched.
  if (auto at_start = field_at(report, 0, name)) return at_start;
  for (std::size_t i = 0; i < report.size(); ++i) {
    if (report[i] != '|' && report[i] != '<') continue;
    if (auto found = field_at(report, i + 1, name)) return found;
  }
  return std::nullopt;
}

nlohmann::json default_modal_state() {
  return nlohmann::json{{"units", "G21"},  {"distanceMode", "G90"}, {"workCoord", "G54"},
                        {"plane", "G17"},  {"feedMode", "G94"},     {"spindle", "M5"},
                        {"coolant", "M9"}, {"feed", 0.0},           {"spindleSpeed", 0.0}};
}

bool is_work_coordinate_word(std::string_view word) {
  // "G54" and "G59.3" pass. "G5", "G54.4" and "G60" fail.
  if (word.size() != 3 && word.size() != 5) return false;
  if (word[0] != 'G' || word[1] != '5' || word[2] < '4' || word[2] > '9') return false;
  return word.size() == 3 || (word[3] == '.' && word[4] >= '1' && word[4] <= '3');
}

void parser_modal(nlohmann::json& modal, const std::vector<std::string>& lines) {
  for (const std::string& original : lines) {
    const std::string line = upper_ascii(original);
    // Lines are upper-cased first, so a "[gc:" reply is also read.
    if (line.rfind("[GC:", 0) != 0) continue;
    const std::string_view body = std::string_view(line).substr(4);
    std::size_t pos = 0;
    const auto blank = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (pos < body.size()) {
      while (pos < body.size() && blank(body[pos])) ++pos;
      std::size_t end = pos;
      while (end < body.size() && !blank(body[end])) ++end;
      std::string_view word = body.substr(pos, end - pos);
      pos = end;
      // The last word of the report carries the closing ']', as in "M9]".
      if (!word.empty() && word.back() == ']') word.remove_suffix(1);
      const std::string w(word);
      if (w == "G0" || w == "G1" || w == "G2" || w == "G3" || w == "G80" || w == "G38.2" || w == "G38.3" ||
          w == "G38.4" || w == "G38.5") {
        modal["motion"] = w;
      } else if (is_work_coordinate_word(w)) {
        modal["workCoord"] = w;
      } else if (w == "G17" || w == "G18" || w == "G19") {
        modal["plane"] = w;
      } else if (w == "G20" || w == "G21") {
        modal["units"] = w;
      } else if (w == "G90" || w == "G91") {
        modal["distanceMode"] = w;
      } else if (w == "G93" || w == "G94") {
        modal["feedMode"] = w;
      } else if (w == "M3" || w == "M4" || w == "M5") {
        modal["spindle"] = w;
      } else if (w == "M7" || w == "M8" || w == "M9") {
        modal["coolant"] = w;
      } else if (!w.empty() && w[0] == 'F') {
        modal["feed"] = leading_number(std::string_view(w).substr(1));
      } else if (!w.empty() && w[0] == 'S') {
        modal["spindleSpeed"] = leading_number(std::string_view(w).substr(1));
      }
    }
    // Only the first "[GC:" line is applied; later ones are ignored.
    return;
  }
}

}  // namespace checkpoint

namespace {

// A strict '>' is used against these limits, so a wait fails once a full 60 s or 10 s has passed.
constexpr auto kStableLimit = std::chrono::nanoseconds(59'999'999'999LL);
constexpr auto kFreshLimit = std::chrono::nanoseconds(9'999'999'999LL);
// This is the per-axis difference, in report units, still counted as standing still.
constexpr double kRestTolerance = 0.01;

bool is_unsafe(const std::string& state) {
  return state == "Alarm" || state == "Hold" || state == "Door" || state == "Check" || state == "Sleep" ||
         state == "Disconnected";
}

}  // namespace

// The sequence is taken from the channel's current one, so reports already present are skipped by
// sample.
void CheckpointIdleWaiter::reset(const CheckpointChannel& channel, TimePoint now) {
  last_sequence_ = channel.status_sequence;
  last_fresh_ = now;
  stable_since_ = TimePoint{};
  streak_ = 0;
  basis_.clear();
  last_position_.reset();
}

void CheckpointIdleWaiter::reset_streak() {
  streak_ = 0;
  last_position_.reset();
  stable_since_ = TimePoint{};
}

// New buffered reports are consumed in order, and the last result is returned. Without any new
// report, the latest status goes to consume, where an unchanged sequence only runs the freshness
// check.
std::optional<checkpoint::Xyz> CheckpointIdleWaiter::sample(const CheckpointChannel& channel, TimePoint now) {
  if (!channel.statuses.empty()) {
    bool took = false;
    std::optional<checkpoint::Xyz> result;
    for (const CheckpointStatusLine& entry : channel.statuses) {
      if (entry.sequence <= last_sequence_) continue;
      // A gap means reports were missed: the streak cannot be trusted.
      if (entry.sequence != last_sequence_ + 1) reset_streak();
      took = true;
      result = consume(channel, entry.sequence, entry.line, now);
    }
    if (took) return result;
  }
  return consume(channel, channel.status_sequence, channel.last_status, now);
}

std::optional<checkpoint::Xyz> CheckpointIdleWaiter::consume(const CheckpointChannel& channel,
                                                             std::uint64_t sequence,
                                                             const std::string& report, TimePoint now) {
  if (!channel.connected || channel.interrupted) {
    throw std::runtime_error("Controller disconnected or failed while draining");
  }
  // The stability deadline is checked before the sequence comparison, so it fires even while no
  // new report arrives.
  if (stable_since_ != TimePoint{} && now - stable_since_ > kStableLimit) {
    throw std::runtime_error("Stable Idle has no complete fresh work position");
  }
  if (sequence == last_sequence_) {
    if (now - last_fresh_ > kFreshLimit)
      throw std::runtime_error("No fresh status for 10000ms while draining");
    return std::nullopt;
  }
  last_sequence_ = sequence;
  last_fresh_ = now;
  const std::string state = checkpoint::status_state(report);
  if (is_unsafe(state)) throw std::runtime_error("Unsafe drain state: " + state);
  if (state != "Idle" && state != "Run" && state != "Jog" && state != "Home") {
    throw std::runtime_error("Unexpected controller state while draining: " + state);
  }
  std::optional<checkpoint::Xyz> position = checkpoint::field(report, "MPos");
  std::string basis = "MPos";
  if (!position) {
    position = checkpoint::field(report, "WPos");
    basis = "WPos";
  }
  // Run, Jog and Home are tolerated but break the streak, so rest must be seen again from scratch.
  if (state != "Idle" || !position) {
    reset_streak();
    return std::nullopt;
  }
  // A change between MPos and WPos reports counts as a new position.
  bool same = last_position_.has_value() && basis_ == basis;
  for (std::size_t i = 0; same && i < 3; ++i) {
    same = std::fabs((*position)[i] - (*last_position_)[i]) <= kRestTolerance;
  }
  if (same) {
    // The streak is clamped at 3 so that long rests cannot overflow it.
    streak_ = std::min(streak_ + 1, 3);
  } else {
    streak_ = 1;
    stable_since_ = TimePoint{};
  }
  last_position_ = position;
  basis_ = basis;
  // The first report at streak 3 only starts the stability clock; the next matching one returns a
  // position. That is the fourth consecutive Idle report.
  if (streak_ < 3) return std::nullopt;
  if (stable_since_ == TimePoint{}) {
    stable_since_ = now;
    return std::nullopt;
  }
  // WPos is preferred. Otherwise MPos minus WCO is used: MPos 10,0,0 with WCO 4,0,0 gives 6,0,0.
  if (auto work = checkpoint::field(report, "WPos")) return work;
  const auto machine = checkpoint::field(report, "MPos");
  const auto offset = checkpoint::field(report, "WCO");
  if (machine && offset) {
    return checkpoint::Xyz{(*machine)[0] - (*offset)[0], (*machine)[1] - (*offset)[1],
                           (*machine)[2] - (*offset)[2]};
  }
  // A report without WCO leaves the waiter stable. It keeps trying until the 60 s limit throws.
  return std::nullopt;
}

}  // namespace plintera::driver
