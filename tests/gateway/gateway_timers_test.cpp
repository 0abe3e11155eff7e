// The gateway's own clockwork: heartbeat, orphaned toolpath work and the
// generation limit, the loss of the machine link, the release of an idle
// machine when a session is pruned, and the shut-down.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Generation = driver::DriverWebSocketGateway::Impl::Generation;
using Job = driver::DriverWebSocketGateway::Impl::Job;

class GatewayTimers : public GatewayFixture {
 protected:
  std::size_t pings(std::uint64_t client) {
    std::size_t n = 0;
    for (const auto& t : outbound.texts(client)) n += t == "ping" ? 1 : 0;
    return n;
  }
  // A running, submitted generation of the client's scope.
  Generation& running_generation(std::uint64_t client, std::uint64_t id = 7) {
    Generation& g = impl().generations[impl().sessions.at(client).scope];
    g.id = id;
    g.kind = "svg";
    g.file_id = "part";
    g.running = true;
    g.submitted = true;
    g.started = now();
    return g;
  }
  std::size_t disconnected_events(std::uint64_t client) {
    std::size_t n = 0;
    for (const auto& m : outbound.of_type(client, "DEVICE_STATUS_CHANGE"))
      n += m["code"] == "21000006" ? 1 : 0;
    return n;
  }
  // A machine the owner's client 1 connected, whose moves and homing cycle
  // each take a minute, with a small program uploaded for the frame.
  void connect_owner_slow() {
    FakeGrbl::Options options;
    options.move_time = 60s;
    options.homing_time = 60s;
    fake = std::make_unique<FakeGrbl>(options);
    connect_owner(1, "alice");
    ASSERT_TRUE(machine_state("Idle"));
    binary(1, std::string(1, '\x01') + "G1 X10 Y10 F100\nG1 X20 Y5 F100\n");
  }
  // Every motion the owner can start from a page, with the state the device
  // reports while it runs.
  struct OwnerMotion {
    const char* name;
    json request;
    const char* state;
  };
  static std::vector<OwnerMotion> owner_motions() {
    return {
        {"frame", {{"action", "frame"}}, "Run"},
        {"probe", {{"action", "zProbe"}, {"maxTravel", 10}, {"plateThickness", 1}}, "Run"},
        {"homing", {{"action", "home"}}, "Home"},
        {"jog", {{"action", "jog"}, {"direction", "X"}, {"size", 50}, {"feedRate", 100}}, "Jog"},
        {"manual line", {{"action", "mdi"}, {"command", "G1 X50 F100"}}, "Run"},
    };
  }
  // Waits until the device reports `state`, whatever the receive buffer
  // holds (a probe's or a homing cycle's line is answered only at its end).
  bool device_reports(const std::string& state) {
    return settle([&] {
      const auto& status = machine.snapshot().status;
      return status && status->state.substr(0, status->state.find(':')) == state;
    });
  }
  // Where the first record of `kind` for `client` stands in the outbound
  // order (a text frame of the given type, or the close).
  std::size_t position(std::uint64_t client, OutboundRecord::Kind kind, const std::string& type = "") const {
    for (std::size_t i = 0; i < outbound.records.size(); ++i) {
      const OutboundRecord& r = outbound.records[i];
      if (r.client != client || r.kind != kind) continue;
      if (type.empty() || json::parse(r.payload, nullptr, false).value("type", "") == type) return i;
    }
    return outbound.records.size();
  }
};

TEST_F(GatewayTimers, SilentClientIsPingedThreeTimesThenClosed) {
  ASSERT_TRUE(authenticate(1));
  advance(10s - 1ns);
  tick();
  EXPECT_EQ(pings(1), 0u);
  advance(1ns);
  tick();
  EXPECT_EQ(pings(1), 1u);
  for (int interval = 2; interval <= 3; ++interval) {
    advance(10s);
    tick();
    EXPECT_EQ(pings(1), static_cast<std::size_t>(interval));
    EXPECT_FALSE(outbound.close_of(1));
  }
  advance(10s);
  tick();
  ASSERT_TRUE(outbound.close_of(1));
  EXPECT_EQ(outbound.close_of(1)->payload, "Heartbeat timeout");
  EXPECT_EQ(outbound.close_of(1)->code, 1008);
  EXPECT_TRUE(impl().sessions.empty());
}

TEST_F(GatewayTimers, AnyFrameRestartsTheHeartbeat) {
  ASSERT_TRUE(authenticate(1));
  for (int i = 0; i < 3; ++i) {
    advance(10s + 1ns);
    tick();
  }
  ASSERT_EQ(pings(1), 3u);
  advance(5s);
  text(1, "pong");
  advance(10s);
  tick();
  EXPECT_FALSE(outbound.close_of(1));
  EXPECT_EQ(impl().sessions.at(1).missed_pings, 0u);
  advance(1ns);
  tick();
  EXPECT_EQ(pings(1), 4u);
  EXPECT_FALSE(outbound.close_of(1));
}

// The host stops stepping the gateway every 5 ms only while it is at rest: a
// session, a scope within its reconnect grace, a generation still running and
// a machine link each keep the cadence; a shut-down gateway needs none.
TEST_F(GatewayTimers, AtRestOnlyWithoutSessionGraceGenerationOrMachineLink) {
  RecordingToolpath service;
  toolpath = &service;
  EXPECT_TRUE(gateway().at_rest());
  open(1);
  EXPECT_FALSE(gateway().at_rest());
  ASSERT_TRUE(authenticate(1, "token-a"));
  const std::string scope = impl().sessions.at(1).scope;
  running_generation(1);
  close_from_client(1);
  tick();
  EXPECT_FALSE(gateway().at_rest());  // the scope may still come back
  advance(15s);
  tick();
  ASSERT_TRUE(impl().orphaned_scopes.empty());
  EXPECT_FALSE(gateway().at_rest());  // the cancelled generation awaits its answer
  service.events.push_back(driver::ToolpathEvent{7, driver::kToolpathSucceeded, 100, "", {}, "", ""});
  tick();
  ASSERT_FALSE(impl().generations.at(scope).running);
  EXPECT_TRUE(gateway().at_rest());

  connect_fake_machine();
  EXPECT_FALSE(gateway().at_rest());
  gateway().shutdown(now());
  EXPECT_TRUE(gateway().at_rest());
}

TEST_F(GatewayTimers, OrphanedGenerationIsCancelledAfterFifteenSecondsUnlessTheScopeReturns) {
  RecordingToolpath service;
  toolpath = &service;
  ASSERT_TRUE(authenticate(1, "token-a"));
  const std::string scope = impl().sessions.at(1).scope;
  running_generation(1);
  close_from_client(1);
  ASSERT_TRUE(impl().orphaned_scopes.count(scope));
  // Back within 15 seconds with the same token: the work goes on.
  advance(14s);
  ASSERT_TRUE(authenticate(2, "token-a"));
  tick();
  EXPECT_FALSE(impl().orphaned_scopes.count(scope));
  EXPECT_TRUE(service.cancelled.empty());

  close_from_client(2);
  advance(15s - 1ns);
  tick();
  EXPECT_TRUE(service.cancelled.empty());
  advance(1ns);
  tick();
  EXPECT_EQ(service.cancelled, (std::vector<std::uint64_t>{7}));
  EXPECT_TRUE(impl().generations.at(scope).cancelling);
  EXPECT_TRUE(impl().orphaned_scopes.empty());
  // A late success is a failure now.
  service.events.push_back(driver::ToolpathEvent{7, driver::kToolpathSucceeded, 100, "", {}, "", ""});
  tick();
  EXPECT_FALSE(impl().generations.at(scope).running);
  EXPECT_EQ(impl().generations.at(scope).error, "网页断开后已停止接收刀路结果");
}

TEST_F(GatewayTimers, UnsubmittedOrphanFailsAtOnceAndRefusedRequestsAreOfferedAgain) {
  RecordingToolpath service;
  service.accept = false;
  toolpath = &service;
  ASSERT_TRUE(authenticate(1));
  const std::string scope = impl().sessions.at(1).scope;
  Generation& g = running_generation(1, 9);
  g.submitted = false;
  g.pending_request = driver::ToolpathRequest{};
  g.pending_request->id = 9;
  tick();
  EXPECT_FALSE(impl().generations.at(scope).submitted);
  service.accept = true;
  tick();
  EXPECT_TRUE(impl().generations.at(scope).submitted);
  EXPECT_FALSE(impl().generations.at(scope).pending_request);
  EXPECT_EQ(service.submitted, (std::vector<std::uint64_t>{9}));

  impl().generations.at(scope).submitted = false;
  close_from_client(1);
  advance(15s);
  tick();
  EXPECT_TRUE(service.cancelled.empty());
  EXPECT_EQ(impl().generations.at(scope).error, "网页断开超过 15 秒，刀路任务已取消");
}

TEST_F(GatewayTimers, GenerationLimitAndProgressNeverGoesBack) {
  RecordingToolpath service;
  toolpath = &service;
  ASSERT_TRUE(authenticate(1));
  const std::string scope = impl().sessions.at(1).scope;
  running_generation(1, 3);
  service.events.push_back(
      driver::ToolpathEvent{3, driver::kToolpathProgress, 120, "busy", {}, "", R"({"ahead":2})"});
  tick();
  EXPECT_EQ(impl().generations.at(scope).progress, 99);
  EXPECT_EQ(impl().generations.at(scope).queue, json({{"ahead", 2}}));
  EXPECT_EQ(outbound.of_type(1, "CNC_STAGE").back()["data"]["message"], "busy");
  service.events.push_back(driver::ToolpathEvent{3, driver::kToolpathProgress, 40, "", {}, "", ""});
  tick();
  EXPECT_EQ(impl().generations.at(scope).progress, 99);

  advance(30min);
  text(1, "pong");
  tick();
  EXPECT_TRUE(impl().generations.at(scope).running);
  advance(1ns);
  tick();
  EXPECT_EQ(service.cancelled, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(impl().generations.at(scope).error, "刀路生成及排队超过 30 分钟，请稍后重新生成");
}

TEST_F(GatewayTimers, IdleChunkedUploadTimesOutAfterSixtySeconds) {
  ASSERT_TRUE(authenticate(1));
  const std::string scope = impl().sessions.at(1).scope;
  auto& assembly = impl().assemblies[scope];
  assembly.kind = 2;
  assembly.file_id = "logo";
  assembly.trace_id = std::string(32, 'a');
  assembly.last_activity = now();
  assembly.upload_start = now() - 2s;
  advance(60s);
  text(1, "pong");
  tick();
  EXPECT_TRUE(impl().assemblies.count(scope));
  advance(1ns);
  tick();
  EXPECT_FALSE(impl().assemblies.count(scope));
  const auto errors = outbound.of_type(1, "DEVICE_CONTROL_HANDLE_SVG");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "23130001");
  EXPECT_EQ(errors[0]["data"]["trace"]["failedStage"], "browserUpload");
  EXPECT_EQ(errors[0]["data"]["trace"]["durationsMs"]["browserUpload"], 62000);
}

TEST_F(GatewayTimers, LostMachineLinkIsPublishedOnce) {
  register_user(1, "alice");
  connect_fake_machine();
  impl().owner = "alice";
  fake->drop_link();
  ASSERT_TRUE(tick_until([&] { return disconnected_events(1) > 0; }));
  tick();
  tick();
  EXPECT_EQ(disconnected_events(1), 1u);
  // The machine step's own status events share the type; the loss has its own code.
  json event;
  for (const auto& m : outbound.of_type(1, "DEVICE_STATUS_CHANGE"))
    if (m["code"] == "21000006") event = m;
  EXPECT_EQ(event["data"], json({{"status", "DISCONNECTED"},
                                 {"state", "DISCONNECTED"},
                                 {"isConnected", false},
                                 {"connectionType", 1},
                                 {"connectionInfo", fake->slave_path()},
                                 {"positionData", json::object()}}));
  EXPECT_EQ(event["isConnected"], false);
  EXPECT_TRUE(impl().owner.empty());
  EXPECT_FALSE(impl().machine_link_open);
}

// Only the departure of the owner's last registered session releases the
// machine: any web page can open the socket and close it again, and another
// user or the owner's other tab may be watching.
TEST_F(GatewayTimers, TheOwnersLastTabReleasesAnIdleMachine) {
  register_user(1, "alice");
  register_user(2, "alice");
  register_user(6, "bob", "token-b");
  register_user(7, "bob", "token-b");
  connect_fake_machine();
  impl().owner = "alice";
  open(3);                             // never authenticates
  open(4, "https://evil.example");     // refused Origin
  ASSERT_TRUE(authenticate(5, "t5"));  // authenticated, not registered
  ASSERT_TRUE(tick_until([&] { return !impl().machine_active(); }));
  for (const std::uint64_t client : {3u, 5u, 7u, 2u}) {
    close_from_client(client);
    tick();
    EXPECT_TRUE(machine.native()->IsConnected()) << "after closing " << client;
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(impl().owner, "alice");
  }

  close_from_client(1);
  EXPECT_FALSE(machine.native()->IsConnected());
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(impl().machine_link_open);
  EXPECT_TRUE(impl().owner.empty());
  ASSERT_EQ(disconnected_events(6), 1u);
  EXPECT_EQ(outbound.of_type(6, "DEVICE_STATUS_CHANGE").back()["data"],
            json({{"isConnected", false}, {"state", "DISCONNECTED"}, {"status", "DISCONNECTED"}}));
}

TEST_F(GatewayTimers, BusyMachineIsNotReleased) {
  register_user(1, "alice");
  register_user(2, "alice");
  register_user(3, "alice");
  connect_fake_machine();
  Job job;
  job.owner = "alice";
  job.running = true;
  impl().job = job;
  close_from_client(2);
  EXPECT_TRUE(machine.native()->IsConnected());
  impl().job->running = false;
  // An unlock in progress is busy as well.
  fake->set_state("Alarm");
  ASSERT_TRUE(tick_until([&] { return impl().machine_controls.availability().unlock; }));
  ASSERT_TRUE(impl().machine_controls.unlock(now()));
  ASSERT_TRUE(machine.unlocking());
  close_from_client(3);
  EXPECT_TRUE(machine.native()->IsConnected());
  EXPECT_EQ(disconnects, 0);
}

TEST_F(GatewayTimers, ShutdownClosesEverySessionOnce) {
  ASSERT_TRUE(authenticate(1));
  open(2);
  outbound.failing_close = true;
  gateway().shutdown(now());
  gateway().shutdown(now());
  for (std::uint64_t client : {1u, 2u}) {
    std::size_t closes = 0;
    for (const auto& r : outbound.records)
      if (r.client == client && r.kind == OutboundRecord::Kind::close) {
        ++closes;
        EXPECT_EQ(r.code, 1008);
        EXPECT_EQ(r.payload, "Driver shutting down");
      }
    EXPECT_EQ(closes, 1u);
  }
  EXPECT_TRUE(impl().sessions.empty());
  EXPECT_TRUE(impl().stopped);
  const auto before = outbound.records.size();
  open(3);
  tick();
  EXPECT_EQ(outbound.records.size(), before);
  EXPECT_TRUE(impl().sessions.empty());
}

// The owner's last tab leaving while the machine moves for a jog or a manual
// line the firmware already took: the release stops the machine before the
// port closes, as the disconnect action does; the port closed alone would
// leave it moving with nobody connected.
TEST_F(GatewayTimers, ReleasingAMovingMachineStopsItFirst) {
  const struct {
    json request;
    const char* state;
  } cases[] = {
      {{{"action", "jog"}, {"direction", "X"}, {"size", 50}, {"feedRate", 100}}, "Jog"},
      {{{"action", "mdi"}, {"command", "G1 X50 F100"}}, "Run"},
  };
  std::uint64_t owner = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    connect_owner_moving(60s, owner, "alice");
    register_user(owner + 10, "bob", "token-b");
    request(owner, c.request);
    ASSERT_TRUE(machine_state(c.state));
    close_from_client(owner);
    // The release may wait for the machine layer to see the jog's reply:
    // the loop keeps ticking until the stop went out.
    EXPECT_TRUE(settle([&] {
      for (const auto& r : fake->realtime()) {
        if (r.byte == 0x18) return true;
      }
      return false;
    }));
    EXPECT_FALSE(machine.native()->IsConnected());
    EXPECT_TRUE(impl().owner.empty());
    EXPECT_EQ(disconnected_events(owner + 10), 1u);
    ++owner;
  }
}

// Whatever the driver set moving for the owner stops at once when the
// owner's only page closes: a frame or a probe traces on for minutes, a
// homing cycle until the firmware ends it, and the machine stays owned
// meanwhile. The stop reaches the device on the open link, and the machine
// is free for another user.
TEST_F(GatewayTimers, TheOwnersLastPageClosingStopsEveryMotionItStarted) {
  // (A jog and a manual line: ReleasingAMovingMachineStopsItFirst.)
  const auto motions = owner_motions();
  for (const auto& motion : std::vector<OwnerMotion>(motions.begin(), motions.begin() + 3)) {
    SCOPED_TRACE(motion.name);
    connect_owner_slow();
    register_user(2, "bob", "token-b");
    request(1, motion.request);
    ASSERT_TRUE(device_reports(motion.state));
    close_from_client(1);
    EXPECT_TRUE(settle([&] { return !machine.native()->IsConnected(); }));
    EXPECT_TRUE(fake->wait_for_realtime(0x18, 10s));  // written before the port closed
    EXPECT_TRUE(impl().owner.empty());
    EXPECT_EQ(disconnected_events(2), 1u);

    fake = std::make_unique<FakeGrbl>();
    request(2, json{{"action", "connect"}, {"port", fake->slave_path()}});
    EXPECT_TRUE(settle([&] { return has(2, "DEVICE_STATUS_CHANGE", "21000005"); }));
    EXPECT_EQ(impl().owner, "bob");
    request(2, json{{"action", "disconnect"}});
    ASSERT_FALSE(machine.native()->IsConnected());
    close_from_client(2);
    outbound.records.clear();
  }
}

// A machine that was busy when its owner's last tab left is released once it
// is idle: after the job, or after the start-up queries of a connect. An
// owner who comes back before then keeps it.
TEST_F(GatewayTimers, BusyMachineOfAnOwnerWhoLeftIsReleasedOnceIdle) {
  connect_owner_moving(20ms, 1, "alice");
  register_user(6, "bob", "token-b");
  start_tracked_job();
  close_from_client(1);
  register_user(2, "alice");  // back before the job ends
  ASSERT_TRUE(settle([&] { return !impl().job->running && !impl().machine_active(); }));
  for (int i = 0; i < 10; ++i) {
    advance(5ms);
    tick();
  }
  EXPECT_TRUE(machine.native()->IsConnected());
  EXPECT_EQ(impl().owner, "alice");

  start_tracked_job();
  close_from_client(2);
  EXPECT_TRUE(machine.native()->IsConnected());  // busy: the job runs on
  EXPECT_EQ(disconnected_events(6), 0u);
  ASSERT_TRUE(settle([&] { return !machine.native()->IsConnected(); }));
  EXPECT_TRUE(impl().owner.empty());
  EXPECT_FALSE(impl().machine_link_open);
  EXPECT_EQ(disconnected_events(6), 1u);
  for (const auto& r : fake->realtime()) EXPECT_NE(r.byte, 0x18);  // it had stopped by itself

  // The tab closes while the start-up queries of its connect still wait for
  // their answers.
  register_user(3, "alice");
  fake = std::make_unique<FakeGrbl>();
  fake->hold_answers(true);
  request(3, json{{"action", "connect"}, {"port", fake->slave_path()}});
  ASSERT_EQ(impl().owner, "alice");
  ASSERT_TRUE(settle([&] { return impl().machine_active(); }));
  close_from_client(3);
  EXPECT_TRUE(machine.native()->IsConnected());
  fake->hold_answers(false);
  ASSERT_TRUE(settle([&] { return !machine.native()->IsConnected(); }));
  EXPECT_TRUE(impl().owner.empty());
  EXPECT_EQ(disconnected_events(6), 2u);
}

// A held job keeps its machine for its owner, but not its spindle: when the
// owner's last page closes, the spindle stop goes out once, and only to a
// held job whose spindle turns. An owner who comes back is told, resumes
// (the firmware restores the spindle first) and the job completes.
class HeldSpindle : public GatewayTimers {
 protected:
  // Client 1 ("alice") streams `program` as job "task-1" on a device whose
  // moves take 300 ms; client 2 is "bob".
  void start_job(const std::string& program, bool pause) {
    connect_owner_moving(300ms);
    register_user(2, "bob", "token-b");
    const auto path = tasks.path() / "spindle.gc";
    std::ofstream(path) << program;
    ASSERT_TRUE(impl().machine_controls.load_program_file(path));
    ASSERT_TRUE(impl().machine_controls.start(now()));
    ASSERT_TRUE(fake->wait_for_line("G1 X10 F100", 10s));
    Job job;
    job.owner = "alice";
    job.task_id = "task-1";
    job.running = true;
    impl().job = job;
    if (pause) {
      request(1, json{{"action", "pause"}});
      ASSERT_TRUE(fake->wait_for_state("Hold:0", 10s));
    }
  }
  std::size_t spindle_stops() const {
    std::size_t n = 0;
    for (const auto& r : fake->realtime()) n += r.byte == 0x9E ? 1 : 0;
    return n;
  }
  // Ticks for 100 ms of manual time.
  void run_a_while() {
    for (int i = 0; i < 20; ++i) {
      advance(5ms);
      tick();
      std::this_thread::sleep_for(1ms);
    }
  }
  // The driver's own notices (the firmware's messages carry "rawMessage").
  std::vector<json> notices(std::uint64_t client) const {
    std::vector<json> found;
    for (const auto& m : outbound.of_type(client, "MACHINE_MESSAGE_INFO")) {
      if (m["data"].contains("message")) found.push_back(m);
    }
    return found;
  }
  static constexpr const char* kSpindleJob = "M3 S800\nG1 X10 F100\nG1 X20 F100\nG1 X30 F100\nM5\n";
};

TEST_F(HeldSpindle, StoppedOnceWhenTheOwnerLeavesAndRestoredByTheOwnersResume) {
  start_job(kSpindleJob, true);
  ASSERT_NE(fake->status_report().find("FS:0,800"), std::string::npos) << fake->status_report();
  close_from_client(1);
  ASSERT_TRUE(settle([&] { return spindle_stops() == 1; }));
  run_a_while();
  EXPECT_EQ(spindle_stops(), 1u);
  EXPECT_NE(fake->status_report().find("FS:0,0"), std::string::npos) << fake->status_report();
  EXPECT_EQ(fake->state(), "Hold:0");
  // The machine and the job stay the owner's.
  EXPECT_TRUE(machine.native()->IsConnected());
  EXPECT_EQ(impl().owner, "alice");
  EXPECT_TRUE(impl().job->running);
  EXPECT_EQ(disconnected_events(2), 0u);

  ASSERT_TRUE(authenticate(3));
  request(3, json{{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 1}});
  const auto told = notices(3);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["status"], "event");
  EXPECT_EQ(told[0]["code"], "22050010");
  EXPECT_EQ(told[0]["data"]["message"],
            "The spindle was stopped while the paused job had no open page; resuming the job restarts it");
  EXPECT_TRUE(notices(2).empty());
  // Told once: another page of the owner hears nothing of it.
  ASSERT_TRUE(authenticate(4));
  request(4, json{{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 1}});
  EXPECT_TRUE(notices(4).empty());

  request(3, json{{"action", "resume"}});
  EXPECT_TRUE(settle([&] { return impl().job->completed; }));
  EXPECT_EQ(spindle_stops(), 1u);
  EXPECT_TRUE(machine.native()->IsConnected());
  EXPECT_EQ(impl().owner, "alice");
}

TEST_F(HeldSpindle, NothingIsSentToARunningJobOrASpindleAtRest) {
  const struct {
    const char* name;
    const char* program;
    bool pause;
  } cases[] = {
      {"held, spindle off", "G1 X10 F100\nG1 X20 F100\nG1 X30 F100\n", true},
      {"running, spindle on", kSpindleJob, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_job(c.program, c.pause);
    close_from_client(1);
    run_a_while();
    EXPECT_EQ(spindle_stops(), 0u);
    if (!c.pause) {
      // The job runs on to its end; then the machine is released.
      EXPECT_TRUE(settle([&] { return !machine.native()->IsConnected(); }));
      EXPECT_EQ(spindle_stops(), 0u);
    }
    gateway().shutdown(now());
    gateway_.reset();
    if (machine.native()->IsConnected()) machine.native()->Disconnect();
    outbound.records.clear();
  }
}

// Shut-down stops every motion the owner started, as it stops a job.
TEST_F(GatewayTimers, ShutdownStopsEveryMotionTheOwnerStarted) {
  for (const auto& motion : owner_motions()) {
    SCOPED_TRACE(motion.name);
    gateway_.reset();
    if (machine.native()->IsConnected()) machine.native()->Disconnect();
    outbound.records.clear();
    connect_owner_slow();
    request(1, motion.request);
    ASSERT_TRUE(device_reports(motion.state));
    gateway().shutdown(now());
    EXPECT_TRUE(fake->wait_for_realtime(0x18, 10s));
  }
}

TEST_F(GatewayTimers, ShutdownDuringAJobTellsItsTabsBeforeClosingThem) {
  connect_owner_moving(60s);
  register_user(2, "alice");
  start_tracked_job();
  gateway().shutdown(now());
  for (const std::uint64_t client : {1u, 2u}) {
    SCOPED_TRACE(client);
    const auto errors = outbound.of_type(client, "CARVE_ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["data"]["message"], "Driver shutting down");
    EXPECT_EQ(errors[0]["data"]["taskId"], "task-1");
    EXPECT_LT(position(client, OutboundRecord::Kind::text, "CARVE_ERROR"),
              position(client, OutboundRecord::Kind::close));
  }
  EXPECT_FALSE(impl().job->running);
  EXPECT_TRUE(fake->wait_for_realtime(0x18, 10s));
}

}  // namespace
}  // namespace plintera::testing
