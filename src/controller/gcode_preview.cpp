/*
 * Turns G-code text into a preview path of straight segments and uses that path to estimate run
 * time. Each line is stripped of comments, split into letter and value words, and read against the
 * modal state GcodeViewParse keeps: absolute or relative moves, units, plane, arc-centre mode,
 * feed and the last motion code. Each motion becomes a PointSegment record, and its target becomes
 * the current point for the next line. expandRecords then turns each record, drawn from the one
 * before it, into chords for arcs, adaptive pieces for splines and sub-steps for linear moves,
 * turning every point about X by the accumulated A angle. Segments go to the sink when one is set
 * and otherwise into segments(); the estimate sets a sink that adds each segment's length over its
 * feed to its line.
 */
#include "controller/gcode_preview.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace preview {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Millimetres per inch; the preview works in millimetres, so inch values are multiplied by it.
constexpr double kInch = 25.4;

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// A sign is not a value character; ReadWords takes one sign separately, so "X1-2" gives X 1, and
// the "-2" is skipped.
bool IsValueChar(char c) {
  return (c >= '0' && c <= '9') || c == '.';
}

// Comments out: "(" through the next ")", and ";" to the end outside them.
std::string StripComments(const std::string& line) {
  std::string kept;
  kept.reserve(line.size());
  bool in_paren = false;
  for (const char c : line) {
    if (in_paren) {
      // Parentheses do not nest here: the first ")" ends the comment.
      if (c == ')') in_paren = false;
      continue;
    }
    if (c == '(') {
      in_paren = true;
      continue;
    }
    // A ";" inside parentheses was skipped with the rest of the comment; only one outside them
    // ends the line.
    if (c == ';') break;
    kept.push_back(c);
  }
  return kept;
}

// Letters start words; a value is an optional sign and the longest run of
// digits and points right after the letter, read as far as it forms a
// number (0 when it forms none). Everything else is skipped.
GcodeViewParse::Words ReadWords(const std::string& text) {
  GcodeViewParse::Words words;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    if (!IsLetter(c)) continue;
    // Lower-case letters are folded, so "g1 x5" gives G and X words.
    const char letter = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    bool negative = false;
    // Only one sign is taken. "X--1" reads as X -0, and the rest is skipped.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative = text[i] == '-';
      ++i;
    }
    const std::size_t run_start = i;
    while (i < text.size() && IsValueChar(text[i])) ++i;
    double value = 0.0;
    // from_chars reads only as much of the run as forms a number, but the whole run is consumed:
    // "X1.2.3" gives X 1.2.
    if (i > run_start) {
      double parsed = 0.0;
      const auto result =
          std::from_chars(text.data() + run_start, text.data() + i, parsed, std::chars_format::fixed);
      // A run that forms no number, such as a lone ".", or one out of double range, leaves 0.
      if (result.ec == std::errc()) value = parsed;
    }
    // Every letter makes a word, even with no value after it: a bare "G" is G 0.
    words.emplace_back(letter, negative ? -value : value);
  }
  return words;
}

// The last occurrence wins ("X1 X2" gives 2); empty when the letter is absent.
std::optional<double> LastWord(const GcodeViewParse::Words& words, char letter) {
  std::optional<double> value;
  for (const auto& [l, v] : words) {
    if (l == letter) value = v;
  }
  return value;
}

// Arc planes as (u, v, depth) frames.
Vec3 ToFrame(const Vec3& p, std::int32_t plane) {
  switch (plane) {
    case 1:
      return {p.x, -p.z, p.y};
    case 2:
      return {-p.z, p.y, p.x};
    default:
      return p;
  }
}

// The exact inverse of ToFrame for each plane. For example, plane 1 maps (1,2,3) to (1,-3,2), and
// this maps it back.
Vec3 FromFrame(const Vec3& f, std::int32_t plane) {
  switch (plane) {
    case 1:
      return {f.x, f.z, -f.y};
    case 2:
      return {f.z, f.y, -f.x};
    default:
      return f;
  }
}

bool HasNaN(const Vec3& p) {
  return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z);
}

// The point as shown after turning the work by `alpha` degrees about X.
Vec3 Rotated(const Vec3& p, double alpha) {
  if (alpha == 0.0) return p;
  // Only Y and Z turn; X is the axis. An exact 0 skips the trigonometry.
  const double radians = alpha * std::numbers::pi / 180.0;
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  return {p.x, static_cast<float>(p.y * c - p.z * s), static_cast<float>(p.y * s + p.z * c)};
}

Vec3 Lerp(const Vec3& p, const Vec3& q, float t) {
  return {p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t, p.z + (q.z - p.z) * t};
}

// A count from a double, clamped to [0, limit]; not-a-number counts as 0.
std::int32_t ClampCount(double value, std::int32_t limit) {
  // The negated test catches NaN as well as zero and negatives. Values are truncated: 2.7 gives 2,
  // and 1e12 with limit 1'000'000 gives the limit.
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(limit)) return limit;
  return static_cast<std::int32_t>(value);
}

}  // namespace

GcodeViewParse::GcodeViewParse() = default;

void GcodeViewParse::reset() {
  // Sets the same modal state the members start with and drops kept segments; a sink that was set
  // stays set.
  absolute_ = true;
  absolute_arc_centre_ = false;
  metric_ = true;
  last_motion_code_ = -1.0;
  feed_ = 0.0;
  current_ = Vec3{};
  current_rotary_ = Vec3{};
  last_cubic_p_ = 0.0f;
  last_cubic_q_ = 0.0f;
  plane_ = 0;
  segments_.clear();
}

void GcodeViewParse::updateFromCommands(const std::vector<std::string>& commands, double arcPrecision,
                                        bool arcDegreeMode) {
  std::vector<PointSegment> records;
  // Record 0 is the start point of the first move, so every later record can be drawn from its
  // predecessor.
  records.push_back(PointSegment{});  // the origin: line -1, turns 1
  for (std::size_t i = 0; i < commands.size(); ++i) {
    processLine(commands[i], static_cast<std::int32_t>(i), records);
  }
  expandSegments(records, arcPrecision, arcDegreeMode);
}

void GcodeViewParse::processLine(const std::string& line, std::int32_t index,
                                 std::vector<PointSegment>& records) {
  // A line with no words, whether blank or only a comment, changes nothing, not even by repeating
  // the motion code.
  const Words words = ReadWords(StripComments(line));
  if (words.empty()) return;

  // F is read before the line's G codes run, so a G20 or G21 on the same line does not change it.
  // With inches already active, F10 is stored as 254.
  if (const auto f = LastWord(words, 'F')) feed_ = metric_ ? *f : *f * kInch;

  // G words are kept in written order; each is applied in turn.
  std::vector<double> codes;
  for (const auto& [letter, value] : words) {
    if (letter == 'G') codes.push_back(value);
  }
  // A line without any G word repeats the stored motion: "X5" after "G1 X1" is a G1 to X5. A line
  // whose only G words are modal, such as "G90 X5", moves nowhere.
  if (codes.empty()) {
    if (last_motion_code_ < 0.0) return;
    codes.push_back(last_motion_code_);
  }

  for (const double g : codes) {
    const double floor_g = std::floor(g);
    if (!std::isfinite(floor_g) || std::fabs(floor_g) > 1e9) continue;  // no rule for such a code
    const int n = static_cast<int>(floor_g);
    // n is the integer part and s the first decimal digit: G38.2 gives 38 and 2, and G5.1 gives 5
    // and 1.
    const int s = static_cast<int>(std::lround((g - floor_g) * 10.0));
    // These tests must come before the plain 90 and 91 test below, which ignores s and would
    // otherwise take G90.1 as G90.
    if (n == 90 && s == 1) {
      absolute_arc_centre_ = true;
      continue;
    }
    if (n == 91 && s == 1) {
      absolute_arc_centre_ = false;
      continue;
    }
    if (n == 17 || n == 18 || n == 19) {
      plane_ = n - 17;
      continue;
    }
    // Units switch before the coordinates are read for later codes on the line, so "G20 G1 X1"
    // moves to X 25.4.
    if (n == 20 || n == 21) {
      metric_ = n == 21;
      continue;
    }
    if (n == 90 || n == 91) {
      absolute_ = n == 90;
      continue;
    }

    // The target of this motion from the current point.
    Vec3 target = current_;
    Vec3 rotary = current_rotary_;
    // An absent letter keeps the current coordinate. Absolute mode replaces it and relative mode
    // adds to it; only X, Y and Z are converted from inches.
    auto take = [&](char letter, float& coordinate, bool convert) {
      const auto value = LastWord(words, letter);
      if (!value) return;
      const double v = (convert && !metric_) ? *value * kInch : *value;
      coordinate = static_cast<float>(absolute_ ? v : static_cast<double>(coordinate) + v);
    };
    take('X', target.x, true);
    take('Y', target.y, true);
    take('Z', target.z, true);
    take('A', rotary.x, false);
    take('B', rotary.y, false);
    take('C', rotary.z, false);

    // G0 is rapid, G1 and G38.2 are fed lines, G2 is clockwise and G3 counter-clockwise, G5 is
    // cubic and G5.1 quadratic.
    if (n == 0) {
      addLinearPointSegment(target, rotary, true, index, records);
    } else if (n == 1 || (n == 38 && s == 2)) {
      addLinearPointSegment(target, rotary, false, index, records);
    } else if (n == 2 || n == 3) {
      addArcPointSegment(target, rotary, n == 2, words, index, records);
    } else if (n == 5 && s == 0) {
      addSplinePointSegment(target, rotary, kCubicSpline, words, index, records);
    } else if (n == 5 && s == 1) {
      addSplinePointSegment(target, rotary, kQuadraticSpline, words, index, records);
    } else {
      // Codes with no rule here neither move nor become the repeated motion code.
      continue;
    }
    // The full value is stored, so a repeated G38.2 keeps its sub-code.
    last_motion_code_ = g;
  }
}

GcodeViewParse::PointSegment GcodeViewParse::makeRecord(const Vec3& point, const Vec3& abc,
                                                        std::int32_t index) const {
  PointSegment record;
  record.point = point;
  record.rotary_target = abc;
  record.line = index;
  // Feed and plane are captured as they stand when the record is made.
  record.feed = feed_;
  record.plane = plane_;
  return record;
}

void GcodeViewParse::append(const PointSegment& record, std::vector<PointSegment>& records) {
  records.push_back(record);
  current_ = record.point;
  current_rotary_ = record.rotary_target;
}

void GcodeViewParse::addLinearPointSegment(const Vec3& point, const Vec3& abc, bool rapid, std::int32_t index,
                                           std::vector<PointSegment>& records) {
  PointSegment record = makeRecord(point, abc, index);
  record.rapid = rapid;
  append(record, records);
}

void GcodeViewParse::addArcPointSegment(const Vec3& point, const Vec3& abc, bool clockwise,
                                        const Words& words, std::int32_t index,
                                        std::vector<PointSegment>& records) {
  // Arc offsets and R are converted to millimetres like coordinates.
  const double scale = metric_ ? 1.0 : kInch;
  const Vec3 start = current_;
  const auto i_word = LastWord(words, 'I');
  const auto j_word = LastWord(words, 'J');
  const auto k_word = LastWord(words, 'K');
  const auto r_word = LastWord(words, 'R');
  const auto p_word = LastWord(words, 'P');

  PointSegment record = makeRecord(point, abc, index);
  record.arc = true;
  record.clockwise = clockwise;

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN centre marks an arc with no usable centre. Expansion draws nothing for it, yet append
  // still moves the current point to its end.
  Vec3 centre{nan, nan, nan};
  // A missing axis takes the start coordinate. Offsets add to the start unless G90.1 made them
  // absolute: from (10,0), "I-10" gives centre (0,0).
  if (i_word || j_word || k_word) {
    auto axis = [&](const std::optional<double>& word, float start_coordinate) {
      if (!word) return start_coordinate;
      const double offset = *word * scale;
      return static_cast<float>(absolute_arc_centre_ ? offset : offset + start_coordinate);
    };
    centre = {axis(i_word, start.x), axis(j_word, start.y), axis(k_word, start.z)};
  } else if (r_word) {
    const Vec3 s = ToFrame(start, plane_);
    const Vec3 e = ToFrame(point, plane_);
    const double du = static_cast<double>(e.x) - s.x;
    const double dv = static_cast<double>(e.y) - s.y;
    const double r = *r_word * scale;
    const double under_root = 4.0 * r * r - du * du - dv * dv;
    // There is no centre when the chord is longer than 2|R| or the start equals the end. From
    // (0,0) to (10,0) with R5, under_root is 0, k is 0 and the centre is (5,0).
    if (under_root >= 0.0 && !(du == 0.0 && dv == 0.0)) {
      double k = -std::sqrt(under_root) / std::hypot(du, dv);
      if (!clockwise) k = -k;
      if (*r_word < 0.0) k = -k;
      const Vec3 centre_frame{static_cast<float>(s.x + (du - dv * k) / 2.0),
                              static_cast<float>(s.y + (dv + du * k) / 2.0), 0.0f};
      centre = FromFrame(centre_frame, plane_);
    }
  }
  record.centre = centre;

  // R sets the radius even when I, J or K placed the centre; otherwise the radius is the in-plane
  // distance from start to centre.
  if (r_word) {
    record.radius = std::fabs(*r_word) * scale;
  } else {
    const Vec3 s = ToFrame(start, plane_);
    const Vec3 c = ToFrame(centre, plane_);
    record.radius = std::hypot(static_cast<double>(s.x) - c.x, static_cast<double>(s.y) - c.y);
  }
  if (p_word) {
    // The turn count is truncated, clamped to the turn limit in either sign, and NaN becomes 0.
    // Without P it stays 1, and only counts above 1 add whole circles.
    const double turns = std::trunc(*p_word);
    record.turns = turns >= kMaxArcTurns    ? kMaxArcTurns
                   : turns <= -kMaxArcTurns ? -kMaxArcTurns
                   : std::isnan(turns)      ? 0
                                            : static_cast<std::int32_t>(turns);
  }
  append(record, records);
}

void GcodeViewParse::addSplinePointSegment(const Vec3& point, const Vec3& abc, SplineType type,
                                           const Words& words, std::int32_t index,
                                           std::vector<PointSegment>& records) {
  const double scale = metric_ ? 1.0 : kInch;
  const Vec3 start = current_;
  const auto i_word = LastWord(words, 'I');
  const auto j_word = LastWord(words, 'J');
  const float i = static_cast<float>(i_word.value_or(0.0) * scale);
  const float j = static_cast<float>(j_word.value_or(0.0) * scale);

  PointSegment record = makeRecord(point, abc, index);
  record.spline = true;
  record.cubic = type == kCubicSpline;
  if (type == kCubicSpline) {
    if (i_word || j_word) {
      record.control1 = {start.x + i, start.y + j, start.z};
    } else if (last_cubic_p_ != 0.0f || last_cubic_q_ != 0.0f) {
      record.control1 = {start.x - last_cubic_p_, start.y - last_cubic_q_, start.z};
    } else {
      record.control1 = start;
    }
    // P and Q offset the second control point from the end. They are stored even when 0, which
    // stops mirroring for the next G5.
    const float p = static_cast<float>(LastWord(words, 'P').value_or(0.0) * scale);
    const float q = static_cast<float>(LastWord(words, 'Q').value_or(0.0) * scale);
    record.control2 = {point.x + p, point.y + q, point.z};
    last_cubic_p_ = p;
    last_cubic_q_ = q;
  } else {
    record.control1 = {start.x + i, start.y + j, start.z};
  }
  append(record, records);
}

Vec3 GcodeViewParse::evalCubicBSpline(float t, const Vec3& p0, const Vec3& c1, const Vec3& c2,
                                      const Vec3& p1) {
  // Repeated interpolation of the four points: t 0 gives p0 and t 1 gives p1.
  const Vec3 a = Lerp(p0, c1, t);
  const Vec3 b = Lerp(c1, c2, t);
  const Vec3 c = Lerp(c2, p1, t);
  const Vec3 d = Lerp(a, b, t);
  const Vec3 e = Lerp(b, c, t);
  return Lerp(d, e, t);
}

void GcodeViewParse::emit(const Vec3& start, const Vec3& end, const PointSegment& record) {
  const LineSegment segment{start, end, record.line, record.feed, record.rapid};
  // With a sink set, segments_ is left untouched.
  if (sink_) {
    sink_(segment);
  } else {
    segments_.push_back(segment);
  }
}

void GcodeViewParse::expandSegments(const std::vector<PointSegment>& records, double arcPrecision,
                                    bool /*arcDegreeMode*/) {
  double alpha = 0.0;
  expandRecords(records, arcPrecision, alpha);
}

void GcodeViewParse::updateFromLines(std::size_t count,
                                     const std::function<std::string_view(std::size_t)>& text,
                                     double arcPrecision, bool /*arcDegreeMode*/) {
  std::vector<PointSegment> records;
  records.push_back(PointSegment{});  // the origin: line -1, turns 1
  double alpha = 0.0;
  std::string line;
  for (std::size_t i = 0; i < count; ++i) {
    // Copied into a reused string because processLine takes a std::string.
    line.assign(text(i));
    processLine(line, static_cast<std::int32_t>(i), records);
    // A line that added no record leaves only the carried start record, with nothing to draw.
    if (records.size() < 2) continue;
    // A record is expanded from the one before it alone, so only the last
    // expanded record is kept as the start of the next.
    expandRecords(records, arcPrecision, alpha);
    // expandRecords starts at index 1, so the record kept here is never drawn twice.
    records.erase(records.begin(), records.end() - 1);
  }
}

void GcodeViewParse::expandRecords(const std::vector<PointSegment>& records, double arcPrecision,
                                   double& alpha) {
  if (records.empty()) return;
  // Zero, negative or NaN precision falls back to 0.1.
  if (!(arcPrecision > 0.0)) arcPrecision = 0.1;
  Vec3 previous = records.front().point;
  float previous_a = records.front().rotary_target.x;

  for (std::size_t r = 1; r < records.size(); ++r) {
    const PointSegment& record = records[r];
    // Only the A value drives the shown rotation. Going from A 0 to A 90 gives dA -90, and alpha
    // ends at -90.
    const double dA = static_cast<double>(previous_a) - record.rotary_target.x;

    if (record.arc) {
      const Vec3 s = ToFrame(previous, record.plane);
      const Vec3 e = ToFrame(record.point, record.plane);
      const Vec3 c = ToFrame(record.centre, record.plane);
      if (!HasNaN(c)) {
        float a0 = std::atan2(s.y - c.y, s.x - c.x);
        float a1 = std::atan2(e.y - c.y, e.x - c.x);
        // Both angles are brought into [0, 2π) before the sweep is chosen.
        if (a0 < 0.0f) a0 += static_cast<float>(kTwoPi);
        if (a1 < 0.0f) a1 += static_cast<float>(kTwoPi);
        double sweep;
        // Equal start and end angles mean a full circle.
        if (a0 == a1) {
          sweep = kTwoPi;
        } else {
          const double start_angle = a0;
          // An end angle of 0 counts as 2π. Clockwise from π/2 to 0 then gives 2π − 2π + π/2, a
          // quarter turn.
          const double end_angle = a1 == 0.0f ? kTwoPi : static_cast<double>(a1);
          if (!record.clockwise) {
            sweep = end_angle < start_angle ? kTwoPi - start_angle + end_angle
                                            : std::fabs(end_angle - start_angle);
          } else {
            sweep = end_angle <= start_angle ? std::fabs(end_angle - start_angle)
                                             : kTwoPi - end_angle + start_angle;
          }
        }
        if (record.turns > 1) sweep += (record.turns - 1) * kTwoPi;

        const double radius = std::isfinite(record.radius) ? record.radius : 0.0;
        // The chord count is arc length over precision, rounded up and clamped. A zero length or
        // NaN gives 0 chords, and then only the straight join to the end is drawn.
        const std::int32_t chords = ClampCount(std::ceil(radius * sweep / arcPrecision), kMaxArcChords);
        // Kept at 1 or more so the rotation step never divides by zero.
        const std::int32_t points = std::max<std::int32_t>(chords, 1);
        const double step_alpha = dA / points;
        Vec3 last = previous;
        auto join = [&](const Vec3& frame_point) {
          const Vec3 point = FromFrame(frame_point, record.plane);
          // A repeated point emits nothing and does not advance alpha.
          if (point == last) return;
          const Vec3 from = Rotated(last, alpha);
          alpha += step_alpha;
          emit(from, Rotated(point, alpha), record);
          last = point;
        };
        const double direction = record.clockwise ? -1.0 : 1.0;
        for (std::int32_t i = 1; i < chords; ++i) {
          // The depth moves linearly from start to end, so arcs with a depth change draw as
          // helices.
          const double angle = a0 + direction * i * sweep / chords;
          const Vec3 frame_point{static_cast<float>(c.x + radius * std::cos(angle)),
                                 static_cast<float>(c.y + radius * std::sin(angle)),
                                 static_cast<float>(s.z + i * (static_cast<double>(e.z) - s.z) / chords)};
          join(frame_point);
        }
        // The last piece ends on the exact target, not on the computed circle, so the path meets
        // the next record even when R and the end disagree.
        join(e);
      }
    } else if (record.spline) {
      const Vec3 p0 = previous;
      const Vec3 p1 = record.point;
      auto curve = [&](float t) {
        Vec3 b = record.cubic ? evalCubicBSpline(t, p0, record.control1, record.control2, p1)
                              : Lerp(Lerp(p0, record.control1, t), Lerp(record.control1, p1, t), t);
        // Depth is linear in t whatever depth the control points have.
        b.z = p0.z + (p1.z - p0.z) * t;
        return b;
      };
      std::vector<Vec3> points;
      float t = 0.0f;
      float step = 0.1f;
      // A piece is accepted when its midpoint lies within 0.1 of the chord midpoint in the plane;
      // otherwise the step halves. Accepted steps double back up to 0.1, and the point count stops
      // the loop near 1000.
      while (t < 1.0f && points.size() <= 1000) {
        const float t1 = std::min(t + step, 1.0f);
        const float tm = t + (t1 - t) / 2.0f;
        const Vec3 b0 = curve(t);
        const Vec3 b1 = curve(t1);
        const Vec3 bm = curve(tm);
        const double deviation = std::hypot(static_cast<double>(bm.x) - (b0.x + b1.x) / 2.0,
                                            static_cast<double>(bm.y) - (b0.y + b1.y) / 2.0);
        if (deviation < 0.1) {
          points.push_back(b1);
          t = t1;
          if (step < 0.1f) step = std::min(step * 2.0f, 0.1f);
        } else {
          step /= 2.0f;
          // Below 0.001 a point is taken anyway and t moves on by 0.001, so the loop always
          // advances.
          if (step < 0.001f) {
            points.push_back(b1);
            step = 0.001f;
            t = std::min(t + 0.001f, 1.0f);
          }
        }
      }
      // A last sample within 0.001 of the target is dropped so the exact target, appended next,
      // does not make a near-zero piece.
      if (!points.empty()) {
        const Vec3& tail = points.back();
        if (std::hypot(std::hypot(static_cast<double>(tail.x) - p1.x, static_cast<double>(tail.y) - p1.y),
                       static_cast<double>(tail.z) - p1.z) < 0.001) {
          points.pop_back();
        }
      }
      points.push_back(p1);
      const double step_alpha = dA / static_cast<double>(points.size());
      Vec3 last = previous;
      for (const Vec3& point : points) {
        const Vec3 from = Rotated(last, alpha);
        alpha += step_alpha;
        emit(from, Rotated(point, alpha), record);
        last = point;
      }
    } else {
      // One sub-step per whole 5 degrees of A change, at least one: a 12-degree change draws 2
      // pieces, so a turning move bends as it is shown.
      const std::int32_t steps =
          std::max<std::int32_t>(1, ClampCount(std::trunc(std::fabs(dA) / 5.0), kMaxRotarySubSteps));
      const Vec3 delta{(record.point.x - previous.x) / static_cast<float>(steps),
                       (record.point.y - previous.y) / static_cast<float>(steps),
                       (record.point.z - previous.z) / static_cast<float>(steps)};
      Vec3 at = previous;
      for (std::int32_t i = 0; i < steps; ++i) {
        // A single step uses the exact target rather than the summed delta.
        const Vec3 next = steps == 1 ? record.point : Vec3{at.x + delta.x, at.y + delta.y, at.z + delta.z};
        const Vec3 from = Rotated(at, alpha);
        alpha += dA / steps;
        emit(from, Rotated(next, alpha), record);
        at = next;
      }
    }
    // This advances even for arcs that drew nothing, so the next record starts from their end.
    previous = record.point;
    previous_a = record.rotary_target.x;
  }
}

}  // namespace preview

namespace {

// Seconds of each line (not cumulative) of a program of `count` lines; the
// path is expanded as the lines are read and no segment is kept, so memory
// stays independent of the program's path.
std::vector<double> LineSeconds(std::size_t count, const std::function<std::string_view(std::size_t)>& text) {
  std::vector<double> line_seconds(count, 0.0);
  preview::GcodeViewParse parse;
  parse.reset();
  parse.setSegmentSink([&](const preview::LineSegment& segment) {
    // The origin's line -1 and any index past the program add nothing.
    if (segment.line < 0 || static_cast<std::size_t>(segment.line) >= line_seconds.size()) return;
    auto squared = [](float a, float b) {
      const float d = b - a;
      // A NaN difference counts as 0, and a length that is still not finite is dropped below.
      return std::isnan(d) ? 0.0 : static_cast<double>(d) * static_cast<double>(d);
    };
    double length =
        std::sqrt(squared(segment.start.x, segment.end.x) + squared(segment.start.y, segment.end.y) +
                  squared(segment.start.z, segment.end.z));
    if (!std::isfinite(length)) length = 0.0;
    // Seconds are length over feed in mm/min, times 60: 10 mm at F600 is 1 s. Rapid moves and
    // moves with no positive feed use 2000.
    const double feed = segment.rapid || !(segment.feed > 0.0) ? 2000.0 : segment.feed;
    line_seconds[static_cast<std::size_t>(segment.line)] += length / feed * 60.0;
  });
  parse.updateFromLines(count, text, 0.1, false);
  return line_seconds;
}

}  // namespace

double EstimateProgramSeconds(std::vector<GCodeCommand>& commands) {
  const std::vector<double> line_seconds =
      LineSeconds(commands.size(), [&](std::size_t i) { return std::string_view(commands[i].command); });
  double total = 0.0;
  // Per-line times become running totals: lines of 1 s and 2 s get 1 and 3.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    total += line_seconds[i];
    commands[i].estimated_seconds = total;
  }
  return total;
}

double EstimateProgramSeconds(ProgramLines& lines) {
  // Running totals are built in place and then handed to the lines.
  std::vector<double> cumulative = LineSeconds(lines.size(), [&](std::size_t i) { return lines.Text(i); });
  double total = 0.0;
  for (double& seconds : cumulative) {
    total += seconds;
    seconds = total;
  }
  lines.SetEstimates(std::move(cumulative));
  return total;
}
