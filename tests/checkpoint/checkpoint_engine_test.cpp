/*
 * Drives the checkpoint service's save, and the refusals before it, against a scripted fake
 * controller, advancing a fake clock tick by tick through the fixture's step and run helpers. The
 * constructor sets up a running job: six prepared lines, five sent, four processed, with commands
 * still in flight, and scripted replies to the save's queries. Each test starts a save or has one
 * refused, ticks the service, then checks the lines the fake received, the phases and events
 * reported, and the stored checkpoint. Tests that loop over cases replace fake_ and reset service_
 * for each case, so no state carries from one case to the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "checkpoint/checkpoint_fixture.h"
#include "checkpoint/checkpoint_service.h"
#include "checkpoint/checkpoint_service_fixture.h"
#include "checkpoint/fake_checkpoint_io.h"
#include "checkpoint/resume_analysis.h"
#include "gcode/prepared_program.h"
#include "gcode/refusal.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using testing::FakeCheckpointController;
using testing::kJob;
using testing::refusal;
using testing::write_file;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Fixture for every test below: a job file, a checkpoint path under the temporary folder, and a
// fake whose channel and replies describe a job stopped partway.
class CheckpointEngineTest : public testing::CheckpointServiceFixture {
 protected:
  CheckpointEngineTest() {
    // The loaded stream is taken from the same file the save analyses, so they match line for
    // line; any difference makes the save refuse, as the refusal cases show.
    write_file(job(), kJob);
    fs::create_directories(storage().parent_path());
    fake_.queue_lines = checkpoint::analyze_resume_file(job()).lines;
    // With 4 of 6 lines processed, a save reports completedLine 4 and resumeLine 5; setting
    // sent_lines to 6 with all_lines_sent makes the save unnecessary instead.
    fake_.channel.total_lines = 6;
    fake_.channel.sent_lines = 5;
    fake_.channel.processed_lines = 4;
    fake_.channel.nothing_in_flight = false;
    // The modal reply carries M3 and G21; these come back as modalBefore's spindle and units.
    fake_.script["$G"] = {{"[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F300 S12000]"}};
    // The G54 offset here becomes the stored wco, and with work position (1, 2, -1) gives mpos
    // (11, 22, 29).
    fake_.script["$#"] = {{"[G54:10.000,20.000,30.000]", "[G92:0.000,0.000,0.000]", "[TLO:0.000]"}};
    // An [RCP:OK] reply keeps hardwareCoordinateCheckEnabled true in the saved event.
    fake_.script["$RCP=SAVE"] = {{"[RCP:OK]"}};
  }

  // The parent directory is created in the constructor so the service can write here; tests check
  // this path to see whether a checkpoint was written.
  fs::path storage() const override { return folder_.path() / "data" / "checkpoint-current.json"; }

  // One recovery file whose size equals kJob's length; any other size makes the save refuse with
  // "Recovery file changed".
  nlohmann::json metadata() const {
    return {{"activeFileType", "gcode"},
            {"recoveryFiles",
             {{{"fileType", "gcode"}, {"path", job().string()}, {"fileSize", std::string(kJob).size()}}}}};
  }

  // Settings default to an empty object, so the service fills in its own defaults.
  void start_save(nlohmann::json settings = nlohmann::json::object()) {
    service().save(job(), metadata(), std::move(settings), now_);
  }

  // The drain completes after three ticks.
  void before_step(int step) override {
    // From this step on the fake reports nothing in flight, which lets the drain phase finish.
    if (step == 3) fake_.channel.nothing_in_flight = true;
  }
};

// No operation is running, so a tick must neither poll nor send; clear returns false with no
// checkpoint stored.
TEST_F(CheckpointEngineTest, IdleServiceMakesNoControllerCall) {
  service().tick(now_);
  EXPECT_EQ(fake_.channel_calls, 0);
  EXPECT_EQ(fake_.polls, 0);
  EXPECT_TRUE(fake_.events.empty());
  EXPECT_FALSE(service().clear());
}

TEST_F(CheckpointEngineTest, SaveRunsItsPhasesAndCommandsInOrder) {
  start_save();
  run();
  EXPECT_EQ(fake_.begins, std::vector<bool>{true});
  // The queries and the hardware save come first. G21 and G90 fix units and distance mode before
  // the raise to Z3.800, which is sent because the cut Z of -1 lies below it. M5 and M9 then
  // switch the outputs off.
  EXPECT_EQ(fake_.sent, (Strings{"$G", "$#", "$RCP=SAVE", "G21", "G90", "G0 Z3.800", "M5", "M9"}));
  EXPECT_EQ(fake_.phases(),
            (Strings{"stop_requested", "draining_commands", "waiting_idle", "capturing_checkpoint",
                     "raising_safe_z", "stopping_outputs", "writing_checkpoint", "completed"}));
  std::vector<bool> moving;
  for (const auto& [kind, payload] : fake_.events) {
    if (kind != "progress") continue;
    moving.push_back(payload.at("machineMayBeMoving").get<bool>());
    EXPECT_EQ(payload.at("event"), "checkpoint_saving");
    EXPECT_EQ(payload.at("totalPreparedLines"), 6);
  }
  // The machine may move only while draining, while waiting for idle and during the raise; one
  // entry per phase, in the order above.
  EXPECT_EQ(moving, (std::vector<bool>{false, true, true, false, true, false, false, false}));
  // The first event is at the start, with nothing completed; the third, for waiting_idle, comes 40
  // ms in, once the processed count of 4 is known.
  EXPECT_EQ(fake_.events[0].second.at("elapsedMs"), 0);
  EXPECT_EQ(fake_.events[0].second.at("completedLine"), 0);
  EXPECT_EQ(fake_.events[2].second.at("elapsedMs"), 40);  // the fourth tick ends the drain
  EXPECT_EQ(fake_.events[2].second.at("completedLine"), 4);
  EXPECT_EQ(fake_.ends, 1);
  ASSERT_EQ(fake_.events.back().first, "checkpoint_saved");
  EXPECT_EQ(fake_.events.back().second, (nlohmann::json{{"event", "checkpoint_saved"},
                                                        {"completedLine", 4},
                                                        {"resumeLine", 5},
                                                        {"feedbackErrorMm", 0.0},
                                                        {"fileType", "gcode"},
                                                        {"hardwareCoordinateCheckEnabled", true},
                                                        {"hardwareCoordinateFallback", false}}));
  // The stored file holds the cut and the safe stop as work positions, with the machine position
  // derived from them through the G54 offset.
  const nlohmann::json stored = service().load();
  EXPECT_NEAR(stored.at("safeStopWpos")[2].get<double>(), 3.8, 1e-9);
  EXPECT_EQ(stored.at("cutWpos"), (nlohmann::json{1.0, 2.0, -1.0}));
  EXPECT_EQ(stored.at("mpos"), (nlohmann::json{11.0, 22.0, 29.0}));
  EXPECT_EQ(stored.at("wco"), (nlohmann::json{10.0, 20.0, 30.0}));
  // The stored parameters are the $# reply lines followed by the closing "ok".
  EXPECT_EQ(stored.at("controllerParameters"),
            (nlohmann::json{"[G54:10.000,20.000,30.000]", "[G92:0.000,0.000,0.000]", "[TLO:0.000]", "ok"}));
  EXPECT_EQ(stored.at("modalBefore").at("spindle"), "M3");
  EXPECT_NO_THROW(service().validate_files(stored));
}

// Every session metadata value is stored as a string: 3 becomes "3", true becomes "true", and an
// object becomes its JSON text. The defaults are added as fixed-point text, for example feed 300
// as "300.000000".
TEST_F(CheckpointEngineTest, SessionMetadataHoldsTextsAndTheSettingsDefaults) {
  nlohmann::json meta = metadata();
  meta["count"] = 3;
  meta["flag"] = true;
  meta["nested"] = {{"a", 1}};
  service().save(job(), meta, nlohmann::json::object(), now_);
  run();
  ASSERT_EQ(fake_.kinds().back(), "checkpoint_saved");
  const nlohmann::json stored = service().load();
  // The stored recovery path is the service's copy of the job; both currentFile and
  // originalFileName must name that copy.
  const std::string copy = stored.at("recoveryFiles")[0].at("path").get<std::string>();
  EXPECT_EQ(stored.at("sessionMetadata"), (nlohmann::json{{"activeFileType", "gcode"},
                                                          {"approachFeed", "300.000000"},
                                                          {"checkpointFeedbackThresholdMm", "0.200000"},
                                                          {"count", "3"},
                                                          {"currentFile", copy},
                                                          {"currentFileKind", "USER_GCODE"},
                                                          {"flag", "true"},
                                                          {"hardwareCommandTimeoutMs", "10000"},
                                                          {"hardwareCoordinateToleranceMm", "0.000000"},
                                                          {"hardwareReadCommand", "$RCP*"},
                                                          {"hardwareSaveCommand", "$RCP=SAVE"},
                                                          {"nested", "{\"a\":1}"},
                                                          {"safeMachineZ", "0.000000"}}));
  EXPECT_EQ(stored.at("originalFileName"), copy);
  // At the top level the approach feed stays a number, so its dump is "300.0" rather than the
  // metadata's string.
  EXPECT_EQ(stored.at("approachFeed").dump(), "300.0");
}

// Under G20 the program's X1 Y1 is 25.4 mm. A reported Y of 25.4 gives error 0, and 25.7 is 0.3 mm
// off, above the default 0.2 mm threshold.
TEST_F(CheckpointEngineTest, FeedbackGateComparesInchProgramsInMillimetres) {
  const std::string program = "G20\nG90\nG0 X1 Y1\nG1 Z0.5 F10\nG1 X2\n";
  write_file(job(), program);
  fake_.queue_lines = checkpoint::analyze_resume_file(job()).lines;
  fake_.script["$G"] = {{"[GC:G1 G54 G17 G20 G90 G94 M5 M9 T0 F10 S0]"}};
  nlohmann::json meta = metadata();
  meta["recoveryFiles"][0]["fileSize"] = program.size();
  // The same fake and service run twice, so each pass clears what the previous one sent and
  // restores commands in flight for a new drain.
  for (const double y : {25.4, 25.7}) {
    SCOPED_TRACE(y);
    // Z 12.7 mm is the program's Z0.5 inch.
    fake_.work = {25.4, y, 12.7};
    fake_.sent.clear();
    fake_.channel.nothing_in_flight = false;
    service().save(job(), meta, nlohmann::json::object(), now_);
    run();
    if (y == 25.4) {
      ASSERT_EQ(fake_.kinds().back(), "checkpoint_saved");
      EXPECT_NEAR(fake_.events.back().second.at("feedbackErrorMm").get<double>(), 0.0, 1e-9);
      // 12.7 mm is above the safe height: no Z move.
      EXPECT_EQ(fake_.sent, (Strings{"$G", "$#", "$RCP=SAVE", "G21", "G90", "M5", "M9"}));
      EXPECT_EQ(service().load().at("modalBefore").at("units"), "G20");
    } else {
      EXPECT_EQ(error_message(), "Checkpoint feedback error exceeds threshold");
    }
  }
}

// The interval counts from the last poll. Polls fall at 0, 100, 250 and 350 ms: 250 comes late
// because that step jumped 150 ms, and the next poll follows 100 ms after it rather than at 300.
TEST_F(CheckpointEngineTest, StatusIsPolledAtOnceThenEveryHundredMilliseconds) {
  start_save();
  step(0ms);
  EXPECT_EQ(fake_.polls, 1);
  step(99ms);
  EXPECT_EQ(fake_.polls, 1);
  step(1ms);
  EXPECT_EQ(fake_.polls, 2);
  step(150ms);
  EXPECT_EQ(fake_.polls, 3);
  step(99ms);
  EXPECT_EQ(fake_.polls, 3);
  step(1ms);
  EXPECT_EQ(fake_.polls, 4);
}

// With every line already sent the save stops at once: no command goes out and no file is written,
// yet the controller's checkpoint mode is still ended once.
TEST_F(CheckpointEngineTest, SaveAtTheStreamBoundaryIsNotRequired) {
  fake_.channel.all_lines_sent = true;
  fake_.channel.sent_lines = 6;
  nlohmann::json meta = metadata();
  meta["activeFileType"] = "roughing";
  service().save(job(), meta, nlohmann::json::object(), now_);
  run();
  EXPECT_TRUE(fake_.sent.empty());
  EXPECT_EQ(fake_.ends, 1);
  ASSERT_EQ(fake_.kinds().back(), "checkpoint_not_required");
  // fileType echoes the request's activeFileType, here "roughing", not the recovery file's type.
  EXPECT_EQ(fake_.events.back().second, (nlohmann::json{{"event", "checkpoint_not_required"},
                                                        {"reason", "all_commands_sent"},
                                                        {"completedLine", 4},
                                                        {"totalPreparedLines", 6},
                                                        {"waitingForCompletion", true},
                                                        {"fileType", "roughing"}}));
  EXPECT_FALSE(fs::exists(storage()));
}

// A failure at any point ends with M5, M9 and one "error"; a raise comes
// first only once the cut is known.
TEST_F(CheckpointEngineTest, FailuresEndThroughTheOutputStop) {
  // Each case adds one failure to the baseline; its expected list holds only the lines sent before
  // the failure path.
  struct Case {
    const char* name;
    std::function<void(FakeCheckpointController&)> arrange;
    std::string message;
    Strings sent;
  };
  // The failure path sent after each case's own lines: units, absolute mode, raise, then the
  // output stop.
  const Strings raise_and_stop = {"G21", "G90", "G0 Z3.800", "M5", "M9"};
  const Case cases[] = {
      {"error reply",
       [](FakeCheckpointController& f) {
         // $G gets no data lines and answers error:3.
         f.script["$G"] = {{}, "error:3"};
       },
       "Checkpoint command failed: $G", Strings{"$G"}},
      {"time-out",
       [](FakeCheckpointController& f) {
         // $# never gets a reply, so its timeout decides the failure.
         f.script["$#"] = {{}, std::nullopt};
       },
       "Timeout waiting for $#", Strings{"$G", "$#"}},
      {"feedback gate",
       [](FakeCheckpointController& f) {
         // Y is 0.3 mm from the cut's 2.0, beyond the 0.2 mm default threshold.
         f.work = {1.0, 2.3, -1.0};
       },
       "Checkpoint feedback error exceeds threshold", Strings{"$G", "$#"}},
      {"boundary", [](FakeCheckpointController& f) { f.channel.processed_lines = 7; },
       "Prepared command boundary mismatch", Strings{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake and service per case, with the baseline re-armed so that only the case's own
    // arrange differs.
    fake_ = FakeCheckpointController();
    fake_.queue_lines = checkpoint::analyze_resume_file(job()).lines;
    fake_.channel.processed_lines = 4;
    fake_.channel.nothing_in_flight = false;
    fake_.script["$G"] = {{"[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F300 S12000]"}};
    service_.reset();
    c.arrange(fake_);
    // A checkpoint already on disk; a failed save must leave it byte for byte.
    write_file(storage(), "previous");
    start_save();
    run(4000);
    Strings expected = c.sent;
    expected.insert(expected.end(), raise_and_stop.begin(), raise_and_stop.end());
    EXPECT_EQ(fake_.sent, expected);
    EXPECT_EQ(error_message(), c.message);
    EXPECT_EQ(fake_.phases().back(), "failed");
    EXPECT_EQ(fake_.ends, 1);
    EXPECT_EQ(testing::read_file(storage()), "previous");
  }
}

// Just under sixty seconds of steps the service is still waiting; the next two steps pass the
// limit. The failure then sends only M5 and M9, with no query and no raise.
TEST_F(CheckpointEngineTest, ADrainThatNeverEndsFailsAfterSixtySecondsOfIdle) {
  start_save();
  for (int i = 0; i < 5999 && service().active(); ++i) step();
  EXPECT_TRUE(service().active());
  step();
  step();
  for (int i = 0; i < 20 && service().active(); ++i) step();
  EXPECT_EQ(fake_.sent, (Strings{"M5", "M9"}));
  EXPECT_EQ(error_message(), "Checkpoint drain stalled: machine Idle for 60 s with commands unanswered");
}

// While the machine reports motion the stall clock never runs, so even 10000 steps leave the drain
// waiting with nothing sent.
TEST_F(CheckpointEngineTest, AMovingMachineKeepsTheDrainWaiting) {
  fake_.report_idle = false;
  start_save();
  for (int i = 0; i < 10000; ++i) step();
  EXPECT_TRUE(service().active());
  EXPECT_TRUE(fake_.sent.empty());
}

TEST_F(CheckpointEngineTest, InterruptionAndDisconnection) {
  start_save();
  step();
  fake_.channel.interrupted = true;
  step();
  EXPECT_TRUE(service().active());
  // While failing an interruption is ignored; a lost link ends at once.
  step();
  // The interruption started the failure path, which has sent only its first line so far.
  EXPECT_EQ(fake_.sent, Strings{"M5"});
  fake_.channel.connected = false;
  step();
  EXPECT_FALSE(service().active());
  EXPECT_EQ(
      error_message(),
      "Checkpoint interrupted by controller failure/disconnection; controller unavailable during shutdown");
  // After the lost link nothing more is sent, M9 included, and the two causes are joined into one
  // message.
  EXPECT_EQ(fake_.sent, Strings{"M5"});
  EXPECT_EQ(fake_.phases().back(), "failed");
}

// A stop (a reset, a firmware restart, a new link) ends the operation where
// it stands, also in the middle of the failure path's raise: its next line
// would undo the stop.
TEST_F(CheckpointEngineTest, AStopEndsTheOperationWithoutAnotherLine) {
  // A case ticks until sent_before_stop lines have gone out, then raises the stop flag and expects
  // exactly its sent lines.
  struct Case {
    const char* name;
    const char* script_failure;  // a command answered "error:3", or null
    std::size_t sent_before_stop;
    Strings sent;
    std::string message;
    bool interrupted_first = false;  // a hold interrupted it before the stop came
  };
  const std::string stopped = "Checkpoint interrupted by controller failure/disconnection";
  const Case cases[] = {
      {"at the start", nullptr, 0, Strings{}, stopped},
      {"between two capture steps", nullptr, 1, Strings{"$G"}, stopped},
      {"in the safe stop", nullptr, 4, Strings{"$G", "$#", "$RCP=SAVE", "G21"}, stopped},
      {"in the failure path's raise", "$#", 3, Strings{"$G", "$#", "G21"},
       "Checkpoint command failed: $#; " + stopped},
      // The interruption's failure path says it once, whatever stop ends it.
      {"in the failure path an interruption began", nullptr, 1, Strings{"$G", "G21"}, stopped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = FakeCheckpointController();
    fake_.queue_lines = checkpoint::analyze_resume_file(job()).lines;
    fake_.channel.processed_lines = 4;
    fake_.script["$G"] = {{"[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F300 S12000]"}};
    if (c.script_failure != nullptr) fake_.script[c.script_failure] = {{}, "error:3"};
    service_.reset();
    start_save();
    // The cap of 4000 steps keeps a case from looping if the expected count is never reached.
    for (int i = 0; i < 4000 && service().active() && fake_.sent.size() < c.sent_before_stop; ++i) step();
    if (c.interrupted_first) {
      fake_.channel.interrupted = true;
      // The hold starts the failure path, which is ticked until the case's lines are out, before
      // the stop arrives.
      for (int i = 0; i < 4000 && service().active() && fake_.sent.size() < c.sent.size(); ++i) step();
    }
    fake_.channel.stopped = true;
    // A stop must end the operation within a few ticks, without any further line.
    for (int i = 0; i < 20 && service().active(); ++i) step();
    EXPECT_FALSE(service().active());
    EXPECT_EQ(fake_.sent, c.sent);
    EXPECT_EQ(error_message(), c.message);
    EXPECT_EQ(fake_.phases().back(), "failed");
    EXPECT_EQ(fake_.ends, 1);
  }
}

// After $G fails, the raise fails at G0 Z, so the path jumps to the output stop. M5's own error
// adds nothing to the message, and M9 is still sent.
TEST_F(CheckpointEngineTest, ASecondFailureSkipsToTheOutputStop) {
  fake_.script["$G"] = {{}, "error:3"};
  fake_.script["G0 Z3.800"] = {{}, "error:9"};
  fake_.script["M5"] = {{}, "error:9"};
  start_save();
  run();
  EXPECT_EQ(fake_.sent, (Strings{"$G", "G21", "G90", "G0 Z3.800", "M5", "M9"}));
  EXPECT_EQ(error_message(), "Checkpoint command failed: $G; Checkpoint command failed: G0 Z3.800");
}

TEST_F(CheckpointEngineTest, ARefusedCommandFailsAndWhileFailingIsNoted) {
  start_save();
  // Three steps in the drain is still running; with nothing in flight and sends refused, the first
  // query cannot go out.
  for (int i = 0; i < 3; ++i) step();
  fake_.channel.nothing_in_flight = true;
  fake_.accept_send = false;
  run();
  EXPECT_TRUE(fake_.sent.empty());
  // The raise (G21, G90, G0 Z) and the output stop (M5, M9) are each noted.
  std::string expected = "Checkpoint command channel is unavailable";
  // One note for each of G21, G90, G0 Z, M5 and M9.
  for (int i = 0; i < 5; ++i) expected += "; shutdown command could not be sent";
  EXPECT_EQ(error_message(), expected);
}

TEST_F(CheckpointEngineTest, AReplyArrivingAtTheTimeOutCompletes) {
  // The $G reply is withheld until the test supplies it with finish_command.
  fake_.script["$G"] = {{}, std::nullopt};
  start_save();
  for (int i = 0; i < 200 && fake_.sent.empty(); ++i) {
    if (i == 3) fake_.channel.nothing_in_flight = true;
    step();
  }
  ASSERT_EQ(fake_.sent, Strings{"$G"});
  // 10 ms short of the ten-second timeout the save is still only reporting progress.
  step(10s - 10ms);
  EXPECT_TRUE(fake_.events.back().first == "progress");
  fake_.finish_command({{"[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F300 S12000]"}});
  // A reply present when the deadline is reached completes the command instead of timing out, so
  // the next step sends $#.
  step(10ms);  // exactly 10 s after the send, with the reply
  step();
  EXPECT_EQ(fake_.sent, (Strings{"$G", "$#"}));
  run();
  EXPECT_EQ(fake_.kinds().back(), "checkpoint_saved");
}

TEST_F(CheckpointEngineTest, HardwareSaveRepliesDecideTheCoordinateCheck) {
  struct Case {
    FakeCheckpointController::Answer answer;
    bool confirmed;
  };
  // A bare or lowercase OK confirms the coordinate check. An RCP error line, an alarm, an error
  // reply or a timeout turns it off and uses the fallback, but the save still succeeds.
  const Case cases[] = {
      {{{"[rcp:ok:stored]"}}, true},          {{{}}, true},
      {{{"[RCP:OK]", "[RCP:ERR:1]"}}, false}, {{{"ALARM:1"}}, false},
      {{{"[RCP:OK]"}, "error:3"}, false},     {{{"[MSG:stored]"}, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    fake_ = FakeCheckpointController();
    fake_.queue_lines = checkpoint::analyze_resume_file(job()).lines;
    fake_.channel.processed_lines = 4;
    // The {x} template is filled with the cut X, 1, to six decimals.
    fake_.script["$RCP=SAVE X1.000000"] = c.answer;
    service_.reset();
    // A timeout of 2.5 s is stored as "2500" milliseconds.
    start_save({{"hardwareSaveCommand", "$RCP=SAVE X{x}"}, {"hardwareCommandTimeoutS", 2.5}});
    run();
    ASSERT_EQ(fake_.kinds().back(), "checkpoint_saved");
    EXPECT_EQ(fake_.sent[2], "$RCP=SAVE X1.000000");
    EXPECT_EQ(fake_.events.back().second.at("hardwareCoordinateCheckEnabled"), c.confirmed);
    EXPECT_EQ(fake_.events.back().second.at("hardwareCoordinateFallback"), !c.confirmed);
    EXPECT_EQ(service().load().at("sessionMetadata").at("hardwareCommandTimeoutMs"), "2500");
  }
}

// Whatever can refuse a save and is known from the program, the loaded
// lines, the job files and the request before the machine stops refuses it
// with the job still running: the controller's checkpoint mode is never
// opened, nothing is sent and no checkpoint is written.
TEST_F(CheckpointEngineTest, ASaveThatCannotSucceedIsRefusedWhileTheJobRuns) {
  struct Case {
    const char* name;
    std::string program;  // empty: kJob
    std::function<void(FakeCheckpointController&, nlohmann::json& meta, nlohmann::json& settings)> arrange;
    std::string message;
  };
  const auto none = [](FakeCheckpointController&, nlohmann::json&, nlohmann::json&) {};
  const Case cases[] = {
      {"CAM header", "G28 G91 Z0\nG90\nG21\nG0 Z5\nG1 X1 F300\nG1 X2\n", none,
       "Unsupported resume command: G28 G91 Z0"},
      {"safety line", "G17 G21 G90 G40 G49 G80\nG0 Z5\nG1 X1 F300\nG1 X2\n", none,
       "Unsupported resume command: G17 G21 G90 G40 G49 G80"},
      {"stream differs", "",
       [](FakeCheckpointController& f, nlohmann::json&, nlohmann::json&) {
         // The last loaded line no longer matches the program's.
         f.queue_lines->back() = "G1 X7 Y9";
       },
       "Loaded stream and Java prepared-line sequence differ"},
      {"stream shorter", "",
       [](FakeCheckpointController& f, nlohmann::json&, nlohmann::json&) { f.queue_lines->pop_back(); },
       "Loaded stream and Java prepared-line sequence differ"},
      {"program cut short after the load", "",
       [this](FakeCheckpointController&, nlohmann::json& meta, nlohmann::json&) {
         // Cutting the file before "G1 X5" and updating its size passes the size check, so the
         // shorter program is what refuses.
         const std::string cut = std::string(kJob).substr(0, std::string(kJob).rfind("G1 X5"));
         write_file(job(), cut);
         meta["recoveryFiles"][0]["fileSize"] = cut.size();
       },
       "Loaded stream and Java prepared-line sequence differ"},
      {"program unreadable", "",
       [this](FakeCheckpointController&, nlohmann::json&, nlohmann::json&) { fs::remove(job()); },
       "Checkpoint G-code file not found"},
      {"recovery file changed", "",
       [](FakeCheckpointController&, nlohmann::json& meta, nlohmann::json&) {
         meta["recoveryFiles"][0]["fileSize"] = 3;
       },
       "Recovery file changed"},
      {"unsafe hardware save command", "",
       [](FakeCheckpointController&, nlohmann::json&, nlohmann::json& settings) {
         // The command contains '?', one of the three characters the check rejects.
         settings["hardwareSaveCommand"] = "$RCP=SAVE?";
       },
       "Hardware save command must be printable ASCII without '?', '!' or '~'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = c.program.empty() ? std::string(kJob) : c.program;
    write_file(job(), program);
    fake_ = FakeCheckpointController();
    fake_.queue_lines =
        c.program.empty() ? checkpoint::analyze_resume_file(job()).lines : normalize_gcode(program, 127);
    service_.reset();
    nlohmann::json meta = metadata();
    meta["recoveryFiles"][0]["fileSize"] = program.size();
    nlohmann::json settings = nlohmann::json::object();
    c.arrange(fake_, meta, settings);
    // refusal returns the thrown runtime_error's message; every later check confirms the refusal
    // left the controller and disk untouched.
    EXPECT_EQ(refusal<std::runtime_error>([&] { service().save(job(), meta, settings, now_); }), c.message);
    EXPECT_FALSE(service().active());
    EXPECT_EQ(fake_.begins, std::vector<bool>{});
    EXPECT_EQ(fake_.sent, Strings{});
    EXPECT_TRUE(fake_.events.empty());
    EXPECT_FALSE(fs::exists(storage()));
  }
}

TEST_F(CheckpointEngineTest, SafeZRaiseFollowsTheCutHeight) {
  struct Case {
    double cut_z;
    Strings raise;
  };
  // At 1.5 the raise moves to 3.8. At 3.795 and 12 no G0 is sent, and the safe stop keeps the cut
  // Z.
  const Case cases[] = {{1.5, {"G21", "G90", "G0 Z3.800"}}, {3.795, {"G21", "G90"}}, {12.0, {"G21", "G90"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut_z);
    // A program that ends at the cut height.
    const std::string program = "G21\nG90\nG0 X1 Y2 Z" + checkpoint::fixed(c.cut_z, 3) + "\n";
    write_file(job(), program);
    fake_ = FakeCheckpointController();
    fake_.queue_lines = checkpoint::analyze_resume_file(job()).lines;
    // All three program lines are processed, so the cut is the program's last position.
    fake_.channel.processed_lines = 3;
    fake_.work = {1, 2, c.cut_z};
    service_.reset();
    nlohmann::json meta = metadata();
    meta["recoveryFiles"][0]["fileSize"] = program.size();
    service().save(job(), meta, nlohmann::json::object(), now_);
    run();
    ASSERT_EQ(fake_.kinds().back(), "checkpoint_saved");
    Strings expected = {"$G", "$#", "$RCP=SAVE"};
    expected.insert(expected.end(), c.raise.begin(), c.raise.end());
    expected.insert(expected.end(), {"M5", "M9"});
    EXPECT_EQ(fake_.sent, expected);
    // The test's 3.79 bound separates the raised case from the two that stay.
    EXPECT_NEAR(service().load().at("safeStopWpos")[2].get<double>(), c.cut_z < 3.79 ? 3.8 : c.cut_z, 1e-9);
  }
}

TEST_F(CheckpointEngineTest, SafeZVerificationRefusesARestOffTheTarget) {
  // The controller acknowledges the raise but the machine does not move.
  fake_.script["G0 Z3.800"] = {{}, "ok"};
  start_save();
  // The loop repeats a step by hand, pinning Z to the cut after the raise's reply, before the
  // report goes out.
  for (int i = 0; i < 2000 && service().active(); ++i) {
    if (i == 3) fake_.channel.nothing_in_flight = true;
    // Read before answer_pending, so the pin applies in the same step the raise is answered.
    const bool raising = !fake_.sent.empty() && fake_.sent.back() == "G0 Z3.800";
    fake_.answer_pending();
    if (raising) fake_.work[2] = -1;  // the machine stays at the cut
    fake_.report_position();
    now_ += 10ms;
    service().tick(now_);
  }
  EXPECT_EQ(error_message(), "Safe Z position verification failed");
  // The verification failure still ends through M5 and M9, and no checkpoint is written.
  EXPECT_EQ(fake_.sent, (Strings{"$G", "$#", "$RCP=SAVE", "G21", "G90", "G0 Z3.800", "M5", "M9"}));
  EXPECT_FALSE(fs::exists(storage()));
}

TEST_F(CheckpointEngineTest, StartersRefuseWhileAnOperationRuns) {
  // The controller refuses to open checkpoint mode, so the save is refused and nothing starts.
  fake_.begin_result = false;
  EXPECT_EQ(refusal<std::runtime_error>([&] { start_save(); }),
            "Cannot save checkpoint: no available active stream");
  EXPECT_FALSE(service().active());
  fake_.begin_result = true;
  start_save();
  // Written while the save runs; the refused clear must leave it in place.
  write_file(storage(), "kept");
  EXPECT_EQ(refusal<std::runtime_error>([&] { start_save(); }),
            "Cannot save checkpoint: no available active stream");
  EXPECT_EQ(refusal<std::runtime_error>([&] { service().clear(); }), "Checkpoint operation is active");
  EXPECT_EQ(refusal<std::runtime_error>([&] { service().restore({}, {}, false, now_); }),
            "Checkpoint operation is active");
  EXPECT_EQ(refusal<std::runtime_error>([&] { service().entry({}, 1, now_); }),
            "Checkpoint operation is active");
  EXPECT_TRUE(fs::exists(storage()));
  // The refused second save still asked the controller to begin, so two begins are recorded.
  EXPECT_EQ(fake_.begins, (std::vector<bool>{true, true}));
}

// A file that recovery could never send back is refused before the machine
// stops: the job goes on and no checkpoint is written.
TEST_F(CheckpointEngineTest, SaveRefusesJobFilesRecoveryCannotSendBack) {
  nlohmann::json files = metadata();
  nlohmann::json big = files["recoveryFiles"][0];
  big["fileType"] = "roughing";
  // 100 MiB is 104857600 bytes; this file is one byte over.
  big["fileSize"] = (100ull << 20) + 1;
  files["recoveryFiles"].push_back(big);
  EXPECT_EQ(
      refusal<std::runtime_error>([&] { service().save(job(), files, nlohmann::json::object(), now_); }),
      "Cannot save checkpoint: a job file exceeds 100 MiB, more than recovery can send back");
  EXPECT_FALSE(service().active());
  EXPECT_EQ(fake_.begins, std::vector<bool>{});
  EXPECT_FALSE(fs::exists(storage()));
  // One of exactly the limit passes this check.
  files["recoveryFiles"][1]["fileSize"] = 100ull << 20;
  EXPECT_NO_THROW(checkpoint::check_recovery_sizes(files["recoveryFiles"]));
}

}  // namespace
}  // namespace plintera::driver
