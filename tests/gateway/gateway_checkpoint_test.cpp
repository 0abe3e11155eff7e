// The checkpoint actions of the browser API: their access rules (the stored
// checkpoint belongs to the user who saved it), the answers of "check" and
// "clear", the refusals, and a save, recovery and resume of a job running on
// the fake GRBL device through the real controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint_fixture.h"
#include "checkpoint/checkpoint_service.h"
#include "checkpoint/checkpoint_storage.h"
#include "gateway/action_table.h"
#include "gateway/gateway_fixture.h"
#include "gcode/prepared_program.h"

namespace plintera::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

std::string long_job() {
  std::string text = "G21\nG90\nG0 Z5\nG0 X1 Y1\nG1 Z-1 F600 S10000 M3\n";
  for (int i = 2; i <= 40; ++i) text += "G1 X" + std::to_string(i) + " Y" + std::to_string(i % 3) + "\n";
  return text + "M5\nG0 Z5\n";
}

class CheckpointActionsTest : public GatewayFixture {
 protected:
  // The last message to the client that is not one of the machine's own
  // events (status changes and job progress arrive with every step).
  json last_answer(std::uint64_t client) const {
    json found;
    for (const json& m : outbound.messages(client)) {
      const std::string type = m.is_object() ? m.value("type", "") : "";
      if (type != "DEVICE_STATUS_CHANGE" && type != "CARVE_PROGRESS") found = m;
    }
    return found;
  }

  // The answers that end a client's saves (success or refusal), without the
  // save's progress events. The machine's own messages (status, progress,
  // the echoes of the lines the save or the job sent) can arrive after the
  // answer, so a save is followed by its answers, not by the last message.
  std::vector<json> save_answers(std::uint64_t client) const {
    std::vector<json> found;
    for (const json& m : outbound.of_type(client, "DEVICE_CONTROL_SAVE_CHECKPOINT")) {
      if (m.value("status", "") != "event") found.push_back(m);
    }
    return found;
  }

  // What dispatch does around the checkpoint actions: one machine step, then
  // the action; a refusal becomes the action's error answer. The result of
  // the work it left on the file worker is then taken, as the tick does.
  void act(std::uint64_t client, const std::string& action, const json& data = json()) {
    ask(client, action, data);
    take_work();
  }

  void ask(std::uint64_t client, const std::string& action, const json& data = json()) {
    impl().machine_tick(now());
    json request{{"action", action}};
    if (!data.is_null()) request["data"] = data;
    const driver::api::ActionSpec row = driver::api::spec(action);
    try {
      impl().checkpoint_request(client, action, request, now());
    } catch (const std::exception& e) {
      impl().error(client, row.type, row.error_code, e.what());
    }
  }

  // Takes finished file work until none is left (60 s of real time at most).
  void take_work() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!impl().batch_at_rest() && std::chrono::steady_clock::now() < deadline) {
      impl().poll_batch_work(now());
      std::this_thread::sleep_for(1ms);
    }
    impl().poll_batch_work(now());
  }

  // The answers of the checkpoint actions a client received, in order.
  std::vector<json> answers(std::uint64_t client) const {
    std::vector<json> found;
    for (const json& m : outbound.messages(client)) {
      if (m.is_object() && m.value("type", "").rfind("DEVICE_CONTROL_", 0) == 0) found.push_back(m);
    }
    return found;
  }

  json last(std::uint64_t client) const {
    const auto all = outbound.messages(client);
    return all.empty() ? json() : all.back();
  }

  std::string refusal(std::uint64_t client) const {
    const json answer = last(client);
    EXPECT_EQ(answer.value("status", ""), "error") << answer.dump();
    EXPECT_EQ(answer.value("code", ""), "23330007") << answer.dump();
    return answer.at("data").value("message", "");
  }

  fs::path job_file() const { return tasks.path() / "job.gc"; }

  // A stored checkpoint of job_file, with `metadata` as its session metadata.
  void store(const json& metadata) {
    driver::testing::write_file(job_file(), driver::testing::kJob);
    json checkpoint = driver::testing::checkpoint_of(job_file());
    checkpoint["sessionMetadata"] = metadata;
    fs::create_directories(impl().checkpoint_file.parent_path());
    driver::testing::write_file(impl().checkpoint_file, driver::checkpoint::checkpoint_text(checkpoint));
  }

  // A checkpoint of `program` on disk (six lines), cut at line 5, whose move
  // back to the cut starts no spindle (no dwell to wait through); `modal`
  // adds to or replaces what its modal state held before the cut.
  json store_resumable(const std::string& program = driver::testing::kJob,
                       const json& modal = json::object()) {
    driver::testing::write_file(job_file(), program);
    json checkpoint = driver::testing::checkpoint_of(job_file());
    checkpoint["sessionMetadata"] = json::object();
    checkpoint["modalBefore"]["spindle"] = "M5";
    checkpoint["modalBefore"].update(modal);
    fs::create_directories(impl().checkpoint_file.parent_path());
    driver::testing::write_file(impl().checkpoint_file, driver::checkpoint::checkpoint_text(checkpoint));
    return driver::checkpoint::load_checkpoint(impl().checkpoint_file);
  }

  // Two registered users of two accounts: alice (client 1) and bob (client 2).
  void two_users() {
    register_user(1, "alice", "token-a");
    register_user(2, "bob", "token-b");
    impl().sessions.at(1).account_key = "account-alice";
    impl().sessions.at(2).account_key = "account-bob";
  }

  // Starts `program` streaming on the fake device (moves of 40 ms) as
  // alice's tracked job, with the file as the scope's "gcode" task file, and
  // returns once ten lines went out; client 1 is alice's page, registered
  // here unless the test registered it. `script` runs on the new device
  // before anything reaches it (a test adds its handlers there).
  void start_job(const std::string& program, int wco_every = 0,
                 const std::function<void(FakeGrbl&)>& script = {},
                 std::chrono::milliseconds hold_decel_time = 0ms) {
    FakeGrbl::Options options;
    options.move_time = 40ms;
    options.planner_blocks = 2;
    options.hold_decel_time = hold_decel_time;
    if (wco_every > 0) options.wco_every = wco_every;
    fake = std::make_unique<FakeGrbl>(options);
    if (script) script(*fake);
    if (!impl().sessions.count(1) || impl().sessions.at(1).user_id != "alice") {
      register_user(1, "alice");
      impl().sessions.at(1).account_key = "account-alice";
    }
    connect_fake_machine();
    impl().owner = "alice";
    const std::string scope = impl().sessions.at(1).scope;
    const fs::path gcode = tasks.path() / "gcode.gc";
    driver::testing::write_file(gcode, program);
    impl().files[scope]["gcode"].path = gcode;
    impl().files[scope]["gcode"].size = program.size();
    impl().active_file_types[scope] = "gcode";
    ASSERT_TRUE(step_until([&] { return impl().machine_controls.load_program_file(gcode); }));
    ASSERT_TRUE(machine.start_loaded_program(now(), 0));
    impl().loaded_program = gcode;
    driver::DriverWebSocketGateway::Impl::Job job;
    job.owner = "alice";
    job.task_id = "task-1";
    job.running = true;
    impl().job = job;
    ASSERT_TRUE(step_until([&] { return machine.snapshot().sent >= 10; }));
  }

  // Machine steps of `step` on the manual clock until `done` holds (60 s of
  // real time at most). The manual clock runs ahead of the device only so
  // far: the device answers on its own thread and the controller reads on
  // its I/O thread, in real time, so once the clock stands kDeviceLead past
  // the last status report the controller read, the steps wait (ticking,
  // without moving it) for the next one. No time-out of an operation (10 s
  // for a fresh status or a line's answer) runs out while the device has
  // not answered what is pending, however loaded the machine.
  bool step_until(const std::function<bool()>& done, std::chrono::nanoseconds step = 5ms) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (device_answered()) advance(step);
      impl().poll_batch_work(now());
      impl().machine_tick(now());
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  static constexpr auto kDeviceLead = 1s;
  // Whether the manual clock may move on: no device is linked (nothing
  // answers), or the controller read a status report within kDeviceLead of
  // the manual clock. The controller's I/O thread asks for reports on the
  // real clock, so one comes while the link is up.
  bool device_answered() {
    const CncController* native = machine.native();
    if (!fake || native == nullptr || !native->IsConnected()) return true;
    const std::uint64_t reports = native->GetStatusReportCount();
    if (reports != reports_read_ || !report_read_at_) {
      reports_read_ = reports;
      report_read_at_ = now();
    }
    return now() - *report_read_at_ < kDeviceLead;
  }
  std::uint64_t reports_read_ = 0;
  std::optional<TimePoint> report_read_at_;
};

TEST_F(CheckpointActionsTest, CheckAnswersWithoutAndWithAStoredCheckpoint) {
  register_user(1, "alice");
  act(1, "checkCheckpoint");
  EXPECT_EQ(last(1).dump(), R"({"code":"23300008","data":{"hasCheckpoint":false},"status":"success",)"
                            R"("type":"DEVICE_CONTROL_CHECK_CHECKPOINT"})");

  store(json{{"activeFileType", "roughing"}});
  act(1, "checkCheckpoint");
  json data = last(1).at("data");
  EXPECT_EQ(data.at("filesValid"), true);
  EXPECT_EQ(data.at("hasCheckpoint"), false);  // valid files, but no machine connected
  EXPECT_FALSE(data.contains("unavailableReason"));
  EXPECT_EQ(data.at("completedLine"), 4);
  EXPECT_EQ(data.at("resumeLine"), 5);
  EXPECT_EQ(data.at("totalPreparedLines"), 6);
  EXPECT_EQ(data.at("fileName"), "job.gc");
  EXPECT_EQ(data.at("fileType"), "roughing");
  EXPECT_EQ(data.at("activeFileType"), "roughing");
  EXPECT_EQ(data.at("availableFileTypes"), json::array({"gcode"}));

  // The job file changed since the save.
  driver::testing::write_file(job_file(), std::string(driver::testing::kJob) + "M5\n");
  act(1, "checkCheckpoint");
  data = last(1).at("data");
  EXPECT_EQ(data.at("filesValid"), false);
  EXPECT_EQ(data.at("hasCheckpoint"), false);
  EXPECT_EQ(data.at("unavailableReason"), "G-code file identity does not match checkpoint");
}

TEST_F(CheckpointActionsTest, CheckAndClearNeedARegisteredUserAndTheMachineOwner) {
  ASSERT_TRUE(authenticate(1));
  act(1, "checkCheckpoint");
  EXPECT_EQ(refusal(1), "Register user info before accessing the machine");
  two_users();
  impl().owner = "alice";
  act(2, "clearCheckpoint");
  EXPECT_EQ(refusal(2), "Device is owned by another user");
  // The other three drive the machine: a connected machine is needed.
  act(1, "restoreCheckpointCoordinates");
  EXPECT_EQ(refusal(1), "Device not connected");
}

TEST_F(CheckpointActionsTest, ClearDeletesTheStoredCheckpoint) {
  register_user(1, "alice");
  store(json{{"activeFileType", "gcode"}});
  act(1, "clearCheckpoint", json::object());
  EXPECT_EQ(last(1).dump(),
            R"({"code":"23300011","data":null,"status":"success","type":"DEVICE_CONTROL_CLEAR_CHECKPOINT"})");
  EXPECT_FALSE(fs::exists(impl().checkpoint_file));
  act(1, "clearCheckpoint", json::array());
  EXPECT_EQ(refusal(1), "Checkpoint data must be an object");
}

// The one stored checkpoint is the saving user's: another user can neither
// see it, clear it nor recover its job files; one saved without a user
// (older files) stays open to all.
TEST_F(CheckpointActionsTest, AStoredCheckpointBelongsToTheUserWhoSavedIt) {
  two_users();
  const json saved_by_alice{
      {"activeFileType", "gcode"}, {"userId", "alice"}, {"accountKey", "account-alice"}};
  store(saved_by_alice);
  for (const char* action : {"checkCheckpoint", "clearCheckpoint"}) {
    SCOPED_TRACE(action);
    act(2, action);
    EXPECT_EQ(refusal(2), "Checkpoint belongs to another user");
    EXPECT_TRUE(fs::exists(impl().checkpoint_file));
  }
  // The same user id from another account is another user.
  impl().sessions.at(2).user_id = "alice";
  act(2, "checkCheckpoint");
  EXPECT_EQ(refusal(2), "Checkpoint belongs to another user");
  impl().sessions.at(2).user_id = "bob";

  act(1, "checkCheckpoint");
  EXPECT_EQ(last(1).value("status", ""), "success");

  store(json{{"activeFileType", "gcode"}});  // no saver recorded
  act(2, "checkCheckpoint");
  EXPECT_EQ(last(2).value("status", ""), "success");
  act(2, "clearCheckpoint");
  EXPECT_EQ(last(2).value("code", ""), "23300011");
  EXPECT_FALSE(fs::exists(impl().checkpoint_file));
}

TEST_F(CheckpointActionsTest, RecoveryRefusalsOnAConnectedMachine) {
  two_users();
  connect_fake_machine();
  impl().owner = "alice";
  act(1, "recoverCheckpoint");
  EXPECT_EQ(refusal(1), "No checkpoint found");
  act(1, "saveCheckpoint");
  EXPECT_EQ(refusal(1), "No active carving stream");

  store(json{{"activeFileType", "gcode"}, {"userId", "alice"}, {"accountKey", "account-alice"}});
  impl().owner = "bob";  // bob drives the machine, yet the checkpoint is alice's
  for (const char* action : {"recoverCheckpoint", "restoreCheckpointCoordinates"}) {
    SCOPED_TRACE(action);
    act(2, action);
    EXPECT_EQ(refusal(2), "Checkpoint belongs to another user");
    EXPECT_FALSE(impl().checkpoint_service->active());
  }
  impl().owner = "alice";
  // A line number is whole: 2.9 names no line and is not taken for line 2.
  for (const json& line : {json(0), json(-1), json(6), json(2.9), json(4.5), json(1e300), json(-1e300)}) {
    SCOPED_TRACE(line.dump());
    act(1, "recoverCheckpoint", json{{"resumeLine", line}});
    EXPECT_EQ(refusal(1), "Resume line outside safe checkpoint range");
  }
  EXPECT_FALSE(impl().checkpoint_service->active());
  EXPECT_EQ(impl().sessions.at(1).resume_line, 0);
}

// Recovery files are read back only as regular files of their recorded size:
// a recovery entry that now names a symbolic link is refused at delivery.
TEST_F(CheckpointActionsTest, RecoveryDeliveryReadsNoLinkAndNoFileOfAnotherSize) {
  register_user(1, "alice");
  impl().checkpoint_client = 1;
  impl().checkpoint_action = "recoverCheckpoint";
  impl().checkpoint_scope = impl().sessions.at(1).scope;
  impl().checkpoint_resume_line = 5;
  driver::testing::write_file(job_file(), driver::testing::kJob);
  const json good = driver::testing::checkpoint_of(job_file());

  const fs::path secret = tasks.path() / "secret.txt";
  driver::testing::write_file(secret, driver::testing::kJob);  // same size and content
  const fs::path link = tasks.path() / "link.gc";
  fs::create_symlink(secret, link);
  json linked = good;
  linked["recoveryFiles"][0]["path"] = link.string();
  json bigger = good;
  bigger["recoveryFiles"][0]["fileSize"] = (100ull << 20) + 1;

  const std::pair<json, const char*> cases[] = {{linked, "Recovery file identity mismatch"},
                                                {bigger, "Recovery file exceeds 100 MiB"}};
  for (const auto& [checkpoint, message] : cases) {
    impl().checkpoint_loaded = checkpoint;
    impl().checkpoint_result("coordinates_restored", json{{"hardwareCoordinateVerified", false}});
    take_work();
    EXPECT_EQ(refusal(1), message);
    EXPECT_EQ(last(1).value("type", ""), "DEVICE_CONTROL_RECOVER_CHECKPOINT");
  }
  for (const auto& r : outbound.records) EXPECT_NE(r.kind, OutboundRecord::Kind::binary);
  EXPECT_EQ(impl().sessions.at(1).resume_line, 0);

  // A recovery whose client has gone is dropped without an answer.
  impl().checkpoint_loaded = good;
  impl().checkpoint_client = 9;
  const std::size_t before = outbound.records.size();
  impl().checkpoint_result("coordinates_restored", json::object());
  take_work();
  EXPECT_EQ(outbound.records.size(), before);
}

// The job file the checkpoint keeps must be the program the machine runs:
// one cut short after the carve loaded it is refused before the stop, the
// job streaming on.
TEST_F(CheckpointActionsTest, ASaveOfAJobFileCutShortAfterItWasLoadedIsRefusedBeforeTheStop) {
  const std::string text = long_job();
  start_job(text, 4);
  const fs::path gcode = impl().files.at(impl().sessions.at(1).scope).at("gcode").path;
  driver::testing::write_file(gcode, text.substr(0, text.find("G1 X20")));
  impl().files.at(impl().sessions.at(1).scope).at("gcode").size = text.find("G1 X20");
  const std::size_t lines = fake->lines().size();
  act(1, "saveCheckpoint");
  ASSERT_TRUE(step_until([&] {
    return !outbound.of_type(1, "DEVICE_CONTROL_SAVE_CHECKPOINT").empty() &&
           outbound.of_type(1, "DEVICE_CONTROL_SAVE_CHECKPOINT").back().value("status", "") == "error";
  }));
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_SAVE_CHECKPOINT").back().at("data").at("message"),
            "Loaded stream and Java prepared-line sequence differ");
  EXPECT_TRUE(impl().job->running);
  for (const std::string& line : fake->lines_since(lines)) EXPECT_NE(line, "$G");
}

// A job streaming to the fake device is saved mid-way, recovered (its files
// come back as frames and the session is armed) and resumed: the device
// receives the rest of the program from the resume line on and ends where
// the whole program ends.
TEST_F(CheckpointActionsTest, SaveRecoverAndResumeAJobOnTheFakeDevice) {
  const std::string text = long_job();
  start_job(text, 4);
  const std::string scope = impl().sessions.at(1).scope;
  const fs::path roughing = tasks.path() / "roughing.gc";
  driver::testing::write_file(roughing, "G21\nG0 Z5\n");
  auto& scope_files = impl().files[scope];
  scope_files["roughing"].path = roughing;
  scope_files["roughing"].size = 10;
  scope_files["roughing"].file_type = "roughing";

  act(1, "saveCheckpoint", json{{"hardwareCoordinateToleranceMm", 0.05}, {"unrelated", 1}});
  act(1, "saveCheckpoint");  // the same client during its save: no answer at all
  EXPECT_EQ(last_answer(1).value("code", ""), "23340002");
  register_user(2, "alice");  // another client of the same user
  act(2, "saveCheckpoint");
  EXPECT_EQ(last_answer(2).at("data").at("message"), "Checkpoint operation is already active");
  EXPECT_TRUE(impl().machine_active());
  ASSERT_TRUE(step_until([&] { return !impl().checkpoint_service->active(); }));
  const auto saves = outbound.of_type(1, "DEVICE_CONTROL_SAVE_CHECKPOINT");
  ASSERT_GE(saves.size(), 2u);
  for (std::size_t i = 0; i + 1 < saves.size(); ++i) {
    EXPECT_EQ(saves[i].value("status", ""), "event");
    EXPECT_EQ(saves[i].at("data").at("event"), "checkpoint_saving");
  }
  ASSERT_EQ(saves.back().value("code", ""), "23300010") << saves.back().dump();
  EXPECT_FALSE(impl().job->running);

  const json stored = impl().checkpoint_service->load();
  const json& metadata = stored.at("sessionMetadata");
  EXPECT_EQ(metadata.at("userId"), "alice");
  EXPECT_EQ(metadata.at("accountKey"), "account-alice");
  EXPECT_TRUE(metadata.contains("hardwareCoordinateToleranceMm"));
  EXPECT_FALSE(metadata.contains("unrelated"));
  ASSERT_EQ(stored.at("recoveryFiles").size(), 2u);
  EXPECT_EQ(stored.at("recoveryFiles")[0].at("fileType"), "roughing");
  EXPECT_EQ(stored.at("recoveryFiles")[1].at("fileType"), "gcode");
  const int resume = stored.at("resumeLine").get<int>();
  ASSERT_GE(resume, 11);

  // Recovery, with the controller's coordinate read answered by the device.
  const std::vector<double> cut = stored.at("cutWpos").get<std::vector<double>>();
  fake->script_checkpoint("$RCP*", {"[RCP:WPOS:" + json(cut[0]).dump() + "," + json(cut[1]).dump() + "," +
                                    json(cut[2]).dump() + "]"});
  ASSERT_TRUE(
      step_until([&] { return machine.snapshot().status && machine.snapshot().status->state == "Idle"; }));
  outbound.clear();
  act(1, "recoverCheckpoint");
  ASSERT_TRUE(step_until([&] { return !impl().checkpoint_service->active() && impl().batch_at_rest(); }));
  const json recovered = last_answer(1);
  ASSERT_EQ(recovered.value("code", ""), "23300009") << recovered.dump();
  const json& data = recovered.at("data");
  const std::string file_id = data.at("fileId");
  EXPECT_EQ(file_id.rfind("resume_", 0), 0u);
  EXPECT_EQ(data.at("resumeLine"), resume);
  EXPECT_EQ(data.at("ackLine"), resume - 1);
  EXPECT_EQ(data.at("activeFileType"), "gcode");
  EXPECT_EQ(data.at("availableFileTypes"), json::array({"roughing", "gcode"}));
  std::vector<std::string> frames;
  for (const auto& r : outbound.records)
    if (r.kind == OutboundRecord::Kind::binary) frames.push_back(r.payload);
  ASSERT_EQ(frames.size(), 2u);
  const std::string opening = std::string(1, static_cast<char>(file_id.size())) + file_id + '\x01';
  EXPECT_EQ(frames[0], opening + "G21\nG0 Z5\n");
  EXPECT_EQ(frames[1], opening + text);
  EXPECT_EQ(impl().files[scope]["gcode"].source, "checkpoint");
  EXPECT_EQ(impl().sessions.at(1).resume_line, resume);

  // The carve of the armed session resumes: the gateway's carve fills the
  // pending request and starts the entry.
  impl().checkpoint_client = 1;
  impl().checkpoint_action = "carve";
  impl().checkpoint_scope = scope;
  impl().checkpoint_time = now();
  impl().checkpoint_client_ref = "ref-7";
  impl().resume_asked = impl().machine_stamp();
  ASSERT_NO_THROW(impl().checkpoints().entry(impl().sessions.at(1).resume_checkpoint, resume, now()));
  // The program is read on the worker with the check of the files: the
  // loop's step that starts the remainder reads no file (here the program
  // has been moved away by then).
  std::vector<driver::FileWorker::Finish> steps;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (steps.empty() && std::chrono::steady_clock::now() < deadline) {
    advance(5ms);
    impl().machine_tick(now());
    for (auto& step : impl().batch_work.poll()) steps.push_back(std::move(step));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(steps.empty());
  const fs::path original = stored.at("originalFileName").get<std::string>();
  fs::rename(original, original.string() + ".away");
  for (auto& step : steps) step();
  fs::rename(original.string() + ".away", original);
  // Progress of the started remainder may follow the answer in the same step.
  json carve;
  ASSERT_TRUE(step_until([&] {
    for (const json& m : outbound.messages(1)) {
      if (m.is_object() && m.value("code", "") == "23300001") carve = m;
    }
    return !carve.is_null();
  })) << outbound.of_type(1, "DEVICE_CONTROL_CARVE").back().dump();
  ASSERT_EQ(carve.value("code", ""), "23300001") << last(1).dump();
  EXPECT_EQ(carve.at("data").at("requestedFileType"), "gcode");
  EXPECT_EQ(carve.at("data").at("userId"), "alice");
  EXPECT_EQ(carve.at("data").at("videoRecordingStarted"), false);
  ASSERT_TRUE(impl().job);
  EXPECT_TRUE(impl().job->running);
  EXPECT_EQ(impl().job->source, "checkpoint");
  EXPECT_EQ(impl().job->client_ref, "ref-7");
  EXPECT_EQ(impl().job->file_name,
            fs::path(stored.at("originalFileName").get<std::string>()).filename().string());
  EXPECT_FALSE(impl().job->checkpoint.is_null());
  EXPECT_EQ(impl().sessions.at(1).resume_line, 0);
  EXPECT_TRUE(impl().checkpoint_client_ref.empty());

  ASSERT_TRUE(step_until([&] { return !machine.active() && fake->machine_position()[2] >= 4.999; }));
  const std::vector<std::string> program = driver::normalize_gcode(text, 127);
  const std::vector<std::string> remainder(program.begin() + (resume - 1), program.end());
  const auto lines = fake->lines();
  ASSERT_GE(lines.size(), remainder.size() + 1);
  EXPECT_TRUE(std::equal(remainder.begin(), remainder.end(), lines.end() - remainder.size()));
  EXPECT_NE(*(lines.end() - remainder.size() - 1), program[resume - 2]);  // the cut line is not sent twice
  EXPECT_NEAR(fake->machine_position()[0] - fake->work_offset()[0], 40, 0.001);
  EXPECT_NEAR(fake->machine_position()[1] - fake->work_offset()[1], 1, 0.001);
}

// A job streaming on the fake device, and what reached the device.
class CheckpointJobTest : public CheckpointActionsTest {
 protected:
  // Whether the device received any line of the save's stop.
  bool stop_sent() const {
    for (const std::string& line : fake->lines()) {
      if (line == "G0 Z3.800" || line == "M9" || line == "$G" || line == "$#") return true;
    }
    return false;
  }
};

// A save whose program the resume could never take (a common CAM header, a
// safety line with G49) is refused while the job runs on: no stop, no
// raise, no output stop, the job keeps streaming to its end.
struct UnsavableProgram {
  const char* head;
  const char* message;
};

class UnsavableJob : public CheckpointJobTest, public ::testing::WithParamInterface<UnsavableProgram> {};

TEST_P(UnsavableJob, ASaveThatCannotSucceedLeavesTheJobRunning) {
  start_job(std::string(GetParam().head) + long_job());
  act(1, "saveCheckpoint");
  const json answer = last_answer(1);
  EXPECT_EQ(answer.value("status", ""), "error") << answer.dump();
  EXPECT_EQ(answer.value("type", ""), "DEVICE_CONTROL_SAVE_CHECKPOINT");
  EXPECT_EQ(answer.at("data").value("message", ""), GetParam().message);
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_SAVE_CHECKPOINT").size(), 1u);  // no progress events
  EXPECT_FALSE(impl().checkpoint_service->active());
  ASSERT_TRUE(impl().job && impl().job->running);
  const std::uint64_t sent = machine.snapshot().sent;
  ASSERT_TRUE(step_until([&] { return machine.snapshot().sent > sent + 3; }));
  EXPECT_FALSE(stop_sent());
  EXPECT_FALSE(fs::exists(impl().checkpoint_file));
  ASSERT_TRUE(step_until([&] { return !machine.active(); }));
  EXPECT_FALSE(stop_sent());
  EXPECT_EQ(fake->lines().back(), "G0 Z5");  // the program's own last line
}

INSTANTIATE_TEST_SUITE_P(
    CheckpointJobTest, UnsavableJob,
    ::testing::Values(UnsavableProgram{"G28 G91 Z0\nG90\n", "Unsupported resume command: G28 G91 Z0"},
                      UnsavableProgram{"G17 G21 G90 G40 G49 G80\n",
                                       "Unsupported resume command: G17 G21 G90 G40 G49 G80"}));

// The reading of whole files runs on the file worker: while it waits, the
// loop answers another page at once, and the result is taken with the rules
// as they stand then.
TEST_F(CheckpointJobTest, TheLoopAnswersWhileASaveIsCheckedAndTakesItsResultAsThingsStandThen) {
  start_job(long_job());
  register_user(2, "bob", "token-b");
  {
    WorkerHold hold;
    ASSERT_TRUE(hold_worker_now(hold));
    ask(1, "saveCheckpoint");
    impl().poll_batch_work(now());
    EXPECT_TRUE(outbound.of_type(1, "DEVICE_CONTROL_SAVE_CHECKPOINT").empty());
    impl().dispatch(2, json{{"action", "checkDriverVersion"}}, now());
    EXPECT_EQ(last(2).value("status", ""), "success") << last(2).dump();
    // The job ends while its save is checked.
    impl().job->running = false;
    hold.release();
    take_work();
  }
  EXPECT_EQ(refusal(1), "No active carving stream");
  EXPECT_FALSE(impl().checkpoint_service->active());
  ASSERT_TRUE(step_until([&] { return machine.snapshot().sent > 20u; }));
  EXPECT_FALSE(stop_sent());

  // With the job running when the result is taken, the save goes ahead. The
  // moves from here on take long enough that the job is still streaming on
  // the device when the result is taken, however slowly the test runs.
  fake->set_move_time(2s);
  impl().job->running = true;
  const std::size_t answered = save_answers(1).size();
  {
    WorkerHold hold;
    ASSERT_TRUE(hold_worker_now(hold));
    ask(1, "saveCheckpoint");
    impl().poll_batch_work(now());
    EXPECT_FALSE(impl().checkpoint_service->active());
    hold.release();
    take_work();
  }
  EXPECT_TRUE(impl().checkpoint_service->active());
  // The result is taken: the save's own stop and moves need not crawl.
  fake->set_move_time(40ms);
  ASSERT_TRUE(
      step_until([&] { return save_answers(1).size() > answered && !impl().checkpoint_service->active(); }));
  const std::vector<json> ended = save_answers(1);
  ASSERT_EQ(ended.size(), answered + 1);
  EXPECT_EQ(ended.back().value("status", ""), "success") << ended.back().dump();
  EXPECT_EQ(ended.back().value("code", ""), "23300010") << ended.back().dump();
}

// Once the machine has stopped, the save reads the program again and writes
// the checkpoint on the worker: while that work waits, the service sends
// nothing more and the loop answers other pages; the save then ends.
TEST_F(CheckpointJobTest, TheStoppedSavesCaptureWaitsForTheWorkerNotTheLoop) {
  start_job(long_job());
  register_user(2, "bob", "token-b");
  act(1, "saveCheckpoint");
  ASSERT_TRUE(impl().checkpoint_service->active());
  const auto phase_seen = [&](const char* phase) {
    for (const json& m : outbound.of_type(1, "DEVICE_CONTROL_SAVE_CHECKPOINT")) {
      if (m.value("status", "") == "event" && m.at("data").value("phase", "") == phase) return true;
    }
    return false;
  };
  {
    WorkerHold hold;
    ASSERT_TRUE(hold_worker_now(hold));
    ASSERT_TRUE(step_until([&] { return phase_seen("capturing_checkpoint"); }));
    // Once captured, the save's next step writes "$G" at the next machine
    // step, without waiting for any reply.
    for (int i = 0; i < 50; ++i) {
      advance(5ms);
      impl().poll_batch_work(now());
      impl().machine_tick(now());
    }
    for (const auto& entry : machine.native()->GetLogEntries()) {
      EXPECT_EQ(entry.text.find(">> $G"), std::string::npos) << entry.text;
    }
    EXPECT_FALSE(stop_sent());
    EXPECT_TRUE(impl().checkpoint_service->active());
    impl().dispatch(2, json{{"action", "checkDriverVersion"}}, now());
    EXPECT_EQ(last(2).value("status", ""), "success") << last(2).dump();
  }
  ASSERT_TRUE(step_until([&] { return !save_answers(1).empty() && !impl().checkpoint_service->active(); }));
  const std::vector<json> ended = save_answers(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].value("status", ""), "success") << ended[0].dump();
  EXPECT_EQ(ended[0].value("code", ""), "23300010") << ended[0].dump();
  EXPECT_TRUE(stop_sent());
  EXPECT_TRUE(fs::exists(impl().checkpoint_file));
}

// Check and clear read the stored checkpoint on the worker: a page's answers
// come in the order it asked, a page that has gone gets none, and a
// checkpoint replaced between the read and the answer is read again.
TEST_F(CheckpointActionsTest, CheckpointReadsRunOffTheLoopInEachPagesOrder) {
  register_user(1, "alice");
  register_user(2, "alice");
  store(json{{"activeFileType", "roughing"}});
  outbound.clear();
  {
    WorkerHold hold;
    ASSERT_TRUE(hold_worker_now(hold));
    ask(1, "checkCheckpoint");
    ask(1, "clearCheckpoint");
    ask(1, "checkCheckpoint");
    ask(2, "checkCheckpoint");
    impl().poll_batch_work(now());
    EXPECT_TRUE(answers(1).empty());
    EXPECT_TRUE(fs::exists(impl().checkpoint_file));
    close_from_client(2);
    hold.release();
    take_work();
  }
  const std::vector<json> taken = answers(1);
  std::vector<std::string> codes;
  for (const json& m : taken) codes.push_back(m.value("code", ""));
  ASSERT_EQ(codes, (std::vector<std::string>{"23300008", "23300011", "23300008"}));
  EXPECT_EQ(taken[0].at("data").at("fileType"), "roughing");
  EXPECT_EQ(taken[2].at("data"), json({{"hasCheckpoint", false}}));
  EXPECT_TRUE(answers(2).empty());

  store(json{{"activeFileType", "roughing"}});
  outbound.clear();
  ask(1, "checkCheckpoint");
  std::vector<driver::FileWorker::Finish> read;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (read.empty() && std::chrono::steady_clock::now() < deadline) read = impl().batch_work.poll();
  ASSERT_FALSE(read.empty());
  store(json{{"activeFileType", "finishing"}});
  for (auto& step : read) step();
  take_work();
  ASSERT_EQ(answers(1).size(), 1u);
  EXPECT_EQ(answers(1)[0].at("data").at("fileType"), "finishing");
}

// Each step that continues a checkpoint request after its files were read
// on the worker (the plan of a resume's move back to the cut, the start of
// its remainder, a coordinate restore, a recovery) meets what happened in
// between: a stop (the owner's soft reset or cancel, a firmware restart) or
// a change of the page's armed resume. The request then ends with an
// answer and no line of it reaches the machine; with nothing in between it
// goes on.
enum class Continuation { kEntryPlan, kRemainder, kRestore, kRecover };
enum class Between { kNothing, kSoftReset, kCancel, kFirmwareRestart, kResumeChanged };

struct ContinuationCase {
  std::string name;
  Continuation continuation;
  Between between;
  const char* refusal;  // nullptr: the request goes on to its success
};

void PrintTo(const ContinuationCase& c, std::ostream* out) {
  *out << c.name;
}

constexpr const char* kInterrupted = "Checkpoint interrupted by controller failure/disconnection";
// The answer where the stop was the owner's own (a cancel, a soft reset, a
// hold) and the controller stayed connected.
constexpr const char* kOwnerStop = "Checkpoint interrupted by the owner's stop";

class CheckpointContinuation : public CheckpointActionsTest,
                               public ::testing::WithParamInterface<ContinuationCase> {
 protected:
  void arm(const json& checkpoint, int line) {
    impl().sessions.at(1).resume_checkpoint = checkpoint;
    impl().sessions.at(1).resume_line = line;
  }
  static const char* answer_type(Continuation continuation) {
    switch (continuation) {
      case Continuation::kRestore:
        return "DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES";
      case Continuation::kRecover:
        return "DEVICE_CONTROL_RECOVER_CHECKPOINT";
      default:
        return "DEVICE_CONTROL_CARVE";
    }
  }
  // The request's final answer: its error, or its success.
  json final_answer(Continuation continuation) const {
    for (const json& m : outbound.of_type(1, answer_type(continuation))) {
      const std::string status = m.value("status", "");
      if (status == "error" || status == "success") return m;
    }
    return json();
  }
  // Whether a line that moves the machine or sets its coordinates reached
  // the device after its first `mark` lines.
  bool moved_after(std::size_t mark) const {
    const auto lines = fake->lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.rfind("G0 ", 0) == 0 || line.rfind("G1 ", 0) == 0 || line.rfind("G92", 0) == 0) return true;
    }
    return false;
  }
};

TEST_P(CheckpointContinuation, WhatCameSinceTheRequestWins) {
  const ContinuationCase& c = GetParam();
  connect_owner(1, "alice");
  const json checkpoint = store_resumable();
  WorkerHold hold;
  switch (c.continuation) {
    case Continuation::kEntryPlan:
      arm(checkpoint, 5);
      ASSERT_TRUE(hold_worker_now(hold));
      request(1, json{{"action", "carve"}});
      break;
    case Continuation::kRemainder: {
      arm(checkpoint, 5);
      // The plan is taken, the machine step not run: the move back to the
      // cut has begun and not gone further.
      handle(text_event(1, json{{"action", "carve"}}.dump()));
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!impl().checkpoint_active() && std::chrono::steady_clock::now() < deadline) {
        impl().poll_batch_work(now());
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(impl().checkpoint_active()) << last(1).dump();
      // The move back to the cut ends while the worker is busy: the
      // remainder's read waits behind it.
      ASSERT_TRUE(hold_worker_now(hold));
      ASSERT_TRUE(step_until([&] { return !impl().checkpoint_active(); }));
      ASSERT_TRUE(final_answer(c.continuation).is_null()) << final_answer(c.continuation).dump();
      break;
    }
    case Continuation::kRestore:
      ASSERT_TRUE(hold_worker_now(hold));
      request(1, json{{"action", "restoreCheckpointCoordinates"}});
      break;
    case Continuation::kRecover:
      ASSERT_TRUE(hold_worker_now(hold));
      request(1, json{{"action", "recoverCheckpoint"}});
      break;
  }
  const std::size_t mark = fake->lines().size();
  switch (c.between) {
    case Between::kNothing:
      break;
    case Between::kSoftReset:
      request(1, json{{"action", "softReset"}});
      EXPECT_EQ(last(1).value("status", ""), "success") << last(1).dump();
      // Idle again before the files are taken: only the re-check can refuse
      // the older request now.
      ASSERT_TRUE(machine_state("Idle"));
      break;
    case Between::kCancel: {
      request(1, json{{"action", "cancel"}});
      const json cancel = outbound.of_type(1, "DEVICE_CONTROL_CARVE_CANCEL").back();
      EXPECT_EQ(cancel.value("code", ""), "23300005") << cancel.dump();
      break;
    }
    case Between::kFirmwareRestart: {
      const std::uint64_t before = machine.stop_generation();
      fake->reset();
      ASSERT_TRUE(step_until([&] { return machine.stop_generation() != before; }));
      ASSERT_TRUE(machine_state("Idle"));
      break;
    }
    case Between::kResumeChanged:
      if (c.continuation == Continuation::kEntryPlan) {
        arm(checkpoint, 4);  // armed again, at another line
      } else {
        json other = checkpoint;  // another checkpoint armed at the same line
        other["completedLine"] = 3;
        arm(other, 5);
      }
      break;
  }
  hold.release();
  ASSERT_TRUE(step_until([&] {
    return !final_answer(c.continuation).is_null() && impl().batch_at_rest() && !impl().checkpoint_active();
  }));
  const json answer = final_answer(c.continuation);
  if (c.refusal == nullptr) {
    EXPECT_EQ(answer.value("status", ""), "success") << answer.dump();
    // The success answer goes out once the lines are queued; they reach the
    // device on the serial thread afterwards.
    EXPECT_TRUE(step_until([&] { return moved_after(mark); }));
    return;
  }
  EXPECT_EQ(answer.value("status", ""), "error") << answer.dump();
  EXPECT_EQ(answer.at("data").value("message", ""), c.refusal) << answer.dump();
  EXPECT_FALSE(moved_after(mark)) << answer.dump();
  EXPECT_FALSE(impl().job && impl().job->running);
}

// Every continuation alone and after each stop, and after a change of the
// page's armed resume.
std::vector<ContinuationCase> continuation_cases() {
  const std::pair<Continuation, const char*> continuations[] = {{Continuation::kEntryPlan, "EntryPlan"},
                                                                {Continuation::kRemainder, "Remainder"},
                                                                {Continuation::kRestore, "Restore"},
                                                                {Continuation::kRecover, "Recover"}};
  const std::pair<Between, const char*> stops[] = {{Between::kSoftReset, "SoftReset"},
                                                   {Between::kCancel, "Cancel"},
                                                   {Between::kFirmwareRestart, "Restart"}};
  std::vector<ContinuationCase> cases;
  for (const auto& [continuation, name] : continuations) {
    cases.push_back({std::string(name) + "Alone", continuation, Between::kNothing, nullptr});
    for (const auto& [stop, stop_name] : stops) {
      cases.push_back({std::string(name) + "Then" + stop_name, continuation, stop,
                       stop == Between::kFirmwareRestart ? kInterrupted : kOwnerStop});
    }
  }
  cases.push_back({"EntryPlanThenArmedAgain", Continuation::kEntryPlan, Between::kResumeChanged,
                   "Checkpoint resume changed; recover the checkpoint again"});
  cases.push_back({"RemainderThenCheckpointReplaced", Continuation::kRemainder, Between::kResumeChanged,
                   "Cannot start checkpoint remainder"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(StopsAndChanges, CheckpointContinuation, ::testing::ValuesIn(continuation_cases()),
                         [](const ::testing::TestParamInfo<ContinuationCase>& info) {
                           return info.param.name;
                         });

// The move back to the cut moves for its owner, and no job runs yet: when
// the owner's last page goes, it stops at once and the machine is released,
// as a frame or a jog would be. It does not go on down into the work for
// nobody.
using CheckpointEntry = CheckpointContinuation;

TEST_F(CheckpointEntry, AnOwnerWhoLeavesDuringTheMoveBackToTheCutStopsIt) {
  connect_owner(1, "alice");
  const json checkpoint = store_resumable();
  arm(checkpoint, 5);
  fake->set_move_time(20s);
  request(1, json{{"action", "carve"}});
  const auto over = [&](const FakeGrbl& f) {
    for (const std::string& line : f.lines()) {
      if (line.rfind("G0 X", 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(step_until([&] { return over(*fake); }));
  ASSERT_TRUE(impl().checkpoint_active());
  const std::size_t mark = fake->lines().size();
  const std::size_t realtime_mark = fake->realtime().size();
  close_from_client(1);
  tick();
  ASSERT_TRUE(step_until([&] { return !impl().checkpoint_active(); }));
  // The release resets the machine once a report it asked for shows it moving.
  ASSERT_TRUE(step_until([&] { return !machine.native()->IsReleasing(); }));
  // The stop went out on the open link before the port was let go: GRBL runs
  // a planned move on to its end with nobody connected. The device reads it
  // a moment after the driver wrote it.
  const auto stop_received = [&](const FakeGrbl& f) {
    const auto bytes = f.realtime();
    for (std::size_t i = realtime_mark; i < bytes.size(); ++i) {
      if (bytes[i].byte == 0x18 || bytes[i].byte == '!') return true;
    }
    return false;
  };
  ASSERT_TRUE(fake->wait_for(stop_received, 30s)) << "no stop reached the device; it is " << fake->state();
  EXPECT_TRUE(impl().owner.empty());
  EXPECT_FALSE(moved_after(mark)) << fake->lines().back();
  EXPECT_NE(fake->state(), "Run");
  EXPECT_FALSE(impl().job && impl().job->running);
}

// A resumed line with axis words and no motion word moves in the motion of
// an earlier line, but the move back to the cut leaves the machine in G0 (a
// laser in M3 stays dark there): the line reaches the device with that
// motion word in front, or it would cross the work as a rapid. Where the
// word would make the line longer than GRBL's line buffer keeps, the resume
// is refused before anything moves.
TEST_F(CheckpointEntry, TheResumedLineCarriesTheMotionWordOfAnEarlierLine) {
  const std::string zeros(36, '0');
  struct Case {
    const char* name;
    std::string resumed;  // line 5, after "G1 Z-1 ..." on line 4
    const char* refusal;  // nullptr: the remainder runs
  };
  const Case cases[] = {
      // 78 characters GRBL keeps: the line loads, with "G1" it would not fit.
      {"full", "X5." + zeros + " Y6." + zeros,
       "Cannot resume at line 5: line 5 moves in the G1 mode of an earlier line, and with its motion "
       "word it exceeds GRBL's line buffer"},
      {"short", "X5 Y6", nullptr},
  };
  connect_owner(1, "alice");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outbound.clear();
    const json checkpoint = store_resumable("G21\nG90\nG0 X1 Y2\nG1 Z-1 F300\n" + c.resumed + "\nX7 Y8\n",
                                            json{{"motion", "G1"}});
    arm(checkpoint, 5);
    const std::size_t mark = fake->lines().size();
    request(1, json{{"action", "carve"}});
    if (c.refusal != nullptr) {
      ASSERT_TRUE(step_until(
          [&] { return !final_answer(Continuation::kEntryPlan).is_null() && impl().batch_at_rest(); }));
      const json answer = final_answer(Continuation::kEntryPlan);
      EXPECT_EQ(answer.value("status", ""), "error") << answer.dump();
      EXPECT_EQ(answer.at("data").value("message", ""), c.refusal) << answer.dump();
      EXPECT_FALSE(moved_after(mark)) << fake->lines().back();
      EXPECT_FALSE(impl().job && impl().job->running);
      continue;
    }
    ASSERT_TRUE(step_until([&] {
      return impl().job && !impl().job->running && !machine.active() && !impl().checkpoint_active();
    })) << final_answer(Continuation::kEntryPlan).dump();
    EXPECT_EQ(final_answer(Continuation::kEntryPlan).value("status", ""), "success");
    const auto lines = fake->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"G1 " + c.resumed, "X7 Y8"}));
    EXPECT_NEAR(fake->machine_position()[0] - fake->work_offset()[0], 7, 0.001);
    EXPECT_NEAR(fake->machine_position()[1] - fake->work_offset()[1], 8, 0.001);
  }
}

// The owner's feed hold and jog cancel reach the device at once in every
// phase of a checkpoint operation, as GRBL takes its realtime bytes off the
// stream before any buffer. A feed hold brings the machine to rest in
// Hold:0 (a moving job decelerates, a raise stops part way, an idle machine
// holds at once); the operation meets the hold in the next report and
// nothing of it runs while the machine stays held, however long: its
// failure path's output stop waits for the owner's cycle start (another
// user's is refused), after which GRBL runs its buffered blocks, the raise
// goes on up and M5 and M9 switch the outputs off before the operation ends
// failed. A jog cancel, which GRBL acts on only while jogging, leaves the
// operation going.
enum class HoldPhase { kDrain, kQuery, kRaise, kRestore };

struct HoldCase {
  std::string name;
  HoldPhase phase;
  json request;
  unsigned char byte;
  json resume;  // the owner's cycle start in the same form
};

void PrintTo(const HoldCase& c, std::ostream* out) {
  *out << c.name;
}

// A checkpoint operation brought to a phase on the fake device, where the
// owner's stop then reaches it.
class CheckpointHoldBase : public CheckpointJobTest {
 protected:
  bool received(const std::string& line) const {
    const auto lines = fake->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  double work_z() const { return fake->machine_position()[2] - fake->work_offset()[2]; }

  // Brings an operation to `phase` and returns the type of its answer:
  // - kDrain: a save waits for the job's lines in flight (a move of the job
  //   waits on the device until let_go);
  // - kQuery: a save's "$G" reached the device, which answers it only once
  //   let_go (GRBL answers no line while it holds);
  // - kRaise: a save raises Z, part way up (the raise lasts longer than the
  //   test waits for anything; once held, let_go lets it end in 40 ms);
  // - kRestore: a coordinate restore's first line waits for its reply.
  // With `outputs` the job switches the flood on with its spindle (before a
  // restore a typed line switches both on at rest); the device slows down
  // for `hold_decel_time` in a hold (Hold:1) and runs in laser mode with
  // `laser`.
  std::string begin_operation(HoldPhase phase, bool outputs = false,
                              std::chrono::milliseconds hold_decel_time = 0ms, bool laser = false) {
    if (phase == HoldPhase::kRestore) {
      connect_owner(1, "alice");
      if (outputs) {
        request(1, json{{"action", "mdi"}, {"command", "M3 S1000 M8"}});
        EXPECT_TRUE(step_until([&] { return fake->accessories() == "SF"; }));
        EXPECT_TRUE(step_until([&] {
          const auto& status = machine.snapshot().status;
          return status && status->state == "Idle" && !machine.active();
        }));
      }
      store_resumable();
      // The restore's first line reaches the device and waits for its reply.
      fake->hold_answers(true);
      const std::size_t mark = fake->lines().size();
      request(1, json{{"action", "restoreCheckpointCoordinates"}});
      EXPECT_TRUE(step_until([&] { return fake->lines().size() > mark; }));
      return "DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES";
    }
    // A move of the job waits until the save is asked (during a query or a
    // raise) or the stop is in (during the save's drain, where it is a line
    // the save waits for), so the save finds the job running however late
    // it is asked. It is 20 lines before the job's end: the lines the
    // receive window lets out behind it do not end the job. Shared with the
    // device's handlers, which the device may run until the fixture ends it.
    std::string program = long_job();
    if (outputs) program.replace(program.find(" M3\n"), 4, " M3 M8\n");
    const auto let_go = let_go_;
    const bool query = phase == HoldPhase::kQuery;
    start_job(
        program, 0,
        [let_go, query, laser](FakeGrbl& device) {
          if (laser) device.set_setting(32, "1");
          device.add_handler(
              [query](const std::string& line) { return line == "G1X20Y2" || (query && line == "$G"); },
              [let_go](FakeGrbl::Device& d, const std::string& line) {
                return let_go->load() ? d.builtin(line) : FakeGrbl::Reply::wait();
              });
        },
        hold_decel_time);
    if (phase == HoldPhase::kDrain) {
      // Lines stay in flight while the save waits for them.
      fake->set_move_time(100ms);
      act(1, "saveCheckpoint");
    } else if (query) {
      act(1, "saveCheckpoint");
      // The job's move goes on; the query then waits.
      fake->add_handler("G1X20Y2",
                        [](FakeGrbl::Device& d, const std::string& line) { return d.builtin(line); });
      EXPECT_TRUE(step_until([&] { return received("$G"); })) << last_answer(1).dump();
    } else {
      act(1, "saveCheckpoint");
      *let_go_ = true;
      EXPECT_TRUE(step_until([&] { return received("$G"); })) << last_answer(1).dump();
      fake->set_move_time(120s);
      const double cut_z = work_z();
      EXPECT_TRUE(step_until([&] { return received("G0 Z3.800") && work_z() > cut_z + 0.01; }));
    }
    return "DEVICE_CONTROL_SAVE_CHECKPOINT";
  }

  // What begin_operation held back goes on.
  void let_go(HoldPhase phase) {
    if (phase == HoldPhase::kRestore) fake->hold_answers(false);
    *let_go_ = true;
    if (phase == HoldPhase::kRaise) fake->retime_moves(40ms);
  }

  const std::shared_ptr<std::atomic<bool>> let_go_ = std::make_shared<std::atomic<bool>>(false);
};

// The owner's feed hold and jog cancel reach the device at once in every
// phase of a checkpoint operation, as GRBL takes its realtime bytes off the
// stream before any buffer. A feed hold brings the machine to rest in
// Hold:0 (a moving job decelerates, a raise stops part way, an idle machine
// holds at once); the operation meets the hold in the next report and
// nothing of it runs while the machine stays held, however long: its
// failure path's output stop waits for the owner's cycle start (another
// user's is refused), after which GRBL runs its buffered blocks, the raise
// goes on up and M5 and M9 switch the outputs off before the operation ends
// failed. A jog cancel, which GRBL acts on only while jogging, leaves the
// operation going.
class CheckpointHold : public CheckpointHoldBase, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(CheckpointHold, TheOwnersStopReachesTheDeviceAndAHoldEndsTheOperationHeld) {
  const HoldCase& c = GetParam();
  const std::string answer_type = begin_operation(c.phase);
  if (HasFailure()) return;
  ASSERT_TRUE(impl().checkpoint_active());
  const double z_before = work_z();

  request(1, c.request);
  const driver::api::ActionSpec row = driver::api::spec(c.request.at("action").get<std::string>());
  const json stop_answer = outbound.of_type(1, std::string(row.type)).back();
  EXPECT_EQ(stop_answer.value("status", ""), "success") << stop_answer.dump();
  EXPECT_EQ(stop_answer.value("code", ""), row.success_code) << stop_answer.dump();
  ASSERT_TRUE(fake->wait_for_realtime(c.byte, 10s));

  if (c.byte == 0x85) {
    // Nothing jogs: GRBL ignores the byte and the operation goes on.
    EXPECT_TRUE(impl().checkpoint_active());
    EXPECT_NE(fake->state().rfind("Hold", 0), 0u) << fake->state();
    return;
  }
  ASSERT_TRUE(fake->wait_for_state("Hold:0", 10s));
  const std::size_t mark = fake->lines().size();
  const auto answers = [&] { return outbound.of_type(1, answer_type); };
  // Held well past the failure path's time-outs: nothing of it is dropped.
  const auto held_from = now();
  ASSERT_TRUE(step_until([&] { return now() - held_from > 25s; }, 500ms));
  EXPECT_TRUE(impl().checkpoint_active());
  for (const json& m : answers()) {
    EXPECT_EQ(m.dump().find("shutdown command could not be sent"), std::string::npos) << m.dump();
  }
  // The machine stays held where the hold brought it to rest, and the page
  // sees the hold: nothing the operation queued after it has run.
  EXPECT_EQ(fake->state(), "Hold:0");
  ASSERT_TRUE(step_until([&] {
    const auto& status = machine.snapshot().status;
    return status && status->state == "Hold:0";
  }));
  // GRBL may take the output stop's first line, which then waits for the
  // hold to end.
  for (const std::string& line : fake->lines_since(mark)) {
    EXPECT_TRUE(line == "M5" || line == "M9") << line;
  }
  switch (c.phase) {
    case HoldPhase::kDrain:
    case HoldPhase::kQuery:
      EXPECT_FALSE(received("G0 Z3.800"));
      EXPECT_EQ(received("$G"), c.phase == HoldPhase::kQuery);
      EXPECT_FALSE(fs::exists(impl().checkpoint_file));
      break;
    case HoldPhase::kRaise:
      // The raise stopped part way.
      EXPECT_GE(work_z(), z_before);
      EXPECT_LT(work_z(), 3.8 - 0.01);
      EXPECT_FALSE(fs::exists(impl().checkpoint_file));
      break;
    case HoldPhase::kRestore:
      EXPECT_NEAR(work_z(), z_before, 0.001);
      break;
  }

  // Another user's cycle start waits for the operation.
  register_user(2, "bob", "token-b");
  request(2, c.resume);
  const driver::api::ActionSpec resume_row = driver::api::spec(c.resume.at("action").get<std::string>());
  const json refusal = outbound.of_type(2, std::string(resume_row.type)).back();
  EXPECT_EQ(refusal.value("status", ""), "error") << refusal.dump();

  for (const FakeGrbl::RealtimeByte& r : fake->realtime()) EXPECT_NE(r.byte, '~');

  let_go(c.phase);
  request(1, c.resume);
  const json resume_answer = outbound.of_type(1, std::string(resume_row.type)).back();
  EXPECT_EQ(resume_answer.value("status", ""), "success") << resume_answer.dump();
  ASSERT_TRUE(fake->wait_for_realtime('~', 10s));
  json final_answer;
  double lowest_z = work_z();
  ASSERT_TRUE(step_until([&] {
    lowest_z = std::min(lowest_z, work_z());
    for (const json& m : answers()) {
      const std::string status = m.value("status", "");
      if (status == "error" || status == "success") final_answer = m;
    }
    return !final_answer.is_null() && !impl().checkpoint_active();
  }));
  EXPECT_EQ(final_answer.value("status", ""), "error") << final_answer.dump();
  const std::string message = final_answer.at("data").value("message", "");
  EXPECT_EQ(message.rfind(kOwnerStop, 0), 0u) << final_answer.dump();
  EXPECT_EQ(message.find("could not be sent"), std::string::npos) << final_answer.dump();
  const auto after = fake->lines_since(mark);
  const auto m5 = std::find(after.begin(), after.end(), "M5");
  ASSERT_NE(m5, after.end());
  EXPECT_NE(std::find(m5, after.end(), "M9"), after.end());
  ASSERT_TRUE(fake->wait_for_state("Idle", 30s));
  EXPECT_EQ(fake->status_report().find("A:"), std::string::npos) << fake->status_report();
  // The job's own buffered blocks run on as GRBL planned them; nothing of
  // the operation moves the tool down.
  if (c.phase != HoldPhase::kDrain) {
    EXPECT_GE(lowest_z, z_before - 0.001);
    EXPECT_GE(work_z(), z_before - 0.001);
  }
  if (c.phase == HoldPhase::kRaise) {
    EXPECT_NEAR(work_z(), 3.8, 0.01);
  }
  if (c.phase != HoldPhase::kRestore) {
    EXPECT_FALSE(fs::exists(impl().checkpoint_file));
  }
  EXPECT_FALSE(impl().job && impl().job->running);
}

std::vector<HoldCase> hold_cases() {
  const std::pair<HoldPhase, const char*> phases[] = {{HoldPhase::kDrain, "Drain"},
                                                      {HoldPhase::kQuery, "Query"},
                                                      {HoldPhase::kRaise, "Raise"},
                                                      {HoldPhase::kRestore, "Restore"}};
  const json resume{{"action", "resume"}};
  const json realtime_resume{{"action", "realtimeCommand"}, {"byte", 0x7E}};
  const std::tuple<const char*, json, unsigned char, json> stops[] = {
      {"Pause", json{{"action", "pause"}}, '!', resume},
      {"Hold", json{{"action", "hold"}}, '!', realtime_resume},
      {"RealtimeHold", json{{"action", "realtimeCommand"}, {"byte", 0x21}}, '!', realtime_resume},
      {"ManualHold", json{{"action", "manualCommand"}, {"command", "!"}}, '!',
       json{{"action", "manualCommand"}, {"command", "~"}}},
      {"MdiHold", json{{"action", "mdi"}, {"command", "!"}}, '!', json{{"action", "mdi"}, {"command", "~"}}},
      {"JogCancel", json{{"action", "jogCancel"}}, 0x85, json()},
      {"RealtimeJogCancel", json{{"action", "realtimeCommand"}, {"byte", 0x85}}, 0x85, json()}};
  std::vector<HoldCase> cases;
  for (const auto& [phase, phase_name] : phases) {
    for (const auto& [stop_name, request, byte, resume_form] : stops) {
      cases.push_back({std::string(phase_name) + stop_name, phase, request, byte, resume_form});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(StopForms, CheckpointHold, ::testing::ValuesIn(hold_cases()),
                         [](const ::testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

// In the hold a checkpoint operation waits out (the owner's pause or hold
// during a save or a coordinate restore), GRBL reads none of the
// operation's lines before the owner's cycle start, and the owner's off
// switches act there as in any other hold: GRBL's spindle stop (0x9E) stops
// a spindle the reports show on, its coolant toggle (0xA0) switches a flood
// they show on off, once a report shows the hold complete, and nothing
// else goes out. Neither changes what the operation records: a hold fails a
// save before it records anything more (a query GRBL holds is answered
// after the cycle start, with the toggled coolant, and taken by nothing),
// and the failure path's M5 and M9 follow the resume as before. Elsewhere
// (the machine not held) the operation switches the outputs off itself,
// and the switches wait for it.
struct HoldSwitchCase {
  std::string name;
  HoldPhase phase;
  std::vector<json> switches;
  int spindle_stops;     // 0x9E the device receives
  int flood_toggles;     // 0xA0 the device receives
  std::string held_on;   // what the device has on in the hold once they acted
  bool at_once = false;  // the switches right after the pause, before any report
  std::chrono::milliseconds hold_decel_time{0};
  bool laser = false;  // laser mode ($32=1)
};

void PrintTo(const HoldSwitchCase& c, std::ostream* out) {
  *out << c.name;
}

class CheckpointHoldSwitch : public CheckpointHoldBase, public ::testing::WithParamInterface<HoldSwitchCase> {
 protected:
  int received_count(unsigned char byte) const {
    const auto bytes = fake->realtime();
    return static_cast<int>(std::count_if(
        bytes.begin(), bytes.end(), [byte](const FakeGrbl::RealtimeByte& r) { return r.byte == byte; }));
  }
};

TEST_P(CheckpointHoldSwitch, TheOwnersOffSwitchesActInTheHoldTheOperationWaitsOut) {
  const HoldSwitchCase& c = GetParam();
  const std::string answer_type = begin_operation(c.phase, true, c.hold_decel_time, c.laser);
  if (HasFailure()) return;
  ASSERT_TRUE(impl().checkpoint_active());
  ASSERT_TRUE(step_until([&] { return fake->accessories() == "SF"; }));
  const auto switch_answer = [&](const json& request) {
    const driver::api::ActionSpec row = driver::api::spec(request.at("action").get<std::string>());
    const std::vector<json> all = outbound.of_type(1, std::string(row.type));
    return all.empty() ? json() : all.back();
  };

  constexpr const char* kWait = "Checkpoint operation is active; wait for completion";
  // Not held, the operation switches the outputs off itself.
  request(1, json{{"action", "unSpindle"}});
  EXPECT_EQ(switch_answer(json{{"action", "unSpindle"}}).at("data").value("message", ""), kWait);

  request(1, json{{"action", "pause"}});
  if (!c.at_once) {
    ASSERT_TRUE(fake->wait_for_state("Hold:0", 10s));
    ASSERT_TRUE(step_until([&] {
      const auto& status = machine.snapshot().status;
      return status && status->state == "Hold:0";
    }));
  }
  const std::size_t mark = fake->lines().size();
  // Another user's page waits for the operation.
  register_user(2, "bob", "token-b");
  request(2, json{{"action", "unSpindle"}});
  EXPECT_EQ(outbound.of_type(2, "DEVICE_CONTROL_UN_SPINDLE").back().at("data").value("message", ""), kWait);
  for (const json& off : c.switches) {
    SCOPED_TRACE(off.dump());
    request(1, off);
    const json answer = switch_answer(off);
    EXPECT_EQ(answer.value("status", ""), "success") << answer.dump();
  }
  ASSERT_TRUE(step_until(
      [&] { return received_count(0x9E) >= c.spindle_stops && received_count(0xA0) >= c.flood_toggles; }));
  // Held on: nothing more goes out, and the device has off what the
  // switches named.
  const auto held_from = now();
  ASSERT_TRUE(step_until([&] { return now() - held_from > 5s; }, 100ms));
  EXPECT_EQ(received_count(0x9E), c.spindle_stops);
  EXPECT_EQ(received_count(0xA0), c.flood_toggles);
  EXPECT_EQ(fake->state(), "Hold:0");
  EXPECT_EQ(fake->accessories(), c.held_on);
  EXPECT_TRUE(impl().checkpoint_active());
  for (const std::string& line : fake->lines_since(mark)) {
    EXPECT_TRUE(line == "M5" || line == "M9") << line;
  }

  let_go(c.phase);
  request(1, json{{"action", "resume"}});
  json final_answer;
  ASSERT_TRUE(step_until([&] {
    for (const json& m : outbound.of_type(1, answer_type)) {
      const std::string status = m.value("status", "");
      if (status == "error" || status == "success") final_answer = m;
    }
    return !final_answer.is_null() && !impl().checkpoint_active();
  }));
  EXPECT_EQ(final_answer.value("status", ""), "error") << final_answer.dump();
  EXPECT_EQ(final_answer.at("data").value("message", "").rfind(kOwnerStop, 0), 0u) << final_answer.dump();
  const auto after = fake->lines_since(mark);
  // The failure path's own, none of the switches'.
  EXPECT_EQ(std::count(after.begin(), after.end(), "M5"), 1) << ::testing::PrintToString(after);
  EXPECT_EQ(std::count(after.begin(), after.end(), "M9"), 1) << ::testing::PrintToString(after);
  ASSERT_TRUE(fake->wait_for_state("Idle", 30s));
  EXPECT_EQ(fake->accessories(), "");
  if (c.phase == HoldPhase::kQuery) {
    // The query GRBL held is answered after the cycle start, with what the
    // hold's toggle left.
    EXPECT_NE(fake->sent().find(c.flood_toggles > 0 ? " M3 M9 " : " M3 M8 "), std::string::npos);
  }
  if (c.phase != HoldPhase::kRestore) {
    EXPECT_FALSE(fs::exists(impl().checkpoint_file));
  }
}

std::vector<HoldSwitchCase> hold_switch_cases() {
  const json un_spindle{{"action", "unSpindle"}};
  const json un_laser{{"action", "unLaser"}};
  const json typed_m5{{"action", "mdi"}, {"command", "M5"}};
  const json typed_m9{{"action", "mdi"}, {"command", "M9"}};
  const json manual_both{{"action", "manualCommand"}, {"command", "M5 M9"}};
  return {
      {"DrainUnSpindle", HoldPhase::kDrain, {un_spindle}, 1, 0, "F"},
      {"DrainTypedM9", HoldPhase::kDrain, {typed_m9}, 0, 1, "S"},
      {"DrainUnLaserThenTypedM9", HoldPhase::kDrain, {un_laser, typed_m9}, 1, 1, ""},
      {"DrainRightAfterThePause", HoldPhase::kDrain, {un_spindle, typed_m9}, 1, 1, "", true},
      {"DrainLaserMode", HoldPhase::kDrain, {un_laser, typed_m9}, 0, 1, "", false, 0ms, true},
      {"QueryTypedM9", HoldPhase::kQuery, {typed_m9}, 0, 1, "S"},
      {"QueryTypedM5", HoldPhase::kQuery, {typed_m5}, 1, 0, "F"},
      {"RaiseBothTyped", HoldPhase::kRaise, {manual_both}, 1, 1, ""},
      {"RaiseWhileTheHoldSlows", HoldPhase::kRaise, {un_spindle, typed_m9}, 1, 1, "", true, 300ms},
      {"RestoreUnSpindleThenTypedM9", HoldPhase::kRestore, {un_spindle, typed_m9}, 1, 1, ""},
  };
}

INSTANTIATE_TEST_SUITE_P(Switches, CheckpointHoldSwitch, ::testing::ValuesIn(hold_switch_cases()),
                         [](const ::testing::TestParamInfo<HoldSwitchCase>& info) {
                           return info.param.name;
                         });

// A user id an account registered stays that account's once the job it ran
// has ended (saved to a checkpoint, or completed) and its page has closed: a
// page whose token the account service names no user for is refused it and
// hears nothing of the job, another account is refused it, and the
// account's next token registers it and is told how the job went.
enum class AccountJobEnd { kSaved, kCompleted };

class AccountIdAfterTheJob : public CheckpointActionsTest,
                             public ::testing::WithParamInterface<AccountJobEnd> {
 protected:
  void sign_in(std::uint64_t client, const std::string& token, const std::string& account_user) {
    ASSERT_TRUE(sign_in_named(client, token, account_user));
  }
  // What `client` is answered when it registers "alice": empty when
  // registered, else the refusal's text.
  std::string register_alice(std::uint64_t client) {
    request(client, json{{"action", "registerUserInfo"}, {"userId", "alice"}});
    const auto all = outbound.of_type(client, "DEVICE_REGISTER_USER_INFO");
    if (all.empty()) return "no answer";
    return all.back().value("code", "") == "21000001" ? "" : all.back().value("message", all.back().dump());
  }
  // Whether `client` was sent anything of a job.
  bool told_of_a_job(std::uint64_t client) const {
    for (const char* type : {"CARVE_PROGRESS", "CARVE_SUCCESS", "CARVE_ERROR", "DEVICE_CONTROL_CANCEL"}) {
      if (!outbound.of_type(client, type).empty()) return true;
    }
    return false;
  }
};

TEST_P(AccountIdAfterTheJob, NoOtherTokenTakesTheAccountsUserId) {
  hold_validation();  // every check is answered by hand
  sign_in(1, "token-a", "alice");
  ASSERT_EQ(register_alice(1), "");
  start_job(long_job(), 4);
  if (GetParam() == AccountJobEnd::kSaved) {
    act(1, "saveCheckpoint");
    ASSERT_TRUE(step_until([&] { return !impl().checkpoint_service->active(); }));
    ASSERT_EQ(save_answers(1).back().value("code", ""), "23300010") << save_answers(1).back();
  } else {
    ASSERT_TRUE(step_until([&] { return !impl().job->running; }));
    ASSERT_TRUE(impl().job->completed);
  }
  close_from_client(1);
  ASSERT_TRUE(step_until([&] {
    tick();
    return impl().owner.empty() && !impl().credentials.count("alice");
  }));

  sign_in(2, "token-k", "");
  EXPECT_EQ(register_alice(2), "UserId already belongs to a different authenticated token");
  EXPECT_TRUE(impl().sessions.at(2).user_id.empty());
  EXPECT_FALSE(told_of_a_job(2));
  sign_in(3, "token-m", "mallory");
  EXPECT_EQ(register_alice(3), "Invalid or reserved userId");
  EXPECT_FALSE(told_of_a_job(3));

  sign_in(4, "token-a-next", "alice");
  EXPECT_EQ(register_alice(4), "");
  EXPECT_TRUE(told_of_a_job(4));
  if (GetParam() == AccountJobEnd::kSaved) {
    act(4, "checkCheckpoint");
    EXPECT_EQ(last_answer(4).value("status", ""), "success") << last_answer(4);
  }
}

INSTANTIATE_TEST_SUITE_P(CheckpointActionsTest, AccountIdAfterTheJob,
                         ::testing::Values(AccountJobEnd::kSaved, AccountJobEnd::kCompleted),
                         [](const ::testing::TestParamInfo<AccountJobEnd>& info) {
                           return info.param == AccountJobEnd::kSaved ? "Saved" : "Completed";
                         });

}  // namespace
}  // namespace plintera::testing
