// The MQTT machine gateway against a real broker (Debian's mosquitto), a
// local upload endpoint and a small screen device written over the driver's
// own MQTT client: a browser client's carve goes through the upload, the
// "prepare" and "confirm" commands and their acknowledgements, and one carve
// reply reaches the browser side; a message over the packet limit does not
// cost the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "screen_link/gcode_artifact_publisher.h"
#include "screen_link/mqtt_machine_gateway.h"
#include "screen_link/mqtt_transport.h"
#include "support/mosquitto_broker.h"
#include "support/python_server.h"
#include "support/source_tree.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using nlohmann::json;
using plintera::testing::MosquittoBroker;
using plintera::testing::PythonServer;
using plintera::testing::TempFolder;

// The endpoint script runs under PythonServer with the capture folder as its argument, and the
// first upload it receives is read back from request-1.bin in that folder.
const std::string kEndpointScript =
    plintera::testing::source_path("tests/screen_link/gcode_upload_endpoint.py");
// The client id the browser side registers under. The send callbacks keep only messages addressed
// to this id, so anything the gateway sends to another client is not recorded.
constexpr std::uint64_t kBrowser = 7;

// The machine's screen as the gateway meets it: publishes its status and
// acknowledges every command it receives, remembering them in order.
class ScreenDevice {
 public:
  // Connects to the broker with client id "screen-dev-1", separate from the gateway's
  // "driver-gateway". It asks for the command topic at QoS 1 before start(), and the gateway's
  // commands for dev-1 arrive on that topic.
  explicit ScreenDevice(std::uint16_t port)
      : transport_(MosquittoBroker::device_settings(port, "screen-dev-1")) {
    transport_.subscribe("cnc/dev-1/cmd", 1);
    transport_.start();
  }

  // Each call increments seq_ first, so statusSeq runs 1, 2, 3 and so on. Every status goes out at
  // QoS 1 and is not retained.
  void publish_status() {
    transport_.publish(0, "cnc/dev-1/status",
                       R"({"state":"Idle","grbl_online":true,"source":"screen-dev-1","bootId":"boot-1",)"
                       R"("statusSeq":)" +
                           std::to_string(++seq_) + "}",
                       1, false);
  }

  // Acknowledges the commands received since the last call.
  void serve() {
    // poll() also returns non-message events such as connection changes. These are skipped, so
    // only received commands are recorded and acknowledged.
    for (const MqttTransportEvent& event : transport_.poll()) {
      if (event.kind != MqttTransportEvent::message) continue;
      // json::parse throws on a payload that is not JSON, and the exception fails the test.
      json command = json::parse(event.payload);
      commands.push_back(command);
      // Echoes the command's reqId with ok true and code OK, so every command the gateway sends is
      // answered as a success.
      const json ack = {{"type", "cmd_ack"},
                        {"reqId", command["reqId"]},
                        {"ok", true},
                        {"code", "OK"},
                        {"source", "screen-dev-1"}};
      transport_.publish(0, "cnc/dev-1/notify", ack.dump(), 1, false);
    }
  }

  // Kept in arrival order; the carve test expects prepare_job at index 0 and confirm at index 1.
  std::vector<json> commands;

 private:
  MqttTransport transport_;
  std::int64_t seq_ = 0;
};

TEST(MqttGatewayBrokerTest, CarveReachesTheScreenAndItsReplyTheBrowser) {
  MosquittoBroker broker;
  TempFolder captures;
  TempFolder tasks;
  PythonServer endpoint(kEndpointScript, {captures.path().string()});
  const auto task_file = tasks.path() / "job.nc";
  // The upload check further down searches the captured request for this exact text.
  const std::string program = "G21\nG0 X1 Y1\nG1 Z-0.5 F300\n";
  TempFolder::write(task_file, program);

  MqttTransport transport(MosquittoBroker::device_settings(broker.tcp_port(), "driver-gateway"));
  // Uploads go to the local endpoint's /ok route.
  GcodeArtifactPublisher publisher("http://127.0.0.1:" + std::to_string(endpoint.port()) + "/ok");
  std::vector<json> browser;
  MqttGatewayCallbacks callbacks;
  callbacks.send = [&browser](std::uint64_t client, const json& message) {
    if (client == kBrowser) browser.push_back(message);
  };
  // Ignores the client id and returns job.nc for any requested type; a missing file type therefore
  // never makes the carve fail.
  callbacks.resolve_file = [&task_file](std::uint64_t, const std::string& type) {
    return std::optional<GcodeArtifactFile>(GcodeArtifactFile{task_file, type, retain_task_file(task_file)});
  };
  // The gateway is built before transport.start(), so it is in place before the transport begins
  // reporting events.
  MqttMachineGateway gateway(transport, publisher, std::move(callbacks));
  transport.start();
  ScreenDevice screen(broker.tcp_port());

  // One deadline is shared by every run_until call, so the 30 s covers the whole test rather than
  // each wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Checks done() before each tick, so a condition that already holds returns true without
  // ticking. Otherwise it ticks the gateway, runs `each` and sleeps 5 ms, and returns false once
  // the shared deadline has passed.
  const auto run_until = [&](const std::function<bool()>& done, const std::function<void()>& each) {
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      gateway.tick(std::chrono::steady_clock::now());
      each();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  // Scans every recorded browser message, so clearing `browser` limits it to what arrived after
  // the clear.
  const auto seen = [&browser](const char* type) {
    for (const json& message : browser) {
      if (message["type"] == type) return true;
    }
    return false;
  };

  // The userToken given here is the one the upload later has to carry as "Bearer bearer-token-1".
  ASSERT_TRUE(gateway.handle(kBrowser,
                             {{"action", "registerUserInfo"},
                              {"connectionType", 3},
                              {"userId", "user-1"},
                              {"deviceId", "dev-1"},
                              {"userToken", "bearer-token-1"}},
                             "account-token", std::chrono::steady_clock::now()));
  // The device's status reaches the browser once the gateway's subscriptions
  // are in place at the broker.
  ASSERT_TRUE(run_until([&] { return seen("DEVICE_STATUS_CHANGE"); }, [&] { screen.publish_status(); }));
  // Cleared so that the carve checks below count only messages sent after registration.
  browser.clear();

  ASSERT_TRUE(gateway.handle(kBrowser, {{"action", "carve"}, {"data", {{"fileType", "gcode"}}}},
                             "account-token", std::chrono::steady_clock::now()));
  // serve() runs on every turn and acknowledges prepare_job and then confirm. The wait ends at the
  // first DEVICE_CONTROL_CARVE message.
  ASSERT_TRUE(run_until([&] { return seen("DEVICE_CONTROL_CARVE"); }, [&] { screen.serve(); }));

  std::vector<json> carve_replies;
  for (const json& message : browser) {
    if (message["type"] == "DEVICE_CONTROL_CARVE") carve_replies.push_back(message);
  }
  // Exactly one carve reply is allowed; a second success or an error reply would fail here.
  ASSERT_EQ(carve_replies.size(), 1u);
  const json& reply = carve_replies[0];
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["code"], "23300001");
  EXPECT_EQ(reply["data"]["fileName"], "job.nc");
  EXPECT_EQ(reply["data"]["delivery"], "oss-https-sd");

  // Exactly two commands reached the device by the time the reply arrived.
  ASSERT_EQ(screen.commands.size(), 2u);
  const json& prepare = screen.commands[0];
  const json& confirm = screen.commands[1];
  EXPECT_EQ(prepare["cmd"], "prepare_job");
  EXPECT_EQ(prepare["source"], "driver");
  EXPECT_EQ(prepare["jobId"], reply["data"]["jobId"]);
  ASSERT_EQ(prepare["files"].size(), 1u);
  // The prepare command must carry this exact download URL.
  EXPECT_EQ(prepare["files"][0]["url"], "https://cdn.example.test/g/1.nc");
  EXPECT_EQ(prepare["reqId"], reply["data"]["prepareReqId"]);
  EXPECT_EQ(confirm["cmd"], "confirm");
  EXPECT_EQ(confirm["jobId"], reply["data"]["jobId"]);
  EXPECT_EQ(confirm["reqId"], reply["data"]["startReqId"]);

  // The endpoint received the file's bytes with the user's bearer token.
  const std::string upload = TempFolder::read(captures.path() / "request-1.bin");
  // The whole program text must appear unchanged in the captured request bytes.
  EXPECT_NE(upload.find(program), std::string::npos);
  EXPECT_NE(upload.find("Bearer bearer-token-1"), std::string::npos);

  // Both commands were shown to the browser as outgoing bridge events.
  ASSERT_TRUE(run_until(
      [&] {
        // Counts outgoing bridge events that report PUBLISHED. The wait succeeds only when the
        // count is exactly 2, one for each command.
        int outgoing = 0;
        for (const json& message : browser) {
          if (message["type"] == "MQTT_BRIDGE_EVENT" && message["data"]["direction"] == "OUT" &&
              message["data"]["result"] == "PUBLISHED") {
            ++outgoing;
          }
        }
        return outgoing == 2;
      },
      [] {}));
  // Called last; no assertion in this test depends on what shutdown does.
  gateway.shutdown();
}

TEST(MqttGatewayBrokerTest, AnOversizeMessageIsReadPastAndTheNextCommandAcknowledged) {
  MosquittoBroker broker;
  TempFolder folder;
  MqttSettings settings = MosquittoBroker::device_settings(broker.tcp_port(), "driver-gateway");
  // With a 2 s command timeout, a command lost while the link is down ends in a reply soon enough
  // for the retry loop below to try again several times within its 30 s.
  settings.command_timeout_ms = 2'000;
  MqttTransport transport(settings);
  // Port 9 is never reached, because this test never carves.
  GcodeArtifactPublisher publisher("http://127.0.0.1:9/unused");
  std::vector<json> browser;
  std::vector<std::string> log;
  MqttGatewayCallbacks callbacks;
  callbacks.send = [&browser](std::uint64_t client, const json& message) {
    if (client == kBrowser) browser.push_back(message);
  };
  // Every gateway log line is recorded so that the drop line and any disconnect line can be
  // counted afterwards.
  callbacks.log = [&log](const std::string& line) { log.push_back(line); };
  MqttMachineGateway gateway(transport, publisher, std::move(callbacks));
  transport.start();
  ScreenDevice screen(broker.tcp_port());

  ASSERT_TRUE(gateway.handle(
      kBrowser,
      {{"action", "registerUserInfo"}, {"connectionType", 3}, {"userId", "user-1"}, {"deviceId", "dev-1"}},
      "account-token", std::chrono::steady_clock::now()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::none_of(browser.begin(), browser.end(),
                      [](const json& m) { return m["type"] == "DEVICE_STATUS_CHANGE"; })) {
    // ASSERT_LT ends the test at the deadline; otherwise a status is published on every turn until
    // one reaches the browser.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no status reached the browser";
    screen.publish_status();
    gateway.tick(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // 17 MiB at QoS 1 on the device's status topic; the broker has taken it
  // when the publishing client ends.
  const auto big = folder.path() / "big.json";
  // 17 MiB of spaces written to a file, which mosquitto_pub sends as a single message.
  TempFolder::write(big, std::string(17 * 1024 * 1024, ' '));
  const std::string publish = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.tcp_port()) + " -u " +
                              MosquittoBroker::kUser + " -P " + MosquittoBroker::kPassword +
                              " -i oversize-sender -q 1 -t cnc/dev-1/status -f " + big.string();
  // std::system returns 0 here only when mosquitto_pub exits successfully, meaning the broker took
  // the QoS 1 message.
  ASSERT_EQ(std::system(publish.c_str()), 0);

  // A command sent while the device's status is fresh is acknowledged. One
  // refused or timed out (the link was down) is sent again after the next
  // status has come through, until the deadline.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto turn = [&](int count) {
    // Publishes a status on every tenth turn: at count 0, 10, 20 and so on.
    if (count % 10 == 0) screen.publish_status();
    gateway.tick(std::chrono::steady_clock::now());
    screen.serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // Returns a pointer into `browser`, which is valid only until `browser` is next cleared or
  // grown.
  const auto reply = [&browser](const char* type) -> const json* {
    for (const json& message : browser) {
      if (message["type"] == type) return &message;
    }
    return nullptr;
  };
  bool acknowledged = false;
  while (!acknowledged && std::chrono::steady_clock::now() < deadline) {
    browser.clear();
    // Starting at count 0 makes the first turn publish a status, so each round begins by waiting
    // for a fresh one.
    for (int count = 0;
         reply("DEVICE_STATUS_CHANGE") == nullptr && std::chrono::steady_clock::now() < deadline; ++count) {
      turn(count);
    }
    browser.clear();
    // The return value is ignored; a refusal still leaves a reply, and that reply decides whether
    // to retry.
    gateway.handle(kBrowser, {{"action", "home"}}, "account-token", std::chrono::steady_clock::now());
    // Starting at 1 means the first status in this wait goes out at turn 10, not right after the
    // command.
    for (int count = 1;
         reply("DEVICE_CONTROL_HOME") == nullptr && std::chrono::steady_clock::now() < deadline; ++count) {
      turn(count);
    }
    // An error reply counts as not acknowledged, and the outer loop tries again while the deadline
    // allows.
    acknowledged =
        reply("DEVICE_CONTROL_HOME") != nullptr && (*reply("DEVICE_CONTROL_HOME"))["status"] == "success";
  }
  EXPECT_TRUE(acknowledged);

  // One line names the message; the session was never lost.
  const std::string dropped = "mqtt_message_dropped reason=oversize topic=cnc/dev-1/status qos=1 bytes=" +
                              std::to_string(2 + 16 + 2 + 17 * 1024 * 1024);
  // Exactly one drop line, so the message was dropped once and not redelivered.
  EXPECT_EQ(std::count(log.begin(), log.end(), dropped), 1) << ::testing::PrintToString(log);
  // No connection_lost line, meaning the oversize message never cost the session.
  EXPECT_EQ(std::count(log.begin(), log.end(), "mqtt_event state=disconnected reason=connection_lost"), 0);
  gateway.shutdown();
}

// A wrong password: the service log says why the link went down, once per
// refused attempt, and never shows the password.
TEST(MqttGatewayBrokerTest, ARefusedLoginIsLoggedWithTheBrokersReason) {
  MosquittoBroker broker;
  MqttSettings settings = MosquittoBroker::device_settings(broker.tcp_port(), "driver-wrong-password");
  // Only the password differs from the working settings. The test checks that this text appears in
  // no log line.
  settings.password = "Wrong-27ab-Password";
  MqttTransport transport(settings);
  GcodeArtifactPublisher publisher("http://127.0.0.1:9/unused");
  std::vector<std::string> log;
  MqttGatewayCallbacks callbacks;
  callbacks.log = [&log](const std::string& line) { log.push_back(line); };
  MqttMachineGateway gateway(transport, publisher, std::move(callbacks));
  transport.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ticks until at least two log lines exist, or until the deadline.
  while (log.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    gateway.tick(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Shut down before the assertions, so a failing ASSERT_GE still leaves the gateway stopped.
  gateway.shutdown();
  ASSERT_GE(log.size(), 2u);
  // The first two lines must be the disconnect event followed by the broker's reason, in that
  // order.
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 2),
            (std::vector<std::string>{"mqtt_event state=disconnected reason=connection_lost",
                                      "mqtt_disconnect_reason message=MQTT broker rejected connection"}));
  // Every recorded line is checked, not only the first two.
  for (const std::string& line : log) EXPECT_EQ(line.find("Wrong-27ab-Password"), std::string::npos) << line;
}

}  // namespace
}  // namespace plintera::driver
