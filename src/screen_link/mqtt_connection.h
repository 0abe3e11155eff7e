// The byte pipe under the MQTT client: the broker URI, and one connection
// attempt at a time (name resolution, non-blocking TCP connect, optional TLS
// 1.2 with the broker certificate check, optional WebSocket upgrade), then
// whole MQTT packets out and whatever MQTT bytes arrived in, never waiting
// for input. A socket wait lasts until the socket is ready, the owner's
// wake-up is raised (a stop raises it after clearing the running flag) or
// the deadline comes; without a wake-up, and while a name is looked up, the
// waits are cut into 50 ms slices that test the running flag and the
// deadline, so a stop ends connection work within about 50 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/tcp_client.h"
#include "platform/tls_session.h"
#include "screen_link/mqtt_websocket.h"

namespace plintera::driver::mqtt {

// A parsed broker URI. Throws std::invalid_argument "Invalid MQTT broker
// URI", "MQTT broker URI requires a scheme", "Unsupported MQTT broker
// scheme", "Invalid MQTT broker authority or path", "Invalid MQTT IPv6
// authority", "Invalid MQTT broker host", "Invalid MQTT broker port", "TCP
// MQTT broker cannot have a path".
struct Endpoint {
  std::string host;       // an IPv6 address without its brackets
  std::string authority;  // as written; sent as the Host header
  std::string path;       // "/mqtt" when the URI has none
  std::uint16_t port = 0;
  bool tls = false;        // "ssl", "wss"
  bool websocket = false;  // "ws", "wss"

  explicit Endpoint(const std::string& uri);
};

// The pinned broker certificate built into this program (PEM; empty when
// the build names none).
const std::string& built_in_broker_leaf();

struct ConnectionOptions {
  const platform::Clock* clock = nullptr;  // null: the steady clock
  // The owner's wake-up, cleared by the connection's waits when it ended
  // one; null: waits in 50 ms slices.
  platform::WakeSignal* wake = nullptr;
  bool insecure_tls = false;
  platform::TlsPeerTrust trust;
  platform::HostLookup::Resolver resolver;  // empty: the system resolver
};

// One connection attempt, owned by the transport thread; never reused. All
// failures are std::runtime_error with the link's messages ("MQTT transport
// stopped", "MQTT network operation timed out", "MQTT DNS event creation
// failed" (no lookup thread), "MQTT broker DNS resolution
// failed", "MQTT broker TCP connection failed", "MQTT socket failed", "MQTT
// socket write failed", "MQTT socket peer disconnected", the TLS and the
// WebSocket messages).
class Connection {
 public:
  Connection(const Endpoint& endpoint, const std::atomic<bool>* running, ConnectionOptions options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // End of the current network operation; set by the owner.
  platform::TimePoint deadline = platform::TimePoint::max();

  void connect_socket();
  void handshake();
  void upgrade();
  // Writes all bytes (as TLS records with TLS), at most 10 s per call.
  void send_plain(std::string_view bytes);
  // One MQTT packet: bare, or as one masked binary WebSocket frame.
  void send_mqtt(std::string_view packet);
  // The MQTT bytes that arrived since the last call; never waits.
  std::string receive_mqtt();
  // Decrypted (plain) bytes that arrived; never waits.
  std::string receive_plain();
  // Waits up to `timeout` until input may be there or `wake` is raised, so
  // an idle session sleeps while a busy one answers at once.
  void wait_input(std::chrono::milliseconds timeout, const platform::WakeSignal& wake) const;

 private:
  void check() const;
  // Waits for the socket as TcpClientSocket::wait does, until the deadline
  // or the owner's wake-up (see ConnectionOptions::wake).
  platform::TcpClientSocket::Wait wait_socket(bool for_write, bool connecting = false);
  // One read from the socket, waiting for input when asked (wait_socket).
  std::string receive_wire(bool wait);
  void write_wire(std::string_view bytes);
  const platform::Clock& clock() const;
  platform::TimePoint now() const;

  const Endpoint& endpoint_;
  const std::atomic<bool>* running_;
  ConnectionOptions options_;
  platform::TcpClientSocket socket_;
  std::unique_ptr<platform::TlsClientSession> tls_;
  std::string upgrade_leftover_;
  WebSocketReader websocket_;
};

}  // namespace plintera::driver::mqtt
