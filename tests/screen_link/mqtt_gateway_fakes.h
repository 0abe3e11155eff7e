// Doubles of the MQTT transport and the G-code artifact publisher for tests
// of the MQTT machine gateway, and a fixture that drives the gateway as the
// browser gateway does: requests, ticks on a hand-moved clock, and recording
// send and log callables. Single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "screen_link/mqtt_machine_gateway.h"
#include "support/temp_folder.h"

namespace plintera::testing {

using nlohmann::json;

// Replaces the network transport with in-memory lists. Publishes and subscriptions are recorded,
// and events queued by deliver, report and disconnect come out of the next poll(). stop() writes
// to a journal shared with the fake publisher, so tests can check the order of stop and cancel.
class JournalMqttTransport : public driver::MqttTransport {
 public:
  struct Publish {
    std::uint64_t token;
    std::string topic;
    std::string payload;
    std::int32_t qos;
    bool retain;
  };

  JournalMqttTransport(driver::MqttSettings settings, std::vector<std::string>& journal)
      : driver::MqttTransport(std::move(settings)), journal_(journal) {}

  // Does nothing: there is no connection, and `online` alone decides connected().
  void start() override {}
  void stop() override { journal_.push_back("transport.stop"); }
  bool connected() const override { return online; }
  // The subscription is recorded before the throw, so a refused filter still appears in
  // `subscriptions`.
  void subscribe(const std::string& filter, std::int32_t qos) override {
    subscriptions.emplace_back(filter, qos);
    if (filter == refused_filter) throw std::invalid_argument("Invalid MQTT subscription");
  }
  bool publish(std::uint64_t token, const std::string& topic, const std::string& payload, std::int32_t qos,
               bool retain) override {
    // When accept_publish is false, nothing is recorded and the gateway sees the publish fail.
    if (!accept_publish) return false;
    publishes.push_back({token, topic, payload, qos, retain});
    return true;
  }
  // Hands over and empties the queue, so each queued event is returned exactly once.
  std::vector<driver::MqttTransportEvent> poll() override { return std::exchange(events, {}); }

  void deliver(const std::string& topic, const std::string& payload) {
    driver::MqttTransportEvent event;
    event.kind = driver::MqttTransportEvent::message;
    event.topic = topic;
    event.payload = payload;
    // Every delivered message is reported as QoS 1.
    event.qos = 1;
    events.push_back(std::move(event));
  }
  void report(std::int32_t kind, std::uint64_t token = 0) {
    driver::MqttTransportEvent event;
    event.kind = kind;
    event.token = token;
    events.push_back(std::move(event));
  }
  void disconnect(const std::string& text) {
    driver::MqttTransportEvent event;
    event.kind = driver::MqttTransportEvent::disconnected;
    event.text = text;
    events.push_back(std::move(event));
  }
  // Parses the most recent publish, or returns a null json when there is none; a payload that is
  // not JSON would throw.
  json last_payload() const { return publishes.empty() ? json() : json::parse(publishes.back().payload); }

  bool online = true;
  bool accept_publish = true;
  std::string refused_filter;
  std::vector<std::pair<std::string, std::int32_t>> subscriptions;
  std::vector<Publish> publishes;
  std::vector<driver::MqttTransportEvent> events;

 private:
  std::vector<std::string>& journal_;
};

// submit() records each request unless `accept` is false. finish() queues a result that the next
// poll() returns and clears, and cancel() only writes to the shared journal.
class FakeArtifactPublisher : public driver::GcodeArtifactPublisher {
 public:
  explicit FakeArtifactPublisher(std::vector<std::string>& journal) : journal_(journal) {}

  bool submit(driver::GcodeArtifactRequest request) override {
    if (!accept) return false;
    submitted.push_back(std::move(request));
    return true;
  }
  std::vector<driver::GcodeArtifactEvent> poll() override { return std::exchange(results, {}); }
  void cancel(std::uint64_t request_id) override {
    journal_.push_back("publisher.cancel " + std::to_string(request_id));
  }

  void finish(std::uint64_t id, bool success, json manifest = nullptr) {
    // A failed result carries the text "upload failed"; a successful one carries an empty string.
    results.push_back({id, success, std::move(manifest), success ? "" : "upload failed"});
  }

  bool accept = true;
  std::vector<driver::GcodeArtifactRequest> submitted;
  std::vector<driver::GcodeArtifactEvent> results;

 private:
  std::vector<std::string>& journal_;
};

// Public members: table-driven cases reach them through a fixture reference.
class MqttGatewayFixture : public ::testing::Test {
 public:
  // Allows dev-1 and dev-2, with a 10 s command timeout and a 5 s status timeout; tests can pass
  // other settings to the constructor.
  static driver::MqttSettings default_settings() {
    driver::MqttSettings settings;
    settings.enabled = true;
    settings.allowed_devices = {"dev-1", "dev-2"};
    settings.command_timeout_ms = 10'000;
    settings.status_timeout_ms = 5'000;
    settings.manual_command_enabled = true;
    return settings;
  }

  explicit MqttGatewayFixture(driver::MqttSettings settings = default_settings())
      : transport(std::move(settings), journal), publisher(journal) {
    make_gateway();
  }

  // emplace destroys any existing gateway first, so calling this again gives a fresh gateway over
  // the same transport and publisher.
  void make_gateway() {
    driver::MqttGatewayCallbacks callbacks;
    callbacks.send = [this](std::uint64_t client, const json& message) {
      sent.emplace_back(client, message);
    };
    // Records every lookup, misses included. Types not in `files` give nullopt, and found files
    // carry a null third field.
    callbacks.resolve_file = [this](std::uint64_t client,
                                    const std::string& type) -> std::optional<driver::GcodeArtifactFile> {
      resolved.emplace_back(client, type);
      const auto found = files.find(type);
      if (found == files.end()) return std::nullopt;
      return driver::GcodeArtifactFile{found->second, type, nullptr};
    };
    callbacks.log = [this](const std::string& line) { logs.push_back(line); };
    // A client counts as behind exactly when it is in the `behind` set.
    callbacks.behind = [this](std::uint64_t client) { return behind.count(client) != 0; };
    gateway.emplace(transport, publisher, std::move(callbacks));
  }

  // Every request uses the fixture's clock, which moves only through advance().
  bool request(std::uint64_t client, const json& body, const std::string& token = "acct-1") {
    return gateway->handle(client, body, token, now);
  }
  void tick() { gateway->tick(now); }
  void advance(std::chrono::milliseconds by) { now += by; }

  // A device message through the transport, handled by one tick.
  void device(const std::string& topic, const std::string& payload) {
    // A single tick consumes the message, because poll() empties the queue.
    transport.deliver(topic, payload);
    tick();
  }
  void status(const std::string& device_id, const json& payload) {
    device("cnc/" + device_id + "/status", payload.dump());
  }
  void ack(const std::string& device_id, const std::string& req_id, const json& ok,
           json extra = json::object()) {
    // type, reqId and ok are written after `extra` is copied, so they replace any same-named keys
    // in `extra`.
    extra["type"] = "cmd_ack";
    extra["reqId"] = req_id;
    extra["ok"] = ok;
    device("cnc/" + device_id + "/notify", extra.dump());
  }

  // Registers the client in MQTT mode on the device; clears what was sent.
  void mqtt_client(std::uint64_t client, const std::string& device_id = "dev-1",
                   const std::string& user = "user-1") {
    // ASSERT_TRUE inside a void helper returns only from the helper; the calling test keeps
    // running unless it checks HasFatalFailure.
    ASSERT_TRUE(request(client, {{"action", "registerUserInfo"},
                                 {"connectionType", 3},
                                 {"userId", user},
                                 {"deviceId", device_id},
                                 {"userToken", "bearer-" + user}}));
    sent.clear();
  }
  void idle_device(const std::string& device_id = "dev-1") {
    // An Idle status with grbl_online true, delivered and ticked; whatever it caused the gateway
    // to send is then cleared.
    status(device_id, {{"state", "Idle"}, {"grbl_online", true}});
    sent.clear();
  }

  // Messages sent to the client other than bridge events; the record is cleared.
  std::vector<json> replies(std::uint64_t client) {
    std::vector<json> out;
    for (const auto& [to, message] : sent) {
      if (to == client && message["type"] != "MQTT_BRIDGE_EVENT") out.push_back(message);
    }
    sent.clear();
    return out;
  }
  // Unlike replies(), this leaves `sent` untouched.
  std::vector<json> bridge_events(std::uint64_t client) const {
    std::vector<json> out;
    for (const auto& [to, message] : sent) {
      if (to == client && message["type"] == "MQTT_BRIDGE_EVENT") out.push_back(message["data"]);
    }
    return out;
  }
  // The reqId field of the latest publish, or an empty string when that payload has none.
  std::string last_req_id() const { return transport.last_payload().value("reqId", ""); }
  std::vector<std::string> traces(const std::string& stage) const {
    std::vector<std::string> out;
    for (const auto& line : logs) {
      // The space after the stage name keeps stage "A" from matching lines for stage "AB".
      if (line.starts_with("JOB_TRACE stage=" + stage + " ")) out.push_back(line);
    }
    return out;
  }

  static json error_reply(const char* type, const char* code) {
    // The shape of an error reply: status error, the given type and code, and null data.
    return {{"status", "error"}, {"type", type}, {"code", code}, {"data", nullptr}};
  }

  std::vector<std::string> journal;
  JournalMqttTransport transport;
  FakeArtifactPublisher publisher;
  std::optional<driver::MqttMachineGateway> gateway;
  // The clock starts 1000 hours after its epoch and moves only through advance().
  platform::TimePoint now{std::chrono::hours(1000)};
  std::vector<std::pair<std::uint64_t, json>> sent;
  std::vector<std::pair<std::uint64_t, std::string>> resolved;
  std::vector<std::string> logs;
  std::map<std::string, std::filesystem::path> files;
  std::set<std::uint64_t> behind;  // clients that count as behind
  TempFolder folder;
};

}  // namespace plintera::testing
