// The owner's stop controls (pause, hold, cancel, soft reset, jog cancel and
// the realtime "!", 0x18 and 0x85) act before any gate, route or mode
// decides about the request, in every phase of the machine's work: what an
// earlier request would still write (a restore or a resume whose files are
// read, the remainder of a resume) writes nothing after the stop, what
// moves is held or reset, and each page is answered with what happened.
// Each row runs on the fake GRBL device and checks the bytes the device got
// after the stop and the answer the page got.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint_fixture.h"
#include "checkpoint/checkpoint_storage.h"
#include "gateway/action_table.h"
#include "gateway/gateway_fixture.h"
#include "screen_link/gcode_upload.h"
#include "support/fake_mqtt_transport.h"

namespace plintera::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// What a checkpoint request or operation the owner's stop ended answers.
constexpr const char* kOwnerStop = "Checkpoint interrupted by the owner's stop";
constexpr const char* kCannotPause = "Machine cannot pause in its current state";
constexpr const char* kRealtimeRefused =
    "Real-time command is unsupported by the connected firmware or machine state";

// Where the machine's work stands when the stop comes.
enum class Phase {
  kCarveRead,         // a carve's program is read on the worker
  kRestoreRead,       // a coordinate restore's checkpoint is read on the worker
  kResumePlanRead,    // a resume's carve: its program is replayed on the worker
  kBesideGeneration,  // a restore is read while the page's toolpath generates
  kMoveBack,          // the resume drives the machine back to the cut
  kRemainderRead,     // the machine stands at the cut, the remainder is read
  kHaltedJob,         // a job halted on an error reply (GRBL in Hold:0)
  kMqttDisabled,      // a job runs; the page asked for MQTT mode with MQTT off
  kMqttMode,          // a job runs; the page is in MQTT mode (MQTT on)
  kMqttThenTcp,       // as kMqttMode, then the page asked for the TCP type
  kMqttHaltedJob,     // as kHaltedJob, the page in MQTT mode
  kMqttCarveRead,     // as kCarveRead, asked by the owner's other page; the page in MQTT mode
  kToolChangeWait,    // a job's tool change runs on the machine (TC:1)
  kRelease,           // the page disconnected during a typed dwell; the release waits
};

struct Stop {
  const char* name;
  json request;
};

// Every form of stop control a page can send.
std::vector<Stop> stop_forms() {
  return {
      {"Pause", json{{"action", "pause"}}},
      {"Hold", json{{"action", "hold"}}},
      {"Cancel", json{{"action", "cancel"}}},
      {"SoftReset", json{{"action", "softReset"}}},
      {"JogCancel", json{{"action", "jogCancel"}}},
      {"RealtimeHold", json{{"action", "realtimeCommand"}, {"byte", 0x21}}},
      {"ManualReset", json{{"action", "manualCommand"}, {"command", std::string(1, '\x18')}}},
      {"RealtimeJogCancel", json{{"action", "realtimeCommand"}, {"byte", 0x85}}},
  };
}

struct StopCase {
  std::string name;
  Phase phase;
  Stop stop;
  std::string status;                // the stop's answer: "success" or "error"
  std::string refusal;               // its message when refused
  std::vector<unsigned char> bytes;  // realtime bytes after the stop ('?' left out)
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

bool reads(Phase phase) {
  return phase == Phase::kCarveRead || phase == Phase::kMqttCarveRead || phase == Phase::kRestoreRead ||
         phase == Phase::kResumePlanRead || phase == Phase::kBesideGeneration;
}
bool job_runs(Phase phase) {
  return phase == Phase::kMqttDisabled || phase == Phase::kMqttMode || phase == Phase::kMqttThenTcp;
}
// A job holds the machine's program; at a stop its later lines stay unsent.
bool job_held(Phase phase) {
  return phase == Phase::kHaltedJob || phase == Phase::kMqttHaltedJob || phase == Phase::kToolChangeWait;
}
// The page went to MQTT mode before the machine's work began: while the
// machine works the owner's page stays on the serial link.
bool mqtt_page(Phase phase) {
  return phase == Phase::kMqttMode || phase == Phase::kMqttThenTcp || phase == Phase::kMqttHaltedJob ||
         phase == Phase::kMqttCarveRead;
}
bool resume_moved(Phase phase) {
  return phase == Phase::kMoveBack || phase == Phase::kRemainderRead;
}

class StopControlsBase : public GatewayFixture {
 protected:
  using GatewayFixture::GatewayFixture;
  void TearDown() override { gateway_.reset(); }

  void build(bool mqtt_enabled) {
    driver::MqttSettings settings;
    settings.enabled = mqtt_enabled;
    transport = std::make_unique<FakeMqttTransport>(settings);
    toolpath = &recording_toolpath;
    auth = std::make_unique<driver::RemoteAuthService>(validator);
    gateway_ = std::make_unique<driver::DriverWebSocketGateway>(
        outbound.bundle(), machine, *auth, make_callbacks(), version, tasks.path() / "tasks", toolpath,
        transport.get(), &publisher);
  }

  // Registers alice on page 1 through the request (the MQTT gateway records
  // the page as well) and connects the fake device with "connect".
  // `startup`: start-up lines stored in the device.
  void connect_alice(FakeGrbl::Options options, const std::vector<std::string>& startup = {}) {
    fake = std::make_unique<FakeGrbl>(options);
    for (std::size_t i = 0; i < startup.size(); ++i) fake->set_startup_line(static_cast<int>(i), startup[i]);
    ASSERT_TRUE(authenticate(1));
    request(1, json{{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 1}});
    ASSERT_TRUE(has(1, "DEVICE_REGISTER_USER_INFO", "21000001"));
    request(1, json{{"action", "connect"}, {"port", fake->slave_path()}});
    ASSERT_TRUE(settle([&] { return has(1, "DEVICE_STATUS_CHANGE", "21000005"); }));
    ASSERT_TRUE(machine_state("Idle"));
  }

  // A stored checkpoint of a job cut at line 5 whose move back starts the
  // spindle; returned as loaded.
  json store_resumable() {
    const fs::path job = tasks.path() / "job.gc";
    driver::testing::write_file(job, driver::testing::kJob);
    json checkpoint = driver::testing::checkpoint_of(job);
    checkpoint["sessionMetadata"] = json::object();
    fs::create_directories(impl().checkpoint_file.parent_path());
    driver::testing::write_file(impl().checkpoint_file, driver::checkpoint::checkpoint_text(checkpoint));
    return driver::checkpoint::load_checkpoint(impl().checkpoint_file);
  }
  // Whether the move back to the cut has reached its move over the entry point.
  bool moving_over_the_cut() const {
    for (const std::string& line : fake->lines()) {
      if (line.rfind("G0 X", 0) == 0) return true;
    }
    return false;
  }
  void arm(const json& checkpoint) {
    impl().sessions.at(1).resume_checkpoint = checkpoint;
    impl().sessions.at(1).resume_line = 5;
  }

  // Streams `program` as alice's tracked job; returns once its first line
  // reached the device.
  void start_job(const std::string& program, const std::string& first) {
    const fs::path path = tasks.path() / "stream.gc";
    std::ofstream(path) << program;
    ASSERT_TRUE(impl().machine_controls.load_program_file(path));
    ASSERT_TRUE(impl().machine_controls.start(now()));
    ASSERT_TRUE(fake->wait_for_line(first, 10s));
    Impl::Job job;
    job.owner = "alice";
    job.task_id = "task-1";
    job.running = true;
    impl().job = job;
  }

  // The owner's work on the serial machine, started by `client`: a job
  // streaming, or else the spindle switched on at rest.
  void start_work(std::uint64_t client, bool job) {
    if (job) {
      ASSERT_NO_FATAL_FAILURE(start_job("G1 X10 F100\nG1 X20 F100\nG1 X30 F100\n", "G1 X10 F100"));
      return;
    }
    request(client, json{{"action", "spindle"}, {"speed", 1000}});
    ASSERT_TRUE(
        settle([&] { return machine.spindle_turning() && machine.native()->GetRxBufferFill() == 0; }));
  }
  // Page 1 asks for "disconnect" while that work runs: it is the serial
  // machine's disconnect, which ends the job and resets the machine, or
  // switches the spindle off with lines, and lets the machine go.
  void expect_serial_disconnect(bool job) {
    const std::size_t lines = fake->lines().size();
    const std::size_t realtime = realtime_mark();
    const std::size_t messages = outbound.messages(1).size();
    request(1, json{{"action", "disconnect"}});
    const json disconnected = answer_after(messages, "DEVICE_STATUS_CHANGE");
    // Not the screen's "DISCONNECTED" event: the serial machine's answer.
    ASSERT_TRUE(disconnected.is_object()) << last(1).dump();
    EXPECT_EQ(disconnected.value("code", ""), "21000006") << disconnected.dump();
    EXPECT_TRUE(impl().owner.empty());
    EXPECT_FALSE(impl().job && impl().job->running);
    if (job) {
      EXPECT_EQ(impl().job->error, "Disconnected by user");
      ASSERT_TRUE(settle([&] { return !bytes_after(realtime).empty(); }));
      EXPECT_EQ(bytes_after(realtime), std::vector<unsigned char>{0x18});
      // Nothing of the job follows the stop on the link. Lines written
      // before it may still be read by the device after the request came,
      // so they are counted from where the reset stands in the stream.
      run_a_while();
      const auto all = fake->realtime();
      const auto reset = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(realtime), all.end(),
                                      [](const FakeGrbl::RealtimeByte& b) { return b.byte == 0x18; });
      ASSERT_NE(reset, all.end());
      EXPECT_EQ(acting_lines_after(std::max(lines, reset->line + (reset->column > 0 ? 1 : 0))),
                std::vector<std::string>{});
    } else {
      ASSERT_TRUE(fake->wait_for_line("M9", 10s));
      EXPECT_EQ(fake->lines_since(lines), (std::vector<std::string>{"M5", "M9"}));
    }
    ASSERT_TRUE(settle([&] { return fake->status_report().find("|A:") == std::string::npos; }))
        << fake->status_report();
  }

  // The first answer of `type` to page `client` after its first `mark` messages.
  json answer_after(std::size_t mark, const std::string& type, std::uint64_t client = 1) const {
    const auto all = outbound.messages(client);
    for (std::size_t i = mark; i < all.size(); ++i) {
      const std::string status = all[i].value("status", "");
      if (all[i].value("type", "") == type && (status == "success" || status == "error")) return all[i];
    }
    return json();
  }
  std::vector<unsigned char> bytes_after(std::size_t mark) const {
    std::vector<unsigned char> out;
    const auto all = fake->realtime();
    for (std::size_t i = mark; i < all.size(); ++i) {
      if (all[i].byte != '?') out.push_back(all[i].byte);
    }
    return out;
  }
  std::size_t realtime_mark() const { return fake->realtime().size(); }
  // Lines after the first `mark` that move the machine, set its coordinates
  // or switch its outputs on.
  std::vector<std::string> acting_lines_after(std::size_t mark) const {
    std::vector<std::string> out;
    const auto lines = fake->lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      for (const char* prefix : {"G0 ", "G1 ", "G4", "G10", "G92", "M3", "M4", "M8"}) {
        if (lines[i].rfind(prefix, 0) == 0) {
          out.push_back(lines[i]);
          break;
        }
      }
    }
    return out;
  }
  // Machine steps for about 300 ms of manual and real time: whatever would
  // still follow the stop has had its turn.
  void run_a_while() {
    for (int i = 0; i < 60; ++i) {
      advance(5ms);
      tick();
      std::this_thread::sleep_for(5ms);
    }
  }

  // Machine steps for about 300 ms of real time with the injected clock
  // standing still: a time-out on that clock cannot pass meanwhile.
  void run_a_while_still() {
    for (int i = 0; i < 60; ++i) {
      tick();
      std::this_thread::sleep_for(5ms);
    }
  }

  RecordingToolpath recording_toolpath;
  std::unique_ptr<FakeMqttTransport> transport;
  driver::GcodeArtifactPublisher publisher{
      [](const driver::GcodeArtifactFile&, const std::string&, const std::function<bool()>&) -> std::string {
        throw std::runtime_error("unused");
      }};
};

class StopControls : public StopControlsBase, public ::testing::WithParamInterface<StopCase> {
 protected:
  // A release's undo goes on as the controller's status reports come; in
  // the release rows they come on the manual clock, which stands still from
  // the disconnect to the stop: the release is still under way at the stop.
  StopControls() : StopControlsBase(GetParam().phase == Phase::kRelease) {}
};

TEST_P(StopControls, TheStopActsFirstAndThePageHearsWhatHappened) {
  const StopCase& c = GetParam();
  build(c.phase != Phase::kMqttDisabled);
  FakeGrbl::Options options;
  if (c.phase == Phase::kMoveBack) options.move_time = 2s;
  if (job_runs(c.phase)) options.move_time = 1s;
  // A reset at rest would run the stored spin-up.
  const std::vector<std::string> startup =
      c.phase == Phase::kRelease ? std::vector<std::string>{"M3S1000G4P3"} : std::vector<std::string>{};
  ASSERT_NO_FATAL_FAILURE(connect_alice(options, startup));
  const std::string continuation_type = c.phase == Phase::kRestoreRead || c.phase == Phase::kBesideGeneration
                                            ? "DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES"
                                            : "DEVICE_CONTROL_CARVE";
  // The page whose request the continuation answers.
  const std::uint64_t asker = c.phase == Phase::kMqttCarveRead ? 2 : 1;
  if (mqtt_page(c.phase)) {
    request(1, json{{"action", "changeConnectionType"}, {"connectionType", 3}});
    ASSERT_EQ(answer_after(0, "DEVICE_CHANGE_CONNECTION_TYPE").value("code", ""), "21000002");
    if (c.phase == Phase::kMqttThenTcp) {
      const std::size_t asked = outbound.messages(1).size();
      request(1, json{{"action", "changeConnectionType"}, {"connectionType", 2}});
      EXPECT_EQ(answer_after(asked, "DEVICE_CHANGE_CONNECTION_TYPE").value("code", ""), "21010004");
      EXPECT_EQ(impl().mqtt->connection_type(1), 3);
    }
    ASSERT_TRUE(authenticate(2));
    request(2, json{{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 1}});
    ASSERT_TRUE(has(2, "DEVICE_REGISTER_USER_INFO", "21000001"));
  }
  WorkerHold hold;
  std::size_t released_from = 0;  // the realtime bytes before the release
  switch (c.phase) {
    case Phase::kCarveRead:
    case Phase::kMqttCarveRead: {
      const std::string scope = impl().sessions.at(asker).scope;
      const fs::path program = tasks.path() / "carve.gc";
      driver::testing::write_file(program, "G1 X10 F100\nG1 X20 F100\n");
      impl().files[scope]["gcode"].path = program;
      impl().files[scope]["gcode"].size = fs::file_size(program);
      impl().active_file_types[scope] = "gcode";
      ASSERT_TRUE(hold_worker_now(hold));
      request(asker, json{{"action", "carve"}});
      break;
    }
    case Phase::kBesideGeneration: {
      Impl::Generation generation;
      generation.id = 7;
      generation.running = true;
      generation.submitted = true;
      impl().generations[impl().sessions.at(1).scope] = generation;
      [[fallthrough]];
    }
    case Phase::kRestoreRead:
      store_resumable();
      ASSERT_TRUE(hold_worker_now(hold));
      request(1, json{{"action", "restoreCheckpointCoordinates"}});
      break;
    case Phase::kResumePlanRead:
      arm(store_resumable());
      ASSERT_TRUE(hold_worker_now(hold));
      request(1, json{{"action", "carve"}});
      break;
    case Phase::kMoveBack:
      arm(store_resumable());
      request(1, json{{"action", "carve"}});
      ASSERT_TRUE(settle([&] { return moving_over_the_cut(); }));
      ASSERT_TRUE(impl().checkpoint_active());
      break;
    case Phase::kRemainderRead: {
      json checkpoint = store_resumable();
      checkpoint["modalBefore"]["spindle"] = "M5";  // no dwell to wait through
      arm(checkpoint);
      handle(text_event(1, json{{"action", "carve"}}.dump()));
      ASSERT_TRUE(settle([&] { return impl().checkpoint_active(); }));
      ASSERT_TRUE(hold_worker_now(hold));
      ASSERT_TRUE(settle([&] { return !impl().checkpoint_active(); }));
      ASSERT_TRUE(answer_after(0, continuation_type).is_null());
      break;
    }
    case Phase::kHaltedJob:
    case Phase::kMqttHaltedJob:
      // "X12 Y3 R1" moves in G1, where R is an unused word: error:36.
      ASSERT_NO_FATAL_FAILURE(start_job("G1 X10 F100\nX12 Y3 R1\nG1 X20 F100\n", "G1 X10 F100"));
      ASSERT_TRUE(settle([&] { return impl().job_halted(); }));
      break;
    case Phase::kToolChangeWait: {
      // The magazine cycle outlasts the test: the machine stays in it.
      fake->set_tool_magazine(FakeGrbl::ToolChangeCycle::kOkAfter, 600s);
      ASSERT_NO_FATAL_FAILURE(start_job("G1 X10 F100\n$KNIFE_REPL=#2\nG1 X20 F100\n", "G1 X10 F100"));
      ASSERT_TRUE(settle([&] {
        const auto& status = machine.snapshot().status;
        return status && status->tool_change && *status->tool_change &&
               machine.native()->GetToolChangeStatus().state >= 3;
      }));
      break;
    }
    case Phase::kRelease:
      // A spindle on by hand, then a typed dwell: GRBL reports Idle through
      // the dwell and reads no line before it ends. The release switches the
      // spindle and coolant off with lines written behind the dwell, never
      // with a reset (which would run the stored spin-up), and keeps the
      // port while their replies are due. The dwell outlasts the release's
      // check: the release then holds it.
      request(1, json{{"action", "mdi"}, {"command", "M3 S800"}});
      ASSERT_TRUE(fake->wait_for_line("M3 S800", 10s));
      ASSERT_TRUE(settle([&] { return machine.native()->GetRxBufferFill() == 0; }));
      // A manual line waits for a report that shows what the last one did.
      ASSERT_TRUE(settle([&] { return !machine.native()->LastReportPrecedesAction(); }));
      request(1, json{{"action", "mdi"}, {"command", "G4 P60"}});
      ASSERT_TRUE(fake->wait_for_line("G4 P60", 10s));
      released_from = realtime_mark();
      request(1, json{{"action", "disconnect"}});
      ASSERT_TRUE(has(1, "DEVICE_STATUS_CHANGE", "21000006"));
      ASSERT_TRUE(fake->wait_for_line("M9", 10s));
      {
        const std::vector<std::string> got = fake->lines();
        ASSERT_GE(got.size(), 3U);
        EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
                  (std::vector<std::string>{"G4 P60", "M5", "M9"}));
      }
      ASSERT_TRUE(machine.native()->IsReleasing());
      break;
    case Phase::kMqttDisabled: {
      ASSERT_NO_FATAL_FAILURE(start_job("G1 X10 F100\nG1 X20 F100\nG1 X30 F100\n", "G1 X10 F100"));
      const std::size_t before = outbound.messages(1).size();
      request(1, json{{"action", "changeConnectionType"}, {"connectionType", 3}});
      // MQTT mode is taken only while something serves it.
      EXPECT_EQ(answer_after(before, "DEVICE_CHANGE_CONNECTION_TYPE").value("code", ""), "21010004");
      break;
    }
    case Phase::kMqttMode:
    case Phase::kMqttThenTcp:
      ASSERT_NO_FATAL_FAILURE(start_job("G1 X10 F100\nG1 X20 F100\nG1 X30 F100\n", "G1 X10 F100"));
      break;
  }

  const std::size_t lines = fake->lines().size();
  // In a release the bytes count from the disconnect on: the release's own
  // and the stop's.
  const std::size_t realtime = c.phase == Phase::kRelease ? released_from : realtime_mark();
  const std::size_t messages = outbound.messages(1).size();
  request(1, c.stop.request);
  const std::string type(driver::api::spec(c.stop.request.at("action").get<std::string>()).type);
  const json answer = answer_after(messages, type);
  EXPECT_EQ(answer.value("status", ""), c.status) << answer.dump();
  if (!c.refusal.empty()) {
    EXPECT_EQ(answer["data"].value("message", ""), c.refusal) << answer.dump();
  }
  if (type == "DEVICE_CONTROL_CARVE_CANCEL" && c.status == "success") {
    EXPECT_EQ(answer["data"].value("phase", ""), "accepted") << answer.dump();
  }
  if (c.phase == Phase::kRelease) {
    // The stop did not wait for the release, which is still under way.
    EXPECT_TRUE(machine.native()->IsReleasing());
  }
  hold.release();

  if (reads(c.phase) || resume_moved(c.phase)) {
    // The earlier request ends with its answer, and nothing of it follows.
    ASSERT_TRUE(settle([&] {
      return !answer_after(0, continuation_type, asker).is_null() && impl().batch_at_rest() &&
             !impl().checkpoint_active();
    })) << fake->lines().back();
    const json ended = answer_after(0, continuation_type, asker);
    EXPECT_EQ(ended.value("status", ""), "error") << ended.dump();
    EXPECT_EQ(ended["data"].value("message", ""),
              c.phase == Phase::kCarveRead || c.phase == Phase::kMqttCarveRead
                  ? "Machine was stopped before this program started"
                  : kOwnerStop)
        << ended.dump();
  }
  ASSERT_TRUE(settle([&] { return bytes_after(realtime).size() >= c.bytes.size(); }))
      << "device got " << bytes_after(realtime).size() << " bytes";
  run_a_while();
  if (c.phase == Phase::kRelease) {
    // The refused stop writes nothing, and the release never resets: the
    // dwell keeps its lines unread, so it holds the dwell and stops the
    // spindle the device shows turning in that hold.
    ASSERT_TRUE(settle([&] { return !machine.native()->IsReleasing(); }));
    settle([&] { return bytes_after(realtime).size() >= 2; });
    EXPECT_EQ(bytes_after(realtime), (std::vector<unsigned char>{'!', 0x9E}));
  } else {
    EXPECT_EQ(bytes_after(realtime), c.bytes);
  }
  if (c.phase != Phase::kRelease && !job_runs(c.phase)) {
    EXPECT_EQ(acting_lines_after(lines), std::vector<std::string>{});
  }
  EXPECT_FALSE(impl().job && impl().job->running && !job_runs(c.phase) && !job_held(c.phase));
}

std::vector<StopCase> stop_cases() {
  const std::vector<Stop> stops = stop_forms();
  const std::pair<Phase, const char*> phases[] = {
      {Phase::kCarveRead, "CarveRead"},
      {Phase::kRestoreRead, "RestoreRead"},
      {Phase::kResumePlanRead, "ResumePlanRead"},
      {Phase::kBesideGeneration, "BesideGeneration"},
      {Phase::kMoveBack, "MoveBack"},
      {Phase::kRemainderRead, "RemainderRead"},
      {Phase::kHaltedJob, "HaltedJob"},
      {Phase::kMqttDisabled, "MqttDisabled"},
      {Phase::kMqttMode, "MqttMode"},
      {Phase::kMqttThenTcp, "MqttThenTcp"},
      {Phase::kMqttHaltedJob, "MqttHaltedJob"},
      {Phase::kMqttCarveRead, "MqttCarveRead"},
      {Phase::kToolChangeWait, "ToolChangeWait"},
      {Phase::kRelease, "Release"},
  };
  std::vector<StopCase> cases;
  for (const auto& [phase, phase_name] : phases) {
    for (const Stop& stop : stops) {
      StopCase c{std::string(phase_name) + stop.name, phase, stop, "success", "", {}};
      const std::string action = stop.request.at("action");
      const bool holds = action == "pause" || action == "hold" || stop.request.value("byte", 0) == 0x21;
      const bool jog_cancel = action == "jogCancel" || stop.request.value("byte", 0) == 0x85;
      const bool resets = !holds && !jog_cancel;
      if (phase == Phase::kRelease) {
        // The page let the machine go: nothing of it is the page's to stop,
        // and the release itself switches off what it left on.
        c.status = "error";
        c.refusal = "Device not connected";
      } else if (resume_moved(phase)) {
        // The resume ends: held first where the stop holds, then reset.
        c.bytes = resets ? std::vector<unsigned char>{0x18} : std::vector<unsigned char>{'!', 0x18};
      } else if (action == "pause" || action == "hold") {
        // Nothing runs that a feed hold could hold; the earlier request
        // still ends.
        // A hold during a tool change ends the change and holds the machine.
        if (job_runs(phase) || phase == Phase::kToolChangeWait) {
          c.bytes = {'!'};
        } else {
          c.status = "error";
          c.refusal = kCannotPause;
        }
      } else if (action == "cancel") {
        // A cancel with no machine motion withdraws the earlier request
        // (a checkpoint request, a carve waiting for its program).
        if (!reads(phase)) {
          c.bytes = {0x18};
        }
      } else {
        c.bytes = {holds        ? static_cast<unsigned char>('!')
                   : jog_cancel ? static_cast<unsigned char>(0x85)
                                : static_cast<unsigned char>(0x18)};
      }
      cases.push_back(std::move(c));
    }
  }
  // A cycle start to a job halted on an error reply is dropped by the
  // controller: the page hears the refusal, not a success.
  cases.push_back({"HaltedJobCycleStart",
                   Phase::kHaltedJob,
                   Stop{"CycleStart", json{{"action", "manualCommand"}, {"command", "~"}}},
                   "error",
                   "Machine cannot accept this real-time command",
                   {}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, StopControls, ::testing::ValuesIn(stop_cases()),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// What GRBL reports when the owner's stop comes from a page behind a gate or
// route that could take the stop for itself.
enum class Shown {
  kJob,              // a streamed job runs (Run)
  kJog,              // a jog runs (Jog)
  kHoming,           // a homing cycle runs (Home)
  kHold,             // a job holds (Hold:0)
  kSpindleAction,    // Idle, the spindle on by the page's spindle action
  kSpindleTyped,     // Idle, the spindle on by a typed "M3 S1000"
  kSpindleStored,    // Idle, the spindle on by a stored start-up line after a restart
  kSpindleOverride,  // Idle, the spindle turned on again by the spindle stop override
  kFlood,            // Idle, flood coolant on by its realtime toggle
};

enum class Gate {
  kMqttMode,         // the page is in MQTT mode (its MQTT route and connection-type gate)
  kToolpathPending,  // the page's toolpath generation is in flight (where "cancel" may go)
};

struct ShownCase {
  std::string name;
  Gate gate;
  Shown shown;
  Stop stop;
};

void PrintTo(const ShownCase& c, std::ostream* out) {
  *out << c.name;
}

bool moves(Shown shown) {
  return shown == Shown::kJob || shown == Shown::kJog || shown == Shown::kHoming || shown == Shown::kHold;
}

class ShownWorkStops : public StopControlsBase, public ::testing::WithParamInterface<ShownCase> {
 protected:
  // Waits until the machine's latest report shows `state` (its part before ':').
  bool reported(const std::string& state) {
    return settle([&] {
      const auto& status = machine.snapshot().status;
      return status && status->state.substr(0, status->state.find(':')) == state;
    });
  }
  bool turning(bool on) {
    return settle(
        [&] { return machine.spindle_turning() == on && machine.native()->GetRxBufferFill() == 0; });
  }
  // The device itself: nothing moves and nothing is on.
  bool device_at_rest() const {
    const std::string report = fake->status_report();
    const std::string state = fake->state();
    return report.find("|A:") == std::string::npos && state.rfind("Run", 0) != 0 &&
           state.rfind("Jog", 0) != 0 && state.rfind("Home", 0) != 0 && state.rfind("Hold", 0) != 0;
  }
};

// The owner's page in MQTT mode, or with its toolpath generation in flight,
// sends a stop while the serial machine shows work. The stop is the serial
// machine's: it is answered by the machine's rules and its byte reaches the
// device, whatever the page's connection type or pending generation; only
// where the serial machine shows nothing but an output on at rest does the
// MQTT page's stop go to the screen it addresses (the outputs still go off).
// The work is started by the owner's other page, on the serial link.
TEST_P(ShownWorkStops, TheOwnersStopReachesTheSerialMachineWhateverThePageStandsBehind) {
  const ShownCase& c = GetParam();
  build(true);
  FakeGrbl::Options options;
  options.move_time = 2s;
  options.homing_time = 600s;
  ASSERT_NO_FATAL_FAILURE(connect_alice(options));
  ASSERT_TRUE(authenticate(2));
  request(2, json{{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 1}});
  ASSERT_TRUE(has(2, "DEVICE_REGISTER_USER_INFO", "21000001"));
  const std::string scope = impl().sessions.at(1).scope;
  if (c.gate == Gate::kMqttMode) {
    request(1, json{{"action", "changeConnectionType"}, {"connectionType", 3}});
    ASSERT_EQ(answer_after(0, "DEVICE_CHANGE_CONNECTION_TYPE").value("code", ""), "21000002");
  } else {
    Impl::Generation generation;
    generation.id = 7;
    generation.running = true;
    generation.submitted = true;
    impl().generations[scope] = generation;
  }

  const std::string program = "G1 X10 F100\nG1 X20 F100\nG1 X30 F100\n";
  switch (c.shown) {
    case Shown::kJob:
      ASSERT_NO_FATAL_FAILURE(start_job(program, "G1 X10 F100"));
      ASSERT_TRUE(reported("Run"));
      break;
    case Shown::kHold:
      ASSERT_NO_FATAL_FAILURE(start_job(program, "G1 X10 F100"));
      ASSERT_TRUE(reported("Run"));
      request(2, json{{"action", "pause"}});
      ASSERT_TRUE(fake->wait_for_state("Hold:0", 10s));
      ASSERT_TRUE(reported("Hold"));
      // The driver shows its own hold at once; only a report asked for
      // after its "!" shows GRBL holding, and until then a stop takes the
      // machine as still moving.
      ASSERT_TRUE(settle([&] { return !machine.native()->LastReportPrecedesStateChange(); }));
      break;
    case Shown::kJog:
      request(2, json{{"action", "jogXYZ"}, {"x", 50}, {"feedRate", 100}});
      ASSERT_TRUE(reported("Jog"));
      break;
    case Shown::kHoming:
      request(2, json{{"action", "home"}});
      ASSERT_TRUE(reported("Home"));
      break;
    case Shown::kSpindleAction:
      request(2, json{{"action", "spindle"}, {"speed", 1000}});
      ASSERT_TRUE(turning(true));
      break;
    case Shown::kSpindleTyped:
      request(2, json{{"action", "mdi"}, {"command", "M3 S1000"}});
      ASSERT_TRUE(turning(true));
      break;
    case Shown::kSpindleStored:
      fake->set_startup_line(0, "M3S1000");
      fake->reset();
      ASSERT_TRUE(turning(true));
      ASSERT_TRUE(machine_state("Idle"));
      break;
    case Shown::kSpindleOverride:
      request(2, json{{"action", "mdi"}, {"command", "M3 S1000"}});
      ASSERT_TRUE(turning(true));
      request(2, json{{"action", "realtimeCommand"}, {"byte", 0x21}});
      ASSERT_TRUE(reported("Hold"));
      request(2, json{{"action", "spindleOverride"}, {"byte", 0x9E}});
      ASSERT_TRUE(turning(false));
      request(2, json{{"action", "spindleOverride"}, {"byte", 0x9E}});
      ASSERT_TRUE(turning(true));
      request(2, json{{"action", "realtimeCommand"}, {"byte", 0x7E}});
      ASSERT_TRUE(machine_state("Idle"));
      break;
    case Shown::kFlood:
      request(2, json{{"action", "realtimeCommand"}, {"byte", 0xA0}});
      ASSERT_TRUE(settle([&] { return machine.coolant_shown_on('F'); }));
      break;
  }
  // A machine at rest is shown so by a report that came after what it did.
  if (!moves(c.shown)) {
    ASSERT_TRUE(settle([&] { return !machine.report_precedes_action(); }));
  }

  const std::size_t lines = fake->lines().size();
  const std::size_t realtime = realtime_mark();
  const std::size_t messages = outbound.messages(1).size();
  request(1, c.stop.request);
  const std::string action = c.stop.request.at("action");
  // The page in MQTT mode addresses the machine's screen. Where the serial
  // machine only has an output on at rest, a hold or a jog cancel would act
  // on nothing there (a hold would keep the idle machine from reading the
  // line that switches the output off): it goes to the screen's gateway as
  // the page meant it, and nothing reaches the serial device. A stop that
  // ends everything goes to the screen too, and the serial machine's
  // outputs go off with lines on the way, as a disconnect switches them off.
  const bool screen = c.gate == Gate::kMqttMode && !moves(c.shown);
  const std::string type = screen && action == "manualCommand" ? std::string("MACHINE_COMMAND_SENT")
                                                               : std::string(driver::api::spec(action).type);
  const json answer = answer_after(messages, type);
  // A stop taken by a route elsewhere is answered with another type.
  ASSERT_TRUE(answer.is_object()) << "no " << type << " answer; last: " << last(1).dump();

  // What the stop is expected to do on the serial machine.
  const bool holds = action == "pause" || action == "hold" || c.stop.request.value("byte", 0) == 0x21;
  const bool jog_cancel = action == "jogCancel" || c.stop.request.value("byte", 0) == 0x85;
  const bool resets = !holds && !jog_cancel;
  std::string status = "success";
  std::string refusal;
  std::vector<unsigned char> bytes;
  std::vector<std::string> off_lines;
  if (resets) {
    // A cancel of a machine at rest switches its outputs off with lines;
    // every other reset form, and a cancel of anything that moves, resets.
    if (action == "cancel" && !moves(c.shown)) {
      off_lines = {"M5", "M9"};
    } else {
      bytes = {0x18};
    }
  } else if (holds && action == "realtimeCommand") {
    // The realtime "!" goes out as written wherever GRBL holds on it (a job,
    // an idle machine); a jog ends with the jog cancel, as by the hold by
    // name; never during a homing cycle: GRBL does not hold one, and the
    // byte would only hold the machine once the cycle ended.
    if (c.shown == Shown::kHoming) {
      status = "error";
      refusal = kRealtimeRefused;
    } else if (c.shown == Shown::kJog) {
      bytes = {0x85};
    } else {
      bytes = {'!'};
    }
  } else if (holds) {
    // The feed hold by name holds a running job and ends a jog with the jog
    // cancel (a hold arriving once the jog ended would hold the idle
    // machine); a held job holds already, a homing cycle cannot be held,
    // and a machine at rest has nothing to hold.
    if (c.shown == Shown::kJob) {
      bytes = {'!'};
    } else if (c.shown == Shown::kJog) {
      bytes = {0x85};
    } else {
      status = "error";
      refusal = kCannotPause;
    }
  } else {
    bytes = {0x85};
  }

  if (screen) {
    // No screen is selected: its gateway refuses what it serves, and the
    // page's gate what it does not. A stop that switched the serial
    // machine's outputs off on the way did what it was asked, and is
    // answered so.
    status = resets ? "success" : "error";
    refusal.clear();
    bytes.clear();
    off_lines.clear();
    if (resets) off_lines = {"M5", "M9"};
    if (!resets && answer.contains("message")) {
      EXPECT_EQ(answer.value("message", ""), "Action is unsupported in MQTT mode") << answer.dump();
    }
  }
  EXPECT_EQ(answer.value("status", ""), status) << answer.dump();
  // The machine's refusals name their reason; a gate's or the MQTT
  // gateway's would not be the machine's.
  if (!screen && answer.value("status", "") == "error") {
    EXPECT_TRUE(answer["data"].is_object() && answer["data"].contains("message")) << answer.dump();
  }
  if (!refusal.empty()) {
    EXPECT_EQ(answer["data"].value("message", ""), refusal) << answer.dump();
  }
  if (!screen && type == "DEVICE_CONTROL_CARVE_CANCEL") {
    EXPECT_EQ(answer["data"].value("operation", ""), "carve.cancel") << answer.dump();
  }
  ASSERT_TRUE(settle([&] { return bytes_after(realtime).size() >= bytes.size(); }))
      << "device got " << bytes_after(realtime).size() << " bytes";
  run_a_while();
  std::vector<unsigned char> got = bytes_after(realtime);
  // A jog line answered only after the cancel started after it: it gets a
  // jog cancel of its own.
  if (bytes == std::vector<unsigned char>{0x85} && got.size() == 2 && got[1] == 0x85) got.pop_back();
  EXPECT_EQ(got, bytes);
  if (!off_lines.empty() || screen) {
    // The off lines go out once the lines before them are answered.
    settle([&] { return fake->lines_since(lines).size() >= off_lines.size(); });
    EXPECT_EQ(fake->lines_since(lines), off_lines);
  }
  if (resets) {
    // Whatever GRBL showed moving or on has stopped.
    EXPECT_TRUE(settle([&] { return device_at_rest(); })) << fake->status_report();
  }
  if (c.gate == Gate::kToolpathPending) {
    // The generation goes on: the cancel was the machine's.
    EXPECT_TRUE(impl().generations.at(scope).running);
    EXPECT_TRUE(recording_toolpath.cancelled.empty());
  }
}

std::vector<ShownCase> shown_cases() {
  const std::vector<Stop> stops = stop_forms();
  const std::pair<Shown, const char*> shown[] = {
      {Shown::kJob, "Job"},
      {Shown::kJog, "Jog"},
      {Shown::kHoming, "Homing"},
      {Shown::kHold, "Hold"},
      {Shown::kSpindleAction, "SpindleByAction"},
      {Shown::kSpindleTyped, "SpindleByTypedLine"},
      {Shown::kSpindleStored, "SpindleByStoredLine"},
      {Shown::kSpindleOverride, "SpindleByOverride"},
      {Shown::kFlood, "Flood"},
  };
  std::vector<ShownCase> cases;
  for (const auto& [state, state_name] : shown) {
    for (const Stop& stop : stops) {
      cases.push_back({std::string("MqttMode") + state_name + stop.name, Gate::kMqttMode, state, stop});
    }
    cases.push_back(
        {std::string("ToolpathPending") + state_name + "Cancel", Gate::kToolpathPending, state, stops[2]});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(GateByReport, ShownWorkStops, ::testing::ValuesIn(shown_cases()),
                         [](const ::testing::TestParamInfo<ShownCase>& info) { return info.param.name; });

// A page of the serial machine's owner asks for MQTT mode while the machine
// works. It stays on the serial link, so its "disconnect" is the serial one:
// the job ends and the machine stops as a serial disconnect stops it, and
// nothing more of the job reaches the device. Once the machine is let go the
// change is taken.
struct ModeChangeCase {
  std::string name;
  json request;      // the request that would put the page in MQTT mode
  std::string type;  // its answer's type
  bool job = false;  // a job runs; else the spindle is on at rest
};

void PrintTo(const ModeChangeCase& c, std::ostream* out) {
  *out << c.name;
}

class ModeChangeWhileWorking : public StopControlsBase,
                               public ::testing::WithParamInterface<ModeChangeCase> {};

TEST_P(ModeChangeWhileWorking, TheOwnersPageStaysOnTheSerialLinkAndItsDisconnectStopsTheMachine) {
  const ModeChangeCase& c = GetParam();
  build(true);
  FakeGrbl::Options options;
  options.move_time = 1s;
  ASSERT_NO_FATAL_FAILURE(connect_alice(options));
  ASSERT_NO_FATAL_FAILURE(start_work(1, c.job));

  std::size_t messages = outbound.messages(1).size();
  request(1, c.request);
  const json refused = answer_after(messages, c.type);
  EXPECT_EQ(refused.value("status", ""), "error") << refused.dump();
  EXPECT_EQ(refused["data"].value("message", ""),
            "The machine on the serial link is working; change the connection type once it rests")
      << refused.dump();
  EXPECT_EQ(impl().mqtt->connection_type(1), 1);
  EXPECT_EQ(impl().sessions.at(1).connection_type, 1);

  ASSERT_NO_FATAL_FAILURE(expect_serial_disconnect(c.job));

  // The machine let go, the page may leave the serial link.
  messages = outbound.messages(1).size();
  request(1, json{{"action", "changeConnectionType"}, {"connectionType", 3}});
  EXPECT_EQ(answer_after(messages, "DEVICE_CHANGE_CONNECTION_TYPE").value("code", ""), "21000002");
}

std::vector<ModeChangeCase> mode_change_cases() {
  const std::tuple<const char*, json, const char*> requests[] = {
      {"ChangeConnectionType", json{{"action", "changeConnectionType"}, {"connectionType", 3}},
       "DEVICE_CHANGE_CONNECTION_TYPE"},
      {"Registration",
       json{
           {"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 3}, {"deviceId", "dev-1"}},
       "DEVICE_REGISTER_USER_INFO"},
      {"SelectDevice", json{{"action", "selectDevice"}, {"deviceId", "dev-1"}}, "OTHER"},
  };
  std::vector<ModeChangeCase> cases;
  for (const auto& [name, request, type] : requests) {
    cases.push_back({std::string("Job") + name, request, type, true});
    cases.push_back({std::string("Spindle") + name, request, type, false});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryWayIntoMqttMode, ModeChangeWhileWorking,
                         ::testing::ValuesIn(mode_change_cases()),
                         [](const ::testing::TestParamInfo<ModeChangeCase>& info) {
                           return info.param.name;
                         });

// The owner's page went to MQTT mode while the machine rested; the owner's
// other page then starts work on the serial link. The MQTT page's
// "disconnect" is the serial machine's while it works: the job ends, the
// machine stops as a serial disconnect stops it and is let go. Where the
// serial machine rests with nothing on, the page only leaves its screen.
struct MqttDisconnectCase {
  const char* name;
  enum { kJob, kSpindle, kRest } work;
};

void PrintTo(const MqttDisconnectCase& c, std::ostream* out) {
  *out << c.name;
}

class MqttPageDisconnect : public StopControlsBase,
                           public ::testing::WithParamInterface<MqttDisconnectCase> {};

TEST_P(MqttPageDisconnect, LeavesTheSerialMachineWhileItWorks) {
  const MqttDisconnectCase& c = GetParam();
  build(true);
  FakeGrbl::Options options;
  options.move_time = 1s;
  ASSERT_NO_FATAL_FAILURE(connect_alice(options));
  ASSERT_TRUE(authenticate(2));
  request(2, json{{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 1}});
  ASSERT_TRUE(has(2, "DEVICE_REGISTER_USER_INFO", "21000001"));
  request(1, json{{"action", "changeConnectionType"}, {"connectionType", 3}});
  ASSERT_EQ(answer_after(0, "DEVICE_CHANGE_CONNECTION_TYPE").value("code", ""), "21000002");
  if (c.work != MqttDisconnectCase::kRest) {
    ASSERT_NO_FATAL_FAILURE(start_work(2, c.work == MqttDisconnectCase::kJob));
    ASSERT_NO_FATAL_FAILURE(expect_serial_disconnect(c.work == MqttDisconnectCase::kJob));
  } else {
    const std::size_t lines = fake->lines().size();
    const std::size_t realtime = realtime_mark();
    request(1, json{{"action", "disconnect"}});
    ASSERT_TRUE(settle([&] { return has(1, "DEVICE_STATUS_CHANGE", "22050002"); }));
    EXPECT_FALSE(has(1, "DEVICE_STATUS_CHANGE", "21000006"));
    EXPECT_EQ(impl().owner, "alice");
    EXPECT_TRUE(machine.connected());
    run_a_while();
    EXPECT_EQ(bytes_after(realtime), std::vector<unsigned char>{});
    EXPECT_EQ(fake->lines_since(lines), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(SerialWork, MqttPageDisconnect,
                         ::testing::Values(MqttDisconnectCase{"Job", MqttDisconnectCase::kJob},
                                           MqttDisconnectCase{"Spindle", MqttDisconnectCase::kSpindle},
                                           MqttDisconnectCase{"Rest", MqttDisconnectCase::kRest}),
                         [](const ::testing::TestParamInfo<MqttDisconnectCase>& info) {
                           return std::string(info.param.name);
                         });

// The page that asked a resume closes during the move back to the cut while
// the owner keeps another page: the resume ends as a hold ends it (nothing
// of the entry follows), and the remaining page learns why no job started.
TEST_F(StopControlsBase, AResumeWhosePageClosesEndsAndTheOwnersOtherPageIsTold) {
  build(true);
  FakeGrbl::Options options;
  options.move_time = 2s;
  ASSERT_NO_FATAL_FAILURE(connect_alice(options));
  ASSERT_TRUE(authenticate(2));
  request(2, json{{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 1}});
  ASSERT_TRUE(has(2, "DEVICE_REGISTER_USER_INFO", "21000001"));
  arm(store_resumable());
  request(1, json{{"action", "carve"}});
  ASSERT_TRUE(settle([&] { return moving_over_the_cut(); }));
  const std::size_t lines = fake->lines().size();
  const std::size_t realtime = realtime_mark();
  close_from_client(1);
  ASSERT_TRUE(settle([&] { return !impl().checkpoint_active() && bytes_after(realtime).size() >= 2; }));
  run_a_while();
  EXPECT_EQ(bytes_after(realtime), (std::vector<unsigned char>{'!', 0x18}));
  EXPECT_EQ(acting_lines_after(lines), std::vector<std::string>{});
  EXPECT_FALSE(impl().job && impl().job->running);
  EXPECT_EQ(impl().owner, "alice");
  const json told = answer_after(0, "DEVICE_CONTROL_CARVE", 2);
  EXPECT_EQ(told.value("status", ""), "error") << told.dump();
  EXPECT_EQ(told.value("code", ""), "23330001") << told.dump();
  EXPECT_EQ(told["data"].value("message", ""), "Resume client disconnected before streaming") << told.dump();
}

// A hold that never brings the move back to rest (GRBL stays in Hold:1)
// still ends the resume: the reset follows 10 s after the hold, not before,
// and nothing of the entry runs after the hold.
TEST_F(StopControlsBase, AHeldResumeThatNeverRestsIsResetTenSecondsAfterTheHold) {
  build(true);
  FakeGrbl::Options options;
  options.move_time = 2s;
  options.hold_decel_time = 600s;
  ASSERT_NO_FATAL_FAILURE(connect_alice(options));
  arm(store_resumable());
  request(1, json{{"action", "carve"}});
  ASSERT_TRUE(settle([&] { return moving_over_the_cut(); }));
  const std::size_t lines = fake->lines().size();
  const std::size_t realtime = realtime_mark();
  const auto held = now();
  request(1, json{{"action", "pause"}});
  ASSERT_TRUE(settle([&] {
    const auto& status = machine.snapshot().status;
    return status && status->state == "Hold:1";
  }));
  ASSERT_LT(now() - held, 9s);
  advance(held + 10s - 1ms - now());
  run_a_while_still();
  EXPECT_EQ(bytes_after(realtime), std::vector<unsigned char>{'!'});
  EXPECT_TRUE(impl().checkpoint_active());
  advance(1ms);
  ASSERT_TRUE(settle([&] { return bytes_after(realtime).size() >= 2 && !impl().checkpoint_active(); }));
  run_a_while();
  EXPECT_EQ(bytes_after(realtime), (std::vector<unsigned char>{'!', 0x18}));
  EXPECT_EQ(acting_lines_after(lines), std::vector<std::string>{});
  const json ended = answer_after(0, "DEVICE_CONTROL_CARVE");
  EXPECT_EQ(ended.value("status", ""), "error") << ended.dump();
  EXPECT_EQ(ended["data"].value("message", ""), kOwnerStop) << ended.dump();
}

// The MQTT transport's queue is shared by every page in MQTT mode. While it
// takes no message (full), another user's page in MQTT mode keeps sending
// device commands; the owner's stop of its serial job still goes to the
// device, and a new page still signs in: neither passes through that queue.
TEST_F(StopControlsBase, AFullMqttQueueNeverHoldsUpTheOwnersStopNorASignIn) {
  build(true);
  // The job's first move outlasts the test, so its stop finds it running
  // however long the other page's requests take.
  FakeGrbl::Options options;
  options.move_time = 600s;
  ASSERT_NO_FATAL_FAILURE(connect_alice(options));
  ASSERT_NO_FATAL_FAILURE(start_job("G1 X10 F100\nG1 X20 F100\nG1 X30 F100\n", "G1 X10 F100"));
  transport->refuse_publish = true;
  ASSERT_TRUE(authenticate(2, "token-b"));
  request(2, json{{"action", "registerUserInfo"}, {"userId", "bob"}, {"connectionType", 1}});
  ASSERT_TRUE(has(2, "DEVICE_REGISTER_USER_INFO", "21000001"));
  request(2, json{{"action", "changeConnectionType"}, {"connectionType", 3}});
  ASSERT_EQ(answer_after(0, "DEVICE_CHANGE_CONNECTION_TYPE", 2).value("code", ""), "21000002");
  for (const char* action : {"pause", "resume", "jogCancel", "softReset"}) {
    request(2, json{{"action", action}});
  }

  const std::size_t realtime = realtime_mark();
  const std::size_t messages = outbound.messages(1).size();
  request(1, json{{"action", "pause"}});
  const json paused = answer_after(messages, "DEVICE_CONTROL_CARVE_PAUSE");
  EXPECT_EQ(paused.value("status", ""), "success") << paused.dump();
  ASSERT_TRUE(fake->wait_for_realtime('!', 10s));
  EXPECT_EQ(bytes_after(realtime), std::vector<unsigned char>{'!'});
  EXPECT_TRUE(authenticate(3, "token-c"));
}

}  // namespace
}  // namespace plintera::testing
