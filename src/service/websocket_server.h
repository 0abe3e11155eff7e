// The driver's local WebSocket endpoint: a thread-less server on 127.0.0.1
// and [::1] that never blocks but in `wait_for_connection`. All work happens inside `poll`,
// which the owner calls about every 5 ms while it has clients; it returns what happened
// since the previous call. Every
// method must be called from the one thread that owns the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"

namespace plintera::driver {

// Authenticated connections the server holds at once: the session slots.
// The application admits at most this many (WebSocketServer::admit).
inline constexpr std::size_t kWebSocketMaxClients = 8;
// Open connections not yet authenticated the server holds beside them:
// open without credentials, or having their credentials checked. They hold
// no session slot, so a connection that stalls before signing in never
// keeps a page that signs in out of a slot. Such a connection holds little
// memory (one message a pass, of control size unless the receive budget
// takes it), so the room holds three times the session slots, as many as
// the memory kept for control messages allows: a page's credentials come
// long before as many newer connections can push it out.
inline constexpr std::size_t kWebSocketWaitingRoom = 24;
// Connections in their opening handshake the server holds beside those.
// They can send no message, so each costs a descriptor and at most one
// request head; there are enough places that the listen backlog is taken
// at the pace connections come, and a page's request is read long before
// later connections can push it out.
inline constexpr std::size_t kWebSocketHandshakeRoom = 64;
// Places of those two rooms that only connections of the local user the
// driver runs as (the machine owner's desktop session) take: connections of
// other local users hold at most the rest, never push out one of the
// driver's user, and so can delay only each other. The driver's user may
// hold any place; its connections are pushed out only by its own, or push
// out another user's once the room is full.
inline constexpr std::size_t kWebSocketDriverUserHandshakePlaces = 16;
inline constexpr std::size_t kWebSocketDriverUserWaitingPlaces = 8;

// Descriptors other users' connections leave free once the process has met
// its limit: while their flood lasts, the account checks of the two workers
// kept for the machine owner and the driver's user (each up to four: a
// socket, the transfer library's wake-up pair and the trust store read at
// set-up), a file being saved with its folder, and the driver's user's new
// pages find descriptors.
inline constexpr std::size_t kWebSocketDescriptorsLeftFree = 16;
// The text of a `refused` event.
inline constexpr std::string_view kWebSocketMemoryRefusal =
    "Message not received: the driver's receive memory is held by other messages; send it again later";

struct WebSocketEvent {
  // `refused`: a message that did not fit beside the receive memory other
  // clients' messages held was read to its end and dropped; the client
  // stays open.
  enum class Kind : std::uint32_t { opened = 0, text = 1, binary = 2, closed = 3, progress = 4, refused = 5 };

  Kind kind = Kind::opened;
  std::uint64_t client_id = 0;
  // The message for `text` and `binary`, the close reason for `closed`, the
  // reason for `refused`.
  std::string payload;
  // For `text` and `binary`: whole milliseconds from the first frame header
  // of the message to its last frame.
  std::uint64_t receive_ms = 0;
  // For `opened`: the request's Origin header, trimmed; empty when missing.
  std::string origin;
  // For `opened`: the connection comes from the local user the driver runs
  // as. False for another user's, and wherever the peer's user could not be
  // found.
  bool driver_user = false;
};

// Whether an accepted connection comes from the local user the driver runs
// as; the server asks once per connection, as it is accepted.
using WebSocketPeerCheck = std::function<bool(const platform::TcpConnection&)>;

class WebSocketServer {
 public:
  // Timers and the per-poll time budget read `clock`, which must outlive
  // the server. `driver_user` tells the connections of the driver's own
  // local user (the kernel's socket table by default; a test seam).
  explicit WebSocketServer(platform::Clock& clock = platform::steady_clock(),
                           WebSocketPeerCheck driver_user = platform::peer_is_this_user);
  // Closes every socket; sends nothing and produces no event.
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Listens on the first port of [first_port, last_port] that is free on
  // both 127.0.0.1 and [::1], and returns it: "localhost" leads browsers to
  // either address, so no other program may answer on the one left free. A
  // host without an IPv6 loopback is served on 127.0.0.1 alone (see
  // ipv6_error). A second call returns the same port. Throws
  // std::invalid_argument for an empty or zero range, std::runtime_error
  // when no port is free, naming the address that was taken last.
  std::uint16_t start(std::uint16_t first_port, std::uint16_t last_port);
  std::uint16_t port() const;
  // 0 while the server holds [::1] too (or before `start`); otherwise the
  // errno (EAFNOSUPPORT, EADDRNOTAVAIL) that showed the host has no IPv6
  // loopback. The owner logs it once.
  int ipv6_error() const;

  // One pass of accepting, timers, sending and receiving. Throws
  // std::logic_error before `start`.
  std::vector<WebSocketEvent> poll();
  // For an owner with nothing to do between clients: blocks until a new
  // connection waits on a listener, one of `wakes` (descriptors; negative
  // ones are passed over) is readable, a signal interrupts the wait, or
  // `timeout` passes. Bytes of clients already accepted do not end it, so
  // call it only while no client is connected (see without_connections).
  // Throws std::logic_error before `start`.
  void wait_for_connection(std::chrono::milliseconds timeout, std::initializer_list<int> wakes = {});
  // Whether the server holds no connection at all: none in its handshake,
  // open or closing.
  bool without_connections() const;
  // Whether the most recent `poll` sent or received any byte.
  bool io_active() const;
  // The errno (EMFILE, ENFILE, ENOBUFS, ENOMEM) of the shortage the
  // server's accepts are in: from the poll whose accept met it until a poll
  // 10 s after the last connection that met it; 0 otherwise. When an accept
  // first finds no descriptor, other users' connections may hold from then
  // on kWebSocketDescriptorsLeftFree fewer than they hold (those beyond end
  // at once), and another user's newcomer beyond that is a connection that
  // meets the shortage. Such a newcomer, or any while the process holds
  // every descriptor it may (taken with a spare descriptor the server
  // keeps), stays only in place of one a newcomer of its class would push
  // out of a full room, and is otherwise closed at once. Out of memory,
  // connections wait in the backlog. The owner logs each shortage once, as
  // this turns non-zero.
  int accept_error() const;
  // Frames queued for `client` and not yet written to its socket; 0 for a
  // client that is not known.
  std::size_t queued_frames(std::uint64_t client) const;
  // Whether the latest write to `client` was refused by its full socket
  // buffer with nothing taken since: the time a send stall is counted from.
  bool send_blocked(std::uint64_t client) const;

  // Queue one frame for an open client; it goes out during the next polls.
  // Throw std::invalid_argument for invalid UTF-8 text or a client that is
  // not open, std::runtime_error when the client's send queue is full (the
  // client is then dropped and its `closed` event follows). The queue is
  // full at 256 entries, or when the frame would leave more than 128 MiB
  // waiting behind the entry being written. A frame of 1 MiB or more that is
  // byte for byte one still queued for the client is not queued again.
  void send_text(std::uint64_t client, std::string_view text);
  void send_binary(std::uint64_t client, std::string_view bytes);
  // The same for a payload the caller shares (a large reply made once): the
  // queue keeps a reference, never a copy, and a payload still queued for
  // the client is not queued again. Throws std::invalid_argument for null.
  void send_binary(std::uint64_t client, std::shared_ptr<const std::string> bytes);
  // One binary frame of `head` followed by the shared `body`: only `head` is
  // copied, and a frame of the same head and body still queued for the
  // client is not queued again.
  void send_binary(std::uint64_t client, std::string_view head, std::shared_ptr<const std::string> body);
  // The application authenticated `client`: from now on it may send
  // messages up to the frame limit. Until then a data message over 1 MiB
  // closes it with 1009. An unknown client is ignored.
  void admit(std::uint64_t client);
  // The application names the clients of the machine's owner (`owner`) or
  // takes the name back. Large messages of all other clients together hold
  // at most the receive pool less one message of the frame limit, so the
  // owner's upload always finds room whatever others send; an owner's
  // message is checked against the whole pool. A client that stops being
  // the owner's brings its message in progress into the others' share at
  // the next poll; where that leaves the owner less than the frame limit,
  // such messages alone are refused, largest first, until it does not. An
  // unknown client is ignored.
  void machine_owner(std::uint64_t client, bool owner);
  // The application received the client's credentials and checks them.
  // A connection is taken from the listen backlog at once into the
  // handshake room (kWebSocketHandshakeRoom places) and, once its upgrade
  // request is read, moves to the waiting room (kWebSocketWaitingRoom
  // places) until it is admitted. A full room makes a place by ending a
  // connection closed before it was admitted, else the one that came to
  // that step first (an open one is closed with 1008 "Authentication
  // required"): a newer one waits for nobody, and each keeps its place
  // against as many newer ones as the room has places. Another local user's
  // connection makes its place among other users' connections only (see
  // kWebSocketDriverUserWaitingPlaces). A connection whose
  // credentials are being checked is never pushed out; while they fill the
  // waiting room, a read request waits for its answer. An unknown client is
  // ignored.
  void authenticating(std::uint64_t client);
  // Begins an orderly close. Throws std::invalid_argument for a code or
  // reason that may not be sent; an unknown client is ignored.
  void close_client(std::uint64_t client, std::uint16_t code, std::string_view reason);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::driver
