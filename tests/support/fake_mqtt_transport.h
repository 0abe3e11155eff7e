// An MqttTransport for tests of its users (the MQTT machine gateway, the
// service host): no thread and no network; it records the calls and hands
// out the events a test queues. Used from the test thread only.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "screen_link/mqtt_transport.h"

namespace plintera::testing {

class FakeMqttTransport : public driver::MqttTransport {
 public:
  struct Published {
    std::uint64_t token = 0;
    std::string topic;
    std::string payload;
    std::int32_t qos = 0;
    bool retain = false;
  };

  explicit FakeMqttTransport(driver::MqttSettings settings = {}) : MqttTransport(std::move(settings)) {}

  void start() override { ++starts; }
  void stop() override {
    ++stops;
    is_connected = false;
  }
  bool connected() const override { return is_connected; }
  void subscribe(const std::string& filter, std::int32_t qos) override {
    if (subscribe_error) throw std::runtime_error("MQTT subscription limit exceeded");
    subscriptions[filter] = qos;
    subscribe_calls.push_back(filter);
  }
  bool publish(std::uint64_t token, const std::string& topic, const std::string& payload, std::int32_t qos,
               bool retain) override {
    if (!is_connected || refuse_publish) return false;
    published.push_back({token, topic, payload, qos, retain});
    return true;
  }
  std::vector<driver::MqttTransportEvent> poll() override { return std::exchange(queued, {}); }

  // Queues an incoming message event.
  void deliver(const std::string& topic, const std::string& payload, std::int32_t qos = 1) {
    driver::MqttTransportEvent event;
    event.kind = driver::MqttTransportEvent::message;
    event.topic = topic;
    event.payload = payload;
    event.qos = qos;
    queued.push_back(std::move(event));
  }

  bool is_connected = false;
  bool refuse_publish = false;
  bool subscribe_error = false;
  int starts = 0;
  int stops = 0;
  std::map<std::string, std::int32_t> subscriptions;
  std::vector<std::string> subscribe_calls;
  std::vector<Published> published;
  std::vector<driver::MqttTransportEvent> queued;
};

}  // namespace plintera::testing
