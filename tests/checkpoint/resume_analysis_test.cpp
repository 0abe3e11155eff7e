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

TEST(ResumeModalTest, ReplayConvertsInchLines) {
  const std::vector<std::string> lines = {"G20 G90", "G0 X1 Y2", "G21 Z3", "G28", "G1 X4"};
  const auto before_home = checkpoint::replay_resume(lines, 3);
  EXPECT_EQ(before_home.position, (Xyz{1, 2, 3}));
  EXPECT_EQ(before_home.position_mm, (Xyz{25.4, 50.8, 3}));
}

// The machine position and the offsets before an earlier resume line, as
// GRBL holds them, from the program text and what the machine reported at
// the save: G54 at 2,1,0, G55 at 10,5,-1, G28 at 20,15,-2, G30 at 30,10,-4.
// Every word that moves an axis or changes what a position means; a part
// the text and the save leave unknown refuses the resume, naming the line.
TEST(ResumeFrameTest, MachinePositionAndOffsetsBeforeTheResumeLine) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::uint64_t line, saved;  // resume line, saved line
    std::size_t system;         // reported at the save
    Xyz g92;                    // reported at the save
    double tool;                // reported at the save
    bool inches;                // reported at the save
    Xyz cut;                    // machine position at the save
    Xyz machine;                // expected before the resume line
    std::size_t at_system;
    Xyz at_g92;
    double at_tool;
    const char* refusal;  // empty: none
  };
  const Case cases[] = {
      {"M30 as a program end: G54, the machine stays",
       {"G21 G90 G55", "G0 X1 Y1 Z1", "M30", "G0 X3", "G1 Y4", "G1 X5"},
       4,
       6,
       0,
       {},
       0,
       false,
       {5, 5, 0},
       {11, 6, 0},
       0,
       {},
       0,
       ""},
      {"no work system named, then M2",
       {"G21 G90", "G0 X1 Y1 Z1", "M2", "G0 X3 Y3", "G1 Z2", "G1 X4"},
       5,
       6,
       0,
       {},
       0,
       false,
       {5, 4, 2},
       {},
       0,
       {},
       0,
       "Cannot resume at line 5: line 3 changes the work coordinate system, and the one the job started with "
       "is not in the program"},
      {"a bare G28 gives every axis",
       {"G21 G90 G54", "G0 X4 Y3 Z2", "G28", "G92 X0 Y0", "G1 X1 Y1 Z1", "G1 X2"},
       5,
       6,
       0,
       {18, 14, 0},
       0,
       false,
       {21, 16, 1},
       {20, 15, -2},
       0,
       {18, 14, 0},
       0,
       ""},
      {"G28 Z: only Z goes home",
       {"G21 G90 G54", "G0 X4 Y3 Z2", "G28 Z5", "G1 X1 F600", "G1 Y2"},
       4,
       5,
       0,
       {},
       0,
       false,
       {3, 4, -2},
       {6, 4, -2},
       0,
       {},
       0,
       ""},
      {"G30 X0 Y0: X and Y go home through the intermediate point",
       {"G21 G90 G54", "G0 X4 Y3 Z2", "G30 X0 Y0", "G1 Z1 F600", "G1 X2"},
       4,
       5,
       0,
       {},
       0,
       false,
       {30, 10, 1},
       {30, 10, 2},
       0,
       {},
       0,
       ""},
      {"a leading G53 gives Z",
       {"G21 G90 G54", "G53 G0 Z-1", "G0 X1 Y2", "G1 Z-3 F600", "G1 X5"},
       4,
       5,
       0,
       {},
       0,
       false,
       {3, 3, -3},
       {3, 3, -1},
       0,
       {},
       0,
       ""},
      {"before the first X",
       {"G21 G90 G54", "G53 G0 Z-1", "G0 X1 Y2", "G1 Z-3 F600", "G1 X5"},
       3,
       5,
       0,
       {},
       0,
       false,
       {3, 3, -3},
       {},
       0,
       {},
       0,
       "Cannot resume at line 3: no line before it gives the machine position of X"},
      {"units the job started in, as reported",
       {"G90", "G0 X1 Y1 Z1", "G1 X2 F10", "G1 Y2", "G21"},
       3,
       5,
       0,
       {},
       0,
       true,
       {52.8, 51.8, 25.4},
       {27.4, 26.4, 25.4},
       0,
       {},
       0,
       ""},
      {"units the job started in, changed before the save",
       {"G90", "G0 X1 Y1 Z1", "G21", "G1 X2 F100", "G1 Y3"},
       3,
       5,
       0,
       {},
       0,
       false,
       {4, 2, 1},
       {},
       0,
       {},
       0,
       "Cannot resume at line 3: line 3 changes the units, and those the job started with are not in the "
       "program"},
      {"step and repeat before both G92s: the starting offset follows from the saved one",
       {"G21 G90", "G0 X3 Y0 Z1", "G92 X0", "G1 X10", "G92 X0", "G1 X10", "G1 X0"},
       3,
       7,
       0,
       {13.5, 0, 0},
       0,
       false,
       {25.5, 1, 1},
       {5.5, 1, 1},
       0,
       {0.5, 0, 0},
       0,
       ""},
      {"step and repeat between the G92s",
       {"G21 G90", "G0 X3 Y0 Z1", "G92 X0", "G1 X10", "G92 X0", "G1 X10", "G1 X0"},
       5,
       7,
       0,
       {13.5, 0, 0},
       0,
       false,
       {25.5, 1, 1},
       {15.5, 1, 1},
       0,
       {3.5, 0, 0},
       0,
       ""},
      {"step and repeat with a G28 between the parts",
       {"G21 G90", "G0 X0 Y0 Z1", "G92 X0", "G1 X10", "G28", "G92 X0", "G1 X10"},
       4,
       7,
       0,
       {18, 0, 0},
       0,
       false,
       {30, 15, -2},
       {},
       0,
       {},
       0,
       "Cannot resume at line 4: line 3 changes the G92 offset of X, and the one the job started with is not "
       "in the program"},
      {"G43.1 set before the resume line, changed after it",
       {"G21 G90 G54 G43.1 Z0", "G0 X1 Y1 Z0", "G43.1 Z-2", "G1 Z-1 F600", "G43.1 Z0", "G1 Z-1"},
       4,
       6,
       0,
       {},
       0,
       false,
       {3, 2, -3},
       {3, 2, 0},
       0,
       {},
       -2,
       ""},
      {"the work system the resume line runs in",
       {"G21 G90 G54", "G0 X1 Y1 Z1", "G55", "G1 X2 F600", "G54", "G1 X3"},
       5,
       6,
       0,
       {},
       0,
       false,
       {12, 2, 1},
       {12, 2, 1},
       1,
       {},
       0,
       ""},
      {"a probe on Z: Z before it is known",
       {"G21 G90 G54", "G0 X4 Y3 Z2", "G38.3 Z-10 F50", "G1 X5 F600", "G0 Z3"},
       3,
       5,
       0,
       {},
       0,
       false,
       {7, 4, -8},
       {6, 4, 2},
       0,
       {},
       0,
       ""},
      {"a probe on Z: Z after it is not",
       {"G21 G90 G54", "G0 X4 Y3 Z2", "G38.3 Z-10 F50", "G1 X5 F600", "G0 Z3", "G1 X6"},
       4,
       6,
       0,
       {},
       0,
       false,
       {7, 4, 3},
       {},
       0,
       {},
       0,
       "Cannot resume at line 4: line 3 probes, and where Z stopped is not in the program"},
      {"G92 where a probe stopped",
       {"G21 G90 G54", "G0 X4 Y3 Z2", "G38.3 Z-10 F50", "G92 Z0", "G0 Z3", "G92 Z1", "G1 X1"},
       6,
       7,
       0,
       {0, 0, -5},
       0,
       false,
       {6, 4, 0},
       {},
       0,
       {},
       0,
       "Cannot resume at line 6: line 4 sets a G92 offset from a position the program does not give"},
      {"G92.2",
       {"G21 G90", "G0 X1", "G92.2", "G1 X2"},
       2,
       4,
       0,
       {},
       0,
       false,
       {3, 0, 0},
       {},
       0,
       {},
       0,
       "Cannot resume at line 2: line 3 holds G92.2, which GRBL 1.1 refuses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checkpoint::SavedOffsets offsets;
    offsets.systems = {Xyz{2, 1, 0}, Xyz{10, 5, -1}, Xyz{}, Xyz{}, Xyz{}, Xyz{}};
    offsets.g28 = Xyz{20, 15, -2};
    offsets.g30 = Xyz{30, 10, -4};
    offsets.g92 = c.g92;
    offsets.tool = c.tool;
    offsets.system = c.system;
    offsets.inches = c.inches;
    const auto at_line = checkpoint::replay_resume(c.lines, c.line - 1).place;
    const auto at_saved = checkpoint::replay_resume(c.lines, c.saved - 1).place;
    if (*c.refusal != '\0') {
      EXPECT_EQ(refusal<std::runtime_error>(
                    [&] { checkpoint::resume_frame(at_line, at_saved, c.line, offsets, c.cut); }),
                c.refusal);
      continue;
    }
    const checkpoint::ResumeFrame frame = checkpoint::resume_frame(at_line, at_saved, c.line, offsets, c.cut);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      EXPECT_NEAR(frame.machine[axis], c.machine[axis], 1e-5) << axis;
      EXPECT_NEAR(frame.g92[axis], c.at_g92[axis], 1e-5) << axis;
    }
    EXPECT_EQ(frame.system, c.at_system);
    EXPECT_NEAR(frame.tool, c.at_tool, 1e-5);
  }
}

// The save's feedback gate compares the work position the text gives at
// the cut; an axis no line has given (a laser program's Z) or a probe's end
// is not a position of the program.
TEST(ResumeFrameTest, ProgramWorkPositionLeavesOutWhatTheTextDoesNotGive) {
  checkpoint::SavedOffsets offsets;
  offsets.systems[0] = Xyz{2, 1, -3};
  offsets.g92 = Xyz{};
  offsets.tool = 0.0;
  const auto laser =
      checkpoint::replay_resume({"G00 G17 G40 G21 G54", "G90", "M4 S0", "G0 X5 Y5", "G1 X10 F900"}, 5);
  const auto work = checkpoint::program_work_position(laser.place, offsets);
  EXPECT_EQ(work[0], 10.0);
  EXPECT_EQ(work[1], 5.0);
  EXPECT_EQ(work[2], std::nullopt);
  const auto probed = checkpoint::replay_resume({"G21 G90", "G0 X1 Y2 Z3", "G38.3 Z-5 F100"}, 3);
  EXPECT_EQ(checkpoint::program_work_position(probed.place, offsets)[2], std::nullopt);
  // A system change without a later move: the machine stays, the work
  // position reads the new system's numbers.
  offsets.systems[1] = Xyz{10, 5, -1};
  const auto changed = checkpoint::replay_resume({"G21 G90 G54", "G0 X1 Y2 Z3", "G55"}, 3);
  const auto after = checkpoint::program_work_position(changed.place, offsets);
  EXPECT_NEAR(*after[0], 1 + 2 - 10, 1e-9);
  EXPECT_NEAR(*after[1], 2 + 1 - 5, 1e-9);
  EXPECT_NEAR(*after[2], 3 - 3 + 1, 1e-9);
}

}  // namespace
}  // namespace plintera::driver
