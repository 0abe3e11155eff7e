#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "service/websocket_impl.h"

namespace plintera::driver {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Connections wait here, in the order they came, for the next pass, which
// takes every one of them into the handshake room (that room always makes a
// place). The backlog holds what arrives at 1,000 connections a second
// while one pass of the loop takes up to a second, so a browser's
// connection is never dropped, and its handshake never retried seconds
// later, however fast another program connects.
constexpr int kListenBacklog = 1024;
// Connections taken in one pass at most: everything one full backlog of
// each listener holds. It bounds one pass's work, never the pace: a pass
// takes what came since the last one.
constexpr int kAcceptsPerPoll = 2 * kListenBacklog;
constexpr auto kIoBudget = milliseconds(2);
// Bytes a client may send and receive in one pass, each way.
constexpr std::uint64_t kBytesPerTurn = 4 * 1024 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::uint64_t kFramesPerTurn = 32;
constexpr auto kHandshakeTimeout = seconds(10);
constexpr auto kClosingTimeout = seconds(2);
constexpr auto kUploadIdle = seconds(30);
constexpr auto kFrameAge = seconds(180);
constexpr auto kSendStall = seconds(15);
// A shortage of descriptors or memory lasts until a pass this long after
// the last accept that met it: a flood that keeps the process at its limit
// is one shortage, however many passes give up the spare descriptor.
constexpr auto kShortageOver = seconds(10);

}  // namespace

// ---- connection table ------------------------------------------------------

WebSocketServer::Impl::Client& WebSocketServer::Impl::add_client(platform::TcpConnection socket,
                                                                 bool from_driver_user) {
  const std::uint64_t id = next_client_id++;
  Client& client = clients[id];
  const WebSocketTime now = clock.now();
  client.socket = std::move(socket);
  client.id = id;
  client.driver_user = from_driver_user;
  client.accepted_at = now;
  client.last_receive = now;
  return client;
}

WebSocketServer::Impl::Client* WebSocketServer::Impl::find_client(std::uint64_t id) {
  const auto found = clients.find(id);
  return found == clients.end() ? nullptr : &found->second;
}

void WebSocketServer::Impl::accept_pass() {
  const WebSocketTime now = clock.now();
  if (accept_error != 0 && now - shortage_at >= kShortageOver) {
    accept_error = 0;
    others_cap.reset();
  }
  // The spare descriptor given up at the last shortage comes back once a
  // descriptor is free again.
  if (!spare.valid()) spare = platform::spare_descriptor();
  // The two listeners share the pass's accepts. The one asked first
  // alternates, so connections arriving on one address cannot keep those on
  // the other waiting.
  platform::TcpListener* order[] = {&listener, &listener6};
  if (accept_ipv6_first) std::swap(order[0], order[1]);
  accept_ipv6_first = !accept_ipv6_first;
  int attempts = 0;
  for (platform::TcpListener* source : order) {
    if (!source->connection_waiting()) continue;
    bool drained = false;
    while (!drained && attempts < kAcceptsPerPoll) {
      platform::AcceptResult accepted = source->accept();
      bool at_limit = false;
      if (accepted.status == platform::AcceptResult::Status::out_of_descriptors) {
        shortage(accepted.error);
        // Other users' connections beyond what the limit leaves them end,
        // and the connection is taken with a descriptor one of them freed.
        if (limit_others()) accepted = source->accept();
        // Else the process holds every descriptor it may: the spare one is
        // given up for this connection, which stays only in place of one a
        // newcomer of its class may push out. Connections are never left
        // in the backlog for want of a descriptor: a full backlog would
        // drop the next ones unseen, a page's among them, until the
        // kernel's retries seconds later.
        at_limit = accepted.status == platform::AcceptResult::Status::out_of_descriptors;
        if (at_limit) {
          if (!spare.valid()) return;
          spare.reset();
          accepted = source->accept();
        }
      }
      switch (accepted.status) {
        case platform::AcceptResult::Status::would_block:
          drained = true;
          break;
        case platform::AcceptResult::Status::skipped:
          // The new connection failed on its own (reset, aborted, network
          // error); the listener is fine.
          ++attempts;
          break;
        case platform::AcceptResult::Status::out_of_descriptors:
        case platform::AcceptResult::Status::exhausted:
          // Out of memory, or another thread took the spare descriptor: the
          // waiting connections stay in the backlog for a later poll.
          shortage(accepted.error);
          return;
        case platform::AcceptResult::Status::failed:
          throw std::runtime_error("WebSocket accept failed: " + std::to_string(accepted.error));
        case platform::AcceptResult::Status::accepted:
          ++attempts;
          take_connection(std::move(accepted.connection), at_limit);
          break;
      }
      // The connection kept ended another, or was closed: a descriptor is
      // free for the spare again.
      if (at_limit) spare = platform::spare_descriptor();
    }
  }
}

void WebSocketServer::Impl::shortage(int error) {
  accept_error = error;
  shortage_at = clock.now();
}

bool WebSocketServer::Impl::limit_others() {
  if (others_cap) return false;
  // What other users' connections hold now, less what the rest of the
  // process keeps free from now on; their connections beyond it end now.
  const std::size_t held = held_by_others();
  others_cap = held > kWebSocketDescriptorsLeftFree ? held - kWebSocketDescriptorsLeftFree : 0;
  bool ended = false;
  for (std::size_t over = held - *others_cap; over > 0; --over) {
    if (!end_in_handshake_room(false) && !end_in_waiting_room(true, false)) break;
    ended = true;
  }
  return ended;
}

std::size_t WebSocketServer::Impl::held_by_others() const {
  return static_cast<std::size_t>(std::count_if(clients.begin(), clients.end(), [](const auto& entry) {
    return !entry.second.closed && !entry.second.driver_user;
  }));
}

void WebSocketServer::Impl::take_connection(platform::TcpConnection connection, bool at_limit) {
  // Whose it is decides which places it may take: the kernel knows the user
  // of the peer's socket, which no byte the peer sends can change.
  const bool own = driver_user(connection);
  // Another user's connections hold no more than the limit left them: its
  // newcomer beyond it is as one at the limit, and the shortage goes on.
  if (!own && others_cap && held_by_others() >= *others_cap) {
    at_limit = true;
    shortage_at = clock.now();
  }
  // Without a descriptor to spare every connection held is as a full room:
  // the newcomer stays in place of one a newcomer of its class would push
  // out of a full room, else it is closed unread. Another user's flood is
  // shed so, while the driver's user's pages get in.
  if (at_limit && !end_in_handshake_room(own) && !end_in_waiting_room(true, own)) return;
  // A connection another user's newcomer may not push out holds every place
  // it could take: the newcomer is dropped unread.
  if (!make_handshake_room(own)) return;
  // Its request is read at once: a browser sends it as soon as its
  // connection is made, so it is in the socket by now, and the connection
  // leaves the handshake room before later ones of this pass can push it
  // out. Only connections that were read and had nothing complete to show
  // are pushed out.
  read_request(add_client(std::move(connection), own));
}

void WebSocketServer::Impl::read_request(Client& client) {
  read_chunk.resize(kReadChunk);
  const platform::SocketIo result = client.socket.receive(read_chunk.data(), read_chunk.size());
  switch (result.status) {
    case platform::SocketIo::Status::done:
      io_active = true;
      client.last_receive = clock.now();
      client.receive_buffer.append(read_chunk.data(), result.bytes);
      // Frames sent behind the request stay buffered for the client's turn
      // in the send/receive pass, which counts them in its messages.
      handshake(client);
      break;
    case platform::SocketIo::Status::closed:
      terminate(client, "TCP connection closed");
      break;
    case platform::SocketIo::Status::failed:
      terminate(client, "WebSocket receive failed: " + std::to_string(result.error));
      break;
    case platform::SocketIo::Status::would_block:
      break;
  }
}

std::size_t WebSocketServer::Impl::room_connections(bool open, bool others_only) const {
  return static_cast<std::size_t>(std::count_if(clients.begin(), clients.end(), [&](const auto& entry) {
    const Client& client = entry.second;
    return client.open == open && !client.admitted && !client.closed && !(others_only && client.driver_user);
  }));
}

bool WebSocketServer::Impl::room_has_place(bool open, bool own) const {
  const std::size_t room = open ? kWebSocketWaitingRoom : kWebSocketHandshakeRoom;
  const std::size_t kept = open ? kWebSocketDriverUserWaitingPlaces : kWebSocketDriverUserHandshakePlaces;
  return room_connections(open, false) < room && (own || room_connections(open, true) < room - kept);
}

WebSocketServer::Impl::Client* WebSocketServer::Impl::first_to_step(bool open, bool own) {
  Client* first = nullptr;
  for (auto& [id, client] : clients) {
    if (client.open != open || client.driver_user != own || client.admitted || client.authenticating ||
        client.message_unheard || client.closed)
      continue;
    const WebSocketTime since = open ? client.opened_at : client.accepted_at;
    // Ties go to the lower id: the one accepted first.
    if (first == nullptr || since < (open ? first->opened_at : first->accepted_at)) first = &client;
  }
  return first;
}

WebSocketServer::Impl::Client* WebSocketServer::Impl::closed_before_admission(bool open, bool own) {
  for (auto& [id, client] : clients) {
    if (client.open == open && (own || !client.driver_user) && client.closing && !client.admitted &&
        !client.closed && client.send_queue.empty()) {
      return &client;
    }
  }
  return nullptr;
}

bool WebSocketServer::Impl::make_handshake_room(bool own) {
  return room_has_place(false, own) || end_in_handshake_room(own);
}

bool WebSocketServer::Impl::end_in_handshake_room(bool own) {
  // A connection being closed before it was upgraded, once its refusal is
  // out, serves nobody; else the one accepted first goes, of the newcomer's
  // class of user first. It was promised nothing, so it ends without an
  // event. While the driver's user holds fewer than its kept places another
  // user's newcomer finds one of its own class to end, and the driver's
  // user's always finds one, since a full room holds only connections in
  // their handshake.
  Client* victim = closed_before_admission(false, own);
  if (victim == nullptr) victim = first_to_step(false, own);
  if (victim == nullptr && own) victim = first_to_step(false, false);
  if (victim == nullptr) return false;
  terminate(*victim, victim->closing ? victim->close_reason : "WebSocket handshake displaced");
  return true;
}

bool WebSocketServer::Impl::make_waiting_room(bool push_out, bool own) {
  return room_has_place(true, own) || end_in_waiting_room(push_out, own);
}

bool WebSocketServer::Impl::end_in_waiting_room(bool push_out, bool own) {
  // One being closed before it was authenticated, once its last words (a
  // refusal, a close frame) are out.
  if (Client* closing = closed_before_admission(true, own)) {
    terminate(*closing, closing->close_reason);
    return true;
  }
  // Then the open one that has waited longest without handing over its
  // credentials, of the newcomer's class of user first; it is told why, as
  // the application tells a connection that never authenticates.
  // Connections whose credentials are being checked are never pushed out:
  // they wait for nothing but their check.
  Client* victim = push_out ? first_to_step(true, own) : nullptr;
  if (victim == nullptr && push_out && own) victim = first_to_step(true, false);
  if (victim == nullptr) return false;
  // Its `closed` event stays queued for the application; the place is free.
  displace(*victim);
  return true;
}

void WebSocketServer::Impl::waiting_handshakes() {
  // Requests read while the waiting room was full of connections being
  // checked are answered, in the order they came, as places come free.
  for (auto& [id, client] : clients) {
    if (!client.handshake_waiting || client.open || client.closed) continue;
    // Only into free places: one answered now is pushed out by none of
    // those waiting behind it. A class of user without a free place leaves
    // the other's requests to go on.
    if (!make_waiting_room(false, client.driver_user)) continue;
    if (handshake(client)) parse_frames(client, client.turn_frames);
  }
}

void WebSocketServer::Impl::timer_pass() {
  const WebSocketTime now = clock.now();
  for (auto& [id, client] : clients) {
    if (client.closed) {
      continue;
    }
    if (client.closing && client.close_timer_armed && now - client.closing_since >= kClosingTimeout) {
      terminate(client, client.close_reason);
      continue;
    }
    if (!client.open && now - client.accepted_at >= kHandshakeTimeout) {
      terminate(client, "WebSocket handshake timed out");
      continue;
    }
    if (!client.closing) {
      const auto idle = now - client.last_receive;
      if (client.frame_started && idle >= kUploadIdle) {
        begin_close(client, 1008, "Incomplete upload idle for 30 seconds", true);
        continue;
      }
      if (client.frame_started && now - client.frame_started_at >= kFrameAge) {
        begin_close(client, 1008, "Incomplete frame exceeded 180 seconds", true);
        continue;
      }
      if (client.message_opcode != 0 && idle >= kUploadIdle) {
        begin_close(client, 1008, "Incomplete upload idle for 30 seconds", true);
        continue;
      }
      if (client.message_opcode != 0 && now - client.message_started_at >= kFrameAge) {
        begin_close(client, 1008, "Message exceeded 180 seconds", true);
        continue;
      }
    }
  }
}

void WebSocketServer::Impl::io_pass() {
  const WebSocketTime deadline = clock.now() + kIoBudget;
  pass_text_bytes = 0;
  if (text_deferred != 0 && clients.count(text_deferred)) {
    send_cursor = text_deferred - 1;
  }
  text_deferred = 0;
  for (auto& [id, client] : clients) {
    client.turn_messages = 0;
    client.turn_frames = 0;
    client.turn_sent = 0;
    client.turn_received = 0;
  }
  // Rounds in which each client takes one step (at most
  // kWebSocketStepBytes sent and as many received), while any of them has
  // more and the pass's budget lasts. A large frame arrives a step at a
  // time with every other client's step between two of its steps, so a
  // small frame (a stop) waits for at most one step of each other client,
  // never for a whole turn of a large upload or reply.
  bool more = true;
  while (more && clock.now() < deadline) {
    more = false;
    const std::size_t turns = clients.size();
    for (std::size_t turn = 0; turn < turns && clock.now() < deadline; ++turn) {
      // Round robin: a client not served before the deadline comes first
      // next time.
      auto next = clients.upper_bound(send_cursor);
      if (next == clients.end()) {
        next = clients.begin();
      }
      Client& client = next->second;
      send_cursor = client.id;
      if (client.closed) {
        continue;
      }
      bool again = send_client(client, deadline);
      if (client.closed) {
        continue;
      }
      if (client.closing && client.send_queue.empty()) {
        if (client.stop_reading) {
          terminate(client, client.close_reason);
          continue;
        }
        if (!client.close_timer_armed) {
          client.close_timer_armed = true;
          client.closing_since = clock.now();
        }
      }
      again = read_client(client, deadline) || again;
      more = more || again;
    }
  }
  for (auto& [id, client] : clients) {
    if (client.turn_received > 0 && client.open && !client.closing && !client.closed &&
        (client.frame_started || client.header_parsed || client.message_opcode != 0)) {
      WebSocketEvent event;
      event.kind = WebSocketEvent::Kind::progress;
      event.client_id = client.id;
      events.push_back(std::move(event));
    }
  }
}

bool WebSocketServer::Impl::send_client(Client& client, WebSocketTime deadline) {
  std::uint64_t step = 0;
  while (!client.send_queue.empty() && client.turn_sent < kBytesPerTurn && step < kWebSocketStepBytes &&
         clock.now() < deadline) {
    const WebSocketOutgoing& front = client.send_queue.front();
    // The entry's own bytes, then its shared payload.
    const std::string_view own = front.bytes;
    const std::string_view part =
        client.front_offset < own.size()
            ? own.substr(static_cast<std::size_t>(client.front_offset))
            : std::string_view(*front.shared)
                  .substr(static_cast<std::size_t>(client.front_offset - own.size()));
    const std::uint64_t size =
        std::min<std::uint64_t>({part.size(), kBytesPerTurn - client.turn_sent, kWebSocketStepBytes - step});
    const platform::SocketIo result = client.socket.send(part.data(), static_cast<std::size_t>(size));
    if (result.status == platform::SocketIo::Status::failed) {
      terminate(client, "WebSocket send failed: " + std::to_string(result.error));
      return false;
    }
    if (result.status != platform::SocketIo::Status::done || result.bytes == 0) {
      // The peer has read nothing since the buffer filled: it is the peer's
      // stall, measured between two writes the buffer refused.
      const WebSocketTime now = clock.now();
      if (!client.send_blocked_since) {
        client.send_blocked_since = now;
      } else if (now - *client.send_blocked_since >= kSendStall) {
        terminate(client, "WebSocket send stalled");
      }
      return false;
    }
    io_active = true;
    step += result.bytes;
    client.turn_sent += result.bytes;
    client.front_offset += result.bytes;
    client.queued_bytes -= result.bytes;
    client.send_blocked_since.reset();
    if (client.front_offset == front.size()) {
      client.send_queue.pop_front();
      client.front_offset = 0;
      client.upgrade_reply_pending = false;
    }
  }
  // Stopped by the step alone: the client may send more in this pass.
  return !client.closed && !client.send_queue.empty() && client.turn_sent < kBytesPerTurn &&
         step >= kWebSocketStepBytes;
}

bool WebSocketServer::Impl::read_client(Client& client, WebSocketTime deadline) {
  std::uint64_t& frames = client.turn_frames;
  if (client.open) {
    parse_frames(client, frames);
  }
  std::uint64_t step = 0;
  read_chunk.resize(kReadChunk);
  while (!client.closed) {
    if ((client.closing && client.stop_reading) || client.handshake_waiting ||
        client.turn_received >= kBytesPerTurn || frames >= kFramesPerTurn ||
        client.turn_messages >= turn_message_limit(client) || !(clock.now() < deadline)) {
      return false;
    }
    if (text_turn_over(client)) {
      if (text_deferred == 0 && client.turn_messages == 0) text_deferred = client.id;
      return false;
    }
    if (step >= kWebSocketStepBytes) {
      return true;  // more may be waiting: the client's next step, after the others'
    }
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(
        {kReadChunk, kBytesPerTurn - client.turn_received, kWebSocketStepBytes - step}));
    // The payload of a message frame, with nothing else buffered, is read
    // straight into the message: the bytes are copied once, not three times.
    // A refused message's bytes are never stored: they pass through the
    // read buffer and are dropped.
    const bool into_message = client.open && !client.closing && !client.message_refused &&
                              client.header_parsed && client.frame_opcode < 8 && client.frame_remaining > 0 &&
                              client.receive_buffer.empty();
    char* target = read_chunk.data();
    std::size_t message_size = 0;
    if (into_message) {
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, client.frame_remaining));
      reserve_message(client);
      message_size = client.message.size();
      client.message.resize(message_size + size);
      target = client.message.data() + message_size;
    }
    const platform::SocketIo result = client.socket.receive(target, size);
    if (into_message) {
      const bool done = result.status == platform::SocketIo::Status::done;
      client.message.resize(message_size + (done ? result.bytes : 0));
    }
    if (result.status == platform::SocketIo::Status::closed) {
      terminate(client, "TCP connection closed");
      return false;
    }
    if (result.status == platform::SocketIo::Status::would_block) {
      return false;
    }
    if (result.status == platform::SocketIo::Status::failed) {
      terminate(client, "WebSocket receive failed: " + std::to_string(result.error));
      return false;
    }
    io_active = true;
    step += result.bytes;
    client.turn_received += result.bytes;
    client.last_receive = clock.now();
    if (into_message) {
      if (stream_payload(client, target, result.bytes)) {
        advance_payload(client, result.bytes, frames);
      } else if (!client.closed) {
        client.message.resize(message_size);
      }
      continue;
    }
    client.receive_buffer.append(read_chunk.data(), result.bytes);
    if (client.open || handshake(client)) {
      parse_frames(client, frames);
    }
  }
  return false;
}

bool WebSocketServer::Impl::enqueue(Client& client, WebSocketOutgoing entry, std::size_t limit) {
  // The entry being written is not counted: it may be as large as any reply.
  const std::uint64_t waiting =
      client.send_queue.empty()
          ? 0
          : client.queued_bytes - (client.send_queue.front().size() - client.front_offset);
  const bool close_frame = limit == kWebSocketCloseQueueLimit;
  const std::uint64_t size = entry.size();
  if (client.send_queue.size() > limit ||
      (!close_frame && !client.send_queue.empty() && waiting + size > kWebSocketQueueByteLimit)) {
    terminate(client, "WebSocket send queue limit exceeded");
    return false;
  }
  if (client.send_queue.empty()) {
    client.send_blocked_since.reset();
  }
  client.queued_bytes += size;
  client.send_queue.push_back(std::move(entry));
  return true;
}

void WebSocketServer::Impl::terminate(Client& client, std::string reason) {
  if (client.closed) {
    return;
  }
  client.socket.close();
  client.closed = true;
  if (client.open) {
    WebSocketEvent event;
    event.kind = WebSocketEvent::Kind::closed;
    event.client_id = client.id;
    event.payload = std::move(reason);
    events.push_back(std::move(event));
  }
  std::string().swap(client.receive_buffer);
  client.send_queue.clear();
  client.front_offset = 0;
  client.queued_bytes = 0;
  std::string().swap(client.message);
  client.message_reservation = 0;
}

// ---- public interface ------------------------------------------------------

WebSocketServer::WebSocketServer(platform::Clock& clock, WebSocketPeerCheck driver_user)
    : impl_(std::make_unique<Impl>(clock,
                                   driver_user ? std::move(driver_user) : platform::peer_is_this_user)) {}

WebSocketServer::~WebSocketServer() = default;

std::uint16_t WebSocketServer::start(std::uint16_t first_port, std::uint16_t last_port) {
  if (first_port < 1 || first_port > last_port) {
    throw std::invalid_argument("Invalid WebSocket port range");
  }
  if (impl_->listener.valid()) {
    return impl_->port;
  }
  int last_error = 0;
  std::string_view last_address = "127.0.0.1";
  for (std::uint32_t port = first_port; port <= last_port; ++port) {
    const auto number = static_cast<std::uint16_t>(port);
    platform::TcpListener::Opened ipv4 =
        platform::TcpListener::open_loopback(number, kListenBacklog, platform::LoopbackAddress::ipv4);
    if (ipv4.status == platform::TcpListener::Opened::Status::socket_failed) {
      throw std::runtime_error("Cannot create WebSocket listener");
    }
    if (ipv4.status != platform::TcpListener::Opened::Status::listening) {
      last_error = ipv4.error;
      last_address = "127.0.0.1";
      continue;
    }
    // A port counts as free only when [::1] is free too; a host without an
    // IPv6 loopback is served on 127.0.0.1 alone.
    platform::TcpListener ipv6_listener;
    if (impl_->ipv6_error == 0) {
      platform::TcpListener::Opened ipv6 =
          platform::TcpListener::open_loopback(number, kListenBacklog, platform::LoopbackAddress::ipv6);
      switch (ipv6.status) {
        case platform::TcpListener::Opened::Status::listening:
          ipv6_listener = std::move(ipv6.listener);
          break;
        case platform::TcpListener::Opened::Status::unavailable:
          impl_->ipv6_error = ipv6.error;
          break;
        case platform::TcpListener::Opened::Status::socket_failed:
          throw std::runtime_error("Cannot create WebSocket listener");
        case platform::TcpListener::Opened::Status::bind_failed:
          last_error = ipv6.error;
          last_address = "[::1]";
          continue;  // the IPv4 listener of this port closes here
      }
    }
    impl_->listener = std::move(ipv4.listener);
    impl_->listener6 = std::move(ipv6_listener);
    impl_->port = number;
    return impl_->port;
  }
  throw std::runtime_error("No WebSocket port available on " + std::string(last_address) + ":" +
                           std::to_string(first_port) + ".." + std::to_string(last_port) + " (socket error " +
                           std::to_string(last_error) + ")");
}

std::uint16_t WebSocketServer::port() const {
  return impl_->port;
}

int WebSocketServer::ipv6_error() const {
  return impl_->ipv6_error;
}

bool WebSocketServer::io_active() const {
  return impl_->io_active;
}

int WebSocketServer::accept_error() const {
  return impl_->accept_error;
}

std::size_t WebSocketServer::queued_frames(std::uint64_t client) const {
  const Impl::Client* target = impl_->find_client(client);
  return target == nullptr ? 0 : target->send_queue.size();
}

bool WebSocketServer::send_blocked(std::uint64_t client) const {
  const Impl::Client* target = impl_->find_client(client);
  return target != nullptr && target->send_blocked_since.has_value();
}

std::vector<WebSocketEvent> WebSocketServer::poll() {
  Impl& impl = *impl_;
  if (!impl.listener.valid()) {
    throw std::logic_error("WebSocket server is not started");
  }
  impl.io_active = false;
  // The application handled the last poll's messages before this one.
  for (auto& [id, client] : impl.clients) client.message_unheard = false;
  impl.keep_owner_room();
  impl.accept_pass();
  impl.waiting_handshakes();
  impl.timer_pass();
  impl.io_pass();
  std::erase_if(impl.clients, [](const auto& entry) { return entry.second.closed; });
  return std::exchange(impl.events, {});
}

void WebSocketServer::wait_for_connection(std::chrono::milliseconds timeout,
                                          std::initializer_list<int> wakes) {
  const Impl& impl = *impl_;
  if (!impl.listener.valid()) {
    throw std::logic_error("WebSocket server is not started");
  }
  platform::TcpListener::wait_for_connection({&impl.listener, &impl.listener6}, wakes, timeout);
}

bool WebSocketServer::without_connections() const {
  return impl_->clients.empty();
}

WebSocketServer::Impl::Client& WebSocketServer::Impl::open_client(std::uint64_t id) {
  Client* target = find_client(id);
  if (target == nullptr || !target->open || target->closing || target->closed) {
    throw std::invalid_argument("WebSocket client is not open");
  }
  return *target;
}

void WebSocketServer::Impl::send_data(std::uint64_t id, std::uint32_t opcode, std::string_view payload) {
  Client& target = open_client(id);
  if (payload.size() >= kWebSocketLargeFrame) {
    // A client that asks again for a large reply it has not read yet gets
    // the copy already queued, not one more copy per request.
    const std::string header = frame_header(opcode, payload.size());
    for (const WebSocketOutgoing& entry : target.send_queue) {
      if (entry.size() != header.size() + payload.size()) continue;
      const std::string_view own = entry.bytes;
      const std::string_view tail = entry.shared ? std::string_view(*entry.shared) : std::string_view();
      if (own.substr(0, header.size()) != header) continue;
      const std::string_view rest = payload.substr(0, own.size() - header.size());
      if (own.substr(header.size()) == rest && tail == payload.substr(rest.size())) {
        return;
      }
    }
  }
  if (!enqueue(target, frame(opcode, payload), kWebSocketQueueLimit)) {
    throw std::runtime_error("WebSocket send queue limit exceeded");
  }
}

void WebSocketServer::Impl::send_shared(std::uint64_t id, std::uint32_t opcode, std::string_view head,
                                        std::shared_ptr<const std::string> body) {
  Client& target = open_client(id);
  std::string own = frame_header(opcode, head.size() + body->size());
  own += head;
  if (head.size() + body->size() >= kWebSocketLargeFrame) {
    // The same reply still queued is on its way: a repeated request costs
    // neither a copy of the body nor a comparison of it.
    for (const WebSocketOutgoing& entry : target.send_queue) {
      if (entry.shared == body && entry.bytes == own) {
        return;
      }
    }
  }
  if (!enqueue(target, WebSocketOutgoing(std::move(own), std::move(body)), kWebSocketQueueLimit)) {
    throw std::runtime_error("WebSocket send queue limit exceeded");
  }
}

void WebSocketServer::send_text(std::uint64_t client, std::string_view text) {
  if (!Impl::valid_utf8(text)) {
    throw std::invalid_argument("WebSocket text is not valid UTF-8");
  }
  impl_->send_data(client, 1, text);
}

void WebSocketServer::send_binary(std::uint64_t client, std::string_view bytes) {
  impl_->send_data(client, 2, bytes);
}

void WebSocketServer::send_binary(std::uint64_t client, std::shared_ptr<const std::string> bytes) {
  if (bytes == nullptr) {
    throw std::invalid_argument("WebSocket payload is missing");
  }
  impl_->send_shared(client, 2, {}, std::move(bytes));
}

void WebSocketServer::send_binary(std::uint64_t client, std::string_view head,
                                  std::shared_ptr<const std::string> body) {
  if (body == nullptr) {
    throw std::invalid_argument("WebSocket payload is missing");
  }
  impl_->send_shared(client, 2, head, std::move(body));
}

void WebSocketServer::admit(std::uint64_t client) {
  Impl::Client* target = impl_->find_client(client);
  if (target != nullptr) {
    target->admitted = true;
  }
}

void WebSocketServer::machine_owner(std::uint64_t client, bool owner) {
  Impl::Client* target = impl_->find_client(client);
  if (target != nullptr) {
    target->left_owner = target->left_owner || (target->machine_owner && !owner);
    target->machine_owner = owner;
  }
}

void WebSocketServer::authenticating(std::uint64_t client) {
  Impl::Client* target = impl_->find_client(client);
  if (target != nullptr) {
    target->authenticating = true;
  }
}

void WebSocketServer::close_client(std::uint64_t client, std::uint16_t code, std::string_view reason) {
  if (!Impl::valid_close_code(code) || reason.size() > 123 || !Impl::valid_utf8(reason)) {
    throw std::invalid_argument("Invalid WebSocket close code or reason");
  }
  Impl::Client* target = impl_->find_client(client);
  if (target == nullptr || target->closed) {
    return;
  }
  if (target->open) {
    impl_->begin_close(*target, code, reason, false);
    return;
  }
  impl_->terminate(*target, "WebSocket connection closed before upgrade");
}

}  // namespace plintera::driver
