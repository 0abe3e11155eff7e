// A browser tab bound to a machine's screen device in MQTT mode, with the
// real WebSocket server, browser gateway, MQTT client and broker (Debian's
// mosquitto): a backlog of device status messages that the broker kept for
// the driver while its link was down arrives at once after the reconnection,
// and the tab stays open and ends with the device's newest status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/driver_websocket_gateway.h"
#include "machine/machine_controller.h"
#include "screen_link/gcode_artifact_publisher.h"
#include "screen_link/mqtt_transport.h"
#include "service/remote_auth_service.h"
#include "service/websocket_server.h"
#include "support/mosquitto_broker.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using nlohmann::json;
using plintera::testing::MosquittoBroker;
using plintera::testing::TempFolder;
using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 400;

// The driver's MQTT client, whose events the test can hold back from the
// gateway: the backlog then reaches the gateway whole, in one tick, as it
// does when the broker delivers it faster than the service loop turns.
class HoldingTransport final : public MqttTransport {
 public:
  using MqttTransport::MqttTransport;

  std::vector<MqttTransportEvent> poll() override {
    for (MqttTransportEvent& event : MqttTransport::poll()) held_.push_back(std::move(event));
    if (holding) return {};
    return std::exchange(held_, {});
  }

  int held_statuses() const {
    int count = 0;
    for (const MqttTransportEvent& event : held_) {
      count += event.kind == MqttTransportEvent::message && event.topic == "cnc/dev-1/status" ? 1 : 0;
    }
    return count;
  }

  bool holding = false;

 private:
  std::vector<MqttTransportEvent> held_;
};

// A browser tab: one WebSocket connection that sends masked text frames,
// reads whatever has arrived without blocking and answers the gateway's
// heartbeat.
class Tab {
 public:
  explicit Tab(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ended = true;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    write_all(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Origin: http://localhost:3000\r\n\r\n");
  }
  ~Tab() { ::close(fd_); }
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  void send(const json& message) { send_text(message.dump()); }

  // Takes in what has arrived: the upgrade reply, then frames.
  void read() {
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got > 0) {
        input_.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended = true;
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    if (!upgraded_) {
      const std::size_t end = input_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      upgraded_ = input_.starts_with("HTTP/1.1 101");
      input_.erase(0, end + 4);
    }
    while (const std::optional<std::pair<int, std::string>> frame = take_frame()) {
      if (frame->first == 0x8) {
        ended = true;
        if (frame->second.size() >= 2) {
          close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(frame->second[0]) << 8) |
                                                  static_cast<unsigned char>(frame->second[1]));
        }
      } else if (frame->first == 0x1 && frame->second == "ping") {
        send_text("pong");
      } else if (frame->first == 0x1) {
        json message = json::parse(frame->second, nullptr, false);
        if (!message.is_discarded()) messages.push_back(std::move(message));
      }
    }
  }

  // The "DEVICE_STATUS_CHANGE" frames received, in order.
  std::vector<json> statuses() const {
    std::vector<json> out;
    for (const json& message : messages) {
      if (message.value("type", "") == "DEVICE_STATUS_CHANGE") out.push_back(message);
    }
    return out;
  }

  bool has(const std::string& type, const std::string& code) const {
    for (const json& message : messages) {
      if (message.value("type", "") == type && message.value("code", "") == code) return true;
    }
    return false;
  }

  std::vector<json> messages;
  bool ended = false;
  std::optional<std::uint16_t> close_code;

 private:
  void write_all(std::string_view bytes) {
    while (!bytes.empty() && !ended) {
      const ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(put));
      } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ended = true;
      }
    }
  }

  void send_text(const std::string& text) {
    std::string frame(1, '\x81');
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xFF);
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(key, 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ key[i % 4]);
    write_all(frame);
  }

  // One whole unmasked server frame: opcode and payload.
  std::optional<std::pair<int, std::string>> take_frame() {
    if (input_.size() < 2) return std::nullopt;
    const int opcode = static_cast<unsigned char>(input_[0]) & 0x0F;
    std::size_t length = static_cast<unsigned char>(input_[1]) & 0x7F;
    std::size_t at = 2;
    if (length >= 126) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (input_.size() < at + bytes) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i)
        length = (length << 8) | static_cast<unsigned char>(input_[at + i]);
      at += bytes;
    }
    if (input_.size() - at < length) return std::nullopt;
    std::pair<int, std::string> frame{opcode, input_.substr(at, length)};
    input_.erase(0, at + length);
    return frame;
  }

  int fd_ = -1;
  bool upgraded_ = false;
  std::string input_;
};

// The machine's screen: publishes numbered status messages at QoS 1.
class ScreenDevice {
 public:
  explicit ScreenDevice(std::uint16_t port)
      : transport_(MosquittoBroker::device_settings(port, "screen-dev-1")) {
    transport_.start();
  }

  // Publishes the next status; false when the client cannot take it now.
  bool publish_status() {
    const json status = {{"state", "Idle"},          {"grbl_online", true},
                         {"source", "screen-dev-1"}, {"bootId", "boot-1"},
                         {"statusSeq", seq_ + 1},    {"pos", {{"x", 1}, {"y", 2}, {"z", 3}}}};
    if (!transport_.publish(static_cast<std::uint64_t>(seq_ + 1), "cnc/dev-1/status", status.dump(), 1,
                            false)) {
      return false;
    }
    ++seq_;
    return true;
  }

  // Acknowledged by the broker so far.
  int acknowledged() {
    for (const MqttTransportEvent& event : transport_.poll()) {
      acknowledged_ += event.kind == MqttTransportEvent::published ? 1 : 0;
    }
    return acknowledged_;
  }

  std::int64_t last_seq() const { return seq_; }

 private:
  MqttTransport transport_;
  std::int64_t seq_ = 0;
  int acknowledged_ = 0;
};

class ScreenStatusBacklog : public ::testing::Test {
 protected:
  ScreenStatusBacklog()
      : transport(MosquittoBroker::device_settings(broker.tcp_port(), "driver-gateway")),
        publisher("http://127.0.0.1:9/unused"),
        auth([](const std::string& token) { return token == "token-a"; }),
        gateway(server, machine, auth, callbacks(), "9.9.9", tasks.path(), nullptr, &transport, &publisher) {
    const std::uint16_t port = plintera::testing::free_loopback_port();
    web_port = server.start(port, port);
  }
  ~ScreenStatusBacklog() override { gateway.shutdown(Clock::now()); }

  static GatewayCallbacks callbacks() {
    GatewayCallbacks c;
    c.list_ports = [] { return std::vector<std::string>{}; };
    c.connect = [](const std::string&, std::uint32_t) { throw std::runtime_error("no serial port here"); };
    c.disconnect = [] {};
    c.connected = [] { return false; };
    return c;
  }

  // One turn of the service loop, then the tab reads.
  void turn(Tab& tab) {
    const auto now = Clock::now();
    for (const WebSocketEvent& event : server.poll()) gateway.handle(event, now);
    gateway.tick(now);
    tab.read();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Turns until `done` holds; false after 30 s.
  bool turn_until(Tab& tab, const std::function<bool()>& done, const std::function<void()>& each = {}) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (Clock::now() > deadline) return false;
      if (each) each();
      turn(tab);
    }
    return true;
  }

  MosquittoBroker broker;
  TempFolder tasks;
  HoldingTransport transport;
  GcodeArtifactPublisher publisher;
  WebSocketServer server;
  MachineController machine;
  RemoteAuthService auth;
  DriverWebSocketGateway gateway;
  std::uint16_t web_port = 0;
};

TEST_F(ScreenStatusBacklog, AQueuedBacklogAfterReconnectionLeavesTheTabOpenWithTheNewestStatusLast) {
  transport.start();
  ScreenDevice screen(broker.tcp_port());
  Tab tab(web_port);
  tab.send({{"type", "auth"}, {"token", "token-a"}});
  ASSERT_TRUE(turn_until(tab, [&] { return tab.has("OTHER", "20000001") || tab.ended; }));
  tab.send(
      {{"action", "registerUserInfo"}, {"userId", "user-1"}, {"connectionType", 3}, {"deviceId", "dev-1"}});
  ASSERT_TRUE(turn_until(tab, [&] { return tab.has("DEVICE_REGISTER_USER_INFO", "21000001") || tab.ended; }));
  // The device's status reaches the tab once the subscriptions are in place.
  ASSERT_TRUE(turn_until(
      tab, [&] { return !tab.statuses().empty() || tab.ended; }, [&] { screen.publish_status(); }));
  ASSERT_FALSE(tab.ended);

  // The driver's link goes down; the broker keeps its session and queues
  // what the device publishes meanwhile.
  transport.stop();
  int published = 0;
  ASSERT_TRUE(turn_until(
      tab, [&] { return published == kBacklog && screen.acknowledged() == screen.last_seq(); },
      [&] {
        while (published < kBacklog && screen.publish_status()) ++published;
      }));

  // The link comes back and the broker delivers the backlog.
  transport.holding = true;
  transport.start();
  ASSERT_TRUE(turn_until(tab, [&] { return transport.held_statuses() >= kBacklog; }));
  transport.holding = false;
  const std::int64_t last = screen.last_seq();
  ASSERT_TRUE(turn_until(tab, [&] {
    const std::vector<json> got = tab.statuses();
    return tab.ended || (!got.empty() && got.back()["data"]["statusSeq"] == last);
  })) << "the newest status did not arrive";

  EXPECT_FALSE(tab.ended) << "closed with " << tab.close_code.value_or(0);
  const std::vector<json> got = tab.statuses();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back()["data"]["statusSeq"], last);
  EXPECT_EQ(got.back()["data"]["status"], "IDLE");
}

}  // namespace
}  // namespace plintera::driver
