// The checkpoint engine against the real controller and the fake GRBL device
// on a pseudo-terminal: a save in the middle of a running job, then the
// coordinate restore and the entry back to the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "checkpoint/checkpoint_fixture.h"
#include "checkpoint/checkpoint_service.h"
#include "checkpoint/grbl_trace_table.h"
#include "controller/cnc_controller.h"
#include "gcode/prepared_program.h"
#include "support/fake_grbl.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeGrbl;
using plintera::testing::TempFolder;
namespace fs = std::filesystem;

template <typename Predicate>
bool wait_for(Predicate done, std::chrono::seconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  return done();
}

std::string job_text() {
  std::string text = "G21\nG90\nG0 Z5\nG0 X1 Y1\nG1 Z-1 F600 S10000 M3\n";
  for (int i = 2; i <= 40; ++i) text += "G1 X" + std::to_string(i) + " Y" + std::to_string(i % 3) + "\n";
  return text + "M5\nG0 Z5\n";
}

class CheckpointFakeGrblTest : public ::testing::Test {
 protected:
  static FakeGrbl::Options device_options() {
    FakeGrbl::Options options;
    options.move_time = 40ms;
    options.planner_blocks = 2;
    options.wco_every = 4;  // WCO only in some reports; the reports carry MPos
    options.idle_creep_mm = 0.005;
    options.idle_creep_reports = 2;
    return options;
  }

  explicit CheckpointFakeGrblTest(const FakeGrbl::Options& options = device_options()) : fake_(options) {}

  void SetUp() override {
    testing::write_file(job(), job_text());
    ASSERT_TRUE(controller_.Connect(fake_.slave_path(), 115200));
    ASSERT_TRUE(wait_for([&] {
      return controller_.GetGrblCapabilities().options_known && controller_.GetState().status == "Idle" &&
             !controller_.StartupQueryPending() && controller_.GetRxBufferFill() == 0;
    }));
    controller_.SendMDICommand("G10 L2 P1 X5 Y6 Z-10");
    ASSERT_TRUE(wait_for([&] { return fake_.work_offset() == std::vector<double>{5, 6, -10}; }));
    ASSERT_TRUE(wait_for([&] { return controller_.GetRxBufferFill() == 0; }));
    CheckpointIo io;
    io.begin = [this](bool during_job) { return controller_.BeginCheckpoint(during_job); };
    io.channel = [this] { return controller_.GetCheckpointChannel(); };
    io.send = [this](const std::string& line) { return controller_.SendCheckpointCommand(line); };
    io.poll_status = [this] { controller_.SendRealtimeCmd('?'); };
    io.end = [this] { controller_.EndCheckpoint(); };
    io.queue = [this] { return controller_.GetProgramText(); };
    service_.emplace(std::move(io), folder_.path() / "data" / "checkpoint-current.json",
                     [this](const std::string& kind, const nlohmann::json& payload) {
                       events_.emplace_back(kind, payload);
                     });
  }

  fs::path job() const { return folder_.path() / "job.gc"; }

  // The controller's log and the lines the device received, for failures.
  std::string log() const {
    std::string text;
    for (const auto& entry : controller_.GetLogEntries()) text += entry.text + "\n";
    for (const auto& line : fake_.lines()) text += "> " + line + "\n";
    return text;
  }

  // Ticks the service from the test thread, as the service loop does, until
  // the operation has ended.
  std::string run() {
    EXPECT_TRUE(wait_for([&] {
      service_->tick(std::chrono::steady_clock::now());
      return !service_->active();
    }));
    return events_.empty() ? "" : events_.back().first;
  }

  // Loads the job, starts it and saves a checkpoint once ten of its lines
  // went out.
  void save_mid_job() {
    ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
    controller_.LoadGCode(job().string());
    ASSERT_EQ(controller_.GetQueue().size(), 46u) << log();
    ASSERT_TRUE(wait_for([&] { return controller_.CanStartJob(); }));
    controller_.StartJob();
    ASSERT_TRUE(wait_for([&] { return controller_.GetSentLines() >= 10; }, 5s)) << log();
    const nlohmann::json metadata = {
        {"activeFileType", "gcode"},
        {"recoveryFiles",
         {{{"fileType", "gcode"}, {"path", job().string()}, {"fileSize", job_text().size()}}}}};
    service_->save(job(), metadata, nlohmann::json::object(), std::chrono::steady_clock::now());
    ASSERT_EQ(run(), "checkpoint_saved") << events_.back().second.dump();
  }

  // Runs `text` as the job and saves once `sent` of its lines went out;
  // returns the save's last event.
  std::string save_job_after(const std::string& text, int sent) {
    testing::write_file(job(), text);
    EXPECT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
    controller_.LoadGCode(job().string());
    EXPECT_TRUE(wait_for([&] { return controller_.CanStartJob(); }));
    controller_.StartJob();
    EXPECT_TRUE(wait_for([&] { return controller_.GetSentLines() >= sent; }, 10s)) << log();
    const nlohmann::json metadata = {
        {"activeFileType", "gcode"},
        {"recoveryFiles", {{{"fileType", "gcode"}, {"path", job().string()}, {"fileSize", text.size()}}}}};
    service_->save(job(), metadata, nlohmann::json::object(), std::chrono::steady_clock::now());
    return run();
  }

  TempFolder folder_;
  FakeGrbl fake_;
  CncController controller_;
  std::optional<JavaCheckpointService> service_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

TEST_F(CheckpointFakeGrblTest, SaveMidJobThenRestoreAndEnterReturnsToTheCut) {
  ASSERT_NO_FATAL_FAILURE(save_mid_job());

  const nlohmann::json saved = service_->load();
  const int completed = saved.at("completedLine").get<int>();
  EXPECT_GE(completed, 10);
  EXPECT_LT(completed, 45);
  EXPECT_LT(saved.at("feedbackErrorMm").get<double>(), 0.02);
  EXPECT_EQ(saved.at("modalBefore").at("spindle"), "M3");
  EXPECT_EQ(saved.at("hardwareCoordinateCheckEnabled"), true);
  const std::vector<double> cut = saved.at("cutWpos").get<std::vector<double>>();
  const std::vector<double> stop = saved.at("safeStopWpos").get<std::vector<double>>();
  EXPECT_NEAR(stop[2], 3.8, 0.011);
  // Where the machine stood at the cut, in machine coordinates.
  const std::vector<double> cut_machine = {cut[0] + 5, cut[1] + 6, cut[2] - 10};
  EXPECT_FALSE(controller_.GetCheckpointChannel().active);
  EXPECT_TRUE(wait_for([&] { return controller_.GetState().status == "Idle"; }));

  // The work coordinates are lost (an offset set by hand), then restored.
  controller_.SendMDICommand("G92 X0 Y0 Z0");
  ASSERT_TRUE(wait_for([&] { return fake_.work_offset() != std::vector<double>{5, 6, -10}; }));
  ASSERT_TRUE(wait_for([&] { return controller_.GetRxBufferFill() == 0; }));
  fake_.script_checkpoint(
      "$RCP*", {"[RCP:WPOS:" + nlohmann::json(cut[0]).dump() + "," + nlohmann::json(cut[1]).dump() + "," +
                nlohmann::json(cut[2]).dump() + "]"});
  ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
  service_->restore(saved, nlohmann::json::object(), true, std::chrono::steady_clock::now());
  ASSERT_EQ(run(), "coordinates_restored") << events_.back().second.dump();
  EXPECT_EQ(events_.back().second.at("hardwareCoordinateVerified"), true);

  ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
  service_->entry(service_->load(), completed + 1, std::chrono::steady_clock::now());
  ASSERT_EQ(run(), "entry_ready") << events_.back().second.dump();
  const std::vector<double> machine = fake_.machine_position();
  const std::vector<double> offset = fake_.work_offset();
  for (std::size_t axis = 0; axis < 3; ++axis) {
    EXPECT_NEAR(machine[axis], cut_machine[axis], 0.03) << axis;
    EXPECT_NEAR(offset[axis], (std::vector<double>{5, 6, -10})[axis], 0.03) << axis;
  }
  const auto lines = fake_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "M3 S10000"), lines.end());

  // The first resumed move has no F word of its own: it runs at the job's
  // feed (F600), not at the approach feed of the descent.
  fake_.set_move_time(2s);
  const std::size_t seen = fake_.timed_reports().size();
  controller_.SendMDICommand("G1 X" + std::to_string(completed + 1) + " Y0");
  std::string moving;
  ASSERT_TRUE(wait_for([&] {
    controller_.SendRealtimeCmd('?');
    std::this_thread::sleep_for(20ms);
    const auto reports = fake_.timed_reports();
    for (std::size_t i = seen; i < reports.size(); ++i) {
      if (reports[i].text.rfind("<Run", 0) == 0) moving = reports[i].text;
    }
    return !moving.empty();
  })) << log();
  EXPECT_NE(moving.find("|FS:600,"), std::string::npos) << moving;
  EXPECT_EQ(fake_.violations(), std::vector<std::string>{});
}

// The spindle speed of a status report ("FS:feed,speed"), or -1.
double reported_speed(const std::string& report) {
  const auto at = report.find("|FS:");
  if (at == std::string::npos) return -1;
  const auto comma = report.find(',', at);
  return comma == std::string::npos ? -1 : std::stod(report.substr(comma + 1));
}

// In laser mode ($32=1) GRBL fires the laser along every G1, the entry's
// descent along Z included. The entry back to the cut of a laser job lights
// it nowhere: every report from the start of the entry to its end shows it
// off, and the first resumed move fires it at the job's power.
TEST_F(CheckpointFakeGrblTest, ALaserJobIsEnteredWithTheLaserOff) {
  fake_.set_setting(32, "1");
  ASSERT_NO_FATAL_FAILURE(save_mid_job());
  const nlohmann::json saved = service_->load();
  const int completed = saved.at("completedLine").get<int>();
  ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
  service_->restore(saved, nlohmann::json::object(), false, std::chrono::steady_clock::now());
  ASSERT_EQ(run(), "coordinates_restored") << events_.back().second.dump();

  // Moves long enough for the status polls to see each one run.
  fake_.set_move_time(400ms);
  const std::size_t seen = fake_.timed_reports().size();
  ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
  service_->entry(service_->load(), completed + 1, std::chrono::steady_clock::now());
  ASSERT_EQ(run(), "entry_ready") << events_.back().second.dump();
  const auto reports = fake_.timed_reports();
  std::size_t moving = 0;
  for (std::size_t i = seen; i < reports.size(); ++i) {
    SCOPED_TRACE(reports[i].text);
    if (reports[i].text.rfind("<Run", 0) == 0) ++moving;
    EXPECT_EQ(reported_speed(reports[i].text), 0.0);
  }
  EXPECT_GE(moving, 2u) << log();
  const auto lines = fake_.lines();
  EXPECT_EQ(lines.back(), "M3 S10000") << log();

  const std::size_t entered = fake_.timed_reports().size();
  controller_.SendMDICommand("G1 X" + std::to_string(completed + 1) + " Y0");
  ASSERT_TRUE(wait_for([&] {
    controller_.SendRealtimeCmd('?');
    std::this_thread::sleep_for(20ms);
    const auto now = fake_.timed_reports();
    for (std::size_t i = entered; i < now.size(); ++i) {
      if (now[i].text.rfind("<Run", 0) == 0) return reported_speed(now[i].text) == 10000.0;
    }
    return false;
  })) << log();
  EXPECT_EQ(fake_.violations(), std::vector<std::string>{});
}

// A laser job in M3 saved inside a run of lines that move in the G1 of an
// earlier line resumes at the saved line. GRBL lights an M3 laser at rest
// while G1 is selected and keeps it dark while G0 is: the entry ends in G0
// with M3 and its power, and the remainder sends the resumed line with G1 in
// front, so the laser stays dark until that move and lights for it. The
// program keeps its own text.
TEST_F(CheckpointFakeGrblTest, ALaserJobSavedInARunOfModalG1LinesResumesThere) {
  fake_.set_setting(32, "1");
  std::string text =
      "G21 G90 G17 G54\nG0 X0 Y0\nS1000 M3\nG0 X5 Y5\nG1 X10 Y5 F800\nX10 Y8\nX12 Y9\n"
      "G0 X20 Y20\nG1 X25 Y20 F600\n";
  for (int i = 0; i < 20; ++i)
    text += "X" + std::to_string(26 + i) + " Y" + std::to_string(20 + i % 3) + "\n";
  text += "G0 X0 Y0\nM5\n";
  const int run_end = 29;  // lines 10 to 29 move in the G1 of line 9
  ASSERT_EQ(save_job_after(text, 14), "checkpoint_saved") << log();
  const nlohmann::json saved = service_->load();
  const int resume = saved.at("resumeLine").get<int>();
  ASSERT_GT(resume, 9);
  ASSERT_LE(resume, run_end);
  const std::vector<std::string> program = normalize_gcode(text, 127);
  ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
  service_->restore(saved, nlohmann::json::object(), false, std::chrono::steady_clock::now());
  ASSERT_EQ(run(), "coordinates_restored") << events_.back().second.dump();

  const auto plan = JavaCheckpointService::plan_entry(service_->load(), resume);
  EXPECT_EQ(plan->restated_line, static_cast<std::uint64_t>(resume));
  EXPECT_EQ(plan->restated_motion, "G1");
  fake_.set_move_time(200ms);
  const std::size_t seen = fake_.timed_reports().size();
  ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
  service_->entry(service_->load(), resume, std::chrono::steady_clock::now());
  ASSERT_EQ(run(), "entry_ready") << events_.back().second.dump() << log();
  const auto entry_lines = fake_.lines();
  ASSERT_GE(entry_lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(entry_lines.end() - 2, entry_lines.end()),
            (std::vector<std::string>{"G0", "M3 S1000"}));

  ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
  controller_.LoadGCode(job().string());
  const std::size_t written = fake_.lines().size();
  ASSERT_TRUE(wait_for([&] { return controller_.CanStartJob(); }));
  const std::size_t started = fake_.timed_reports().size();
  ASSERT_TRUE(controller_.StartJobAtLine(resume - 1, std::nullopt, MotionRestatement{resume - 1, "G1"}));
  const auto runs = [](const FakeGrbl::TimedReport& r) { return r.text.rfind("<Run", 0) == 0; };
  // Polled until the resumed move is seen running.
  ASSERT_TRUE(wait_for([&] {
    controller_.SendRealtimeCmd('?');
    std::this_thread::sleep_for(20ms);
    const auto now = fake_.timed_reports();
    return std::any_of(now.begin() + static_cast<std::ptrdiff_t>(started), now.end(), runs);
  })) << log();
  const auto reports = fake_.timed_reports();
  std::size_t moving = 0;
  for (std::size_t i = seen; i < reports.size(); ++i) {
    SCOPED_TRACE(reports[i].text);
    // The entry's moves (its descent a G1) and the rest before the
    // remainder: dark. The remainder's first move: lit.
    if (i >= started && runs(reports[i])) {
      EXPECT_EQ(reported_speed(reports[i].text), 1000.0);
      break;
    }
    if (runs(reports[i])) ++moving;
    EXPECT_EQ(reported_speed(reports[i].text), 0.0);
  }
  EXPECT_GE(moving, 2u) << log();
  ASSERT_TRUE(
      wait_for([&] { return controller_.GetProcessedLines() == static_cast<int>(program.size()); }, 20s))
      << log();
  const auto lines = fake_.lines();
  ASSERT_GT(lines.size(), written);
  EXPECT_EQ(lines[written], "G1 " + program[static_cast<std::size_t>(resume - 1)]);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(written) + 1, lines.end()),
            std::vector<std::string>(program.begin() + resume, program.end()));
  EXPECT_EQ(controller_.GetQueue().at(static_cast<std::size_t>(resume - 1)).command,
            program[static_cast<std::size_t>(resume - 1)]);
  EXPECT_EQ(fake_.violations(), std::vector<std::string>{});
}

// The save's own lines, written mid-job (a save begins only while a job
// runs unpaused): the raise (G21, G90, a G0 along Z only, up to the safe
// height and never down) and the output stop, on success and on the
// failure path. None of them switches an output on or moves X or Y; the
// machine ends with every output off, above or at its cut. In laser mode
// GRBL keeps an M3 laser lit at rest in G1: the laser is out as the drained
// machine comes to rest, for the queries and the raise, and the checkpoint
// keeps the job's M3 for the resume.
struct SaveCase {
  const char* name;
  bool laser_mode;
  const char* output;  // the job's own output line
  double cut_z;        // the work Z the job cuts at
  bool fails;          // the feedback gate refuses: the failure path
};

class CheckpointSaveStepsTest : public CheckpointFakeGrblTest,
                                public ::testing::WithParamInterface<SaveCase> {};

TEST_P(CheckpointSaveStepsTest, TheRaiseAndTheOutputStopSwitchNothingOnAndNeverDescend) {
  const SaveCase& c = GetParam();
  if (c.laser_mode) {
    // Switched on by the page, as the controller sees it.
    ASSERT_TRUE(wait_for([&] { return controller_.CanSendMDICommand(); }));
    controller_.SendMDICommand("$32=1");
    ASSERT_TRUE(fake_.wait_for_line("$32=1", 10s));
    ASSERT_TRUE(wait_for([&] { return controller_.GetRxBufferFill() == 0; }));
  }
  std::string text = "G21\nG90\nG0 Z5\nG0 X1 Y1\nG1 Z" + std::to_string(c.cut_z) + " F600 " + c.output + "\n";
  for (int i = 2; i <= 40; ++i) text += "G1 X" + std::to_string(i) + " Y" + std::to_string(i % 3) + "\n";
  text += "M5 M9\nG0 Z5\n";
  testing::write_file(job(), text);
  ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
  controller_.LoadGCode(job().string());
  ASSERT_TRUE(wait_for([&] { return controller_.CanStartJob(); }));
  controller_.StartJob();
  ASSERT_TRUE(wait_for([&] { return controller_.GetSentLines() >= 10; }, 10s)) << log();
  const std::size_t first = fake_.lines().size();
  const std::size_t seen = fake_.timed_reports().size();
  const nlohmann::json metadata = {
      {"activeFileType", "gcode"},
      {"recoveryFiles", {{{"fileType", "gcode"}, {"path", job().string()}, {"fileSize", text.size()}}}}};
  const nlohmann::json settings =
      c.fails ? nlohmann::json{{"feedbackErrorThresholdMm", -1.0}} : nlohmann::json::object();
  service_->save(job(), metadata, settings, std::chrono::steady_clock::now());
  ASSERT_EQ(run(), c.fails ? "error" : "checkpoint_saved") << events_.back().second.dump() << log();

  // The save's own lines, from its first query on.
  const std::vector<std::string> lines = fake_.lines_since(first);
  const auto own = std::find(lines.begin(), lines.end(), "$G");
  ASSERT_NE(own, lines.end()) << log();
  bool raised = false;
  for (auto it = own; it != lines.end(); ++it) {
    const std::string& line = *it;
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find_first_of("XY"), std::string::npos);
    EXPECT_EQ(line.find("M3"), std::string::npos);
    EXPECT_EQ(line.find("M4"), std::string::npos);
    EXPECT_EQ(line.find("M7"), std::string::npos);
    EXPECT_EQ(line.find("M8"), std::string::npos);
    if (line.rfind("G0 Z", 0) == 0) {
      raised = true;
      EXPECT_GT(std::stod(line.substr(4)), c.cut_z);
    }
  }
  EXPECT_EQ(raised, c.cut_z < 3.8) << log();
  const std::vector<double> machine = fake_.machine_position();
  const std::vector<double> offset = fake_.work_offset();
  EXPECT_NEAR(machine[2] - offset[2], std::max(c.cut_z, 3.8), 0.011);
  EXPECT_EQ(fake_.state(), "Idle");
  const std::string report = fake_.status_report();
  EXPECT_EQ(report.find("|A:"), std::string::npos) << report;
  EXPECT_NE(report.find("|FS:0,0"), std::string::npos) << report;
  if (c.laser_mode) {
    const auto reports = fake_.timed_reports();
    std::size_t at_rest = 0;
    for (std::size_t i = seen; i < reports.size(); ++i) {
      if (reports[i].text.rfind("<Idle", 0) != 0) continue;
      ++at_rest;
      SCOPED_TRACE(reports[i].text);
      EXPECT_EQ(reported_speed(reports[i].text), 0.0);
    }
    EXPECT_GE(at_rest, 1u) << log();
  }
  if (!c.fails) {
    const nlohmann::json checkpoint = service_->load();
    const std::vector<double> saved = checkpoint.at("cutWpos").get<std::vector<double>>();
    EXPECT_NEAR(machine[0] - offset[0], saved[0], 0.011);
    EXPECT_NEAR(machine[1] - offset[1], saved[1], 0.011);
    const std::string output = c.output;
    const char* spindle = output.find("M3") != std::string::npos   ? "M3"
                          : output.find("M4") != std::string::npos ? "M4"
                                                                   : "M5";
    EXPECT_EQ(checkpoint.at("modalBefore").at("spindle"), spindle);
  }
  EXPECT_EQ(fake_.violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    EveryOutput, CheckpointSaveStepsTest,
    ::testing::Values(SaveCase{"spindle", false, "S10000 M3", -1.0, false},
                      SaveCase{"spindle_failing", false, "S10000 M3", -1.0, true},
                      SaveCase{"laser_M3", true, "S500 M3", -1.0, false},
                      SaveCase{"laser_M4_failing", true, "S500 M4", -1.0, true},
                      SaveCase{"flood", false, "M8", -1.0, false},
                      SaveCase{"flood_failing", false, "M8", -1.0, true},
                      SaveCase{"spindle_above_the_safe_height", false, "S10000 M3", 4.5, false},
                      SaveCase{"laser_above_the_safe_height_failing", true, "S500 M3", 4.5, true}),
    [](const ::testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

// A job that says G20 part-way: Z was last written in millimetres (line 5),
// X and Y in inches from line 8 on. The save's feedback gate takes each
// axis in millimetres as its own line gave it.
TEST_F(CheckpointFakeGrblTest, AJobThatSwitchesToInchesPartWaySaves) {
  std::string text = "G21\nG90\nG0 Z5\nG0 X1 Y1\nG1 Z-1 F600 S10000 M3\nG1 X2 Y2\nG20\n";
  for (int i = 1; i <= 40; ++i)
    text += "G1 X" + std::to_string(i / 10) + "." + std::to_string(i % 10) + " Y0.1 F24\n";
  text += "M5\nG21 G0 Z5\n";
  ASSERT_EQ(save_job_after(text, 12), "checkpoint_saved") << events_.back().second.dump() << log();

  const nlohmann::json saved = service_->load();
  const int completed = saved.at("completedLine").get<int>();
  EXPECT_GT(completed, 7);
  EXPECT_LT(completed, 47);
  EXPECT_EQ(saved.at("modalBefore").at("units"), "G20");
  EXPECT_LT(saved.at("feedbackErrorMm").get<double>(), 0.02);
  const std::vector<double> cut = saved.at("cutWpos").get<std::vector<double>>();
  EXPECT_NEAR(cut[0], (completed - 7) * 2.54, 0.02);
  EXPECT_NEAR(cut[1], 2.54, 0.02);
  EXPECT_NEAR(cut[2], -1, 0.02);
  EXPECT_EQ(fake_.violations(), std::vector<std::string>{});
}

// Offsets the job sets itself: the entry at any line finds them as the job
// had them there, whether the machine kept them since the save or a reset
// cleared them.
class ResumeOffsetsTest : public CheckpointFakeGrblTest {
 protected:
  ResumeOffsetsTest() = default;
  explicit ResumeOffsetsTest(const FakeGrbl::Options& options) : CheckpointFakeGrblTest(options) {}

  static constexpr double kG54[3] = {5, 6, -10};  // set by the fixture

  // Line 1 lifts the tool, lines 2 to 11 cut along X0..X9 at `cut_z`; line
  // 12 is `offset_line`; lines 13 to 52 cut on, line 53 is `again_line`
  // (empty: a move), line 54 returns to X0 Y0.
  static std::string program(double cut_z, const std::string& offset_line, const std::string& again_line) {
    std::string text = "G21 G90 G0 Z1\n";
    for (int x = 0; x <= 9; ++x)
      text += "G1 X" + std::to_string(x) + " Y0 Z" + std::to_string(cut_z) + " F600\n";
    text += offset_line + "\n";
    for (int i = 1; i <= 40; ++i)
      text += "G1 X" + std::to_string(i % 5) + " Y" + std::to_string(i % 3) + " Z-1\n";
    text += (again_line.empty() ? std::string("G1 X1 Y1") : again_line) + "\n";
    return text + "G1 X0 Y0 Z-1\nG0 Z5\n";
  }

  // Runs the job until at least 20 lines went out and saves it there: past
  // line 12, well before line 53.
  nlohmann::json save_running(const std::string& text) {
    testing::write_file(job(), text);
    EXPECT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
    controller_.LoadGCode(job().string());
    EXPECT_TRUE(wait_for([&] { return controller_.CanStartJob(); }));
    controller_.StartJob();
    EXPECT_TRUE(wait_for([&] { return controller_.GetSentLines() >= 20; }, 10s)) << log();
    const nlohmann::json metadata = {
        {"activeFileType", "gcode"},
        {"recoveryFiles", {{{"fileType", "gcode"}, {"path", job().string()}, {"fileSize", text.size()}}}}};
    service_->save(job(), metadata, nlohmann::json::object(), std::chrono::steady_clock::now());
    EXPECT_EQ(run(), "checkpoint_saved") << events_.back().second.dump();
    const nlohmann::json saved = service_->load();
    EXPECT_GT(saved.at("completedLine").get<int>(), 12);
    EXPECT_LT(saved.at("completedLine").get<int>(), 52);
    EXPECT_TRUE(wait_for([&] { return controller_.GetState().status == "Idle"; }));
    stop_machine_ = fake_.machine_position();
    return saved;
  }

  // A firmware reset, as after a power cut of the controller alone.
  void reset_machine() {
    const auto banners = [&] {
      std::size_t n = 0;
      for (const auto& entry : controller_.GetLogEntries())
        n += entry.text.find("Grbl 1.1h") != std::string::npos;
      return n;
    };
    const std::size_t before = banners();
    fake_.reset();
    ASSERT_TRUE(wait_for([&] { return banners() > before && controller_.GetState().status == "Idle"; }));
  }

  // Recovers the checkpoint (restore) and enters at `line`. The recovery
  // takes the tool to stand where the save left it: it is put back there.
  void recover_and_enter(const nlohmann::json& saved, int line) {
    ASSERT_TRUE(wait_for([&] { return fake_.state() == "Idle"; }));
    fake_.set_machine_position(stop_machine_);
    ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
    service_->restore(saved, nlohmann::json::object(), false, std::chrono::steady_clock::now());
    ASSERT_EQ(run(), "coordinates_restored") << events_.back().second.dump() << log();
    ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
    service_->entry(service_->load(), line, std::chrono::steady_clock::now());
    ASSERT_EQ(run(), "entry_ready") << events_.back().second.dump() << log();
  }

  // Sends lines of the job by hand, as the resumed stream would.
  void send(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      ASSERT_TRUE(wait_for([&] { return controller_.CanSendMDICommand(); }));
      const std::size_t seen = fake_.lines().size();
      controller_.SendMDICommand(line);
      ASSERT_TRUE(
          wait_for([&] { return fake_.lines().size() > seen && controller_.GetRxBufferFill() == 0; }));
    }
    ASSERT_TRUE(wait_for([&] { return fake_.state() == "Idle"; }));
  }

  void expect_machine_at(const std::vector<double>& expected) {
    const std::vector<double> machine = fake_.machine_position();
    // The fake's settling creep adds up over the recoveries.
    for (std::size_t axis = 0; axis < 3; ++axis) EXPECT_NEAR(machine[axis], expected[axis], 0.1) << axis;
  }

  std::vector<double> stop_machine_;
};

// Line 12 "G92 X0 Y0" makes X9 the origin: before it the job ran without
// that offset, after it with it.
TEST_F(ResumeOffsetsTest, ProgramG92IsInForceOnlyFromItsLine) {
  const nlohmann::json saved = save_running(program(-1, "G92 X0 Y0", ""));
  recover_and_enter(saved, 8);
  // Line 7 ended at X5 Y0 Z-1 in G54 alone.
  expect_machine_at({5 + kG54[0], 0 + kG54[1], -1 + kG54[2]});
  // Lines 8 to 11 run again without the offset; line 12 sets it as before.
  send({"G1 X9 Y0 Z-1 F600", "G92 X0 Y0", "G1 X1 Y1 Z-1"});
  expect_machine_at({10 + kG54[0], 1 + kG54[1], -1 + kG54[2]});

  // At the saved line the offset is in force.
  const std::vector<double> cut = saved.at("cutWpos").get<std::vector<double>>();
  recover_and_enter(saved, saved.at("resumeLine").get<int>());
  expect_machine_at({cut[0] + 9 + kG54[0], cut[1] + kG54[1], cut[2] + kG54[2]});
  EXPECT_EQ(fake_.violations(), std::vector<std::string>{});
}

// Lines 3 to 11 cut along X1..X9 at Z1, line 12 "G28" takes every axis to
// its stored position (machine zero) and line 13 "G92 X0 Y0" makes that
// the origin. The text does not give where line 13 ran, so the offset at
// line 8 is unknown against the saved one: an entry there is refused before
// anything is written. At the saved line the restore knows it.
class ResumeAcrossAHomeMoveTest : public ResumeOffsetsTest {
 protected:
  // One settling step: two add up to the 0.01 mm rest tolerance of the
  // save's safe-Z check, which rounding can exceed.
  static FakeGrbl::Options one_creep_step() {
    FakeGrbl::Options options = device_options();
    options.idle_creep_reports = 1;
    return options;
  }
  ResumeAcrossAHomeMoveTest() : ResumeOffsetsTest(one_creep_step()) {}
};

TEST_F(ResumeAcrossAHomeMoveTest, AG92AfterABareG28IsRefusedBeforeAnythingMoves) {
  std::string text = "G21 G90\nG0 Z1\n";
  for (int x = 1; x <= 9; ++x) text += "G1 X" + std::to_string(x) + " Y0 Z1 F600\n";
  text += "G28\nG92 X0 Y0\nG0 Z1\n";
  for (int i = 1; i <= 38; ++i) text += "G1 X" + std::to_string(i % 5) + " Y" + std::to_string(i % 3) + "\n";
  text += "G1 X1 Y1\nG1 X0 Y0 Z-1\nG0 Z5\n";
  const nlohmann::json saved = save_running(text);
  const std::vector<double> cut = saved.at("cutWpos").get<std::vector<double>>();

  ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
  const std::size_t written = fake_.lines().size();
  std::string refusal;
  try {
    service_->entry(service_->load(), 8, std::chrono::steady_clock::now());
    run();
  } catch (const std::runtime_error& e) {
    refusal = e.what();
  }
  EXPECT_EQ(
      refusal,
      "Cannot resume at line 8: line 13 changes the G92 offset of X, and the one the job started with is not "
      "in the program")
      << log();
  EXPECT_EQ(fake_.lines().size(), written) << log();
  EXPECT_FALSE(service_->active());

  // Line 13 ran at machine zero: X and Y read 0 there.
  recover_and_enter(saved, saved.at("resumeLine").get<int>());
  expect_machine_at({cut[0], cut[1], cut[2] + kG54[2]});
  EXPECT_EQ(fake_.violations(), std::vector<std::string>{});
}

// Line 12 "G43.1 Z-2" lowers every later cut by 2 mm, and line 53 sets it
// again; the machine resets between the save and the recovery, which
// clears the tool offset. The offset the job ran lines 1 to 11 with is not
// in the text: a resume there is refused.
TEST_F(ResumeOffsetsTest, ProgramToolOffsetIsRestoredAsAToolOffset) {
  const nlohmann::json saved = save_running(program(0, "G43.1 Z-2", "G43.1 Z-2"));
  reset_machine();
  ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
  const std::size_t written = fake_.lines().size();
  std::string refusal;
  try {
    service_->entry(service_->load(), 8, std::chrono::steady_clock::now());
  } catch (const std::runtime_error& e) {
    refusal = e.what();
  }
  EXPECT_EQ(
      refusal,
      "Cannot resume at line 8: line 12 changes the tool length offset, and the one the job started with is "
      "not in the program");
  EXPECT_EQ(fake_.lines().size(), written);

  const std::vector<double> cut = saved.at("cutWpos").get<std::vector<double>>();
  recover_and_enter(saved, saved.at("resumeLine").get<int>());
  expect_machine_at({cut[0] + kG54[0], cut[1] + kG54[1], cut[2] - 2 + kG54[2]});
  // Line 53 sets the same tool offset again: line 54 cuts where it did.
  send({"G43.1 Z-2", "G1 X0 Y0 Z-1"});
  expect_machine_at({0 + kG54[0], 0 + kG54[1], -1 - 2 + kG54[2]});
  EXPECT_EQ(fake_.violations(), std::vector<std::string>{});
}

// Runs a program GRBL itself ran (grbl_trace_table.h) on the fake device.
class GrblTraceRun : public ResumeOffsetsTest {
 protected:
  // Without the settling creep: the rows are compared to 0.001 mm.
  static FakeGrbl::Options steady() {
    FakeGrbl::Options options = device_options();
    options.idle_creep_reports = 0;
    return options;
  }
  GrblTraceRun() : ResumeOffsetsTest(steady()) {}

  virtual const testing::TraceProgram& program() const = 0;

  // The setup lines that move or set offsets, and the laser mode ("$32=");
  // the other "$" lines only speed up the core. The machine then stands as
  // in row 0.
  void set_up_machine() {
    for (const std::string& line : program().setup) {
      if (line.rfind("$32=", 0) == 0) {
        fake_.set_setting(32, line.substr(4));
      } else if (line.front() != '$') {
        ASSERT_NO_FATAL_FAILURE(send({line}));
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_row(program().rows.at(0)));
  }

  void expect_row(const testing::TraceRow& row) {
    const std::vector<double> machine = fake_.machine_position();
    const std::vector<double> offset = fake_.work_offset();
    for (std::size_t axis = 0; axis < 3; ++axis) {
      EXPECT_NEAR(machine[axis], row.mpos[axis], 0.001) << "MPos axis " << axis << " after line " << row.line;
      EXPECT_NEAR(offset[axis], row.wco[axis], 0.001) << "WCO axis " << axis << " after line " << row.line;
    }
  }

  // After an entry the parser holds every mode GRBL held after the line
  // before: the motion G0, G1 or G80 as it was; G2, G3 and G38.x cannot be
  // selected without moving, so the entry leaves its descent's G1 (a
  // resumed line moving in an arc is sent with its word, one probing is
  // refused).
  void expect_entered_modes(const testing::TraceRow& row) {
    if (row.gc == nullptr) return;
    std::string expected = row.gc;
    const std::size_t motion_end = expected.find(' ');
    const std::string motion = expected.substr(4, motion_end - 4);
    if (motion != "G0" && motion != "G1" && motion != "G80") expected.replace(4, motion_end - 4, "G1");
    EXPECT_EQ(fake_.parser_state(), expected) << "after line " << row.line;
  }

  // The lines before the program end (the whole program without one).
  int job_lines() const {
    const std::vector<std::string>& lines = program().lines;
    return static_cast<int>(
        std::find_if(lines.begin(), lines.end(),
                     [](const std::string& line) { return line == "M2" || line == "M30"; }) -
        lines.begin());
  }

  // Runs the program as a job and saves it after its last line, or before
  // its program end; returns the checkpoint. Dwells keep the job running
  // there, where the controller would end it; they change nothing a resume
  // depends on.
  nlohmann::json save_after_the_last_line() {
    const std::vector<std::string>& lines = program().lines;
    const auto end = lines.begin() + job_lines();
    std::string text;
    for (auto line = lines.begin(); line != end; ++line) text += *line + "\n";
    for (int i = 0; i < 40; ++i) text += "G4 P0.05\n";
    for (auto line = end; line != lines.end(); ++line) text += *line + "\n";
    testing::write_file(job(), text);
    EXPECT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
    controller_.LoadGCode(job().string());
    EXPECT_TRUE(wait_for([&] { return controller_.CanStartJob(); }));
    controller_.StartJob();
    EXPECT_TRUE(wait_for([&] { return controller_.GetProcessedLines() > job_lines(); }, 20s)) << log();
    const nlohmann::json metadata = {
        {"activeFileType", "gcode"},
        {"recoveryFiles", {{{"fileType", "gcode"}, {"path", job().string()}, {"fileSize", text.size()}}}}};
    service_->save(job(), metadata, nlohmann::json::object(), std::chrono::steady_clock::now());
    EXPECT_EQ(run(), "checkpoint_saved") << events_.back().second.dump() << log();
    const nlohmann::json saved = service_->load();
    EXPECT_GT(saved.at("resumeLine").get<int>(), job_lines()) << saved.dump();
    EXPECT_TRUE(wait_for([&] { return fake_.state() == "Idle"; }));
    stop_machine_ = fake_.machine_position();
    return saved;
  }

  void restore(const nlohmann::json& saved) {
    ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
    service_->restore(saved, nlohmann::json::object(), false, std::chrono::steady_clock::now());
    ASSERT_EQ(run(), "coordinates_restored") << events_.back().second.dump() << log();
    ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
  }

  // The entry at `line` after the restore: where GRBL stood after the line
  // before, or refused as the table says before anything moves. Then the
  // resumed lines, up to the first that moves in the motion of an earlier
  // line, sent as the remainder sends them, end where GRBL's did.
  void enter_and_resume(int line) {
    const std::size_t written = fake_.lines().size();
    std::string refusal;
    try {
      service_->entry(service_->load(), line, std::chrono::steady_clock::now());
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
    const auto expected = program().refused.find(line);
    if (!refusal.empty()) {
      if (expected == program().refused.end()) {
        ADD_FAILURE() << "refused: " << refusal;
      } else {
        EXPECT_EQ(refusal, expected->second);
      }
      EXPECT_EQ(fake_.lines().size(), written);
      return;
    }
    if (expected != program().refused.end()) ADD_FAILURE() << "entered instead of: " << expected->second;
    ASSERT_EQ(run(), "entry_ready") << events_.back().second.dump() << log();
    ASSERT_NO_FATAL_FAILURE(expect_row(program().rows.at(static_cast<std::size_t>(line - 1))));
    expect_entered_modes(program().rows.at(static_cast<std::size_t>(line - 1)));
    if (line > job_lines()) return;
    const auto plan = JavaCheckpointService::plan_entry(service_->load(), line);
    const int last = std::max(line, static_cast<int>(plan->restated_line));
    for (int resumed = line; resumed <= last; ++resumed) {
      std::string text = program().lines[static_cast<std::size_t>(resumed - 1)];
      if (static_cast<std::uint64_t>(resumed) == plan->restated_line)
        text = plan->restated_motion + " " + text;
      SCOPED_TRACE("resumed line " + std::to_string(resumed) + ": " + text);
      ASSERT_NO_FATAL_FAILURE(send({text}));
      ASSERT_NO_FATAL_FAILURE(expect_row(program().rows.at(static_cast<std::size_t>(resumed))));
    }
  }
};

// The fake puts the machine where GRBL did after every line, and a job
// saved after its last line and recovered at any line enters exactly where
// GRBL stood after the line before, with GRBL's work offset there, or is
// refused before anything moves, naming why.
class GrblTraceTest : public GrblTraceRun, public ::testing::WithParamInterface<std::size_t> {
 protected:
  const testing::TraceProgram& program() const override {
    return testing::grbl_trace_programs().at(GetParam());
  }
};

TEST_P(GrblTraceTest, TheFakeDeviceAgreesWithGrbl) {
  SCOPED_TRACE(program().what);
  ASSERT_NO_FATAL_FAILURE(set_up_machine());
  for (std::size_t i = 0; i < program().lines.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(send({program().lines[i]}));
    ASSERT_NO_FATAL_FAILURE(expect_row(program().rows.at(i + 1))) << program().lines[i];
    if (const char* gc = program().rows.at(i + 1).gc) {
      EXPECT_EQ(fake_.parser_state(), gc) << program().lines[i];
    }
  }
}

TEST_P(GrblTraceTest, AResumeAtEveryLineEntersWhereGrblStoodOrIsRefused) {
  SCOPED_TRACE(program().what);
  ASSERT_NO_FATAL_FAILURE(set_up_machine());
  const nlohmann::json saved = save_after_the_last_line();
  ASSERT_FALSE(HasFailure());
  fake_.set_move_time(0ms);  // the recoveries' moves need no time of their own
  for (int line = 1; line <= job_lines() + 1; ++line) {
    SCOPED_TRACE("resume line " + std::to_string(line));
    fake_.set_machine_position(stop_machine_);
    ASSERT_NO_FATAL_FAILURE(restore(saved));
    ASSERT_NO_FATAL_FAILURE(enter_and_resume(line));
  }
  EXPECT_EQ(fake_.violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(GrblPrograms, GrblTraceTest,
                         ::testing::Range<std::size_t>(0, testing::grbl_trace_programs().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(testing::grbl_trace_programs().at(info.param).name);
                         });

// An inch job in G55 or G59 on half steps (p15, p16), saved after its last
// line. GRBL keeps its offsets in single precision: with no restart since
// the save it still holds the job's own G92 (none), and a restart clears it
// to none again, while a G92 written anew from the safe-stop position is
// off by float rounding, or by the part of a step between the target GRBL
// keeps as its position and the step it reached. Either puts a word that
// lies on a half step on the other step. Recovered with GRBL restarted in
// between, or with nothing in between, the entry at every line reaches
// GRBL's own step of the row before it and the resumed line GRBL's row.
class InchResumeTest : public GrblTraceRun,
                       public ::testing::WithParamInterface<std::tuple<const char*, bool>> {
 protected:
  const testing::TraceProgram& program() const override {
    for (const testing::TraceProgram& p : testing::grbl_trace_programs()) {
      if (std::string(p.name) == std::get<0>(GetParam())) return p;
    }
    throw std::logic_error("no such trace program");
  }
  bool restarts() const { return std::get<1>(GetParam()); }

  // The machine as the save left it: with a restart, at the safe stop with
  // the firmware restarted; without one, with the job's last line and the
  // save's raise run again from the job's offsets, so that GRBL's position
  // is again the target of that line, not the step it reached.
  void as_saved() {
    if (restarts()) {
      fake_.set_machine_position(stop_machine_);
      ASSERT_NO_FATAL_FAILURE(reset_machine());
      return;
    }
    const std::vector<std::string>& lines = program().lines;
    ASSERT_NO_FATAL_FAILURE(send(
        {"G92.1", lines.front(), lines[static_cast<std::size_t>(job_lines() - 1)], "G21 G90 G0 Z3.800"}));
    const std::vector<double> machine = fake_.machine_position();
    for (std::size_t axis = 0; axis < 3; ++axis) ASSERT_DOUBLE_EQ(machine[axis], stop_machine_[axis]);
  }
};

TEST_P(InchResumeTest, TheEntryReachesGrblsOwnStepsWithOrWithoutARestart) {
  SCOPED_TRACE(program().what);
  ASSERT_NO_FATAL_FAILURE(set_up_machine());
  const nlohmann::json saved = save_after_the_last_line();
  ASSERT_FALSE(HasFailure());
  fake_.set_move_time(0ms);
  // From the first line the text gives every axis before; the first
  // recovery without a restart finds GRBL as the save itself left it.
  int first = 1;
  while (program().refused.count(first) != 0) ++first;
  for (int line = first; line <= job_lines() + 1; ++line) {
    SCOPED_TRACE("resume line " + std::to_string(line));
    if (line > first || restarts()) {
      ASSERT_NO_FATAL_FAILURE(as_saved());
    }
    ASSERT_NO_FATAL_FAILURE(restore(saved));
    ASSERT_NO_FATAL_FAILURE(enter_and_resume(line));
  }
  EXPECT_EQ(fake_.violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(HalfSteps, InchResumeTest,
                         ::testing::Combine(::testing::Values("p15_inch_g55", "p16_inch_g59"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
                           return std::string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_restarted" : "_untouched");
                         });

// A machine set to report in inches ($13=1) resting at X 25.4 mm reads
// "MPos:1.0000,...". The driver shows it at 25.4 mm, and a save in the
// middle of a job finds the machine where the program put it: its feedback
// gate compares millimetres with millimetres, and the saved positions and
// parameters are millimetres as on any other machine.
class CheckpointInchReportTest : public CheckpointFakeGrblTest {
 protected:
  // Without the settling creep: its 0.005 mm a report, rounded to the
  // 0.0001 in of the reports, would add up to more than the rest tolerance
  // of the safe-Z check. The creep is tested in millimetres above.
  static FakeGrbl::Options inch_options() {
    FakeGrbl::Options options = device_options();
    options.idle_creep_reports = 0;
    return options;
  }
  CheckpointInchReportTest() : CheckpointFakeGrblTest(inch_options()) {}

  void SetUp() override {
    fake_.set_setting(13, "1");
    fake_.set_machine_position({25.4, 0, 0});
    CheckpointFakeGrblTest::SetUp();
  }
};

TEST_F(CheckpointInchReportTest, PositionsShowAndSaveInMillimetres) {
  ASSERT_TRUE(fake_.status_report().rfind("<Idle|MPos:1.0000,0.0000,0.0000|", 0) == 0)
      << fake_.status_report();
  EXPECT_TRUE(wait_for([&] {
    const GrblState state = controller_.GetState();
    return state.mpos_x == 25.4f && state.wco_x == 5.001f;  // 5 mm is 0.1969 in
  })) << controller_.GetState().mpos_x;
  EXPECT_FLOAT_EQ(controller_.GetState().wpos_x, 20.399f);

  ASSERT_NO_FATAL_FAILURE(save_mid_job());

  const nlohmann::json saved = service_->load();
  EXPECT_LT(saved.at("feedbackErrorMm").get<double>(), 0.02);
  const std::vector<double> cut = saved.at("cutWpos").get<std::vector<double>>();
  const std::vector<double> machine = fake_.machine_position();
  const std::vector<double> mpos = saved.at("mpos").get<std::vector<double>>();
  EXPECT_NEAR(mpos[0], cut[0] + 5, 0.02);
  EXPECT_NEAR(saved.at("safeStopWpos").get<std::vector<double>>()[2], 3.8, 0.011);
  EXPECT_NEAR(machine[2], 3.8 - 10, 0.011);
  // GRBL prints inches with four decimals: 5 mm is 0.1969 in, 5.001 mm.
  EXPECT_EQ(saved.at("controllerParameters").at(0), "[G54:5.001,5.999,-10.000]");
  EXPECT_NEAR(saved.at("modalBefore").at("feed").get<double>(), 600.0, 1.0);
}

// A reset, a firmware restart or a link loss between two steps of a save, a
// coordinate restore or an entry ends the operation: the device receives no
// further line of it (not the save's raise and output stop, not the
// failure path's), and the operation reports the interruption.
struct StopCase {
  const char* operation;  // "save", "restore" or "entry"
  // The stop comes once the device has received a line that begins with
  // this text; empty: at once, while the save drains the job's lines.
  const char* after;
  enum Kind { kSoftReset, kFirmwareRestart } kind;
};

std::ostream& operator<<(std::ostream& out, const StopCase& c) {
  return out << c.operation << " after '" << c.after << "' "
             << (c.kind == StopCase::kSoftReset ? "soft reset" : "firmware restart");
}

class CheckpointStopTest : public CheckpointFakeGrblTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  // Ticks the service until the device has received a line that begins with
  // `prefix`; the index just past it, or 0 when the operation ended first.
  std::size_t tick_until_received(const std::string& prefix) {
    std::size_t found = 0;
    wait_for([&] {
      const auto lines = fake_.lines();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0 && i >= first_operation_line_) found = i + 1;
      }
      if (found != 0 || !service_->active()) return true;
      service_->tick(std::chrono::steady_clock::now());
      return false;
    });
    return found;
  }

  // Stops the machine the case's way; returns the number of lines the
  // device had received before the stop.
  std::size_t stop(StopCase::Kind kind) {
    if (kind == StopCase::kSoftReset) {
      const auto resets = [&] {
        std::vector<FakeGrbl::RealtimeByte> found;
        for (const auto& byte : fake_.realtime()) {
          if (byte.byte == 0x18) found.push_back(byte);
        }
        return found;
      };
      const std::size_t earlier = resets().size();
      controller_.SoftReset();
      EXPECT_TRUE(wait_for([&] { return resets().size() > earlier; })) << log();
      return resets().size() > earlier ? resets().back().line : 0;
    }
    const std::size_t before = fake_.lines().size();
    fake_.reset();
    // The driver can only honour a restart it has read: it has, once its
    // log shows the banner.
    EXPECT_TRUE(wait_for([&] {
      for (const auto& entry : controller_.GetLogEntries()) {
        if (entry.sequence > log_mark_ && entry.text.find("Grbl 1.1h") != std::string::npos) return true;
      }
      return false;
    })) << log();
    return before;
  }

  std::size_t first_operation_line_ = 0;
  std::uint64_t log_mark_ = 0;
};

TEST_P(CheckpointStopTest, NoStepOfTheOperationFollowsTheStop) {
  const StopCase& c = GetParam();
  const std::string operation = c.operation;
  const auto now = [] { return std::chrono::steady_clock::now(); };
  if (operation == "save") {
    ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
    controller_.LoadGCode(job().string());
    ASSERT_TRUE(wait_for([&] { return controller_.CanStartJob(); }));
    controller_.StartJob();
    ASSERT_TRUE(wait_for([&] { return controller_.GetSentLines() >= 10; }, 5s)) << log();
    first_operation_line_ = fake_.lines().size();
    log_mark_ = controller_.GetLastLogSequence();
    service_->save(job(), nlohmann::json{{"activeFileType", "gcode"}}, nlohmann::json::object(), now());
  } else {
    ASSERT_NO_FATAL_FAILURE(save_mid_job());
    const nlohmann::json saved = service_->load();
    ASSERT_TRUE(wait_for([&] { return controller_.CanLoadGCode(); }));
    events_.clear();
    first_operation_line_ = fake_.lines().size();
    log_mark_ = controller_.GetLastLogSequence();
    if (operation == "restore") {
      service_->restore(saved, nlohmann::json::object(), false, now());
    } else {
      service_->entry(saved, saved.at("resumeLine").get<int>(), now());
    }
  }
  std::size_t received = fake_.lines().size();
  if (*c.after != '\0') {
    received = tick_until_received(c.after);
    ASSERT_NE(received, 0u) << "the operation ended before it sent " << c.after << "\n" << log();
  }
  const std::size_t before_stop = stop(c.kind);
  ASSERT_GE(before_stop, received) << log();
  EXPECT_EQ(run(), "error") << log();
  EXPECT_EQ(events_.back().second.value("message", ""),
            "Checkpoint interrupted by controller failure/disconnection");
  if (operation == "save") {
    EXPECT_EQ(events_[events_.size() - 2].second.value("phase", ""), "failed");
  }
  // Let anything still queued go out before the device's lines are read:
  // the machine reports again (Idle, or Alarm after a reset that cut motion
  // short) and nothing is in flight.
  ASSERT_TRUE(wait_for([&] {
    const std::string status = controller_.GetState().status;
    return status == "Idle" || status.rfind("Alarm", 0) == 0;
  })) << log();
  ASSERT_TRUE(wait_for([&] { return controller_.GetRxBufferFill() == 0; })) << log();
  // Only the connection's own start-up queries may follow the stop.
  for (const std::string& line : fake_.lines_since(before_stop)) {
    EXPECT_TRUE(line == "$I" || line == "$$" || line.rfind("$N", 0) == 0) << line << "\n" << log();
  }
  EXPECT_FALSE(controller_.GetCheckpointChannel().active);
  EXPECT_EQ(fake_.violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CheckpointStopTest,
                         ::testing::Values(StopCase{"save", "", StopCase::kSoftReset},
                                           StopCase{"save", "$G", StopCase::kSoftReset},
                                           StopCase{"save", "$RCP=SAVE", StopCase::kSoftReset},
                                           StopCase{"save", "G21", StopCase::kSoftReset},
                                           StopCase{"save", "G90", StopCase::kSoftReset},
                                           StopCase{"save", "G0 Z3.800", StopCase::kSoftReset},
                                           StopCase{"save", "M5", StopCase::kSoftReset},
                                           StopCase{"save", "$#", StopCase::kFirmwareRestart},
                                           StopCase{"save", "G0 Z3.800", StopCase::kFirmwareRestart},
                                           StopCase{"restore", "G90", StopCase::kSoftReset},
                                           StopCase{"restore", "G54", StopCase::kFirmwareRestart},
                                           StopCase{"entry", "G0 Z", StopCase::kSoftReset},
                                           StopCase{"entry", "G0 X", StopCase::kSoftReset},
                                           StopCase{"entry", "M3", StopCase::kSoftReset},
                                           StopCase{"entry", "G0 Z", StopCase::kFirmwareRestart}));

}  // namespace
}  // namespace plintera::driver
