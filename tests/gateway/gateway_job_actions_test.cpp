// Job controls: which task file a carve or a frame picks and every refusal
// with its row, then whole jobs against the fake GRBL device on a
// pseudo-terminal: a carve that streams exactly the prepared lines and ends
// in CARVE_SUCCESS, a cancel that completes once the machine is idle, an
// alarm that ends the job with CARVE_ERROR, and hold and resume.
// A stop resets the device; a cancel ends once the firmware restarted, in
// Idle or, after a reset in motion, in Alarm.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gcode/prepared_program.h"
#include "job_fixture.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Impl = driver::DriverWebSocketGateway::Impl;

class JobActions : public JobFixture {
 protected:
  std::string scope() { return impl().sessions.at(1).scope; }
  std::string refusal(const std::string& type) {
    const json answer = last(1, type);
    if (answer.is_null() || answer["status"] != "error") return "";
    return answer["data"]["message"].get<std::string>();
  }
  std::string loaded_type() {
    if (!impl().loaded_program) return "";
    for (const auto& [type, file] : impl().files.at(scope()))
      if (file.path == *impl().loaded_program) return type;
    return "?";
  }
  // Connects the fake device and waits until a program may be loaded.
  void machine_ready() {
    connect_fake_machine();
    ASSERT_TRUE(run_until([&] { return impl().machine_controls.availability().load; }));
  }
  // The owner carves `lines` moves of 40 ms each on the fake device.
  void start_slow_job(int lines) {
    owner_session();
    machine_ready();
    fake->set_move_time(std::chrono::milliseconds(40));
    upload(1, program(lines));
    control(1, "carve");
    ASSERT_EQ(last(1, "DEVICE_CONTROL_CARVE")["status"], "success");
  }
};

TEST_F(JobActions, CarvePicksTheFileOfTheRequestedOrActiveType) {
  owner_session();
  struct Case {
    const char* name;
    std::vector<char> uploads;  // kinds, in order
    json request;
    std::string picked;   // the file type loaded, or empty
    std::string refusal;  // the answer's message
  };
  const std::string cannot_start = "Machine cannot load or start this program in its current state";
  const std::string none = "No uploaded G-code for requested fileType";
  const Case cases[] = {
      {"no files", {}, json::object(), "", none},
      {"active roughing by default", {7, 8}, json::object(), "roughing", cannot_start},
      {"gcode resolves to the active type", {7, 8}, {{"fileType", "gcode"}}, "roughing", cannot_start},
      {"finishing as asked", {7, 8}, {{"fileType", "finishing"}}, "finishing", cannot_start},
      {"finishing missing", {1}, {{"fileType", "finishing"}}, "", none},
      {"roughing falls back", {1}, {{"fileType", "roughing"}}, "gcode", cannot_start},
      {"data object wins",
       {7, 8},
       {{"fileType", "gcode"}, {"data", {{"fileType", "finishing"}}}},
       "finishing",
       cannot_start},
      {"batch without merge",
       {1},
       {{"data", {{"fileType", "batch"}}}},
       "",
       "Batch merged G-code file not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    impl().clear_files(scope());
    impl().loaded_program.reset();
    for (const char kind : c.uploads) upload(1, "G1 X1\n", kind);
    control(1, "carve", c.request);
    EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE"), c.refusal);
    EXPECT_EQ(last(1, "DEVICE_CONTROL_CARVE")["code"], "23330001");
    EXPECT_EQ(loaded_type(), c.picked);
    EXPECT_FALSE(impl().job);
  }
  // A merged batch that is the active type is carved.
  impl().clear_files(scope());
  upload(1, "G1 X1\n");
  impl().files[scope()]["batch"] = impl().files[scope()]["gcode"];
  impl().files[scope()]["batch"].path = impl().task_folder / "batch.gc";
  impl().batch_merged[scope()] = "batch-1";
  impl().active_file_types[scope()] = "batch";
  impl().loaded_program.reset();
  control(1, "carve", {{"data", {{"fileType", "batch"}}}});
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE"), cannot_start);
  EXPECT_EQ(loaded_type(), "batch");
}

TEST_F(JobActions, RefusalsUseEachActionsRow) {
  owner_session();
  upload(1, "G1 X1\n");
  const std::string s = scope();

  impl().job = Impl::Job{};
  impl().job->running = true;
  control(1, "carve");
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE"), "A machining task is already active");
  impl().job.reset();

  control(1, "carve", {{"clientRef", 7}});
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE"), "clientRef must be a string");
  impl().assemblies[s];
  control(1, "carve");
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE"), "Toolpath upload is incomplete");
  impl().assemblies.clear();
  impl().generations[s].running = true;
  control(1, "carve");
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE"), "Toolpath generation is not complete");
  impl().generations[s].running = false;
  impl().generations[s].error = "failed";
  control(1, "carve");
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE"),
            "Latest toolpath generation failed; upload or generate a new file before machining");
  impl().generations.clear();

  impl().model = "Durov 70";
  control(1, "carve", {{"screenCompression", "gzip"}});
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE"), "screenCompression must be deflate or none");
  impl().sessions.at(1).resume_line = 3;
  control(1, "carve");
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE"), "Screen jobs cannot resume a driver streaming checkpoint");
  impl().sessions.at(1).resume_line = 0;
  impl().model.clear();

  control(1, "frame", {{"fileType", "finishing"}});
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE_FRAME"), "No uploaded G-code for frame bounds");
  EXPECT_EQ(last(1, "DEVICE_CONTROL_CARVE_FRAME")["code"], "23310003");
  control(1, "frame");
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE_FRAME"),
            "Machine cannot frame in its current state or no toolpath bounds exist");
  control(1, "pause");
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE_PAUSE"), "Machine cannot pause in its current state");
  EXPECT_EQ(last(1, "DEVICE_CONTROL_CARVE_PAUSE")["code"], "23330003");
  control(1, "hold");
  EXPECT_EQ(last(1, "DEVICE_CONTROL_HOLD")["code"], "21130006");
  control(1, "recover");
  EXPECT_EQ(refusal("DEVICE_CONTROL_RECOVER"), "Machine cannot resume in its current state");
  EXPECT_EQ(last(1, "DEVICE_CONTROL_RECOVER")["code"], "21130007");
  control(1, "cancel");
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE_CANCEL"), "No active task to cancel");
  EXPECT_EQ(last(1, "DEVICE_CONTROL_CARVE_CANCEL")["code"], "23330006");
  EXPECT_FALSE(impl().cancel_id);
  EXPECT_FALSE(impl().job);
}

TEST_F(JobActions, CarveStreamsExactlyThePreparedLinesAndSucceeds) {
  owner_session();
  register_user(2, "bob", "token-b");
  machine_ready();
  const std::string text = "; job\n" + program(300);
  upload(1, text);
  impl().task_counter = 40;
  const std::vector<std::string> prepared = driver::normalize_gcode(text, driver::kGrblReceiveWindow);
  ASSERT_EQ(prepared.size(), 300u);
  const std::size_t before = fake->lines().size();
  control(1, "carve", {{"data", {{"clientRef", "ref-7"}}}});
  const json answer = last(1, "DEVICE_CONTROL_CARVE");
  ASSERT_EQ(answer["status"], "success") << answer.dump();
  EXPECT_EQ(answer["code"], "23300001");
  const json& data = answer["data"];
  EXPECT_EQ(data["taskId"], "task-41");
  EXPECT_EQ(data["fileName"], impl().files.at(scope()).at("gcode").path.filename().string());
  EXPECT_EQ(data["fileType"], "gcode");
  EXPECT_EQ(data["executedFileType"], "gcode");
  EXPECT_EQ(data["requestedFileType"], "gcode");
  EXPECT_EQ(data["source"], "upload");
  EXPECT_EQ(data["clientRef"], "ref-7");
  EXPECT_EQ(data["userId"], "alice");
  EXPECT_EQ(data["videoRecordingStarted"], false);
  EXPECT_EQ(data["realTimeMonitorStarted"], false);
  EXPECT_TRUE(impl().machine_active());

  control(1, "carve");
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE"), "A machining task is already active");

  ASSERT_TRUE(run_until([&] { return !last(1, "CARVE_SUCCESS").is_null(); }));
  const std::vector<std::string> lines = fake->lines();
  ASSERT_GE(lines.size(), before);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
            prepared);

  const auto messages = outbound.messages(1);
  std::vector<json> progress;
  std::size_t success_at = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i]["type"] == "CARVE_PROGRESS") progress.push_back(messages[i]);
    if (messages[i]["type"] == "CARVE_SUCCESS") success_at = i;
  }
  ASSERT_GE(progress.size(), 2u);
  // Every line's echo came before the end of the job.
  std::size_t echoes = 0;
  for (std::size_t i = 0; i < success_at; ++i) {
    if (messages[i]["type"] == "MACHINE_COMMAND_COMPLETE" &&
        messages[i]["data"]["command"]["commandNumber"] >= 0)
      ++echoes;
  }
  EXPECT_EQ(echoes, 300u);
  EXPECT_EQ(messages[success_at - 1]["type"], "CARVE_PROGRESS");
  EXPECT_EQ(messages[success_at - 1]["data"]["progress"], 100.0);
  EXPECT_EQ(messages[success_at - 1]["data"]["timeEstimateStatus"], "complete");
  EXPECT_EQ(messages[success_at - 1]["data"]["sent"], 300);
  for (const auto& p : progress) EXPECT_EQ(p["data"]["taskId"], "task-41");
  const json success = messages[success_at];
  EXPECT_EQ(success["code"], "23300007");
  EXPECT_EQ(success["data"]["success"], true);
  EXPECT_EQ(success["data"]["clientRef"], "ref-7");
  EXPECT_TRUE(outbound.of_type(2, "CARVE_PROGRESS").empty());
  EXPECT_TRUE(outbound.of_type(1, "CARVE_ERROR").empty());
  EXPECT_TRUE(impl().job->completed);
  EXPECT_FALSE(impl().machine_active());

  // The job is over: a second carve of the same file starts without reloading.
  control(1, "carve");
  EXPECT_EQ(last(1, "DEVICE_CONTROL_CARVE")["status"], "success");
  EXPECT_EQ(last(1, "DEVICE_CONTROL_CARVE")["data"]["taskId"], "task-42");
  ASSERT_TRUE(run_until([&] { return outbound.of_type(1, "CARVE_SUCCESS").size() == 2; }));
}

// A carve or frame reads its program on the file worker: while it does, the
// loop answers another page and the request is not answered. When the
// program comes back the request is asked again as things stand then: a job
// started meanwhile refuses a carve, and any control the owner sent
// meanwhile (a soft reset, a jog cancel) refuses it even once the machine is
// ready again, so an older carve never starts after a newer stop; nothing of
// a refused program reaches the machine. With nothing meanwhile it starts.
TEST_F(JobActions, ACarveOrFrameReadsItsProgramOnTheWorkerAndIsAskedAgain) {
  owner_session();
  register_user(2, "bob", "token-b");
  machine_ready();
  upload(1, "G1 X1 F3000\nG1 Y2\nG1 X3\n");
  // Connected and idle: a program can be loaded and started, a frame run.
  const auto ready = [&] {
    const auto available = impl().machine_controls.availability();
    return available.load && available.jog;
  };
  struct Case {
    const char* name;
    const char* action;
    const char* type;
    std::function<void()> meanwhile;
    std::string refusal;  // empty: accepted
    const char* moved;    // the line the accepted action sends the machine
  };
  const char* const kCarved = "G1 X1 F3000";
  const char* const kFramed = "G0 X3.000000 Y2.000000";
  // A carve a stop overtook says it was stopped.
  const char* const kCarveRefusal = "Machine was stopped before this program started";
  const char* const kFrameRefusal = "Machine cannot frame in its current state or no toolpath bounds exist";
  const Case cases[] = {
      {"nothing meanwhile: a carve starts", "carve", "DEVICE_CONTROL_CARVE", [] {}, "", kCarved},
      {"nothing meanwhile: a frame starts", "frame", "DEVICE_CONTROL_CARVE_FRAME", [] {}, "", kFramed},
      {"a job started meanwhile", "carve", "DEVICE_CONTROL_CARVE",
       [&] {
         Impl::Job job;
         job.running = true;
         impl().job = job;
       },
       "A machining task is already active", kCarved},
      {"the owner's soft reset overtakes a carve", "carve", "DEVICE_CONTROL_CARVE",
       [&] {
         request(1, {{"action", "softReset"}});
         EXPECT_TRUE(fake->wait_for_realtime(0x18, std::chrono::seconds(10)));
         // Ready again before the program is read: only the re-check can
         // refuse the older carve now.
         ASSERT_TRUE(run_until(ready));
       },
       kCarveRefusal, kCarved},
      {"the owner's jog cancel overtakes a frame", "frame", "DEVICE_CONTROL_CARVE_FRAME",
       [&] {
         request(1, {{"action", "jogCancel"}});
       },
       kFrameRefusal, kFramed},
      {"a firmware restart overtakes a carve", "carve", "DEVICE_CONTROL_CARVE",
       [&] {
         const std::uint64_t stops = machine.stop_generation();
         fake->reset();
         ASSERT_TRUE(run_until([&] { return machine.stop_generation() != stops; }));
         ASSERT_TRUE(run_until(ready));
       },
       kCarveRefusal, kCarved},
      // The carve waited behind the hold; its program's read goes before
      // the page's later upload, so the carve takes the file it was asked
      // for (last: the later upload may replace the file once the job ends).
      {"a later upload of the page waits for the carve", "carve", "DEVICE_CONTROL_CARVE",
       [&] { upload(1, "G1 X9 F3000\n"); }, "", kCarved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run_until(ready));
    impl().loaded_program.reset();
    outbound.clear();
    const std::size_t before = fake->lines().size();
    {
      WorkerHold hold;
      ASSERT_TRUE(hold_worker(hold, scope()));
      control(1, c.action);
      request(2, {{"action", "checkDriverVersion"}});
      EXPECT_TRUE(has(2, "APP_VERSION", "20000002"));
      EXPECT_TRUE(outbound.of_type(1, c.type).empty()) << last(1, c.type).dump();
      c.meanwhile();
      hold.release();
      // Only the step that takes the worker's results: a tick would end the
      // hand-made job.
      while (!impl().batch_at_rest()) impl().poll_batch_work(now());
    }
    const json answer = last(1, c.type);
    ASSERT_FALSE(answer.is_null());
    EXPECT_EQ(refusal(c.type), c.refusal) << answer.dump();
    if (c.refusal.empty()) {
      EXPECT_EQ(answer["status"], "success");
      // Sent for this request, not by an earlier case.
      EXPECT_TRUE(fake->wait_for(
          [&](const FakeGrbl& device) {
            const auto sent = device.lines_since(before);
            return std::find(sent.begin(), sent.end(), c.moved) != sent.end();
          },
          std::chrono::seconds(10)));
    } else {
      for (std::size_t i = before; i < fake->lines().size(); ++i) EXPECT_NE(fake->lines()[i], c.moved);
    }
    impl().job.reset();
  }
}

// A program read for a carve that the request then leaves (refused here,
// or its page gone) is let go on the file worker, never in the loop's step:
// freeing millions of lines takes tens of milliseconds. While the worker is
// busy, the loop answers and the release waits for it.
TEST_F(JobActions, AProgramARefusedCarveLeavesIsLetGoOnTheWorker) {
  owner_session();
  register_user(2, "bob", "token-b");
  machine_ready();
  upload(1, program(3));
  ASSERT_TRUE(run_until([&] { return impl().machine_controls.availability().load; }));
  impl().loaded_program.reset();
  outbound.clear();
  // The read of the program done, its step not yet run.
  std::vector<driver::FileWorker::Finish> steps;
  {
    WorkerHold hold;
    ASSERT_TRUE(hold_worker(hold, "test"));
    control(1, "carve");
    request(1, {{"action", "softReset"}});  // overtakes the carve
    hold.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (steps.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      for (auto& step : impl().batch_work.poll()) steps.push_back(std::move(step));
      std::this_thread::yield();
    }
    ASSERT_EQ(steps.size(), 2u);
  }
  WorkerHold busy;
  ASSERT_TRUE(hold_worker_now(busy, "other"));
  for (auto& step : steps) step();
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE"), "Machine was stopped before this program started");
  EXPECT_EQ(impl().batch_work.releases(), 1u);
  request(2, {{"action", "checkDriverVersion"}});
  EXPECT_TRUE(has(2, "APP_VERSION", "20000002"));
  busy.release();
  take_file_work();
  EXPECT_EQ(impl().batch_work.releases(), 0u);
  EXPECT_FALSE(impl().asked_again);
}

// A line the firmware refuses ends the job with its code, what GRBL means
// by it, and the line with its text; the code is still the machine code.
// The count is the program's G-code lines, not the file's (the refused line
// is the file's fourth), and the message says which count it is.
TEST_F(JobActions, AJobTheFirmwareRefusesNamesTheLineAndWhatTheErrorMeans) {
  owner_session();
  machine_ready();
  upload(1, "G21\n\n; not G-code below\nhello world\nG0 X1\n");
  control(1, "carve");
  ASSERT_EQ(last(1, "DEVICE_CONTROL_CARVE")["status"], "success") << last(1, "DEVICE_CONTROL_CARVE");
  ASSERT_TRUE(run_until([&] { return !last(1, "CARVE_ERROR").is_null(); }));
  const json failure = last(1, "CARVE_ERROR");
  EXPECT_EQ(failure["data"]["message"],
            "error:2 [Bad number format] at line 2 of the G-code sent (blank and comment-only lines are not "
            "sent): hello world")
      << failure;
  EXPECT_EQ(failure["message"], failure["data"]["message"]);
  EXPECT_EQ(failure["data"]["machineCode"], "error:2") << failure;
}

// After a job line GRBL refuses, the machine stays in the job's feed hold
// however long one waits: a resume, an unlock and a new carve are refused
// with that reason and what frees it, and the cancel does free it.
TEST_F(JobActions, AfterARefusedJobLineOnlyCancelFreesTheHeldMachine) {
  owner_session();
  machine_ready();
  upload(1, "G21\nhello world\nG0 X1\n");
  control(1, "carve");
  ASSERT_TRUE(run_until([&] { return !last(1, "CARVE_ERROR").is_null() && impl().job_halted(); }));
  const std::string held = "Machine is held after a job line the firmware refused; only cancel frees it";
  for (const char* action : {"resume", "recover", "carve"}) {
    SCOPED_TRACE(action);
    control(1, action);
    const json answer = last(1, std::string(driver::api::spec(action).type));
    EXPECT_EQ(answer["status"], "error") << answer;
    EXPECT_EQ(answer["data"]["message"], held) << answer;
  }
  request(1, json{{"action", "unlock"}});
  const json unlock = last(1, "DEVICE_CONTROL_UNLOCK");
  EXPECT_EQ(unlock["status"], "error") << unlock;
  EXPECT_EQ(unlock["data"]["message"], held) << unlock;
  EXPECT_TRUE(impl().job_halted());
  EXPECT_EQ(fake->state(), "Hold:0");

  control(1, "cancel");
  EXPECT_EQ(last(1, "DEVICE_CONTROL_CARVE_CANCEL")["status"], "success");
  ASSERT_TRUE(run_until([&] { return !impl().job_halted() && impl().machine_controls.availability().load; }));
  // The cancel's reset reaches the firmware a moment after the driver wrote it.
  EXPECT_TRUE(fake->wait_for([](const FakeGrbl& f) { return f.state().rfind("Hold", 0) != 0; }, 10s))
      << fake->state();
}

// The driver holds the job the moment GRBL refuses one of its lines: from
// the write of that feed hold on, before the machine step has learnt that
// the job failed and while GRBL still slows down into the hold ("Hold:1"),
// a resume, a recovery, an unlock and a carve hear why the machine is held.
TEST_F(JobActions, TheHeldMachinesAnswerHoldsFromTheDriversOwnHold) {
  FakeGrbl::Options options;
  options.move_time = 20s;        // the refusal comes while GRBL runs the move before it
  options.hold_decel_time = 60s;  // and GRBL comes to rest in the hold only long after
  fake = std::make_unique<FakeGrbl>(options);
  owner_session();
  machine_ready();
  upload(1, "G21\nG1 X50 F100\nhello world\nG0 X1\n");
  control(1, "carve");
  ASSERT_EQ(last(1, "DEVICE_CONTROL_CARVE")["status"], "success") << last(1, "DEVICE_CONTROL_CARVE");
  const auto hold_written = [](const FakeGrbl& f) {
    const auto bytes = f.realtime();
    return std::any_of(bytes.begin(), bytes.end(), [](const auto& r) { return r.byte == '!'; });
  };
  ASSERT_TRUE(fake->wait_for(hold_written, 10s));
  const std::string held = "Machine is held after a job line the firmware refused; only cancel frees it";
  const auto answer = [&](const char* action) {
    if (std::string(action) == "unlock") {
      request(1, json{{"action", "unlock"}});
    } else {
      control(1, action);
    }
    return last(1, std::string(driver::api::spec(action).type));
  };
  // No machine step has run since the device took the hold.
  for (const char* action : {"resume", "recover"}) {
    SCOPED_TRACE(std::string("before the machine step: ") + action);
    const json refused = answer(action);
    EXPECT_EQ(refused["status"], "error") << refused;
    EXPECT_EQ(refused["data"]["message"], held) << refused;
  }
  ASSERT_TRUE(run_until([&] { return !last(1, "CARVE_ERROR").is_null(); }));
  ASSERT_EQ(fake->state(), "Hold:1");
  for (const char* action : {"resume", "recover", "unlock", "carve"}) {
    SCOPED_TRACE(std::string("in Hold:1: ") + action);
    const json refused = answer(action);
    EXPECT_EQ(refused["status"], "error") << refused;
    EXPECT_EQ(refused["data"]["message"], held) << refused;
  }
  EXPECT_EQ(fake->state(), "Hold:1");
  control(1, "cancel");
  EXPECT_EQ(last(1, "DEVICE_CONTROL_CARVE_CANCEL")["status"], "success");
  ASSERT_TRUE(run_until([&] { return !impl().cancel_id; }));
}

// GRBL 1.1 keeps at most 79 characters of a line once blanks and comments
// are dropped; a carve of a program with a longer line is refused before
// anything of it moves, naming the line as the file numbers it.
TEST_F(JobActions, CarveRefusesALineLongerThanGrbl11Takes) {
  owner_session();
  machine_ready();
  const std::string long_line = "G1 X" + std::string(73, '1') + " F600 (finish)";  // keeps 80
  upload(1, "G21\n\n; long move\n" + long_line + "\nG0 Z10\n");
  const std::size_t before = fake->lines().size();
  control(1, "carve");
  EXPECT_EQ(refusal("DEVICE_CONTROL_CARVE"),
            "Machine cannot run this program: line 4 (" + long_line +
                "): Command keeps more than 79 characters without blanks and comments; GRBL 1.1 refuses it "
                "(error:11).");
  EXPECT_EQ(last(1, "DEVICE_CONTROL_CARVE")["code"], "23330001");
  EXPECT_FALSE(impl().job);
  EXPECT_EQ(fake->lines().size(), before);
}

// A resumed job that completes deletes the checkpoint it resumed from; when
// the stored checkpoint cannot be read, the owner is told, the file stays
// for the user to clear, and the job still succeeds. Either way the job
// lets go of its checkpoint.
TEST_F(JobActions, CompletedResumedJobCleansUpItsCheckpointOrSaysWhyNot) {
  owner_session();
  machine_ready();
  upload(1, program(3));
  const nlohmann::json resumed{{"resumeLine", 2}, {"recoveryFiles", nlohmann::json::array()}};
  const struct {
    const char* stored;
    bool kept;
    const char* message;
  } cases[] = {
      {nullptr, false, nullptr},
      {"{not json", true, "Completed checkpoint cleanup failed: Malformed checkpoint JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored != nullptr ? c.stored : "the job's own checkpoint");
    std::filesystem::create_directories(impl().checkpoint_file.parent_path());
    std::ofstream(impl().checkpoint_file) << (c.stored != nullptr ? std::string(c.stored) : resumed.dump());
    outbound.clear();
    control(1, "carve");
    ASSERT_EQ(last(1, "DEVICE_CONTROL_CARVE")["status"], "success");
    impl().job->checkpoint = resumed;
    ASSERT_TRUE(run_until([&] { return !last(1, "CARVE_SUCCESS").is_null(); }));
    // The stored checkpoint is read on the file worker.
    ASSERT_TRUE(run_until([&] {
      impl().poll_batch_work(now());
      return impl().batch_at_rest();
    }));
    EXPECT_EQ(std::filesystem::exists(impl().checkpoint_file), c.kept);
    EXPECT_TRUE(impl().job->checkpoint.is_null());
    // The machine's own messages ("rawMessage") may come at any time.
    nlohmann::json info;
    for (const nlohmann::json& m : outbound.of_type(1, "MACHINE_MESSAGE_INFO")) {
      if (m["data"].contains("message")) info = m;
    }
    if (c.message == nullptr) {
      EXPECT_TRUE(info.is_null()) << info.dump();
      continue;
    }
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(info["status"], "error");
    EXPECT_EQ(info["code"], "22050010");
    EXPECT_EQ(info["data"], (nlohmann::json{{"message", c.message}}));
  }
}

// A cancel stops the machine with a soft reset and ends once the firmware
// restarted and reports where it stopped: in Idle after a hold, in Alarm
// (until "$X") after a reset in motion, which the page is told to unlock.
struct CancelCase {
  const char* name;
  bool paused_first;
  const char* machine_state;
};

class JobCancel : public JobActions, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(JobCancel, EndsOnceTheMachineStoppedAfterTheReset) {
  const CancelCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_slow_job(200));
  const std::string task = last(1, "DEVICE_CONTROL_CARVE")["data"]["taskId"];
  // Moving, and the driver has had a report of it.
  ASSERT_TRUE(run_until([&] {
    const auto position = machine.machine_position();
    return position && (*position)[0] >= 2.0;
  }));
  if (c.paused_first) {
    control(1, "pause");
    ASSERT_TRUE(fake->wait_for_state("Hold:0", 10s));
  }
  const auto counter = impl().task_counter;
  const std::size_t mark = outbound.messages(1).size();
  control(1, "cancel");
  const json accepted = last(1, "DEVICE_CONTROL_CARVE_CANCEL");
  const json payload{{"cancelId", "cancel-" + std::to_string(counter + 1)},
                     {"phase", "accepted"},
                     {"operation", "carve.cancel"},
                     {"connectionType", 1},
                     {"terminal", false},
                     {"targetMachineState", "IDLE"}};
  EXPECT_EQ(accepted, json({{"status", "success"},
                            {"type", "DEVICE_CONTROL_CARVE_CANCEL"},
                            {"code", "23300005"},
                            {"data", payload},
                            {"message", payload}}));
  EXPECT_TRUE(impl().job->cancel_requested);
  EXPECT_FALSE(impl().job->running);
  EXPECT_EQ(impl().job->cancel_result, accepted);
  EXPECT_TRUE(impl().commands.empty());
  EXPECT_FALSE(impl().job->final_progress.is_null());

  ASSERT_TRUE(run_until([&] { return !impl().cancel_id; }));
  const json completed = last(1, "DEVICE_CONTROL_CARVE_CANCEL");
  EXPECT_EQ(completed["status"], "success");
  EXPECT_EQ(completed["code"], "23300006");
  EXPECT_EQ(completed["data"]["phase"], "completed");
  EXPECT_EQ(completed["data"]["terminal"], true);
  EXPECT_EQ(completed["data"]["taskId"], task);
  EXPECT_EQ(completed["data"]["machineState"], c.machine_state);
  const bool alarm = std::string(c.machine_state) == "ALARM";
  EXPECT_EQ(completed["data"]["unlockRequired"], alarm);
  EXPECT_EQ(completed["data"].contains("message"), alarm);
  if (alarm) {
    EXPECT_EQ(completed["data"]["message"], "Machine stopped in alarm; unlock it before the next job");
  }
  EXPECT_GT(completed["data"]["positionData"]["machinePosition"]["x"].get<double>(), 0.5);
  EXPECT_EQ(fake->state(), alarm ? "Alarm" : "Idle");
  EXPECT_EQ(impl().job->cancel_result, completed);
  EXPECT_TRUE(outbound.of_type(1, "CARVE_ERROR").empty());
  EXPECT_TRUE(outbound.of_type(1, "CARVE_SUCCESS").empty());
  EXPECT_LT(machine.snapshot().acknowledged, 200u);

  // The restart reaches the page as it happened: an alarm once, as the
  // fault, and no status with a position the machine did not report.
  for (int i = 0; i < 60; ++i) pass();
  const auto messages = outbound.messages(1);
  int alarm_errors = 0;
  for (std::size_t i = mark; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (m["type"] == "MACHINE_MESSAGE_INFO") {
      EXPECT_NE(m["data"]["rawMessage"], "ALARM:3");
    }
    if (m["type"] == "MACHINE_MESSAGE_ERROR" && m["data"]["rawMessage"] == "ALARM:3") ++alarm_errors;
    if (m["type"] == "DEVICE_STATUS_CHANGE") {
      const json& position = m["data"]["positionData"];
      ASSERT_TRUE(position.contains("machinePosition")) << m.dump();
      EXPECT_GT(position["machinePosition"]["x"].get<double>(), 0.5) << m.dump();
    }
  }
  EXPECT_EQ(alarm_errors, alarm ? 1 : 0);
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_CARVE_CANCEL").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(JobActions, JobCancel,
                         ::testing::Values(CancelCase{"InMotion", false, "ALARM"},
                                           CancelCase{"Held", true, "IDLE"}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

TEST_F(JobActions, AnAlarmEndsTheJobWithCarveError) {
  ASSERT_NO_FATAL_FAILURE(start_slow_job(200));
  ASSERT_TRUE(run_until([&] { return machine.snapshot().acknowledged >= 2; }));
  fake->trigger_alarm(3);
  ASSERT_TRUE(run_until([&] { return !last(1, "CARVE_ERROR").is_null(); }));
  const json failure = last(1, "CARVE_ERROR");
  EXPECT_EQ(failure["status"], "error");
  EXPECT_EQ(failure["code"], "23330007");
  EXPECT_EQ(failure["data"]["interrupted"], true);
  EXPECT_FALSE(failure["data"]["message"].get<std::string>().empty());
  EXPECT_EQ(failure["data"]["taskId"], impl().job->task_id);
  EXPECT_FALSE(impl().job->running);
  EXPECT_FALSE(impl().job->completed);
  // Its last progress follows the failure; nothing after that.
  const auto messages = outbound.messages(1);
  std::size_t at = 0;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i]["type"] == "CARVE_ERROR") at = i;
  ASSERT_LT(at + 1, messages.size());
  EXPECT_EQ(messages[at + 1]["type"], "CARVE_PROGRESS");
  const auto progress_count = outbound.of_type(1, "CARVE_PROGRESS").size();
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(outbound.of_type(1, "CARVE_PROGRESS").size(), progress_count);
  EXPECT_EQ(outbound.of_type(1, "CARVE_ERROR").size(), 1u);
}

TEST_F(JobActions, PauseAndResumeHoldAndContinueTheJob) {
  owner_session();
  machine_ready();
  // The device takes the job's first 20 lines only until the hold: the job
  // moves with lines still to go when the pause comes, however late it
  // comes.
  fake->set_move_time(std::chrono::milliseconds(40));
  fake->hold_answers(true);
  fake->release_answers(20);
  upload(1, program(60));
  control(1, "carve");
  ASSERT_EQ(last(1, "DEVICE_CONTROL_CARVE")["status"], "success");
  ASSERT_TRUE(fake->wait_for_state("Run", 10s));
  ASSERT_TRUE(run_until([&] { return impl().machine_controls.availability().pause; }));
  control(1, "pause");
  EXPECT_EQ(last(1, "DEVICE_CONTROL_CARVE_PAUSE"),
            json::parse(
                R"({"status":"success","type":"DEVICE_CONTROL_CARVE_PAUSE","code":"23300002","data":null})"));
  ASSERT_TRUE(fake->wait_for_state("Hold:0", 10s));
  ASSERT_TRUE(run_until([&] { return impl().machine_controls.availability().resume; }));
  const auto held_at = machine.snapshot().acknowledged;
  fake->hold_answers(false);
  control(1, "resume");
  EXPECT_EQ(last(1, "DEVICE_CONTROL_CARVE_RESUME")["code"], "23300003");
  ASSERT_TRUE(run_until([&] { return !last(1, "CARVE_SUCCESS").is_null(); }));
  EXPECT_GT(machine.snapshot().acknowledged, held_at);
  EXPECT_TRUE(outbound.of_type(1, "CARVE_ERROR").empty());
}

// A user id stays bound to the token that registered it while that user's
// work runs, so no other token takes over a job under way; once the job has
// ended, however it ended, and its page has gone, the same user signs in
// again with a new token (a user the account service names no user for
// gets a new token with every sign-in).
enum class JobEnd { kCompleted, kRefusedLine, kAlarm, kCancelled, kPageLeftDuringCarve };

struct JobEndCase {
  const char* name;
  JobEnd end;
};

class JobEndRelease : public JobActions, public ::testing::WithParamInterface<JobEndCase> {
 protected:
  // What the page of `client`, signed in with `token`, is answered when it
  // registers "alice": empty when registered, else the refusal's text.
  std::string register_alice(std::uint64_t client, const std::string& token) {
    if (!authenticate(client, token)) return "not authenticated";
    request(client, json{{"action", "registerUserInfo"}, {"userId", "alice"}});
    const json answer = last(client, "DEVICE_REGISTER_USER_INFO");
    if (answer.is_null()) return "no answer";
    if (answer["code"] == "21000001") return "";
    return answer.value("message", answer.dump());
  }
};

TEST_P(JobEndRelease, TheUserSignsInAgainOnceTheJobHasEnded) {
  const JobEnd end = GetParam().end;
  owner_session();
  machine_ready();
  const bool slow = end == JobEnd::kAlarm || end == JobEnd::kCancelled || end == JobEnd::kPageLeftDuringCarve;
  if (slow) fake->set_move_time(std::chrono::milliseconds(40));
  upload(1, end == JobEnd::kRefusedLine ? "G21\nhello world\nG0 X1\n" : program(32));
  control(1, "carve");
  ASSERT_EQ(last(1, "DEVICE_CONTROL_CARVE")["status"], "success") << last(1, "DEVICE_CONTROL_CARVE");
  if (slow) {
    ASSERT_TRUE(run_until([&] { return machine.snapshot().acknowledged >= 2; }));
  }
  switch (end) {
    case JobEnd::kCompleted:
      ASSERT_TRUE(run_until([&] { return !last(1, "CARVE_SUCCESS").is_null(); }));
      break;
    case JobEnd::kRefusedLine:
      ASSERT_TRUE(run_until([&] { return !last(1, "CARVE_ERROR").is_null() && impl().job_halted(); }));
      break;
    case JobEnd::kAlarm:
      fake->trigger_alarm(3);
      ASSERT_TRUE(run_until([&] { return !last(1, "CARVE_ERROR").is_null(); }));
      break;
    case JobEnd::kCancelled:
      control(1, "cancel");
      ASSERT_TRUE(run_until([&] { return !impl().cancel_id; }));
      break;
    case JobEnd::kPageLeftDuringCarve:
      break;
  }
  close_from_client(1);
  if (end == JobEnd::kPageLeftDuringCarve) {
    // The job runs on for its user: its user id is not another token's.
    ASSERT_TRUE(impl().job->running);
    EXPECT_EQ(register_alice(2, "token-b"), "UserId already belongs to a different authenticated token");
    close_from_client(2);
    ASSERT_TRUE(run_until([&] {
      tick();
      return !impl().job->running && impl().owner.empty();
    }));
    EXPECT_TRUE(impl().job->completed);
  }
  ASSERT_TRUE(impl().owner.empty());
  ASSERT_FALSE(impl().job->running);
  EXPECT_EQ(register_alice(3, "token-c"), "");
  EXPECT_EQ(impl().sessions.at(3).user_id, "alice");
}

INSTANTIATE_TEST_SUITE_P(JobActions, JobEndRelease,
                         ::testing::Values(JobEndCase{"Completed", JobEnd::kCompleted},
                                           JobEndCase{"RefusedLine", JobEnd::kRefusedLine},
                                           JobEndCase{"Alarm", JobEnd::kAlarm},
                                           JobEndCase{"Cancelled", JobEnd::kCancelled},
                                           JobEndCase{"PageLeftDuringCarve", JobEnd::kPageLeftDuringCarve}),
                         [](const ::testing::TestParamInfo<JobEndCase>& info) { return info.param.name; });

// GRBL has no spindle stop while it runs a cycle, and a line between the
// job's lines would leave the tool cutting without its spindle: the off
// switches are refused while a job runs with its spindle on, with a text
// that says what stops it rather than that the spindle is off.
TEST_F(JobActions, TheOffSwitchesDuringAJobSayToPauseFirst) {
  owner_session();
  machine_ready();
  fake->set_move_time(std::chrono::milliseconds(40));
  upload(1, "M3 S1000\n" + program(200));
  control(1, "carve");
  ASSERT_EQ(last(1, "DEVICE_CONTROL_CARVE")["status"], "success");
  ASSERT_TRUE(run_until([&] { return impl().machine_controls.spindle_enabled(); }));
  const struct {
    const char* action;
    const char* type;
    const char* message;
  } cases[] = {
      {"unSpindle", "DEVICE_CONTROL_UN_SPINDLE", "Machine runs a job: pause it to switch the spindle off"},
      {"unLaser", "DEVICE_CONTROL_LASER", "Machine runs a job: pause it to switch the laser off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    request(1, json{{"action", c.action}});
    const json answer = last(1, c.type);
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["message"], c.message);
  }
  EXPECT_TRUE(impl().job->running);
}

}  // namespace
}  // namespace plintera::testing
