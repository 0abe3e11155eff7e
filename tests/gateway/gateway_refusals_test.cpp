// A request answered with an error changes nothing: the page's connection
// type, the last probe's result and calibration, the last configuration
// result, the operations whose results go to a user, and the count of
// machine requests that a carve waiting for its program compares with.
// The gateway runs with its MQTT machine gateway, as serve mode does when a
// screen link is configured, since that gateway keeps the connection type
// of a page that a type change or a registration asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "job_fixture.h"
#include "screen_link/gcode_artifact_publisher.h"
#include "screen_link/mqtt_machine_gateway.h"
#include "support/fake_mqtt_transport.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class GatewayRefusals : public JobFixture {
 protected:
  using GatewayFixture::last;
  using JobFixture::last;

  void SetUp() override {
    auth = std::make_unique<driver::RemoteAuthService>(validator);
    gateway_ = std::make_unique<driver::DriverWebSocketGateway>(
        outbound.bundle(), machine, *auth, make_callbacks(), version, tasks.path() / "tasks", nullptr,
        &transport, &publisher);
    ASSERT_TRUE(impl().mqtt);
  }
  void TearDown() override { gateway_.reset(); }  // before the transport and the publisher it holds

  // Client 1 registers "alice" by request, as a page does (so that the MQTT
  // gateway knows its session), and owns the connected fake device.
  void owner_page() {
    ASSERT_TRUE(authenticate(1));
    request(1, json{{"action", "registerUserInfo"}, {"userId", "alice"}});
    ASSERT_EQ(last(1)["code"], "21000001") << last(1).dump();
    impl().owner = "alice";
    connect_fake_machine();
    ASSERT_TRUE(run_until([&] { return impl().machine_controls.availability().load; }));
  }

  // Everything a refused request of client 1 must leave as it was.
  json state() {
    const auto& machine = impl().machine_controls;
    const auto& session = impl().sessions.at(1);
    json users = json::object();
    for (const auto& [operation, user] : impl().auxiliary_users) users[operation] = user;
    return json{{"connectionType", session.connection_type},
                {"mqttConnectionType", impl().mqtt->connection_type(1)},
                {"mqttUserId", impl().mqtt->user_id(1)},
                {"userId", session.user_id},
                {"owner", impl().owner},
                {"probe", driver::DriverWebSocketGateway::Impl::auxiliary_result(machine.probe_result())},
                {"probeCalibrated", machine.probe_calibrated()},
                {"configuration",
                 driver::DriverWebSocketGateway::Impl::auxiliary_result(machine.configuration_result())},
                {"auxiliaryUsers", users},
                {"machineRequests", impl().machine_requests}};
  }

  FakeMqttTransport transport;
  driver::GcodeArtifactPublisher publisher{
      [](const driver::GcodeArtifactFile&, const std::string&, const std::function<bool()>&) -> std::string {
        throw std::runtime_error("unused");
      }};
};

// Each refused request is answered exactly as before with its row and its
// text, and leaves every piece of state as it was; the page's stop control
// works right after it. A probe and a configuration write done first give
// the results a refusal must not turn to failed.
TEST_F(GatewayRefusals, ARefusedRequestLeavesTheStateAsItWas) {
  owner_page();
  request(1, json{{"action", "zProbe"}, {"maxTravel", 10}, {"plateThickness", 1}});
  ASSERT_EQ(last(1)["status"], "success") << last(1).dump();
  ASSERT_TRUE(run_until([&] {
    return impl().machine_controls.probe_result().state == 2 && impl().machine_controls.probe_calibrated();
  }));
  request(1, json{{"action", "machineConfigWrite"}, {"settings", {{{"number", 110}, {"value", "500"}}}}});
  ASSERT_EQ(last(1)["status"], "success") << last(1).dump();
  ASSERT_TRUE(run_until([&] { return impl().machine_controls.configuration_result().state == 2; }));
  // Both ended and their user has heard so: neither holds its user any more.
  ASSERT_TRUE(run_until([&] { return impl().auxiliary_users.empty(); }));
  ASSERT_TRUE(machine_state("Idle"));

  const std::string tcp = "CNC TCP connectionType 2 is not implemented";
  const std::string probe = "Machine cannot probe or probe parameters are invalid";
  const std::string configuration = "Machine cannot read/write configuration or a setting is invalid";
  struct Case {
    const char* name;
    json request;
    std::string refusal;
  };
  const Case cases[] = {
      {"type change to CNC TCP", {{"action", "changeConnectionType"}, {"connectionType", 2}}, tcp},
      {"type change to 2.5", {{"action", "changeConnectionType"}, {"connectionType", 2.5}}, tcp},
      {"registration as CNC TCP",
       {{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 2}},
       tcp},
      {"registration of another type",
       {{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 5}},
       "Only local serial connectionType 1 is implemented"},
      {"registration with another token",
       {{"action", "registerUserInfo"}, {"userId", "alice"}, {"userToken", "token-z"}},
       "Registered token differs from authenticated token"},
      {"probe with a negative travel",
       {{"action", "zProbe"}, {"maxTravel", -5}, {"plateThickness", 1}},
       probe},
      {"probe with no plate", {{"action", "zProbe"}, {"maxTravel", 10}, {"plateThickness", 0}}, probe},
      {"configuration write with one bad value",
       {{"action", "machineConfigWrite"},
        {"settings", {{{"number", 110}, {"value", "600"}}, {{"number", 111}, {"value", "fast"}}}}},
       configuration},
      {"jog in no direction",
       {{"action", "jog"}, {"direction", "W"}, {"size", 1}, {"feedRate", 100}},
       "Invalid jog direction"},
      {"real-time byte that is none",
       {{"action", "realtimeCommand"}, {"byte", 'G'}},
       "Invalid real-time command byte"},
      {"connect to no port", {{"action", "connect"}, {"port", ""}}, "Invalid port"},
      {"connect to another port",
       {{"action", "connect"}, {"port", "/dev/ttyUSB9"}},
       "Disconnect the current port before selecting another"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json before = state();
    const std::size_t lines = fake->lines().size();
    request(1, c.request);
    const auto row = driver::api::spec(c.request["action"].get<std::string>());
    EXPECT_EQ(last(1), json({{"status", "error"},
                             {"type", std::string(row.type)},
                             {"code", std::string(row.error_code)},
                             {"data", {{"message", c.refusal}}},
                             {"message", c.refusal}}));
    EXPECT_EQ(state(), before);
    EXPECT_EQ(fake->lines().size(), lines);
    request(1, json{{"action", "jogCancel"}});
    EXPECT_EQ(last(1)["status"], "success") << last(1).dump();
  }
}

// The owner's job streams while the page asks for the CNC TCP type: the
// request is refused, and the page's hold, resume and cancel still reach
// the machine.
TEST_F(GatewayRefusals, ARefusedTypeChangeLeavesTheStopControlsDuringAJob) {
  owner_page();
  fake->set_move_time(40ms);
  upload(1, program(200));
  request(1, json{{"action", "carve"}});
  ASSERT_EQ(last(1, "DEVICE_CONTROL_CARVE")["status"], "success") << last(1).dump();
  ASSERT_TRUE(fake->wait_for_line("G1 X2 F3000", 10s));
  for (const double type : {2.0, 2.5}) {
    request(1, json{{"action", "changeConnectionType"}, {"connectionType", type}});
    EXPECT_EQ(last(1)["data"]["message"], "CNC TCP connectionType 2 is not implemented");
  }
  EXPECT_EQ(impl().sessions.at(1).connection_type, 1);
  request(1, json{{"action", "pause"}});
  EXPECT_EQ(last(1)["code"], "23300002") << last(1).dump();
  ASSERT_TRUE(fake->wait_for_realtime('!', 10s));
  ASSERT_TRUE(run_until([&] { return impl().machine_controls.availability().resume; }));
  request(1, json{{"action", "resume"}});
  EXPECT_EQ(last(1)["code"], "23300003") << last(1).dump();
  ASSERT_TRUE(fake->wait_for_realtime('~', 10s));
  request(1, json{{"action", "cancel"}});
  EXPECT_EQ(last(1)["code"], "23300005") << last(1).dump();
  EXPECT_TRUE(fake->wait_for_realtime(0x18, 10s));
}

// A carve waiting for its program on the file worker starts when the owner
// sent meanwhile only requests refused for their own fields: they asked
// the machine nothing, so nothing newer overtakes the carve.
TEST_F(GatewayRefusals, ARequestRefusedForItsFieldsLeavesAWaitingCarve) {
  owner_page();
  upload(1, "G1 X1 F3000\nG1 Y2\nG1 X3\n");
  const json refused[] = {
      {{"action", "jog"}, {"direction", "W"}, {"size", 1}, {"feedRate", 100}},
      {{"action", "jogXYZ"}, {"x", 1}, {"feedRate", 0}},
      {{"action", "realtimeCommand"}, {"byte", 'G'}},
      {{"action", "mdi"}, {"command", "G0 X1\nG0 X2"}},
      {{"action", "zProbe"}, {"maxTravel", -5}, {"plateThickness", 1}},
      {{"action", "machineConfigWrite"}, {"settings", {{{"number", 111}, {"value", "fast"}}}}},
      {{"action", "connect"}, {"port", ""}},
      {{"action", "setZero"}, {"axis", "Q"}},
  };
  for (const json& meanwhile : refused) {
    SCOPED_TRACE(meanwhile.dump());
    ASSERT_TRUE(run_until([&] { return impl().machine_controls.availability().load; }));
    impl().loaded_program.reset();
    outbound.clear();
    const std::size_t lines = fake->lines().size();
    {
      WorkerHold hold;
      ASSERT_TRUE(hold_worker(hold, impl().sessions.at(1).scope));
      request(1, json{{"action", "carve"}});
      EXPECT_TRUE(outbound.of_type(1, "DEVICE_CONTROL_CARVE").empty());
      request(1, meanwhile);
      EXPECT_EQ(last(1)["status"], "error") << last(1).dump();
      hold.release();
      while (!impl().batch_at_rest()) impl().poll_batch_work(now());
    }
    EXPECT_EQ(last(1, "DEVICE_CONTROL_CARVE")["status"], "success") << last(1, "DEVICE_CONTROL_CARVE").dump();
    EXPECT_TRUE(fake->wait_for(
        [&](const FakeGrbl& f) {
          const auto all = f.lines();
          return std::find(all.begin() + static_cast<std::ptrdiff_t>(lines), all.end(), "G1 X1 F3000") !=
                 all.end();
        },
        10s));
    ASSERT_TRUE(run_until([&] { return impl().job && !impl().job->running; }));
    ASSERT_TRUE(machine_state("Idle"));
  }
}

}  // namespace
}  // namespace plintera::testing
