/*
 * Checks the gateway that serves a page's requests while the page is in MQTT mode, through the
 * test fixture's helpers. `request` returns whether the gateway took a request, or false when it
 * left it to the caller. `replies` returns the frames sent to one client and consumes them. `tick`
 * steps the gateway and `advance` moves the fixture's clock. `status`, `ack` and `device` inject
 * broker messages, while the transport and the publisher record subscriptions, publishes and
 * uploads. Each test starts from a new gateway, so sessions, user records and pending commands
 * never carry over.
 */
#include "screen_link/mqtt_machine_gateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "screen_link/mqtt_gateway_fakes.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using plintera::testing::TempFolder;

// The plain fixture over the default settings. The groups of tests that need other settings derive
// from GatewayWith below.
class MqttGatewayTest : public plintera::testing::MqttGatewayFixture {};

// The fixture over the default settings changed by `Adjust`.
template <void (*Adjust)(MqttSettings&)>
class GatewayWith : public plintera::testing::MqttGatewayFixture {
 protected:
  // The base is constructed from the adjusted settings, so the gateway never exists under the
  // defaults.
  GatewayWith() : MqttGatewayFixture(adjusted()) {}
  // Static because it runs in the member-initializer list, before this object or its base exists.
  static MqttSettings adjusted() {
    MqttSettings s = default_settings();
    Adjust(s);
    return s;
  }
};

// ---- sessions and registration ----

TEST_F(MqttGatewayTest, RegistrationReadsTheConnectionTypeAsANumber) {
  // One row per connectionType value: whether the gateway answers, the type it records, and
  // whether the session is flagged as asking for the CNC TCP type. The string "3" and 3.9 both
  // read as 3. Null, 1, "x" and 1e12 fall back to 1 and are passed on. 2 and 2.7 both read as 2.
  const struct {
    json type;
    bool taken;
    std::int32_t recorded;
    bool tcp;  // the CNC TCP type: left to the caller, which refuses it; nothing stored
  } cases[] = {{"3", true, 3, false},  {3.9, true, 3, false},  {nullptr, false, 1, false},
               {1, false, 1, false},   {2, false, 1, true},    {2.7, false, 1, true},
               {"x", false, 1, false}, {1e12, false, 1, false}};
  // Each case uses its own client id, from 11 upward, so no case sees the session state of an
  // earlier one.
  std::uint64_t client = 10;
  for (const auto& c : cases) {
    ++client;
    // The deviceId has blanks around it, and the success reply below shows it trimmed to "dev-1".
    const bool taken = request(client, {{"action", "registerUserInfo"},
                                        {"connectionType", c.type},
                                        {"userId", "u" + std::to_string(client)},
                                        {"deviceId", " dev-1 "}});
    EXPECT_EQ(taken, c.taken) << c.type;
    EXPECT_EQ(gateway->connection_type(client), c.recorded) << c.type;
    EXPECT_EQ(gateway->asked_tcp_mode(client), c.tcp) << c.type;
    // A registration that asks for the TCP type stores no user, so user_id stays empty only for
    // those rows.
    EXPECT_EQ(gateway->user_id(client), c.tcp ? "" : "u" + std::to_string(client));
    // Only an MQTT-mode session, type 3, belongs to this gateway. Every other type stays with the
    // caller.
    EXPECT_EQ(gateway->owns_client(client), c.recorded == 3);
    const auto got = replies(client);
    if (c.taken) {
      ASSERT_EQ(got.size(), 1u);
      // The device has sent no status yet, so all three online flags are false or null even though
      // monitoring is on.
      EXPECT_EQ(got[0], json::parse(R"({"status":"success","type":"DEVICE_REGISTER_USER_INFO",
          "code":"21000001","data":{"deviceId":"dev-1","monitoring":true,"online":false,
          "transportOnline":false,"grblOnline":null}})"));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// Each refusal is answered by the gateway with an error reply, so request returns true, and
// nothing of the session changes.
TEST_F(MqttGatewayTest, RegistrationRefusals) {
  // MQTT mode with an empty device id: the device check refuses first.
  EXPECT_TRUE(request(1, {{"action", "registerUserInfo"}, {"connectionType", 3}, {"userId", "u"}}));
  // An empty device id gets the same error code as a device outside the allow-list.
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_REGISTER_USER_INFO", "20030001")});
  EXPECT_EQ(gateway->user_id(1), "");
  EXPECT_EQ(gateway->connection_type(1), 1);
  // A device outside the allow-list.
  EXPECT_TRUE(request(
      1, {{"action", "registerUserInfo"}, {"connectionType", 3}, {"userId", "u"}, {"deviceId", "dev-9"}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_REGISTER_USER_INFO", "20030001")});
  // A blank user id, in any mode.
  EXPECT_TRUE(request(1, {{"action", "registerUserInfo"}, {"connectionType", 1}, {"userId", " \t"}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_REGISTER_USER_INFO", "21010001")});
  // No refused registration subscribes any device topic.
  EXPECT_TRUE(transport.subscriptions.empty());
}

// Checks that a user record keeps the user's device across clients, and that the token sent with
// an upload follows the account token of the request.
TEST_F(MqttGatewayTest, UserRecordsCarryTheDeviceAndTokensFollowTheAccount) {
  // Registers client 1 in MQTT mode for user "alice" on dev-2, which stores dev-2 in alice's user
  // record.
  mqtt_client(1, "dev-2", "alice");
  // Another client of the same user without a device id takes the stored one.
  EXPECT_TRUE(request(
      2,
      {{"action", "registerUserInfo"}, {"connectionType", 3}, {"userId", "alice"}, {"deviceId", "dev-2"}}));
  sent.clear();
  // A mode-1 registration goes to the caller, so request returns false. The session still takes
  // alice's stored record.
  EXPECT_FALSE(request(3, {{"action", "registerUserInfo"}, {"connectionType", 1}, {"userId", "alice"}}));
  // selectDevice without a deviceId falls back to the device in the user record.
  ASSERT_TRUE(request(3, {{"action", "selectDevice"}}));
  EXPECT_EQ(replies(3).at(0)["data"]["deviceId"], "dev-2");
  // A client of another account token resumes nothing of that record.
  EXPECT_FALSE(
      request(4, {{"action", "registerUserInfo"}, {"connectionType", 1}, {"userId", "alice"}}, "acct-9"));
  ASSERT_TRUE(request(4, {{"action", "selectDevice"}}, "acct-9"));
  const auto refused = replies(4);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["status"], "error");
  EXPECT_EQ(gateway->connection_type(4), 1);

  // The registered user token goes with the upload until the account token changes.
  idle_device("dev-2");
  files["gcode"] = folder.path() / "job.nc";
  TempFolder::write(files["gcode"], "G0 X1\n");
  ASSERT_TRUE(request(1, {{"action", "carve"}}));
  // The same client sends the same carve with another account token. The upload now carries that
  // token and not the registered user token.
  ASSERT_TRUE(request(1, {{"action", "carve"}}, "acct-2"));
  ASSERT_EQ(publisher.submitted.size(), 2u);
  EXPECT_EQ(publisher.submitted[0].token, "bearer-alice");
  EXPECT_EQ(publisher.submitted[1].token, "acct-2");
}

// Covers changeConnectionType from each state: before any registration, from mode 1, and from MQTT
// mode.
TEST_F(MqttGatewayTest, ConnectionTypeChanges) {
  // Before any registration, only a switch to MQTT mode is answered.
  EXPECT_FALSE(request(1, {{"action", "changeConnectionType"}, {"connectionType", 2}}));
  EXPECT_TRUE(request(1, {{"action", "changeConnectionType"}, {"connectionType", 3}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_REGISTER_USER_INFO", "21010001")});

  EXPECT_FALSE(request(2, {{"action", "registerUserInfo"}, {"connectionType", 1}, {"userId", "u2"}}));
  EXPECT_FALSE(gateway->asked_tcp_mode(2));
  // The CNC TCP type outside MQTT mode is left to the caller, which refuses
  // it: the session keeps its type and its user, and the caller is told.
  for (const json& asked : {json{{"action", "changeConnectionType"}, {"connectionType", 2}},
                            json{{"action", "changeConnectionType"}, {"connectionType", 2.5}},
                            json{{"action", "registerUserInfo"}, {"connectionType", 2}, {"userId", "u9"}}}) {
    SCOPED_TRACE(asked.dump());
    EXPECT_FALSE(request(2, asked));
    EXPECT_TRUE(gateway->asked_tcp_mode(2));
    EXPECT_FALSE(gateway->asked_tcp_mode(1));
    EXPECT_EQ(gateway->connection_type(2), 1);
    EXPECT_EQ(gateway->user_id(2), "u2");
  }
  // A type the gateway does not serve, such as 7, is also left to the caller, and it clears the
  // earlier TCP flag.
  EXPECT_FALSE(request(2, {{"action", "changeConnectionType"}, {"connectionType", 7}}));
  EXPECT_FALSE(gateway->asked_tcp_mode(2));
  // A registration left to the caller and refused there is undone; one the
  // caller accepted, or an older one, is not.
  EXPECT_FALSE(request(5, {{"action", "registerUserInfo"}, {"connectionType", 5}, {"userId", "u5"}}));
  EXPECT_EQ(gateway->connection_type(5), 5);
  // refused rolls back the pending registration: type 1 and no user.
  gateway->refused(5);
  EXPECT_EQ(gateway->connection_type(5), 1);
  EXPECT_EQ(gateway->user_id(5), "");
  EXPECT_FALSE(request(5, {{"action", "registerUserInfo"}, {"connectionType", 1}, {"userId", "u5"}}));
  // After a change request only the type was pending, so refused leaves the earlier registration
  // of "u5" in place.
  EXPECT_FALSE(request(5, {{"action", "changeConnectionType"}, {"connectionType", 1}}));
  gateway->refused(5);
  EXPECT_EQ(gateway->user_id(5), "u5");
  // The text "nan" is not read as a number, so the request goes to the caller and nothing is sent.
  EXPECT_FALSE(request(2, {{"action", "changeConnectionType"}, {"connectionType", "nan"}}));
  EXPECT_TRUE(replies(2).empty());
  EXPECT_TRUE(request(2, {{"action", "changeConnectionType"}, {"connectionType", 3}}));
  EXPECT_EQ(gateway->connection_type(2), 3);

  // Each row starts from MQTT mode: the type asked for, the exact reply, and the type afterwards.
  // Only 1 and 3 are served. 2, 5 and "inf" are refused with 21010004 and leave the session in
  // mode 3.
  const struct {
    json type;
    json reply;
    std::int32_t after;
  } from_mqtt[] = {
      // The CNC TCP type is served nowhere: the page stays in MQTT mode.
      {2, error_reply("DEVICE_CHANGE_CONNECTION_TYPE", "21010004"), 3},
      {1, json::parse(R"({"status":"success","type":"DEVICE_CHANGE_CONNECTION_TYPE","code":"21000002",
           "data":{"connectionType":1}})"),
       1},
      {3, json::parse(R"({"status":"success","type":"DEVICE_CHANGE_CONNECTION_TYPE","code":"21000002",
           "data":{"connectionType":3}})"),
       3},
      {5, error_reply("DEVICE_CHANGE_CONNECTION_TYPE", "21010004"), 3},
      {"inf", error_reply("DEVICE_CHANGE_CONNECTION_TYPE", "21010004"), 3},
  };
  for (const auto& c : from_mqtt) {
    // Puts the session back into mode 3. The reply of that step is cleared, so only the row's own
    // reply is compared.
    request(2, {{"action", "changeConnectionType"}, {"connectionType", 3}});
    sent.clear();
    EXPECT_TRUE(request(2, {{"action", "changeConnectionType"}, {"connectionType", c.type}}));
    EXPECT_EQ(replies(2), std::vector<json>{c.reply}) << c.type;
    EXPECT_EQ(gateway->connection_type(2), c.after) << c.type;
  }
}

// Covers selectDevice before registration, for a device outside the allow-list, and with the
// registered device.
TEST_F(MqttGatewayTest, DeviceSelectionSubscribesTheDeviceTopics) {
  EXPECT_TRUE(request(1, {{"action", "selectDevice"}, {"deviceId", "dev-1"}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_CONNECT", "21010001")});

  EXPECT_FALSE(request(
      1, {{"action", "registerUserInfo"}, {"connectionType", 1}, {"userId", "u"}, {"deviceId", "dev-1"}}));
  // Refused with 21030001, and the session stays in mode 1.
  EXPECT_TRUE(request(1, {{"action", "selectDevice"}, {"deviceId", "dev-9"}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_CONNECT", "21030001")});
  EXPECT_EQ(gateway->connection_type(1), 1);

  // A null deviceId means the registered device. Selecting it also switches the session to MQTT
  // mode.
  EXPECT_TRUE(request(1, {{"action", "selectDevice"}, {"deviceId", nullptr}}));
  EXPECT_EQ(replies(1), std::vector<json>{json::parse(R"({"status":"success","type":"DEVICE_CONNECT",
      "code":"21000005","data":{"deviceId":"dev-1","isConnected":false,"online":false,
      "transportOnline":false,"grblOnline":null}})")});
  EXPECT_EQ(gateway->connection_type(1), 3);
  // The five device topics in order, with QoS 1 for status, cam and notify and QoS 0 for telemetry
  // and log, then the broadcast wildcard.
  const std::vector<std::pair<std::string, std::int32_t>> topics = {
      {"cnc/dev-1/status", 1},    {"cnc/dev-1/cam", 1}, {"cnc/dev-1/notify", 1},
      {"cnc/dev-1/telemetry", 0}, {"cnc/dev-1/log", 0}, {"cnc/broadcast/#", 1}};
  EXPECT_EQ(transport.subscriptions, topics);

  // Selecting it again subscribes nothing more; a cached status is sent.
  idle_device();
  transport.subscriptions.clear();
  ASSERT_TRUE(request(1, {{"action", "selectDevice"}, {"deviceId", "dev-1"}}));
  const auto got = replies(1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["data"]["online"], true);
  EXPECT_EQ(got[0]["data"]["grblOnline"], true);
  EXPECT_EQ(got[1]["type"], "DEVICE_STATUS_CHANGE");
  EXPECT_TRUE(transport.subscriptions.empty());

  // After a reconnection every device ever selected is subscribed again,
  // also one that no client has selected any more.
  mqtt_client(2, "dev-2", "other");
  ASSERT_TRUE(request(2, {{"action", "selectDevice"}, {"deviceId", "dev-1"}}));
  transport.subscriptions.clear();
  // Makes the transport refuse this one filter when the gateway subscribes again.
  transport.refused_filter = "cnc/dev-1/cam";
  transport.report(MqttTransportEvent::connected);
  tick();
  // Six filters for each of the two devices: dev-1 fills entries 0 to 5 and dev-2 starts at entry
  // 6. The one refused filter gives a single FAILED log line naming its device.
  EXPECT_EQ(transport.subscriptions.size(), 12u);
  EXPECT_EQ(transport.subscriptions[6].first, "cnc/dev-2/status");
  EXPECT_EQ(logs, (std::vector<std::string>{"mqtt_event state=connected",
                                            "mqtt_subscription result=FAILED deviceId=dev-1"}));
}

// While the broker is offline, registering subscribes nothing. The topics are subscribed when the
// connected event is handled at the next tick.
TEST_F(MqttGatewayTest, SubscriptionFlagsAndAnOfflineBroker) {
  transport.online = false;
  mqtt_client(1);
  EXPECT_TRUE(transport.subscriptions.empty());
  transport.online = true;
  transport.report(MqttTransportEvent::disconnected);
  transport.report(MqttTransportEvent::connected);
  tick();
  EXPECT_EQ(transport.subscriptions.size(), 6u);
  // The disconnect had no reason text, so its reason line shows "-".
  EXPECT_EQ(logs,
            (std::vector<std::string>{"mqtt_event state=disconnected reason=connection_lost",
                                      "mqtt_disconnect_reason message=-", "mqtt_event state=connected"}));
}

// Sets broker credentials so the test below can check that they are masked in the disconnect log.
void broker_credentials(MqttSettings& s) {
  s.broker = "tcp://127.0.0.1:1883";
  s.username = "screen-user";
  s.password = "Pw-51d0-secret";
}
using MqttGatewayCredentialsTest = GatewayWith<broker_credentials>;

// Every disconnect logs the transport's reason on a line of its own after
// the fixed state line: at most 256 bytes, without the broker credentials
// (the service log itself blanks control characters).
TEST_F(MqttGatewayCredentialsTest, ADisconnectLogsItsReasonOnALineOfItsOwn) {
  // Each transport reason text and the log line it gives. An empty reason is shown as "-", each
  // credential is replaced by "***", and 300 characters are cut to the first 256.
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"MQTT broker rejected connection", "MQTT broker rejected connection"},
      {"MQTT PINGRESP timed out", "MQTT PINGRESP timed out"},
      {"", "-"},
      {"user screen-user password Pw-51d0-secret", "user *** password ***"},
      {std::string(300, 'x'), std::string(256, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    logs.clear();
    // Each pass sends a disconnect with its own reason. It is logged only when the tick handles
    // the event.
    transport.disconnect(c.text);
    tick();
    EXPECT_EQ(logs, (std::vector<std::string>{"mqtt_event state=disconnected reason=connection_lost",
                                              "mqtt_disconnect_reason message=" + c.logged}));
  }
}

// ---- requests in MQTT mode ----

TEST_F(MqttGatewayTest, RequestsOutsideMqttModeGoToTheBrowserGateway) {
  EXPECT_FALSE(request(1, {{"action", "jog"}}));
  // mqttProtocolCommand is refused by the gateway itself, so it is answered rather than passed on.
  EXPECT_TRUE(request(1, {{"action", "mqttProtocolCommand"}, {"command", "$LED_ON"}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("MACHINE_COMMAND_SENT", "20030001")});
  EXPECT_FALSE(request(2, {{"action", "registerUserInfo"}, {"connectionType", 1}, {"userId", "u"}}));
  // Client 2 is registered in mode 1, and hold from it also goes to the caller.
  EXPECT_FALSE(request(2, {{"action", "hold"}}));
  EXPECT_TRUE(transport.publishes.empty());
}

// Checks which error each action gets while the device has sent no status, and that the text of a
// command is checked before the device's state.
TEST_F(MqttGatewayTest, MqttModeChecksInOrder) {
  mqtt_client(1);
  // The device has sent no status, so it counts as offline. Each row gives the action's own error
  // code, or no reply when the request goes to the caller (getSettings).
  const struct {
    json request;
    bool taken;
    json reply;  // null: no immediate reply
  } offline[] = {
      {{{"action", "hold"}}, true, error_reply("DEVICE_CONTROL_HOLD", "21130006")},
      {{{"action", "autoLevel"}}, true, error_reply("OTHER", "20010002")},
      {{{"action", "getSettings"}}, false, nullptr},
      {{{"action", "manualCommand"}, {"command", "G0\tX1"}},
       true,
       error_reply("MACHINE_COMMAND_SENT", "20030001")},
      {{{"action", "mqttProtocolCommand"}, {"command", "$H"}},
       true,
       error_reply("MACHINE_COMMAND_SENT", "20030001")},
      // Valid texts that then meet the offline device.
      {{{"action", "manualCommand"}, {"command", " G0 X1 "}},
       true,
       error_reply("MACHINE_COMMAND_SENT", "20030001")},
      {{{"action", "jog"}, {"direction", "X"}, {"size", 1}, {"feedRate", 100}},
       true,
       error_reply("DEVICE_CONTROL_JOG", "21130001")},
      {{{"action", "cancel"}}, true, error_reply("DEVICE_CONTROL_CARVE_CANCEL", "23330006")},
      {{{"action", "carve"}}, true, error_reply("DEVICE_CONTROL_CARVE", "23330002")},
  };
  for (const auto& c : offline) {
    EXPECT_EQ(request(1, c.request), c.taken) << c.request;
    const auto got = replies(1);
    if (c.reply.is_null()) {
      EXPECT_TRUE(got.empty()) << c.request;
    } else {
      EXPECT_EQ(got, std::vector<json>{c.reply}) << c.request;
    }
  }
  // No refused action published anything.
  EXPECT_TRUE(transport.publishes.empty());
  // "connect" needs no online device: it is published and binds again.
  EXPECT_TRUE(request(1, {{"action", "connect"}}));
  ASSERT_EQ(transport.publishes.size(), 1u);
  EXPECT_EQ(transport.last_payload()["cmd"], "connect");
  EXPECT_TRUE(replies(1).empty());
}

// Turns off manual G-code commands and the telemetry and log subscriptions.
void manual_commands_off(MqttSettings& s) {
  s.manual_command_enabled = false;
  s.subscribe_telemetry = false;
  s.subscribe_log = false;
}
using MqttGatewayManualOffTest = GatewayWith<manual_commands_off>;

TEST_F(MqttGatewayManualOffTest, ManualCommandsNeedTheSettingAndTopicsFollowTheFlags) {
  mqtt_client(1);
  // Four topics: status, cam and notify, then the broadcast wildcard last.
  EXPECT_EQ(transport.subscriptions.size(), 4u);
  EXPECT_EQ(transport.subscriptions.back().first, "cnc/broadcast/#");
  idle_device();
  // With the setting off, manualCommand is refused even on an idle device.
  EXPECT_TRUE(request(1, {{"action", "manualCommand"}, {"command", "G0 X1"}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("MACHINE_COMMAND_SENT", "20030001")});
  // mqttProtocolCommand does not depend on that setting. Its text is trimmed and sent as the "cmd"
  // field.
  EXPECT_TRUE(request(1, {{"action", "mqttProtocolCommand"}, {"command", " $KNIFE_CAL=3 "}}));
  EXPECT_EQ(transport.last_payload()["cmd"], "$KNIFE_CAL=3");
}

// Turns MQTT off in the gateway's settings.
void mqtt_disabled(MqttSettings& s) {
  s.enabled = false;
}
using MqttGatewayDisabledTest = GatewayWith<mqtt_disabled>;

TEST_F(MqttGatewayDisabledTest, NoDeviceCanBeUsedWhileMqttIsDisabled) {
  // With MQTT off, a mode-3 registration is answered with 20030001.
  EXPECT_TRUE(request(
      1, {{"action", "registerUserInfo"}, {"connectionType", 3}, {"userId", "u"}, {"deviceId", "dev-1"}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_REGISTER_USER_INFO", "20030001")});
  EXPECT_FALSE(request(
      1, {{"action", "registerUserInfo"}, {"connectionType", 1}, {"userId", "u"}, {"deviceId", "dev-1"}}));
  // Even the registered device cannot be selected, and the session stays in mode 1.
  EXPECT_TRUE(request(1, {{"action", "selectDevice"}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_CONNECT", "21030001")});
  EXPECT_EQ(gateway->connection_type(1), 1);
  // Nothing would serve the page in MQTT mode: it stays where its own
  // controls are served.
  sent.clear();
  EXPECT_TRUE(request(1, {{"action", "changeConnectionType"}, {"connectionType", 3}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_CHANGE_CONNECTION_TYPE", "21010004")});
  EXPECT_EQ(gateway->connection_type(1), 1);
  EXPECT_TRUE(transport.subscriptions.empty());
}

// Checks the payload each action is published as, and the envelope fields (source, issuedAt,
// reqId) added to every command.
TEST_F(MqttGatewayTest, CommandPayloadsAndTheirMessage) {
  mqtt_client(1);
  idle_device();
  const struct {
    json request;
    json payload;
  } cases[] = {
      {{{"action", "home"}}, {{"cmd", "home"}}},
      {{{"action", "unlock"}}, {{"cmd", "reset"}}},
      {{{"action", "softReset"}}, {{"cmd", "softReset"}}},
      {{{"action", "resetXY"}}, {{"cmd", "set_work_zero"}, {"axes", {"x", "y"}}}},
      {{{"action", "resetZ"}}, {{"cmd", "set_work_zero"}, {"axes", {"z"}}}},
      {{{"action", "manualCommand"}, {"command", " G1 X\xC3\xA9 "}},
       {{"cmd", "manual_gcode"}, {"line", "G1 X\xC3\xA9"}}},
      {{{"action", "mqttProtocolCommand"}, {"command", "$41=1"}}, {{"cmd", "$41=1"}}},
      {{{"action", "jog"}, {"direction", "Z"}, {"size", "-50"}, {"feedRate", "300"}},
       {{"cmd", "jog"}, {"axis", "z"}, {"dist", -50.0}, {"feed", 300}}},
      {{{"action", "pause"}}, {{"cmd", "job"}, {"action", "pause"}}},
      {{{"action", "resume"}}, {{"cmd", "job"}, {"action", "resume"}}},
      {{{"action", "cancel"}}, {{"cmd", "job"}, {"action", "stop"}}},
  };
  for (const auto& c : cases) {
    transport.publishes.clear();
    // Wall-clock milliseconds taken before the request, so issuedAt must be at least this value.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(request(1, c.request)) << c.request;
    EXPECT_TRUE(replies(1).empty()) << c.request;
    ASSERT_EQ(transport.publishes.size(), 1u) << c.request;
    const auto& message = transport.publishes[0];
    EXPECT_EQ(message.topic, "cnc/dev-1/cmd");
    EXPECT_EQ(message.qos, 1);
    EXPECT_FALSE(message.retain);
    json payload = json::parse(message.payload);
    // Re-dumping the parsed payload gives the same text only if the payload is compact and its
    // keys are in dump order.
    EXPECT_EQ(payload.dump(), message.payload) << "compact, keys in order";
    EXPECT_EQ(payload["source"], "driver");
    EXPECT_TRUE(payload["issuedAt"].is_number_integer());
    EXPECT_GE(payload["issuedAt"].get<std::int64_t>(), before);
    // Only the length of the reqId is checked, 36 characters, because its value changes on each
    // run.
    EXPECT_EQ(payload["reqId"].get<std::string>().size(), 36u);
    // The three envelope fields are removed, so what is left compares equal to the row's expected
    // fields.
    payload.erase("source");
    payload.erase("issuedAt");
    payload.erase("reqId");
    EXPECT_EQ(payload, c.payload) << c.request;
  }
  // Refused while building: a bad jog, and the zeroing of a device that is not idle.
  transport.publishes.clear();
  // A size of 2 is refused while the command is built, before anything is published.
  EXPECT_TRUE(request(1, {{"action", "jog"}, {"direction", "X"}, {"size", 2}, {"feedRate", 100}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_CONTROL_JOG", "21130001")});
  // A Run status makes the device busy, and zeroing needs an idle device, so resetZ is refused
  // with 21130009.
  status("dev-1", {{"state", "Run"}, {"grbl_online", true}});
  sent.clear();
  EXPECT_TRUE(request(1, {{"action", "resetZ"}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_CONTROL_RESET_Z", "21130009")});
  EXPECT_TRUE(transport.publishes.empty());
}

// Checks that a command the transport cannot publish gets the action's own error at once and
// leaves nothing waiting.
TEST_F(MqttGatewayTest, PublishingFailuresAreTheActionsError) {
  mqtt_client(1);
  idle_device();
  // With the broker offline, and then with the publish refused, home gets the same error each
  // time.
  transport.online = false;
  EXPECT_TRUE(request(1, {{"action", "home"}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_CONTROL_HOME", "21130003")});
  transport.online = true;
  transport.accept_publish = false;
  EXPECT_TRUE(request(1, {{"action", "home"}}));
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_CONTROL_HOME", "21130003")});
  // Nothing of the refused command remains: no time-out later.
  advance(60s);
  tick();
  EXPECT_TRUE(replies(1).empty());
}

// Checks that pause is refused during a tool change while cancel still goes through.
TEST_F(MqttGatewayTest, ToolChangeRefusesPauseOnly) {
  mqtt_client(1);
  // The status shows Hold with the tool-change flag "TC" set to "1".
  status("dev-1", {{"state", "Hold"}, {"grbl_online", true}, {"TC", "1"}});
  sent.clear();
  EXPECT_TRUE(request(1, {{"action", "pause"}}));
  const auto got = replies(1);
  ASSERT_EQ(got.size(), 1u);
  // Compared as dumped text: nlohmann::json stores objects in a sorted map, so the keys of this
  // reply come out in alphabetical order.
  EXPECT_EQ(
      got[0].dump(),
      R"({"code":"23330003","data":{"deviceId":"dev-1","message":"正在换刀，暂不支持暂停；如需中断请取消任务",)"
      R"("pauseAllowed":false,"reason":"TOOL_CHANGE_IN_PROGRESS"},)"
      R"("message":"正在换刀，暂不支持暂停；如需中断请取消任务","status":"error",)"
      R"("type":"DEVICE_CONTROL_CARVE_PAUSE"})");
  EXPECT_TRUE(transport.publishes.empty());
  // Cancel is not blocked by the tool change, and it is published as job action "stop".
  EXPECT_TRUE(request(1, {{"action", "cancel"}}));
  EXPECT_EQ(transport.last_payload()["action"], "stop");
}

// Checks that disconnect stops status frames to the client without unbinding its device or leaving
// MQTT mode.
TEST_F(MqttGatewayTest, DisconnectDetachesFromTheDeviceButStaysInMqttMode) {
  mqtt_client(1);
  idle_device();
  EXPECT_TRUE(request(1, {{"action", "disconnect"}}));
  // disconnect is handled locally: the reply is a DISCONNECTED status event, and nothing is
  // published.
  EXPECT_EQ(replies(1), std::vector<json>{json::parse(
                            R"({"status":"event","type":"DEVICE_STATUS_CHANGE","code":"22050002",
                                "data":{"state":"DISCONNECTED"}})")});
  EXPECT_TRUE(transport.publishes.empty());
  EXPECT_EQ(gateway->connection_type(1), 3);
  status("dev-1", {{"state", "Idle"}, {"grbl_online", true}});
  // The client no longer gets status frames from its device.
  EXPECT_TRUE(sent.empty());
  // The client stays bound to dev-1, so commands are still published to that device's cmd topic.
  EXPECT_TRUE(request(1, {{"action", "jog"}, {"direction", "X"}, {"size", 1}, {"feedRate", 10}}));
  EXPECT_EQ(transport.publishes.at(0).topic, "cnc/dev-1/cmd");
}

// A connect that cannot be published (the broker is gone) is refused and
// leaves the client detached: the device's status does not reach it.
TEST_F(MqttGatewayTest, ARefusedConnectLeavesTheClientDetached) {
  // Detaches the client first, so the connect below is what would reattach it.
  mqtt_client(1);
  idle_device();
  ASSERT_TRUE(request(1, {{"action", "disconnect"}}));
  transport.online = false;
  sent.clear();
  EXPECT_TRUE(request(1, {{"action", "connect"}}));
  // With the broker offline, connect cannot be published and is refused with 21030001.
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_CONNECT", "21030001")});
  transport.online = true;
  sent.clear();
  status("dev-1", {{"state", "Run"}, {"grbl_online", true}});
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(request(1, {{"action", "connect"}}));
  // Once a connect is published, status frames reach the client again.
  status("dev-1", {{"state", "Idle"}, {"grbl_online", true}});
  EXPECT_FALSE(sent.empty());
}

// ---- acknowledgements and time-outs ----

TEST_F(MqttGatewayTest, OrdinaryAcknowledgements) {
  mqtt_client(1);
  idle_device();
  ASSERT_TRUE(request(1, {{"action", "home"}}));
  std::string req = last_req_id();
  // The ok text " true " counts as true once trimmed. The ack's data object comes back in the
  // reply under "ack".
  ack("dev-1", req, " true ", {{"code", "0"}, {"message", "done"}, {"data", {{"x", 1}}}});
  EXPECT_EQ(replies(1), (std::vector<json>{json{{"status", "success"},
                                                {"type", "DEVICE_CONTROL_HOME"},
                                                {"code", "21100003"},
                                                {"data",
                                                 {{"reqId", req},
                                                  {"cmd", "home"},
                                                  {"ok", true},
                                                  {"code", "0"},
                                                  {"message", "done"},
                                                  {"ack", {{"x", 1}}}}}}}));
  // One job-trace line per acknowledgement. jobId is "-" because home belongs to no job.
  ASSERT_EQ(traces("MQTT_ACK").size(), 1u);
  EXPECT_EQ(traces("MQTT_ACK")[0],
            "JOB_TRACE stage=MQTT_ACK deviceId=dev-1 jobId=- reqId=" + req + " cmd=home ok=true code=0");
  // The same request id again is ignored.
  ack("dev-1", req, true);
  EXPECT_TRUE(replies(1).empty());

  ASSERT_TRUE(request(1, {{"action", "manualCommand"}, {"command", "G0 X1"}}));
  req = last_req_id();
  // "True" with a capital letter does not count as true, so this is an error reply. The data is
  // not an object and is left out of it.
  ack("dev-1", req, "True", {{"code", "E1"}, {"data", "not an object"}});
  EXPECT_EQ(replies(1),
            (std::vector<json>{
                json{{"status", "error"},
                     {"type", "MACHINE_COMMAND_SENT"},
                     {"code", "22030001"},
                     {"data", {{"reqId", req}, {"cmd", "manual_gcode"}, {"ok", false}, {"code", "E1"}}}}}));

  ASSERT_TRUE(request(1, {{"action", "unlock"}}));
  // The ok value here is the number 1.0, and the reply carries unlock's code 21130004.
  ack("dev-1", last_req_id(), 1.0);
  EXPECT_EQ(replies(1).at(0)["code"], "21130004");

  // Job control: the success data, and the plain error reply.
  ASSERT_TRUE(request(1, {{"action", "cancel"}}));
  req = last_req_id();
  // A job-control acknowledgement gets the job success data with deviceId, cmd and action rather
  // than the ordinary ack fields.
  ack("dev-1", req, 2);
  EXPECT_EQ(replies(1),
            (std::vector<json>{json{
                {"status", "success"},
                {"type", "DEVICE_CONTROL_CARVE_CANCEL"},
                {"code", "23300005"},
                {"data", {{"deviceId", "dev-1"}, {"cmd", "job"}, {"action", "stop"}, {"reqId", req}}}}}));
  ASSERT_TRUE(request(1, {{"action", "resume"}}));
  // A failed job-control acknowledgement gets the plain error reply, without the ack details.
  ack("dev-1", last_req_id(), false);
  EXPECT_EQ(replies(1), std::vector<json>{error_reply("DEVICE_CONTROL_CARVE_RESUME", "23330004")});
}

// Checks that an acknowledgement counts only when it arrives on the topic of the device the
// command was sent to.
TEST_F(MqttGatewayTest, AcknowledgementsFromAnotherDevicesTopicAreIgnored) {
  mqtt_client(1, "dev-1", "alice");
  mqtt_client(2, "dev-2", "bob");
  idle_device("dev-1");
  ASSERT_TRUE(request(1, {{"action", "home"}}));
  const std::string req = last_req_id();
  // A broker client on another device's topic answers with the right id.
  ack("dev-2", req, false);
  ASSERT_EQ(bridge_events(2).size(), 1u);
  EXPECT_EQ(bridge_events(2)[0]["topic"], "cnc/dev-2/notify");
  EXPECT_TRUE(replies(1).empty());
  EXPECT_TRUE(traces("MQTT_ACK").empty());
  // The command still waits for its own device.
  ack("dev-1", req, true);
  const auto got = replies(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["status"], "success");
}

// Checks when pending commands expire. Ordinary commands expire only at a sweep, and job commands
// when their age reaches the time-out.
TEST_F(MqttGatewayTest, TimeoutSweepRules) {
  mqtt_client(1);
  idle_device();
  tick();  // the first tick sweeps; the next sweep is due a second later
  ASSERT_TRUE(request(1, {{"action", "home"}}));
  const std::string late = last_req_id();
  ASSERT_TRUE(request(1, {{"action", "pause"}}));
  const std::string job = last_req_id();

  // 10 s later: the job command expires at once (age equal counts) ...
  advance(10'000ms);
  tick();
  auto got = replies(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], error_reply("DEVICE_CONTROL_CARVE_PAUSE", "23330003"));
  // ... the ordinary one only when its age exceeds the time-out at a sweep;
  // an acknowledgement before that sweep is still honoured.
  advance(1ms);
  // At 10,001 ms no sweep has run since, so the acknowledgement still settles home.
  ack("dev-1", late, true);
  got = replies(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["status"], "success");

  idle_device();
  ASSERT_TRUE(request(1, {{"action", "softReset"}}));
  const std::string expiring = last_req_id();
  // The transport token of the softReset publish, reported back after that command has expired.
  const std::uint64_t token = transport.publishes.back().token;
  advance(10'001ms);  // exceeds, and a sweep is due
  tick();
  got = replies(1);
  ASSERT_EQ(got.size(), 1u);
  // The time-out reply has the shape of a failed acknowledgement, with code ETIMEOUT and a fixed
  // message.
  EXPECT_EQ(got[0], (json{{"status", "error"},
                          {"type", "DEVICE_CONTROL_SOFT_RESET"},
                          {"code", "21130005"},
                          {"data",
                           {{"reqId", expiring},
                            {"cmd", "softReset"},
                            {"ok", false},
                            {"code", "ETIMEOUT"},
                            {"message", "命令等待小屏回执超时"}}}}));
  EXPECT_EQ(traces("COMMAND_TIMEOUT").back(),
            "JOB_TRACE stage=COMMAND_TIMEOUT deviceId=dev-1 jobId=- reqId=" + expiring + " cmd=softReset");
  // A report for the expired command's token shows no bridge event.
  transport.report(MqttTransportEvent::published, token);
  tick();
  EXPECT_TRUE(bridge_events(1).empty());
  ack("dev-1", expiring, true);
  EXPECT_TRUE(replies(1).empty());
}

// The service loop at rest ticks the gateway only for transport events and
// at next_deadline. Each pending command must come due exactly there: not
// earlier (its time-out rule still holds) and not later (a resting loop
// would report it up to a second late). Commands of a client that left run
// on, and leave the gateway at rest.
TEST_F(MqttGatewayTest, AtRestTheNextDeadlineIsWhenTheNextCommandTimesOut) {
  // A fresh gateway has no session and nothing pending, so it is at rest and has no deadline.
  EXPECT_TRUE(gateway->at_rest());
  EXPECT_FALSE(gateway->next_deadline());
  mqtt_client(1);
  idle_device();
  EXPECT_FALSE(gateway->at_rest());  // a session is stepped every tick
  tick();                            // a sweep
  // Sweep at t0 and home issued at t0. pause follows at t0+3 s, and the sweep at t0+9.5 s makes
  // the next sweep due at t0+10.5 s.
  const platform::TimePoint issued = now;
  ASSERT_TRUE(request(1, {{"action", "home"}}));  // ordinary: expires in a sweep
  advance(3'000ms);
  ASSERT_TRUE(request(1, {{"action", "pause"}}));  // job: expires at its time-out
  // Detaching the only client leaves no session to step, so the gateway is at rest even with two
  // commands pending.
  gateway->detach(1);
  EXPECT_TRUE(gateway->at_rest());
  advance(6'500ms);
  tick();  // a sweep 9.5 s after the first: the next comes after 10.5 s

  // home first exceeds 10 s at the sweep at t0+10.5 s. The job command is due exactly 10 s after
  // it was issued, at t0+13 s.
  const struct {
    platform::TimePoint due;
    const char* cmd;
  } expected[] = {{issued + 10'500ms, "home"}, {issued + 13'000ms, "job"}};
  for (const auto& next : expected) {
    SCOPED_TRACE(next.cmd);
    ASSERT_EQ(gateway->next_deadline(), next.due);
    const std::size_t before = traces("COMMAND_TIMEOUT").size();
    // One nanosecond before the deadline nothing expires. At the deadline exactly one command
    // does.
    now = next.due - std::chrono::nanoseconds(1);
    tick();
    EXPECT_EQ(traces("COMMAND_TIMEOUT").size(), before);
    now = next.due;
    tick();
    ASSERT_EQ(traces("COMMAND_TIMEOUT").size(), before + 1);
    EXPECT_TRUE(traces("COMMAND_TIMEOUT").back().ends_with(std::string(" cmd=") + next.cmd));
  }
  EXPECT_FALSE(gateway->next_deadline());
  EXPECT_TRUE(gateway->at_rest());
}

// Checks that an ordinary command past its time-out is reported only when a sweep runs, not at the
// next tick.
TEST_F(MqttGatewayTest, OrdinaryCommandTimeOutNeedsASweep) {
  mqtt_client(1);
  idle_device();
  // Swept at this tick; the command is issued right after.
  tick();
  ASSERT_TRUE(request(1, {{"action", "home"}}));
  advance(999ms);
  // 999 ms after the sweep, so this tick does not sweep.
  tick();  // not a sweep
  advance(9'002ms);
  // The status is delivered before the sweeping tick, so the status frame is the first reply and
  // the time-out the second.
  transport.deliver("cnc/dev-1/status", R"({"state":"Idle","grbl_online":true})");
  tick();  // sweep; age 10,001 ms
  const auto got = replies(1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["data"]["code"], "ETIMEOUT");
}

// A negative command time-out and a zero status time-out, both of which turn expiry off.
void no_time_outs(MqttSettings& s) {
  s.command_timeout_ms = -1;
  s.status_timeout_ms = 0;
}
using MqttGatewayNoTimeoutTest = GatewayWith<no_time_outs>;

TEST_F(MqttGatewayNoTimeoutTest, NonPositiveTimeOutsNeverExpire) {
  mqtt_client(1);
  idle_device();
  ASSERT_TRUE(request(1, {{"action", "home"}}));
  const std::string req = last_req_id();
  ASSERT_TRUE(request(1, {{"action", "pause"}}));
  // After 48 hours there is still no time-out reply, for the home command or for the job one.
  advance(std::chrono::hours(48));
  tick();
  EXPECT_TRUE(replies(1).empty());
  // The status never ages either: the device is still online.
  ack("dev-1", req, true);
  EXPECT_EQ(replies(1).at(0)["status"], "success");
  // home is published without an offline error, so the device is still counted as online.
  EXPECT_TRUE(request(1, {{"action", "home"}}));
  EXPECT_TRUE(replies(1).empty());
}

// The largest time-outs the settings accept, read as the service reads them.
void largest_time_outs(MqttSettings& s) {
  const TempFolder folder;
  const auto path = folder.path() / "relay.properties";
  // Both time-outs are the largest signed 64-bit value, 9223372036854775807.
  TempFolder::write(path,
                    "DRIVER_MQTT_COMMAND_TIMEOUT_MS=9223372036854775807\n"
                    "DRIVER_MQTT_STATUS_TIMEOUT_MS=9223372036854775807\n");
  // The file is read here, before the folder goes out of scope at the end of this function.
  const MqttSettings loaded = MqttSettings::load(path, {});
  s.command_timeout_ms = loaded.command_timeout_ms;
  s.status_timeout_ms = loaded.status_timeout_ms;
}
using MqttGatewayLargestTimeoutTest = GatewayWith<largest_time_outs>;

// Checks that the largest time-outs still behave as very long ones: 48 hours and then a year pass
// with the device online and the command waiting.
TEST_F(MqttGatewayLargestTimeoutTest, TheLargestTimeOutsKeepTheDeviceOnlineAndCommandsWaiting) {
  mqtt_client(1);
  idle_device();
  advance(std::chrono::hours(48));
  ASSERT_TRUE(request(1, {{"action", "home"}}));
  EXPECT_TRUE(replies(1).empty());  // published: the device still counts as online
  const std::string req = last_req_id();
  ASSERT_FALSE(req.empty());
  advance(std::chrono::hours(24 * 365));
  tick();
  EXPECT_TRUE(replies(1).empty());  // and the command has not timed out
  ack("dev-1", req, true);
  EXPECT_EQ(replies(1).at(0)["status"], "success");
}

// Checks the outgoing bridge events: one per publish, from the first report for its token.
TEST_F(MqttGatewayTest, OutgoingBridgeEvents) {
  mqtt_client(1);
  idle_device();
  ASSERT_TRUE(request(1, {{"action", "home"}}));
  const auto& published = transport.publishes.back();
  // Two reports for the same token and one for an unknown token give exactly one event, the first
  // report.
  transport.report(MqttTransportEvent::published, published.token);
  transport.report(MqttTransportEvent::publish_failed, published.token);  // reported once only
  transport.report(MqttTransportEvent::published, 9999);
  tick();
  const auto events = bridge_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"direction", "OUT"},
                             {"topic", "cnc/dev-1/cmd"},
                             {"sender", "driver"},
                             {"qos", 1},
                             {"retained", false},
                             {"duplicate", false},
                             {"result", "PUBLISHED"},
                             {"payload", published.payload}}));
  sent.clear();
  ASSERT_TRUE(request(1, {{"action", "home"}}));
  // A failed publish report gives a FAILED bridge event, and the command stays pending.
  transport.report(MqttTransportEvent::publish_failed, transport.publishes.back().token);
  tick();
  ASSERT_EQ(bridge_events(1).size(), 1u);
  EXPECT_EQ(bridge_events(1)[0]["result"], "FAILED");
  // The failed publication still waits for its acknowledgement or time-out.
  ack("dev-1", last_req_id(), true);
  EXPECT_EQ(replies(1).at(0)["status"], "success");
}

// ---- the carve delivery ----

class MqttGatewayCarveTest : public plintera::testing::MqttGatewayFixture {
 public:
  void SetUp() override {
    files["gcode"] = folder.path() / "part one.nc";
    TempFolder::write(files["gcode"], "G0 X1\nG1 Y2\n");
    mqtt_client(1);
    idle_device();
  }

  // Accepts a carve and completes its upload; returns the dispatch id.
  std::uint64_t uploaded() {
    EXPECT_TRUE(request(1, {{"action", "carve"}, {"data", {{"fileType", "gcode"}}}}));
    EXPECT_TRUE(replies(1).empty());
    // Expects the upload list to be empty before the call, which is why the stage loop below
    // clears it.
    EXPECT_EQ(publisher.submitted.size(), 1u);
    const auto& submitted = publisher.submitted.back();
    publisher.finish(submitted.id, true,
                     {{"cmd", "prepare_job"}, {"jobId", submitted.job_id}, {"files", json::array()}});
    tick();
    return submitted.id;
  }

  json carve_failure() const { return error_reply("DEVICE_CONTROL_CARVE", "23330002"); }
};

// Checks the whole carve delivery: upload, manifest published as prepare_job, then confirm, with
// one success reply at the end.
TEST_F(MqttGatewayCarveTest, DeliveredThroughUploadPrepareAndConfirm) {
  ASSERT_TRUE(request(1, {{"action", "carve"}, {"fileType", "gcode"}}));
  EXPECT_TRUE(replies(1).empty());
  ASSERT_EQ(publisher.submitted.size(), 1u);
  const GcodeArtifactRequest& upload = publisher.submitted[0];
  EXPECT_EQ(upload.token, "bearer-user-1");
  EXPECT_EQ(upload.device_id, "dev-1");
  // The source file id is the file name, spaces included.
  EXPECT_EQ(upload.source_file_id, "part one.nc");
  EXPECT_EQ(upload.task_id, "");
  ASSERT_EQ(upload.files.size(), 1u);
  EXPECT_EQ(upload.files[0].path, files["gcode"]);
  const std::string job_id = upload.job_id;
  // bytes=12 is the size of the file written in SetUp.
  EXPECT_EQ(traces("CARVE_ACCEPTED"),
            std::vector<std::string>{"JOB_TRACE stage=CARVE_ACCEPTED deviceId=dev-1 jobId=" + job_id +
                                     " reqId=- bytes=12"});

  // The manifest comes from the upload result. Its own fields, such as v, are published along with
  // the envelope.
  publisher.finish(upload.id, true, {{"cmd", "prepare_job"}, {"jobId", job_id}, {"v", 1}});
  tick();
  json prepare = transport.last_payload();
  EXPECT_EQ(prepare["cmd"], "prepare_job");
  EXPECT_EQ(prepare["v"], 1);
  EXPECT_EQ(prepare["source"], "driver");
  const std::string prepare_req = prepare["reqId"];
  EXPECT_EQ(traces("MANIFEST_READY").size(), 1u);

  // Acknowledging prepare publishes confirm straight away, without a tick, and does not reply to
  // the client yet.
  ack("dev-1", prepare_req, true, {{"code", "OK"}});
  json confirm = transport.last_payload();
  EXPECT_EQ(confirm["cmd"], "confirm");
  EXPECT_EQ(confirm["jobId"], job_id);
  const std::string confirm_req = confirm["reqId"];
  EXPECT_TRUE(replies(1).empty());
  EXPECT_EQ(
      traces("CONFIRM_SEND"),
      std::vector<std::string>{"JOB_TRACE stage=CONFIRM_SEND deviceId=dev-1 jobId=" + job_id + " reqId=-"});

  // The confirm acknowledgement ends the delivery. The success reply carries both request ids.
  ack("dev-1", confirm_req, true);
  EXPECT_EQ(replies(1), (std::vector<json>{json{{"status", "success"},
                                                {"type", "DEVICE_CONTROL_CARVE"},
                                                {"code", "23300001"},
                                                {"data",
                                                 {{"deviceId", "dev-1"},
                                                  {"fileName", "part one.nc"},
                                                  {"fileType", "gcode"},
                                                  {"jobId", job_id},
                                                  {"delivery", "oss-https-sd"},
                                                  {"prepareReqId", prepare_req},
                                                  {"startReqId", confirm_req}}}}}));
  EXPECT_EQ(traces("CARVE_STARTED"),
            std::vector<std::string>{"JOB_TRACE stage=CARVE_STARTED deviceId=dev-1 jobId=" + job_id +
                                     " reqId=" + confirm_req + " prepareReqId=" + prepare_req});
  EXPECT_EQ(traces("PREPARE_ACK").size(), 1u);
  EXPECT_EQ(traces("CONFIRM_ACK").size(), 1u);
  // Nothing further: no time-out reply later.
  advance(200s);
  tick();
  EXPECT_TRUE(replies(1).empty());
}

// An upload reports through the publisher, which wakes nobody: while a carve
// is delivered the gateway is stepped, even when its client has left.
TEST_F(MqttGatewayCarveTest, ACarveBeingDeliveredKeepsTheGatewayAwake) {
  ASSERT_TRUE(request(1, {{"action", "carve"}, {"fileType", "gcode"}}));
  gateway->detach(1);
  EXPECT_FALSE(gateway->at_rest());
  // The failed upload result is seen at the next tick, which ends the delivery and lets the
  // gateway rest.
  publisher.finish(publisher.submitted.at(0).id, false);
  tick();
  EXPECT_EQ(traces("UPLOAD_FAILED").size(), 1u);
  EXPECT_TRUE(gateway->at_rest());
}

// Checks that every way a carve can fail gives the client exactly one carve error, and nothing
// after it.
TEST_F(MqttGatewayCarveTest, EveryFailingStageGivesExactlyOneError) {
  struct Stage {
    const char* name;
    std::function<void(MqttGatewayCarveTest&)> run;
  };
  // Each stage fails the delivery at a different step. The prepare time-out is 120,000 ms and the
  // confirm time-out 40,000 ms. An acknowledgement that arrives when the prepare is exactly
  // 120,000 ms old is too late: confirm is never published.
  const Stage stages[] = {
      {"submission refused",
       [](MqttGatewayCarveTest& t) {
         t.publisher.accept = false;
         EXPECT_TRUE(t.request(1, {{"action", "carve"}}));
         EXPECT_EQ(t.traces("UPLOAD_FAILED").size(), 1u);
       }},
      {"upload failed",
       [](MqttGatewayCarveTest& t) {
         EXPECT_TRUE(t.request(1, {{"action", "carve"}}));
         t.publisher.finish(t.publisher.submitted.back().id, false);
         t.tick();
       }},
      {"broker gone at the manifest",
       [](MqttGatewayCarveTest& t) {
         EXPECT_TRUE(t.request(1, {{"action", "carve"}}));
         t.transport.online = false;
         t.publisher.finish(t.publisher.submitted.back().id, true, {{"cmd", "prepare_job"}});
         t.tick();
       }},
      {"prepare not ok",
       [](MqttGatewayCarveTest& t) { t.uploaded(), t.ack("dev-1", t.last_req_id(), "no"); }},
      {"prepare timed out",
       [](MqttGatewayCarveTest& t) {
         t.uploaded();
         t.advance(119'999ms);
         t.tick();
         EXPECT_TRUE(t.replies(1).empty());
         t.advance(1ms);
         t.tick();
       }},
      {"prepare acknowledged at its time-out",
       [](MqttGatewayCarveTest& t) {
         t.uploaded();
         t.advance(120'000ms);
         t.ack("dev-1", t.last_req_id(), true);
         EXPECT_EQ(t.transport.last_payload()["cmd"], "prepare_job");
       }},
      {"confirm refused by the transport",
       [](MqttGatewayCarveTest& t) {
         t.uploaded();
         t.transport.accept_publish = false;
         t.ack("dev-1", t.last_req_id(), true);
       }},
      {"confirm not ok",
       [](MqttGatewayCarveTest& t) {
         t.uploaded();
         t.ack("dev-1", t.last_req_id(), true);
         t.ack("dev-1", t.last_req_id(), false);
       }},
      {"confirm timed out",
       [](MqttGatewayCarveTest& t) {
         t.uploaded();
         t.ack("dev-1", t.last_req_id(), true);
         t.advance(40'000ms);
         t.tick();
       }},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    // Puts the transport, the publisher and the device back to their defaults, so each stage
    // starts like the first.
    publisher.accept = true;
    transport.accept_publish = true;
    transport.online = true;
    idle_device();
    logs.clear();
    publisher.submitted.clear();
    stage.run(*this);
    EXPECT_EQ(replies(1), std::vector<json>{carve_failure()});
    // Later ticks, even past every time-out, say nothing more.
    advance(300s);
    tick();
    EXPECT_TRUE(replies(1).empty());
  }
}

// Checks carve requests that are refused before any upload starts.
TEST_F(MqttGatewayCarveTest, RefusedBeforeTheUpload) {
  const json failure = carve_failure();
  // GRBL offline, a device that is not idle.
  status("dev-1", {{"state", "Idle"}, {"grbl_online", false}});
  sent.clear();
  EXPECT_TRUE(request(1, {{"action", "carve"}}));
  EXPECT_EQ(replies(1), std::vector<json>{failure});
  status("dev-1", {{"state", "Run"}, {"grbl_online", true}});
  sent.clear();
  EXPECT_TRUE(request(1, {{"action", "carve"}}));
  EXPECT_EQ(replies(1), std::vector<json>{failure});
  idle_device();
  // Roughing falls back to the G-code file; finishing does not.
  resolved.clear();
  // The fileType is read from data or from the top level, in lower case. "ROUGHING" is looked up
  // as "roughing" and then as "gcode", which resolves, so the upload starts.
  EXPECT_TRUE(request(1, {{"action", "carve"}, {"data", {{"fileType", "ROUGHING"}}}}));
  EXPECT_EQ(resolved, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "roughing"}, {1, "gcode"}}));
  EXPECT_EQ(publisher.submitted.size(), 1u);
  resolved.clear();
  // "finishing" has no fallback, and its own lookup resolves nothing, so the carve is refused.
  EXPECT_TRUE(request(1, {{"action", "carve"}, {"fileType", "finishing"}}));
  EXPECT_EQ(resolved, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "finishing"}}));
  EXPECT_EQ(replies(1), std::vector<json>{failure});
  // A resolved path that is not a regular file.
  files["gcode"] = folder.path();
  EXPECT_TRUE(request(1, {{"action", "carve"}, {"fileType", "other"}}));
  EXPECT_EQ(resolved.back().second, "gcode");
  EXPECT_EQ(replies(1), std::vector<json>{failure});
  EXPECT_EQ(publisher.submitted.size(), 1u);
}

// ---- status and bridge events ----

TEST_F(MqttGatewayTest, StatusOrdering) {
  mqtt_client(1);
  const struct {
    const char* payload;
    // For example, after seq 8 with ts 100, a status with ts 50 and no seq is dropped and one with
    // ts 101 is forwarded.
    bool forwarded;
  } steps[] = {
      {R"({"state":"Idle","bootId":"b1","statusSeq":7})", true},
      {R"({"state":"Idle","bootId":"b1","statusSeq":5})", false},
      {R"({"state":"Idle","bootId":"b1","statusSeq":7})", false},
      {R"({"state":"Idle","bootId":"b1","statusSeq":8,"ts":100})", true},
      {R"({"state":"Idle","bootId":"b1","ts":50})", false},
      {R"({"state":"Idle","bootId":"b1","ts":101})", true},
      {R"({"state":"Idle","bootId":"b1","statusSeq":"3","ts":102})", true},  // text: no statusSeq
      {R"({"state":"Idle","bootId":"b1"})", true},
      {R"({"state":"Idle"})", true},                              // no identity at all
      {R"({"state":"Idle","bootId":"b2","statusSeq":0})", true},  // the device restarted
      {R"({"state":"Idle","bootId":" b2 ","statusSeq":1})", true},
      {R"({"state":"Idle","statusSeq":0})", true},  // empty bootId: a new stream
      {R"({"state":"Idle","statusSeq":0})", false},
      {R"({"state":"Idle","statusSeq":1,"ts":5})", true},
      {R"({"state":"Idle","bootId":"b3","ts":9})", true},
      {R"({"state":"Idle","bootId":"b3","statusSeq":4,"ts":9})", false},  // no last seq: ts decides
      {R"({"state":"Idle","bootId":"b3","statusSeq":4,"ts":10})", true},
      {R"({"state":"Idle","bootId":"b3","statusSeq":5,"ts":1})", true},  // seq decides, ts stored
      {R"({"state":"Idle","bootId":"b3","ts":2})", true},
  };
  int index = 0;
  for (const auto& step : steps) {
    status("dev-1", json::parse(step.payload));
    const auto got = replies(1);
    EXPECT_EQ(got.size(), step.forwarded ? 1u : 0u) << index << " " << step.payload;
    ++index;
  }
}

// Checks which messages on which topic give a frame, and which of those frames also replace the
// stored status.
TEST_F(MqttGatewayTest, CameraMessagesAndStoredStatus) {
  mqtt_client(1);
  idle_device();
  const struct {
    const char* topic;
    const char* payload;
    bool frame;
    bool stored;
  } cases[] = {
      {"cnc/dev-1/status", R"({"streaming":true})", true, false},
      {"cnc/dev-1/status", R"({"streaming":true,"state":"Run"})", true, true},
      {"cnc/dev-1/status", R"({"streaming":"yes","msg":"x"})", true, true},
      {"cnc/dev-1/cam", R"({"streaming":false,"state":"Alarm"})", true, false},
      {"cnc/dev-1/cam", R"({"streaming":1})", false, false},
      {"cnc/dev-1/telemetry", R"({"state":"Alarm"})", false, false},
      {"cnc/dev-1/status/extra", R"({"state":"Hold"})", true, true},
      {"cnc/dev-1/status", "null", false, false},
      {"cnc/dev-1/status", "not json", false, false},
  };
  // The state set by idle_device, in the upper case that frames carry.
  std::string stored = "IDLE";
  for (const auto& c : cases) {
    device(c.topic, c.payload);
    const auto frames = replies(1);
    EXPECT_EQ(frames.size(), c.frame ? 1u : 0u) << c.topic << " " << c.payload;
    if (c.frame && !frames.empty()) {
      EXPECT_EQ(frames[0]["data"]["transportOnline"], true);
      if (c.stored) stored = frames[0]["data"]["status"];
    }
    // What a newly selecting client gets is the stored status.
    ASSERT_TRUE(request(1, {{"action", "selectDevice"}}));
    const auto cached = replies(1);
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(cached[1]["data"]["status"], stored) << c.topic << " " << c.payload;
  }
}

// Checks that the device's online flags expire after the status time-out, and how a few status
// fields are read.
TEST_F(MqttGatewayTest, OnlineStateAges) {
  mqtt_client(1);
  // The "1.5" text and the integer 2 come out as the numbers 1.5 and 2.0, under upper-case axis
  // keys.
  status("dev-1", {{"state", "Idle"}, {"grbl_online", true}, {"pos", {{"x", "1.5"}, {"y", 2}}}});
  auto frame = replies(1).at(0)["data"];
  EXPECT_EQ(frame["positionData"]["workPosition"], json::parse(R"({"X":1.5,"Y":2.0})"));
  EXPECT_EQ(frame["grblOnline"], true);
  // At 5,000 ms the status still counts. One millisecond more and the device is offline and
  // grblOnline becomes null.
  advance(5'000ms);
  ASSERT_TRUE(request(1, {{"action", "selectDevice"}}));
  EXPECT_EQ(replies(1).at(0)["data"]["online"], true);
  advance(1ms);
  ASSERT_TRUE(request(1, {{"action", "selectDevice"}}));
  auto got = replies(1);
  EXPECT_EQ(got.at(0)["data"]["online"], false);
  EXPECT_TRUE(got.at(0)["data"]["grblOnline"].is_null());
  EXPECT_EQ(got.at(1)["data"]["transportOnline"], false);

  // A DisConnected state is upper-cased. It marks the transport offline and nulls grblOnline even
  // though grbl_online was true.
  status("dev-1", {{"state", "DisConnected"}, {"grbl_online", true}});
  frame = replies(1).at(0)["data"];
  EXPECT_EQ(frame["status"], "DISCONNECTED");
  EXPECT_EQ(frame["transportOnline"], false);
  EXPECT_TRUE(frame["grblOnline"].is_null());
}

// Checks a client that cannot keep up: statuses are held back while replies still reach it, and
// the newest status is sent once it catches up.
TEST_F(MqttGatewayTest, AClientThatIsBehindGetsTheNewestStatusOnceCaughtUpAndStillItsReplies) {
  mqtt_client(1);
  mqtt_client(2);  // keeps up throughout
  idle_device();
  ASSERT_TRUE(request(1, {{"action", "home"}}));
  const std::string req = last_req_id();
  sent.clear();

  // While client 1 is in `behind`, status frames and bridge events to it are held back. Client 2
  // gets six bridge events: four statuses, one cam message and the acknowledgement.
  behind = {1};
  for (const char* message : {"a", "b", "c"}) status("dev-1", {{"state", "Run"}, {"msg", message}});
  device("cnc/dev-1/cam", R"({"streaming":true,"msg":"cam"})");
  status("dev-1", {{"state", "Run"}, {"msg", "d"}});
  ack("dev-1", req, true);
  // The last status is Run, so zeroing XY is refused. The refusal still reaches the client that is
  // behind.
  ASSERT_TRUE(request(1, {{"action", "resetXY"}}));  // refused: the device is not idle
  EXPECT_TRUE(bridge_events(1).empty());
  EXPECT_EQ(bridge_events(2).size(), 6u);
  std::vector<json> got = replies(1);
  ASSERT_EQ(got.size(), 2u);  // the acknowledgement and the refusal, no status
  EXPECT_EQ(got[0]["type"], "DEVICE_CONTROL_HOME");
  EXPECT_EQ(got[0]["status"], "success");
  EXPECT_EQ(got[1], error_reply("DEVICE_CONTROL_RESET_XY", "21130008"));
  // Still behind, so the tick sends nothing.
  tick();
  EXPECT_TRUE(replies(1).empty());

  // Caught up: the newest status alone, then everything as it comes.
  behind.clear();
  // Of the five held status frames only the newest, msg "d", is sent.
  tick();
  got = replies(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "DEVICE_STATUS_CHANGE");
  EXPECT_EQ(got[0]["data"]["msg"], "d");
  tick();
  EXPECT_TRUE(replies(1).empty());
  status("dev-1", {{"state", "Run"}, {"msg", "e"}});
  EXPECT_EQ(bridge_events(1).size(), 1u);
  EXPECT_EQ(replies(1).at(0)["data"]["msg"], "e");

  // A held status goes before a bridge event sent once the client caught up.
  behind = {1};
  status("dev-1", {{"state", "Run"}, {"msg", "f"}});
  behind.clear();
  sent.clear();
  device("cnc/dev-1/log", R"({"line":"x"})");
  // The held status goes out before the bridge event to client 1, and then the event goes to
  // client 2.
  ASSERT_EQ(sent.size(), 3u);  // the held status to 1, the bridge event to 1 and to 2
  EXPECT_EQ(sent[0].first, 1u);
  EXPECT_EQ(sent[0].second["data"]["msg"], "f");
  EXPECT_EQ(sent[1].first, 1u);
  EXPECT_EQ(sent[1].second["type"], "MQTT_BRIDGE_EVENT");
  sent.clear();

  // A client that leaves the device, or the gateway, drops what was held.
  behind = {1, 2};
  status("dev-1", {{"state", "Run"}, {"msg", "g"}});
  // Client 1 leaves the device and client 2 is detached, so neither held status is sent.
  ASSERT_TRUE(request(1, {{"action", "disconnect"}}));
  gateway->detach(2);
  behind.clear();
  sent.clear();
  tick();
  EXPECT_TRUE(sent.empty());
}

// Checks inbound bridge events: which topics give one, which clients get it, and how the sender is
// named.
TEST_F(MqttGatewayTest, IncomingBridgeEvents) {
  mqtt_client(1);
  mqtt_client(2);
  mqtt_client(3, "dev-2", "other");
  const struct {
    const char* topic;
    const char* payload;
    const char* sender;  // null: no event
  } cases[] = {
      {"cnc/dev-1/log", R"({"source":"  ","clientId":" screen-7 ","sender":"s"})", "screen-7"},
      {"cnc/dev-1/telemetry", R"({"sender":12})", "12"},
      {"cnc/dev-1/status", "\xff not json", "未知（载荷未声明来源）"},
      {"cnc/dev-1", "{}", nullptr},
      {"other/dev-1/status", "{}", nullptr},
  };
  for (const auto& c : cases) {
    sent.clear();
    device(c.topic, c.payload);
    if (c.sender == nullptr) {
      EXPECT_TRUE(sent.empty()) << c.topic;
      continue;
    }
    // Only clients on dev-1 get the event, in client order. Client 3 is on dev-2.
    ASSERT_EQ(sent.size(), 2u) << c.topic;  // clients 1 and 2, in order; not client 3
    EXPECT_EQ(sent[0].first, 1u);
    EXPECT_EQ(sent[1].first, 2u);
    EXPECT_EQ(sent[0].second["type"], "MQTT_BRIDGE_EVENT");
    EXPECT_EQ(sent[0].second["code"], "22050013");
    EXPECT_EQ(sent[0].second["status"], "event");
    const json& data = sent[0].second["data"];
    EXPECT_EQ(data["direction"], "IN");
    EXPECT_EQ(data["topic"], c.topic);
    EXPECT_EQ(data["sender"], c.sender);
    EXPECT_EQ(data["result"], "RECEIVED");
    EXPECT_EQ(data["payload"], c.payload);
    EXPECT_EQ(data["qos"], 1);
  }
  // A detached client gets nothing more.
  gateway->detach(2);
  sent.clear();
  device("cnc/dev-1/log", "{}");
  // The detached client 2 no longer gets events, and client 1 still does.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 1u);
}

// Checks that 100,000 levels of nesting do not stop a payload from being shown as a bridge event,
// while it is not read as a status or an acknowledgement.
TEST_F(MqttGatewayTest, DeeplyNestedDevicePayloadsAreOnlyShown) {
  mqtt_client(1);
  idle_device();
  ASSERT_TRUE(request(1, {{"action", "home"}}));
  const std::string req = last_req_id();
  const std::string deep(100'000, '[');
  const std::string status_payload =
      R"({"state":"Run","grbl_online":true,"msg":)" + deep + std::string(100'000, ']') + "}";
  device("cnc/dev-1/status", status_payload);
  const std::string ack_payload = R"({"type":"cmd_ack","ok":true,"reqId":")" + req + R"(","data":)" + deep +
                                  std::string(100'000, ']') + "}";
  device("cnc/dev-1/notify", ack_payload);
  const auto events = bridge_events(1);
  ASSERT_EQ(events.size(), 2u);
  // The bridge event carries the whole payload text, unshortened.
  EXPECT_EQ(events[0]["payload"].get<std::string>().size(), status_payload.size());
  EXPECT_TRUE(replies(1).empty());  // neither a status frame nor an acknowledgement reply
  // The stored status is still the idle one, and the command still waits.
  ack("dev-1", req, true);
  EXPECT_EQ(replies(1).at(0)["status"], "success");
}

// ---- detach and shut-down ----

TEST_F(MqttGatewayTest, DetachedClientsGetNoReplies) {
  mqtt_client(1);
  idle_device();
  ASSERT_TRUE(request(1, {{"action", "home"}}));
  const std::string req = last_req_id();
  gateway->detach(1);
  // Detaching resets the session to type 1 with no user.
  EXPECT_EQ(gateway->connection_type(1), 1);
  EXPECT_EQ(gateway->user_id(1), "");
  ack("dev-1", req, true);
  EXPECT_TRUE(sent.empty());
  // The user record survives: a new client of the user gets the device back.
  EXPECT_FALSE(request(2, {{"action", "registerUserInfo"}, {"connectionType", 1}, {"userId", "user-1"}}));
  ASSERT_TRUE(request(2, {{"action", "selectDevice"}}));
  EXPECT_EQ(replies(2).at(0)["data"]["deviceId"], "dev-1");
}

// Checks that shutdown cancels uploads in the order they were submitted, then stops the transport,
// and that nothing runs after it.
TEST_F(MqttGatewayTest, ShutdownOrder) {
  files["gcode"] = folder.path() / "a.nc";
  TempFolder::write(files["gcode"], "G0\n");
  mqtt_client(1);
  idle_device();
  ASSERT_TRUE(request(1, {{"action", "carve"}}));
  // Two uploads and one pending command. Shutdown cancels only the uploads, and sends no reply for
  // the command.
  ASSERT_TRUE(request(1, {{"action", "carve"}}));
  ASSERT_TRUE(request(1, {{"action", "home"}}));
  ASSERT_EQ(publisher.submitted.size(), 2u);
  const auto first = publisher.submitted[0].id;
  const auto second = publisher.submitted[1].id;
  ASSERT_LT(first, second);
  gateway->shutdown();
  EXPECT_EQ(journal,
            (std::vector<std::string>{"publisher.cancel " + std::to_string(first),
                                      "publisher.cancel " + std::to_string(second), "transport.stop"}));
  EXPECT_TRUE(sent.empty());
  // Afterwards nothing is taken and ticks do nothing, even past every time-out.
  EXPECT_FALSE(request(
      1, {{"action", "registerUserInfo"}, {"connectionType", 3}, {"userId", "u"}, {"deviceId", "dev-1"}}));
  publisher.finish(first, true, {{"cmd", "prepare_job"}});
  transport.deliver("cnc/dev-1/status", "{}");
  advance(1h);
  tick();
  EXPECT_TRUE(sent.empty());
  // The upload result and the transport event stay queued, because the gateway no longer reads
  // them.
  EXPECT_EQ(publisher.results.size(), 1u);  // not polled
  EXPECT_EQ(transport.events.size(), 1u);
  // A second shutdown and the destruction add nothing to the journal.
  gateway->shutdown();
  gateway.reset();
  EXPECT_EQ(journal.size(), 3u);
}

// Destroying the gateway stops the transport. There were no uploads to cancel.
TEST_F(MqttGatewayTest, DestructionShutsDown) {
  mqtt_client(1);
  gateway.reset();
  EXPECT_EQ(journal, std::vector<std::string>{"transport.stop"});
}

// Checks that a log callback that throws does not break the gateway, and that with no send
// callback or resolver nothing is sent or uploaded.
TEST_F(MqttGatewayTest, LogExceptionsAreSwallowedAndEmptyCallablesDropEverything) {
  gateway.reset();
  journal.clear();
  MqttGatewayCallbacks callbacks;
  // Every log line throws, and requests and ticks still go on.
  callbacks.log = [](const std::string&) { throw std::runtime_error("disk full"); };
  gateway.emplace(transport, publisher, std::move(callbacks));
  EXPECT_TRUE(request(
      1, {{"action", "registerUserInfo"}, {"connectionType", 3}, {"userId", "u"}, {"deviceId", "dev-1"}}));
  transport.report(MqttTransportEvent::connected);
  status("dev-1", {{"state", "Idle"}, {"grbl_online", true}});
  // With no resolver the carve has no file. It is still taken, and no reply goes out because there
  // is no send callback.
  EXPECT_TRUE(request(1, {{"action", "carve"}}));  // no resolver: refused, nothing to send it with
  EXPECT_TRUE(publisher.submitted.empty());
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace plintera::driver
