/*
 * Rewrites a straight-line G-code program so that each cutting point's Z follows the level map.
 * compensate_linear_gcode checks the options, then feeds the lines in order to one Compensator.
 * For each line, the Compensator strips comments and upper-cases it, splits it into letter-value
 * words and validates them, while tracking the modal motion, whether G21 and G90 have been seen,
 * and the tool position from line to line. Lines without axis words pass through cleaned. Moves
 * that lie wholly at or above the Z threshold become one line. Other moves go to segment, which
 * cuts them at even steps, at grid-line crossings and at the threshold crossing, and raises each
 * point below the threshold by the map height minus reference_z.
 */
#include "gcode/level_compensation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "gcode/number_text.h"

namespace plintera::driver {

namespace {

using number_text::Word;
using number_text::WordError;

// Limits: raw line length, the largest max_output_lines accepted, comment nesting depth, the
// largest absolute word value, and the fraction gap below which two cut points of a move merge
// into one.
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::size_t kMaxOutputLimit = 10000000;
constexpr int kMaxCommentDepth = 8;
constexpr double kMaxNumber = 1000000000.0;
constexpr double kMergeDistance = 1e-12;

// Content refusals throw std::invalid_argument; size limits throw std::length_error instead.
[[noreturn]] void refuse(const char* message) {
  throw std::invalid_argument(message);
}

// Fixed notation with 6 decimals; tiny values never show as "-0.000000".
// `last` - `first` must be at least 400.
char* write_number(char* first, char* last, double value) {
  // Checked before formatting, so an infinity or NaN from interpolation never reaches the output
  // text.
  if (!std::isfinite(value)) refuse("Non-finite compensated coordinate");
  char* end = number_text::write_fixed6(first, last, value);
  // A value that rounds to zero (any magnitude below 0.0000005, -0.0, and
  // -5e-7, whose double lies just below that bound) is written "0.000000",
  // never with a sign.
  if (*first == '-' && std::all_of(first + 1, end, [](char c) { return c == '0' || c == '.'; })) {
    // Removes the sign by shifting the digits one place left, e.g. "-0.000000" becomes "0.000000".
    std::memmove(first, first + 1, static_cast<std::size_t>(end - first - 1));
    --end;
  }
  return end;
}

void append_number(std::string& out, double value) {
  // 400 bytes meets write_number's size precondition.
  char buffer[400];
  out.append(buffer, write_number(buffer, buffer + sizeof buffer, value));
}

// Used only to put the rejected G value into an error message, e.g. G2 gives "2.000000".
std::string format_number(double value) {
  std::string text;
  append_number(text, value);
  return text;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Comments removed, letters upper-cased, blanks trimmed; refuses control
// bytes, non-ASCII bytes and unbalanced or too deeply nested comments.
std::string clean_line(const std::string& line) {
  // Checked on the raw line, so comment bytes count toward the 4096 limit.
  if (line.size() > kMaxLineBytes) throw std::length_error("G-code line exceeds 4096 bytes");
  std::string cleaned;
  cleaned.reserve(line.size());
  // Counts open parentheses; ';' ends the line only outside them, so "G1 X5 (a;b) ; note" cleans
  // to "G1 X5".
  int depth = 0;
  for (const char raw : line) {
    const auto c = static_cast<unsigned char>(raw);
    if (depth == 0 && c == ';') break;
    if (c == '(') {
      // The ninth nested '(' is refused.
      if (++depth > kMaxCommentDepth) refuse("Excessive nested G-code comment");
      continue;
    }
    if (c == ')') {
      if (depth == 0) refuse("Unmatched G-code comment delimiter");
      --depth;
      continue;
    }
    // Bytes inside a comment are dropped unchecked, control bytes included.
    if (depth > 0) continue;
    if (c < 32 && c != '\t') refuse("Control byte in G-code");
    if (c > 126) refuse("Non-ASCII G-code word");
    // Only a-z change, so "g1 x2" becomes "G1 X2"; digits, signs and tabs are kept.
    cleaned += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : raw;
  }
  if (depth > 0) refuse("Unclosed G-code comment");
  // A line made only of blanks and comments yields an empty string, which process skips.
  const std::size_t first = cleaned.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  cleaned.erase(cleaned.find_last_not_of(" \t") + 1);
  cleaned.erase(0, first);
  return cleaned;
}

bool is_tool_magazine_line(std::string_view line) {
  // Runs on the cleaned, upper-cased text, so a lower-case input command matches as well.
  if (line == "$KNIFE_RELEASE") return true;
  constexpr std::string_view prefix = "$KNIFE_REPL=#";
  if (!line.starts_with(prefix)) return false;
  const std::string_view digits = line.substr(prefix.size());
  // Requires 1 to 10 decimal digits after '#', e.g. "$KNIFE_REPL=#12"; a sign, a space or an 11th
  // digit is rejected.
  return !digits.empty() && digits.size() <= 10 && std::all_of(digits.begin(), digits.end(), is_digit);
}

// Keeps references to the map and the options, so both must outlive it. position_, motion_ and the
// G21/G90 flags carry over from one line to the next.
class Compensator {
 public:
  Compensator(const LevelMap& map, const LevelingOptions& options)
      : map_(map),
        options_(options),
        position_{options.initial_x, options.initial_y, options.initial_z},
        segment_(std::min(map.step_x(), map.step_y())) {
    if (options.max_segment != 0) segment_ = std::min(segment_, options.max_segment);
  }

  void process(const std::string& line);
  // Moves the lines out; call it once, after the last process.
  std::vector<std::string> take() { return std::move(out_); }
  void reserve(std::size_t lines) { out_.reserve(lines); }

 private:
  void write(std::string line) {
    // Checked before each push, so the result never holds more than max_output_lines.
    if (out_.size() >= options_.max_output_lines)
      throw std::length_error("Compensated job exceeds output-line limit");
    out_.push_back(std::move(line));
  }
  // With the threshold disabled, every point is compensated.
  bool compensated(double z) const { return !options_.z_threshold_enabled || z < options_.z_threshold; }
  void add_grid_crossings(double from, double to, double min, double step, std::size_t lines,
                          std::vector<double>& fractions) const;
  void segment(const std::array<double, 3>& target, const std::string& feed_and_speed);

  const LevelMap& map_;
  const LevelingOptions& options_;
  std::vector<std::string> out_;
  std::array<double, 3> position_;
  double segment_;
  // Stays -1 until a G0 or G1 word is seen; until then every move is refused.
  int motion_ = -1;  // unknown
  bool seen_g21_ = false;
  bool seen_g90_ = false;
  // Reused on every line to avoid allocating again.
  number_text::WordList words_;
  std::vector<double> fractions_;
};

void Compensator::process(const std::string& line) {
  std::string cleaned = clean_line(line);
  if (cleaned.empty()) return;
  // '$' lines skip word parsing; only tool-magazine commands are written, and they are written
  // cleaned.
  if (cleaned.front() == '$') {
    if (!is_tool_magazine_line(cleaned))
      refuse("Only explicit tool-change commands may occur in leveled G-code");
    write(std::move(cleaned));
    return;
  }
  // true treats tabs as blanks; kMaxNumber bounds each word's absolute value.
  switch (number_text::read_words(cleaned, true, kMaxNumber, words_)) {
    case WordError::none:
      break;
    case WordError::token:
      // No break is needed: refuse never returns.
      refuse("Unsupported G-code token");
    case WordError::repeated_sign:
      refuse("Repeated G-code numeric sign");
    case WordError::invalid_number:
      refuse("Invalid G-code number");
    case WordError::too_many:
      throw std::length_error("Too many G-code words");
  }
  const Word* feed = nullptr;
  const Word* speed = nullptr;
  const Word* axes[3] = {nullptr, nullptr, nullptr};
  int line_motion = -1;
  bool machine_word = false;
  // G21/G90/G17/G94/G54 words are collected so that a move line can re-emit them as separate lines
  // before its segments.
  std::array<const char*, 32> modal{};
  std::size_t modal_count = 0;
  for (std::size_t i = 0; i < words_.count; ++i) {
    const Word& word = words_.words[i];
    const double v = word.value;
    switch (word.letter) {
      case 'F':
        if (feed != nullptr || !(v > 0)) refuse("Invalid repeated/nonpositive feed rate");
        feed = &word;
        break;
      case 'S':
        if (speed != nullptr || !(v >= 0)) refuse("Invalid repeated/negative spindle speed");
        speed = &word;
        break;
      case 'N':
      case 'T':
        // N and T must be non-negative integers. On a move line, N is then dropped, because the
        // output lines are rebuilt from coordinates.
        if (!(v >= 0) || v != std::floor(v)) refuse("Invalid tool/line number");
        machine_word = machine_word || word.letter == 'T';
        break;
      case 'M':
        if (v != 0 && v != 2 && v != 3 && v != 4 && v != 5 && v != 8 && v != 9 && v != 30) {
          refuse("Unsupported M command in leveling input");
        }
        machine_word = true;
        break;
      case 'G':
        // G0 or G1 picks the motion, and only one of them is allowed per line.
        if (v == 0 || v == 1) {
          if (line_motion >= 0) refuse("Multiple motion modes on one line");
          line_motion = static_cast<int>(v);
        } else if (v == 21) {
          modal[modal_count++] = "G21";
          seen_g21_ = true;
        } else if (v == 90) {
          modal[modal_count++] = "G90";
          seen_g90_ = true;
        } else if (v == 17) {
          modal[modal_count++] = "G17";
        } else if (v == 94) {
          modal[modal_count++] = "G94";
        } else if (v == 54) {
          modal[modal_count++] = "G54";
        } else {
          throw std::invalid_argument("Leveling supports G21/G90 linear moves only; unsupported G mode: " +
                                      format_number(v));
        }
        break;
      case 'X':
      case 'Y':
      case 'Z': {
        // The letter indexes the axis: X to 0, Y to 1, Z to 2.
        const Word*& axis = axes[word.letter - 'X'];
        if (axis != nullptr) refuse("Repeated G-code axis");
        axis = &word;
        break;
      }
      default:
        refuse("Unsupported axis/macro/parameter in leveling input");
    }
  }
  // The motion is modal and applies to later lines without G0/G1.
  if (line_motion >= 0) motion_ = line_motion;
  if (axes[0] == nullptr && axes[1] == nullptr && axes[2] == nullptr) {
    // Without X/Y/Z the line is written as cleaned, M, T, N and modal words included, and the
    // position does not change.
    write(std::move(cleaned));
    return;
  }
  // G21 and G90 may come from any earlier line or from this one.
  if (!seen_g21_ || !seen_g90_ || motion_ < 0) {
    refuse("A move requires explicit G21, G90 and a known G0/G1 motion mode");
  }
  for (std::size_t i = 0; i < modal_count; ++i) write(modal[i]);
  if (machine_word) refuse("Separate M/T commands from motion when applying leveling");
  // Missing axes keep the current value, e.g. from (10, 0, 1), "G1 X20" targets (20, 0, 1).
  std::array<double, 3> target = position_;
  for (int axis = 0; axis < 3; ++axis) {
    if (axes[axis] != nullptr) target[axis] = axes[axis]->value;
  }
  // Feed and speed are written once, on the first output line of the move.
  std::string feed_and_speed;
  if (feed != nullptr) {
    feed_and_speed += " F";
    append_number(feed_and_speed, feed->value);
  }
  if (speed != nullptr) {
    feed_and_speed += " S";
    append_number(feed_and_speed, speed->value);
  }
  // Both ends at or above the threshold, e.g. Z 5 to Z 4 with threshold 3: one line holding only
  // the given axes, with no height correction.
  if (options_.z_threshold_enabled && position_[2] >= options_.z_threshold &&
      target[2] >= options_.z_threshold) {
    std::string out = motion_ == 0 ? "G0" : "G1";
    static constexpr const char* kAxisNames[] = {" X", " Y", " Z"};
    for (int axis = 0; axis < 3; ++axis) {
      if (axes[axis] == nullptr) continue;
      out += kAxisNames[axis];
      append_number(out, target[axis]);
    }
    out += feed_and_speed;
    write(std::move(out));
  } else {
    segment(target, feed_and_speed);
  }
  // Updated after output, so the next move starts from this target.
  position_ = target;
}

// Fractions of the move from `from` to `to` at which it crosses the inner grid
// lines min + m * step (m = 1 .. lines - 2). Only the index range the move's
// extent can reach is visited; each candidate passes the same strict test.
void Compensator::add_grid_crossings(double from, double to, double min, double step, std::size_t lines,
                                     std::vector<double>& fractions) const {
  // A move with no extent on this axis crosses no line, and a grid with fewer than 3 lines has no
  // inner line.
  if (from == to || lines < 3) return;
  const double last = static_cast<double>(lines - 2);
  // Looks one index beyond the move's extent on each side. Example: min 0, step 10, 5 lines, move
  // 12 to 31: low = floor(1.2) - 1 = 0, clamped to 1; high = ceil(3.1) + 1 = 5, clamped to 3; m =
  // 2 and 3 give t = 8/19 and 18/19.
  const double low = std::clamp(std::floor((std::min(from, to) - min) / step) - 1, 1.0, last);
  const double high = std::clamp(std::ceil((std::max(from, to) - min) / step) + 1, 1.0, last);
  // Also false when either bound is NaN.
  if (!(low <= high)) return;
  for (auto m = static_cast<std::size_t>(low); m <= static_cast<std::size_t>(high); ++m) {
    const double t = (min + static_cast<double>(m) * step - from) / (to - from);
    // The end points are excluded, because the uniform steps already supply t = 1.
    if (t > 0 && t < 1) fractions.push_back(t);
  }
}

void Compensator::segment(const std::array<double, 3>& target, const std::string& feed_and_speed) {
  const std::array<double, 3> p = position_;
  // Only the XY distance sets the count, so a Z-only move has d = 0 and gives one line.
  const double d = std::hypot(target[0] - p[0], target[1] - p[1]);
  // E.g. d = 5 with segment_ 2 gives n = 3 and fractions 1/3, 2/3 and 1.
  const double n = std::max(std::ceil(d / segment_), 1.0);
  // Checked before reserving, against the room left for output; a non-finite n, as from a huge d,
  // is refused too.
  if (!std::isfinite(n) || n > static_cast<double>(options_.max_output_lines - out_.size())) {
    throw std::length_error("Compensated move exceeds output-line limit");
  }
  const auto count = static_cast<std::size_t>(n);
  fractions_.clear();
  fractions_.reserve(count + 8);
  for (std::size_t k = 1; k <= count; ++k) fractions_.push_back(static_cast<double>(k) / n);
  add_grid_crossings(p[0], target[0], map_.min_x(), map_.step_x(), map_.columns(), fractions_);
  add_grid_crossings(p[1], target[1], map_.min_y(), map_.step_y(), map_.rows(), fractions_);
  // Cuts at the point where Z meets the threshold, so that compensation switches on or off at a
  // segment end.
  if (options_.z_threshold_enabled && p[2] != target[2]) {
    const double t = (options_.z_threshold - p[2]) / (target[2] - p[2]);
    if (t > 0 && t < 1) fractions_.push_back(t);
  }
  // After sorting, any fraction within kMergeDistance of the last one kept is dropped, e.g. a grid
  // crossing at 0.5 and the even step 0.5 become one point.
  std::sort(fractions_.begin(), fractions_.end());
  std::size_t kept = 0;
  for (const double t : fractions_) {
    if (kept > 0 && t - fractions_[kept - 1] <= kMergeDistance) continue;
    fractions_[kept++] = t;
  }
  fractions_.resize(kept);
  const char* motion = motion_ == 0 ? "G0 X" : "G1 X";
  for (std::size_t i = 0; i < kept; ++i) {
    const double t = fractions_[i];
    const bool last = i + 1 == kept;
    // The last kept fraction is 1 or within kMergeDistance of it, so it takes the exact target X
    // and Y.
    const double x = last ? target[0] : p[0] + t * (target[0] - p[0]);
    const double y = last ? target[1] : p[1] + t * (target[1] - p[1]);
    double z = p[2] + t * (target[2] - p[2]);
    // height throws when the point lies outside the map, and that aborts the whole call.
    if (compensated(z)) z += map_.height(x, y) - options_.reference_z;
    // Built in place so that each output line is one allocation of its size.
    char buffer[3 * 400 + 16];
    char* end = buffer + 4;
    // "G0 X" and "G1 X" are both exactly 4 bytes.
    std::memcpy(buffer, motion, 4);
    end = write_number(end, buffer + sizeof buffer, x);
    std::memcpy(end, " Y", 2);
    end = write_number(end + 2, buffer + sizeof buffer, y);
    std::memcpy(end, " Z", 2);
    end = write_number(end + 2, buffer + sizeof buffer, z);
    std::string out;
    // Only the first segment carries feed and speed; later segments inherit them modally.
    out.reserve(static_cast<std::size_t>(end - buffer) + (i == 0 ? feed_and_speed.size() : 0));
    out.append(buffer, end);
    if (i == 0) out += feed_and_speed;
    write(std::move(out));
  }
}

}  // namespace

std::vector<std::string> compensate_linear_gcode(const std::vector<std::string>& program, const LevelMap& map,
                                                 const LevelingOptions& options) {
  // Besides finite values, the program may have no more lines than the output limit.
  const bool valid = std::isfinite(options.initial_x) && std::isfinite(options.initial_y) &&
                     std::isfinite(options.initial_z) && std::isfinite(options.reference_z) &&
                     std::isfinite(options.max_segment) && options.max_segment >= 0 &&
                     options.max_output_lines >= 1 && options.max_output_lines <= kMaxOutputLimit &&
                     (!options.z_threshold_enabled || std::isfinite(options.z_threshold)) &&
                     program.size() <= options.max_output_lines;
  if (!valid) refuse("Invalid bounded leveling options");
  // A fresh Compensator per call; an exception anywhere means no result is returned.
  Compensator compensator(map, options);
  compensator.reserve(program.size());
  for (const std::string& line : program) compensator.process(line);
  return compensator.take();
}

}  // namespace plintera::driver
