/*
 * Tests how machining bodies are wrapped for a firmware tool magazine. classify_tool_command must
 * recognise the $KNIFE_RELEASE and $KNIFE_REPL=#n controls. compose_single, compose_dual and
 * compose_selected place bodies between a header that selects a slot and a closing block. Golden
 * texts fix the exact output: the first slot selects tool #5 with G21, a Z work offset and G54,
 * and the second selects tool #6 with moves to X0 Y0 and Z0. The closing stops the spindle,
 * releases the knife and ends with M30. Refusals are compared as std::invalid_argument messages
 * through refusal.
 */
#include "gcode/tool_magazine.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "gcode/refusal.h"

namespace plintera::driver {
namespace {

using testing::refusal;

constexpr const char* kToolFiveHeader =
    "; === FIRMWARE TOOL MAGAZINE ===\n; Select tool #5\n$KNIFE_REPL=#5\nG21\nG10 L2 P1 Z-72.000\nG54\nG90\n";
// When the second slot follows a first body, it gets the "TOOL CHANGE" banner instead of this one;
// the lines after the banner match.
constexpr const char* kToolSixHeader =
    "; === FIRMWARE TOOL MAGAZINE ===\n; Select tool #6\n$KNIFE_REPL=#6\nG90\nG0 X0.000 Y0.00\nG0 Z0\n";
constexpr const char* kClosing = "M5\n$KNIFE_RELEASE\nM30\n";
constexpr const char* kHasControls = "Python machining body already contains $KNIFE controls";

// A slot holding only blanks or tabs counts as not configured in every compose call.
ToolMagazineConfiguration slots(std::string first, std::string second) {
  return {std::move(first), std::move(second)};
}

// Matching ignores case, spaces inside the command, outer whitespace, control bytes and ; or (
// comments. The name must match exactly, and a select needs '#' followed by decimal digits only,
// leading zeros allowed.
TEST(ClassifyToolCommand, Table) {
  const struct {
    std::string line;
    int expected;
  } cases[] = {
      {"$KNIFE_RELEASE", kToolRelease},
      {"  $KNIFE_RELEASE\r\n", kToolRelease},
      {"$knife_release", kToolRelease},
      {"$ KNIFE _RELEASE", kToolRelease},
      {"$KNIFE_RELEASEX", kOrdinaryLine},
      {"$KNIFE_RELEAS", kOrdinaryLine},
      {"$KNIFE_REPL=#5", kToolSelect},
      {"$knife_repl = # 12", kToolSelect},
      {"$KNIFE_REPL=#0000000000000000000123", kToolSelect},
      {"$KNIFE_REPL=#", kOrdinaryLine},
      {"$KNIFE_REPL=#5A", kOrdinaryLine},
      {"$KNIFE_REPL=#-5", kOrdinaryLine},
      {"", kOrdinaryLine},
      {" \t\r\n", kOrdinaryLine},
      {"G1 X1", kOrdinaryLine},
      // The firmware drops control bytes and comments before it reads a line.
      {"$KNIFE_RELEASE;", kToolRelease},
      {"\v$KNIFE_RELEASE", kToolRelease},
      {"$KNIFE_RELEASE\f", kToolRelease},
      {"$KNIFE_REPL=#5 (slot five)", kToolSelect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(classify_tool_command(c.line), c.expected);
  }
}

TEST(ComposeSingle, GoldenTexts) {
  const auto config = slots("A", "");
  // Each body line is followed by LF, so a body ending in a newline leaves one empty line before
  // the closing.
  EXPECT_EQ(compose_single("G1 X1", config), std::string(kToolFiveHeader) + "G1 X1\n" + kClosing);
  EXPECT_EQ(compose_single("G1 X1\n", config), std::string(kToolFiveHeader) + "G1 X1\n\n" + kClosing);
  // An empty or all-whitespace body adds no lines at all.
  EXPECT_EQ(compose_single("", config), std::string(kToolFiveHeader) + kClosing);
  EXPECT_EQ(compose_single(" \t\r\n\v\f", config), std::string(kToolFiveHeader) + kClosing);
  // A second slot of blanks only counts as not configured.
  EXPECT_EQ(compose_single("G1 X1", slots("A", "   ")), std::string(kToolFiveHeader) + "G1 X1\n" + kClosing);
}

TEST(ComposeDual, GoldenLayout) {
  // The first body's M30 line and the second body's "N100 M2" are dropped, CRLF becomes LF, and
  // the first body closes with M5 before the change to tool #6.
  const std::string got = compose_dual("G1 X1\nM30\n", "G1 Y2\r\nN100 M2", slots("A", "B"));
  EXPECT_EQ(got,
            "; === FIRMWARE TOOL MAGAZINE ===\n"
            "; Select tool #5\n"
            "$KNIFE_REPL=#5\n"
            "G21\n"
            "G10 L2 P1 Z-72.000\n"
            "G54\n"
            "G90\n"
            "G1 X1\n"
            "\n"
            "M5\n"
            "; === FIRMWARE TOOL CHANGE ===\n"
            "$KNIFE_REPL=#6\n"
            "G90\n"
            "G0 X0.000 Y0.00\n"
            "G0 Z0\n"
            "G1 Y2\n"
            "M5\n"
            "$KNIFE_RELEASE\n"
            "M30\n");
}

TEST(ComposeSelected, ChoosesHeaderBySlot) {
  // Identity 2 needs only the second slot and uses the tool #6 header; identity 1 needs only the
  // first.
  EXPECT_EQ(compose_selected("G1 X1", slots("", "B"), 2), std::string(kToolSixHeader) + "G1 X1\n" + kClosing);
  EXPECT_EQ(compose_selected("G1 X1", slots("A", ""), 1),
            std::string(kToolFiveHeader) + "G1 X1\n" + kClosing);
}

TEST(StripProgramEnd, BodyLinesThroughComposeSingle) {
  // strip_program_end is file-local; its behaviour shows between the header and
  // the closing block of compose_single.
  const struct {
    std::string body;
    std::string middle;
  } cases[] = {
      {"M2", ""},
      {"m30", ""},
      {"M02 ; end", ""},
      {"M30(end)", ""},
      {"N40 M30", ""},
      {"n7m2", ""},
      {"  M2.5  ", ""},
      {"\tM30\t", ""},
      {"M20", "M20\n"},
      {"M300", "M300\n"},
      {"M2X", "M2X\n"},
      {"M2_", "M2_\n"},
      {"M0", "M0\n"},
      {"M5", "M5\n"},
      {"N100", "N100\n"},
      {"N M30", "N M30\n"},
      {"G1 X1 M30", "G1 X1 M30\n"},
      // The firmware reads the code's number: these end a program on it too.
      {"M 30", ""},
      {"M002", ""},
      {"M030", ""},
      {"N40 M+2", ""},
      {"M30.0 (end)", ""},
      {"$KNIFE_REPL=#", "$KNIFE_REPL=#\n"},
      {"a\r\nb\rc\nd\ve\ff", "a\nb\nc\nd\ne\nf\n"},
      {"a\n\r", "a\n\n\n"},
      {"  G1 X1  \r\n", "  G1 X1  \n\n"},
      {"G1 X1\nM30\nG1 X2", "G1 X1\nG1 X2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The expected text is the tool #5 header, the kept lines and the closing block.
    EXPECT_EQ(compose_single(c.body, slots("A", "")), std::string(kToolFiveHeader) + c.middle + kClosing);
  }
}

TEST(Compose, Refusals) {
  using R = std::invalid_argument;
  // Order of checks: identity range first, then the first slot before the second, then slot
  // configuration, and only then the body's $KNIFE controls. So a body with controls still gets a
  // slot message when slots are wrong.
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"single without first", [] { compose_single("G1", slots(" ", "")); },
       "Single-tool job requires first_tool_slot"},
      {"single first checked before second", [] { compose_single("G1", slots("", "B")); },
       "Single-tool job requires first_tool_slot"},
      {"single with second", [] { compose_single("G1", slots("A", "B")); },
       "Second slot is configured but only one machining body was supplied"},
      {"single slots before body", [] { compose_single("$KNIFE_RELEASE", slots("A", "B")); },
       "Second slot is configured but only one machining body was supplied"},
      {"single body release", [] { compose_single("G1\n$KNIFE_RELEASE\nG2", slots("A", "")); }, kHasControls},
      {"single body select", [] { compose_single("$knife_repl=#3", slots("A", "")); }, kHasControls},
      {"dual tab first slot", [] { compose_dual("G1", "G1", slots("\t", "B")); },
       "Dual-tool job requires both tool slots"},
      {"dual missing second", [] { compose_dual("$KNIFE_RELEASE", "G1", slots("A", "")); },
       "Dual-tool job requires both tool slots"},
      {"dual first body", [] { compose_dual("$KNIFE_RELEASE", "G1", slots("A", "B")); }, kHasControls},
      {"dual second body", [] { compose_dual("G1", "$KNIFE_REPL=#6", slots("A", "B")); }, kHasControls},
      {"selected identity 0", [] { compose_selected("G1", slots("A", "B"), 0); },
       "Tool identity must be 1 or 2"},
      {"selected identity 3", [] { compose_selected("G1", slots("", ""), 3); },
       "Tool identity must be 1 or 2"},
      {"selected missing first", [] { compose_selected("G1", slots("", "B"), 1); },
       "Missing slot for selected cutter"},
      {"selected missing second", [] { compose_selected("$KNIFE_RELEASE", slots("A", ""), 2); },
       "Missing slot for selected cutter"},
      {"selected body", [] { compose_selected("$KNIFE_RELEASE", slots("", "B"), 2); }, kHasControls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // refusal also records a failure when the exception is not std::invalid_argument.
    EXPECT_EQ(refusal<R>(c.call), c.message);
  }
}

}  // namespace
}  // namespace plintera::driver
