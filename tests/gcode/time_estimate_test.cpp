/*
 * Tests estimate_gcode_time on programs with known durations. It covers per-command cumulative
 * seconds and remaining(), arcs walked as chords, the exact refusal message for each rejected
 * input, the chord budget shared across a program, and how often the cancellation predicate is
 * asked. Time is path length over feed in mm/min times 60; rapids, and moves with no feed set, run
 * at 2000 mm/min. So X10 at F600 takes 1 s and at 2000 takes 0.3 s. A refused program returns an
 * error string and no cumulative entries.
 */
#include "gcode/time_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace plintera::driver {
namespace {

using Program = std::vector<std::string>;

// Relative tolerance of 1e-9 with an absolute floor of 1e-12, so expected totals of zero still
// compare.
void expect_near_relative(double got, double expected) {
  EXPECT_NEAR(got, expected, std::fabs(expected) * 1e-9 + 1e-12) << "expected " << expected;
}

// Passes an empty predicate, so nothing is cancelled; returns -1 when there are no entries, so a
// refusal shows as a wrong total rather than reading an empty vector.
double total_of(const Program& program) {
  const GcodeTimeEstimate estimate = estimate_gcode_time(program, {});
  EXPECT_EQ(estimate.error, "");
  EXPECT_EQ(estimate.cumulative_seconds.size(), program.size());
  return estimate.cumulative_seconds.empty() ? -1.0 : estimate.cumulative_seconds.back();
}

// Path length of a circle of radius r walked as n chords, as the model does:
// chord points rounded to single precision.
double chord_circle_length(double cx, double cy, double r, int n, bool clockwise, double start,
                           int turns = 1) {
  // Mirrors the model: every chord point, including the start, is rounded to float before chord
  // lengths are summed in double.
  double length = 0;
  double px = static_cast<float>(cx + r * std::cos(start)), py = static_cast<float>(cy + r * std::sin(start));
  const double x0 = px, y0 = py;
  for (int i = 1; i < n; ++i) {
    // The angle step is 2π·turns/n, negated for clockwise; n=315 with one turn steps about 0.01995
    // rad.
    const double a = start + (clockwise ? -1 : 1) * (i * turns * 2 * std::numbers::pi / n);
    const double x = static_cast<float>(cx + r * std::cos(a)), y = static_cast<float>(cy + r * std::sin(a));
    length += std::hypot(x - px, y - py);
    px = x, py = y;
  }
  // The loop covers n-1 chords; the last hypot closes the path back to the rounded start point.
  return length + std::hypot(x0 - px, y0 - py);
}

TEST(EstimateGcodeTime, TimingTable) {
  // 25.4 rounded to single precision; G20 X1 at F10 is 25.4 mm at 254 mm/min, about 6 s.
  const double inch = static_cast<float>(25.4);
  const struct {
    const char* name;
    Program program;
    // Worked values: incremental X3 Y4 is 5 mm at 60 mm/min, 5 s twice; G90 X3 after G91 X3 moves
    // nothing; the 3D diagonal is √(4+9+36)=7 mm at 70, 6 s; X.5 after X10. is 9.5 mm at 600, 0.95
    // s.
    double seconds;
  } cases[] = {
      {"feed move", {"G1 X10 F600"}, 1.0},
      {"rapid", {"G0 X10"}, 0.3},
      {"rapid ignores feed", {"F100", "G0 X10"}, 0.3},
      {"no feed runs at 2000", {"G1 X10"}, 0.3},
      {"inches", {"G20 G1 X1 F10"}, inch / 254.0 * 60.0},
      {"dwell", {"G4 P2.5"}, 2.5},
      {"dwell keeps position and feed", {"G1 X10 F600", "G4 P1", "G1 X0"}, 3.0},
      {"motion word alone", {"G1"}, 0.0},
      {"feed alone", {"G1 F100"}, 0.0},
      {"coordinate write", {"G10 L2 P1 Z-72.000"}, 0.0},
      {"incremental", {"G91 G1 X3 Y4 F60", "X3 Y4"}, 10.0},
      {"absolute after incremental", {"G91 G0 X3", "G90 X3"}, 3.0 / 2000 * 60},
      {"3d diagonal", {"G1 X2 Y3 Z6 F70"}, 6.0},
      {"words in any order", {"X10 G1 F600"}, 1.0},
      {"last F wins", {"G1 F10 F600 X10"}, 1.0},
      {"magazine lines", {"$KNIFE_REPL=#5", "G1 X10 F600", "$KNIFE_RELEASE"}, 1.0},
      {"long magazine line", {"$KNIFE_REPL=#" + std::string(200, '5')}, 0.0},
      {"spindle and coolant words", {"M3 S1000", "M8", "M9", "M5", "M30", "T1", "N10 G54 G94 G17"}, 0.0},
      {"plus sign", {"G1 X+10 F+600"}, 1.0},
      {"bare decimal points", {"G1 X10. F600.", "G1 X.5 Y0"}, 1.0 + 9.5 / 600 * 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_near_relative(total_of(c.program), c.seconds);
  }
}

TEST(EstimateGcodeTime, CumulativeEntriesAndRemaining) {
  // M3 adds nothing, G1 X20 keeps F600 for another 1 s, and G4 P3 adds 3 s, giving 1, 1, 2, 5.
  const GcodeTimeEstimate estimate = estimate_gcode_time({"G1 X10 F600", "M3", "G1 X20", "G4 P3"}, {});
  ASSERT_EQ(estimate.error, "");
  ASSERT_EQ(estimate.cumulative_seconds.size(), 4u);
  expect_near_relative(estimate.cumulative_seconds[0], 1.0);
  expect_near_relative(estimate.cumulative_seconds[1], 1.0);
  expect_near_relative(estimate.cumulative_seconds[2], 2.0);
  expect_near_relative(estimate.cumulative_seconds[3], 5.0);
  // remaining(i) is the total minus the cumulative value before i: remaining(1) = 5 − 1 = 4, and
  // remaining(0) is the whole 5.
  expect_near_relative(estimate.remaining(0), 5.0);
  expect_near_relative(estimate.remaining(1), 4.0);
  expect_near_relative(estimate.remaining(3), 3.0);
  // An index equal to or past the number of entries leaves nothing to run and gives 0.
  EXPECT_EQ(estimate.remaining(4), 0.0);
  EXPECT_EQ(estimate.remaining(1000), 0.0);

  GcodeTimeEstimate failed;
  failed.cumulative_seconds = {1.0, 2.0};
  failed.error = "Invalid dwell";
  // A set error makes remaining 0 even when entries exist.
  EXPECT_EQ(failed.remaining(0), 0.0);
  EXPECT_EQ(GcodeTimeEstimate{}.remaining(0), 0.0);
  GcodeTimeEstimate odd;
  odd.cumulative_seconds = {5.0, 2.0, std::nan("")};
  // The total here is NaN, so remaining(0) is 0.
  EXPECT_EQ(odd.remaining(0), 0.0);  // not a number
  odd.cumulative_seconds = {5.0, 2.0};
  // remaining(1) would be 2 − 5 = −3, so 0 is returned.
  EXPECT_EQ(odd.remaining(1), 0.0);  // negative
}

TEST(EstimateGcodeTime, Arcs) {
  const double pi = std::numbers::pi;
  // Full circle of radius 5 centred at (5, 0), start angle pi: 315 chords.
  const double circle = chord_circle_length(5, 0, 5, 315, true, pi);
  // From (0,0) with I5 the centre is (5,0) and the start angle is π; an end equal to the start
  // makes a full clockwise turn.
  expect_near_relative(total_of({"G2 X0 Y0 I5 J0 F600"}), circle / 600 * 60);
  // With no X or Y the end stays at the current point, so this is the same full circle.
  expect_near_relative(total_of({"G2 I5 F600"}), circle / 600 * 60);
  // Two turns: ceil(4 pi * 5 / 0.1) = 629 chords.
  expect_near_relative(total_of({"G2 I5 P2 F600"}),
                       chord_circle_length(5, 0, 5, 629, true, pi, 2) / 600 * 60);
  // Absolute arc centres: centre (5, 0) given directly after moving away.
  expect_near_relative(total_of({"G0 X10", "G90.1 G3 I5 J0 F600"}),
                       0.3 + chord_circle_length(5, 0, 5, 315, false, 0) / 600 * 60);
  // Half circle by R: about 5 pi at 600 mm/min.
  const double half = total_of({"G2 X10 Y0 R5 F600"});
  // The looser tolerance covers the chord shortfall against the true 5π arc, about 1.571 s.
  EXPECT_NEAR(half, 5 * pi / 600 * 60, 1e-4);
  // Helix in G17: the Z climbs with the arc.
  EXPECT_NEAR(total_of({"G3 X10 Y0 Z10 R5 F600"}), std::hypot(5 * pi, 10) / 600 * 60, 1e-3);
  // Plane 18 swaps the direction: a clockwise G2 half circle from (0,0) to (10,0)
  // in XZ takes the same length either way, but a quarter-arc does not.
  EXPECT_NEAR(total_of({"G18 G2 X5 Z5 I5 F600"}), (2 * pi * 5 * 0.75) / 600 * 60, 1e-3);
  // The centre is (5,0) and the end (5,5) in each plane: clockwise in G17 and G19 is a quarter
  // turn, but in G18 a quarter turn needs G3.
  EXPECT_NEAR(total_of({"G18 G3 X5 Z5 I5 F600"}), (2 * pi * 5 * 0.25) / 600 * 60, 1e-3);
  EXPECT_NEAR(total_of({"G17 G2 X5 Y5 I5 F600"}), (2 * pi * 5 * 0.25) / 600 * 60, 1e-3);
  EXPECT_NEAR(total_of({"G19 G2 Y5 Z5 J5 F600"}), (2 * pi * 5 * 0.25) / 600 * 60, 1e-3);
  // Negative R takes the long way round.
  EXPECT_NEAR(total_of({"G2 X5 Y5 R-5 F600"}), (2 * pi * 5 * 0.75) / 600 * 60, 1e-3);
  EXPECT_NEAR(total_of({"G2 X5 Y5 R5 F600"}), (2 * pi * 5 * 0.25) / 600 * 60, 1e-3);
}

TEST(EstimateGcodeTime, Refusals) {
  const struct {
    Program program;
    // Notable limits: 500001 commands and a 127-byte line are refused, lowercase and tabs are
    // refused here though normalisation keeps them, eight integer digits are out of range, 33
    // words are too many, and turns must be an integer from 1 to 1000. G2 I1000 P1000 needs about
    // 6.3e7 chords, and 32 dwells total about 3.2e8 s.
    std::string message;
  } cases[] = {
      {{}, "Invalid command count"},
      {Program(500001, "G4 P0"), "Invalid command count"},
      {{std::string(127, 'N')}, "Oversized command"},
      {{"g1 x1"}, "Unsupported G-code token"},
      {{"G1\tX1"}, "Unsupported G-code token"},
      {{"$H"}, "Unsupported G-code token"},
      {{"X1e3"}, "Unsupported G-code token"},
      {{"G1 #1"}, "Unsupported G-code token"},
      {{"G1 X#1"}, "Invalid numeric word"},
      {{"G1 X"}, "Invalid numeric word"},
      {{"G1 X Y1"}, "Invalid numeric word"},
      {{"GX1"}, "Invalid numeric word"},
      {{"G1 X+"}, "Invalid numeric word"},
      {{"G1 X1.2.3"}, "Invalid numeric word"},
      {{"G1 X1-2"}, "Invalid numeric word"},
      {{"G1 X--1"}, "Invalid numeric word"},
      {{"G1 X10000001"}, "Invalid numeric word"},
      {{"X+-1"}, "Repeated numeric sign"},
      {{"X++1"}, "Repeated numeric sign"},
      {{"N1 N2 N3 N4 N5 N6 N7 N8 N9 N10 N11 N12 N13 N14 N15 N16 N17 N18 N19 N20 N21 N22 N23 N24 N25 N26 N27 "
        "N28 "
        "N29 N30 N31 N32 N33"},
       "Too many words"},
      {{"G1 X1 E2"}, "Unsupported word for time estimate"},
      {{"H1"}, "Unsupported word for time estimate"},
      {{"M6"}, "Unpredictable machine operation"},
      {{"M0"}, "Unpredictable machine operation"},
      {{"M1"}, "Unpredictable machine operation"},
      {{"A10"}, "Rotary-axis estimate unavailable"},
      {{"G1 B1"}, "Rotary-axis estimate unavailable"},
      {{"G28"}, "Unsupported G mode for time estimate"},
      {{"G38.2 Z-5"}, "Unsupported G mode for time estimate"},
      {{"G93"}, "Unsupported G mode for time estimate"},
      {{"G92 X0"}, "Unsupported G mode for time estimate"},
      {{"G53 G0 X0"}, "Unsupported G mode for time estimate"},
      {{"G80"}, "Unsupported G mode for time estimate"},
      {{"G-1"}, "Unsupported G mode for time estimate"},
      {{"G1.5"}, "Unsupported G mode for time estimate"},
      {{"G54.1"}, "Unsupported G mode for time estimate"},
      {{"G1 F-5"}, "Negative feed"},
      {{"G10 L20 P1 X0"}, "Unsupported coordinate write"},
      {{"G10 L2 P2"}, "Unsupported coordinate write"},
      {{"G10 P1"}, "Unsupported coordinate write"},
      {{"G4"}, "Invalid dwell"},
      {{"G4 P-1"}, "Invalid dwell"},
      {{"X5"}, "Motion mode is unknown"},
      {{"G2 X10 Y0"}, "Arc has no center or radius"},
      {{"G2 X10 Y0 R4"}, "Invalid radius arc"},
      {{"G2 X0 Y0 R5"}, "Invalid radius arc"},
      {{"G2 X1 K5"}, "Invalid arc radius"},
      {{"G2 I5 P0"}, "Invalid arc turns"},
      {{"G2 I5 P1001"}, "Invalid arc turns"},
      {{"G2 I5 P1.5"}, "Invalid arc turns"},
      {{"G2 I1000 P1000"}, "Arc estimate complexity limit"},
      {{"G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999",
        "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999",
        "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999",
        "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999",
        "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999",
        "G4 P9999999", "G4 P9999999"},
       "Estimated time outside display limits"},
      // The first failing command decides the message.
      {{"G1 X1", "M6", "G4"}, "Unpredictable machine operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.empty() ? std::string("<empty>") : c.program.front());
    const GcodeTimeEstimate estimate = estimate_gcode_time(c.program, {});
    EXPECT_EQ(estimate.error, c.message);
    // A refusal publishes no partial cumulative entries.
    EXPECT_TRUE(estimate.cumulative_seconds.empty());
  }
}

TEST(EstimateGcodeTime, ArcSegmentBudgetIsShared) {
  // 1000 turns of radius 30 is about 1,884,956 chords; a second such arc
  // exceeds the 2,000,000-chord budget of the whole program.
  Program program{"G2 I30 P1000 F100000"};
  EXPECT_EQ(estimate_gcode_time(program, {}).error, "");
  program.push_back("G2 I30 P1000 F100000");
  // Two such arcs need about 3.77 million chords in total, past the budget; the first alone fits.
  EXPECT_EQ(estimate_gcode_time(program, {}).error, "Arc estimate complexity limit");
}

// The predicate is asked before each command and again after each 256 chords within an arc.
TEST(EstimateGcodeTime, CancellationOncePerCommandAndEvery256Chords) {
  // Full circle of radius 5: 315 chords, so one mid-arc question at chord 256.
  int asked = 0;
  const GcodeTimeEstimate done = estimate_gcode_time({"G2 I5", "G1 X1"}, [&] {
    ++asked;
    return false;
  });
  EXPECT_EQ(done.error, "");
  // The calls are: before the arc, at chord 256 of its 315, and before G1 X1.
  EXPECT_EQ(asked, 3);  // two commands, one chord check

  int countdown = 2;
  const GcodeTimeEstimate cancelled =
      estimate_gcode_time({"G2 I5", "G1 X1"}, [&] { return --countdown < 1; });
  EXPECT_EQ(cancelled.error, "Estimate cancelled");
  EXPECT_TRUE(cancelled.cumulative_seconds.empty());

  // A huge arc stops within 256 chords of the cancellation.
  int chords_asked = 0;
  // G2 I1000 is asked before the command, then at chords 256, 512 and 768; the fourth call returns
  // true and stops it.
  const GcodeTimeEstimate big = estimate_gcode_time({"G2 I1000"}, [&] { return ++chords_asked > 3; });
  EXPECT_EQ(big.error, "Estimate cancelled");
  EXPECT_EQ(chords_asked, 4);

  // A predicate that is true from the start refuses even a single straight move.
  EXPECT_EQ(estimate_gcode_time({"G1 X1"}, [] { return true; }).error, "Estimate cancelled");
}

}  // namespace
}  // namespace plintera::driver
