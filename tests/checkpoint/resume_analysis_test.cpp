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

//@@FRAME_TESTS@@

}  // namespace
}  // namespace plintera::driver
