/*
 * Tests the batch G-code analysis routines: the word scanner `words`, the JSON helpers `num`,
 * `str`, `trim`, `format` and `issue`, the per-file `analyze` that yields a File, and the per-line
 * `transform`. A File carries bounds, a row count, flags, normalized text and an error list.
 * Scanner behaviour is checked against std::regex reference patterns on seeded random texts.
 * Analysis is pinned down by tables of edge cases, the supported G-code subset, and the cap on
 * listed issues. Each test builds its own input, so they run in any order.
 */
#include "gateway/batch_analysis.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace plintera::driver::batch {
namespace {

using nlohmann::json;

// Flattens an issue array into "code message" strings so a whole error list compares in one
// EXPECT_EQ; get<std::string> throws if an entry lacks a string code or message.
std::vector<std::string> messages(const json& issues) {
  std::vector<std::string> out;
  for (const auto& entry : issues)
    out.push_back(entry["code"].get<std::string>() + " " + entry["message"].get<std::string>());
  return out;
}

// Each word reports its letter uppercased, its value, the byte offset of the letter, and a length
// spanning the letter, any blanks and the number: "x 10 y -2.5" gives X at 0 over 4 bytes and Y at
// 5 over 6. A letter with no number is skipped, so "XY10" yields only Y at 1. An exponent is not
// part of a number, so "X1e5" gives X=1 and E=5. Non-ASCII bytes are not letters and still count
// in offsets.
TEST(BatchWords, SplitsLettersAndNumbersLikeThePattern) {
  struct Case {
    std::string text;
    std::string expected;  // letter=value@position+length, space separated
  };
  const Case cases[] = {
      {"X10Y-2.5", "X=10@0+3 Y=-2.5@3+5"},
      {"x 10 y -2.5", "X=10@0+4 Y=-2.5@5+6"},
      {"X10 Y-2.5", "X=10@0+3 Y=-2.5@4+5"},
      {"G1 X+.5 Y5.", "G=1@0+2 X=0.5@3+4 Y=5@8+3"},
      {"X. Y", ""},
      {"%", ""},
      {"T", ""},
      {"XY10", "Y=10@1+3"},
      {"X-", ""},
      {"X\t\v\f 3", "X=3@0+6"},
      {"X1.2.3", "X=1.2@0+4"},
      {"AB.7", "B=0.7@1+3"},
      {"X1e5", "X=1@0+2 E=5@2+2"},
      {"\xc3\xa9X2", "X=2@2+2"},
  };
  // SCOPED_TRACE labels any failure with the input text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string actual;
    for (const Word& word : words(c.text)) {
      char value[64];
      // %g drops trailing zeros, so 0.5 prints as "0.5" and "5." as "5", matching the table.
      std::snprintf(value, sizeof value, "%g", word.value);
      if (!actual.empty()) actual += ' ';
      actual += std::string(1, word.letter) + "=" + value + "@" + std::to_string(word.position) + "+" +
                std::to_string(word.length);
    }
    EXPECT_EQ(actual, c.expected);
  }
}

// The scanners accept exactly what the word and bounds patterns match; short
// random texts keep the regular expressions within their stack.
TEST(BatchWords, SameMatchesAsThePatterns) {
  // Reference word pattern: a letter, optional whitespace, an optional sign, then digits with an
  // optional fraction or a dot-led fraction; no exponent.
  const std::regex word_pattern(R"(([A-Za-z])\s*([+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)))");
  // Reference bounds pattern: "Bounds:", optional whitespace, then four numbers each separated by
  // at least one whitespace character.
  const std::regex bounds_pattern(
      R"(Bounds:\s*([+-]?[0-9]*\.?[0-9]+)\s+([+-]?[0-9]*\.?[0-9]+)\s+([+-]?[0-9]*\.?[0-9]+)\s+([+-]?[0-9]*\.?[0-9]+))");
  // The alphabet holds letters of both cases, blanks including tab and vertical tab, signs, dots,
  // digits, and the ';' and '(' comment starters; it has no X or Y, so random texts never move in
  // XY.
  const std::string alphabet = "GgZa +-.0123456789\t\v;(";
  // A fixed seed makes the 20000 random texts the same on every run.
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Texts are 0 to 23 bytes long.
    const int length = static_cast<int>(rng() % 24);
    for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    // Odd rounds get the "Bounds:" prefix so the declared-bounds scan is exercised half the time.
    if (round % 2 == 1) text = "Bounds:" + text;
    SCOPED_TRACE(text);

    std::vector<std::string> expected;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word_pattern); it != std::sregex_iterator();
         ++it) {
      // Both sides format the value with std::to_string (six decimals), so the match is exact at
      // that precision.
      expected.push_back(std::string(1, static_cast<char>(std::toupper((*it)[1].str()[0]))) + "=" +
                         std::to_string(std::stod((*it)[2].str())) + "@" + std::to_string(it->position()) +
                         "+" + std::to_string(it->length()));
    }
    std::vector<std::string> actual;
    for (const Word& word : words(text)) {
      actual.push_back(std::string(1, word.letter) + "=" + std::to_string(word.value) + "@" +
                       std::to_string(word.position) + "+" + std::to_string(word.length));
    }
    // ASSERT stops at the first mismatching round so the trace shows one failing text.
    ASSERT_EQ(actual, expected);

    std::smatch match;
    // Trailing blanks are cut from the text handed to both the regex and analyze; for an all-blank
    // text find_last_not_of returns npos, npos + 1 wraps to 0, and the line is empty.
    const std::string line = text.substr(0, text.find_last_not_of(" \t\v") + 1);
    // A default Bounds is invalid, as the utilities test checks, so a text without a matching
    // declaration expects invalid bounds.
    Bounds declared;
    if (std::regex_search(line, match, bounds_pattern)) {
      declared = Bounds{std::stod(match[1]), std::stod(match[2]), std::stod(match[3]), std::stod(match[4])};
    }
    // The last two arguments are the starting X and Y (see DistanceModeWithinOneLine); with no X
    // or Y in the alphabet, file bounds here can only come from a declaration.
    const File file = analyze("f", "f", line, 0, 0);
    ASSERT_EQ(file.bounds.valid(), declared.valid());
    if (declared.valid()) {
      EXPECT_EQ(file.bounds.min_x, declared.min_x);
      EXPECT_EQ(file.bounds.min_y, declared.min_y);
      EXPECT_EQ(file.bounds.max_x, declared.max_x);
      EXPECT_EQ(file.bounds.max_y, declared.max_y);
    }
  }
}

// Each input is a quarter megabyte, far beyond what a recursive matcher could handle on a normal
// stack.
TEST(BatchWords, LongLinesNeedNoDeepStack) {
  // A quarter megabyte of blanks and of digits: the scanner is iterative.
  std::string blanks = "X" + std::string(256 * 1024, ' ') + "1";
  // Blanks between a letter and its number still form one word.
  ASSERT_EQ(words(blanks).size(), 1u);
  std::string digits = "X0." + std::string(256 * 1024, '5');
  ASSERT_EQ(words(digits).size(), 1u);
  // The value is 0.5555… with 262144 fives, about 0.5556, inside the 0.001 tolerance.
  EXPECT_NEAR(words(digits)[0].value, 0.5555, 0.001);
  // The second "Bounds:" is followed by one unbroken run of sevens, a single number rather than
  // four, so only the first declaration counts and max_x stays 1.
  std::string bounds =
      "; Bounds: 0 0 1 1 " + std::string(256 * 1024, ' ') + "Bounds:" + std::string(256 * 1024, '7');
  EXPECT_EQ(analyze("f", "f.nc", bounds, 0, 0).bounds.max_x, 1);
}

// Four hundred nines exceed the double range, so the conversion raises std::out_of_range instead
// of yielding infinity.
TEST(BatchWords, NumbersOutOfRangeThrowStod) {
  const std::string huge = "X" + std::string(400, '9');
  try {
    words(huge);
    FAIL() << "no exception";
  } catch (const std::out_of_range& error) {
    // The test requires what() to read exactly "stod", i.e. the exception comes from std::stod
    // itself and is not rewrapped.
    EXPECT_STREQ(error.what(), "stod");
  }
  // An out-of-range number in a declared bounds comment propagates through analyze in the same
  // way.
  EXPECT_THROW(analyze("f", "f.nc", "G0 X1 Y1\n; Bounds: 0 0 1 " + std::string(400, '9') + "\n", 0, 0),
               std::out_of_range);
}

// num returns the fallback unless the key holds a finite JSON number, so a string, bool, null,
// missing key, non-object, infinity or NaN all give the fallback. str returns the fallback for
// whitespace-only or non-string values and keeps padding otherwise.
TEST(BatchUtilities, NumStrTrimFormatAndIssue) {
  const json object = json::parse(R"({"s":"5","b":true,"i":7,"u":18446744073709551615,"f":-2.5,"n":null,
                                      "blank":"  ","padded":" x "})");
  EXPECT_EQ(num(object, "s", 1), 1);
  EXPECT_EQ(num(object, "b", 1), 1);
  EXPECT_EQ(num(object, "n", 1), 1);
  EXPECT_EQ(num(object, "missing", 1), 1);
  EXPECT_EQ(num(object, "i", 1), 7);
  EXPECT_EQ(num(object, "u", 1), 18446744073709551615.0);
  EXPECT_EQ(num(object, "f", 1), -2.5);
  EXPECT_EQ(num(json::array({1}), "0", 1), 1);
  // JSON text has no literal for infinity or NaN, so these values are assigned in code rather than
  // parsed.
  json non_finite = json::object();
  non_finite["inf"] = std::numeric_limits<double>::infinity();
  non_finite["nan"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(num(non_finite, "inf", 3), 3);
  EXPECT_EQ(num(non_finite, "nan", 3), 3);

  EXPECT_EQ(str(object, "blank", "fb"), "fb");
  EXPECT_EQ(str(object, "padded", "fb"), " x ");
  EXPECT_EQ(str(object, "i", "fb"), "fb");
  EXPECT_EQ(str(json("x"), "x", "fb"), "fb");

  EXPECT_EQ(trim(" \t\r\n\f\vab c\v"), "ab c");
  EXPECT_EQ(trim(" \t\n"), "");

  // format writes fixed decimals and rounds ties to even on the binary value: 2.5 gives "2", 3.5
  // gives "4". It never uses an exponent, and negative zero keeps its sign.
  EXPECT_EQ(format(5, 6), "5.000000");
  EXPECT_EQ(format(2.5, 0), "2");
  EXPECT_EQ(format(3.5, 0), "4");
  EXPECT_EQ(format(-1.0005, 3), "-1.000");  // the binary value lies below the half
  EXPECT_EQ(format(43, 3), "43.000");
  EXPECT_EQ(format(1e21, 1), "1000000000000000000000.0");
  EXPECT_EQ(format(-0.0, 2), "-0.00");

  // dump sorts keys alphabetically; a null file id is written as JSON null.
  EXPECT_EQ(issue(nullptr, "C", "m").dump(), R"({"code":"C","fileId":null,"message":"m"})");
  EXPECT_EQ(issue("f", "C", "m").dump(), R"({"code":"C","fileId":"f","message":"m"})");
  EXPECT_EQ(Bounds{}.json().dump(), R"({"maxX":null,"maxY":null,"minX":null,"minY":null,"valid":false})");
  EXPECT_EQ((Bounds{1, 2, 3, 4}.json().dump()),
            R"({"maxX":3.0,"maxY":4.0,"minX":1.0,"minY":2.0,"valid":true})");
  // A box is valid when each minimum is at most its maximum; a point box (min equal to max) is
  // valid.
  EXPECT_TRUE((Bounds{1, 2, 1, 2}.valid()));
  EXPECT_FALSE((Bounds{1, 2, 0, 2}.valid()));
}

// The box field is compared only when box_valid is true, so invalid cases fill it with any
// placeholder. "relative y only later" shows how the start point enters: Y first moves in G91 from
// the start value 0, giving Y 0..2, while X is set absolutely to 1. rows and executable code are
// judged separately: the "rows" case counts 4 of its 6 lines yet still reports no executable
// G-code.
TEST(BatchAnalyze, EdgeCases) {
  struct Case {
    std::string name;
    std::string text;
    Bounds box;
    bool box_valid;
    int rows;
    bool relative_origin;
    std::vector<std::string> errors;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::string no_bounds = "NO_BOUNDS Unable to determine XY bounds for batch G-code file.";
  const std::string no_gcode = "NO_EXECUTABLE_GCODE No executable G-code commands found in batch file.";
  // Two relative moves of 1e308 sum past the double maximum to infinity, which leaves the bounds
  // invalid and yields NO_BOUNDS even though both rows count.
  const std::string huge_move = "G1 X1" + std::string(308, '0') + "\n";  // 1e308
  const Case cases[] = {
      {"empty", "", Bounds{inf, inf, -inf, -inf}, false, 0, false, {no_bounds, no_gcode}},
      {"z only", "G0 Z5", Bounds{inf, inf, -inf, -inf}, false, 1, false, {no_bounds}},
      {"one x", "G0 X10", Bounds{10, 0, 10, 0}, true, 1, false, {}},
      {"relative start", "G91\nG1 X5 Y5\nG1 X5\n", Bounds{0, 0, 10, 5}, true, 2, true, {}},
      {"absolute first", "G0 X0 Y0\nG91\nG1 X5\n", Bounds{0, 0, 5, 0}, true, 2, false, {}},
      {"relative y only later", "G0 X1\nG91\nG1 Y2\n", Bounds{1, 0, 1, 2}, true, 2, true, {}},
      {"declared only", "; Bounds: -5 -5 5 5", Bounds{-5, -5, 5, 5}, true, 0, false, {no_gcode}},
      {"declared inverted", "G0 X1 Y1\n; Bounds: 5 0 1 0", Bounds{1, 1, 1, 1}, true, 1, false, {}},
      {"declared widened", "G0 X1 Y1\n(Bounds: -1 -2 0 0)", Bounds{-1, -2, 1, 1}, true, 1, false, {}},
      {"declared last valid wins",
       "; Bounds: 0 0 1 1\n; Bounds: 0 0 2 2\n; Bounds: 3 0 1 0\nG0 Z1",
       Bounds{0, 0, 2, 2},
       true,
       1,
       false,
       {}},
      {"declared needs blanks",
       "; Bounds:1 2 3 4x\n; Bounds: 1a 2 3 9\nG0 Z1",
       Bounds{1, 2, 3, 4},
       true,
       1,
       false,
       {}},
      {"declared first match only",
       "; Bounds: 0 0 1 1 Bounds: 0 0 9 9\nG0 Z1",
       Bounds{0, 0, 1, 1},
       true,
       1,
       false,
       {}},
      {"unclosed comment",
       "(unclosed comment X10",
       Bounds{inf, inf, -inf, -inf},
       false,
       0,
       false,
       {no_bounds, no_gcode}},
      {"comments", "G1 (move) X10 ; Y20", Bounds{10, 0, 10, 0}, true, 1, false, {}},
      {"rows",
       "G4 P1\nF100\nS1000\nM3\nT1\nG17\n",
       Bounds{inf, inf, -inf, -inf},
       false,
       4,
       false,
       {no_bounds, no_gcode}},
      {"overflowing relative moves", "G91\n" + huge_move + huge_move, Bounds{}, false, 2, true, {no_bounds}},
  };
  // Every case uses the same id, name and zero start point, so only the text varies.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const File file = analyze("f1", "f1.nc", c.text, 0, 0);
    EXPECT_EQ(file.bounds.valid(), c.box_valid);
    if (c.box_valid) {
      EXPECT_EQ(file.bounds.min_x, c.box.min_x);
      EXPECT_EQ(file.bounds.min_y, c.box.min_y);
      EXPECT_EQ(file.bounds.max_x, c.box.max_x);
      EXPECT_EQ(file.bounds.max_y, c.box.max_y);
    }
    EXPECT_EQ(file.rows, c.rows);
    EXPECT_EQ(file.relative_origin, c.relative_origin);
    EXPECT_EQ(messages(file.errors), c.errors);
    // None of these inputs produces a warning.
    EXPECT_EQ(file.warnings, json::array());
  }
}

// Normalized text drops trailing blanks and empty lines, keeps leading indentation and comments,
// and ends every line with a newline.
TEST(BatchAnalyze, TextFlagsAndLineEnds) {
  const File lf = analyze("a", "a.nc", "G21  \n\n  G90\nG0 X1 Y2 Z3 ; LightBurn\nG54\n", 0, 0);
  EXPECT_EQ(lf.text, "G21\n  G90\nG0 X1 Y2 Z3 ; LightBurn\nG54\n");
  EXPECT_TRUE(lf.has_z);
  EXPECT_TRUE(lf.laser);
  EXPECT_TRUE(lf.uses_g54);
  EXPECT_EQ(lf.file_id, "a");
  EXPECT_EQ(lf.file_name, "a.nc");

  const std::string lines = "G2 X1 Y1 I1\n\nG55\nG0 X1 Y1\n";
  const std::string crlf = "G2 X1 Y1 I1\r\n\r\nG55\r\nG0 X1 Y1\r\n";
  const std::string cr = "G2 X1 Y1 I1\r\rG55\rG0 X1 Y1\r";
  const File a = analyze("a", "a", lines, 0, 0);
  // CRLF and bare CR line ends must give the same text, errors and rows as LF.
  for (const std::string& text : {crlf, cr}) {
    const File b = analyze("a", "a", text, 0, 0);
    EXPECT_EQ(b.text, a.text);
    EXPECT_EQ(b.errors, a.errors);
    EXPECT_EQ(b.rows, a.rows);
  }
  EXPECT_EQ(messages(a.errors)[1],
            "UNSUPPORTED_GCODE Line 3: Work coordinate systems G55-G59 are not supported in batch merge.");
  // A bare CR inside a line splits it.
  EXPECT_EQ(analyze("a", "a", "G0 X1\rY2", 0, 0).text, "G0 X1\nY2\n");
  // This comment differs from the next case both in the case of "Mode" and in having code before
  // it on the line; only the second sets laser.
  EXPECT_FALSE(analyze("a", "a", "G0 X1; Start laser Mode", 0, 0).laser);
  EXPECT_TRUE(analyze("a", "a", "; Start laser mode", 0, 0).laser);
}

// The last distance-mode word on a line wins: "G90 G91" is relative, "G91 G90" absolute.
TEST(BatchAnalyze, DistanceModeWithinOneLine) {
  EXPECT_TRUE(analyze("a", "a", "G90 G91 X5", 0, 0).relative_origin);
  EXPECT_FALSE(analyze("a", "a", "G91 G90 X5", 0, 0).relative_origin);
  // Starting at (50, 20), the relative move X5 Y-5 ends at (55, 15), so the box spans X 50..55 and
  // Y 15..20.
  const File from_start = analyze("a", "a", "G91\nG1 X5 Y-5\n", 50, 20);
  EXPECT_EQ(from_start.bounds.min_x, 50);
  EXPECT_EQ(from_start.bounds.max_x, 55);
  EXPECT_EQ(from_start.bounds.min_y, 15);
  EXPECT_EQ(from_start.bounds.max_y, 20);
}

// A file whose second line is `line`: no issue when `message` is empty,
// else exactly that subset issue at line 2.
void expect_second_line_issue(const std::string& line, const std::string& message) {
  // The first line G0 X0 Y0 gives the file valid bounds and executable code, so only the second
  // line can add an error.
  SCOPED_TRACE(line);
  const File file = analyze("f", "f", "G0 X0 Y0\n" + line + "\n", 0, 0);
  if (message.empty()) {
    EXPECT_EQ(file.errors, json::array());
  } else {
    ASSERT_EQ(file.errors.size(), 1u);
    EXPECT_EQ(file.errors[0], issue("f", "UNSUPPORTED_GCODE", "Line 2: " + message));
  }
}

TEST(BatchAnalyze, SubsetTable) {
  struct Case {
    std::string line;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"G0 G1 G4 G17 G21 G40 G54 G90 G91 G94 G1.0000001", ""},
      {"M2 M3 M4 M5 M8 M9 M30", ""},
      {"X1 Y1 Z1 F1 S1 T1 N1 P1 I1 J1 K1 R1", ""},
      {"G2 X1 Y1 I1 J0", "G2/G3 arc moves are not supported in batch merge. Use linearized G0/G1 toolpaths."},
      {"G03", "G2/G3 arc moves are not supported in batch merge. Use linearized G0/G1 toolpaths."},
      {"G20", "G20 inch unit mode is not supported."},
      {"G90.1", "Arc center distance mode G90.1/G91.1 is not supported."},
      {"G91.1", "Arc center distance mode G90.1/G91.1 is not supported."},
      {"G92 X0", "G92 work offset change is not supported."},
      {"G10 L2 P1", "G10 coordinate system write is not supported."},
      {"G28", "Machine coordinate move G28/G30/G53 is not supported."},
      {"G30", "Machine coordinate move G28/G30/G53 is not supported."},
      {"G53 X0", "Machine coordinate move G28/G30/G53 is not supported."},
      {"G55", "Work coordinate systems G55-G59 are not supported in batch merge."},
      {"G54.1", "Work coordinate systems G55-G59 are not supported in batch merge."},
      {"G59.3", "Work coordinate systems G55-G59 are not supported in batch merge."},
      {"G38.2 Z-10", "Probe command G38.x is not supported in batch merge."},
      {"G43 H1", "G43.000 is not in the supported batch merge subset."},
      {"G49", "G49.000 is not in the supported batch merge subset."},
      {"G28.1", "G28.100 is not in the supported batch merge subset."},
      {"G92.1", "G92.100 is not in the supported batch merge subset."},
      {"G60", "G60.000 is not in the supported batch merge subset."},
      {"G-1", "G-1.000 is not in the supported batch merge subset."},
      {"M6 T2", "M6 is not in the supported batch merge subset."},
      {"M1.6", "M2 is not in the supported batch merge subset."},
  };
  for (const Case& c : cases) expect_second_line_issue(c.line, c.message);
}

// The controller drops blanks and the bytes it ignores anywhere, inside a
// number too; a line it reads as other words than the splitter's would be
// relocated (or dropped) into a merged program that runs other moves.
TEST(BatchAnalyze, LinesTheControllerReadsAsOtherWordsAreRefused) {
  const std::string split =
      "Numbers split by blanks or by characters the controller ignores are not in the supported batch merge "
      "subset.";
  const std::string system = "System commands ($) are not in the supported batch merge subset.";
  struct Case {
    std::string line;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"G1 X1 0 Y5", split},  // X10 to the controller, X1 here: shifted it would become "X6 0", X60
      {"M3 0", split},        // M30: the program would end in the middle of the merged job
      {"G1 X- 1 Y5", split},  // X-1: not found here, so never shifted
      {"X+ 2", split},        // a line with no word here would be dropped
      {"G1 X1. 5", split},    // 1.5
      {"G1 X1\t0", split},    // a tab is a blank
      {"G1 X1\xC3\xA9"
       "0",
       split},             // bytes of 0x80 and above are dropped
      {"G1 X1/0", split},  // and so is "/"
      {"$J=G91 X10 F100", system},
      {"$N0=G0 X10", system},
      {"G 1 X 10 y -2.5", ""},  // blanks between a letter and its number
      {"g01 x10.0 (c) y5 ; c", ""},
      {"G1 X10 / Y5", ""},  // the controller drops "/", the words stay
      {"%", ""},            // refused by the controller: it does nothing
      {"G1 X10 T", ""},     // refused as well
      {"$H", ""},           // no word: the merge drops it
  };
  // Each case is checked as the second line of a file that is valid otherwise.
  for (const Case& c : cases) expect_second_line_issue(c.line, c.message);
}

TEST(BatchAnalyze, EachMessageOnceAtItsFirstLine) {
  std::string text = "\n";
  for (int i = 0; i < 500; ++i) text += "G2 X1 Y1 I1 J0\n";
  text += "G43 H1\nG49\nG43\n";
  const File file = analyze("f", "f", text, 0, 0);
  EXPECT_EQ(
      messages(file.errors),
      (std::vector<std::string>{
          "UNSUPPORTED_GCODE Line 2: G2/G3 arc moves are not supported in batch merge. Use linearized G0/G1 "
          "toolpaths.",
          "UNSUPPORTED_GCODE Line 502: G43.000 is not in the supported batch merge subset.",
          "UNSUPPORTED_GCODE Line 503: G49.000 is not in the supported batch merge subset."}));
}

// A file with thousands of distinct unsupported codes (each code's message
// holds its value) lists the first kMaxListedIssues messages as ever, then
// one issue that counts the lines with issues not listed; what follows the
// list (no bounds, no executable code) still comes after it.
TEST(BatchAnalyze, TheIssueListIsBoundedAndItsLastIssueCountsTheRest) {
  std::string text = "G4 P0\n";
  char line[32];
  for (int i = 0; i < 3000; ++i) {
    // For i = 1234 this prints "G101.234".
    std::snprintf(line, sizeof line, "G%d.%03d\n", 100 + i / 1000, i % 1000);
    text += line;
  }
  text += "G2\n";        // a fixed message not listed: counted
  text += "G100.000\n";  // a listed message: not counted, as never before
  text += "G101.000 M7\n";
  const File file = analyze("f", "f", text, 0, 0);
  // The list holds the capped messages, one count issue, then NO_BOUNDS and NO_EXECUTABLE_GCODE.
  ASSERT_EQ(file.errors.size(), kMaxListedIssues + 3);
  for (std::size_t i = 0; i < kMaxListedIssues; ++i) {
    std::snprintf(line, sizeof line, "G%d.%03d", 100 + static_cast<int>(i) / 1000,
                  static_cast<int>(i) % 1000);
    EXPECT_EQ(file.errors[i], issue("f", "UNSUPPORTED_GCODE",
                                    "Line " + std::to_string(i + 2) + ": " + line +
                                        " is not in the supported batch merge subset."));
  }
  // The count issue is placed at line kMaxListedIssues + 2, the first line beyond the list. It
  // counts the 3000 - kMaxListedIssues unlisted code lines plus the G2 line and the "G101.000 M7"
  // line, giving 3000 - kMaxListedIssues + 2; the repeated G100.000 is not counted.
  EXPECT_EQ(file.errors[kMaxListedIssues],
            issue("f", "UNSUPPORTED_GCODE",
                  "Line " + std::to_string(kMaxListedIssues + 2) + ": " +
                      std::to_string(3000 - kMaxListedIssues + 2) +
                      " more lines hold G-code outside the supported batch merge subset; only the first " +
                      std::to_string(kMaxListedIssues) + " issues are listed."));
  EXPECT_EQ(messages(file.errors)[kMaxListedIssues + 1],
            "NO_BOUNDS Unable to determine XY bounds for batch G-code file.");
  EXPECT_EQ(messages(file.errors)[kMaxListedIssues + 2],
            "NO_EXECUTABLE_GCODE No executable G-code commands found in batch file.");

  // Exactly kMaxListedIssues distinct messages: listed, no count.
  std::string full = "G0 X0 Y0\n";
  for (std::size_t i = 0; i < kMaxListedIssues; ++i) full += "G" + std::to_string(100 + i) + "\n";
  full += "G100\n";
  EXPECT_EQ(analyze("f", "f", full, 0, 0).errors.size(), kMaxListedIssues);
}

// The count at the end of the list, from the first line beyond it: one line
// beyond is counted as such, and a line beyond with several unlisted codes
// counts once.
TEST(BatchAnalyze, TheCountOfUnlistedLinesStartsAtTheFirstLineBeyondTheList) {
  struct Case {
    const char* name;
    std::string beyond;  // what follows the kMaxListedIssues distinct codes on lines 2..51
    std::string count;   // the closing issue's message; empty when none
  };
  const Case cases[] = {
      {"none beyond", "", ""},
      {"one line beyond", "G300\n",
       "Line 52: 1 more lines hold G-code outside the supported batch merge subset; only the first 50 issues "
       "are listed."},
      {"one line with two codes beyond", "G300 G301\n",
       "Line 52: 1 more lines hold G-code outside the supported batch merge subset; only the first 50 issues "
       "are listed."},
      {"two lines beyond", "G300\nG301\n",
       "Line 52: 2 more lines hold G-code outside the supported batch merge subset; only the first 50 issues "
       "are listed."},
  };
  // The expected messages hard-code 50 and line numbers 51 and 52, so the cap is pinned here
  // first.
  ASSERT_EQ(kMaxListedIssues, 50u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "G0 X0 Y0\n";
    for (std::size_t i = 0; i < kMaxListedIssues; ++i) text += "G" + std::to_string(100 + i) + "\n";
    const File file = analyze("f", "f", text + c.beyond, 0, 0);
    ASSERT_EQ(file.errors.size(), kMaxListedIssues + (c.count.empty() ? 0 : 1));
    EXPECT_EQ(
        file.errors[kMaxListedIssues - 1],
        issue("f", "UNSUPPORTED_GCODE", "Line 51: G149.000 is not in the supported batch merge subset."));
    if (!c.count.empty()) {
      EXPECT_EQ(file.errors.back(), issue("f", "UNSUPPORTED_GCODE", c.count));
    }
  }
}

// transform strips comments, adds dx and dy to X and Y values only when shift is set and the mode
// is absolute, and updates the relative flag from G90/G91. It removes M2/M30 program ends,
// including M030, but not M30.5. Shifted numbers keep the source decimals: X10.00 + 5 gives
// X15.00, ".25" - 0.25 gives "0.00", and 0.1 + 0.2 prints as 0.3. Setup-only lines and distance
// words that leave the mode unchanged come out empty, as "G90 M2" does, while "G91 M2" keeps G91
// and sets the flag.
TEST(BatchTransform, Cases) {
  struct Case {
    std::string line;
    double dx, dy;
    bool shift;
    bool relative_before;
    std::string expected;
    bool relative_after;
  };
  const Case cases[] = {
      {"G21 G90", 0, 0, false, false, "", false},
      {"G17 G94", 5, 5, true, false, "", false},
      // A program end leaves the line alone; the rest of the line stays.
      {"M30", 0, 0, false, false, "", false},
      {"m02 ; end", 0, 0, false, false, "", false},
      {"G1 X1 M2", 5, 5, true, false, "G1 X6", false},
      {"G1 X2 Y2 M30", 0, 0, false, false, "G1 X2 Y2", false},
      {"M30 G1 X2 Y2", 1, 1, true, false, "G1 X3 Y3", false},
      {"G1X1M030Y2", 1, 1, true, false, "G1 X2 Y3", false},
      {"M5 M30", 0, 0, false, false, "M5", false},
      {"G90 M2", 0, 0, false, false, "", false},
      {"G91 M2", 0, 0, false, false, "G91", true},
      {"G1 X1 M30.5", 0, 0, false, false, "G1 X1 M30.5", false},
      // No word forms where the program end stood.
      {"G1 Y1 XM30 5", 0, 0, false, false, "G1 Y1", false},
      {"G90", 0, 0, false, true, "G90", false},
      {"; only a comment", 1, 1, true, false, "", false},
      {"G1 X10 Y20 (cut)", 100, 0, true, false, "G1 X110 Y20", false},
      {"G1 X10 Y20 (cut)", 100, 0, true, true, "G1 X10 Y20", true},
      {"G1 X10 Y20", 100, 0, false, false, "G1 X10 Y20", false},
      {"X10", 5.5, 0, true, false, "X15.5", false},
      {"X10.00", 5, 0, true, false, "X15.00", false},
      {"x +2", 3, 0, true, false, "x 5", false},
      {"Y-3", 0, 3, true, false, "Y0", false},
      {"X10.", 5, 0, true, false, "X15", false},
      {"X10..5", 5, 0, true, false, "X15..5", false},
      {"X1.5.3", 1, 0, true, false, "X2.5.3", false},
      {"X.5Y.25", 0.25, -0.25, true, false, "X0.75Y0.00", false},
      {"g1  x1   y2 (c) f300", 1, 1, true, false, "g1  x2   y3  f300", false},
      {"G1 X0.1", 0.2, 0, true, false, "G1 X0.3", false},
      {"G91 G1 X1", 5, 5, true, false, "G91 G1 X1", true},
      {"G1 X1.123456789012", 1, 0, true, false, "G1 X2.123456789012", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // transform takes the mode by reference, so the flag is copied from the case and compared
    // afterwards.
    bool relative = c.relative_before;
    const std::string out = transform(c.line, c.dx, c.dy, c.shift, relative);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(relative, c.relative_after);
  }
}

}  // namespace
}  // namespace plintera::driver::batch
