// The owner's page in MQTT mode drives the machine's screen. A stop that
// ends everything (cancel, soft reset, the reset byte as a realtime or
// manual command) goes to the screen's gateway; where the machine on the
// serial link has only an output on at rest, the stop switches that output
// off with lines on the way. The page is answered with what the stop did:
// a success wherever it acted, on the serial machine or through a screen
// that took it, and an error only where nothing took it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gateway/action_table.h"
#include "gateway/gateway_fixture.h"
#include "screen_link/gcode_upload.h"
#include "screen_link/mqtt_gateway_rules.h"
#include "support/fake_mqtt_transport.h"

namespace plintera::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kDevice = "dev-1";

// What stands behind the page's MQTT mode.
enum class Screen {
  kNone,     // no device selected
  kOffline,  // a device selected, no status from it
  kTakes,    // online; acknowledges the command ok
  kRefuses,  // online; acknowledges it not ok
  kSilent,   // online; never acknowledges (the command times out)
};

struct ScreenStopCase {
  std::string name;
  json stop;
  Screen screen;
  bool spindle;  // the serial machine's spindle turns at rest
};

void PrintTo(const ScreenStopCase& c, std::ostream* out) {
  *out << c.name;
}

// Stops the screen's gateway publishes as a command.
bool published(const json& stop) {
  const std::string action = stop.at("action");
  return action == "cancel" || action == "softReset";
}

class MqttPageStops : public GatewayFixture, public ::testing::WithParamInterface<ScreenStopCase> {
 protected:
  void TearDown() override { gateway_.reset(); }

  void build() {
    driver::MqttSettings settings;
    settings.enabled = true;
    settings.command_timeout_ms = 2000;
    transport = std::make_unique<FakeMqttTransport>(settings);
    transport->is_connected = true;
    toolpath = &recording_toolpath;
    auth = std::make_unique<driver::RemoteAuthService>(validator);
    gateway_ = std::make_unique<driver::DriverWebSocketGateway>(
        outbound.bundle(), machine, *auth, make_callbacks(), version, tasks.path() / "tasks", toolpath,
        transport.get(), &publisher);
  }

  // The screen's status: it is online from now on for a while.
  void screen_status() {
    transport->deliver(std::string("cnc/") + kDevice + "/status",
                       json{{"state", "Idle"}, {"grbl_online", true}}.dump());
    tick();
  }

  // The screen's acknowledgement of the last command published to it.
  void screen_ack(bool ok) {
    ASSERT_FALSE(transport->published.empty());
    const json command = json::parse(transport->published.back().payload);
    json ack{{"type", "cmd_ack"}, {"reqId", command.at("reqId")}, {"ok", ok}};
    ack["code"] = ok ? "OK" : "E_BUSY";
    if (!ok) ack["message"] = "no job to stop";
    transport->deliver(std::string("cnc/") + kDevice + "/notify", ack.dump());
    tick();
  }

  json answer_after(std::size_t mark, const std::string& type) const {
    const auto all = outbound.messages(1);
    for (std::size_t i = mark; i < all.size(); ++i) {
      const std::string status = all[i].value("status", "");
      if (all[i].value("type", "") == type && (status == "success" || status == "error")) return all[i];
    }
    return json();
  }

  bool device_at_rest() const {
    return fake->status_report().find("|A:") == std::string::npos && fake->state().rfind("Idle", 0) == 0;
  }

  RecordingToolpath recording_toolpath;
  std::unique_ptr<FakeMqttTransport> transport;
  driver::GcodeArtifactPublisher publisher{
      [](const driver::GcodeArtifactFile&, const std::string&, const std::function<bool()>&) -> std::string {
        throw std::runtime_error("unused");
      }};
};

TEST_P(MqttPageStops, AStopIsAnsweredASuccessWhereverItActedAndAnErrorWhereNothingTookIt) {
  const ScreenStopCase& c = GetParam();
  build();
  // Page 1 of alice connects the serial machine, then goes to MQTT mode;
  // page 2, alice's too, stays on the serial link and starts the spindle.
  fake = std::make_unique<FakeGrbl>();
  for (const std::uint64_t page : {1, 2}) {
    ASSERT_TRUE(authenticate(page));
    request(page, json{{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 1}});
    ASSERT_TRUE(has(page, "DEVICE_REGISTER_USER_INFO", "21000001"));
  }
  request(1, json{{"action", "connect"}, {"port", fake->slave_path()}});
  ASSERT_TRUE(settle([&] { return has(1, "DEVICE_STATUS_CHANGE", "21000005"); }));
  ASSERT_TRUE(machine_state("Idle"));
  if (c.screen == Screen::kNone) {
    request(1, json{{"action", "changeConnectionType"}, {"connectionType", 3}});
    ASSERT_TRUE(has(1, "DEVICE_CHANGE_CONNECTION_TYPE", "21000002"));
  } else {
    request(1, json{{"action", "selectDevice"}, {"deviceId", kDevice}});
    ASSERT_TRUE(has(1, "DEVICE_CONNECT", "21000005"));
  }
  ASSERT_EQ(impl().mqtt->connection_type(1), 3);
  if (c.spindle) {
    request(2, json{{"action", "spindle"}, {"speed", 1000}});
    ASSERT_TRUE(settle([&] {
      return machine.spindle_turning() && machine.native()->GetRxBufferFill() == 0 &&
             !machine.report_precedes_action();
    }));
  }
  if (c.screen != Screen::kNone && c.screen != Screen::kOffline) screen_status();

  const std::size_t lines = fake->lines().size();
  const std::size_t messages = outbound.messages(1).size();
  const std::size_t commands = transport->published.size();
  request(1, c.stop);
  const std::string action = c.stop.at("action");
  const bool to_screen = published(c.stop) && c.screen != Screen::kNone && c.screen != Screen::kOffline;
  if (to_screen) {
    ASSERT_EQ(transport->published.size(), commands + 1);
    if (c.screen == Screen::kTakes || c.screen == Screen::kRefuses) {
      ASSERT_NO_FATAL_FAILURE(screen_ack(c.screen == Screen::kTakes));
    }
    if (c.screen == Screen::kSilent) {
      // Past the command's time-out, and a sweep of the pending commands.
      advance(3s);
      tick();
      advance(1s);
      tick();
    }
  } else {
    EXPECT_EQ(transport->published.size(), commands);
  }

  // The answer carries the row of the side that answers: the screen's
  // gateway for what it serves, the page's own gate for the realtime byte.
  const std::string type = action == "realtimeCommand" ? std::string(driver::api::spec(action).type)
                                                       : driver::mqtt_gateway::spec(action).type;
  const std::string success = action == "realtimeCommand"
                                  ? std::string(driver::api::spec(action).success_code)
                                  : driver::mqtt_gateway::spec(action).success;
  ASSERT_TRUE(settle([&] { return answer_after(messages, type).is_object(); })) << last(1).dump();
  const json answer = answer_after(messages, type);

  const bool screen_took = to_screen && c.screen == Screen::kTakes;
  const bool acted = c.spindle || screen_took;
  EXPECT_EQ(answer.value("status", ""), acted ? "success" : "error") << answer.dump();
  if (acted) {
    EXPECT_EQ(answer.value("code", ""), success) << answer.dump();
    // The data of what answered: the screen's own, or none.
    if (screen_took && action == "cancel") {
      EXPECT_EQ(answer["data"].value("action", ""), "stop") << answer.dump();
    }
    if (to_screen && action == "softReset") {
      EXPECT_EQ(answer["data"].value("ok", !screen_took), screen_took) << answer.dump();
    }
    if (!to_screen) {
      EXPECT_TRUE(answer["data"].is_null()) << answer.dump();
    }
  } else if (action == "realtimeCommand") {
    EXPECT_EQ(answer["data"].value("message", ""), "Action is unsupported in MQTT mode") << answer.dump();
  }
  // Only one answer of the stop's type.
  std::size_t answers = 0;
  const auto all = outbound.messages(1);
  for (std::size_t i = messages; i < all.size(); ++i) {
    const std::string status = all[i].value("status", "");
    if (all[i].value("type", "") == type && (status == "success" || status == "error")) ++answers;
  }
  EXPECT_EQ(answers, 1u);

  // The serial machine: its output goes off with lines; nothing else
  // reaches it.
  if (c.spindle) {
    ASSERT_TRUE(fake->wait_for_line("M9", 10s));
    EXPECT_EQ(fake->lines_since(lines), (std::vector<std::string>{"M5", "M9"}));
    EXPECT_TRUE(settle([&] { return device_at_rest(); })) << fake->status_report();
  } else {
    EXPECT_EQ(fake->lines_since(lines), std::vector<std::string>{});
  }
}

std::vector<ScreenStopCase> screen_stop_cases() {
  const std::pair<const char*, json> stops[] = {
      {"Cancel", json{{"action", "cancel"}}},
      {"SoftReset", json{{"action", "softReset"}}},
      {"RealtimeReset", json{{"action", "realtimeCommand"}, {"byte", 0x18}}},
      {"ManualReset", json{{"action", "manualCommand"}, {"command", std::string(1, '\x18')}}},
  };
  const std::pair<Screen, const char*> screens[] = {
      {Screen::kNone, "NoScreen"},       {Screen::kOffline, "ScreenOffline"},
      {Screen::kTakes, "ScreenTakesIt"}, {Screen::kRefuses, "ScreenRefusesIt"},
      {Screen::kSilent, "ScreenSilent"},
  };
  std::vector<ScreenStopCase> cases;
  for (const auto& [stop_name, stop] : stops) {
    for (const auto& [screen, screen_name] : screens) {
      // What the screen's gateway does not publish meets every screen alike.
      if (!published(stop) && screen != Screen::kNone && screen != Screen::kTakes) continue;
      for (const bool spindle : {true, false}) {
        cases.push_back({std::string(spindle ? "SpindleOn" : "NothingOn") + screen_name + stop_name, stop,
                         screen, spindle});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SerialOutputsAndScreen, MqttPageStops, ::testing::ValuesIn(screen_stop_cases()),
                         [](const ::testing::TestParamInfo<ScreenStopCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace plintera::testing
