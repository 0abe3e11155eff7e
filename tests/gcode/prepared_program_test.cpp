/*
 * Tests normalize_gcode, validate_gcode and validate_program against tables, comparing the exact
 * std::invalid_argument messages. Accepted texts show what normalisation does: CRLF and LF both
 * split lines, a leading BOM, parenthesis comments, semicolon tails, % lines and blank lines are
 * dropped, and outer whitespace is trimmed while inner tabs stay. Each accepted result must
 * survive a second pass unchanged and pass validate_program. The refusal table shows that
 * normalize_gcode and validate_gcode share one message per fault.
 */
#include "gcode/prepared_program.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace plintera::driver {
namespace {

using Program = std::vector<std::string>;

// The three messages are compared verbatim, so any change to the library's wording must be made
// here too.
constexpr const char* kEmpty = "Program must contain at least one executable command";
constexpr const char* kNotPrepared = "Program command is not prepared or exceeds receive window";
constexpr const char* kInvalid = "G-code contains invalid ordinary bytes; use the realtime command channel";

// Returns "" when the call completes; an exception of any other type escapes and fails the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(NormalizeGcode, AcceptedTexts) {
  struct Case {
    std::string text;
    Program lines;
  } cases[] = {
      {"G1 X1\r\nG1 Y2\r\n", {"G1 X1", "G1 Y2"}},
      {"G1 X1\nG1 Y2", {"G1 X1", "G1 Y2"}},
      {"g1 x1 (move) y2 ; fast", {"g1 x1  y2"}},
      {"\xEF\xBB\xBFG0 X1\n", {"G0 X1"}},
      {"G1 X1 (pause!)\n", {"G1 X1"}},
      {"\tG1\tX1\t\n", {"G1\tX1"}},
      {"G1 X1 ) Y2\nG1 (open X9\n", {"G1 X1 ) Y2", "G1"}},
      {"%\n(only)\n;note\n   \nM5\n%\n", {"M5"}},
      {std::string(126, 'G'), {std::string(126, 'G')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 126-byte line passes and a 127-byte one is refused, so a prepared line must be at least
    // one byte shorter than the window.
    const Program got = normalize_gcode(c.text, kGrblReceiveWindow);
    EXPECT_EQ(got, c.lines);
    // Normalising a prepared program again changes nothing.
    std::string joined;
    // Rejoining with plain LF checks that normalisation is idempotent on its own output.
    for (const auto& line : got) joined += line + "\n";
    EXPECT_EQ(normalize_gcode(joined, kGrblReceiveWindow), got);
    EXPECT_NO_THROW(validate_program(got, kGrblReceiveWindow));
    EXPECT_NO_THROW(validate_gcode(c.text, kGrblReceiveWindow));
  }
}

TEST(NormalizeGcode, RefusedTexts) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"", kEmpty},
      {"(only a comment)\n;note\n%\n   \n", kEmpty},
      {"\xEF\xBB\xBF", kEmpty},
      {"\xEF\xBB", kInvalid},
      {"G0 X1\n\xEF\xBB\xBFG0 X2\n", kInvalid},
      {std::string(127, 'G'), kNotPrepared},
      {"G1 X1 !", kInvalid},
      {"G1 X1 ?", kInvalid},
      {"G1 X1 ~", kInvalid},
      {std::string("G1 X1\x7F"), kInvalid},
      {std::string("G1 \x18X1"), kInvalid},
      {std::string("G1 X1\0", 6), kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A BOM is only accepted at the very start: after the first line it counts as invalid bytes,
    // and a cut BOM is invalid too.
    EXPECT_EQ(message_of([&] { normalize_gcode(c.text, kGrblReceiveWindow); }), c.message);
    // The check without the prepared lines refuses alike.
    EXPECT_EQ(message_of([&] { validate_gcode(c.text, kGrblReceiveWindow); }), c.message);
  }
}

// The order of checks is: an empty program or a window of 0 or 1 gives kEmpty even when lines
// exist; next, each line must be prepared (non-empty, no CR or LF, no outer whitespace, no
// comments, shorter than the window); then the bytes are checked. The first failing line decides
// the message.
TEST(ValidateProgram, CheckOrderAndMessages) {
  struct Case {
    Program program;
    std::size_t window;
    const char* message;  // empty when accepted
  } cases[] = {
      {{"G0 X1"}, 127, ""},
      {{"G1\tX1"}, 127, ""},
      {{}, 127, kEmpty},
      {{"G0 X1"}, 1, kEmpty},
      {{"G0 X1"}, 0, kEmpty},
      {{""}, 127, kNotPrepared},
      {{"G0 X1\r"}, 127, kNotPrepared},
      {{"G0\nX1"}, 127, kNotPrepared},
      {{"\tG1 X1"}, 127, kNotPrepared},
      {{"G1 X1\t"}, 127, kNotPrepared},
      {{"G1 X1 (c)"}, 127, kNotPrepared},
      {{"G1 X1 ;c"}, 127, kNotPrepared},
      {{" G1 X1 !"}, 127, kNotPrepared},  // preparation is checked before the bytes
      {{"G1 X1 !"}, 127, kInvalid},
      {{std::string(126, 'G')}, 127, ""},
      {{std::string(127, 'G')}, 127, kNotPrepared},
      {{"G0", "G1 X1 ?", "G0 X1 ("}, 127, kInvalid},  // lines are checked in order
      {{"ABCD"}, 5, ""},
      {{"ABCDE"}, 5, kNotPrepared},
  };
  // With window 5, "ABCD" (4 bytes) passes and "ABCDE" is refused, the same one-byte margin as 126
  // against 127.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.program) + " window " + std::to_string(c.window));
    const Program before = c.program;
    EXPECT_EQ(message_of([&] { validate_program(c.program, c.window); }), c.message);
    // The program is compared with its copy to show that validation leaves its input untouched.
    EXPECT_EQ(c.program, before);
  }
}

}  // namespace
}  // namespace plintera::driver
