// The WebSocket layer of a real connection against a scripted peer: the
// upgrade request on the wire, data that arrives with the 101 reply, pings
// answered inside the read, frames out, and refused upgrades.
#include <gtest/gtest.h>

#include <future>

#include "platform/clock.h"
#include "screen_link/fake_mqtt_broker.h"
#include "screen_link/mqtt_connection.h"
#include "support/manual_clock.h"

namespace plintera::driver::mqtt {
namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeMqttBroker;
using plintera::testing::FakeMqttClientLink;
using plintera::testing::wire;

// Puts the payload size into the single byte after `first`, so this helper only builds correct
// unmasked frames for payloads under 126 bytes, such as 0x89 0x02 'h' 'b' for a ping carrying
// "hb".
std::string server_frame(int first, const std::string& payload) {
  return wire({first, static_cast<int>(payload.size())}) + payload;
}

// Reads one byte at a time so it stops exactly at the blank line that ends the HTTP head and
// leaves any later bytes on the link.
std::string read_request(FakeMqttClientLink& link) {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) request += link.read_bytes(1);
  return request;
}

// Returns the header value up to its CRLF. It assumes the request carries a Sec-WebSocket-Key
// header.
std::string key_of(const std::string& request) {
  const std::string name = "Sec-WebSocket-Key: ";
  const std::size_t at = request.find(name) + name.size();
  return request.substr(at, request.find("\r\n", at) - at);
}

// Builds a 101 reply that the connection accepts, because the accept value is computed by
// websocket_accept from the key the client itself sent.
std::string accept_reply(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Protocol: mqtt\r\nSec-WebSocket-Accept: " +
         websocket_accept(key) + "\r\n\r\n";
}

// Connects and upgrades on another thread; the failure text, or "".
std::future<std::string> upgrade_async(Connection& connection) {
  // Runs on another thread because connect and upgrade block until the scripted peer answers, and
  // the test thread has to play that peer. Only std::runtime_error becomes text; any other
  // exception rethrows from get().
  return std::async(std::launch::async, [&connection] {
    try {
      connection.connect_socket();
      connection.upgrade();
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string();
  });
}

// The masking key is the 4 bytes right after the header, and payload byte i is XORed with key byte
// i % 4. XOR is its own inverse, so this recovers what the client masked.
std::string unmask(const std::string& frame, std::size_t header) {
  std::string payload = frame.substr(header + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= frame[header + i % 4];
  return payload;
}

class MqttWebSocketConnectionTest : public ::testing::Test {
 protected:
  // peer_ is declared before endpoint_ and connection_, so its port is known when the URI is
  // built. Members initialize in declaration order, so reordering the fields would break this.
  MqttWebSocketConnectionTest()
      : endpoint_("ws://127.0.0.1:" + std::to_string(peer_.port()) + "/mqtt?q=1"),
        connection_(endpoint_, &running_, ConnectionOptions{}) {
    // Bounds the handshake so that a peer which never replies fails the test instead of hanging
    // it.
    connection_.deadline = platform::steady_clock().now() + 10s;
  }

  // Reads until `count` MQTT bytes came, or returns the failure text.
  std::string receive(std::size_t count) {
    // receive_mqtt may hand back fewer bytes than asked, so this loops until `count` bytes arrive
    // or a 10-second wall-clock limit passes.
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      try {
        got += connection_.receive_mqtt();
      } catch (const std::runtime_error& error) {
        return error.what();
      }
    }
    return got;
  }

  FakeMqttBroker peer_;
  std::atomic<bool> running_{true};
  Endpoint endpoint_;
  Connection connection_;
};

TEST_F(MqttWebSocketConnectionTest, LeftoverDataPingsFramesAndClose) {
  // Starts the upgrade first, because the connection only dials out from the async thread and
  // accept() waits for that dial.
  auto upgraded = upgrade_async(connection_);
  FakeMqttClientLink link = peer_.accept();
  const std::string request = read_request(link);
  const std::string port = std::to_string(peer_.port());
  // Compares the whole request byte for byte, copying the random key out of the request itself so
  // that only the key may vary.
  EXPECT_EQ(request,
            "GET /mqtt?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_of(request) +
                "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n");
  // A key of 16 random bytes in base64 is always 24 characters.
  EXPECT_EQ(key_of(request).size(), 24u);
  // The CONNACK and a ping come in the same write as the 101 reply.
  link.send(accept_reply(key_of(request)) + server_frame(0x82, wire({0x20, 0x02, 0x00, 0x00})) +
            server_frame(0x89, "hb"));
  ASSERT_EQ(upgraded.get(), "");
  // After the upgrade the deadline is lifted, so only receive()'s own 10-second loop limits the
  // reads that follow.
  connection_.deadline = platform::TimePoint::max();
  // The CONNACK comes only from bytes that arrived behind the 101 head, so it passes only if those
  // bytes are kept after the handshake.
  EXPECT_EQ(receive(4), wire({0x20, 0x02, 0x00, 0x00}));
  // The pong is sent from inside receive_mqtt. Its 8 bytes are 2 header bytes, a 4-byte mask and
  // the 2-byte "hb" echo. 0x82 is the mask bit plus a length of 2.
  const std::string pong = link.read_bytes(8);
  EXPECT_EQ(pong.substr(0, 2), wire({0x8A, 0x82}));
  EXPECT_EQ(unmask(pong, 2), "hb");

  // 126 is the smallest size that needs the 16-bit extended length. That gives 0xFE (mask bit |
  // 126) followed by 0x00 0x7E.
  connection_.send_mqtt(std::string(126, 'x'));
  const std::string frame = link.read_bytes(4 + 4 + 126);
  EXPECT_EQ(frame.substr(0, 4), wire({0x82, 0xFE, 0x00, 0x7E}));
  EXPECT_EQ(unmask(frame, 4), std::string(126, 'x'));

  // A close frame from the peer turns into an error from receive_mqtt, which receive() returns as
  // text.
  link.send(server_frame(0x88, ""));
  EXPECT_EQ(receive(1), "MQTT WebSocket peer closed");
}

TEST_F(MqttWebSocketConnectionTest, RefusedUpgrades) {
  struct Case {
    std::string reply;
    const char* failure;
  };
  // The 33,000-byte header never ends, so the head passes its size limit before any blank line
  // comes. The third reply lacks a Connection header and an accept value.
  const Case cases[] = {
      {"HTTP/1.1 400 Bad Request\r\n\r\n", "MQTT WebSocket upgrade was rejected"},
      {"HTTP/1.1 101 OK\r\nX: " + std::string(33'000, 'a'), "MQTT WebSocket headers exceed limit"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n", "Invalid MQTT WebSocket negotiation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    // Each case uses a fresh Connection to the same peer_, so each iteration accepts a new link.
    Connection connection(endpoint_, &running_, ConnectionOptions{});
    connection.deadline = platform::steady_clock().now() + 10s;
    auto upgraded = upgrade_async(connection);
    FakeMqttClientLink link = peer_.accept();
    read_request(link);
    link.send(c.reply);
    EXPECT_EQ(upgraded.get(), c.failure);
  }
  // A peer that never answers: the stop ends the wait.
  Connection silent(endpoint_, &running_, ConnectionOptions{});
  silent.deadline = platform::TimePoint::max();
  auto waiting = upgrade_async(silent);
  FakeMqttClientLink link = peer_.accept();
  read_request(link);
  // running_ is shared with the fixture's connection_, which is not used after this point.
  running_ = false;
  EXPECT_EQ(waiting.get(), "MQTT transport stopped");
}

TEST_F(MqttWebSocketConnectionTest, AttemptDeadlineOnTheInjectedClock) {
  plintera::testing::ManualClock clock;
  ConnectionOptions options;
  options.clock = &clock;
  Connection connection(endpoint_, &running_, options);
  // The deadline is read from the injected clock, so the real 100 ms wait below cannot expire it.
  // Advancing by exactly 10s makes now() equal to the deadline, and that already counts as timed
  // out.
  connection.deadline = clock.now() + 10s;
  auto upgraded = upgrade_async(connection);
  FakeMqttClientLink link = peer_.accept();
  read_request(link);
  EXPECT_EQ(upgraded.wait_for(100ms), std::future_status::timeout);  // still waiting for the reply
  clock.Advance(10s);
  EXPECT_EQ(upgraded.get(), "MQTT network operation timed out");
}

}  // namespace
}  // namespace plintera::driver::mqtt
