// Arbitrary device messages through the MQTT machine gateway: the input is a
// series of records (one selector byte choosing the topic, a 2-byte length,
// the payload) delivered by a stand-in transport to a gateway with one
// browser client bound to the device and one command pending. No crash, no
// sanitizer report; every message sent to the browser serialises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "screen_link/mqtt_machine_gateway.h"

namespace {

using namespace plintera::driver;

class DeviceTransport : public MqttTransport {
 public:
  DeviceTransport() : MqttTransport(MqttSettings{}) {}
  void start() override {}
  void stop() override {}
  bool connected() const override { return true; }
  void subscribe(const std::string&, std::int32_t) override {}
  bool publish(std::uint64_t, const std::string&, const std::string&, std::int32_t, bool) override {
    return true;
  }
  std::vector<MqttTransportEvent> poll() override { return std::exchange(events, {}); }
  std::vector<MqttTransportEvent> events;
};

class NoUploads : public GcodeArtifactPublisher {
 public:
  bool submit(GcodeArtifactRequest) override { return false; }
  std::vector<GcodeArtifactEvent> poll() override { return {}; }
  void cancel(std::uint64_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kTopics[] = {"cnc/dev/status", "cnc/dev/cam",      "cnc/dev/notify",
                                        "cnc/dev/log",    "cnc/dev/status/x", "cnc/other/notify",
                                        "cnc//status",    "cnc/dev"};
  DeviceTransport transport;
  NoUploads publisher;
  MqttGatewayCallbacks callbacks;
  callbacks.send = [](std::uint64_t, const nlohmann::json& message) {
    if (message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).empty()) std::abort();
  };
  MqttMachineGateway gateway(transport, publisher, std::move(callbacks));
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  gateway.handle(
      1, {{"action", "registerUserInfo"}, {"connectionType", 3}, {"userId", "u"}, {"deviceId", "dev"}}, "t",
      now);
  gateway.handle(1, {{"action", "connect"}}, "t", now);

  std::size_t offset = 0;
  while (offset + 3 <= size) {
    const std::uint8_t selector = data[offset];
    const std::size_t length = static_cast<std::size_t>(data[offset + 1]) << 8 | data[offset + 2];
    offset += 3;
    const std::size_t take = length < size - offset ? length : size - offset;
    MqttTransportEvent event;
    event.kind = MqttTransportEvent::message;
    event.topic = kTopics[selector % 8];
    event.payload.assign(reinterpret_cast<const char*>(data + offset), take);
    event.qos = selector >> 7;
    offset += take;
    transport.events.push_back(std::move(event));
    now += std::chrono::milliseconds(selector & 0x70 ? 1500 : 10);
    gateway.tick(now);
  }
  return 0;
}
