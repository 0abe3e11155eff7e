/*
 * Checks compensate_linear_gcode, which rewrites G-code lines for a LevelMap. It puts modal words
 * such as G21 and G90 on lines of their own, drops comments and upper-cases words. Each G0/G1 move
 * is cut into straight segments written with X, Y and Z to six decimals. Below a Z threshold the
 * map height is added to Z, less reference_z. The golden outputs trace where moves are cut: where
 * Z crosses the threshold, at grid lines and into equal pieces. Refusal and option tests check the
 * exact message for each rejected input.
 */
#include "gcode/level_compensation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "gcode/refusal.h"

namespace plintera::driver {
namespace {

using testing::refusal;
using Program = std::vector<std::string>;

// 4 columns and 2 rows, steps 10: X 0..30, Y 0..10.
LevelMap flat() {
  // All heights are 0, so Z values come out as given.
  return LevelMap(2, 4, 0, 0, 10, 10, std::vector<double>(8, 0.0));
}
LevelMap ramp() {
  // Each row is 0, 1, 2, 3 by column, so the height is X/10 on both rows and Y does not affect it.
  return LevelMap(2, 4, 0, 0, 10, 10, {0, 1, 2, 3, 0, 1, 2, 3});
}

// Starting at Z 5 puts the start of each descending move above the threshold.
LevelingOptions start_above() {
  LevelingOptions options;
  options.initial_z = 5;
  return options;
}

TEST(CompensateLinearGcode, GoldenExample) {
  // Z falls linearly from 5 to -1 over 25 mm (0.24 per mm), so it is 3 at X8.333, 2.6 at X10, 1 at
  // X16.667 and 0.2 at X20. The flat map adds nothing, and F is written on the first segment only.
  EXPECT_EQ(compensate_linear_gcode({"G21", "G90", "G1 X25 Y0 Z-1 F300"}, flat(), start_above()),
            (Program{"G21", "G90", "G1 X8.333333 Y0.000000 Z3.000000 F300.000000",
                     "G1 X10.000000 Y0.000000 Z2.600000", "G1 X16.666667 Y0.000000 Z1.000000",
                     "G1 X20.000000 Y0.000000 Z0.200000", "G1 X25.000000 Y0.000000 Z-1.000000"}));
}

// With the ramp, points below the threshold gain X/10: at X10, 2.6 + 1 = 3.6; at X16.667, 1 +
// 1.667 = 2.667; at X25, -1 + 2.5 = 1.5. The point at Z 3 stays at 3.
TEST(CompensateLinearGcode, GoldenVariants) {
  // Heights along X: the point at exactly the threshold is not compensated.
  EXPECT_EQ(compensate_linear_gcode({"G21", "G90", "G1 X25 Y0 Z-1 F300"}, ramp(), start_above()),
            (Program{"G21", "G90", "G1 X8.333333 Y0.000000 Z3.000000 F300.000000",
                     "G1 X10.000000 Y0.000000 Z3.600000", "G1 X16.666667 Y0.000000 Z2.666667",
                     "G1 X20.000000 Y0.000000 Z2.200000", "G1 X25.000000 Y0.000000 Z1.500000"}));
  // The same move backwards crosses the same grid lines in reverse order,
  // with a reference height and the threshold off.
  LevelingOptions options;
  options.initial_x = 25;
  options.initial_z = -1;
  // reference_z is subtracted from each compensated Z: at X20, -1 + 2 - 1 = 0; at X0, -1 + 0 - 1 =
  // -2.
  options.reference_z = 1;
  options.z_threshold_enabled = false;
  // G21 and G90 are split off, the S word goes on the first segment, and Y0 is written although
  // the line gave no Y.
  EXPECT_EQ(compensate_linear_gcode({"G21 G90 G0 X0 Z-1 S200"}, ramp(), options),
            (Program{"G21", "G90", "G0 X20.000000 Y0.000000 Z0.000000 S200.000000",
                     "G0 X16.666667 Y0.000000 Z-0.333333", "G0 X10.000000 Y0.000000 Z-1.000000",
                     "G0 X8.333333 Y0.000000 Z-1.166667", "G0 X0.000000 Y0.000000 Z-2.000000"}));
  // max_segment shortens the segments below the grid step; a diagonal crosses
  // row and column lines.
  LevelingOptions short_segments;
  short_segments.max_segment = 4;
  short_segments.z_threshold_enabled = false;
  // The diagonal, about 14.4 long, is cut into four pieces of (3, 2). Crossing column line X10
  // adds a point at Y6.667.
  EXPECT_EQ(compensate_linear_gcode({"G21", "G90", "G1 X12 Y8"}, flat(), short_segments),
            (Program{"G21", "G90", "G1 X3.000000 Y2.000000 Z0.000000", "G1 X6.000000 Y4.000000 Z0.000000",
                     "G1 X9.000000 Y6.000000 Z0.000000", "G1 X10.000000 Y6.666667 Z0.000000",
                     "G1 X12.000000 Y8.000000 Z0.000000"}));
}

TEST(CompensateLinearGcode, PassThroughAndUnchangedLines) {
  // Moves above the threshold are only reformatted, without a map lookup, so X100 Y-50 passes
  // although it lies outside the map. The comment in the middle of the last line is removed and
  // its words are upper-cased.
  EXPECT_EQ(compensate_linear_gcode({"G21", "G90", "G0 Z10", "G0 X100 Y-50", "g1 y5 (travel) f100 s3"},
                                    flat(), start_above()),
            (Program{"G21", "G90", "G0 Z10.000000", "G0 X100.000000 Y-50.000000",
                     "G1 Y5.000000 F100.000000 S3.000000"}));
  // Lines without a move keep their words in order. A comment-only line and a comment nested eight
  // deep disappear, and $ commands are upper-cased. G90 on the move line is split off, and the
  // move is cut where Z reaches 3, a third of the way.
  EXPECT_EQ(
      compensate_linear_gcode({"g21 (mm)", "M3 S1000", "$knife_release", "$KNIFE_REPL=#5", " ;only comment",
                               "((((((((x))))))))", "N10 T2 M5 G17 G94 G54", "G0", "G90 G1 X5 Y5 Z-1"},
                              flat(), start_above()),
      (Program{"G21", "M3 S1000", "$KNIFE_RELEASE", "$KNIFE_REPL=#5", "N10 T2 M5 G17 G94 G54", "G0", "G90",
               "G1 X1.666667 Y1.666667 Z3.000000", "G1 X5.000000 Y5.000000 Z-1.000000"}));
  // An empty program stays empty.
  EXPECT_TRUE(compensate_linear_gcode({}, flat(), LevelingOptions{}).empty());
}

TEST(CompensateLinearGcode, Refusals) {
  const struct {
    Program program;
    std::string message;
  } cases[] = {
      {{"G1 X1"}, "A move requires explicit G21, G90 and a known G0/G1 motion mode"},
      {{"G21", "G90", "X1"}, "A move requires explicit G21, G90 and a known G0/G1 motion mode"},
      {{"G21", "G1 X1"}, "A move requires explicit G21, G90 and a known G0/G1 motion mode"},
      {{"G2 X1 Y1 I1"}, "Leveling supports G21/G90 linear moves only; unsupported G mode: 2.000000"},
      {{"G91"}, "Leveling supports G21/G90 linear moves only; unsupported G mode: 91.000000"},
      {{"G21 G90 M3 S1000 G1 X5"}, "Separate M/T commands from motion when applying leveling"},
      {{"G21 G90 G1 X5 T1"}, "Separate M/T commands from motion when applying leveling"},
      {{"((((((((( x )))))))))"}, "Excessive nested G-code comment"},
      {{"G1 X1 )"}, "Unmatched G-code comment delimiter"},
      {{"G1 (X1"}, "Unclosed G-code comment"},
      {{"G1\x01X1"}, "Control byte in G-code"},
      {{"G1 X1\xC3\xA9"}, "Non-ASCII G-code word"},
      {{"$KNIFE_REPL = #5"}, "Only explicit tool-change commands may occur in leveled G-code"},
      {{"$H"}, "Only explicit tool-change commands may occur in leveled G-code"},
      {{"$KNIFE_REPL=#12345678901"}, "Only explicit tool-change commands may occur in leveled G-code"},
      {{"G1 X#"}, "Invalid G-code number"},
      {{"G1 #"}, "Unsupported G-code token"},
      {{"G1 X+-1"}, "Repeated G-code numeric sign"},
      {{"G1 X"}, "Invalid G-code number"},
      {{"G1 X1000000001"}, "Invalid G-code number"},
      {{"F0"}, "Invalid repeated/nonpositive feed rate"},
      {{"F1 F2"}, "Invalid repeated/nonpositive feed rate"},
      {{"S-1"}, "Invalid repeated/negative spindle speed"},
      {{"S1 S1"}, "Invalid repeated/negative spindle speed"},
      {{"N1.5"}, "Invalid tool/line number"},
      {{"T-1"}, "Invalid tool/line number"},
      {{"M7"}, "Unsupported M command in leveling input"},
      {{"M6"}, "Unsupported M command in leveling input"},
      {{"G0 G1"}, "Multiple motion modes on one line"},
      {{"X1 X2"}, "Repeated G-code axis"},
      {{"A1"}, "Unsupported axis/macro/parameter in leveling input"},
      {{"G21 G90 G1 X40 Y0 Z-1"}, "Cutting coordinate lies outside the measured level map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.back());
    std::string message;
    try {
      // Any std::exception is caught, so only the message is compared; the type of the last case
      // is checked separately below.
      compensate_linear_gcode(c.program, flat(), start_above());
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
  }
  // One byte over the 4096-byte line limit.
  EXPECT_EQ(refusal<std::length_error>([] { compensate_linear_gcode({std::string(4097, ' ')}, flat(), {}); }),
            "G-code line exceeds 4096 bytes");
  // "N1" plus 32 more gives 33 words, which is refused.
  std::string many = "N1";
  for (int i = 0; i < 32; ++i) many += " N1";
  EXPECT_EQ(refusal<std::length_error>([&] { compensate_linear_gcode({many}, flat(), {}); }),
            "Too many G-code words");
  EXPECT_EQ(refusal<std::out_of_range>(
                [] { compensate_linear_gcode({"G21 G90 G1 X-1 Y0 Z-1"}, flat(), start_above()); }),
            "Cutting coordinate lies outside the measured level map");
}

TEST(CompensateLinearGcode, OptionChecks) {
  // Applies one change to default options; the program is {"G21"} unless given.
  const auto bad = [](auto change, Program program = {"G21"}) {
    LevelingOptions options;
    change(options);
    return refusal<std::invalid_argument>([&] { compensate_linear_gcode(program, flat(), options); });
  };
  const std::string message = "Invalid bounded leveling options";
  EXPECT_EQ(bad([](LevelingOptions& o) { o.max_output_lines = 0; }), message);
  EXPECT_EQ(bad([](LevelingOptions& o) { o.max_output_lines = 10000001; }), message);
  EXPECT_EQ(bad([](LevelingOptions& o) { o.max_segment = -1; }), message);
  EXPECT_EQ(bad([](LevelingOptions& o) { o.max_segment = INFINITY; }), message);
  EXPECT_EQ(bad([](LevelingOptions& o) { o.initial_x = NAN; }), message);
  EXPECT_EQ(bad([](LevelingOptions& o) { o.reference_z = INFINITY; }), message);
  EXPECT_EQ(bad([](LevelingOptions& o) { o.z_threshold = NAN; }), message);
  // A limit of 1 cannot hold the two output lines of this program, and it is refused with the
  // options message.
  EXPECT_EQ(bad([](LevelingOptions& o) { o.max_output_lines = 1; }, {"G21", "G90"}), message);
  // A NaN threshold is ignored while the threshold is off, and 10000000 lines is accepted where
  // 10000001 is not; neither call yields a message.
  EXPECT_EQ(bad([](LevelingOptions& o) {
              o.z_threshold = NAN;
              o.z_threshold_enabled = false;
            }),
            "");
  EXPECT_EQ(bad([](LevelingOptions& o) { o.max_output_lines = 10000000; }), "");
}

TEST(CompensateLinearGcode, OutputLineLimits) {
  LevelingOptions options;
  options.z_threshold_enabled = false;
  // The two modal lines use 2 of the 5 allowed lines.
  options.max_output_lines = 5;
  // 3 segments after 2 lines: exactly at the limit.
  EXPECT_EQ(compensate_linear_gcode({"G21", "G90", "G1 X30"}, flat(), options).size(), 5u);
  // 4 segments do not fit: refused before any is generated.
  options.max_segment = 7.5;
  // At 7.5 the 30 mm move needs four pieces, which with the two modal lines makes six.
  EXPECT_EQ(refusal<std::length_error>([&] {
              compensate_linear_gcode({"G21", "G90", "G1 X30"}, flat(), options);
            }),
            "Compensated move exceeds output-line limit");
  // The segment count fits, but the grid crossings add lines.
  options.max_segment = 0;
  options.max_output_lines = 4;
  EXPECT_EQ(refusal<std::length_error>([&] { compensate_linear_gcode({"G21 G90 G1 X15"}, flat(), options); }),
            "Compensated job exceeds output-line limit");
  // Modal lines written ahead of a move count too.
  options.max_output_lines = 3;
  EXPECT_EQ(refusal<std::length_error>(
                [&] { compensate_linear_gcode({"G21 G90 G17 G94 G1 X5"}, flat(), options); }),
            "Compensated job exceeds output-line limit");
}

TEST(CompensateLinearGcode, TinyNegativeNumbersAreWrittenAsPlainZero) {
  // The double nearest -0.0000005 lies just below 0.0000005 in magnitude, so
  // it prints as zero; a minus sign must not come with it, neither in a
  // segment nor in a line passed through above the threshold.
  LevelingOptions segmented;
  segmented.z_threshold_enabled = false;
  LevelingOptions passed;
  // A threshold of -1 leaves Z -0.0000005 above it, so that line is passed through rather than
  // cut.
  passed.z_threshold = -1;
  const struct {
    const char* name;
    LevelingOptions options;
    Program program;
    Program expected;
  } cases[] = {
      {"segment",
       segmented,
       {"G21", "G90", "G1 Z-0.0000005"},
       {"G21", "G90", "G1 X0.000000 Y0.000000 Z0.000000"}},
      {"pass-through", passed, {"G21", "G90", "G0 Z-0.0000005"}, {"G21", "G90", "G0 Z0.000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compensate_linear_gcode(c.program, flat(), c.options), c.expected);
  }
}

TEST(CompensateLinearGcode, LargeGridVisitsOnlyCrossedLines) {
  // A 4096-column map and many short moves: each move must cost its own
  // crossings, not the whole grid (this would take minutes otherwise).
  const LevelMap map(2, 4096, 0, 0, 1, 1, std::vector<double>(2 * 4096, 0.5));
  Program program{"G21", "G90", "G1 X0 Y0"};
  // i % 4000 keeps every X below 4000, inside the 4096-column map, which has step 1 and ends at
  // X4095.
  for (int i = 1; i <= 20000; ++i) program.push_back("X" + std::to_string(i % 4000) + ".5");
  LevelingOptions options;
  options.z_threshold_enabled = false;
  const Program out = compensate_linear_gcode(program, map, options);
  EXPECT_EQ(out[2], "G1 X0.000000 Y0.000000 Z0.500000");
  // The 1.5 mm move is cut at its midpoint 0.75 and at grid line X1; Z is 0 plus the uniform
  // height 0.5.
  EXPECT_EQ(out[3], "G1 X0.750000 Y0.000000 Z0.500000");
  EXPECT_EQ(out[4], "G1 X1.000000 Y0.000000 Z0.500000");
  EXPECT_EQ(out[5], "G1 X1.500000 Y0.000000 Z0.500000");
}

}  // namespace
}  // namespace plintera::driver
