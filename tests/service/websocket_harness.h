// Test peers for the WebSocket server: a hand-driven clock, a raw TCP client
// that sends and reads exact bytes, frame builders, and a fixture that owns a
// started server on a free loopback port. Single-threaded, like the server.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "service/websocket_server.h"

namespace plintera::testing {

class ManualClock final : public platform::Clock {
 public:
  platform::TimePoint now() const override { return now_; }
  void advance(platform::SteadyClock::duration step) { now_ += step; }

 private:
  platform::TimePoint now_ = platform::TimePoint(std::chrono::hours(1000));
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

// Starts `server` on a free loopback port and returns it; 0 when none was
// found.
std::uint16_t start_on_free_port(driver::WebSocketServer& server);

// The loopback address a test socket uses: 127.0.0.1 or [::1].
enum class Loopback { ipv4, ipv6 };

// A listener held by the test, to make a port busy.
class HeldPort {
 public:
  // port 0: any free port. An IPv6 listener is IPv6 only (IPV6_V6ONLY).
  explicit HeldPort(std::uint16_t port, Loopback address = Loopback::ipv4);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool held() const { return descriptor_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int descriptor_ = -1;
  std::uint16_t port_ = 0;
};

// A non-blocking TCP client on loopback. Loopback delivers a send to the
// peer's receive queue before the call returns, so a test can send, poll the
// server and read the answer without waiting.
class RawClient {
 public:
  // `receive_buffer` > 0 shrinks SO_RCVBUF before connecting.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0, Loopback address = Loopback::ipv4);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends as much as the socket takes now; returns the count.
  std::size_t send_some(std::string_view bytes);
  // Everything readable now. Sets `ended` on end of stream or reset.
  std::string read();
  bool ended() const { return ended_; }
  // Closes the connection from this side (FIN).
  void close();
  // The client's own port.
  std::uint16_t local_port() const;

 private:
  int descriptor_ = -1;
  bool ended_ = false;
};

// Whether this process's end of the loopback connection from client port
// `client_port` (the server's) can send nothing more until the peer reads:
// every byte it sent was taken, so none is in flight to be acknowledged and
// free room later, bytes wait unsent, and the peer's window is closed.
bool server_end_waits_for_the_peer(std::uint16_t client_port);

// Connections made all at once without waiting for the server to take
// them, as a program flooding the port makes them: each connect is started
// and left to the kernel.
class ConnectionBurst {
 public:
  ConnectionBurst(std::uint16_t port, std::size_t count);
  ~ConnectionBurst();
  ConnectionBurst(const ConnectionBurst&) = delete;
  ConnectionBurst& operator=(const ConnectionBurst&) = delete;

  // Waits until the kernel has completed every connection (the listener's
  // backlog took it), at most `give_up`; false when some never completed.
  bool established(std::chrono::milliseconds give_up);
  // How many of them the server has ended (end of stream or reset).
  std::size_t ended();

 private:
  std::vector<int> descriptors_;
};

// One masked client frame. `length_form` 0 picks the shortest length form;
// 126 or 127 forces that extended form.
std::string client_frame(std::uint8_t first_byte, std::string_view payload, int length_form = 0,
                         std::array<std::uint8_t, 4> key = {0x37, 0xFA, 0x21, 0x3D});
// Just the header of a masked client frame declaring `length` payload bytes.
std::string client_header(std::uint8_t first_byte, std::uint64_t length,
                          std::array<std::uint8_t, 4> key = {0x37, 0xFA, 0x21, 0x3D});
std::string client_close(std::uint16_t code, std::string_view reason);
// What the server sends: an unmasked frame with FIN set.
std::string server_frame(std::uint8_t opcode, std::string_view payload);
std::string server_close(std::uint16_t code, std::string_view reason);

inline constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kUpgradeReply =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
// A valid upgrade request for "/ws" with the given extra header lines
// (each ending in CR LF).
std::string upgrade_request(std::string_view extra_headers = "");

// One line per event, for comparing event lists: "opened 1 <origin>",
// "text 1 <payload>", "binary 1 <size> bytes", "closed 1 <reason>",
// "progress 1".
std::vector<std::string> describe(const std::vector<driver::WebSocketEvent>& events);

// Runs `action` and expects exception E with exactly `message`.
template <typename E, typename F>
void expect_error(F&& action, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const E& error) {
    EXPECT_EQ(error.what(), message);
  }
}

struct OpenClient {
  std::unique_ptr<RawClient> client;
  std::uint64_t id = 0;
};

class WebSocketFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // Polls the server and keeps its events.
  void poll(int times = 1);
  std::vector<driver::WebSocketEvent> take_events();
  std::unique_ptr<RawClient> connect(int receive_buffer = 0);
  // The same from another local user (other_user_ports).
  std::unique_ptr<RawClient> connect_other_user();
  // Connects, upgrades and reads the 101 reply.
  OpenClient open(std::string_view extra_headers = "", int receive_buffer = 0);
  OpenClient open_other_user();
  OpenClient upgrade(std::unique_ptr<RawClient> client, std::string_view extra_headers);
  // Sends all bytes, polling the server whenever the socket is full.
  void deliver(RawClient& client, std::string_view bytes);

  ManualClock clock;
  // Client ports whose connections the server takes for another local
  // user's; every other connection is the test's own user's, as the kernel
  // tells.
  std::set<std::uint16_t> other_user_ports;
  driver::WebSocketServer server{clock, [this](const platform::TcpConnection& connection) {
                                   return other_user_ports.count(connection.peer_port()) == 0 &&
                                          platform::peer_is_this_user(connection);
                                 }};
  std::uint16_t port = 0;
  std::vector<driver::WebSocketEvent> events;
};

}  // namespace plintera::testing
