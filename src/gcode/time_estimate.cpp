/*
 * Estimates a program's run time by replaying each command through a small modal machine model.
 * estimate_gcode_time runs one Model over the commands in order and records the running total
 * after each one. Model::run splits a command into words and applies G modes, feed, dwell and
 * coordinate writes; it hands motion to move, which measures lines directly and arcs through
 * arc_length as chains of short chords. Anything the model cannot predict throws, and
 * estimate_gcode_time turns that into the estimate's error. Position, units, distance mode, plane,
 * motion mode, feed and the chord budget persist across the commands of one estimate.
 */
#include "gcode/time_estimate.h"

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "gcode/number_text.h"
#include "gcode/tool_magazine.h"

namespace plintera::driver {

namespace {

using number_text::Word;
using number_text::WordError;

constexpr std::size_t kMaxCommands = 500000;
constexpr std::size_t kMaxCommandBytes = 126;
constexpr double kMaxWordValue = 10000000.0;
constexpr double kRapidRate = 2000.0;  // mm/min, also the feed when none is set
constexpr double kChord = 0.1;         // mm
constexpr double kMaxTotalSeconds = 315360000.0;
// Chords allowed across all arcs of one program: every arc spends from budget_, so many small arcs
// together cannot exceed it either.
constexpr double kArcSegmentBudget = 2000000.0;
constexpr std::uint64_t kCancelStride = 256;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

[[noreturn]] void refuse(const char* message) {
  throw std::invalid_argument(message);
}

double single(double value) {
  return static_cast<double>(static_cast<float>(value));
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::hypot(std::hypot(b[0] - a[0], b[1] - a[1]), b[2] - a[2]);
}

bool whole(double value) {
  return value == std::floor(value);
}

class Model {
 public:
  explicit Model(const std::function<bool()>& cancelled) : cancelled_(cancelled) {}

  void check_cancelled() const {
    if (cancelled_ && cancelled_()) throw std::runtime_error("Estimate cancelled");
  }

  void run(const std::string& command);
  double total() const { return total_; }

 private:
  const Word* first(char letter) const {
    for (std::size_t i = 0; i < words_.count; ++i) {
      if (words_.words[i].letter == letter) return &words_.words[i];
    }
    return nullptr;
  }
  void apply_g(double value);
  void move();
  double arc_length(const std::array<double, 3>& target);

  // Held by reference: the caller's predicate must outlive the Model, as it does in
  // estimate_gcode_time.
  const std::function<bool()>& cancelled_;
  number_text::WordList words_;
  double total_ = 0.0;
  std::array<double, 3> position_{0.0, 0.0, 0.0};
  double scale_ = 1.0;
  bool incremental_ = false;
  bool absolute_centres_ = false;
  int plane_ = 17;
  int motion_ = -1;  // unknown
  double feed_ = 0.0;
  double budget_ = kArcSegmentBudget;
  bool dwell_ = false;
  bool coordinate_write_ = false;
};

void Model::apply_g(double value) {
  // A code that reaches the final branch, such as G28 or G38.2, is refused. A fractional motion
  // code such as G2.5 is refused by the whole check.
  if (value == 20) {
    scale_ = 25.4;
  } else if (value == 21) {
    scale_ = 1.0;
  } else if (value == 90) {
    incremental_ = false;
  } else if (value == 91) {
    incremental_ = true;
  } else if (value == 90.1) {
    absolute_centres_ = true;
  } else if (value == 91.1) {
    absolute_centres_ = false;
  } else if (value == 17 || value == 18 || value == 19) {
    plane_ = static_cast<int>(value);
  } else if (value < 0) {
    refuse("Unsupported G mode for time estimate");
  } else if (value <= 3) {
    if (!whole(value)) refuse("Unsupported G mode for time estimate");
    motion_ = static_cast<int>(value);
  } else if (value == 4) {
    dwell_ = true;
  } else if (value == 10) {
    coordinate_write_ = true;
  } else if (value == 94 || (value >= 54 && value <= 59 && whole(value))) {
    // Feed per minute and work coordinate systems change nothing here.
  } else {
    refuse("Unsupported G mode for time estimate");
  }
}

void Model::run(const std::string& command) {
  switch (number_text::read_words(command, false, kMaxWordValue, words_)) {
    case WordError::none:
      break;
    case WordError::token:
      refuse("Unsupported G-code token");
    case WordError::repeated_sign:
      refuse("Repeated numeric sign");
    case WordError::invalid_number:
      refuse("Invalid numeric word");
    case WordError::too_many:
      refuse("Too many words");
  }
  if (words_.count == 0) return;
  dwell_ = false;
  coordinate_write_ = false;
  for (std::size_t i = 0; i < words_.count; ++i) {
    const Word& word = words_.words[i];
    switch (word.letter) {
      case 'G':
        apply_g(word.value);
        break;
      case 'M': {
        const double v = word.value;
        if (v != 2 && v != 3 && v != 4 && v != 5 && v != 7 && v != 8 && v != 9 && v != 30) {
          refuse("Unpredictable machine operation");
        }
        break;
      }
      case 'A':
      case 'B':
      case 'C':
        refuse("Rotary-axis estimate unavailable");
      case 'N':
      case 'S':
      case 'T':
      case 'X':
      case 'Y':
      case 'Z':
      case 'I':
      case 'J':
      case 'K':
      case 'R':
      case 'P':
      case 'F':
      case 'L':
        break;
      default:
        refuse("Unsupported word for time estimate");
    }
  }
  // Feed is read after all G words, so a G20 anywhere on the line applies: "G20 F10" sets 254
  // mm/min. With several F words the last one wins.
  for (std::size_t i = 0; i < words_.count; ++i) {
    if (words_.words[i].letter != 'F') continue;
    feed_ = words_.words[i].value * scale_;
    if (feed_ < 0) refuse("Negative feed");
  }
  // G10 L2 P1 adds no time, and its axis words are offsets rather than a move, so it returns
  // before move.
  if (coordinate_write_) {
    const Word* l = first('L');
    const Word* p = first('P');
    if (l == nullptr || l->value != 2 || p == nullptr || p->value != 1)
      refuse("Unsupported coordinate write");
    return;
  }
  // A dwell adds P as seconds and skips any motion on the line; the negated test also refuses a
  // NaN.
  if (dwell_) {
    const Word* p = first('P');
    if (p == nullptr || !(p->value >= 0)) refuse("Invalid dwell");
    total_ += p->value;
    return;
  }
  move();
}

void Model::move() {
  const Word* axes[3] = {first('X'), first('Y'), first('Z')};
  const bool has_axis = axes[0] != nullptr || axes[1] != nullptr || axes[2] != nullptr;
  if (has_axis && motion_ < 0) refuse("Motion mode is unknown");
  // With no axis word, only an arc with centre words moves, a full circle back to the start. A
  // line with just F or S adds nothing.
  if (!has_axis) {
    const bool centre = first('I') != nullptr || first('J') != nullptr || first('K') != nullptr;
    if (!((motion_ == 2 || motion_ == 3) && centre)) return;
  }
  std::array<double, 3> target = position_;
  for (int axis = 0; axis < 3; ++axis) {
    if (axes[axis] == nullptr) continue;
    target[axis] = single(axes[axis]->value * scale_ + (incremental_ ? position_[axis] : 0.0));
  }
  // G0, or any motion without a positive feed, runs at 2000 mm/min: G0 X100 from the origin takes
  // 100 / 2000 * 60 = 3 s, and G1 X10 F600 takes 1 s.
  const double speed = motion_ == 0 || feed_ <= 0 ? kRapidRate : feed_;
  const double length = motion_ <= 1 ? distance(position_, target) : arc_length(target);
  total_ += length / speed * 60.0;
  position_ = target;
}

double Model::arc_length(const std::array<double, 3>& target) {
  // Plane axes (first, second, linear) and their centre words.
  int a1 = 0, a2 = 1, linear = 2;
  char w1 = 'I', w2 = 'J';
  if (plane_ == 18) {
    a1 = 0, a2 = 2, linear = 1, w1 = 'I', w2 = 'K';
  } else if (plane_ == 19) {
    a1 = 1, a2 = 2, linear = 0, w1 = 'J', w2 = 'K';
  }
  bool clockwise = motion_ == 2;
  if (plane_ == 18) clockwise = !clockwise;
  const double s1 = position_[a1], s2 = position_[a2];
  const double e1 = target[a1], e2 = target[a2];
  double c1 = 0, c2 = 0, radius = 0;
  if (first('I') != nullptr || first('J') != nullptr || first('K') != nullptr) {
    const Word* i1 = first(w1);
    const Word* i2 = first(w2);
    // I, J and K are offsets from the start unless G90.1 made them absolute; a missing one counts
    // as 0.
    c1 = single((i1 ? i1->value : 0.0) * scale_ + (absolute_centres_ ? 0.0 : s1));
    c2 = single((i2 ? i2->value : 0.0) * scale_ + (absolute_centres_ ? 0.0 : s2));
    radius = std::hypot(s1 - c1, s2 - c2);
  } else {
    const Word* r_word = first('R');
    if (r_word == nullptr) refuse("Arc has no center or radius");
    const double r = r_word->value * scale_;
    const double dx = e1 - s1, dy = e2 - s2;
    const double d = std::hypot(dx, dy);
    // d is the chord from start to end. A zero chord (a full circle) or a radius shorter than half
    // the chord cannot be drawn with R.
    if (d == 0 || d * d > 4 * r * r) refuse("Invalid radius arc");
    // h scales the perpendicular from the chord's midpoint to the centre, and a negative R takes
    // the other centre. Example: start (0,0), end (10,0) and R5 give h 0, centre (5,0) and radius
    // 5.
    const double h = std::sqrt(std::max(4 * r * r - d * d, 0.0)) / d;
    double k = clockwise ? -h : h;
    if (r < 0) k = -k;
    c1 = single(s1 + (dx - dy * k) / 2);
    c2 = single(s2 + (dy + dx * k) / 2);
    radius = std::fabs(r);
  }
  if (!(radius > 0) || !std::isfinite(radius)) refuse("Invalid arc radius");
  double start = std::atan2(s2 - c2, s1 - c1);
  double end = std::atan2(e2 - c2, e1 - c1);
  // Both angles are moved into [0, 2π). A sweep of 0 or less gains a full turn, so equal start and
  // end points make a full circle rather than no arc.
  if (start < 0) start += kTwoPi;
  if (end < 0) end += kTwoPi;
  double sweep = clockwise ? start - end : end - start;
  if (sweep <= 0) sweep += kTwoPi;
  const Word* p = first('P');
  const double turns = p ? p->value : 1.0;
  if (!(turns >= 1 && turns <= 1000 && whole(turns))) refuse("Invalid arc turns");
  const double angle = (turns - 1) * kTwoPi + sweep;
  // One chord per 0.1 mm of arc, at least 1: a full circle of radius 5 gives ceil(31.4159 / 0.1) =
  // 315 chords.
  const double n = std::max(std::ceil(angle * radius / kChord), 1.0);
  if (!std::isfinite(n) || n > budget_) refuse("Arc estimate complexity limit");
  budget_ -= n;
  const auto count = static_cast<std::uint64_t>(n);
  const double step = single((target[linear] - position_[linear]) / n);
  std::array<double, 3> previous = position_;
  double length = 0;
  // Only interior points 1 to count - 1 are generated. The last chord runs straight to the exact
  // target, so float drift in the angle never moves the end point.
  for (std::uint64_t i = 1; i < count; ++i) {
    if (i % kCancelStride == 0) check_cancelled();
    const double at = start + (clockwise ? -1.0 : 1.0) * (static_cast<double>(i) * angle / n);
    std::array<double, 3> point;
    point[a1] = single(c1 + radius * std::cos(at));
    point[a2] = single(c2 + radius * std::sin(at));
    point[linear] = single(previous[linear] + step);
    length += distance(previous, point);
    previous = point;
  }
  return length + distance(previous, target);
}

}  // namespace

double GcodeTimeEstimate::remaining(std::size_t completed) const {
  if (!error.empty() || cumulative_seconds.empty()) return 0.0;
  double left = cumulative_seconds.back();
  // A completed count beyond the program clamps to the last entry and gives 0. With entries {1, 3,
  // 6}, remaining(2) is 6 - 3 = 3 and remaining(0) is 6.
  if (completed > 0) left -= cumulative_seconds[std::min(completed, cumulative_seconds.size()) - 1];
  return left > 0 ? left : 0.0;
}

GcodeTimeEstimate estimate_gcode_time(const std::vector<std::string>& program,
                                      const std::function<bool()>& cancelled) {
  GcodeTimeEstimate estimate;
  try {
    if (program.empty() || program.size() > kMaxCommands) refuse("Invalid command count");
    estimate.cumulative_seconds.reserve(program.size());
    Model model(cancelled);
    for (const std::string& command : program) {
      model.check_cancelled();
      // Tool select and release lines cost no time but still get an entry, so indices match the
      // program; they skip both the size check and the model.
      const int tool = classify_tool_command(command);
      if (tool == kToolSelect || tool == kToolRelease) {
        estimate.cumulative_seconds.push_back(model.total());
        continue;
      }
      if (command.size() > kMaxCommandBytes) refuse("Oversized command");
      model.run(command);
      const double total = model.total();
      if (!(std::isfinite(total) && total >= 0 && total <= kMaxTotalSeconds)) {
        refuse("Estimated time outside display limits");
      }
      estimate.cumulative_seconds.push_back(total);
    }
  } catch (const std::exception& e) {
    estimate.cumulative_seconds.clear();
    estimate.cumulative_seconds.shrink_to_fit();
    estimate.error = e.what();
  }
  return estimate;
}

}  // namespace plintera::driver
