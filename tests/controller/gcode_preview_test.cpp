#include "controller/gcode_preview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

std::vector<GCodeCommand> Job(const std::vector<std::string>& lines) {
  std::vector<GCodeCommand> commands;
  for (const auto& line : lines) {
    GCodeCommand command;
    command.line = static_cast<std::int32_t>(commands.size()) + 1;
    command.command = line;
    commands.push_back(command);
  }
  return commands;
}

std::vector<preview::LineSegment> Segments(const std::vector<std::string>& lines) {
  preview::GcodeViewParse parse;
  parse.reset();
  parse.updateFromCommands(lines, 0.1, false);
  return parse.segments();
}

TEST(GcodePreviewEstimate, TimingTable) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<double> cumulative;  // expected estimated_seconds per line
  } cases[] = {
      {{}, {}},
      {{"G21", "G90", "M3 S1000"}, {0, 0, 0}},
      {{"G1 X100"}, {3.0}},                // no feed yet: 2000 mm/min
      {{"G0 X100 F10"}, {3.0}},            // rapids ignore F
      {{"G20 F10", "G1 X1"}, {0, 152.4}},  // F read with the units before the line
      {{"G20", "F10", "G1 X1"}, {0, 0, 6.0}},
      {{"G1 X10 F600", "X20", "G21 X30"},
       {1.0, 2.0, 2.0}},  // bare coordinates continue G1; G21 X30 moves nothing
      {{"G4 P5"}, {0}},
      {{"G1 X10 F600", "G91 G1 X-10"}, {1.0, 2.0}},
      {{"G1 X 10 F600"}, {0}},    // "X 10" reads as X0
      {{"G1 X1e1 F600"}, {0.1}},  // "e" starts a word: X is 1
      {{"G1 X10 (Y50) F600 ; Y90"}, {1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    auto job = Job(c.lines);
    const double total = EstimateProgramSeconds(job);
    ASSERT_EQ(job.size(), c.cumulative.size());
    // Coordinates are single precision, so 25.4 mm is 25.4f.
    for (std::size_t i = 0; i < job.size(); ++i)
      EXPECT_NEAR(job[i].estimated_seconds, c.cumulative[i], 1e-5 * (1 + c.cumulative[i]));
    EXPECT_NEAR(total, c.cumulative.empty() ? 0.0 : c.cumulative.back(), 1e-5 * (1 + total));
  }
}

TEST(GcodePreviewEstimate, SinglePrecisionCoordinates) {
  auto job = Job({"G1 X0.1 F60"});
  EstimateProgramSeconds(job);
  EXPECT_DOUBLE_EQ(job[0].estimated_seconds, static_cast<double>(0.1f));
}

TEST(GcodePreviewArcs, FullCircleHasOneChordPerTenthMillimetre) {
  const auto segments = Segments({"G2 X0 Y0 I10 J0 F600"});
  EXPECT_EQ(segments.size(), 629u);
  auto job = Job({"G2 X0 Y0 I10 J0 F600"});
  EXPECT_NEAR(EstimateProgramSeconds(job), 2 * M_PI * 10 / 600 * 60, 1e-3);

  auto doubled = Job({"G2 X0 Y0 I10 J0 P2 F600"});
  EXPECT_NEAR(EstimateProgramSeconds(doubled), 2 * 2 * M_PI * 10 / 600 * 60, 2e-3);
  EXPECT_EQ(Segments({"G2 X0 Y0 I10 J0 P2 F600"}).size(), 1257u);
}

TEST(GcodePreviewArcs, ArcsWithoutACentreAddNothingAndTheNextMoveStartsAtTheirEnd) {
  const std::vector<std::vector<std::string>> programs = {
      {"G2 X10 Y0 R4 F600", "G1 X20"},  // R shorter than half the chord
      {"G2 X0 Y0 R5 F600", "G1 X10"},   // R with start equal to end
      {"G2 X10 Y0 F600", "G1 X20"},     // neither I, J, K nor R
  };
  for (const auto& program : programs) {
    SCOPED_TRACE(::testing::PrintToString(program));
    auto job = Job(program);
    EstimateProgramSeconds(job);
    EXPECT_EQ(job[0].estimated_seconds, 0.0);
    const auto segments = Segments(program);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].line, 1);
  }
}

TEST(GcodePreviewArcs, RadiusArcsAndDegenerateCentres) {
  // Half circle of radius 5 by R: ends at X10, sweep pi.
  auto half = Job({"G2 X10 Y0 R5 F600"});
  EXPECT_NEAR(EstimateProgramSeconds(half), M_PI * 5 / 600 * 60, 1e-3);
  // Centre on the start point: one straight chord.
  const auto chord = Segments({"G2 X10 Y0 I0 J0 F600"});
  ASSERT_EQ(chord.size(), 1u);
  EXPECT_EQ(chord[0].end, (preview::Vec3{10, 0, 0}));
  // A helix is timed over its 3-D chords.
  auto helix = Job({"G2 X0 Y0 Z-5 I10 J0 F600"});
  const double path = std::hypot(2 * M_PI * 10, 5.0);
  EXPECT_NEAR(EstimateProgramSeconds(helix), path / 600 * 60, 1e-3);
}

TEST(GcodePreviewArcs, HostileCountsAreBounded) {
  // A huge radius with many turns would need billions of chords.
  const std::vector<std::string> program = {"G2 X0 Y0 I100000 J0 P99999999 F600", "G1 X1"};
  preview::GcodeViewParse parse;
  std::size_t count = 0;
  parse.setSegmentSink([&](const preview::LineSegment&) { ++count; });
  parse.updateFromCommands(program, 0.1, false);
  EXPECT_LE(count, static_cast<std::size_t>(preview::kMaxArcChords) + 1);
  auto job = Job(program);
  const double total = EstimateProgramSeconds(job);
  EXPECT_TRUE(std::isfinite(total));
  EXPECT_GT(total, 0.0);

  // An enormous A move is split into a bounded number of sub-steps.
  std::size_t steps = 0;
  preview::GcodeViewParse rotary;
  rotary.setSegmentSink([&](const preview::LineSegment&) { ++steps; });
  rotary.updateFromCommands({"G1 A99999999999 X1 F600"}, 0.1, false);
  EXPECT_EQ(steps, static_cast<std::size_t>(preview::kMaxRotarySubSteps));

  auto nan_job = Job({"G1 X1e39 F600", "G2 X0 Y0 R1e39"});
  EXPECT_TRUE(std::isfinite(EstimateProgramSeconds(nan_job)));
}

TEST(GcodePreviewModes, PlanesUnitsAndSplines) {
  // G18 arc in XZ: a full circle about a centre 10 mm along X.
  auto xz = Job({"G18 G2 X0 Z0 I10 K0 F600"});
  EXPECT_NEAR(EstimateProgramSeconds(xz), 2 * M_PI * 10 / 600 * 60, 1e-3);
  // Inch words scale arcs too; F on the same line is still read in millimetres.
  auto inch = Job({"G20 G2 X0 Y0 I1 J0 F60"});
  EXPECT_NEAR(EstimateProgramSeconds(inch), 2 * M_PI * 25.4 / 60 * 60, 1e-3);
  // A straight quadratic spline is as long as its chord.
  auto spline = Job({"G5.1 X10 Y0 I5 J0 F600"});
  EXPECT_NEAR(EstimateProgramSeconds(spline), 1.0, 1e-6);
  // The spline expansion ends exactly on its target.
  const auto cubic = Segments({"G5 X10 Y10 I0 J5 P0 Q-5 F600"});
  ASSERT_FALSE(cubic.empty());
  EXPECT_EQ(cubic.back().end, (preview::Vec3{10, 10, 0}));
  EXPECT_LE(cubic.size(), 1002u);
}

TEST(GcodePreviewModes, EvalCubicBSplineEndsAndMiddle) {
  const preview::Vec3 p0{0, 0, 0}, c1{0, 10, 0}, c2{10, 10, 0}, p1{10, 0, 0};
  EXPECT_EQ(preview::GcodeViewParse::evalCubicBSpline(0.0f, p0, c1, c2, p1), p0);
  EXPECT_EQ(preview::GcodeViewParse::evalCubicBSpline(1.0f, p0, c1, c2, p1), p1);
  const auto mid = preview::GcodeViewParse::evalCubicBSpline(0.5f, p0, c1, c2, p1);
  EXPECT_FLOAT_EQ(mid.x, 5.0f);
  EXPECT_FLOAT_EQ(mid.y, 7.5f);
}

}  // namespace
