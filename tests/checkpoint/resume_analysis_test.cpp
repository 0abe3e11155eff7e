#include "checkpoint/resume_analysis.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "checkpoint/checkpoint_fixture.h"
#include "checkpoint/checkpoint_replies.h"
#include "controller/gcode_parser.h"
#include "gcode/refusal.h"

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

}  // namespace
}  // namespace plintera::driver
