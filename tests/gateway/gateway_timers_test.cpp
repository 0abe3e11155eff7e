// The gateway's own clockwork: heartbeat, orphaned toolpath work and the
// generation limit, the loss of the machine link, the release of an idle
// machine when a session is pruned, and the shut-down.
#include <gtest/gtest.h>

#include <string>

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

// Shut-down stops a machine that moves for a jog as well as for a job, and a
// running job's end reaches its tabs before they are closed.
TEST_F(GatewayTimers, ShutdownStopsAMovingMachineAndEndsTheJobFirst) {
  connect_owner_moving(60s);
  request(1, json{{"action", "jog"}, {"direction", "X"}, {"size", 50}, {"feedRate", 100}});
  ASSERT_TRUE(machine_state("Jog"));
  gateway().shutdown(now());
  EXPECT_TRUE(fake->wait_for_realtime(0x18, 10s));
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
