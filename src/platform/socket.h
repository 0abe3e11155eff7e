// Non-blocking loopback TCP sockets for the local WebSocket endpoint.
// Every call returns at once; errors are reported as errno values, never
// thrown and never as SIGPIPE. Objects own their descriptor (move-only) and
// are used from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "platform/unique_fd.h"

namespace plintera::platform {

// The outcome of one send or receive call.
struct SocketIo {
  enum class Status { done, would_block, closed, failed };
  Status status = Status::failed;
  std::size_t bytes = 0;  // bytes moved when `done`
  int error = 0;          // errno when `failed`
};

// One accepted connection: non-blocking, close-on-exec, TCP_NODELAY.
class TcpConnection {
 public:
  TcpConnection() = default;
  explicit TcpConnection(int descriptor) : descriptor_(descriptor) {}
  TcpConnection(TcpConnection&& other) noexcept = default;
  TcpConnection& operator=(TcpConnection&& other) noexcept = default;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  bool valid() const { return descriptor_.valid(); }
  void close();

  // Sends without raising SIGPIPE. `closed` is never reported; a peer that
  // went away is `failed` with EPIPE or ECONNRESET.
  SocketIo send(const char* data, std::size_t size);
  // `closed` when the peer ended the connection (a zero-byte read).
  SocketIo receive(char* buffer, std::size_t size);
  // The peer's port; 0 when the socket has no peer.
  std::uint16_t peer_port() const;
  // The user id owning the peer's socket of a connection from this host, as
  // the kernel's socket diagnostics report it (socket_owner.cpp); nothing
  // when the peer's socket is not found, has closed already, or the
  // interface is missing.
  std::optional<std::uint32_t> peer_uid() const;

 private:
  UniqueFd descriptor_;
};

// The outcome of one accept call.
struct AcceptResult {
  enum class Status {
    accepted,     // `connection` holds the new socket
    would_block,  // no connection is waiting
    skipped,      // the new connection failed on its own (aborted, reset, network error)
    // The process (EMFILE) or the system (ENFILE) has no descriptor left for
    // the new socket: the connection stays in the backlog.
    out_of_descriptors,
    exhausted,  // out of memory (ENOBUFS, ENOMEM): try again on a later pass
    failed      // the listener itself is unusable
  };
  Status status = Status::failed;
  TcpConnection connection;
  int error = 0;  // errno for every status but `accepted` and `would_block`
};

// The two loopback addresses a local service answers on.
enum class LoopbackAddress {
  ipv4,  // 127.0.0.1
  ipv6   // [::1], IPv6 only (IPV6_V6ONLY)
};

// A non-blocking listener on one loopback address with SO_REUSEADDR (never
// SO_REUSEPORT), so a port that another socket listens on is refused with
// EADDRINUSE.
class TcpListener {
 public:
  struct Opened;

  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept = default;
  TcpListener& operator=(TcpListener&& other) noexcept = default;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Creates, binds and listens on 127.0.0.1:port or [::1]:port.
  static Opened open_loopback(std::uint16_t port, int backlog,
                              LoopbackAddress address = LoopbackAddress::ipv4);

  bool valid() const { return descriptor_.valid(); }
  void close();
  AcceptResult accept();
  // Whether a connection (or an error) waits to be taken by accept(); never
  // waits. Asking first spares a pass without connections the cost of a
  // failed accept, which makes and drops a socket in the kernel. A failed
  // check answers true, so that the accept reports what went wrong.
  bool connection_waiting() const;

  // Blocks the calling thread until one of `listeners` (invalid ones are
  // passed over) has a connection waiting or an error, one of `wakes`
  // (descriptors; negative ones are passed over) is readable, a signal
  // interrupts the wait, or `timeout` passes (at most 60 s). Returns
  // nothing: the caller's next pass looks at what happened.
  static void wait_for_connection(std::initializer_list<const TcpListener*> listeners,
                                  std::initializer_list<int> wakes, std::chrono::milliseconds timeout);

 private:
  explicit TcpListener(int descriptor) : descriptor_(descriptor) {}
  UniqueFd descriptor_;
};

// A descriptor held only to be given up: /dev/null, opened read-only and
// close-on-exec. A listener whose process has no descriptor left closes it
// to take one connection, then opens it again once that connection or
// another is gone. Invalid when no descriptor was free.
UniqueFd spare_descriptor();

// Whether the peer of a connection from this host runs as the user this
// process runs as (its effective uid). False when the peer's user cannot be
// found: a connection of unknown origin is taken for another user's.
bool peer_is_this_user(const TcpConnection& connection);

struct TcpListener::Opened {
  enum class Status {
    listening,      // `listener` is ready
    socket_failed,  // no socket could be created at all
    bind_failed,    // the option, bind or listen failed for this port
    unavailable     // [::1] only: the host has no IPv6 loopback (EAFNOSUPPORT, EADDRNOTAVAIL)
  };
  Status status = Status::socket_failed;
  TcpListener listener;
  int error = 0;
};

}  // namespace plintera::platform
