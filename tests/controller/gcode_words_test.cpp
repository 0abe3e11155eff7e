#include "controller/gcode_words.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The G and M codes of a block with their hundredths: "G28.10 M8".
std::string Codes(const GrblBlock& block) {
  std::string out;
  for (const auto& w : block.words()) {
    if (w.letter != 'G' && w.letter != 'M') continue;
    if (!out.empty()) out += ' ';
    out += w.letter + std::to_string(w.whole);
    if (w.hundredths != 0) out += (w.hundredths < 10 ? ".0" : ".") + std::to_string(w.hundredths);
  }
  return out;
}

// Each row as the GRBL 1.1h core answered the line (error 0 is "ok"); rows
// marked otherwise depend on a choice or on the core's state.
TEST(GrblBlock, NumberFormsAndRefusals) {
  using K = GrblLineKind;
  struct Case {
    std::string line;
    K kind;
    int error;
    std::string codes;
    unsigned axes;
  } cases[] = {
      // A code is the number's whole part and hundredths, whatever its spelling.
      {"M8.", K::kBlock, 0, "M8", 0},
      {"M3.0 S1000", K::kBlock, 0, "M3", 0},
      {"G28.0", K::kBlock, 0, "G28", 0},
      {"g0 x1", K::kBlock, 0, "G0", 1},
      {"G 28", K::kBlock, 0, "G28", 0},
      {"G028", K::kBlock, 0, "G28", 0},
      {"m 08\n", K::kBlock, 0, "M8", 0},
      {"M-0", K::kBlock, 0, "M0", 0},
      {"M8.004", K::kBlock, 0, "M8", 0},
      {"G1. F100", K::kBlock, 0, "G1", 0},
      {"G91.0", K::kBlock, 0, "G91", 0},
      {"G91.1", K::kBlock, 0, "G91.10", 0},
      {"G28.1", K::kBlock, 0, "G28.10", 0},
      {"G30.1", K::kBlock, 0, "G30.10", 0},
      {"G92.1", K::kBlock, 0, "G92.10", 0},
      {"G38.2 Z-1 F10", K::kBlock, 0, "G38.20", 4},
      {"G49.5", K::kBlock, 0, "G49.50", 0},
      {"G43.1 Z1", K::kBlock, 0, "G43.10", 4},
      {"G4.0 P0", K::kBlock, 0, "G4", 0},
      // The code is kept in 8 bits and the hundredths in 16, both wrapping.
      {"M16392", K::kBlock, 0, "M8", 0},
      {"G16384 X0.5", K::kBlock, 0, "G0", 1},
      {"G256", K::kBlock, 23, "G0.25600", 0},
      {"M259", K::kBlock, 23, "M3.25600", 0},
      {"G-1", K::kBlock, 20, "G255.39936", 0},
      // Blanks, "/", comments and case.
      {"M3 ; M8", K::kBlock, 0, "M3", 0},
      // A tab is a control character: dropped wherever it stands.
      {"G0\tX1", K::kBlock, 0, "G0", 1},
      {"M\t8", K::kBlock, 0, "M8", 0},
      {"G0 X1\t0", K::kBlock, 0, "G0", 1},
      {"M8 (c) M9", K::kBlock, 21, "M8 M9", 0},
      {"M3 (a (b) M8)", K::kBlock, 1, "M3 M8", 0},
      {"G90 / M8", K::kBlock, 0, "G90 M8", 0},
      {"G0 X.5", K::kBlock, 0, "G0", 1},
      {"G0 X+0.5", K::kBlock, 0, "G0", 1},
      // Refused in every state.
      {"M8.5", K::kBlock, 23, "M8.50", 0},
      {"M8.005", K::kBlock, 23, "M8.01", 0},
      {"G0.5", K::kBlock, 23, "G0.50", 0},
      {"G90.1", K::kBlock, 20, "G90.10", 0},
      {"G43", K::kBlock, 20, "G43", 0},
      {"G38.6 X1", K::kBlock, 20, "G38.60", 1},
      {"A1", K::kBlock, 20, "", 0},
      {"G0 X.", K::kBlock, 2, "G0", 0},
      {"G0 X-", K::kBlock, 2, "G0", 0},
      {"G0 X1.2.3", K::kBlock, 1, "G0", 1},
      {"G1 X1 F0", K::kBlock, 22, "G1", 1},
      {"I1", K::kBlock, 36, "", 0},
      {"G0 X0 R1", K::kBlock, 36, "G0", 1},
      {"S100 P1", K::kBlock, 36, "", 0},
      {"G2 X1 R1 I1 F100", K::kBlock, 36, "G2", 1},
      {"G4", K::kBlock, 28, "G4", 0},
      {"G10 X1", K::kBlock, 28, "G10", 1},
      {"G10 L2 P7 X1", K::kBlock, 29, "G10", 1},
      {"G92", K::kBlock, 26, "G92", 0},
      {"G80 X1", K::kBlock, 31, "G80", 1},
      {"G2 F100", K::kBlock, 26, "G2", 0},
      {"G43.1 X1", K::kBlock, 37, "G43.10", 1},
      {"N10000001 G0", K::kBlock, 27, "G0", 0},
      {"T256", K::kBlock, 38, "", 0},
      {"S-1", K::kBlock, 4, "", 0},
      {"X1 X2", K::kBlock, 25, "", 1},
      {"G0 G1", K::kBlock, 24, "G0 G1", 0},
      {"G53 G2 X1 I1 F100", K::kBlock, 30, "G53 G2", 1},
      {"G28.2", K::kBlock, 20, "G28.20", 0},
      {"M3 M5", K::kBlock, 21, "M3 M5", 0},
      {"G21 G20 X0", K::kBlock, 21, "G21 G20", 1},
      {"G28 G0 X1", K::kBlock, 24, "G28 G0", 1},
      {"G0 $X", K::kBlock, 1, "G0", 0},
      {std::string(80, '0') + "G0", K::kBlock, 11, "", 0},
      // The P of G10 and its L wrap to 8 bits as well; N overflows to negative.
      {"G10 L2 P256 X0", K::kBlock, 0, "G10", 1},
      {"G10 L258 P1 X0", K::kBlock, 0, "G10", 1},
      {"N99999999999 M8", K::kBlock, 0, "M8", 0},
      // Mist coolant is a build option (the core has it off and answers 20);
      // a machine may take it, so it reads as taken.
      {"M7", K::kBlock, 0, "M7", 0},
      // Jogs: words after "$J=", no modal command but distance, units and G53.
      {"$J=X0.5 F100", K::kJog, 0, "", 1},
      {"$j = g91 x1 f100", K::kJog, 0, "G91", 1},
      {"$J=X1", K::kJog, 22, "", 1},
      {"$J=M3 X1 F100", K::kJog, 16, "M3", 1},
      {"$J=X0 S1 F100", K::kJog, 36, "", 1},
      {"$JX1F100", K::kJog, 3, "", 0},
      // Lines that are no block.
      {"$X", K::kSystem, 0, "", 0},
      {"$n0=m8", K::kSystem, 0, "", 0},
      {"", K::kEmpty, 0, "", 0},
      {" (only a comment) ", K::kEmpty, 0, "", 0},
      {"; M8", K::kEmpty, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const GrblBlock block = GrblBlock::Read(c.line);
    EXPECT_EQ(block.kind(), c.kind);
    EXPECT_EQ(block.error(), c.error);
    EXPECT_EQ(Codes(block), c.codes);
    EXPECT_EQ(block.axis_words(), c.axes);
  }
}

TEST(GrblBlock, QueriesAndBufferText) {
  const GrblBlock block = GrblBlock::Read("n10 g0?1 x1.5 (a note) Y-2 m08 ; G28");
  EXPECT_EQ(block.text(), "N10G01X1.5Y-2M08");
  EXPECT_FALSE(block.refused());
  EXPECT_TRUE(block.HasG(1));
  EXPECT_FALSE(block.HasG(0));
  EXPECT_FALSE(block.HasG(28));
  EXPECT_TRUE(block.HasM(8));
  EXPECT_TRUE(block.Has('N'));
  ASSERT_NE(block.Find('X'), nullptr);
  EXPECT_FLOAT_EQ(block.Find('X')->value, 1.5f);
  EXPECT_EQ(block.axis_words(), 3u);

  EXPECT_TRUE(GrblBlock::Read("G38.3 Z-5 F20").HasG(38, 30));
  EXPECT_FALSE(GrblBlock::Read("G38.3 Z-5 F20").HasG(38));
  EXPECT_FALSE(GrblBlock::Read("M8.5").HasM(8));
}

}  // namespace
