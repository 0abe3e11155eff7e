/*
 * Tests the static CncCommandBuilder helpers, each of which turns numbers or a short axis string
 * into GRBL command text and returns an empty string when it refuses the input. Jog, probe and
 * set-zero builders each have a matching validity check, and the tests hold that check and builder
 * agree case by case. Number formatting is compared against the C library's own printf output,
 * while the jog's text must read back as the same float through strtof. The last tests pin the
 * exact spelling that the laser on/off and alarm-clearing classifiers accept.
 */
#include "controller/command_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

// Non-finite inputs used to show that jog and probe settings are refused.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Formats one value with a C format string as the reference text; a 512-byte buffer holds even
// "%f" of the largest float, which is 39 integer digits plus ".000000".
std::string Printf(const char* format, double value) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// An axis whose distance is zero, including -0.0, is left out of the jog, so an all-zero jog is
// just "$J=G91 F500\n"; {10, 0, -0.5, 1000} drops Y and gives "X10 Z-0.5".
TEST(CncCommandBuilder, JogTexts) {
  struct Case {
    float x, y, z;
    int feed;
    std::string expected;
  } const cases[] = {
      {0, 0, 0, 500, "$J=G91 F500\n"},
      {10, 0, -0.5f, 1000, "$J=G91 X10 Z-0.5 F1000\n"},
      {0, -1.25f, 0, 1, "$J=G91 Y-1.25 F1\n"},
      // GRBL reads an exponent as a word of its own (error:20), and "%g"
      // would round 123456.7 to 123457.
      {0.1f, 123456.7f, 1e-5f, 300, "$J=G91 X0.1 Y123456.7 Z0.00001 F300\n"},
      {-0.0f, 1e7f, 0, 20, "$J=G91 Y10000000 F20\n"},
      {0, 0, -0.004f, 600, "$J=G91 Z-0.004 F600\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case must first pass IsValidJog, so its expected text can never be the empty refusal.
    ASSERT_TRUE(CncCommandBuilder::IsValidJog(c.x, c.y, c.z, c.feed));
    EXPECT_EQ(CncCommandBuilder::BuildJogCommand(c.x, c.y, c.z, c.feed), c.expected);
  }
}

// A jog needs finite distances and a feed above zero; a refused jog builds to the empty string,
// and int's minimum is included as a feed case.
TEST(CncCommandBuilder, JogRefusesNonFiniteDistancesAndFeedsNotAboveZero) {
  struct Case {
    float x, y, z;
    int feed;
  } cases[] = {
      {kNaN, 0, 0, 100}, {0, kInf, 0, 100}, {0, 0, -kInf, 100},
      {1, 0, 0, 0},      {1, 0, 0, -5},     {0, 0, 0, std::numeric_limits<int>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " " << c.z << " F" << c.feed);
    EXPECT_FALSE(CncCommandBuilder::IsValidJog(c.x, c.y, c.z, c.feed));
    EXPECT_EQ(CncCommandBuilder::BuildJogCommand(c.x, c.y, c.z, c.feed), "");
  }
}

// The frame's and the probe's numbers read exactly as the C locale's "%f"
// and "%.3f" write them; a jog's distance is plain decimal text (digits, a
// sign, one point: what GRBL reads as a number) that reads back as the same
// float, whatever its magnitude.
TEST(CncCommandBuilder, NumbersMatchCLocalePrintf) {
  // The values run from the smallest subnormal float up to float's maximum and include halfway
  // values like 123456.5 that a short "%g" would round.
  const float values[] = {1.0f,
                          0.5f,
                          -1.25f,
                          0.1f,
                          1.0f / 3.0f,
                          123456.5f,
                          999999.5f,
                          1e-4f,
                          1.5e-5f,
                          -2e10f,
                          3.25e-38f,
                          1e-45f,
                          33.3335f,
                          2.0005f,
                          -0.0004f,
                          16777216.0f,
                          std::numeric_limits<float>::max()};
  for (const float v : values) {
    SCOPED_TRACE(Printf("%.9g", v));
    // Only X is set and the feed is 1, so the text is exactly "$J=G91 X" + number + " F1\n".
    const std::string jog = CncCommandBuilder::BuildJogCommand(v, 0, 0, 1);
    ASSERT_EQ(jog.rfind("$J=G91 X", 0), 0u) << jog;
    ASSERT_EQ(jog.substr(jog.size() - 4), " F1\n") << jog;
    // 8 characters of "$J=G91 X" plus 4 of " F1\n" come off; for "$J=G91 X0.5 F1\n" (15
    // characters) this leaves the 3 characters "0.5".
    const std::string number = jog.substr(8, jog.size() - 12);
    EXPECT_EQ(number.find_first_not_of("-0123456789."), std::string::npos) << number;
    EXPECT_LE(std::count(number.begin(), number.end(), '.'), 1) << number;
    // An exact float comparison: the decimal text must round-trip to the same value, not just to a
    // nearby one.
    EXPECT_EQ(std::strtof(number.c_str(), nullptr), v) << number;
    const auto frame = CncCommandBuilder::BuildFrameCommands(v, 0, 0, 0);
    // Element 1 is the first corner move, here (v, 0), after the leading "G90\n".
    EXPECT_EQ(frame[1], "G0 X" + Printf("%f", v) + " Y0.000000\n");
    // Only positive values are probed, since a plate of zero or less is invalid.
    if (v > 0) {
      EXPECT_EQ(CncCommandBuilder::BuildZProbeCommand(v, v), "G21\nG91\nG38.2 Z-" + Printf("%.3f", v) +
                                                                 " F100\nG0 Z1\nG38.2 Z-2 F10\nG10 P0 L20 Z" +
                                                                 Printf("%.3f", v) + "\nG0 Z5\nG90\n");
    }
  }
}

TEST(CncCommandBuilder, ZProbeBlock) {
  // The travel goes into the fast G38.2 probe and the plate thickness into G10 L20, both with
  // three decimals; the block switches to mm and relative moves, backs off 1, probes again slowly
  // over 2 at F10, lifts 5 and returns to absolute.
  EXPECT_EQ(CncCommandBuilder::BuildZProbeCommand(15, 20),
            "G21\nG91\nG38.2 Z-20.000 F100\nG0 Z1\nG38.2 Z-2 F10\nG10 P0 L20 Z15.000\nG0 Z5\nG90\n");
  EXPECT_EQ(CncCommandBuilder::BuildZProbeCommand(19.5f, 30),
            "G21\nG91\nG38.2 Z-30.000 F100\nG0 Z1\nG38.2 Z-2 F10\nG10 P0 L20 Z19.500\nG0 Z5\nG90\n");

  struct Case {
    float plate, travel;
    bool valid;
  } cases[] = {{15, 20, true},    {0.001f, 1e6f, true}, {0, 20, false},    {15, -1, false},
               {kNaN, 20, false}, {15, kInf, false},    {-kInf, 1, false}, {15, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.plate << " " << c.travel);
    EXPECT_EQ(CncCommandBuilder::IsValidZProbeSettings(c.plate, c.travel), c.valid);
  }
}

TEST(CncCommandBuilder, FrameLines) {
  // The arguments read as x-min, x-max, y-min, y-max: the five moves trace the rectangle's corners
  // and close back on the first.
  EXPECT_EQ(CncCommandBuilder::BuildFrameCommands(0, 100, 0, 50),
            (std::vector<std::string>{"G90\n", "G0 X0.000000 Y0.000000\n", "G0 X100.000000 Y0.000000\n",
                                      "G0 X100.000000 Y50.000000\n", "G0 X0.000000 Y50.000000\n",
                                      "G0 X0.000000 Y0.000000\n"}));
  EXPECT_EQ(CncCommandBuilder::BuildFrameCommands(-3, 12.5f, -0.25f, 7),
            (std::vector<std::string>{"G90\n", "G0 X-3.000000 Y-0.250000\n", "G0 X12.500000 Y-0.250000\n",
                                      "G0 X12.500000 Y7.000000\n", "G0 X-3.000000 Y7.000000\n",
                                      "G0 X-3.000000 Y-0.250000\n"}));
}

// Only the exact uppercase strings "ALL", "XY", "X", "Y" and "Z" are accepted; one holding a
// newline and further G-code is refused, so the command stays one line.
TEST(CncCommandBuilder, SetZeroAcceptsOnlyTheFacadeAxes) {
  struct Case {
    std::string axes;
    std::string expected;  // empty: refused
  } cases[] = {
      {"ALL", "G10 P0 L20 X0 Y0 Z0\n"},
      {"XY", "G10 P0 L20 X0 Y0\n"},
      {"X", "G10 P0 L20 X0\n"},
      {"Y", "G10 P0 L20 Y0\n"},
      {"Z", "G10 P0 L20 Z0\n"},
      {"xy", ""},
      {"all", ""},
      {"", ""},
      {"XZ", ""},
      {"Z\nM3 S24000\nG0 X", ""},
      {"X~", ""},
      {"Z ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axes);
    // The check must agree with whether the builder returns text.
    EXPECT_EQ(CncCommandBuilder::IsSetZeroAxes(c.axes), !c.expected.empty());
    EXPECT_EQ(CncCommandBuilder::BuildSetZeroCommand(c.axes), c.expected);
  }
}

// Spindle speed is clamped into 0..24000 and laser power into 0..1000, with int's extremes
// included.
TEST(CncCommandBuilder, SpindleAndLaser) {
  struct Case {
    std::string built;
    std::string expected;
  } cases[] = {
      {CncCommandBuilder::BuildSpindleOnCommand(30000), "M3 S24000\n"},
      {CncCommandBuilder::BuildSpindleOnCommand(24000), "M3 S24000\n"},
      {CncCommandBuilder::BuildSpindleOnCommand(12000), "M3 S12000\n"},
      {CncCommandBuilder::BuildSpindleOnCommand(-1), "M3 S0\n"},
      {CncCommandBuilder::BuildSpindleOnCommand(std::numeric_limits<int>::min()), "M3 S0\n"},
      {CncCommandBuilder::BuildSpindleOffCommand(), "M5\n"},
      {CncCommandBuilder::BuildLaserOnCommand(-5), "M4 S0\n"},
      {CncCommandBuilder::BuildLaserOnCommand(1500), "M4 S1000\n"},
      {CncCommandBuilder::BuildLaserOnCommand(250), "M4 S250\n"},
      {CncCommandBuilder::BuildLaserOnCommand(std::numeric_limits<int>::max()), "M4 S1000\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);

  // Laser-on needs an uppercase "M4 S" prefix with the space; laser-off is bare "M5" with at most
  // one "\n", so "M5\r\n" and "M5 S0\n" do not count.
  struct Classify {
    std::string line;
    bool on, off;
  } lines[] = {
      {"M4 S0\n", true, false},    {"M4 S1000", true, false}, {"M4S100\n", false, false},
      {"m4 s100\n", false, false}, {"M5", false, true},       {"M5\n", false, true},
      {"M5\r\n", false, false},    {"M5 S0\n", false, false}, {"M3 S100\n", false, false},
      {"", false, false},
  };
  for (const auto& c : lines) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CncCommandBuilder::IsLaserOnCommand(c.line), c.on);
    EXPECT_EQ(CncCommandBuilder::IsLaserOffCommand(c.line), c.off);
  }
}

// The firmware reads "$X" and "$H" in either case; any other "$" line, and
// a G-code line, leaves an alarm standing.
TEST(CncCommandBuilder, LinesThatLeaveAnAlarm) {
  // Only "$X" or "$H", in either case, with at most one trailing "\n" count; "\r\n" does not.
  struct Case {
    std::string line;
    bool leaves;
  } cases[] = {
      {"$X", true},     {"$X\n", true},   {"$x\n", true},  {"$H\n", true},    {"$h", true},
      {"$HX\n", false}, {"$XX\n", false}, {"$G\n", false}, {"$\n", false},    {"X\n", false},
      {"G90\n", false}, {"", false},      {"\n", false},   {"$X\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CncCommandBuilder::LeavesAlarm(c.line), c.leaves);
  }
}

}  // namespace
