#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "checkpoint/checkpoint_fixture.h"
#include "checkpoint/checkpoint_service.h"
#include "checkpoint/checkpoint_service_fixture.h"
#include "checkpoint/fake_checkpoint_io.h"
#include "controller/gcode_words.h"
#include "gcode/refusal.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using testing::checkpoint_of;
using testing::FakeCheckpointController;
using testing::kJob;
using testing::refusal;
using testing::write_file;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

class CheckpointResumeTest : public testing::CheckpointServiceFixture {
 protected:
  CheckpointResumeTest() { use_program(kJob); }

  void use_program(const std::string& program) {
    write_file(job(), program);
    checkpoint_ = checkpoint_of(job());
  }

  nlohmann::json checkpoint_;
};

TEST_F(CheckpointResumeTest, RestoreSetsTheSafeStopPositionAndChecksIt) {
  fake_.work = {40, 50, 60};
  service().restore(checkpoint_, {}, true, now_);
  run();
  EXPECT_EQ(fake_.begins, std::vector<bool>{false});
  EXPECT_EQ(fake_.sent, (Strings{"G21", "G90", "G54", "G49", "G92 X1.000 Y2.000 Z3.800"}));
  EXPECT_EQ(fake_.work, (checkpoint::Xyz{1, 2, 3.8}));
  EXPECT_EQ(fake_.kinds(), Strings{"coordinates_restored"});
  nlohmann::json payload = fake_.events.back().second;
  EXPECT_NEAR(payload.at("coordinateFeedbackErrorMm").get<double>(), 0.0, 1e-9);
  payload["coordinateFeedbackErrorMm"] = 0.0;
  EXPECT_EQ(payload, (nlohmann::json{{"coordinatesRestored", true},
                                     {"coordinateFeedbackErrorMm", 0.0},
                                     {"hardwareCoordinateCheckRequested", false},
                                     {"hardwareCoordinateVerified", false},
                                     {"hardwareCoordinateFallback", false}}));
  EXPECT_EQ(fake_.ends, 1);
}

TEST_F(CheckpointResumeTest, RestoreOfAnInchJobSetsMillimetresThenSelectsInches) {
  checkpoint_["modalBefore"]["units"] = "G20";
  service().restore(checkpoint_, {}, false, now_);
  run();
  EXPECT_EQ(fake_.sent, (Strings{"G21", "G90", "G54", "G49", "G92 Z3.800", "G20"}));
  EXPECT_EQ(fake_.kinds(), Strings{"coordinates_restored"});
}

// GRBL keeps its G92 offset in single precision, computed from its own
// position: one written again differs from the one the job moved with by
// float rounding or by part of a step. The restore reads where the machine
// stands with the offsets it holds, and sets G92 only on the axes that do
// not read the safe-stop position (to the reports' 0.001 mm).
TEST_F(CheckpointResumeTest, RestoreKeepsTheOffsetsThatReadTheSafeStopPosition) {
  struct Case {
    checkpoint::Xyz work;  // what the machine reads before the restore
    Strings offset;        // the G92 the restore sends
  };
  const Case cases[] = {
      {{1, 2, 3.8}, {}},
      {{1.0004, 1.9996, 3.8}, {}},
      {{1.001, 2, 3.8}, {"G92 X1.000"}},
      {{1, 2.5, -1}, {"G92 Y2.000 Z3.800"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.work));
    fake_ = FakeCheckpointController();
    fake_.work = c.work;
    service_.reset();
    service().restore(checkpoint_, {}, false, now_);
    run();
    Strings sent{"G21", "G90", "G54", "G49"};
    sent.insert(sent.end(), c.offset.begin(), c.offset.end());
    EXPECT_EQ(fake_.sent, sent);
    EXPECT_EQ(fake_.kinds(), Strings{"coordinates_restored"});
  }
}

TEST_F(CheckpointResumeTest, HardwareReadOutcomes) {
  struct Case {
    const char* name;
    bool requested;
    FakeCheckpointController::Answer answer;
    nlohmann::json cut;
    std::string outcome;  // "verified", "fallback" or the error message
  };
  const Case cases[] = {
      {"matches", true, {{"[RCP:WPOS:1.000,2.000,-1.000]"}}, {1, 2, -1}, "verified"},
      {"only ok", true, {{}}, {1, 2, -1}, "fallback"},
      {"error reply", true, {{"[RCP:WPOS:1.000,2.000,-1.000]"}, "error:3"}, {1, 2, -1}, "fallback"},
      {"off by a micron",
       true,
       {{"[RCP:WPOS:1.000,2.000,3.000]"}},
       {1, 2, 3.001},
       "Hardware checkpoint coordinate mismatch"},
      {"silent", true, {{}, std::nullopt}, {1, 2, -1}, "Timeout reading hardware checkpoint"},
      {"not requested", false, {{}}, {1, 2, -1}, "fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = FakeCheckpointController();
    fake_.script["$RCP*"] = c.answer;
    service_.reset();
    nlohmann::json cp = checkpoint_;
    cp["hardwareCoordinateCheckEnabled"] = true;
    cp["cutWpos"] = c.cut;
    service().restore(cp, {}, c.requested, now_);
    run();
    EXPECT_EQ(fake_.sent.front(), c.requested ? "$RCP*" : "G21");
    if (c.outcome == "verified" || c.outcome == "fallback") {
      ASSERT_EQ(fake_.kinds(), Strings{"coordinates_restored"});
      const bool verified = c.outcome == "verified";
      EXPECT_EQ(fake_.events.back().second.at("hardwareCoordinateCheckRequested"), true);
      EXPECT_EQ(fake_.events.back().second.at("hardwareCoordinateVerified"), verified);
      EXPECT_EQ(fake_.events.back().second.at("hardwareCoordinateFallback"), !verified);
    } else {
      EXPECT_EQ(fake_.kinds(), Strings{"error"});  // no progress event, not even "failed"
      EXPECT_EQ(error_message(), c.outcome);
      EXPECT_EQ(fake_.sent, (Strings{"$RCP*", "M5", "M9"}));
    }
  }
}

TEST_F(CheckpointResumeTest, HardwareReadTimeOutComesFromTheSessionSettings) {
  const std::pair<nlohmann::json, std::chrono::milliseconds> cases[] = {
      {{{"hardwareCommandTimeoutMs", "10000"}, {"hardwareCommandTimeoutS", "1"}}, 10000ms},
      {{{"hardwareCommandTimeoutS", "2.5"}}, 2500ms},
      {{{"hardwareCommandTimeoutS", 3}}, 3000ms},
      {nlohmann::json::object(), 10000ms},
  };
  for (const auto& [session, timeout] : cases) {
    SCOPED_TRACE(session.dump());
    fake_ = FakeCheckpointController();
    fake_.script["$RCP* X1.000000"] = {{}, std::nullopt};
    service_.reset();
    nlohmann::json cp = checkpoint_;
    cp["hardwareCoordinateCheckEnabled"] = true;
    cp["sessionMetadata"] = session;
    cp["sessionMetadata"]["hardwareReadCommand"] = "$RCP* X{x}";
    const platform::TimePoint start = now_;
    service().restore(cp, {}, true, now_);
    service().tick(now_);
    ASSERT_EQ(fake_.sent, Strings{"$RCP* X1.000000"});
    service().tick(start + timeout - 1ns);
    EXPECT_TRUE(service().active());
    EXPECT_EQ(fake_.sent.size(), 1u);
    service().tick(start + timeout);
    service().tick(start + timeout);
    EXPECT_EQ(fake_.sent, (Strings{"$RCP* X1.000000", "M5"}));
    now_ = start + timeout;
    run();
    EXPECT_EQ(error_message(), "Timeout reading hardware checkpoint");
  }
}

TEST_F(CheckpointResumeTest, RestoreRefusalsLeaveTheServiceIdle) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&, FakeCheckpointController&)> change;
    std::string message;
    bool begins;
  };
  const Case cases[] = {
      {"busy controller", [](nlohmann::json&, FakeCheckpointController& f) { f.begin_result = false; },
       "Machine must be idle to restore checkpoint coordinates", true},
      {"job changed",
       [&](nlohmann::json&, FakeCheckpointController&) { write_file(job(), std::string(kJob) + "M5\n"); },
       "G-code file identity does not match checkpoint", false},
      {"no safe stop",
       [](nlohmann::json& c, FakeCheckpointController&) {
         c["safeStopWpos"] = {1, 2};
       },
       "Missing checkpoint XYZ", false},
      {"realtime byte in the read",
       [](nlohmann::json& c, FakeCheckpointController&) {
         c["hardwareCoordinateCheckEnabled"] = true;
         c["sessionMetadata"]["hardwareReadCommand"] = "$RCP*!";
       },
       "Hardware read command must be printable ASCII without '?', '!' or '~'", false},
      {"control byte in the read",
       [](nlohmann::json& c, FakeCheckpointController&) {
         c["hardwareCoordinateCheckEnabled"] = true;
         c["sessionMetadata"]["hardwareReadCommand"] = "$RCP*\n$H";
       },
       "Hardware read command must be printable ASCII without '?', '!' or '~'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_program(kJob);
    fake_ = FakeCheckpointController();
    service_.reset();
    nlohmann::json cp = checkpoint_;
    c.change(cp, fake_);
    EXPECT_EQ(refusal<std::runtime_error>([&] { service().restore(cp, {}, true, now_); }), c.message);
    EXPECT_FALSE(service().active());
    EXPECT_EQ(fake_.begins.size(), c.begins ? 1u : 0u);
    EXPECT_TRUE(fake_.sent.empty());
  }
}

TEST_F(CheckpointResumeTest, RestFarFromTheSafeStopFailsTheRestore) {
  fake_.apply_commands = false;
  fake_.work = {1.3, 2, 3.8};
  service().restore(checkpoint_, {}, false, now_);
  run();
  EXPECT_EQ(error_message(), "Restored coordinate feedback mismatch");
  EXPECT_EQ(fake_.sent.back(), "M9");

  fake_ = FakeCheckpointController();
  fake_.apply_commands = false;
  fake_.work = {1.2, 2, 3.8};  // exactly at the limit passes
  service_.reset();
  service().restore(checkpoint_, {}, false, now_);
  run();
  EXPECT_EQ(fake_.kinds(), Strings{"coordinates_restored"});
}

TEST_F(CheckpointResumeTest, EntryAtTheSavedLineDrivesBackToTheCut) {
  fake_.work = {1, 2, 3.8};
  checkpoint_["modalBefore"]["feed"] = 600.0;
  service().entry(checkpoint_, 5, now_);
  run();
  EXPECT_EQ(fake_.sent, (Strings{"$$", "G21", "G90", "G94", "G17", "G54", "G0 Z3.800", "G0 X1.000 Y2.000",
                                 "M3 S12000", "G4 P2", "M9", "G1 Z-1.000 F300.000", "G1 F600.000"}));
  EXPECT_EQ(fake_.kinds(), Strings{"entry_ready"});
  EXPECT_EQ(fake_.events.back().second, nlohmann::json::object());
  EXPECT_EQ(fake_.work, (checkpoint::Xyz{1, 2, -1}));
  EXPECT_EQ(fake_.ends, 1);
}

TEST_F(CheckpointResumeTest, EntryWaitsForRestAfterPlaneSelection) {
  service().entry(checkpoint_, 5, now_);
  for (int i = 0; i < 20; ++i) {
    fake_.answer_pending();
    if (fake_.sent.size() < 4) fake_.report_position();
    now_ += 10ms;
    service().tick(now_);
  }
  EXPECT_EQ(fake_.sent, (Strings{"$$", "G21", "G90", "G94", "G17"}));
  fake_.report_position();
  run();
  EXPECT_EQ(fake_.kinds(), Strings{"entry_ready"});
}

// Before line 3 no line has moved X or Y, before line 4 none has moved Z:
// where the job had them is not in the program, and a resume there is
// refused before the machine is touched. From line 5 on the text gives
// every axis.
TEST_F(CheckpointResumeTest, EntryAtAnEarlierLineUsesTheProgramPosition) {
  const std::pair<int, const char*> refused[] = {
      {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
      {3, "Cannot resume at line 3: no line before it gives the machine position of X"},
      {4, "Cannot resume at line 4: no line before it gives the machine position of Z"},
  };
  for (const auto& [line, message] : refused) {
    EXPECT_EQ(refusal<std::runtime_error>([&] { service().entry(checkpoint_, line, now_); }), message);
  }
  EXPECT_TRUE(fake_.begins.empty());
  service().entry(checkpoint_, 5, now_);
  run();
  EXPECT_EQ(Strings(fake_.sent.begin() + 6, fake_.sent.end()),
            (Strings{"G0 Z3.800", "G0 X1.000 Y2.000", "M3 S12000", "G4 P2", "M9", "G1 Z-1.000 F300.000",
                     "G1 F300.000"}));
  for (const int line : {0, -1, 6}) {
    EXPECT_EQ(refusal<std::runtime_error>([&] { service().entry(checkpoint_, line, now_); }),
              "Resume line outside safe checkpoint range");
  }
}

// A job saved at line 8 and resumed at line 5: the lines from 5 on must run
// with the state the program had set up before line 5, not with the state
// the machine reported at the save. Each case changes one mode on line 6;
// "modalBefore" is what the machine reports after it.
class EarlierLineEntryTest : public CheckpointResumeTest {
 protected:
  static constexpr const char* kBefore = "G21\nG90\nG0 X1 Y2\nG1 Z-1 F450 S8000 M3\nG1 X5 Y6\n";

  void use_changed_program(const std::string& change) {
    use_program(std::string(kBefore) + change + "\nG1 X7 Y8\nG1 X9 Y9\n");
    checkpoint_["completedLine"] = 7;
    checkpoint_["resumeLine"] = 8;
    checkpoint_["totalPreparedLines"] = 8;
    checkpoint_["cutWpos"] = {7.0, 8.0, -1.0};
    checkpoint_["safeStopWpos"] = {7.0, 8.0, 3.8};
    nlohmann::json& modal = checkpoint_["modalBefore"];
    modal["feed"] = 450.0;
    modal["spindleSpeed"] = 8000.0;
  }

  Strings entered(int line) {
    fake_ = FakeCheckpointController();
    service_.reset();
    service().entry(checkpoint_, line, now_);
    run();
    EXPECT_EQ(fake_.kinds(), Strings{"entry_ready"});
    return fake_.sent;
  }
};

// An inch job with G54 at 2, 1, -1 whose words fall on half steps (250
// steps/mm): the rows are where the GRBL 1.1h core itself stood after each
// line. GRBL turns a word into a step in single precision: the word (times
// 25.4 in G20), plus the offsets, times the steps per millimetre, rounded.
// An entry at every line before the saved one moves, computed that way, to
// the very step of the row before it; the job's own line after it then
// starts where it did in the job.
TEST_F(EarlierLineEntryTest, AnInchEntryReachesTheStepGrblReached) {
  const char* const program[] = {"G20 G90 G17 G54",       "G0 Z0.2",
                                 "G0 X0.1 Y0.1",          "M3 S10000",
                                 "G1 Z-0.01 F20",         "G1 X0.25 Y0.15 F40",
                                 "G1 X0.35 Y0.05",        "G1 Y0.25",
                                 "X0.45 Y0.35",           "G1 Z-0.03",
                                 "G1 X0.15 Y0.35",        "G1 X0.55 Y0.05",
                                 "G1 X0.65 Y0.25 Z-0.05", "G1 X0.75 Y0.15",
                                 "G1 X0.85 Y0.05",        "G1 Y0.45"};
  const checkpoint::Xyz rows[] = {{4.540, 3.540, -1.256},  {8.352, 4.812, -1.256},  {10.888, 2.272, -1.256},
                                  {10.888, 7.352, -1.256}, {13.428, 9.888, -1.256}, {13.428, 9.888, -1.764},
                                  {5.812, 9.888, -1.764},  {15.972, 2.272, -1.764}, {18.512, 7.352, -2.272},
                                  {21.052, 4.812, -2.272}, {23.592, 2.272, -2.272}};  // after lines 5 to 15
  const float wco[] = {2.0f, 1.0f, -1.0f};
  std::string text;
  for (const char* line : program) text += std::string(line) + "\n";
  use_program(text);
  checkpoint_["completedLine"] = 15;
  checkpoint_["resumeLine"] = 16;
  checkpoint_["totalPreparedLines"] = 16;
  checkpoint_["cutWpos"] = {21.592, 1.272, -1.272};
  checkpoint_["safeStopWpos"] = {21.592, 1.272, 5.08};
  checkpoint_["modalBefore"].update({{"units", "G20"}, {"feed", 1016.0}, {"spindleSpeed", 10000.0}});
  checkpoint_["controllerParameters"][0] = "[G54:2.000,1.000,-1.000]";
  for (int line = 6; line <= 16; ++line) {
    SCOPED_TRACE("resume line " + std::to_string(line));
    const checkpoint::Xyz& row = rows[line - 6];
    bool inches = false;
    checkpoint::Xyz reached{-1e9, -1e9, -1e9};
    for (const std::string& command : entered(line)) {
      const GrblBlock block = GrblBlock::Read(command);
      for (const GrblWord& w : block.words()) {
        if (w.letter == 'G' && (w.whole == 20 || w.whole == 21)) inches = w.whole == 20;
        if (w.letter < 'X' || w.letter > 'Z' || command.rfind("G0 Z", 0) == 0) continue;
        const std::size_t axis = static_cast<std::size_t>(w.letter - 'X');
        const float mm = inches ? static_cast<float>(static_cast<double>(w.value) * 25.4) : w.value;
        const float target = mm + wco[axis];
        reached[axis] = static_cast<double>(std::lround(target * 250.0f)) / 250.0;
      }
    }
    for (std::size_t axis = 0; axis < 3; ++axis)
      EXPECT_NEAR(reached[axis], row[axis], 1e-9) << "axis " << axis;
  }
}

TEST_F(EarlierLineEntryTest, EntryTakesTheProgramStateAtTheResumeLine) {
  const Strings usual = {"$$",         "G21",      "G90",      "G94",   "G17", "G54",
                         "G0 Z3.800",  "G0 X1 Y2", "M3 S8000", "G4 P2", "M9",  "G1 Z-1 F300.000",
                         "G1 F450.000"};
  struct Case {
    const char* change;      // line 6
    nlohmann::json machine;  // "modalBefore" members after it
    Strings entry;           // at line 5
  };
  const Case cases[] = {
      {"F200", {{"feed", 200.0}}, usual},
      {"M5 S12000", {{"spindleSpeed", 12000.0}}, usual},
      {"M5", {{"spindle", "M5"}}, usual},
      {"M8", {{"coolant", "M8"}}, usual},
      {"G20", {{"units", "G20"}}, usual},
      {"G18", {{"plane", "G18"}}, usual},
      // The machine is left in inverse time: the descent needs G94 first.
      {"G93 G1 X6 Y6 F2",
       {{"feedMode", "G93"}, {"feed", 2.0}},
       {"$$", "G21", "G90", "G94", "G17", "G54", "G0 Z3.800", "G0 X1 Y2", "M3 S8000", "G4 P2", "M9",
        "G1 Z-1 F300.000", "G1 F450.000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    use_changed_program(c.change);
    checkpoint_["modalBefore"].update(c.machine);
    EXPECT_EQ(entered(5), c.entry);
  }
  // The program names no work coordinate system before line 6: the one the
  // job ran lines 3 to 5 in is not in the text.
  use_changed_program("G55");
  checkpoint_["modalBefore"]["workCoord"] = "G55";
  EXPECT_EQ(refusal<std::runtime_error>([&] { service().entry(checkpoint_, 5, now_); }),
            "Cannot resume at line 5: line 6 changes the work coordinate system, and the one the job started "
            "with is not in the program");
  // Named on line 1, the system is known: the safe height is a position of
  // the system the job was saved in, the approach runs in the program's own.
  use_program("G21 G54\nG90\nG0 X1 Y2\nG1 Z-1 F450 S8000 M3\nG1 X5 Y6\nG55\nG1 X7 Y8\nG1 X9 Y9\n");
  checkpoint_["completedLine"] = 7;
  checkpoint_["resumeLine"] = 8;
  checkpoint_["totalPreparedLines"] = 8;
  checkpoint_["cutWpos"] = {7.0, 8.0, 0.0};  // Z stayed at machine -1 since line 4
  checkpoint_["safeStopWpos"] = {7.0, 8.0, 3.8};
  checkpoint_["modalBefore"].update({{"workCoord", "G55"}, {"feed", 450.0}, {"spindleSpeed", 8000.0}});
  checkpoint_["controllerParameters"][1] = "[G55:10.000,5.000,-1.000]";
  EXPECT_EQ(entered(5), (Strings{"$$", "G21", "G90", "G94", "G17", "G55", "G0 Z3.800", "G54", "G0 X1 Y2",
                                 "M3 S8000", "G4 P2", "M9", "G1 Z-1 F300.000", "G1 F450.000"}));
}

// At the saved line the machine's own report holds, whatever the program
// text says.
TEST_F(EarlierLineEntryTest, EntryAtTheSavedLineKeepsTheMachineReport) {
  use_changed_program("G55 M8 F200 S12000");
  checkpoint_["modalBefore"].update(
      {{"workCoord", "G55"}, {"coolant", "M8"}, {"feed", 200.0}, {"spindleSpeed", 12000.0}});
  EXPECT_EQ(entered(8), (Strings{"$$", "G21", "G90", "G94", "G17", "G55", "G0 Z3.800", "G0 X7.000 Y8.000",
                                 "M3 S12000", "G4 P2", "M8", "G1 Z-1.000 F300.000", "G1 F200.000"}));
}

// A mode the program never sets before the saved line has held since the
// job started: the machine's report gives it. A mode the program first sets
// after the resume line starts from the machine's power-on state.
TEST_F(EarlierLineEntryTest, ModesTheProgramLeavesAloneComeFromTheMachine) {
  use_program("G21\nG90\nG0 X1 Y2 Z5\nG1 Z-1 F450 S8000 M3\nG1 X5 Y6\nG1 X6 Y6\nG1 X7 Y8\nG1 X9 Y9\n");
  checkpoint_["completedLine"] = 7;
  checkpoint_["resumeLine"] = 8;
  checkpoint_["totalPreparedLines"] = 8;
  checkpoint_["cutWpos"] = {7.0, 8.0, -1.0};
  checkpoint_["safeStopWpos"] = {7.0, 8.0, 3.8};
  checkpoint_["modalBefore"].update(
      {{"feed", 450.0}, {"spindleSpeed", 8000.0}, {"workCoord", "G56"}, {"coolant", "M7"}, {"plane", "G19"}});
  EXPECT_EQ(entered(5), (Strings{"$$", "G21", "G90", "G94", "G19", "G56", "G0 Z3.800", "G0 X1 Y2", "M3 S8000",
                                 "G4 P2", "M7", "G1 Z-1 F300.000", "G1 F450.000"}));
  // Before line 4 the program has neither started the spindle nor set a
  // feed; the spindle speed it sets later stays unset too, and line 4 would
  // run in line 3's G0.
  EXPECT_EQ(entered(4), (Strings{"G21", "G90", "G94", "G19", "G56", "G0 Z3.800", "G0 X1 Y2", "M5 S0", "M7",
                                 "G1 Z5 F300.000", "G0", "G93", "G94"}));
}

// An inch job: its feed words are inches per minute; the entry writes the
// feed while still in G21, so in millimetres per minute, and selects inches
// last. A job that switches to inches after the resume line stays in G21.
TEST_F(EarlierLineEntryTest, EntryOfAnInchJobAtAnEarlierLine) {
  use_program("G20\nG90\nG0 X1 Y2\nG1 Z-0.1 F10 S8000 M3\nG1 X2\nF20\nG1 X3\nG1 X4\n");
  checkpoint_["completedLine"] = 7;
  checkpoint_["resumeLine"] = 8;
  checkpoint_["cutWpos"] = {76.2, 50.8, -2.54};
  checkpoint_["modalBefore"].update({{"units", "G20"}, {"feed", 508.0}, {"spindleSpeed", 8000.0}});
  EXPECT_EQ(entered(5),
            (Strings{"$$", "G21", "G90", "G94", "G17", "G54", "G0 Z3.800", "G20", "G0 X1 Y2", "G21",
                     "M3 S8000", "G4 P2", "M9", "G20", "G1 Z-0.1 F11.811", "G21", "G1 F254.000", "G20"}));
  use_changed_program("G20");
  checkpoint_["modalBefore"]["units"] = "G20";
  EXPECT_EQ(entered(5).back(), "G1 F450.000");
}

// A line with axis words and no motion word moves in the motion an earlier
// line selected: the entry leaves G0 and G80 selected by their word. The
// first resumed line that moves in G1, G2 or G3 is sent with that word in
// front (GRBL selects an arc only by moving along it); the entry leaves its
// descent's G1 then. Refused where GRBL can select the motion only by
// probing (G38.x), or where nothing tells which it was.
TEST_F(EarlierLineEntryTest, TheEntryLeavesTheMotionTheResumedLinesMoveIn) {
  const std::string program =
      "G21 G90\nG0 X1 Y2 Z1\nG1 Z-1 F450\nG2 X3 Y2 R1\nX5 Y2 R1\nG0 Z1\nX7 Y8\nG1 Z-1\nX9 Y9\n";
  struct Case {
    int line;
    nlohmann::json motion;  // "motion" of "modalBefore"; null: a checkpoint without it
    std::string tail;       // the entry's last command, or the refusal
    std::uint64_t restated_line;
    std::string restated_motion;
  };
  const Case cases[] = {
      {4, "G1", "G1 F450.000", 0, ""},  // line 4 names its own G2
      {5, "G1", "G1 F450.000", 5, "G2"},
      {6, "G1", "G1 F450.000", 0, ""},
      {7, "G1", "G0 F450.000", 0, ""},  // "X7 Y8" is a rapid after line 6
      {9, "G1", "G1 F450.000", 9, "G1"},
      // At the saved line the machine's report gives the motion.
      {9, "G0", "G0 F450.000", 0, ""},
      {9, "G80", "G80 F450.000", 0, ""},
      {9, "G3", "G1 F450.000", 9, "G3"},
      {9, "G38.2",
       "Cannot resume at line 9: line 9 probes in the G38.2 mode of an earlier line, which GRBL "
       "cannot select without probing",
       0, ""},
      {9, nullptr, "Cannot resume at line 9: line 9 moves in a motion mode the checkpoint does not record", 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + " " + c.motion.dump());
    use_program(program);
    checkpoint_["completedLine"] = 8;
    checkpoint_["resumeLine"] = 9;
    checkpoint_["totalPreparedLines"] = 9;
    checkpoint_["cutWpos"] = {7.0, 8.0, -1.0};
    checkpoint_["safeStopWpos"] = {7.0, 8.0, 3.8};
    checkpoint_["modalBefore"].update({{"feed", 450.0}, {"spindle", "M5"}, {"spindleSpeed", 0.0}});
    if (!c.motion.is_null()) checkpoint_["modalBefore"]["motion"] = c.motion;
    if (c.tail.starts_with("Cannot")) {
      fake_ = FakeCheckpointController();
      service_.reset();
      EXPECT_EQ(refusal<std::runtime_error>([&] { service().entry(checkpoint_, c.line, now_); }), c.tail);
      EXPECT_TRUE(fake_.begins.empty());
      continue;
    }
    EXPECT_EQ(entered(c.line).back(), c.tail);
    const auto plan = JavaCheckpointService::plan_entry(checkpoint_, c.line);
    EXPECT_EQ(plan->restated_line, c.restated_line);
    EXPECT_EQ(plan->restated_motion, c.restated_motion);
  }
  // Before line 4 no line selects a motion; line 5 selects G1 before the
  // save. Which motion the job started in is then not known: the machine's
  // report at the save holds G1.
  use_program("G21 G90\nG28\nX1 Y2\nG1 Z-1 F450\nG1 X5 Y6\nG1 X7 Y8\n");
  checkpoint_["modalBefore"].update({{"feed", 450.0}, {"motion", "G1"}});
  EXPECT_EQ(
      refusal<std::runtime_error>([&] { service().entry(checkpoint_, 3, now_); }),
      "Cannot resume at line 3: line 3 moves in the motion mode the job started in, which is not in the "
      "program");
  // No line before the saved line selects one: the job ran in the motion
  // the machine reported at the save.
  use_program("G21 G90\nG28\nX1 Y2\nX5 Y6 Z-1\nX7 Y8\nX9 Y9\n");
  checkpoint_["modalBefore"].update({{"feed", 450.0}, {"motion", "G0"}});
  EXPECT_EQ(entered(3).back(), "G0 F450.000");
}

// In laser mode ($32=1) GRBL fires the laser along every G1, the entry's
// descent along Z included, and at rest keeps an M3 laser on while G1 is
// selected (an M4 one stays off). The entry reads the mode first; in laser
// mode it approaches and descends with the laser off at the job's power and
// selects the job's mode last, where the laser stays off at rest: an M3
// laser waits in G0, and the first resumed line that moves in G1 is sent
// with its word, so GRBL lights the laser for that move.
TEST_F(CheckpointResumeTest, LaserModeEntryFiresNothingBeforeTheResumedLines) {
  use_program("G21 G90\nG0 X1 Y2 Z1\nG1 Z-1 F450\nG1 X3 Y2\nX5 Y2\nG0 X7 Y8\nG1 X9 Y9\n");
  struct Case {
    std::string spindle;
    nlohmann::json motion;  // "motion" of "modalBefore"
    int line;
    bool laser;
    Strings tail;                 // the commands after the rapid over the entry point
    std::uint64_t restated_line;  // sent with "G1" in front
  };
  const Strings spindle_descent = {"M3 S800", "G4 P2", "M9", "G1 Z-1.000 F300.000", "G1 F450.000"};
  const Strings m3_laser = {"M5 S800", "M9", "G1 Z-1.000 F300.000", "G1 F450.000", "G0", "M3 S800"};
  const Case cases[] = {
      {"M3", "G1", 7, false, spindle_descent, 0},
      {"M4", "G1", 7, false, {"M4 S800", "G4 P2", "M9", "G1 Z-1.000 F300.000", "G1 F450.000"}, 0},
      {"M4", "G1", 7, true, {"M5 S800", "M9", "G1 Z-1.000 F300.000", "G1 F450.000", "M4 S800"}, 0},
      {"M4", "G1", 5, true, {"M5 S800", "M9", "G1 Z-1.000 F300.000", "G1 F450.000", "M4 S800"}, 5},
      // Line 7 names its motion.
      {"M3", "G1", 7, true, m3_laser, 0},
      {"M3", "G0", 7, true, {"M5 S800", "M9", "G1 Z-1.000 F300.000", "G0 F450.000", "M3 S800"}, 0},
      // Line 5 moves in the G1 of line 4.
      {"M3", "G1", 5, true, m3_laser, 5},
      {"M3", "G1", 5, false, spindle_descent, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spindle + " " + c.motion.dump() + " line " + std::to_string(c.line) +
                 (c.laser ? " laser" : " spindle"));
    fake_ = FakeCheckpointController();
    service_.reset();
    fake_.script["$$"] = {{"$30=1000", c.laser ? "$32=1" : "$32=0"}, "ok"};
    checkpoint_["completedLine"] = c.line - 1;
    checkpoint_["resumeLine"] = c.line;
    checkpoint_["totalPreparedLines"] = 7;
    checkpoint_["cutWpos"] = {7.0, 8.0, -1.0};
    checkpoint_["safeStopWpos"] = {7.0, 8.0, 3.8};
    checkpoint_["modalBefore"].update(
        {{"feed", 450.0}, {"spindle", c.spindle}, {"spindleSpeed", 800.0}, {"motion", c.motion}});
    const auto plan = JavaCheckpointService::plan_entry(checkpoint_, c.line);
    EXPECT_EQ(plan->restated_line, c.restated_line);
    EXPECT_EQ(plan->restated_motion, c.restated_line != 0 ? "G1" : "");
    service().entry(checkpoint_, c.line, now_);
    run();
    ASSERT_FALSE(fake_.sent.empty());
    // The mode is read before anything moves.
    EXPECT_EQ(fake_.sent.front(), "$$");
    EXPECT_EQ(fake_.kinds(), Strings{"entry_ready"}) << (fake_.kinds().empty() ? "" : error_message());
    const auto rapid = std::find(fake_.sent.begin(), fake_.sent.end(), "G0 X7.000 Y8.000");
    ASSERT_NE(rapid, fake_.sent.end());
    EXPECT_EQ(Strings(rapid + 1, fake_.sent.end()), c.tail);
  }
}

// A feed hold stops GRBL reading lines: the line in flight when the entry is
// interrupted (its spindle or laser line, its dwell) is answered only once
// the hold is released, and the controller takes no further line until
// then. The output stop goes out after it, within its own time-out, so the
// spindle the entry switched on is switched off again.
TEST_F(CheckpointResumeTest, AnInterruptionWithALineInFlightStopsTheOutputsAfterIt) {
  struct Case {
    const char* name;
    bool answered;  // the line in flight is answered (the hold released)
    Strings sent_after;
    std::string message;
  };
  const std::string interrupted = "Checkpoint interrupted by controller failure/disconnection";
  const Case cases[] = {
      {"answered", true, {"M5", "M9"}, interrupted},
      {"never answered",
       false,
       {},
       interrupted + "; shutdown command could not be sent; shutdown command could not be sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = FakeCheckpointController();
    service_.reset();
    fake_.work = {1, 2, 3.8};
    service().entry(checkpoint_, 5, now_);
    for (int i = 0; i < 200 && (fake_.sent.empty() || fake_.sent.back() != "M3 S12000"); ++i) step();
    ASSERT_EQ(fake_.sent.back(), "M3 S12000");
    fake_.auto_answer = false;
    fake_.channel.nothing_in_flight = false;
    fake_.accept_send = false;
    fake_.channel.interrupted = true;
    // Just short of the output stop's time-out the operation still waits.
    const auto held = now_;
    while (now_ - held < 9900ms) step(100ms);
    EXPECT_TRUE(service().active());
    EXPECT_EQ(fake_.sent.back(), "M3 S12000");
    if (c.answered) {
      fake_.finish_command({});
      fake_.channel.nothing_in_flight = true;
      fake_.accept_send = true;
      fake_.auto_answer = true;
    }
    run();
    const auto spindle = std::find(fake_.sent.begin(), fake_.sent.end(), "M3 S12000");
    EXPECT_EQ(Strings(spindle + 1, fake_.sent.end()), c.sent_after);
    EXPECT_EQ(error_message(), c.message);
    EXPECT_EQ(fake_.ends, 1);
  }
}

TEST_F(CheckpointResumeTest, EntryOfAnInchJobMovesInMillimetres) {
  use_program("G20\nG90\nG0 X1 Y2 Z0\nG1 Z-0.1 F10\nG1 X2\n");
  checkpoint_["modalBefore"]["units"] = "G20";
  checkpoint_["modalBefore"]["spindle"] = "M5";
  checkpoint_["modalBefore"]["spindleSpeed"] = 0.0;
  checkpoint_["cutWpos"] = {25.4, 50.8, -2.54};
  service().entry(checkpoint_, 4, now_);
  run();
  // Line 4 would run in line 3's G0 with no feed set yet.
  EXPECT_EQ(fake_.sent, (Strings{"G21", "G90", "G94", "G17", "G54", "G0 Z3.800", "G20", "G0 X1 Y2", "G21",
                                 "M5 S0", "M9", "G20", "G1 Z0 F11.811", "G21", "G0", "G93", "G94", "G20"}));
  fake_ = FakeCheckpointController();
  service_.reset();
  service().entry(checkpoint_, 5, now_);
  run();
  // The saved feed is the controller's, in millimetres per minute: it is
  // programmed before the job's inches are selected again.
  EXPECT_EQ(fake_.sent, (Strings{"G21", "G90", "G94", "G17", "G54", "G0 Z3.800", "G0 X25.400 Y50.800",
                                 "M5 S0", "M9", "G1 Z-2.540 F300.000", "G1 F300.000", "G20"}));
  EXPECT_EQ(fake_.kinds(), Strings{"entry_ready"});
}

// A G53 move puts Z at a machine position: from there the text gives it,
// in whatever work coordinates the job runs (here G54 at 0, 0, -10). X and
// Y are given only from line 4 on.
TEST_F(CheckpointResumeTest, AMachineCoordinateMoveGivesTheMachinePosition) {
  use_program("G21\nG90\nG53 G0 Z-5\nG0 X1 Y2\nG1 Z-1 F300\nG1 X3\n");
  checkpoint_["completedLine"] = 5;
  checkpoint_["resumeLine"] = 6;
  checkpoint_["controllerParameters"][0] = "[G54:0.000,0.000,-10.000]";
  EXPECT_EQ(refusal<std::runtime_error>([&] { service().entry(checkpoint_, 4, now_); }),
            "Cannot resume at line 4: no line before it gives the machine position of X");
  EXPECT_TRUE(fake_.begins.empty());
  service().entry(checkpoint_, 5, now_);
  run();
  EXPECT_EQ(Strings(fake_.sent.begin() + 6, fake_.sent.end()),
            (Strings{"G0 Z3.800", "G0 X1 Y2", "M3 S12000", "G4 P2", "M9", "G1 Z5.000 F300.000", "G0", "G93",
                     "G94"}));
}

// Line 5 sets Z0 wherever the probe of line 4 touched: the G92 offset the
// job ran lines 3 to 4 with is not in the text, so a resume before line 6
// is refused and nothing reaches the machine. From line 6 on the offset is
// the saved one, and Z stands where the probe left it.
TEST_F(CheckpointResumeTest, EarlierLineWithUnknownOffsetsIsRefusedBeforeTheMachineIsTouched) {
  use_program("G21\nG90\nG0 X1 Y1 Z5\nG38.2 Z-10 F50\nG92 Z0\nG1 X5 Y6 F300\nG1 X7 Y8\n");
  checkpoint_["completedLine"] = 6;
  checkpoint_["resumeLine"] = 7;
  checkpoint_["cutWpos"] = {5.0, 6.0, 0.0};
  const std::pair<int, const char*> refused[] = {
      {4,
       "Cannot resume at line 4: line 5 changes the G92 offset of Z, and the one the job started with is not "
       "in the program"},
      {5,
       "Cannot resume at line 5: line 5 changes the G92 offset of Z, and the one the job started with is not "
       "in the program"},
  };
  for (const auto& [line, message] : refused) {
    EXPECT_EQ(refusal<std::runtime_error>([&] { service().entry(checkpoint_, line, now_); }), message);
  }
  EXPECT_TRUE(fake_.begins.empty());
  EXPECT_TRUE(fake_.sent.empty());
  EXPECT_FALSE(service().active());
  service().entry(checkpoint_, 6, now_);
  run();
  EXPECT_EQ(fake_.kinds(), Strings{"entry_ready"});
}

TEST_F(CheckpointResumeTest, FailureMidEntryStopsSpindleAndCoolant) {
  checkpoint_["modalBefore"]["coolant"] = "M8";
  fake_.script["M8"] = {{}, "error:9"};
  service().entry(checkpoint_, 5, now_);
  run();
  EXPECT_EQ(fake_.sent, (Strings{"$$", "G21", "G90", "G94", "G17", "G54", "G0 Z3.800", "G0 X1.000 Y2.000",
                                 "M3 S12000", "G4 P2", "M8", "M5", "M9"}));
  EXPECT_EQ(fake_.kinds(), Strings{"error"});
  EXPECT_EQ(error_message(), "Checkpoint command failed: M8");
}

TEST_F(CheckpointResumeTest, EntryRefusals) {
  fake_.begin_result = false;
  EXPECT_EQ(refusal<std::runtime_error>([&] { service().entry(checkpoint_, 5, now_); }),
            "Machine must be idle before resume");
  EXPECT_FALSE(service().active());
  fake_.begin_result = true;
  nlohmann::json broken = checkpoint_;
  broken["modalBefore"].erase("plane");
  EXPECT_NE(refusal<nlohmann::json::out_of_range>([&] { service().entry(broken, 5, now_); }), "");
  write_file(job(), std::string(kJob) + "M5\n");
  EXPECT_EQ(refusal<std::runtime_error>([&] { service().entry(checkpoint_, 5, now_); }),
            "G-code file identity does not match checkpoint");
  EXPECT_EQ(fake_.begins.size(), 1u);
  EXPECT_FALSE(service().active());
}

}  // namespace
}  // namespace plintera::driver
