/*
 * Tests the G-code parser: how PrepareCommand strips comments and trims, how Parse numbers kept
 * commands and tracks X/Y bounds, whether the memory and stream ReadLines overloads and Parse
 * agree, and how SourceLine maps a kept-command index back to a source line. ParseText and
 * Commands are shared helpers: the first parses a string with both flags on, the second reduces a
 * result to its command texts. Each check builds a fresh istringstream because reading consumes
 * the stream.
 */
#include "controller/gcode_parser.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The third argument turns preparation on; the test that passes false keeps comments.
GCodeParseResult ParseText(const std::string& text) {
  std::istringstream in(text);
  return GCodeParser::Parse(in, true, true);
}

// Drops line, status and timing so expectations compare command text alone.
std::vector<std::string> Commands(const GCodeParseResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.commands) out.push_back(c.command);
  return out;
}

TEST(GCodeParserPrepare, CommentAndTrimRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"(only a comment)", ""},
      {";note", ""},
      {"G1 X1 ; fast", "G1 X1"},
      {"G1 (a ; b) X2", "G1  X2"},           // ';' inside parentheses keeps the walk going
      {"G1 ((nested) still) X3", "G1  X3"},  // nested parentheses removed whole
      {"G1 X1 (unclosed", "G1 X1"},          // unclosed '(' drops the rest
      {"G1 X1 ) Y2", "G1 X1 ) Y2"},          // stray ')' is an ordinary byte
      {"g1 x1 (move) y2", "g1 x1  y2"},      // two blanks stay, case stays
      {" \t G1 X1 \r\n", "G1 X1"},
      {"\r\t", ""},
      {"G1\tX1", "G1\tX1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string prepared = GCodeParser::PrepareCommand(c.in);
    EXPECT_EQ(prepared, c.out);
    // Feeding the output back in must not change it, so preparation is idempotent.
    EXPECT_EQ(GCodeParser::PrepareCommand(prepared), prepared);  // stable
  }
}

// With no moves the bounds keep their start values, min 999999 and max -999999, so min stays above
// max.
TEST(GCodeParserParse, EmptyInputKeepsStartBounds) {
  const auto r = ParseText("");
  EXPECT_TRUE(r.commands.empty());
  EXPECT_FALSE(r.has_bounds);
  EXPECT_EQ(r.min_x, 999999.0f);
  EXPECT_EQ(r.max_x, -999999.0f);
  EXPECT_EQ(r.min_y, 999999.0f);
  EXPECT_EQ(r.max_y, -999999.0f);
}

TEST(GCodeParserParse, NumberingCountsKeptLinesOnly) {
  const auto r = ParseText("%\n(header)\nG0 X1\n\n  ; note\nG0 Y2\n%\n");
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(r.commands[0].line, 1);
  EXPECT_EQ(r.commands[1].line, 2);
  EXPECT_EQ(r.commands[0].status, "Pending");
  EXPECT_TRUE(r.commands[0].response.empty());
  EXPECT_EQ(r.commands[0].estimated_seconds, 0.0);
}

TEST(GCodeParserParse, CrLfAndFinalLineWithoutTerminator) {
  EXPECT_EQ(Commands(ParseText("G1 X1\r\nG1 Y2\r\n")), Commands(ParseText("G1 X1\nG1 Y2")));
  EXPECT_EQ(Commands(ParseText("G1 X1\nG1 Y2")), (std::vector<std::string>{"G1 X1", "G1 Y2"}));
}

// Position starts at zero on both axes, so an X-only program still records Y = 0. The start point
// itself is never added: after G91, X10 twice gives X from 10 to 20, not from 0. In the arc case,
// G2 ends at (1,1), then the relative G0 Y-3 moves to (1,-2), so Y spans -2 to 1.
TEST(GCodeParserParse, BoundsFollowDistanceMode) {
  struct Case {
    const char* program;
    bool has_bounds;
    float min_x, max_x, min_y, max_y;
  } cases[] = {
      {"G91\nG0 X10\nG0 X10\n", true, 10, 20, 0, 0},
      {"G0 Y5\n", true, 0, 0, 5, 5},
      {"G0 x12.5\n", true, 12.5f, 12.5f, 0, 0},
      {"$X\n", false, 999999, -999999, 999999, -999999},
      {"G91 G90 X3\nX-2\n", true, -2, 3, 0, 0},                 // both modes on a line: absolute
      {"G0 X 4\nG0 X+1.5e1\n", true, 4, 15, 0, 0},              // blanks and exponent
      {"G0 X1e99\n", false, 999999, -999999, 999999, -999999},  // overflow is no value
      {"G0 X-.5 Y.25\n", true, -0.5f, -0.5f, 0.25f, 0.25f},
      {"G2 X1 Y1 I5 J5\nG91\nG0 Y-3\n", true, 1, 1, -2, 1},  // arcs count end points
      {"G0 Xinf\nG0 X+-2\n", false, 999999, -999999, 999999, -999999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto r = ParseText(c.program);
    EXPECT_EQ(r.has_bounds, c.has_bounds);
    EXPECT_FLOAT_EQ(r.min_x, c.min_x);
    EXPECT_FLOAT_EQ(r.max_x, c.max_x);
    EXPECT_FLOAT_EQ(r.min_y, c.min_y);
    EXPECT_FLOAT_EQ(r.max_y, c.max_y);
  }
}

TEST(GCodeParserReadLines, MemoryAndStreamReadersKeepTheSameLines) {
  // The inputs cover a lone CR, an embedded NUL (the explicit length 12 keeps it), an unterminated
  // last line and a parenthesis that crosses lines.
  const std::string texts[] = {
      "",
      "\n",
      "\n\n",
      "G0\n",
      "G0",
      "G0\r\r\nG1\r",
      std::string("G0 X1\0Y2\nG1", 12),
      "  (c)\n\t%x\nM3 ; on\n",
      "a\nb\n\n c \r\n",
      "G1 (open\nG2 ) Y3\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // Every pairing of skip and prepare must give the same lines from both readers. Parse must
    // also yield exactly those lines as command text.
    for (const bool skip : {false, true}) {
      for (const bool prepare : {false, true}) {
        std::vector<std::string> from_stream;
        std::vector<std::string> from_memory;
        std::istringstream in(text);
        GCodeParser::ReadLines(in, skip, prepare, [&](std::string_view l) { from_stream.emplace_back(l); });
        GCodeParser::ReadLines(std::string_view(text), skip, prepare,
                               [&](std::string_view l) { from_memory.emplace_back(l); });
        EXPECT_EQ(from_memory, from_stream);
        std::istringstream again(text);
        EXPECT_EQ(Commands(GCodeParser::Parse(again, skip, prepare)), from_stream);
      }
    }
  }
}

TEST(GCodeParserParse, WithoutPreparationKeepsCommentsButDropsLeadingBlanks) {
  std::istringstream in("  G1 X1 (c)\n\n%\n");
  // Preparation is off, so "(c)" stays, but the leading blanks and the empty line are still
  // dropped.
  const auto r = GCodeParser::Parse(in, true, false);
  EXPECT_EQ(Commands(r), (std::vector<std::string>{"G1 X1 (c)", "%"}));
}

}  // namespace

namespace {

// A kept line is found by its number in the source, as an editor shows it.
TEST(GCodeParserSourceLine, CountsEveryLineOfTheSource) {
  const std::string source = "; header\r\n\nG21\n  (comment only)\n%\nG0 X1 ; rapid\r\nG1 X2";
  const struct {
    std::size_t kept;
    std::size_t number;
    const char* text;
  } cases[] = {{0, 3, "G21"}, {1, 6, "G0 X1 ; rapid"}, {2, 7, "G1 X2"}, {3, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    std::istringstream in(source);
    // Starting from "stale" shows that every call overwrites the output text.
    std::string text = "stale";
    EXPECT_EQ(GCodeParser::SourceLine(in, true, true, c.kept, text), c.number);
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
