#include "checkpoint/resume_analysis.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <sstream>
#include <stdexcept>

#include "checkpoint/checkpoint_fixture.h"
#include "checkpoint/checkpoint_replies.h"
#include "controller/gcode_parser.h"
#include "gcode/refusal.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using checkpoint::analyze_resume_text;
using checkpoint::Xyz;
using testing::refusal;

TEST(ResumeAnalysisTest, NumbersPreparedNonEmptyLinesAndFingerprintsTheStoredBytes) {
  const std::string bytes = "\xEF\xBB\xBF(header)\r\ng21 g90 ; units\r\n\r\n  G0 X1 (move $H later)\r\nM5";
  const ResumeFileAnalysis a = analyze_resume_text(bytes);
  EXPECT_EQ(a.sha256, fingerprint_job(bytes));
  EXPECT_EQ(a.size, bytes.size());
  EXPECT_EQ(a.lines, (std::vector<std::string>{"g21 g90", "G0 X1", "M5"}));
}

// The analysis numbers the same lines the controller loads and streams; a
// program framed by "%" marks would otherwise fail every checkpoint save.
TEST(ResumeAnalysisTest, NumbersTheLinesTheControllerLoads) {
  const std::string program = "%\r\nG21 G90\n  % (mark)\nG0 X1 ; go\n(only)\n\nG1 X2 F100\n%\n";
  std::istringstream in(program);
  std::vector<std::string> loaded;
  for (const GCodeCommand& command : GCodeParser::Parse(in, true, true).commands)
    loaded.push_back(command.command);
  EXPECT_EQ(loaded, (std::vector<std::string>{"G21 G90", "G0 X1", "G1 X2 F100"}));
  EXPECT_EQ(analyze_resume_text(program).lines, loaded);
}

// A file is read in blocks: lines that straddle a block boundary, a line
// longer than a block and a last line without "\n" come out as from the
// same text in memory.
TEST(ResumeAnalysisTest, FileReadInBlocksGivesTheAnalysisOfItsText) {
  std::string program = "\xEF\xBB\xBFG21 G90\r\n";
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> width(0, 60);
  while (program.size() < 200'000) {
    program +=
        "G1 X" + std::to_string(program.size()) + std::string(static_cast<std::size_t>(width(rng)), ' ');
    program += program.size() % 3 == 0 ? " ; note\r\n" : "\n";
  }
  program += "(" + std::string(70'000, 'c') + ") G0 Z5\n\nG1 X1 Y1";
  plintera::testing::TempFolder folder;
  const auto file = folder.path() / "long.gc";
  plintera::testing::TempFolder::write(file, program);
  const ResumeFileAnalysis from_file = checkpoint::analyze_resume_file(file);
  const ResumeFileAnalysis from_text = analyze_resume_text(program);
  EXPECT_EQ(from_file.sha256, fingerprint_job(program));
  EXPECT_EQ(from_file.size, program.size());
  ASSERT_EQ(from_file.lines.size(), from_text.lines.size());
  EXPECT_TRUE(from_file.lines == from_text.lines);
  EXPECT_EQ(from_file.lines.front(), "G21 G90");
  EXPECT_EQ(from_file.lines[from_file.lines.size() - 2], "G0 Z5");
  EXPECT_EQ(from_file.lines.back(), "G1 X1 Y1");
}

TEST(ResumeAnalysisTest, AcceptsAndRefusesPrograms) {
  const std::string kDeclare = "G21 G90\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "Resume file must explicitly declare G90 and G20/G21"},
      {"(only)\n; comments\n\n", "Resume file must explicitly declare G90 and G20/G21"},
      {"G21\nG0 X1\n", "Resume file must explicitly declare G90 and G20/G21"},
      {"G90.1\nG21\n", "Resume file must explicitly declare G90 and G20/G21"},
      {"G21G90\n", ""},
      {"G90.0\nG1 X1\nG20\n", ""},
      {kDeclare + "G1 X#1\n", "GRBL system commands/macros are not resumable"},
      {kDeclare + "$H\n", "GRBL system commands/macros are not resumable"},
      {kDeclare + "G1 X1 ~\n", "GRBL system commands/macros are not resumable"},
      {kDeclare + std::string("G1 X1\x18\n"), "GRBL system commands/macros are not resumable"},
      {kDeclare + "N10G91X1\n", "Unsupported resume command: N10G91X1"},
      {kDeclare + "g91.00 x1\n", "Unsupported resume command: g91.00 x1"},
      {kDeclare + "G91.1\n", "Unsupported resume command: G91.1"},
      {kDeclare + "G10 L2 P1 X0\n", "Unsupported resume command: G10 L2 P1 X0"},
      {kDeclare + "G28.1\n", "Unsupported resume command: G28.1"},
      {kDeclare + "G43 H1\n", "Unsupported resume command: G43 H1"},
      {kDeclare + "M99\n", "Unsupported resume command: M99"},
      {kDeclare + "G910 X1\nG43.1 Z5\nG28\nG53 G0 Z-5\nG92 X0\nM6 T2\nG38.2 Z-1 F10\n", ""},
  };
  for (const auto& [program, message] : cases) {
    SCOPED_TRACE(program);
    EXPECT_EQ(refusal<std::runtime_error>([&] { analyze_resume_text(program); }), message);
  }
  EXPECT_EQ(refusal<std::runtime_error>([] { checkpoint::analyze_resume_file("/nonexistent/job.gc"); }),
            "Checkpoint G-code file not found");
}

// The line rules as first written, kept as the oracle for the single-pass
// scanner: the prepared line upper-cased without white space, refused for
// a system character, then searched for each word in turn.
struct PlainVerdict {
  bool skipped = false;  // empty or a "%" line once prepared
  bool system = false;
  bool refused = false;
  bool absolute = false;
  bool units = false;
};

bool plain_word_at(std::string_view compact, std::size_t pos, std::string_view word) {
  if (compact.substr(pos, word.size()) != word) return false;
  const auto ends_word = [&](std::size_t at) {
    return at >= compact.size() ||
           (!std::isdigit(static_cast<unsigned char>(compact[at])) && compact[at] != '.');
  };
  const std::size_t after = pos + word.size();
  if (ends_word(after)) return true;
  if (compact[after] != '.') return false;
  std::size_t zeros = after + 1;
  while (zeros < compact.size() && compact[zeros] == '0') ++zeros;
  return zeros > after + 1 && ends_word(zeros);
}

bool plain_contains(std::string_view compact, std::string_view word) {
  for (std::size_t pos = compact.find(word); pos != std::string_view::npos;
       pos = compact.find(word, pos + 1)) {
    if (plain_word_at(compact, pos, word)) return true;
  }
  return false;
}

PlainVerdict plain_verdict(const std::string& raw) {
  PlainVerdict out;
  const std::string prepared = GCodeParser::PrepareCommand(raw);
  if (prepared.empty() || prepared.front() == '%') {
    out.skipped = true;
    return out;
  }
  std::string compact;
  for (const char c : prepared) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;
    compact.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  out.system = compact.find_first_of(std::string_view("$?!~#\x18", 6)) != std::string::npos;
  for (const char* word : {"G91", "G91.1", "G10", "G28.1", "G30.1", "G41", "G42", "G43", "G49", "M98", "M99"})
    out.refused = out.refused || plain_contains(compact, word);
  out.absolute = plain_contains(compact, "G90");
  out.units = plain_contains(compact, "G20") || plain_contains(compact, "G21");
  return out;
}

// What the analysis says of `line` in four programs that tell its words
// apart: after a declaration, alone, before "G21" and before "G90".
std::string verdicts_of(const std::string& line) {
  std::string out;
  for (const std::string& program : {"G21 G90\n" + line, line, line + "\nG21", line + "\nG90"}) {
    out += refusal<std::runtime_error>([&] { analyze_resume_text(program); }) + "|";
  }
  return out;
}

std::string expected_verdicts(const std::string& line) {
  const PlainVerdict v = plain_verdict(line);
  const auto four_times = [](const std::string& message) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += message + "|";
    return out;
  };
  if (v.system) return four_times("GRBL system commands/macros are not resumable");
  if (v.refused) return four_times("Unsupported resume command: " + GCodeParser::PrepareCommand(line));
  const std::string undeclared = "Resume file must explicitly declare G90 and G20/G21";
  std::string out = "|";
  out += (!v.skipped && v.absolute && v.units ? "" : undeclared) + "|";
  out += (v.absolute ? "" : undeclared) + "|";
  out += (v.units ? "" : undeclared) + "|";
  return out;
}

TEST(ResumeAnalysisTest, WordScannerFindsWhatASearchForEachWordFinds) {
  const std::vector<std::string> tricky = {
      "G91",        "g91",          "G 9 1",     "G91.",     "G91.0",      "G91.00X1", "G91.01",
      "G91.1",      "G91.10",       "G91.1.0",   "G91.1.",   "G91.100",    "G910",     "G0091",
      "X1G91",      "N10G91X1",     "G9G91",     "GG91",     "MG91",       "G28.1",    "G28.10",
      "G28.2",      "G28",          "G30.1",     "G30.1.00", "G30.11",     "G10L2",    "G10.5",
      "G41.1",      "G43.1Z5",      "G49.0",     "G49..",    "M98P1",      "M98.0",    "M099",
      "M9",         "M99.",         "m 9 9",     "G90",      "G90.0",      "G90.00.",  "G90.01",
      "G900",       "g 9 0 g 2 1",  "G20.0",     "G21.",     "G210",       "G2",       "G21G90",
      "G90G21 ; c", "(G91) G1",     "G1 ; G91",  "%G91",     "  % G91",    "G1 X$1",   "G91 $",
      "G1 (x) G91", "G1 ((G91)) X", "\tG9\t1\t", "G91\r",    "G90\x0bG21", "",
  };
  for (const std::string& line : tricky) {
    SCOPED_TRACE(line);
    EXPECT_EQ(verdicts_of(line), expected_verdicts(line));
  }
  // Lines drawn from the characters the words are made of.
  std::mt19937 rng(20261213);
  const std::string alphabet = "GgMmXN0001112223489..  \t;()%$";
  std::uniform_int_distribution<std::size_t> length(1, 14);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int i = 0; i < 3000; ++i) {
    std::string line(length(rng), ' ');
    for (char& c : line) c = alphabet[pick(rng)];
    SCOPED_TRACE(line);
    ASSERT_EQ(verdicts_of(line), expected_verdicts(line));
  }
}

TEST(ResumeModalTest, ReplaysModalStateAndPosition) {
  const std::vector<std::string> lines = {"G21", "G90", "G0 X5 Y6", "G1 Z-1 F300 S12000 M3"};
  Xyz position{9, 9, 9};
  nlohmann::json modal = checkpoint::resume_modal(lines, 4, &position);
  nlohmann::json expected = checkpoint::default_modal_state();
  expected["spindle"] = "M3";
  expected["feed"] = 300.0;
  expected["spindleSpeed"] = 12000.0;
  EXPECT_EQ(modal, expected);
  EXPECT_EQ(position, (Xyz{5, 6, -1}));
  EXPECT_EQ(checkpoint::resume_modal(lines, 2, &position), checkpoint::default_modal_state());
  EXPECT_EQ(position, (Xyz{0, 0, 0}));
  EXPECT_EQ(checkpoint::resume_modal(lines, 0, nullptr), checkpoint::default_modal_state());
  EXPECT_EQ(checkpoint::resume_modal(lines, 99, &position), expected);
}

TEST(ResumeModalTest, WordCodesRoundAndRelativeModeFails) {
  const auto modal = [](const std::string& line) { return checkpoint::resume_modal({line}, 1, nullptr); };
  EXPECT_EQ(modal("G17.5")["plane"], "G18");
  EXPECT_EQ(modal("M08")["coolant"], "M8");
  EXPECT_EQ(modal("G59.3")["workCoord"], "G59");
  EXPECT_EQ(modal("g 20 x1")["units"], "G20");
  EXPECT_EQ(modal("G93")["feedMode"], "G94");
  EXPECT_EQ(refusal<std::runtime_error>([&] { modal("G90.6"); }), "Relative mode is not resumable");
  EXPECT_EQ(refusal<std::out_of_range>([&] { modal("X1" + std::string(400, '0')); }), "stod");

  Xyz position{};
  checkpoint::resume_modal({"G53 G0 Z-5"}, 1, &position);
  EXPECT_EQ(position, (Xyz{0, 0, -5}));
}

TEST(ResumeModalTest, ReplayConvertsInchLinesAndNotesMachineMoves) {
  const std::vector<std::string> lines = {"G20 G90", "G0 X1 Y2", "G21 Z3", "G28", "G1 X4"};
  const auto before_home = checkpoint::replay_resume(lines, 3);
  EXPECT_EQ(before_home.position, (Xyz{1, 2, 3}));
  EXPECT_EQ(before_home.position_mm, (Xyz{25.4, 50.8, 3}));
  EXPECT_FALSE(before_home.machine_or_home_move);
  EXPECT_TRUE(checkpoint::replay_resume(lines, 4).machine_or_home_move);
  EXPECT_TRUE(checkpoint::replay_resume({"G53 G0 Z0"}, 1).machine_or_home_move);
  EXPECT_TRUE(checkpoint::replay_resume({"G30"}, 1).machine_or_home_move);
  EXPECT_FALSE(checkpoint::replay_resume({"G92 X0"}, 1).machine_or_home_move);
}

// Every way GRBL 1.1 can leave an axis where the program text does not say.
// A G92 on such an axis sets an offset of unknown size, so a resume before it
// with the saved line after it is refused naming the G92's line; a G92 on an
// axis the text still gives keeps the chain and the entry knows the change.
// (G10, G28.1 and G30.1 are refused for the whole file, G91 too.)
TEST(ResumeReplayOffsetsTest, AG92WhereThePositionIsUnknownStartsANewAnchor) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::uint64_t line, saved;  // resume line, saved line
    Xyz g92;                    // resume line's G92 minus the saved line's
    const char* refusal;        // empty: none
  };
  const char* const kLine4 =
      "Cannot resume at line 3: line 4 sets a G92 offset from a position the program does not give";
  const auto around = [](const std::string& path, const std::string& g92) {
    return std::vector<std::string>{"G21 G90 G54", "G0 X4 Y3 Z2", path, g92, "G1 X1 Y1 Z1", "G1 X2"};
  };
  const Case cases[] = {
      {"G28 without axis words", around("G28", "G92 X0 Y0"), 3, 6, {}, kLine4},
      {"G30 without axis words", around("G30", "G92 Z0"), 3, 6, {}, kLine4},
      {"G28 with Z: Z is unknown", around("G28 Z5", "G92 Z0"), 3, 6, {}, kLine4},
      {"G28 with Z: X stays", around("G28 Z5", "G92 X0"), 3, 6, {-4, 0, 0}, ""},
      {"G30 with X and Y", around("G30 X0 Y0", "G92 Y1"), 3, 6, {}, kLine4},
      {"G53 move", around("G53 G0 X0", "G92 X0"), 3, 6, {}, kLine4},
      {"G53 move of Z only", around("G53 G0 Z0", "G92 X0 Y0"), 3, 6, {-4, -3, 0}, ""},
      {"tripped probe", around("G38.2 Z-10 F50", "G92 Z0"), 3, 6, {}, kLine4},
      {"probe that may not trip", around("G38.3 Z-10 F50", "G92 Z0"), 3, 6, {}, kLine4},
      {"probe away from the workpiece", around("G38.5 Z9 F50", "G92 Z0"), 3, 6, {}, kLine4},
      {"an axis word in probe mode probes again",
       {"G21 G90 G54", "G0 X4 Y3 Z2", "G38.2 Z-10 F50", "X5", "G92 X0", "G1 X1"},
       3,
       6,
       {},
       "Cannot resume at line 3: line 5 sets a G92 offset from a position the program does not give"},
      {"G92 after a probe on another axis", around("G38.2 Z-10 F50", "G92 X0"), 3, 6, {-4, 0, 0}, ""},
      {"another work system", around("G55", "G92 X0"), 3, 6, {}, kLine4},
      {"the program's first work system",
       {"G21 G90", "G0 X4 Y3 Z2", "G54", "G92 X0", "G1 X1", "G1 X2"},
       3,
       6,
       {},
       kLine4},
      {"program end back to G54 from G55",
       {"G21 G90 G55", "G0 X4 Y3 Z2", "M2", "G92 X0", "G1 X1", "G1 X2"},
       3,
       6,
       {},
       kLine4},
      {"program end in G54", around("M30", "G92 X0"), 3, 6, {-4, 0, 0}, ""},
      {"G92 before any move on that axis",
       {"G21 G90", "G0 X4", "G92 X0 Y0", "G1 X1 Y1", "G1 X2"},
       2,
       5,
       {},
       "Cannot resume at line 2: line 3 sets a G92 offset from a position the program does not give"},
      {"a move after G28 gives the position again",
       {"G21 G90", "G0 X4 Y3 Z2", "G28", "G0 X5 Y5 Z5", "G92 X0 Y0 Z0", "G1 X1"},
       3,
       6,
       {-5, -5, -5},
       ""},
      // Step and repeat: each part starts with "G92 X0" where the last one
      // left the tool, a position the text gives.
      {"two G92s on X, resume between them",
       {"G21 G90", "G0 X0 Y0 Z1", "G92 X0", "G1 X10", "G92 X0", "G1 X10", "G1 X0"},
       4,
       7,
       {-10, 0, 0},
       ""},
      {"two G92s on X, resume before both",
       {"G21 G90", "G0 X3 Y0 Z1", "G92 X0", "G1 X10", "G92 X0", "G1 X10", "G1 X0"},
       2,
       7,
       {-13, 0, 0},
       ""},
      {"two G92s on X, a G28 between the parts",
       {"G21 G90", "G0 X0 Y0 Z1", "G92 X0", "G1 X10", "G28", "G92 X0", "G1 X10"},
       4,
       7,
       {},
       "Cannot resume at line 4: line 6 sets a G92 offset from a position the program does not give"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at_line = checkpoint::replay_resume(c.lines, c.line - 1);
    const auto at_saved = checkpoint::replay_resume(c.lines, c.saved - 1);
    if (*c.refusal != '\0') {
      EXPECT_EQ(refusal<std::runtime_error>(
                    [&] { checkpoint::entry_offset_change(at_line, at_saved, c.line, std::nullopt); }),
                c.refusal);
      continue;
    }
    const checkpoint::EntryOffsetChange change =
        checkpoint::entry_offset_change(at_line, at_saved, c.line, std::nullopt);
    for (std::size_t axis = 0; axis < 3; ++axis) EXPECT_NEAR(change.g92[axis], c.g92[axis], 1e-9) << axis;
  }
}

// A G92.1 names what is unknown: the offset the job started with, or the
// one a G92 set where the text gives no position, even when the program
// set a G92 of its own before the G92.1.
TEST(ResumeReplayOffsetsTest, AG92Point1RefusalNamesTheOffsetThatIsUnknown) {
  const struct {
    std::vector<std::string> lines;
    std::uint64_t line, saved;
    const char* refusal;
  } cases[] = {
      {{"G21 G90", "G0 X1", "G92 X0", "G1 X2", "G92.1", "G1 X3"},
       2,
       6,
       "Cannot resume at line 2: line 5 clears the G92 offset, and the offset at the resume line rests "
       "on the one the job started with, which the program does not give"},
      {{"G21 G90", "G92 X0", "G1 X1", "G92.1", "G1 X2"},
       3,
       5,
       "Cannot resume at line 3: line 4 clears the G92 offset, and the offset at the resume line rests "
       "on the one line 2 set at a position the program does not give"},
      {{"G21 G90", "G92 X0", "G1 X1", "G92.1", "G1 Y2", "G1 Y3"},
       5,
       6,
       "Cannot resume at line 5: line 4 clears a G92 offset resting on the one line 2 set at a position the "
       "program does not give, so the position before the resume line is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    const auto at_line = checkpoint::replay_resume(c.lines, c.line - 1);
    const auto at_saved = checkpoint::replay_resume(c.lines, c.saved - 1);
    EXPECT_EQ(refusal<std::runtime_error>(
                  [&] { checkpoint::entry_offset_change(at_line, at_saved, c.line, std::nullopt); }),
              c.refusal);
  }
}

// The offsets in force at an earlier resume line against those at the saved
// line, as the controller keeps them: G92 makes the position it is at read
// the given value, G92.1 clears it, G43.1 Z and G49 set and cancel the tool
// length offset; where the text does not give them, the resume is refused
// naming the line.
TEST(ResumeReplayOffsetsTest, OffsetsAtTheResumeLineAgainstTheSavedLine) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::uint64_t line, saved;            // resume line, saved line
    std::optional<double> reported_tool;  // "[TLO:]" at the save
    Xyz g92;                              // resume line's G92 minus the saved line's
    double saved_tool, tool;
    const char* refusal;  // empty: none
  };
  const Case cases[] = {
      {"G92 after the resume line",
       {"G21 G90", "G0 X9 Y3 Z1", "G92 X0 Y0", "G1 X1 Y1"},
       2,
       4,
       {},
       {-9, -3, 0},
       0,
       0,
       ""},
      {"G92 before both lines",
       {"G21 G90", "G0 X9 Y3 Z1", "G92 X0 Y0", "G1 X1 Y1", "G1 X2"},
       4,
       5,
       {},
       {0, 0, 0},
       0,
       0,
       ""},
      {"G92 then G92.1 in between",
       {"G21 G90", "G92.1", "G0 X4", "G92 X0", "G1 X1", "G92.1", "G1 X2"},
       5,
       7,
       {},
       {4, 0, 0},
       0,
       0,
       ""},
      {"G92 after a probe, before both lines",
       {"G21 G90", "G0 X0 Y0 Z5", "G38.2 Z-10 F50", "G92 Z0", "G0 Z5", "G1 X2"},
       5,
       6,
       {},
       {0, 0, 0},
       0,
       0,
       ""},
      {"G92 after a probe, in between",
       {"G21 G90", "G0 X0 Y0 Z5", "G38.2 Z-10 F50", "G92 Z0", "G0 Z5", "G1 X2"},
       3,
       6,
       {},
       {},
       0,
       0,
       "Cannot resume at line 3: line 4 sets a G92 offset from a position the program does not give"},
      {"G92 before any move",
       {"G21 G90", "G92 X0", "G0 X1", "G1 X2"},
       2,
       4,
       {},
       {},
       0,
       0,
       "Cannot resume at line 2: line 2 sets a G92 offset from a position the program does not give"},
      {"G92 in another work system",
       {"G21 G90", "G0 X1", "G55", "G92 X0", "G1 X2"},
       3,
       5,
       {},
       {},
       0,
       0,
       "Cannot resume at line 3: line 4 sets a G92 offset from a position the program does not give"},
      {"G92.1 of the job's own offset",
       {"G21 G90", "G0 X1 Y1 Z1", "G92.1", "G1 X2 Y2 Z2"},
       2,
       4,
       {},
       {},
       0,
       0,
       "Cannot resume at line 2: line 3 clears the G92 offset, and the offset at the resume line rests "
       "on the one the job started with, which the program does not give"},
      {"position after G92.1",
       {"G21 G90", "G0 X1 Y1 Z1", "G92.1", "G1 X2 Y2 Z2", "G1 X3"},
       4,
       5,
       {},
       {},
       0,
       0,
       "Cannot resume at line 4: line 3 clears a G92 offset resting on the one the job started with, "
       "which the program does not give, so the position before the resume line is unknown"},
      {"G92.2",
       {"G21 G90", "G0 X1", "G92.2", "G1 X2"},
       2,
       4,
       {},
       {},
       0,
       0,
       "Cannot resume at line 2: line 3 holds G92.2, which GRBL 1.1 refuses"},
      {"tool offset after the resume line",
       {"G21 G90", "G0 X1 Y1 Z0", "G43.1 Z-2", "G1 Z-1", "G49", "G1 Z-1"},
       2,
       4,
       -2.0,
       {0, 0, 0},
       -2,
       0,
       ""},
      {"tool offset before, cancelled after",
       {"G21 G90", "G0 X1 Y1 Z0", "G43.1 Z-2", "G1 Z-1", "G49", "G1 Z-1"},
       4,
       6,
       0.0,
       {0, 0, 0},
       0,
       -2,
       ""},
      {"inch tool offset, no report",
       {"G20 G90", "G0 X1", "G43.1 Z-0.1", "G1 X2"},
       2,
       4,
       {},
       {0, 0, 0},
       -2.54,
       0,
       ""},
      {"the machine's own tool offset", {"G21 G90", "G0 X1", "G1 X2"}, 2, 3, 1.5, {0, 0, 0}, 1.5, 1.5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at_line = checkpoint::replay_resume(c.lines, c.line - 1);
    const auto at_saved = checkpoint::replay_resume(c.lines, c.saved - 1);
    if (*c.refusal != '\0') {
      EXPECT_EQ(refusal<std::runtime_error>(
                    [&] { checkpoint::entry_offset_change(at_line, at_saved, c.line, c.reported_tool); }),
                c.refusal);
      continue;
    }
    const checkpoint::EntryOffsetChange change =
        checkpoint::entry_offset_change(at_line, at_saved, c.line, c.reported_tool);
    for (std::size_t axis = 0; axis < 3; ++axis) EXPECT_NEAR(change.g92[axis], c.g92[axis], 1e-9) << axis;
    EXPECT_NEAR(change.saved_tool, c.saved_tool, 1e-9);
    EXPECT_NEAR(change.tool, c.tool, 1e-9);
  }
}

// The Z word of G43.1 is the offset, not a move; the tool stays, so its
// work position reads the change less, as after G92.1 of a known offset.
TEST(ResumeReplayOffsetsTest, OffsetChangesMoveTheWorkPositionNotTheTool) {
  const std::vector<std::string> lines = {"G21 G90 G92.1", "G0 X4 Y1 Z0", "G43.1 Z-2",
                                          "G92 X0",        "G92.1",       "G49"};
  EXPECT_EQ(checkpoint::replay_resume(lines, 3).position_mm, (Xyz{4, 1, 2}));
  EXPECT_EQ(checkpoint::replay_resume(lines, 4).position_mm, (Xyz{0, 1, 2}));
  EXPECT_EQ(checkpoint::replay_resume(lines, 6).position_mm, (Xyz{4, 1, 0}));
}

}  // namespace
}  // namespace plintera::driver
