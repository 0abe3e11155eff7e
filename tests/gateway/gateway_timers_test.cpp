// The gateway's own clockwork: heartbeat, orphaned toolpath work and the
// generation limit, the loss of the machine link, the release of an idle
// machine when a session is pruned, and the shut-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller_fixture.h"
#include "gateway_fixture.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Generation = driver::DriverWebSocketGateway::Impl::Generation;
using Job = driver::DriverWebSocketGateway::Impl::Job;

class GatewayTimers : public GatewayFixture {
 protected:
  using GatewayFixture::GatewayFixture;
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
      return status && status->state.substr(0, status->state.find(':')) == state &&
             fake->status_report().starts_with("<" + state);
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

// A page whose upload is still arriving (over a slow link, or refused for
// the receive memory and read to its end) answers the "ping" only after its
// upload; its bytes arriving keep it from counting as silent.
TEST_F(GatewayTimers, AnUploadStillArrivingIsNotSilent) {
  ASSERT_TRUE(authenticate(1));
  for (int second = 0; second < 120; second += 5) {
    advance(5s);
    handle(progress_event(1));
    tick();
  }
  EXPECT_EQ(pings(1), 0u);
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

// Another user fills every table the gateway shares between users: the
// sessions, the registered user ids, the queue of a session whose token is
// being checked. Each time only that user's own tabs are refused or closed;
// the owner's tab stays open and the owner keeps the machine.
TEST_F(GatewayTimers, AnotherUserFillingSharedTablesLeavesTheOwnerAndTheMachine) {
  // The token check of "token-slow" waits until the test lets it go.
  std::promise<void> gate;
  const std::shared_future<void> opened = gate.get_future().share();
  validator = [opened](const std::string& token) {
    if (token == "token-slow") opened.wait();
    return true;
  };
  struct Release {
    std::promise<void>& gate;
    ~Release() { gate.set_value(); }
  } release{gate};

  connect_owner(1, "alice");
  const auto owner_untouched = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_FALSE(outbound.close_of(1).has_value());
    EXPECT_EQ(impl().owner, "alice");
    EXPECT_TRUE(machine.native()->IsConnected());
    EXPECT_EQ(disconnects, 0);
  };
  const auto refusal = [&](std::uint64_t client) {
    const auto closed = outbound.close_of(client);
    return closed ? std::to_string(closed->code) + " " + closed->payload : std::string();
  };
  const auto registration = [&](std::uint64_t client, const std::string& user) {
    request(client, json{{"action", "registerUserInfo"}, {"userId", user}});
    const json answer = outbound.of_type(client, "DEVICE_REGISTER_USER_INFO").back();
    return answer["code"] == "21000001" ? std::string("registered") : answer["message"].get<std::string>();
  };

  // Sessions: the other user's tabs up to the limit, four to a token, each
  // registering a user id while the connection slots allow (all but the
  // owner's), the rest not yet authenticated; one tab more is refused.
  std::uint64_t client = 100;
  for (; client < 100 + driver::kWebSocketMaxClients - Impl::kOwnerSlots; ++client) {
    ASSERT_TRUE(authenticate(client, "token-b" + std::to_string((client - 100) / 4)));
    ASSERT_EQ(registration(client, "bob-" + std::to_string(client)), "registered");
  }
  for (; impl().sessions.size() < driver::DriverWebSocketGateway::Impl::kMaxSessions; ++client) open(client);
  open(client);
  EXPECT_EQ(refusal(client), "1008 Session capacity reached");
  owner_untouched("a refused tab");
  // User ids: a fifth one of a token is refused; the owner registers again.
  close_from_client(103);
  ASSERT_TRUE(authenticate(300, "token-b0"));
  EXPECT_EQ(registration(300, "bob-300"), "User registration capacity reached");
  EXPECT_EQ(registration(1, "alice"), "registered");
  // The other user asking for the machine is refused, and the going of all
  // their tabs releases nothing.
  request(100, json{{"action", "connect"}, {"port", fake->slave_path()}});
  EXPECT_EQ(outbound.of_type(100, "DEVICE_CONNECT").back()["message"], "Device is owned by another user");
  owner_untouched("the other user's registrations");
  for (const auto& [tab, session] : std::map(impl().sessions)) {
    if (tab != 1) close_from_client(tab);
  }
  tick();
  owner_untouched("the other user's tabs closed");

  // A tab whose token check is pending overflows its own queue only.
  open(200);
  request(200, json{{"type", "auth"}, {"token", "token-slow"}});
  for (int i = 0; i < 33; ++i) request(200, json{{"action", "getStatus"}});
  EXPECT_EQ(refusal(200), "1008 Authentication queue overflow");
  tick();
  owner_untouched("an authentication queue overflow");

  // The receive memory others hold: the owner's upload that did not fit is
  // answered, and the page stays open and keeps the machine.
  driver::WebSocketEvent refused;
  refused.kind = driver::WebSocketEvent::Kind::refused;
  refused.client_id = 1;
  refused.payload = std::string(driver::kWebSocketMemoryRefusal);
  handle(refused);
  tick();
  const json answer = outbound.of_type(1, "OTHER").back();
  EXPECT_EQ(answer["code"], "20010001");
  EXPECT_EQ(answer["data"]["message"], std::string(driver::kWebSocketMemoryRefusal));
  owner_untouched("a message refused for the receive memory");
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
    ASSERT_TRUE(fake->wait_for_state(c.state, 10s));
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

    ASSERT_TRUE(settle([&] { return !machine.native()->IsReleasing(); }));
    fake = std::make_unique<FakeGrbl>();
    request(2, json{{"action", "connect"}, {"port", fake->slave_path()}});
    EXPECT_TRUE(settle([&] { return has(2, "DEVICE_STATUS_CHANGE", "21000005"); }));
    EXPECT_EQ(impl().owner, "bob");
    request(2, json{{"action", "disconnect"}});
    ASSERT_FALSE(machine.native()->IsConnected());
    ASSERT_TRUE(settle([&] { return !machine.native()->IsReleasing(); }));
    close_from_client(2);
    outbound.records.clear();
  }
}

// A machine that was busy when its owner's last tab left is released once it
// is idle after the job. An owner who comes back before then keeps it. The
// driver's own start-up queries of a connect are no such work: GRBL answers
// them only once its stored start-up lines have run, and the release does
// not wait for them.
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
  // their answers: released at once, without a reset.
  register_user(3, "alice");
  ASSERT_TRUE(settle([&] { return !machine.native()->IsReleasing(); }));
  fake = std::make_unique<FakeGrbl>();
  fake->hold_answers(true);
  request(3, json{{"action", "connect"}, {"port", fake->slave_path()}});
  ASSERT_EQ(impl().owner, "alice");
  ASSERT_TRUE(settle([&] { return machine.startup_query_pending(); }));
  close_from_client(3);
  EXPECT_FALSE(machine.native()->IsConnected());
  EXPECT_TRUE(impl().owner.empty());
  EXPECT_EQ(disconnected_events(6), 2u);
  fake->hold_answers(false);
  ASSERT_TRUE(settle([&] { return !machine.native()->IsReleasing(); }));
  for (const auto& r : fake->realtime()) EXPECT_NE(r.byte, 0x18);
}

// A held job keeps its machine for its owner, but not its spindle: when the
// owner's last page closes, the spindle stop goes out once, and only to a
// held job whose spindle turns. An owner who comes back is told, resumes
// (the firmware restores the spindle first) and the job completes.
class HeldSpindle : public GatewayTimers {
 protected:
  // The controller polls on the manual clock: a test that needs many
  // reports moves the clock a poll on for each.
  HeldSpindle() : GatewayTimers(true) {}

  // Client 1 ("alice") streams `program` as job "task-1" on a device whose
  // moves take 300 ms; client 2 is "bob".
  // `options`: the device's build (its move time is set here).
  void start_job(const std::string& program, bool pause, FakeGrbl::Options options = {}) {
    options.move_time = 300ms;
    fake = std::make_unique<FakeGrbl>(options);
    connect_owner(1, "alice");
    ASSERT_TRUE(machine_state("Idle"));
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
      // The guards of the spindle stop look at the driver's reports (the
      // pause itself sets the state text "Hold" before any report).
      ASSERT_TRUE(driver_reports_hold());
    }
  }
  bool driver_reports_hold() {
    return settle([&] {
      const auto& status = machine.snapshot().status;
      return status && status->state == "Hold:0";
    });
  }
  std::size_t spindle_stops() const { return bytes_sent(0x9E); }
  std::size_t bytes_sent(unsigned char byte) const {
    std::size_t n = 0;
    for (const auto& r : fake->realtime()) n += r.byte == byte ? 1 : 0;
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

// The stop goes out once per hold: the owner who comes back, resumes, holds
// the job again and leaves again has it stopped again.
TEST_F(HeldSpindle, StoppedAgainInTheNextHoldAfterTheOwnerResumed) {
  start_job("M3 S800\nG1 X10 F100\nG1 X20 F100\nG1 X30 F100\nG1 X40 F100\nG1 X50 F100\nG1 X60 F100\nM5\n",
            true);
  close_from_client(1);
  ASSERT_TRUE(settle([&] { return spindle_stops() == 1; }));

  register_user(3, "alice");
  request(3, json{{"action", "resume"}});
  ASSERT_TRUE(device_reports("Run"));
  request(3, json{{"action", "pause"}});
  ASSERT_TRUE(fake->wait_for_state("Hold:0", 10s));
  ASSERT_TRUE(driver_reports_hold());
  ASSERT_NE(fake->status_report().find("FS:0,800"), std::string::npos) << fake->status_report();
  close_from_client(3);
  EXPECT_TRUE(settle([&] { return spindle_stops() == 2; }));
  EXPECT_NE(fake->status_report().find("FS:0,0"), std::string::npos) << fake->status_report();
  EXPECT_TRUE(impl().job->running);
  EXPECT_EQ(impl().owner, "alice");
}

// A line the machine refuses halts the job with a feed hold; the job can
// then only be stopped or replaced. Its spindle must not turn on behind
// the hold while its owner watches: once the hold is complete the spindle
// stop goes out, once, and what the page is told then is what GRBL
// reports. Nothing the page sends turns the spindle on again: the resume
// (GRBL restores the spindle on a cycle start) and a second spindle stop
// (in a hold it toggles) are refused.
TEST_F(HeldSpindle, AJobHaltedOnAnErrorStopsItsSpindleAndStaysHalted) {
  // "X12 Y3 R1" moves in G1, where R is an unused word: error:36.
  start_job("M3 S800\nG1 X10 F100\nX12 Y3 R1\nG1 X20 F100\nG1 X30 F100\nM5\n", false);
  ASSERT_TRUE(settle([&] { return !outbound.of_type(1, "CARVE_ERROR").empty(); }));
  EXPECT_EQ(outbound.of_type(1, "CARVE_ERROR").back()["data"]["machineCode"], "error:36");
  ASSERT_TRUE(fake->wait_for_state("Hold:0", 10s));
  ASSERT_TRUE(settle([&] { return spindle_stops() == 1; }));
  run_a_while();
  EXPECT_EQ(spindle_stops(), 1u);
  ASSERT_NE(fake->status_report().find("FS:0,0"), std::string::npos) << fake->status_report();
  // The owner kept the page open: the machine and the halt stay.
  EXPECT_TRUE(machine.native()->IsConnected());
  EXPECT_EQ(impl().owner, "alice");
  ASSERT_TRUE(settle([&] { return !machine.spindle_turning(); }));
  // The controller learns of the stopped spindle before the next tick tells
  // the page: wait until the page heard it, then check that what it hears
  // goes on saying so.
  const auto told = [&] { return outbound.of_type(1, "DEVICE_STATUS_CHANGE").back()["data"]; };
  ASSERT_TRUE(settle([&] { return told()["spindleEnabled"] == false; })) << told().dump();
  run_a_while();
  EXPECT_EQ(told()["state"], "HOLD");
  EXPECT_EQ(told()["spindleEnabled"], false);

  const std::size_t lines = fake->lines().size();
  request(1, json{{"action", "resume"}});
  request(1, json{{"action", "realtimeCommand"}, {"byte", 0x7E}});
  request(1, json{{"action", "spindleOverride"}, {"byte", 0x9E}});
  run_a_while();
  for (const auto& r : fake->realtime()) EXPECT_NE(r.byte, 0x7E);
  EXPECT_EQ(spindle_stops(), 1u);
  EXPECT_EQ(fake->state(), "Hold:0");
  EXPECT_NE(fake->status_report().find("FS:0,0"), std::string::npos) << fake->status_report();
  EXPECT_EQ(fake->lines().size(), lines);
  EXPECT_FALSE(impl().job->running);
}

// The coolant of a halted job goes off like its spindle: GRBL's coolant
// toggles act in a hold, one toggle per coolant a report shows on, never a
// second (it would switch the coolant on again). The pages are told.
TEST_F(HeldSpindle, AJobHaltedOnAnErrorSwitchesItsCoolantOffOnce) {
  const struct {
    const char* name;
    const char* coolant;
    bool mist_built_in;
    std::size_t flood_toggles;
    std::size_t mist_toggles;
  } cases[] = {
      {"flood", "M8\n", false, 1, 0},
      {"flood and mist", "M8\nM7\n", true, 1, 1},
      {"mist", "M7\n", true, 0, 1},
      {"no coolant", "", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGrbl::Options options;
    options.mist_coolant = c.mist_built_in;
    start_job(std::string("M3 S800\n") + c.coolant + "G1 X10 F100\nX12 Y3 R1\nG1 X20 F100\nM9\nM5\n", false,
              options);
    ASSERT_TRUE(fake->wait_for_state("Hold:0", 10s));
    ASSERT_TRUE(settle([&] {
      return spindle_stops() == 1 && bytes_sent(0xA0) == c.flood_toggles &&
             bytes_sent(0xA1) == c.mist_toggles && fake->parser_state().find(" M9") != std::string::npos;
    })) << fake->parser_state();
    // Many reports later (the accessories come with every few), the same.
    // Each is asked for by moving the clock a poll on, and waited for.
    for (int report = 0; report < 31; ++report) {
      const std::size_t reports = fake->status_reports();
      advance(201ms);
      ASSERT_TRUE(settle([&] { return fake->status_reports() > reports; }));
    }
    run_a_while();
    EXPECT_EQ(bytes_sent(0xA0), c.flood_toggles);
    EXPECT_EQ(bytes_sent(0xA1), c.mist_toggles);
    EXPECT_NE(fake->parser_state().find(" M9"), std::string::npos) << fake->parser_state();
    EXPECT_EQ(fake->state(), "Hold:0");
    std::size_t told = 0;
    for (const auto& m : notices(2)) {
      told += m["data"]["message"] == "Coolant switched off while the job is halted" ? 1 : 0;
    }
    // One notice per tick that switched coolant off.
    EXPECT_EQ(told > 0, c.flood_toggles + c.mist_toggles > 0);
    EXPECT_LE(told, c.flood_toggles + c.mist_toggles);
    gateway().shutdown(now());
    gateway_.reset();
    if (machine.native()->IsConnected()) machine.native()->Disconnect();
    outbound.records.clear();
  }
}

// A coolant toggle is a toggle: one sent with the coolant already off
// switches it on. The driver's toggle for the flood of a job halted on an
// error reply goes out only on a report asked for after every toggle
// written, and GRBL puts the accessories off to the next report when a
// report carries the work offset. Here the owner's page switches the flood
// off with its own toggle while the job runs, the job then halts, and the
// report that shows the hold carries the work offset: the flood last shown
// on is from before the owner's toggle, and no toggle follows it.
TEST_F(HeldSpindle, AHaltedJobsFloodIsToggledOnlyOnAReportAfterTheLatestToggle) {
  FakeGrbl::Options options;
  options.ov_every = 1;
  options.wco_every = 2;  // the work offset in every other report, the accessories in the others
  // Twenty moves of 300 ms fill the planner: the refused line comes seconds
  // after the start.
  std::string program = "M8\n";
  for (int x = 1; x <= 20; ++x) program += "G1 X" + std::to_string(x) + " F100\n";
  start_job(program + "X12 Y3 R1\nG1 X30 F100\nM9\n", false, options);
  CncController& native = *machine.native();
  // One poll, answered and read; the gateway does not tick.
  const auto poll = [&] {
    const std::size_t reports = fake->status_reports();
    const std::uint64_t read = native.GetStatusReportCount();
    advance(201ms);
    if (!fake->wait_for([&](const FakeGrbl& f) { return f.status_reports() > reports; }, 10s)) return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (native.GetStatusReportCount() <= read && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return native.GetStatusReportCount() > read;
  };
  const auto flood_on = [&] { return fake->status_report().find("A:F") != std::string::npos; };
  for (int i = 0; i < 20 && !native.CoolantShownOn('F'); ++i) ASSERT_TRUE(poll());
  ASSERT_TRUE(native.CoolantShownOn('F'));
  ASSERT_EQ(fake->state(), "Run");
  // The next report carries the work offset.
  ASSERT_EQ(fake->status_reports() % 2, 0u);
  const std::size_t reports = fake->status_reports();
  request(1, json{{"action", "realtimeCommand"}, {"byte", 0xA0}});
  ASSERT_TRUE(fake->wait_for_realtime(0xA0, 10s));  // the device reads it a moment after
  ASSERT_EQ(bytes_sent(0xA0), 1u);
  ASSERT_TRUE(fake->wait_for([&](const FakeGrbl&) { return !flood_on(); }, 10s));
  ASSERT_TRUE(fake->wait_for_state("Hold:0", 10s));
  ASSERT_TRUE(poll());
  ASSERT_EQ(fake->status_reports(), reports + 1);
  const std::string shown = fake->timed_reports().back().text;
  ASSERT_NE(shown.find("Hold:0"), std::string::npos) << shown;
  ASSERT_EQ(shown.find("|Ov:"), std::string::npos) << shown;
  tick();
  ASSERT_TRUE(impl().job_halted());

  // Many reports later, each followed by the gateway's tick.
  for (int report = 0; report < 12; ++report) {
    ASSERT_TRUE(poll());
    tick();
  }
  EXPECT_EQ(fake->state(), "Hold:0");
  EXPECT_EQ(bytes_sent(0xA0), 1u);
  EXPECT_FALSE(flood_on()) << fake->status_report();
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

// The spindle stop (0x9E) toggles in a hold: one sent on a report asked
// for before the latest toggle took effect may start a spindle the toggle
// stopped. In laser mode (GRBL 1.1h core: the hold puts the laser out
// itself, Hold:0 shows FS:0,0 with no A:, and a 0x9E then relights it at
// rest, FS:0,500 A:S, "[MSG:Restoring spindle]") the driver sends none.
// Rows: the owner stops the spindle with its own toggle and closes the
// page before the next report; in laser mode the owner relights and puts
// out the laser with two toggles the same way; a laser job halted on an
// error. The page's own toggles go out; the driver's never turn anything
// on, and what the device shows at the end is off.
TEST_F(HeldSpindle, NoToggleGoesOutOnAReportOlderThanTheLatestToggleNorInLaserMode) {
  const struct {
    const char* name;
    bool laser_mode;
    const char* program;
    bool pause;                 // the owner's hold; else the job halts on an error
    std::size_t owner_toggles;  // the owner's own 0x9E in the hold, before leaving
  } cases[] = {
      {"spindle stopped by the owner's toggle", false, kSpindleJob, true, 1},
      {"laser relit and put out by the owner's toggles", true, kSpindleJob, true, 2},
      {"laser job halted on an error", true, "M3 S800\nG1 X10 F100\nX12 Y3 R1\nG1 X20 F100\nM5\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGrbl::Options options;
    if (c.laser_mode) options.setting_defaults[32] = 1.0;
    start_job(c.program, c.pause, options);
    ASSERT_EQ(machine.laser_mode_known_off(), !c.laser_mode);
    if (!c.pause) {
      ASSERT_TRUE(fake->wait_for_state("Hold:0", 10s));
      ASSERT_TRUE(settle([&] { return impl().job_halted(); }));
    }
    const auto lit = [&] { return fake->status_report().find("FS:0,800") != std::string::npos; };
    // The driver's reports show what the device shows now.
    ASSERT_EQ(lit(), !c.laser_mode) << fake->status_report();
    ASSERT_TRUE(settle([&] { return (machine.native()->GetState().spindle > 0) == lit(); }));
    for (std::size_t toggle = 0; toggle < c.owner_toggles; ++toggle) {
      const bool was_lit = lit();
      if (toggle + 1 < c.owner_toggles) {
        request(1, json{{"action", "spindleOverride"}, {"byte", 0x9E}});
        ASSERT_TRUE(fake->wait_for([&](const FakeGrbl&) { return lit() != was_lit; }, 10s));
        ASSERT_TRUE(settle([&] { return (machine.native()->GetState().spindle > 0) == lit(); }));
        continue;
      }
      // The last one right before the page closes: a poll just answered,
      // and none asked for since (the clock stands) shows its effect.
      const std::size_t asked = fake->status_reports();
      const std::uint64_t read = machine.native()->GetStatusReportCount();
      advance(201ms);
      ASSERT_TRUE(fake->wait_for([&](const FakeGrbl& f) { return f.status_reports() > asked; }, 10s));
      ASSERT_TRUE(tick_until([&] { return machine.native()->GetStatusReportCount() > read; }));
      const std::uint64_t reports = machine.native()->GetStatusReportCount();
      request(1, json{{"action", "spindleOverride"}, {"byte", 0x9E}});
      ASSERT_TRUE(fake->wait_for([&](const FakeGrbl&) { return lit() != was_lit; }, 10s));
      ASSERT_EQ(machine.native()->GetStatusReportCount(), reports);
      ASSERT_EQ(machine.native()->GetState().spindle > 0, was_lit);
    }
    ASSERT_FALSE(lit()) << fake->status_report();
    if (c.pause) close_from_client(1);
    tick();
    for (int i = 0; i < 5; ++i) run_a_while();
    EXPECT_EQ(spindle_stops(), c.owner_toggles);
    EXPECT_FALSE(lit()) << fake->status_report();
    EXPECT_EQ(fake->state(), "Hold:0");
    EXPECT_FALSE(machine.spindle_turning());
    gateway().shutdown(now());
    gateway_.reset();
    if (machine.native()->IsConnected()) machine.native()->Disconnect();
    outbound.records.clear();
  }
}

// A probe that finds nothing raises its alarm without GRBL's reset: the
// spindle the page switched on goes on turning, and the page is told so.
// GRBL refuses M5 in the alarm, so the page's spindle off is refused and the
// flag stays; the page's reset restarts the firmware, which switches it off.
TEST_F(HeldSpindle, AFailedProbeLeavesThePagesSpindleOnUntilTheReset) {
  FakeGrbl::Options options;
  options.ov_every = 1;
  fake = std::make_unique<FakeGrbl>(options);
  connect_owner(1, "alice");
  ASSERT_TRUE(machine_state("Idle"));
  fake->set_probe(FakeGrbl::ProbeOutcome::kNoContact);
  request(1, json{{"action", "spindle"}, {"speed", 1000}});
  ASSERT_TRUE(fake->wait_for_line("M3 S1000", 10s));
  ASSERT_TRUE(machine_state("Idle"));
  request(1, json{{"action", "zProbe"}, {"plateThickness", 15}, {"maxTravel", 2}});
  ASSERT_TRUE(fake->wait_for_state("Alarm", 10s));
  ASSERT_NE(fake->status_report().find("FS:0,1000"), std::string::npos) << fake->status_report();
  ASSERT_NE(fake->status_report().find("|A:S"), std::string::npos) << fake->status_report();
  const auto told = [&] { return outbound.of_type(1, "DEVICE_STATUS_CHANGE").back()["data"]; };
  ASSERT_TRUE(settle([&] { return told()["state"] == "ALARM"; })) << told().dump();
  run_a_while();
  EXPECT_EQ(told()["spindleEnabled"], true);

  request(1, json{{"action", "unSpindle"}});
  ASSERT_TRUE(settle([&] { return !outbound.of_type(1, "DEVICE_CONTROL_UN_SPINDLE").empty(); }));
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_UN_SPINDLE").back()["status"], "error");
  run_a_while();
  const auto lines = fake->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "M5"), 0);
  run_a_while();
  EXPECT_EQ(told()["spindleEnabled"], true);
  request(1, json{{"action", "softReset"}});
  ASSERT_TRUE(fake->wait_for_realtime(0x18, 10s));
  EXPECT_EQ(fake->status_report().find("|A:"), std::string::npos) << fake->status_report();
  ASSERT_TRUE(settle([&] { return told()["spindleEnabled"] == false; })) << told().dump();
}

// The machine as the driver's own status requests show it, with requests
// that go out only when the test moves the clock: a page can close between
// a reply and the next report, as it does on a real link.
class ReleaseAfterTheReply : public GatewayTimers {
 protected:
  ReleaseAfterTheReply() : GatewayTimers(true) {}

  // Waits in real time, without moving the clock, until `done` holds.
  static bool wait_real(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Lets the controller ask for one status report and waits until it has it.
  void one_report() {
    const auto before = machine.native()->GetStatusReportCount();
    advance(201ms);
    ASSERT_TRUE(wait_real([&] { return machine.native()->GetStatusReportCount() > before; }));
  }
  bool reset_sent() const {
    for (const auto& r : fake->realtime()) {
      if (r.byte == 0x18) return true;
    }
    return false;
  }
  // Connects `owner` as "alice" to a fresh device whose moves take
  // `move_time`, with a program uploaded for the frame, and registers
  // `watcher` as "bob".
  // `startup`: the start-up lines an earlier session stored.
  void connect(std::uint64_t owner, std::uint64_t watcher, std::chrono::nanoseconds move_time = 60s,
               FakeGrbl::Options options = {}, const std::vector<std::string>& startup = {}) {
    options.move_time = move_time;
    fake = std::make_unique<FakeGrbl>(options);
    for (std::size_t i = 0; i < startup.size(); ++i) fake->set_startup_line(static_cast<int>(i), startup[i]);
    connect_owner(owner, "alice");
    ASSERT_TRUE(machine_state("Idle"));
    binary(owner, std::string(1, '\x01') + "G1 X10 Y10 F100\nG1 X20 Y5 F100\n");
    register_user(watcher, "bob", "token-b");
  }
  // A machine built with mist coolant (M7 and the 0xA1 toggle).
  static FakeGrbl::Options with_mist() {
    FakeGrbl::Options options;
    options.mist_coolant = true;
    return options;
  }
  // Connects `owner` ("alice"); its page stores a start-up line that
  // switches the spindle on and dwells 40 s (GRBL runs its block as it
  // stores it) and resets at once, so the driver no longer knows the stored
  // lines; GRBL runs the line again after the reset, and a report shows the
  // spindle on.
  void reset_into_stored_dwell(std::uint64_t owner) {
    FakeGrbl::Options options;
    options.ov_every = 1;
    connect(owner, owner + 10, 60s, options);
    request(owner, json{{"action", "mdi"}, {"command", "$N0=M3S1000G4P40"}});
    ASSERT_TRUE(fake->wait_for_line("$N0=M3S1000G4P40", 10s));
    request(owner, json{{"action", "softReset"}});
    ASSERT_TRUE(fake->wait_for_realtime(0x18, 10s));
    stored_banner = fake->sent().rfind("Grbl");
    ASSERT_TRUE(settle([&] { return machine.native()->SpindleShownOn(); }));
  }
  // The page's reset was the only one, and the stored line has not run to
  // its end since.
  void expect_stored_line_not_run_again() const {
    EXPECT_EQ(fake->sent().find(">M3S1000G4P40:ok", stored_banner), std::string::npos)
        << fake->sent().substr(stored_banner);
    std::size_t resets = 0;
    for (const auto& r : fake->realtime()) resets += r.byte == 0x18 ? 1 : 0;
    EXPECT_EQ(resets, 1u);
  }
  std::size_t stored_banner = 0;
  // Whether the driver has read the answer to every status request it
  // wrote.
  bool requests_answered() {
    auto& s = CncControllerTestPeer::impl(*machine.native());
    std::lock_guard<std::mutex> lock(s.state_mutex);
    return s.status_owed.empty();
  }
  // Ticks with the clock moving on until the machine is let go (the port
  // closed after the release), for at most 10 s of real time. GRBL answers
  // a status request within milliseconds of its own time: the clock moves on
  // only once the driver has the answer to each request it wrote, however
  // long the device and the driver wait for their turn on a loaded host.
  bool let_go() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (machine.native()->IsConnected() || machine.native()->IsReleasing()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!requests_answered()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      advance(5ms);
      tick();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::size_t requests_received() const {
    std::size_t n = 0;
    for (const auto& r : fake->realtime()) n += r.byte == '?' ? 1 : 0;
    return n;
  }
};

// GRBL answers the status request it holds when it takes a line with the
// state before the line runs ("Idle"), then runs it and answers "ok". The
// owner's page closing after that "ok", before the next report, leaves a
// machine whose last report says Idle while the jog or the line moves it:
// the stop still reaches the device before the port closes.
TEST_F(ReleaseAfterTheReply, AJogOrALineAnsweredAfterTheLastReportIsStopped) {
  const struct {
    const char* name;
    json request;
    const char* line;
    const char* state;
    std::vector<double> from = {};  // the machine's position before the line
  } cases[] = {
      {"jog",
       {{"action", "jog"}, {"direction", "X"}, {"size", 50}, {"feedRate", 300}},
       "$J=G91 X50 F300",
       "Jog"},
      {"manual line", {{"action", "mdi"}, {"command", "G1 X50 F300"}}, "G1 X50 F300", "Run"},
      // GRBL reads "G28.0" as G28: back to the stored position.
      {"bare G28.0", {{"action", "mdi"}, {"command", "G28.0"}}, "G28.0", "Run", {5.0, 0.0, 0.0}},
  };
  std::uint64_t owner = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect(owner, owner + 10);
    if (!c.from.empty()) fake->set_machine_position(c.from);
    fake->hold_answers(true);
    request(owner, c.request);
    ASSERT_TRUE(fake->wait_for_line(c.line, 10s));
    one_report();  // asked while the line waits: the state before it runs
    ASSERT_EQ(machine.native()->GetState().status, "Idle");
    fake->release_answers(1);
    ASSERT_TRUE(wait_real([&] { return machine.native()->GetRxBufferFill() == 0; }));
    ASSERT_EQ(fake->state(), c.state);

    close_from_client(owner);
    EXPECT_FALSE(machine.native()->IsConnected());
    EXPECT_TRUE(fake->wait_for_realtime(0x18, 10s));  // written before the port closed
    EXPECT_TRUE(impl().owner.empty());
    EXPECT_EQ(disconnected_events(owner + 10), 1u);
    owner += 1;
  }
}

// GRBL plans a complete line and answers it before its automatic cycle
// start runs it; a status request it took meanwhile is answered "Idle"
// before the "ok" or after it, and a jog starts before its "ok". Whoever
// wrote that request (the driver's status poll, a page's realtime "?"), its
// report does not show the line running: a page closing after that report
// still has the machine stopped. A report asked for after the reply does
// show a finished move at rest, and the machine is released as it is.
TEST_F(ReleaseAfterTheReply, AReportAskedForBeforeTheReplyDoesNotShowTheLineRunning) {
  using Order = FakeGrbl::StatusOrder;
  const struct {
    const char* name;
    Order order;
    bool page_asks;  // the page's realtime "?" instead of the status poll
    json request;
    const char* line;
    const char* state;  // the device's state after the report
  } cases[] = {
      {"line, report after the ok",
       Order::kReportAfterReply,
       false,
       {{"action", "mdi"}, {"command", "G1 X50 F300"}},
       "G1 X50 F300",
       "Run"},
      {"line, report after the ok, asked by the page",
       Order::kReportAfterReply,
       true,
       {{"action", "mdi"}, {"command", "G1 X50 F300"}},
       "G1 X50 F300",
       "Run"},
      {"line, report before the ok",
       Order::kReportBeforeReply,
       false,
       {{"action", "mdi"}, {"command", "G1 X50 F300"}},
       "G1 X50 F300",
       "Run"},
      {"line, report before the ok, asked by the page",
       Order::kReportBeforeReply,
       true,
       {{"action", "mdi"}, {"command", "G1 X50 F300"}},
       "G1 X50 F300",
       "Run"},
      // GRBL reads a code's number: "M8." is M8 and "M3.0" is M3. It serves
      // the request while it waits to switch the output on, so its report
      // comes before the "ok" and shows the output off.
      {"M8., report before the ok",
       Order::kReportBeforeReply,
       false,
       {{"action", "mdi"}, {"command", "M8."}},
       "M8.",
       "Idle"},
      {"M3.0 S1000, report before the ok",
       Order::kReportBeforeReply,
       false,
       {{"action", "mdi"}, {"command", "M3.0 S1000"}},
       "M3.0 S1000",
       "Idle"},
      {"jog, report after the ok",
       Order::kReportAfterReply,
       false,
       {{"action", "jog"}, {"direction", "X"}, {"size", 50}, {"feedRate", 300}},
       "$J=G91 X50 F300",
       "Jog"},
      {"jog, report before the ok",
       Order::kReportBeforeReply,
       false,
       {{"action", "jog"}, {"direction", "X"}, {"size", 50}, {"feedRate", 300}},
       "$J=G91 X50 F300",
       "Jog"},
  };
  std::uint64_t owner = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGrbl::Options options;
    options.status_order = c.order;
    connect(owner, owner + 10, 60s, options);
    fake->hold_answers(true);
    request(owner, c.request);
    ASSERT_TRUE(fake->wait_for_line(c.line, 10s));
    const auto reports = machine.native()->GetStatusReportCount();
    const auto asked = requests_received();
    if (c.page_asks) {
      request(owner, json{{"action", "realtimeCommand"}, {"byte", 63}});
    } else {
      advance(201ms);
    }
    ASSERT_TRUE(fake->wait_for([&](const FakeGrbl&) { return requests_received() > asked; }, 10s));
    fake->release_answers(1);
    ASSERT_TRUE(wait_real([&] {
      return machine.native()->GetStatusReportCount() > reports && machine.native()->GetRxBufferFill() == 0;
    }));
    ASSERT_EQ(fake->state(), c.state);
    if (c.order == Order::kReportAfterReply && c.state == std::string("Run")) {
      // The report came after the "ok" and says Idle: GRBL's order.
      const std::string sent = fake->sent();
      ASSERT_LT(sent.rfind("ok"), sent.rfind("<Idle")) << sent;
      ASSERT_EQ(machine.native()->GetState().status, "Idle");
    }

    close_from_client(owner);
    EXPECT_FALSE(machine.native()->IsConnected());
    if (c.state == std::string("Idle")) {
      // At rest the release asks for a report of its own: the output goes
      // off with lines, and no reset runs the stored start-up lines.
      fake->hold_answers(false);
      EXPECT_TRUE(fake->wait_for_line("M9", 10s));
      EXPECT_TRUE(settle([&] { return !machine.native()->IsReleasing(); }));
      EXPECT_FALSE(reset_sent());
      EXPECT_EQ(fake->status_report().find("|A:"), std::string::npos) << fake->status_report();
    } else {
      EXPECT_TRUE(fake->wait_for_realtime(0x18, 10s));  // written before the port closed
    }
    EXPECT_TRUE(impl().owner.empty());
    close_from_client(owner + 10);  // the watcher's page goes too: a connection slot each
    owner += 1;
  }

  for (const Order order : {Order::kReportAfterReply, Order::kReportBeforeReply}) {
    SCOPED_TRACE(order == Order::kReportAfterReply ? "at rest, report after the ok" : "at rest, before");
    FakeGrbl::Options options;
    options.status_order = order;
    connect(owner, owner + 10, 0s, options);
    request(owner, json{{"action", "mdi"}, {"command", "G1 X5 F300"}});
    ASSERT_TRUE(fake->wait_for_line("G1 X5 F300", 10s));
    ASSERT_TRUE(wait_real([&] { return machine.native()->GetRxBufferFill() == 0; }));
    one_report();
    ASSERT_FALSE(machine.report_precedes_action());
    close_from_client(owner);
    EXPECT_FALSE(machine.native()->IsConnected());
    EXPECT_FALSE(reset_sent());
    EXPECT_TRUE(impl().owner.empty());
    close_from_client(owner + 10);
    owner += 1;
  }
}

// A realtime byte that switches coolant on (GRBL's flood and mist toggles)
// on an idle machine is switched off with the machine's release, before any
// report showed it, with "M9" and no reset; toggled on and off again, once
// reports asked for after the toggles show it off, the machine is released
// as it is.
TEST_F(ReleaseAfterTheReply, CoolantToggledOnByARealtimeByteIsSwitchedOffOnRelease) {
  const struct {
    const char* name;
    std::vector<int> bytes;
    bool switched_off;
  } cases[] = {
      {"flood toggle", {0xA0}, true},
      {"mist toggle", {0xA1}, true},
      {"flood toggled on and off", {0xA0, 0xA0}, false},
  };
  std::uint64_t owner = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect(owner, owner + 10, 60s);
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      request(owner, json{{"action", "realtimeCommand"}, {"byte", c.bytes[i]}});
      ASSERT_TRUE(fake->wait_for(
          [&](const FakeGrbl&) {
            std::size_t n = 0;
            for (const auto& r : fake->realtime()) n += r.byte >= 0xA0 ? 1 : 0;
            return n > i;
          },
          10s));
    }
    if (!c.switched_off) {
      for (int i = 0; i < 30 && machine.outputs_on(); ++i) one_report();
      ASSERT_FALSE(machine.outputs_on());
    }
    close_from_client(owner);
    EXPECT_FALSE(machine.native()->IsConnected());
    if (c.switched_off) {
      EXPECT_TRUE(fake->wait_for_line("M9", 10s));
    }
    EXPECT_FALSE(reset_sent());
    EXPECT_EQ(fake->status_report().find("A:"), std::string::npos) << fake->status_report();
    owner += 1;
  }
}

// A job the owner left running ends with M5 and M30; the first report after
// them carries the work offset and not the accessories (GRBL puts those off
// to the next report), so an older report's "A:S" is the last word on the
// spindle. The answered M5 and M30 switched it off: the machine is released
// without a reset, its offsets as the job left them.
TEST_F(ReleaseAfterTheReply, AJobEndingWithItsSpindleOffIsReleasedWithoutAReset) {
  FakeGrbl::Options options;
  options.wco_every = 2;
  options.ov_every = 0;  // the accessories only after a change
  connect(1, 11, 0s, options);
  const auto program = tasks.path() / "spindle-off.gc";
  std::ofstream(program) << "M3 S800\nG1 X10 F100\nM5\nM30\n";
  fake->hold_answers(true);
  ASSERT_TRUE(impl().machine_controls.load_program_file(program));
  ASSERT_TRUE(impl().machine_controls.start(now()));
  Job job;
  job.owner = "alice";
  job.task_id = "task-1";
  job.running = true;
  impl().job = job;
  ASSERT_TRUE(fake->wait_for_line("M30", 10s));
  close_from_client(1);
  ASSERT_TRUE(machine.native()->IsConnected());  // the job runs on

  fake->release_answers(2);  // M3 and G1
  ASSERT_TRUE(wait_real([&] { return machine.native()->GetRxBufferFill() == 7; }));
  for (int i = 0; i < 4 && machine.native()->GetState().accessories != "S"; ++i) one_report();
  ASSERT_EQ(machine.native()->GetState().accessories, "S");
  if (fake->status_reports() % 2 != 0) one_report();  // the next report carries WCO

  fake->release_answers(2);  // M5 and M30
  ASSERT_TRUE(wait_real([&] { return machine.native()->GetRxBufferFill() == 0; }));
  one_report();
  const std::string last = fake->timed_reports().back().text;
  ASSERT_NE(last.find("WCO:"), std::string::npos) << last;
  ASSERT_EQ(last.find("Ov:"), std::string::npos) << last;
  ASSERT_TRUE(tick_until([&] { return !machine.native()->IsConnected(); }));
  EXPECT_TRUE(impl().job->completed);
  EXPECT_FALSE(reset_sent());
  EXPECT_EQ(fake->state(), "Idle");
}

// A frame or a probe whose lines the firmware has all answered, while the
// last report, taken before they ran, still says Idle: that report proves
// nothing, and the release asks GRBL again. Its moves done (they take no
// time here), GRBL reports rest: no reset, which would run the stored
// start-up lines. (Moves still running get the reset:
// ReleasingAMovingMachineStopsItFirst, TheOwnersLastPageClosingStopsEveryMotionItStarted.)
TEST_F(ReleaseAfterTheReply, AFrameOrProbeAnsweredIsDecidedOnAReportAskedAfter) {
  const struct {
    const char* name;
    json request;
    std::size_t lines;
  } cases[] = {
      {"frame", {{"action", "frame"}}, 6},
      {"probe", {{"action", "zProbe"}, {"maxTravel", 10}, {"plateThickness", 1}}, 8},
  };
  std::uint64_t owner = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect(owner, owner + 10, 0s);
    const std::size_t first = fake->lines().size();
    fake->hold_answers(true);
    request(owner, c.request);
    ASSERT_TRUE(fake->wait_for_lines(first + 1, 10s));
    one_report();
    ASSERT_EQ(machine.native()->GetState().status, "Idle");
    fake->hold_answers(false);
    ASSERT_TRUE(wait_real([&] {
      return fake->lines().size() == first + c.lines && machine.native()->GetRxBufferFill() == 0 &&
             machine.native()->LastReportPrecedesAction();
    }));
    // Nothing pending, but the report precedes the lines: the moves may
    // still run, and a stop is offered.
    EXPECT_TRUE(machine.native()->CanStopMotion());
    EXPECT_TRUE(machine.native()->CanStopJob());
    EXPECT_TRUE(machine.native()->GetFrameResult() == 1 || machine.native()->GetZProbeResult().state == 1);

    const std::uint64_t asked = requests_received();
    close_from_client(owner);
    EXPECT_FALSE(machine.native()->IsConnected());
    EXPECT_TRUE(settle([&] { return !machine.native()->IsReleasing(); }));
    EXPECT_GT(requests_received(), asked);
    EXPECT_FALSE(reset_sent());
    EXPECT_EQ(fake->state(), "Idle");
    owner += 1;
  }
}

// A spindle, a laser or coolant switched on by hand on an idle machine is
// switched off with the machine's release, before the port closes: with
// "M5" and "M9" once a report asked for after the line shows the machine at
// rest (a reset would run the stored start-up lines); when the last report
// came before the line, the release asks for one.
TEST_F(ReleaseAfterTheReply, OutputsSwitchedOnByHandAreSwitchedOffOnRelease) {
  const struct {
    const char* name;
    json request;
    const char* line;
    const char* speed;      // the report's field after the reply
    const char* accessory;  // the accessory field of that report
    bool report_after = true;
  } cases[] = {
      {"spindle action", {{"action", "spindle"}, {"speed", 800}}, "M3 S800", "FS:0,800", "A:S"},
      {"manual M3", {{"action", "mdi"}, {"command", "M3 S800"}}, "M3 S800", "FS:0,800", "A:S"},
      {"laser action, laser mode off", {{"action", "laser"}, {"power", 800}}, "M4 S800", "FS:0,800", "A:C"},
      {"manual M7", {{"action", "mdi"}, {"command", "M7"}}, "M7", "FS:0,0", "A:M"},
      {"manual M8", {{"action", "mdi"}, {"command", "M8"}}, "M8", "FS:0,0", "A:F"},
      {"manual M3, no report since", {{"action", "mdi"}, {"command", "M3 S800"}}, "M3 S800", "", "", false},
  };
  std::uint64_t owner = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect(owner, owner + 10, 60s, with_mist());
    request(owner, c.request);
    ASSERT_TRUE(fake->wait_for_line(c.line, 10s));
    ASSERT_TRUE(wait_real([&] { return machine.native()->GetRxBufferFill() == 0; }));
    if (c.report_after) {
      // GRBL shows the accessories with the overrides, in the report right
      // after a change, or in the next one where that report carries WCO:
      // the first report after the reply that shows them is checked.
      std::string report;
      for (int n = 0; n < 12 && report.find("|Ov:") == std::string::npos; ++n) {
        one_report();
        report = fake->timed_reports().back().text;
      }
      ASSERT_NE(report.find(c.speed), std::string::npos) << report;
      ASSERT_NE(report.find(c.accessory), std::string::npos) << report;
    }
    EXPECT_FALSE(reset_sent());

    close_from_client(owner);
    EXPECT_FALSE(machine.native()->IsConnected());
    EXPECT_TRUE(fake->wait_for_line("M9", 10s));
    EXPECT_TRUE(settle([&] { return !machine.native()->IsReleasing(); }));
    EXPECT_FALSE(reset_sent());
    const std::string after = fake->status_report();
    EXPECT_NE(after.find("FS:0,0"), std::string::npos) << after;
    EXPECT_EQ(after.find("A:"), std::string::npos) << after;
    owner += 1;
  }
}

// GRBL runs its stored start-up lines after every reset that does not come
// up in alarm. An idle machine whose spindle or coolant someone switched on
// by hand is released with "M5" and "M9" and no reset, so a stored spin-up
// never runs with nobody there; on every release path.
TEST_F(ReleaseAfterTheReply, OutputsOnAnIdleMachineGoOffWithLinesAndNoReset) {
  const struct {
    const char* name;
    const char* command;
    bool disconnect;  // the owner's disconnect instead of the page closing
  } cases[] = {
      {"spindle, page closed", "M3 S800", false},
      {"flood, page closed", "M8", false},
      {"spindle and flood, disconnect", "M3 S800 M8", true},
  };
  std::uint64_t owner = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGrbl::Options options;
    options.ov_every = 1;
    connect(owner, owner + 10, 60s, options, {"M3S1000G4P40"});
    request(owner, json{{"action", "mdi"}, {"command", c.command}});
    ASSERT_TRUE(fake->wait_for_line(c.command, 10s));
    ASSERT_TRUE(wait_real([&] { return machine.native()->GetRxBufferFill() == 0; }));
    one_report();
    ASSERT_NE(fake->status_report().find("|A:"), std::string::npos);

    if (c.disconnect) {
      request(owner, json{{"action", "disconnect"}});
    } else {
      close_from_client(owner);
    }
    EXPECT_FALSE(machine.native()->IsConnected());
    EXPECT_TRUE(fake->wait_for_line("M9", 10s));
    EXPECT_TRUE(settle([&] { return !machine.native()->IsReleasing(); }));
    const std::string report = fake->status_report();
    EXPECT_NE(report.find("Idle|"), std::string::npos) << report;
    EXPECT_NE(report.find("FS:0,0"), std::string::npos) << report;
    EXPECT_EQ(report.find("|A:"), std::string::npos) << report;
    EXPECT_FALSE(reset_sent());
    owner += 1;
  }
}

// GRBL refuses G-code in alarm (error:9) and only checks it in check mode:
// "M5" and "M9" leave a spindle or coolant on there as it was. A probe that
// fails with the spindle on raises the alarm and leaves the spindle turning;
// check mode taken with the outputs on keeps them on. The release switches
// them off with the reset.
TEST_F(ReleaseAfterTheReply, OutputsLeftOnInAlarmOrCheckModeGoOffWithTheReset) {
  const struct {
    const char* name;
    const char* state;
  } cases[] = {
      {"alarm after a failed probe", "Alarm"},
      {"check mode", "Check"},
  };
  std::uint64_t owner = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGrbl::Options options;
    options.ov_every = 1;
    connect(owner, owner + 10, 60s, options);
    request(owner, json{{"action", "mdi"}, {"command", "M3 S800 M8"}});
    ASSERT_TRUE(fake->wait_for_line("M3 S800 M8", 10s));
    ASSERT_TRUE(wait_real([&] { return machine.native()->GetRxBufferFill() == 0; }));
    if (std::string(c.state) == "Alarm") {
      fake->trigger_alarm(4);
    } else {
      fake->set_state("Check");  // as "$C" at the machine's screen takes it
    }
    ASSERT_TRUE(wait_real([&] { return machine.native()->GetRxBufferFill() == 0; }));
    one_report();
    const std::string before = fake->status_report();
    ASSERT_NE(before.find(c.state), std::string::npos) << before;
    ASSERT_NE(before.find("|A:SF"), std::string::npos) << before;
    ASSERT_EQ(machine.native()->GetState().status, c.state);

    close_from_client(owner);
    EXPECT_FALSE(machine.native()->IsConnected());
    EXPECT_TRUE(fake->wait_for_realtime(0x18, 10s));
    const std::string after = fake->status_report();
    EXPECT_NE(after.find("FS:0,0"), std::string::npos) << after;
    EXPECT_EQ(after.find("|A:"), std::string::npos) << after;
    owner += 1;
  }
}

// The release keeps the machine's port until what it wrote is answered.
// Another user's connect meanwhile is refused at once, not held on the loop
// until the release ends or cutting it short; once the release is over the
// machine is free. The device holds its answers so that the release is
// still under way when the connect comes, however slow the test runs.
TEST_F(ReleaseAfterTheReply, AConnectWhileTheReleaseUndoesStartupLinesIsRefused) {
  FakeGrbl::Options options;
  options.ov_every = 1;
  connect(1, 11, 60s, options, {"M3S1000G4P3"});
  // A spindle on by hand: the release switches it off with lines, whose
  // answers the device keeps back.
  request(1, json{{"action", "mdi"}, {"command", "M3 S800"}});
  ASSERT_TRUE(fake->wait_for_line("M3 S800", 10s));
  ASSERT_TRUE(wait_real([&] { return machine.native()->GetRxBufferFill() == 0; }));
  fake->hold_answers(true);
  const std::size_t told_before = outbound.of_type(11, "DEVICE_STATUS_CHANGE").size();
  close_from_client(1);
  ASSERT_TRUE(machine.native()->IsReleasing());
  // What the firmware reports during the undo is the undo's alone: the pages,
  // a page registering meanwhile too, see a disconnected machine.
  EXPECT_EQ(machine.native()->GetState().status, "Disconnected");
  for (int i = 0; i < 20; ++i) {
    tick();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(authenticate(12, "token-b"));
  request(12, json{{"action", "registerUserInfo"}, {"userId", "bob"}, {"connectionType", 1}});
  tick();
  for (const std::uint64_t page : {11u, 12u}) {
    const auto told = outbound.of_type(page, "DEVICE_STATUS_CHANGE");
    const std::size_t first = page == 11 ? told_before : 0;
    if (page == 11) {
      EXPECT_GT(told.size(), first);
    }
    for (std::size_t i = first; i < told.size(); ++i) {
      EXPECT_EQ(told[i]["data"]["state"], "DISCONNECTED") << page;
    }
  }
  request(11, json{{"action", "connect"}, {"port", fake->slave_path()}});
  const auto refused = outbound.of_type(11, "DEVICE_CONNECT");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back()["data"]["message"],
            "The machine is still being released; connect again in a moment");
  EXPECT_TRUE(machine.native()->IsReleasing());
  fake->hold_answers(false);
  ASSERT_TRUE(wait_real([&] { return !machine.native()->IsReleasing(); }));
  const std::string report = fake->status_report();
  EXPECT_NE(report.find("FS:0,0"), std::string::npos) << report;
  request(11, json{{"action", "connect"}, {"port", fake->slave_path()}});
  EXPECT_EQ(impl().owner, "bob");
}

// A start-up line that switches the spindle on and dwells, stored by the
// page, runs after the page's own reset, with the page there to see it. The
// driver's read of the stored lines waits for the machine to take lines
// again, which it does only once the dwell is over. When the last page closes meanwhile, nobody
// is left to see the spindle turn: the machine is let go now, with the
// dwell held where it is and the spindle off, not once the dwell ends.
// - closed while the stored line runs;
// - closed after the owner's stop held the stored line (GRBL rests in a
//   hold, where the query never goes out).
// Either way one reset only (the page's): another would run the line again.
TEST_F(ReleaseAfterTheReply, AStoredDwellRunningWhenTheLastPageClosesIsHeldAndLetGo) {
  const struct {
    const char* name;
    bool stopped_first;
  } cases[] = {
      {"closed while the stored line runs", false},
      {"closed after the owner's stop held it", true},
  };
  std::uint64_t owner = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_into_stored_dwell(owner);
    if (HasFatalFailure()) return;
    if (c.stopped_first) {
      request(owner, json{{"action", "cancel"}});
      ASSERT_TRUE(fake->wait_for([](const FakeGrbl& f) { return f.state() == "Hold:0"; }, 10s));
      ASSERT_TRUE(settle([&] { return !machine.native()->SpindleShownOn(); }));
    }

    close_from_client(owner);
    // Well inside the stored dwell (40 s of the device's time).
    EXPECT_TRUE(let_go());
    EXPECT_EQ(fake->state(), "Hold:0");
    EXPECT_TRUE(wait_real([&] { return fake->status_report().find("FS:0,0") != std::string::npos; }))
        << fake->status_report();
    expect_stored_line_not_run_again();
    gateway_.reset();
    outbound.records.clear();
    owner += 1;
  }
}

// The owner's stop during a stored line that dwells with the spindle on
// holds the line (a reset would run it again) and switches the spindle off
// in the hold, whichever way the stop is asked; a cancel ends there, and the
// owner's pages are told once why the machine is held and what a resume
// does. A second stop in that hold finds nothing on and writes no reset:
// the stored line never runs again, and the machine stays held and dark.
TEST_F(ReleaseAfterTheReply, AStopInTheHoldOfTheStoredLinesNeverRunsThemAgain) {
  const struct {
    const char* name;
    json request;
  } stops[] = {
      {"cancel", {{"action", "cancel"}}},
      {"soft reset", {{"action", "softReset"}}},
      {"realtime reset", {{"action", "realtimeCommand"}, {"byte", 24}}},
  };
  const std::string notice =
      "Machine held in its stored start-up lines, with what they switched on off; a reset would run them "
      "again. Resume runs them to their end with the spindle back on, not the coolant";
  const auto told = [&](std::uint64_t page) {
    std::size_t n = 0;
    for (const auto& m : outbound.of_type(page, "MACHINE_MESSAGE_INFO"))
      n += m.value("data", json::object()).value("message", std::string{}) == notice;
    return n;
  };
  std::uint64_t owner = 1;
  for (const auto& c : stops) {
    SCOPED_TRACE(c.name);
    reset_into_stored_dwell(owner);
    if (HasFatalFailure()) return;
    register_user(owner + 20, "alice");  // a second page of the owner

    request(owner, c.request);
    ASSERT_TRUE(settle([&] { return told(owner) == 1; }));
    EXPECT_EQ(told(owner + 20), 1u);
    EXPECT_EQ(told(owner + 10), 0u);  // another user's page
    EXPECT_EQ(fake->state(), "Hold:0");
    ASSERT_TRUE(settle([&] { return !machine.native()->SpindleShownOn(); }));
    if (std::string(c.name) == "cancel") {
      ASSERT_TRUE(settle([&] { return has(owner, "DEVICE_CONTROL_CARVE_CANCEL", "23300006"); }));
      EXPECT_EQ(outbound.of_type(owner, "DEVICE_CONTROL_CARVE_CANCEL").back()["data"]["machineState"],
                "HOLD");
    }

    request(owner, c.request);
    for (int i = 0; i < 10; ++i) {
      const std::size_t reports = fake->status_reports();
      ASSERT_TRUE(settle([&] { return fake->status_reports() > reports; }));
    }
    EXPECT_EQ(told(owner), 1u);
    EXPECT_EQ(fake->state(), "Hold:0");
    const std::string report = fake->status_report();
    EXPECT_NE(report.find("FS:0,0"), std::string::npos) << report;
    EXPECT_EQ(report.find("A:"), std::string::npos) << report;
    expect_stored_line_not_run_again();
    close_from_client(owner);
    close_from_client(owner + 20);
    EXPECT_TRUE(let_go());
    gateway_.reset();
    outbound.records.clear();
    owner += 1;
  }
}

// A release holds the stored dwell of the page's reset with the spindle off,
// and the owner's next page finds GRBL held there, where it reads no line
// (the connection's read of the stored lines waits behind the hold). The
// hold stays the driver's: the new page's cancel keeps it held (a reset
// would run the line again) and ends there, answered HOLD. The page's own
// reset resets, as the page was told it would, and the undo follows the
// line GRBL runs again: a cancel in its dwell holds it dark.
TEST_F(ReleaseAfterTheReply, AReturningOwnersCancelKeepsTheDwellTheReleaseHeld) {
  std::uint64_t owner = 1;
  for (const bool reset_first : {false, true}) {
    SCOPED_TRACE(reset_first ? "the page's reset, then a cancel" : "a cancel");
    reset_into_stored_dwell(owner);
    if (HasFatalFailure()) return;
    close_from_client(owner);
    ASSERT_TRUE(let_go());
    ASSERT_TRUE(fake->wait_for(
        [](const FakeGrbl& f) {
          return f.state() == "Hold:0" && f.status_report().find("FS:0,0") != std::string::npos;
        },
        10s));

    const std::uint64_t page = owner + 30;
    connect_owner(page, "alice");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(settle([&] { return machine.native()->GetState().status == "Hold:0"; }));
    if (reset_first) {
      request(page, json{{"action", "softReset"}});
      ASSERT_TRUE(fake->wait_for(
          [](const FakeGrbl& f) {
            std::size_t resets = 0;
            for (const auto& r : f.realtime()) resets += r.byte == 0x18 ? 1 : 0;
            return resets == 2;
          },
          10s));
      ASSERT_TRUE(settle([&] { return machine.native()->SpindleShownOn(); }));
      stored_banner = fake->sent().rfind("Grbl");
    }
    request(page, json{{"action", "cancel"}});
    ASSERT_TRUE(settle([&] { return has(page, "DEVICE_CONTROL_CARVE_CANCEL", "23300006"); }));
    EXPECT_EQ(outbound.of_type(page, "DEVICE_CONTROL_CARVE_CANCEL").back()["data"]["machineState"], "HOLD");
    EXPECT_EQ(fake->state(), "Hold:0");
    const std::string report = fake->status_report();
    EXPECT_NE(report.find("FS:0,0"), std::string::npos) << report;
    EXPECT_EQ(report.find("A:"), std::string::npos) << report;
    EXPECT_EQ(fake->sent().find(">M3S1000G4P40:ok", stored_banner), std::string::npos)
        << fake->sent().substr(stored_banner);
    std::size_t resets = 0;
    for (const auto& r : fake->realtime()) resets += r.byte == 0x18 ? 1 : 0;
    EXPECT_EQ(resets, reset_first ? 2u : 1u);
    close_from_client(page);
    EXPECT_TRUE(let_go());
    gateway_.reset();
    outbound.records.clear();
    owner += 1;
  }
}

// GRBL serves a status request it read before the cancel's hold in the pass
// that takes the hold: that report shows the dwell's Idle, from before the
// stop. The cancel ends on a report asked after its hold, and says HOLD.
TEST_F(ReleaseAfterTheReply, ACancelInTheStoredDwellEndsOnAReportAskedAfterItsHold) {
  const auto requests = [&](const FakeGrbl& f) {
    std::size_t n = 0;
    for (const auto& r : f.realtime()) n += r.byte == '?' ? 1 : 0;
    return n;
  };
  FakeGrbl::Options options;
  options.ov_every = 1;
  connect(1, 11, 60s, options);
  request(1, json{{"action", "mdi"}, {"command", "$N0=M3S1000G4P40"}});
  ASSERT_TRUE(fake->wait_for_line("$N0=M3S1000G4P40", 10s));
  // The driver has read the stored lines back before the reset.
  ASSERT_TRUE(settle([&] { return !machine.startup_query_pending() && requests_answered(); }));
  request(1, json{{"action", "softReset"}});
  ASSERT_TRUE(fake->wait_for_realtime(0x18, 10s));
  stored_banner = fake->sent().rfind("Grbl");
  ASSERT_TRUE(settle([&] { return machine.native()->SpindleShownOn(); }));
  fake->hold_reports(true);
  const std::size_t asked = requests(*fake);
  ASSERT_TRUE(settle([&] { return requests(*fake) > asked; }));
  request(1, json{{"action", "cancel"}});
  ASSERT_TRUE(fake->wait_for([](const FakeGrbl& f) { return f.state() == "Hold:0"; }, 10s));
  const std::uint64_t reports = machine.native()->GetStatusReportCount();
  ASSERT_TRUE(fake->answer_held_reports());
  ASSERT_TRUE(settle([&] { return machine.native()->GetStatusReportCount() > reports; }));
  ASSERT_NE(fake->timed_reports().back().text.find("<Idle|"), std::string::npos);
  tick();
  EXPECT_FALSE(has(1, "DEVICE_CONTROL_CARVE_CANCEL", "23300006"))
      << outbound.of_type(1, "DEVICE_CONTROL_CARVE_CANCEL").back().dump();

  fake->hold_reports(false);
  ASSERT_TRUE(settle([&] { return has(1, "DEVICE_CONTROL_CARVE_CANCEL", "23300006"); }));
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_CARVE_CANCEL").back()["data"]["machineState"], "HOLD");
  EXPECT_EQ(fake->state(), "Hold:0");
  expect_stored_line_not_run_again();
  close_from_client(1);
  EXPECT_TRUE(let_go());
}

// GRBL runs the block of a start-up line write when it stores it, and its
// stored lines when it leaves check mode. A page that does either and closes
// at once has the machine reset, and the reset brings the stored lines back:
// the driver switches off what they switched on, each line answered, before
// the port goes.
TEST_F(ReleaseAfterTheReply, StartupLinesAPageRanAreSwitchedOffOnRelease) {
  const struct {
    const char* name;
    std::vector<std::string> stored;
    std::vector<std::string> lines;
    const char* off;
  } cases[] = {
      {"coolant line written", {}, {"$N0=M8"}, "M9"},
      {"spindle line written", {}, {"$N0=M3S1000"}, "M5"},
      {"check mode left", {"M8"}, {"$C", "$C"}, "M9"},
  };
  std::uint64_t owner = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGrbl::Options options;
    options.ov_every = 1;
    // Leaving check mode, GRBL restarts: the release asks while the restart
    // is still under way, and what it asks then is answered after the banner.
    options.self_restart_time = 500ms;
    connect(owner, owner + 10, 60s, options, c.stored);
    for (const auto& line : c.lines) {
      // Each line reaches the device ("$C" twice: a second one, not the first).
      const std::size_t received = fake->lines().size();
      ASSERT_TRUE(settle([&] { return machine.native()->CanSendMDICommand(); }));
      request(owner, json{{"action", "mdi"}, {"command", line}});
      ASSERT_TRUE(fake->wait_for(
          [&](const FakeGrbl& f) {
            const auto since = f.lines_since(received);
            return std::find(since.begin(), since.end(), line) != since.end();
          },
          10s))
          << line;
      ASSERT_TRUE(wait_real([&] { return machine.native()->GetRxBufferFill() == 0; }));
    }
    const std::size_t before = fake->lines().size();
    close_from_client(owner);
    // The machine is let go at once, or, while the gateway still sees the
    // line's work, on a later step: with a reset whose undo switches off
    // what the stored lines switched on, or with lines when a report taken
    // after the last line shows the machine at rest.
    ASSERT_TRUE(tick_until([&] { return !machine.native()->IsConnected(); }));
    ASSERT_TRUE(wait_real([&] { return !machine.native()->IsReleasing(); }));
    EXPECT_TRUE(fake->wait_for_line(c.off, 10s));
    const auto after = fake->lines_since(before);
    EXPECT_NE(std::find(after.begin(), after.end(), c.off), after.end());
    ASSERT_TRUE(wait_real([&] { return fake->status_report().find("A:") == std::string::npos; }))
        << fake->status_report();
    const std::string report = fake->status_report();
    EXPECT_NE(report.find("FS:0,0"), std::string::npos) << report;
    owner += 1;
  }
}

// Start-up lines stored in an earlier session run again after every reset
// that does not come up in alarm. A page's own reset at rest runs them: what
// they switch on is switched off, a move they start is stopped by a second
// reset while it runs (GRBL then comes up in alarm and runs no start-up
// line), and the release that follows waits for that undo, however long
// the stored lines take. Every other release of a machine at rest (the last
// page closing, the disconnect action, shut-down) writes no reset at all: a
// spindle switched on by hand a moment before goes off with "M5", and the
// stored lines never run.
TEST_F(ReleaseAfterTheReply, EveryResetUndoesTheStoredStartupLines) {
  const struct {
    const char* name;
    std::vector<std::string> stored;
    bool moves;
  } lines[] = {
      {"coolant", {"M8"}, false},
      {"spindle", {"M3S1000"}, false},
      {"move", {"G91G1X0.2F300"}, true},
      {"spindle, then a dwell", {"M3S1000", "G4P3"}, false},
  };
  const struct {
    const char* name;
    std::function<void(std::uint64_t)> reset;
  } paths[] = {
      {"last page", [&](std::uint64_t owner) { close_from_client(owner); }},
      {"soft reset",
       [&](std::uint64_t owner) {
         request(owner, json{{"action", "realtimeCommand"}, {"byte", 24}});
         // The page stays: the undo runs while the port is open.
         fake->wait_for(
             [](const FakeGrbl& device) {
               return device.state() == "Alarm" || (device.state() == "Idle" && device.in_flight() == 0 &&
                                                    device.status_report().find("A:") == std::string::npos);
             },
             3s);
         close_from_client(owner);
       }},
      {"disconnect action",
       [&](std::uint64_t owner) {
         request(owner, json{{"action", "disconnect"}});
       }},
      {"shut-down", [&](std::uint64_t) { gateway().shutdown(now()); }},
  };
  std::uint64_t owner = 1;
  for (const auto& path : paths) {
    for (const auto& line : lines) {
      SCOPED_TRACE(std::string(path.name) + ", " + line.name);
      FakeGrbl::Options options;
      options.ov_every = 1;
      connect(owner, owner + 10, 60s, options, line.stored);
      // A line by hand that the release must stop.
      request(owner, json{{"action", "mdi"}, {"command", "M3 S800"}});
      ASSERT_TRUE(fake->wait_for_line("M3 S800", 10s));
      ASSERT_TRUE(wait_real([&] { return machine.native()->GetRxBufferFill() == 0; }));
      const std::size_t banners = fake->sent().size();
      path.reset(owner);
      if (machine.native()->IsConnected()) machine.native()->Disconnect();
      ASSERT_TRUE(wait_real([&] { return !machine.native()->IsReleasing(); }));
      if (std::string(path.name) == "soft reset") {
        ASSERT_TRUE(fake->wait_for_realtime(0x18, 10s));
      } else {
        EXPECT_TRUE(fake->wait_for_line("M5", 10s));
        EXPECT_FALSE(reset_sent());
        EXPECT_EQ(fake->sent().find(">" + line.stored.front(), banners), std::string::npos)
            << fake->sent().substr(banners);
        ASSERT_TRUE(wait_real([&] { return fake->status_report().find("A:") == std::string::npos; }));
      }
      const std::string report = fake->status_report();
      EXPECT_EQ(report.find("A:"), std::string::npos) << report;
      if (line.moves && std::string(path.name) == "soft reset") {
        EXPECT_EQ(fake->state(), "Alarm");
        EXPECT_LT(fake->machine_position()[0], 0.2);
      } else {
        EXPECT_EQ(fake->state(), "Idle");
      }
      gateway_.reset();
      outbound.records.clear();
      owner += 1;
    }
  }
}

// A machine at rest is released with "M5" and "M9" and not one byte more,
// whatever its start-up lines are.
TEST_F(ReleaseAfterTheReply, StartupLinesThatDoNothingAddNothingToARelease) {
  for (const std::vector<std::string>& stored :
       {std::vector<std::string>{}, std::vector<std::string>{"G54"}}) {
    SCOPED_TRACE(stored.empty() ? "none" : stored.front());
    connect(1, 11, 60s, {}, stored);
    request(1, json{{"action", "mdi"}, {"command", "M3 S800"}});
    ASSERT_TRUE(fake->wait_for_line("M3 S800", 10s));
    ASSERT_TRUE(wait_real([&] { return machine.native()->GetRxBufferFill() == 0; }));
    const std::size_t before = fake->lines().size();
    close_from_client(1);
    EXPECT_FALSE(machine.native()->IsConnected());
    ASSERT_TRUE(wait_real([&] { return !machine.native()->IsReleasing(); }));
    EXPECT_TRUE(fake->wait_for_lines(before + 2, 10s));
    EXPECT_EQ(fake->lines_since(before), (std::vector<std::string>{"M5", "M9"}));
    EXPECT_FALSE(reset_sent());
    gateway_.reset();
    outbound.records.clear();
  }
}

// Every way the machine leaves its owner switches off the spindle the owner
// left on: the last page closing, a heartbeat time-out, a failed delivery,
// the disconnect action, shut-down, and the release after a job the owner
// left running ended (its program switched the spindle on and never off).
TEST_F(GatewayTimers, EveryReleaseSwitchesOffASpindleLeftOn) {
  const auto spindle_on = [this] {
    request(1, json{{"action", "mdi"}, {"command", "M3 S800"}});
    ASSERT_TRUE(fake->wait_for_line("M3 S800", 10s));
    // A report after the reply shows it on: the report decides, not the order.
    ASSERT_TRUE(settle([&] { return !machine.report_precedes_action(); }));
    ASSERT_GT(machine.native()->GetState().spindle, 0);
  };
  const struct {
    const char* name;
    std::function<void()> leave;
  } paths[] = {
      {"last page",
       [&] {
         spindle_on();
         close_from_client(1);
       }},
      {"heartbeat time-out",
       [&] {
         spindle_on();
         for (int i = 0; i < 4 && machine.native()->IsConnected(); ++i) {
           advance(10001ms);
           tick();
         }
       }},
      {"failed delivery",
       [&] {
         spindle_on();
         outbound.failing_text.insert(1);
         request(1, json{{"action", "checkDriverVersion"}});
       }},
      {"disconnect action",
       [&] {
         spindle_on();
         request(1, json{{"action", "disconnect"}});
       }},
      {"shut-down",
       [&] {
         spindle_on();
         gateway().shutdown(now());
       }},
      {"end of a job the owner left",
       [&] {
         const auto program = tasks.path() / "spindle-on.gc";
         std::ofstream(program) << "M3 S800\nG1 X10 F100\nG1 X20 F100\n";
         ASSERT_TRUE(impl().machine_controls.load_program_file(program));
         ASSERT_TRUE(impl().machine_controls.start(now()));
         Job job;
         job.owner = "alice";
         job.task_id = "task-1";
         job.running = true;
         impl().job = job;
         ASSERT_TRUE(fake->wait_for_line("G1 X10 F100", 10s));
         close_from_client(1);
         EXPECT_TRUE(machine.native()->IsConnected());  // the job runs on
         ASSERT_TRUE(settle([&] { return !machine.native()->IsConnected(); }));
         EXPECT_TRUE(impl().job->completed);
       }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    connect_owner_moving(20ms);
    path.leave();
    // A reset or, with nothing moving, M5 and M9 switch it off.
    EXPECT_TRUE(fake->wait_for(
        [](const FakeGrbl& f) { return f.status_report().find("FS:0,0") != std::string::npos; }, 10s));
    const std::string after = fake->status_report();
    EXPECT_NE(after.find("FS:0,0"), std::string::npos) << after;
    EXPECT_EQ(after.find("A:"), std::string::npos) << after;
    gateway_.reset();
    if (machine.native()->IsConnected()) machine.native()->Disconnect();
    outbound = RecordingOutbound{};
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
