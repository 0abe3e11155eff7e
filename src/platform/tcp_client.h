// Outgoing TCP connections to any host: name resolution that the caller can
// abandon at any time, and a non-blocking connect whose waits the caller cuts
// into short slices. Addresses are opaque above this layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace plintera::platform {

// One resolved socket address with the socket family, type and protocol.
struct NetworkAddress {
  int family = 0;
  int socket_type = 0;
  int protocol = 0;
  std::string bytes;  // the raw socket address
};

using AddressList = std::vector<NetworkAddress>;

// The system resolver (getaddrinfo): any family, stream sockets, TCP.
// nullopt when the lookup fails; blocks the calling thread.
std::optional<AddressList> resolve_tcp(const std::string& host, std::uint16_t port);

// The IPv4 (or IPv6) loopback address with `port`.
NetworkAddress loopback_address(std::uint16_t port, bool ipv6 = false);

// A name lookup running on a helper thread of its own. The owner polls it in
// short waits and may drop it at any time: an unfinished helper then finishes
// on its own and its result is discarded. Used by one thread.
class HostLookup {
 public:
  using Resolver = std::function<std::optional<AddressList>(const std::string& host, std::uint16_t port)>;

  // `resolver` empty: resolve_tcp. Throws std::system_error when no thread
  // can be started.
  HostLookup(const std::string& host, std::uint16_t port, Resolver resolver = {});
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // Waits at most `slice` for the outcome; true once it is known.
  bool wait(std::chrono::milliseconds slice);
  // After `wait` returned true: the addresses, or nullopt for a failed lookup.
  std::optional<AddressList> result();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A level-triggered wake-up another thread raises to end a socket wait early
// (an eventfd). notify() is thread-safe; clear() belongs to the waiter.
class WakeSignal {
 public:
  WakeSignal();  // throws std::system_error when no descriptor is available
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify() noexcept;
  void clear() noexcept;
  // Waits up to `timeout` until raised; true when it is. Leaves it raised.
  bool wait(std::chrono::milliseconds timeout) const noexcept;
  // The eventfd itself, for a waiter that polls it among other descriptors:
  // readable from a notify() until the next clear().
  int descriptor() const noexcept { return descriptor_; }

 private:
  friend class TcpClientSocket;
  int descriptor_ = -1;
};

// A client socket: non-blocking, close-on-exec, TCP_NODELAY. Move-only.
class TcpClientSocket {
 public:
  enum class Start { connected, in_progress, failed, no_socket };
  enum class Wait { ready, timeout, failed };

  TcpClientSocket() = default;
  TcpClientSocket(TcpClientSocket&&) noexcept = default;
  TcpClientSocket& operator=(TcpClientSocket&&) noexcept = default;

  // Creates a socket for the address and starts connecting. `failed` (the
  // connect was refused at once) and `no_socket` (none could be created)
  // leave no socket behind.
  Start start_connect(const NetworkAddress& address);
  // Waits up to `timeout` for readability (or writability). `failed` on a
  // poll error, and, when `connecting`, on an error or hang-up condition.
  // A raised `wake` (when given) ends the wait as `timeout` does.
  Wait wait(bool for_write, std::chrono::milliseconds timeout, bool connecting = false,
            const WakeSignal* wake = nullptr) const;
  // Waits up to `timeout` until bytes (or the peer's close or an error) can
  // be read or `wake` is raised: `ready` then, `timeout` otherwise.
  Wait wait_readable(std::chrono::milliseconds timeout, const WakeSignal& wake) const;
  // The outcome of a finished connect (SO_ERROR): 0 when connected.
  int connect_error() const;

  SocketIo send(const char* data, std::size_t size) { return connection_.send(data, size); }
  SocketIo receive(char* buffer, std::size_t size) { return connection_.receive(buffer, size); }

  bool valid() const { return descriptor_ >= 0; }
  void close();

 private:
  TcpConnection connection_;
  int descriptor_ = -1;  // the connection's descriptor, for waits
};

}  // namespace plintera::platform
