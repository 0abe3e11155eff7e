// A realtime byte that changes GRBL's state (the hold, the safety door)
// written while a status request waits is served after it: that report
// shows the idle machine GRBL was, while it now holds, or waits at the door,
// and reads no line until a cycle start. The owner's stop in that window,
// from the serial page or from a page in MQTT mode, resets the machine: the
// lines that would switch its outputs off would wait unread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/action_table.h"
#include "gateway/gateway_fixture.h"
#include "support/fake_mqtt_transport.h"

namespace plintera::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct WindowCase {
  std::string name;
  unsigned char byte;  // written by the serial page
  std::uint64_t stop_page;
  json stop;
};

void PrintTo(const WindowCase& c, std::ostream* out) {
  *out << c.name;
}

std::size_t Count(const FakeGrbl& fake, unsigned char byte) {
  const auto bytes = fake.realtime();
  return static_cast<std::size_t>(std::count_if(
      bytes.begin(), bytes.end(), [byte](const FakeGrbl::RealtimeByte& r) { return r.byte == byte; }));
}

class StateChangeWindowStops : public GatewayFixture, public ::testing::WithParamInterface<WindowCase> {
 protected:
  void TearDown() override { gateway_.reset(); }

  void build() {
    driver::MqttSettings settings;
    settings.enabled = true;
    transport = std::make_unique<FakeMqttTransport>(settings);
    toolpath = &recording_toolpath;
    auth = std::make_unique<driver::RemoteAuthService>(validator);
    gateway_ = std::make_unique<driver::DriverWebSocketGateway>(
        outbound.bundle(), machine, *auth, make_callbacks(), version, tasks.path() / "tasks", toolpath,
        transport.get(), &publisher);
  }

  json answer_after(std::uint64_t page, std::size_t mark, const std::string& type) const {
    const auto all = outbound.messages(page);
    for (std::size_t i = mark; i < all.size(); ++i) {
      const std::string status = all[i].value("status", "");
      if (all[i].value("type", "") == type && (status == "success" || status == "error")) return all[i];
    }
    return json();
  }

  RecordingToolpath recording_toolpath;
  std::unique_ptr<FakeMqttTransport> transport;
  driver::GcodeArtifactPublisher publisher{
      [](const driver::GcodeArtifactFile&, const std::string&, const std::function<bool()>&) -> std::string {
        throw std::runtime_error("unused");
      }};
};

TEST_P(StateChangeWindowStops, TheOwnersStopResetsWhereTheReportPrecedesTheByte) {
  const WindowCase& c = GetParam();
  build();
  FakeGrbl::Options options;
  options.ov_every = 1;  // every report shows the accessories
  fake = std::make_unique<FakeGrbl>(options);
  // Page 1 of alice goes to MQTT mode; page 2, alice's too, stays on the
  // serial link and switches the spindle on.
  for (const std::uint64_t page : {1, 2}) {
    ASSERT_TRUE(authenticate(page));
    request(page, json{{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 1}});
    ASSERT_TRUE(has(page, "DEVICE_REGISTER_USER_INFO", "21000001"));
  }
  request(2, json{{"action", "connect"}, {"port", fake->slave_path()}});
  ASSERT_TRUE(settle([&] { return has(2, "DEVICE_STATUS_CHANGE", "21000005"); }));
  ASSERT_TRUE(machine_state("Idle"));
  request(1, json{{"action", "changeConnectionType"}, {"connectionType", 3}});
  ASSERT_TRUE(has(1, "DEVICE_CHANGE_CONNECTION_TYPE", "21000002"));
  request(2, json{{"action", "spindle"}, {"speed", 1000}});
  ASSERT_TRUE(settle([&] {
    return machine.spindle_turning() && machine.native()->GetRxBufferFill() == 0 &&
           !machine.report_precedes_action();
  }));

  // A request reaches GRBL, then the page's byte: the report goes first.
  fake->hold_reports(true);
  const std::size_t asked = Count(*fake, '?');
  ASSERT_TRUE(fake->wait_for([&](const FakeGrbl& f) { return Count(f, '?') > asked; }, 10s));
  request(2, json{{"action", "realtimeCommand"}, {"byte", c.byte}});
  ASSERT_TRUE(fake->wait_for([](const FakeGrbl& f) { return f.state() != "Idle"; }, 10s));
  const std::uint64_t reports = machine.native()->GetStatusReportCount();
  ASSERT_TRUE(fake->answer_held_reports());
  ASSERT_TRUE(settle([&] { return machine.native()->GetStatusReportCount() > reports; }));
  ASSERT_NE(fake->timed_reports().back().text.find("<Idle|"), std::string::npos);

  const std::size_t lines = fake->lines().size();
  const std::size_t resets = Count(*fake, 0x18);
  const std::size_t messages = outbound.messages(c.stop_page).size();
  request(c.stop_page, c.stop);
  const std::string type(driver::api::spec(c.stop.at("action").get<std::string>()).type);
  ASSERT_TRUE(settle([&] { return answer_after(c.stop_page, messages, type).is_object(); }))
      << last(c.stop_page).dump();
  EXPECT_EQ(answer_after(c.stop_page, messages, type).value("status", ""), "success");
  fake->hold_reports(false);

  EXPECT_TRUE(fake->wait_for([&](const FakeGrbl& f) { return Count(f, 0x18) > resets; }, 10s));
  EXPECT_TRUE(settle([&] {
    return fake->status_report().find("|A:") == std::string::npos && fake->state() == "Idle";
  })) << fake->status_report();
  EXPECT_EQ(fake->lines_since(lines), std::vector<std::string>{});
  EXPECT_TRUE(fake->violations().empty());
}

std::vector<WindowCase> window_cases() {
  const std::pair<const char*, unsigned char> bytes[] = {{"Hold", '!'}, {"SafetyDoor", 0x84}};
  const std::pair<const char*, std::uint64_t> pages[] = {{"SerialPage", 2}, {"MqttPage", 1}};
  const std::pair<const char*, json> stops[] = {
      {"Cancel", json{{"action", "cancel"}}},
      {"SoftReset", json{{"action", "softReset"}}},
  };
  std::vector<WindowCase> cases;
  for (const auto& [byte_name, byte] : bytes) {
    for (const auto& [page_name, page] : pages) {
      for (const auto& [stop_name, stop] : stops) {
        cases.push_back({std::string(byte_name) + page_name + stop_name, byte, page, stop});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ReportBeforeTheByte, StateChangeWindowStops, ::testing::ValuesIn(window_cases()),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

}  // namespace
}  // namespace plintera::testing
