// The session and connection actions: version, ports, diagnosis status,
// toolpath cancel, connection type, connect (answered when the machine
// reported a fresh status) and disconnect (which stops a running machine
// before it closes the port), and the user id a session may register.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gateway_fixture.h"
#include "screen_link/gcode_artifact_publisher.h"
#include "support/fake_mqtt_transport.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class GatewayConnection : public GatewayFixture {
 protected:
  json error_of(const std::string& type, const std::string& code, const std::string& message) {
    return json{{"status", "error"},
                {"type", type},
                {"code", code},
                {"data", {{"message", message}}},
                {"message", message}};
  }
  json connect_request(const std::string& port) { return json{{"action", "connect"}, {"port", port}}; }
  // The connect's answer itself (null when none): a status event of the
  // same type may follow it in the same step.
  json connect_answer(std::uint64_t client) const {
    json found;
    for (json& m : outbound.of_type(client, "DEVICE_STATUS_CHANGE"))
      if (m.value("code", "") == "21000005") found = std::move(m);
    return found;
  }
  // A registration of `user` on the connection type, over MQTT with device "dev-1".
  static json registration(const std::string& user, int type) {
    json request{{"action", "registerUserInfo"}, {"userId", user}, {"connectionType", type}};
    if (type == 3) request["deviceId"] = "dev-1";
    return request;
  }

  // The gateway with its MQTT machine gateway on a fake transport; token
  // checks are completed by hand (sign_in).
  void build_mqtt_gateway() {
    hold_validation();
    auth = std::make_unique<driver::RemoteAuthService>(validator);
    gateway_ = std::make_unique<driver::DriverWebSocketGateway>(
        outbound.bundle(), machine, *auth, make_callbacks(), version, tasks.path() / "tasks", nullptr,
        &transport, &publisher);
  }
  // Opens `client` and accepts `token`; the account service names
  // `account_user` (empty: nobody).
  void sign_in(std::uint64_t client, const std::string& token, const std::string& account_user) {
    ASSERT_TRUE(sign_in_named(client, token, account_user));
  }
  void TearDown() override {
    release_validation();
    gateway_.reset();  // before the transport and the publisher it holds
  }

  FakeMqttTransport transport;
  driver::GcodeArtifactPublisher publisher{
      [](const driver::GcodeArtifactFile&, const std::string&, const std::function<bool()>&) -> std::string {
        throw std::runtime_error("unused");
      }};
};

TEST_F(GatewayConnection, SerialsListThePortsAlsoAsTopLevelMessage) {
  ASSERT_TRUE(authenticate(1));
  request(1, json{{"action", "serials"}});
  EXPECT_EQ(last(1), json({{"status", "success"},
                           {"type", "DEVICE_CONTROL_SERIALS"},
                           {"code", "21000004"},
                           {"data", {{"ports", {"/dev/ttyUSB0"}}}},
                           {"message", {"/dev/ttyUSB0"}}}));
  impl().callbacks.list_ports = [] { return std::vector<std::string>{}; };
  request(1, json{{"action", "serials"}});
  EXPECT_EQ(last(1)["data"]["ports"], json::array());
  EXPECT_EQ(last(1)["message"], json::array());
}

TEST_F(GatewayConnection, DiagnosisReportsAndRefuses) {
  connect_owner(1, "alice");
  request(1, json{{"action", "diagnoseSerial"}, {"operation", "status"}});
  const json status = last(1);
  EXPECT_EQ(status["type"], "DEVICE_SERIAL_DIAGNOSIS");
  EXPECT_EQ(status["code"], "21000008");
  for (const char* key : {"running", "finished", "success", "summary", "port", "baudRate", "steps"}) {
    EXPECT_TRUE(status["data"].contains(key)) << key;
  }
  request(1, json{{"action", "diagnoseSerial"}});
  EXPECT_EQ(last(1), error_of("DEVICE_SERIAL_DIAGNOSIS", "21030008",
                              "Serial diagnosis requires a disconnected USB session"));
  request(1, json{{"action", "diagnoseSerial"}, {"operation", "stop"}});
  EXPECT_EQ(last(1),
            error_of("DEVICE_SERIAL_DIAGNOSIS", "21030008", "Expected diagnosis operation start or status"));
  request(1, json{{"action", "diagnoseSerial"}, {"operation", 5}});
  EXPECT_EQ(last(1)["code"], "21030008");
  EXPECT_EQ(last(1)["status"], "error");
}

TEST_F(GatewayConnection, CancelGenerationCancelsWhatThePendingWorkIs) {
  RecordingToolpath service;
  toolpath = &service;
  ASSERT_TRUE(authenticate(1));
  const std::string scope = impl().sessions.at(1).scope;
  request(1, json{{"action", "cancelGeneration"}});
  EXPECT_EQ(last(1), error_of("OTHER", "20010002", "No toolpath generation to cancel"));

  const json cancelled = {{"status", "success"},
                          {"type", "OTHER"},
                          {"code", "20000001"},
                          {"data", {{"operation", "toolpath.cancel"}, {"terminal", true}}}};
  impl().assemblies[scope].file_id = "part";
  request(1, json{{"action", "cancelGeneration"}});
  EXPECT_EQ(last(1), cancelled);
  EXPECT_FALSE(impl().assemblies.count(scope));
  EXPECT_TRUE(service.cancelled.empty());

  auto& generation = impl().generations[scope];
  generation.id = 42;
  generation.kind = "stl";
  generation.running = true;
  generation.submitted = true;
  request(1, json{{"action", "cancelGeneration"}});
  EXPECT_EQ(last(1), cancelled);
  EXPECT_EQ(service.cancelled, std::vector<std::uint64_t>{42});
  EXPECT_FALSE(generation.running);
  EXPECT_EQ(generation.error, "Toolpath generation cancelled");
}

TEST_F(GatewayConnection, ChangeConnectionTypeAcceptsOnlySerial) {
  ASSERT_TRUE(authenticate(1));
  request(1, json{{"action", "changeConnectionType"}, {"connectionType", 1}});
  EXPECT_EQ(last(1), error_of("DEVICE_CHANGE_CONNECTION_TYPE", "21010004",
                              "Register user info before accessing the machine"));
  request(1, json{{"action", "registerUserInfo"}, {"userId", "alice"}});
  request(1, json{{"action", "changeConnectionType"}, {"connectionType", 2}});
  EXPECT_EQ(last(1), error_of("DEVICE_CHANGE_CONNECTION_TYPE", "21010004",
                              "Only serial connectionType 1 is implemented"));
  request(1, json{{"action", "changeConnectionType"}, {"connectionType", 1}});
  EXPECT_EQ(last(1), json({{"status", "success"},
                           {"type", "DEVICE_CHANGE_CONNECTION_TYPE"},
                           {"code", "21000002"},
                           {"data", nullptr}}));
}

TEST_F(GatewayConnection, ConnectRefusalsChangeNothing) {
  register_user(1, "alice");
  register_user(2, "bob", "token-b");
  fake = std::make_unique<FakeGrbl>();
  const std::string port = fake->slave_path();
  struct Case {
    json request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json{{"action", "connect"}, {"port", port}, {"baudRate", 115200.5}}, "Invalid baudRate"},
      {json{{"action", "connect"}, {"port", port}, {"baudRate", 1199}}, "Invalid baudRate"},
      {json{{"action", "connect"}, {"port", port}, {"baudRate", 4000001}}, "Invalid baudRate"},
      {json{{"action", "connect"}, {"port", port}, {"baudRate", "115200"}}, "Invalid baudRate"},
      {json{{"action", "connect"}, {"port", port}, {"baudRate", -1e300}}, "Invalid baudRate"},
      {json{{"action", "connect"}, {"port", ""}}, "Invalid port"},
      {json{{"action", "connect"}, {"port", std::string(129, 'a')}}, "Invalid port"},
      {json{{"action", "connect"}, {"port", 3}}, "Missing or invalid port"},
      {json{{"action", "connect"}}, "Missing or invalid port"},
      {json{{"action", "connect"}, {"port", port}, {"userId", "mallory"}},
       "A registered connection cannot change userId"},
      {json{{"action", "connect"}, {"port", "/nonexistent/plintera-port"}}, "Could not open the serial port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    request(1, c.request);
    EXPECT_EQ(last(1), error_of("DEVICE_CONNECT", "21030001", c.message));
  }
  request(1, json{{"action", "connect"}, {"port", port}, {"modelName", 5}});
  EXPECT_EQ(last(1)["code"], "21030001");
  EXPECT_TRUE(impl().owner.empty());
  EXPECT_TRUE(impl().connection_info.empty());
  EXPECT_FALSE(impl().machine_link_open);
  EXPECT_FALSE(machine.native()->IsConnected());

  impl().screen_lock_until = now() + 11s;
  request(1, connect_request(port));
  EXPECT_EQ(last(1), error_of("DEVICE_CONNECT", "21030001", "Waiting for screen download session to expire"));
  advance(11s);
  request(1, connect_request(port));
  ASSERT_TRUE(settle([&] { return has(1, "DEVICE_STATUS_CHANGE", "21000005"); }));

  request(2, connect_request(port));
  EXPECT_EQ(last(2), error_of("DEVICE_CONNECT", "21030001", "Device is owned by another user"));
  request(1, json{{"action", "connect"}, {"port", port + "x"}});
  EXPECT_EQ(last(1),
            error_of("DEVICE_CONNECT", "21030001", "Disconnect the current port before selecting another"));
  request(1, json{{"action", "connect"}, {"port", port}, {"modelName", "Durov 70"}});
  EXPECT_EQ(last(1), error_of("DEVICE_CONNECT", "21030001", "Disconnect before changing the machine model"));
  EXPECT_EQ(impl().owner, "alice");
  EXPECT_EQ(connects.size(), 2u);  // the port that did not open, and the one that did
}

// The answer waits for the machine's first status; a second browser of the
// same user joins the open link at once.
TEST_F(GatewayConnection, ConnectIsAnsweredOnceTheMachineReportsStatus) {
  register_user(1, "alice");
  fake = std::make_unique<FakeGrbl>();
  fake->set_silent(true);
  request(1, json{{"action", "connect"}, {"port", fake->slave_path()}, {"modelName", "Durov 30"}});
  for (int i = 0; i < 20; ++i) {
    advance(5ms);
    tick();
  }
  EXPECT_FALSE(has(1, "DEVICE_STATUS_CHANGE", "21000005"));
  EXPECT_TRUE(impl().sessions.at(1).connect_pending);
  fake->set_silent(false);
  ASSERT_TRUE(settle([&] { return has(1, "DEVICE_STATUS_CHANGE", "21000005"); }));
  // The answer itself: a status event of the same type may follow it.
  const json ready = connect_answer(1);
  EXPECT_EQ(ready["status"], "success");
  EXPECT_EQ(ready["isConnected"], true);
  EXPECT_EQ(ready["data"]["state"], "CONNECTED");
  EXPECT_EQ(ready["data"]["status"], "CONNECTED");
  EXPECT_EQ(ready["data"]["connectionType"], 1);
  EXPECT_EQ(ready["data"]["port"], fake->slave_path());
  EXPECT_EQ(ready["data"]["connectionInfo"], fake->slave_path());
  EXPECT_EQ(ready["data"]["modelName"], "Durov 30");
  EXPECT_EQ(ready["data"]["hasActiveTask"], false);
  EXPECT_FALSE(impl().sessions.at(1).connect_pending);

  register_user(2, "alice");
  request(2, connect_request(fake->slave_path()));
  EXPECT_EQ(last(2)["code"], "21000005");
  EXPECT_EQ(impl().model, "Durov 30");
  EXPECT_EQ(connects.size(), 1u);
}

TEST_F(GatewayConnection, ConnectToAMachineThatGoesAwayIsRefusedLater) {
  register_user(1, "alice");
  fake = std::make_unique<FakeGrbl>();
  fake->set_silent(true);
  request(1, connect_request(fake->slave_path()));
  EXPECT_TRUE(impl().sessions.at(1).connect_pending);
  fake->drop_link();
  ASSERT_TRUE(settle([&] { return has(1, "DEVICE_CONNECT", "21030001"); }));
  EXPECT_FALSE(has(1, "DEVICE_STATUS_CHANGE", "21000005"));
  EXPECT_FALSE(impl().sessions.at(1).connect_pending);
}

TEST_F(GatewayConnection, DisconnectClosesTheLinkAndKeepsTheModel) {
  register_user(1, "alice");
  request(1, json{{"action", "disconnect"}});
  EXPECT_EQ(last(1), error_of("DEVICE_STATUS_CHANGE", "21030003", "Device not connected"));
  fake = std::make_unique<FakeGrbl>();
  request(1, json{{"action", "connect"}, {"port", fake->slave_path()}, {"modelName", "Durov 30"}});
  ASSERT_TRUE(settle([&] { return has(1, "DEVICE_STATUS_CHANGE", "21000005"); }));
  request(1, json{{"action", "disconnect"}});
  EXPECT_EQ(last(1),
            json({{"status", "success"},
                  {"type", "DEVICE_STATUS_CHANGE"},
                  {"code", "21000006"},
                  {"data", {{"state", "DISCONNECTED"}, {"status", "DISCONNECTED"}, {"isConnected", false}}},
                  {"isConnected", false}}));
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(machine.native()->IsConnected());
  EXPECT_TRUE(impl().owner.empty());
  EXPECT_TRUE(impl().connection_info.empty());
  EXPECT_FALSE(impl().machine_link_open);
  EXPECT_EQ(impl().model, "Durov 30");
  // Nothing was moving: no stop went out.
  for (const auto& r : fake->realtime()) EXPECT_NE(r.byte, 0x18);
}

// The connect is answered once the driver's start-up query ("$I") has its
// reply: from then on the machine takes a program, and the answer's controls
// say so.
TEST_F(GatewayConnection, ConnectIsAnsweredAfterTheStartUpQuery) {
  register_user(1, "alice");
  fake = std::make_unique<FakeGrbl>();
  auto held = std::make_shared<std::atomic<bool>>(true);
  fake->add_handler("$I", [held](FakeGrbl::Device& device, const std::string& line) {
    return held->load() ? FakeGrbl::Reply::wait() : device.builtin(line);
  });
  request(1, connect_request(fake->slave_path()));
  ASSERT_TRUE(fake->wait_for_line("$I", 10s));
  ASSERT_TRUE(settle([&] {
    const auto& status = machine.snapshot().status;
    return status && status->state == "Idle";
  }));
  for (int i = 0; i < 100; ++i) {
    advance(1ms);
    tick();
  }
  EXPECT_FALSE(has(1, "DEVICE_STATUS_CHANGE", "21000005"));
  EXPECT_TRUE(impl().sessions.at(1).connect_pending);
  held->store(false);
  ASSERT_TRUE(settle([&] { return has(1, "DEVICE_STATUS_CHANGE", "21000005"); }));
  // The answer itself: a status event of the same type may follow it.
  const json answer = connect_answer(1);
  EXPECT_EQ(answer["code"], "21000005");
  EXPECT_EQ(answer["data"]["controls"]["load"], true);
  EXPECT_EQ(answer["data"]["controls"]["start"], false);  // nothing loaded yet
  EXPECT_EQ(answer["data"]["controls"]["stop"], false);
  EXPECT_TRUE(impl().machine_controls.availability().load);
}

// A disconnect while the start-up query waits for its reply closes the link
// without a stop: nothing moves, and a reset would only restart the
// firmware. The pending connect is answered with its failure.
TEST_F(GatewayConnection, DisconnectDuringTheStartUpQueryClosesWithoutAStop) {
  register_user(1, "alice");
  fake = std::make_unique<FakeGrbl>();
  fake->add_handler("$I", [](FakeGrbl::Device&, const std::string&) { return FakeGrbl::Reply::wait(); });
  request(1, connect_request(fake->slave_path()));
  ASSERT_TRUE(fake->wait_for_line("$I", 10s));
  request(1, json{{"action", "disconnect"}});
  EXPECT_EQ(last(1)["code"], "21000006");
  EXPECT_FALSE(machine.native()->IsConnected());
  ASSERT_TRUE(settle([&] { return has(1, "DEVICE_CONNECT", "21030001"); }));
  EXPECT_FALSE(has(1, "DEVICE_STATUS_CHANGE", "21000005"));
  for (const auto& r : fake->realtime()) EXPECT_NE(r.byte, 0x18);
}

// A disconnect while the machine moves stops it on the open link first;
// closing the port alone would leave the firmware running its buffers.
TEST_F(GatewayConnection, DisconnectDuringAJogStopsTheMachineBeforeClosing) {
  connect_owner_moving(60s);
  request(1, json{{"action", "jog"}, {"direction", "X"}, {"size", 50}, {"feedRate", 100}});
  ASSERT_TRUE(fake->wait_for_state("Jog", 10s));
  request(1, json{{"action", "disconnect"}});
  EXPECT_EQ(last(1)["code"], "21000006");
  EXPECT_TRUE(fake->wait_for_realtime(0x18, 10s));
  EXPECT_FALSE(machine.native()->IsConnected());
}

TEST_F(GatewayConnection, DisconnectDuringAJobStopsItAndReportsTheJob) {
  connect_owner_moving(60s);
  register_user(2, "alice");
  start_tracked_job();
  request(1, json{{"action", "disconnect"}});
  ASSERT_EQ(outbound.of_type(1, "CARVE_ERROR").size(), 1u);
  EXPECT_EQ(outbound.of_type(2, "CARVE_ERROR").size(), 1u);
  EXPECT_EQ(outbound.of_type(1, "CARVE_ERROR")[0]["message"], "Disconnected by user");
  EXPECT_EQ(last(1)["code"], "21000006");
  EXPECT_FALSE(impl().job->running);
  EXPECT_EQ(impl().job->error, "Disconnected by user");
  EXPECT_TRUE(fake->wait_for_realtime(0x18, 10s));
  EXPECT_FALSE(machine.native()->IsConnected());
}

// The account service names the user: only that user id may be registered
// by the session. An identity read from a JWT-shaped token is no such name.
TEST_F(GatewayConnection, RegistrationTakesTheUserIdTheAccountServiceNamed) {
  hold_validation();
  open(1);
  request(1, json{{"type", "auth"}, {"token", "token-a"}});
  impl().complete_authentication({{1, true, "user-7"}}, now());
  ASSERT_TRUE(impl().sessions.at(1).authenticated);
  for (const json& id : {json("user-8"), json(7), json("user-7 ")}) {
    request(1, json{{"action", "registerUserInfo"}, {"userId", id}});
    EXPECT_EQ(last(1), error_of("DEVICE_REGISTER_USER_INFO", "21010001", "Invalid or reserved userId"));
  }
  request(1, json{{"action", "connect"}, {"port", "/dev/null"}, {"userId", "someone"}});
  EXPECT_EQ(last(1), error_of("DEVICE_CONNECT", "21030001", "Invalid or reserved userId"));
  EXPECT_TRUE(impl().sessions.at(1).user_id.empty());
  request(1, json{{"action", "registerUserInfo"}, {"userId", "user-7"}});
  EXPECT_EQ(last(1)["code"], "21000001");
  EXPECT_EQ(impl().sessions.at(1).user_id, "user-7");

  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln";
  open(2);
  request(2, json{{"type", "auth"}, {"token", jwt}});
  impl().complete_authentication({{2, true, R"([null,"u",null])"}}, now());
  request(2, json{{"action", "registerUserInfo"}, {"userId", "alice"}});
  EXPECT_EQ(last(2)["code"], "21000001");
  release_validation();
}

// The MQTT route binds a user id as the serial route does. Another account
// can neither register the machine owner's id through it (in MQTT mode or
// not) nor take the id over by selecting a device, and so never reaches the
// owner's machine after switching back to the serial connection type.
TEST_F(GatewayConnection, TheMqttRouteBindsTheUserIdAsTheSerialRouteDoes) {
  build_mqtt_gateway();
  sign_in(1, "token-a", "user-a");
  request(1, json{{"action", "registerUserInfo"}, {"userId", "user-a"}});
  ASSERT_EQ(last(1)["code"], "21000001");
  fake = std::make_unique<FakeGrbl>();
  request(1, connect_request(fake->slave_path()));
  ASSERT_TRUE(settle([&] { return has(1, "DEVICE_STATUS_CHANGE", "21000005"); }));
  sign_in(2, "token-b", "user-b");  // the account service names user-b
  sign_in(3, "token-c", "");        // the account service names nobody

  const struct {
    std::uint64_t client;
    const char* refusal;
  } others[] = {{2, "Invalid or reserved userId"},
                {3, "UserId already belongs to a different authenticated token"}};
  for (const auto& other : others) {
    for (const int type : {3, 1}) {
      SCOPED_TRACE("client " + std::to_string(other.client) + " connectionType " + std::to_string(type));
      request(other.client, registration("user-a", type));
      EXPECT_EQ(last(other.client), error_of("DEVICE_REGISTER_USER_INFO", "21010001", other.refusal));
      request(other.client, json{{"action", "selectDevice"}, {"deviceId", "dev-1"}});
      EXPECT_EQ(last(other.client)["status"], "error");
      request(other.client, json{{"action", "changeConnectionType"}, {"connectionType", 1}});
      request(other.client, json{{"action", "home"}});
      EXPECT_EQ(last(other.client), error_of("DEVICE_CONTROL_HOME", "21130003",
                                             "Register user info before accessing the machine"));
      EXPECT_TRUE(impl().sessions.at(other.client).user_id.empty());
    }
  }
  EXPECT_EQ(impl().owner, "user-a");

  // The accounts' own ids register on the MQTT route as before.
  request(2, registration("user-b", 3));
  EXPECT_EQ(last(2)["code"], "21000001");
  EXPECT_EQ(impl().sessions.at(2).user_id, "user-b");
  request(1, registration("user-a", 3));
  EXPECT_EQ(last(1)["code"], "21000001");
  for (int i = 0; i < 20; ++i) {
    advance(5ms);
    tick();
  }
  for (const auto& line : fake->lines()) EXPECT_NE(line, "$H");
}

// An id first registered over MQTT is bound to that token as a serial
// registration binds it: another token cannot then take it on the serial
// route, nor over MQTT.
TEST_F(GatewayConnection, AnIdRegisteredOverMqttIsRefusedToAnotherTokensSerialRegistration) {
  build_mqtt_gateway();
  sign_in(1, "token-a", "");  // the account service names nobody
  sign_in(2, "token-b", "");
  request(1, registration("victim", 3));
  ASSERT_EQ(last(1)["code"], "21000001");
  ASSERT_EQ(impl().sessions.at(1).user_id, "victim");

  for (const int type : {1, 3}) {
    SCOPED_TRACE("connectionType " + std::to_string(type));
    request(2, registration("victim", type));
    EXPECT_EQ(last(2), error_of("DEVICE_REGISTER_USER_INFO", "21010001",
                                "UserId already belongs to a different authenticated token"));
    EXPECT_TRUE(impl().sessions.at(2).user_id.empty());
  }
}

// A user id an account registered stays that account's after its pages
// have closed and the registration is forgotten: a token the account service
// names no user for, and another account's, are refused it on every route
// that binds a user id, while a new token of the same account takes it. A
// key-less user's own id is free again once its page has closed.
TEST_F(GatewayConnection, AnAccountsUserIdStaysItsAfterItsPagesClose) {
  build_mqtt_gateway();
  sign_in(1, "token-a", "user-a");
  request(1, registration("user-a", 1));
  ASSERT_EQ(last(1)["code"], "21000001");
  sign_in(2, "token-k", "");  // the account service names nobody
  request(2, registration("k-user", 3));
  ASSERT_EQ(last(2)["code"], "21000001");
  close_from_client(1);
  close_from_client(2);
  tick();
  ASSERT_FALSE(impl().credentials.count("user-a"));
  ASSERT_FALSE(impl().credentials.count("k-user"));

  sign_in(3, "token-k2", "");
  // A token whose own claims name another account, the service naming none.
  sign_in(4, "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln", R"([null,"u",null])");
  const std::string taken = "UserId already belongs to a different authenticated token";
  for (const std::uint64_t client : {3, 4}) {
    SCOPED_TRACE("client " + std::to_string(client));
    request(client, json{{"action", "connect"}, {"port", "/dev/null"}, {"userId", "user-a"}});
    EXPECT_EQ(last(client), error_of("DEVICE_CONNECT", "21030001", taken));
    for (const int type : {1, 3}) {
      SCOPED_TRACE("connectionType " + std::to_string(type));
      request(client, registration("user-a", type));
      EXPECT_EQ(last(client), error_of("DEVICE_REGISTER_USER_INFO", "21010001", taken));
    }
    EXPECT_TRUE(impl().sessions.at(client).user_id.empty());
  }
  EXPECT_FALSE(impl().credentials.count("user-a"));

  request(3, registration("k-user", 1));
  EXPECT_EQ(last(3)["code"], "21000001");
  sign_in(5, "token-a-next", "user-a");
  request(5, registration("user-a", 3));
  EXPECT_EQ(last(5)["code"], "21000001");
  EXPECT_EQ(impl().sessions.at(5).user_id, "user-a");
}

}  // namespace
}  // namespace plintera::testing
