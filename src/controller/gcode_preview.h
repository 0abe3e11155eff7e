// Tool-path preview of a loaded program and the run-time estimate built on
// it. One preview serves one program load on the loading thread and is then
// thrown away; it reports no errors (what it cannot read adds nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/gcode_parser.h"
#include "controller/program_lines.h"

namespace preview {

struct Vec3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  bool operator==(const Vec3&) const = default;
};

enum SplineType : std::int32_t { kCubicSpline = 0, kQuadraticSpline = 1 };

// One straight piece of path, tagged with the job line (from 0) that made it.
struct LineSegment {
  Vec3 start;
  Vec3 end;
  std::int32_t line = -1;
  double feed = 0.0;
  bool rapid = false;
};

// Upper bounds on the pieces one motion expands into. Normal programs stay
// far below them (a full circle of radius 10 at 0.1 mm is 629 chords); they
// keep a hostile radius, turn count or A-axis change from running away.
inline constexpr std::int32_t kMaxArcChords = 1'000'000;
inline constexpr std::int32_t kMaxArcTurns = 10'000;
inline constexpr std::int32_t kMaxRotarySubSteps = 100'000;

class GcodeViewParse {
 public:
  using Words = std::vector<std::pair<char, double>>;

  // One motion record: the form between reading and expansion.
  struct PointSegment {
    Vec3 point;
    std::int32_t line = -1;
    bool arc = false;
    bool spline = false;
    bool cubic = false;
    bool rapid = false;
    bool clockwise = false;
    Vec3 centre;
    double radius = 0.0;
    double feed = 0.0;
    std::int32_t turns = 1;
    std::int32_t plane = 0;
    Vec3 rotary_target;
    Vec3 control1;
    Vec3 control2;
  };

  // Receives each segment as it is made; set one to stream segments instead
  // of keeping them in segments().
  using SegmentSink = std::function<void(const LineSegment&)>;

  GcodeViewParse();
  GcodeViewParse(const GcodeViewParse&) = delete;
  GcodeViewParse& operator=(const GcodeViewParse&) = delete;

  void reset();
  void setSegmentSink(SegmentSink sink) { sink_ = std::move(sink); }

  void updateFromCommands(const std::vector<std::string>& commands, double arcPrecision, bool arcDegreeMode);
  void processLine(const std::string& line, std::int32_t index, std::vector<PointSegment>& records);
  void expandSegments(const std::vector<PointSegment>& records, double arcPrecision, bool arcDegreeMode);
  // updateFromCommands over `count` lines, text(i) giving line i, expanding
  // each motion as soon as it is read: the same segments, while memory stays
  // independent of the program's length.
  void updateFromLines(std::size_t count, const std::function<std::string_view(std::size_t)>& text,
                       double arcPrecision, bool arcDegreeMode);

  static Vec3 evalCubicBSpline(float t, const Vec3& p0, const Vec3& c1, const Vec3& c2, const Vec3& p1);

  const std::vector<LineSegment>& segments() const { return segments_; }

 private:
  void addLinearPointSegment(const Vec3& point, const Vec3& abc, bool rapid, std::int32_t index,
                             std::vector<PointSegment>& records);
  void addArcPointSegment(const Vec3& point, const Vec3& abc, bool clockwise, const Words& words,
                          std::int32_t index, std::vector<PointSegment>& records);
  void addSplinePointSegment(const Vec3& point, const Vec3& abc, SplineType type, const Words& words,
                             std::int32_t index, std::vector<PointSegment>& records);
  PointSegment makeRecord(const Vec3& point, const Vec3& abc, std::int32_t index) const;
  // Appends a record and makes its target the current point and rotary position.
  void append(const PointSegment& record, std::vector<PointSegment>& records);
  void emit(const Vec3& start, const Vec3& end, const PointSegment& record);
  // Expands records[1..] in order, each from the one before it; `alpha`
  // carries the rotary angle from one call to the next.
  void expandRecords(const std::vector<PointSegment>& records, double arcPrecision, double& alpha);

  bool absolute_ = true;
  bool absolute_arc_centre_ = false;
  bool metric_ = true;
  double last_motion_code_ = -1.0;
  double feed_ = 0.0;
  Vec3 current_;
  Vec3 current_rotary_;
  float last_cubic_p_ = 0.0f;
  float last_cubic_q_ = 0.0f;
  std::int32_t plane_ = 0;
  std::vector<LineSegment> segments_;
  SegmentSink sink_;
};

}  // namespace preview

// Sets every command's cumulative estimated_seconds from a path preview of
// the commands (arcs at 0.1 mm chords, rapid and unfed moves at 2000 mm/min)
// and returns the total; 0 for an empty job.
double EstimateProgramSeconds(std::vector<GCodeCommand>& commands);
// The same for a loaded program: its cumulative estimate is set per line.
double EstimateProgramSeconds(ProgramLines& lines);
