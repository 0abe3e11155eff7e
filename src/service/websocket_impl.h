// The state behind WebSocketServer, shared by the connection handling, the
// opening handshake and the frame layer. Internal to src/service (and the
// fuzz target, which drives a client without a socket).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "service/websocket_server.h"

namespace plintera::driver {

using WebSocketTime = platform::TimePoint;

// Largest declared payload of one data frame: a 100 MiB toolpath input plus
// its metadata (3 + 65,535 + 104,857,600 bytes).
inline constexpr std::uint64_t kWebSocketFrameLimit = 104'923'138;
// Memory reserved for messages being received, over all clients, plus
// message events not yet handed out.
inline constexpr std::uint64_t kWebSocketReceiveBudget = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kWebSocketTextLimit = 262'144;
// Largest message (and so frame) taken from a client the application has not
// yet authenticated: what the gateway keeps for a client whose token is being
// checked. Anyone who can reach the port can open a connection, so such a
// client reserves at most this much of the receive budget.
inline constexpr std::uint64_t kWebSocketUnauthenticatedLimit = 1'048'576;
// Complete messages taken from one client in one pass: the application
// handles every message of a pass before the next poll, so a client that
// sends requests faster than they are answered waits for the next pass while
// the other clients' messages (a stop above all) go through.
inline constexpr std::uint32_t kWebSocketMessagesPerTurn = 8;
inline constexpr std::uint32_t kWebSocketMessageFrames = 4096;
// Text bytes handed to the application in one pass, by all clients
// together. The application parses each text on its one loop, at a cost per
// byte far above reading it (milliseconds for a text of this size), so a
// pass's texts must stay few for the next pass, and a stop in it, to come
// soon. Once they reach this, a client is taken on only for its first
// message of the pass and only when that is no text past kWebSocketPassText
// (room for every stop and every sign-in); other texts wait for the next
// pass, their bytes unread.
inline constexpr std::uint64_t kWebSocketTextPerPass = 64 * 1024;
inline constexpr std::uint64_t kWebSocketPassText = 16 * 1024;
// Messages up to this size (every stop, every sign-in with its token of at
// most 8 KiB) are control messages: they are never refused for memory,
// whatever other connections hold or declare. Their memory needs no check,
// since it is bounded by the connections: each holds at most one message in
// progress plus the messages it completed in the current pass, each buffer
// at most twice this size (a string's growth), and that fits in the control
// share of the budget. Every other message is checked against the rest of
// the budget, counting what the other messages outside the control share
// hold, so together they never pass the budget.
inline constexpr std::uint64_t kWebSocketControlMessage = 64 * 1024;
inline constexpr std::uint64_t kWebSocketControlShare = 16ull * 1024 * 1024;
// A client not yet authenticated completes one message a pass (its
// sign-in): the waiting room's clients hold at most two each.
inline constexpr std::uint32_t kWebSocketWaitingMessagesPerTurn = 1;
static_assert((kWebSocketMaxClients * (kWebSocketMessagesPerTurn + 1) +
               kWebSocketWaitingRoom * (kWebSocketWaitingMessagesPerTurn + 1)) *
                  2 * kWebSocketControlMessage <=
              kWebSocketControlShare);
inline constexpr std::uint64_t kWebSocketMessagePool = kWebSocketReceiveBudget - kWebSocketControlShare;
// What the messages of clients not of the machine's owner may hold of the
// pool together: one message of the frame limit (the largest upload the
// application takes) always stays free for the owner.
inline constexpr std::uint64_t kWebSocketOthersPool = kWebSocketMessagePool - kWebSocketFrameLimit;
static_assert(kWebSocketOthersPool >= kWebSocketFrameLimit);
// Message buffers from this size on are advised onto huge pages.
inline constexpr std::size_t kHugePageMessage = 4 * 1024 * 1024;
inline constexpr std::size_t kWebSocketQueueLimit = 255;       // entries already queued
inline constexpr std::size_t kWebSocketCloseQueueLimit = 256;  // for a close frame
// Bytes a client's send queue may hold behind the entry being written: room
// for one reply of the largest frame size (a merged batch, a task file) and
// about 28 MiB of other frames, so every legitimate reply goes through, while
// a client that does not read holds the entry being written plus this much.
inline constexpr std::uint64_t kWebSocketQueueByteLimit = 128ull * 1024 * 1024;
// A data frame from this size on is not queued again while a byte-identical
// copy of it is still queued for the same client: that copy is on its way.
inline constexpr std::size_t kWebSocketLargeFrame = 1'048'576;
// One step of a client's sending or receiving within a pass: the clients
// take steps in turn, so one client's large frame holds another's frames up
// for at most this many bytes read and unmasked (or written) at a time.
inline constexpr std::uint64_t kWebSocketStepBytes = 256 * 1024;

// One queued entry: its own bytes, followed, for a reply the application
// shares between requests and clients, by the shared payload, which goes out
// without being copied.
struct WebSocketOutgoing {
  WebSocketOutgoing(std::string own = {}, std::shared_ptr<const std::string> tail = nullptr)
      : bytes(std::move(own)), shared(std::move(tail)) {}
  std::size_t size() const { return bytes.size() + (shared ? shared->size() : 0); }

  std::string bytes;
  std::shared_ptr<const std::string> shared;
};

struct WebSocketServer::Impl {
  struct Client {
    platform::TcpConnection socket;
    std::uint64_t id = 0;
    bool open = false;
    // The application authenticated the client (WebSocketServer::admit).
    bool admitted = false;
    bool upgrade_reply_pending = false;
    // Its upgrade request was read while the waiting room was full of
    // connections being checked; it is answered once a place comes free.
    bool handshake_waiting = false;
    bool closed = false;
    bool closing = false;
    bool stop_reading = false;
    bool close_timer_armed = false;
    WebSocketTime accepted_at{};
    // When the upgrade succeeded; the application's credentials are due from
    // then on.
    WebSocketTime opened_at{};
    WebSocketTime closing_since{};
    // The first write since the last progress that the peer's full socket
    // buffer refused; a send has stalled only while this stays so for
    // kSendStall. Time in which the server did not try to write (a busy
    // loop) is never taken for the peer's.
    std::optional<WebSocketTime> send_blocked_since;
    WebSocketTime last_receive{};
    // The application was handed the client's credentials and checks them
    // (WebSocketServer::authenticating); like `admitted`, keeps its slot
    // when a new connection needs room.
    bool authenticating = false;
    // A message of the client not yet authenticated (its credentials, as a
    // rule) was handed over in the current poll: the application has not
    // seen it, so the client is not pushed out before the next poll, by
    // which time it has been told whether the credentials are checked.
    bool message_unheard = false;
    // The client is the machine owner's (WebSocketServer::machine_owner).
    bool machine_owner = false;
    // The connection comes from the local user the driver runs as: it holds
    // that user's places of the rooms (kWebSocketDriverUserWaitingPlaces).
    bool driver_user = false;
    // The client was named not the owner's since the last pass: its message
    // in progress now counts in the other users' share (keep_owner_room).
    bool left_owner = false;
    // Messages completed during the current pass (kWebSocketMessagesPerTurn),
    // and the frames and bytes the pass took.
    std::uint32_t turn_messages = 0;
    std::uint64_t turn_frames = 0;
    std::uint64_t turn_sent = 0;
    std::uint64_t turn_received = 0;
    std::string receive_buffer;
    std::deque<WebSocketOutgoing> send_queue;
    std::uint64_t front_offset = 0;
    std::uint64_t queued_bytes = 0;
    std::string close_reason;
    bool header_parsed = false;
    bool frame_started = false;
    WebSocketTime frame_started_at{};
    std::uint32_t frame_opcode = 0;
    bool frame_fin = false;
    std::uint64_t frame_remaining = 0;
    std::uint64_t frame_consumed = 0;
    std::array<std::uint8_t, 4> mask_key{};
    std::string control_payload;
    std::uint32_t message_opcode = 0;
    std::uint32_t message_frames = 0;
    WebSocketTime message_started_at{};
    std::string message;
    std::uint64_t message_reservation = 0;
    // Payload bytes of the current message so far, from its frame headers.
    std::uint64_t message_bytes = 0;
    // The current message did not fit beside the memory other messages
    // hold: its bytes are read and dropped, and its end becomes a `refused`
    // event.
    bool message_refused = false;
    std::uint32_t utf8_pending = 0;
    std::uint32_t utf8_lower = 0x80;
    std::uint32_t utf8_upper = 0xBF;
  };

  Impl(platform::Clock& clock_source, WebSocketPeerCheck peer_check)
      : clock(clock_source), driver_user(std::move(peer_check)) {}

  platform::Clock& clock;
  WebSocketPeerCheck driver_user;
  platform::TcpListener listener;   // 127.0.0.1
  platform::TcpListener listener6;  // [::1]; invalid when the host has no IPv6 loopback
  int ipv6_error = 0;               // why [::1] is not held, 0 when it is
  bool accept_ipv6_first = false;   // the listener the next accept pass starts with
  std::uint16_t port = 0;
  std::uint64_t next_client_id = 1;
  std::map<std::uint64_t, Client> clients;
  std::vector<WebSocketEvent> events;
  bool io_active = false;
  std::uint64_t send_cursor = 0;
  // Bytes of the texts handed over in the current pass (kWebSocketTextPerPass).
  std::uint64_t pass_text_bytes = 0;
  // The first client this pass held back in a text it had taken nothing of
  // in the pass: it comes first in the next pass, so every text waiting is
  // taken in turn, never one client's over and over.
  std::uint64_t text_deferred = 0;
  // The errno of the shortage the accept pass is in (see
  // WebSocketServer::accept_error), and when an accept last met it.
  int accept_error = 0;
  WebSocketTime shortage_at{};
  // While a descriptor shortage lasts: the connections other users may hold
  // (limit_others).
  std::optional<std::size_t> others_cap;
  // Given up to take one connection while the process has no other
  // descriptor; invalid until one comes free again.
  platform::UniqueFd spare;
  std::string read_chunk;  // recv buffer, reused

  // Connection handling (websocket_server.cpp).
  Client& add_client(platform::TcpConnection socket, bool from_driver_user);
  void accept_pass();
  // An accept met a shortage of descriptors or memory (errno `error`).
  void shortage(int error);
  // At the first accept of a shortage that found no descriptor: other
  // users' connections may hold from now on what they hold less
  // kWebSocketDescriptorsLeftFree, and those beyond it end at once, so the
  // account checks, the files and the driver's user's pages find the
  // descriptors the limit leaves. Until the shortage ends, another user's
  // newcomer comes only in place of another user's connection. True when
  // it ended any.
  bool limit_others();
  // Connections of other users that have not ended.
  std::size_t held_by_others() const;
  // Takes a connection just accepted into the handshake room and reads its
  // request. `at_limit`: it holds the spare descriptor, so it is kept only
  // in place of another connection (end_in_handshake_room, then
  // end_in_waiting_room), else closed at once.
  void take_connection(platform::TcpConnection connection, bool at_limit);
  // One read of a connection just accepted, and its opening handshake when
  // the request is complete.
  void read_request(Client& client);
  // A full room makes a place by ending a connection that came to its step
  // before the others: a page on the same host sends its upgrade request,
  // and then its credentials, within milliseconds, so each keeps its place
  // against as many newer connections as the room has places, and a newer
  // one waits for nobody's grace. `own` is the newcomer's class: the driver's
  // user (true) may hold any place and makes one among its own connections
  // first, then among other users'; another user's connection holds at most
  // the places not kept for the driver's user, and makes its place among
  // other users' connections only.
  //
  // Makes a place in the handshake room for a connection just accepted:
  // one closed before it was upgraded, else the one accepted first. False
  // when none may go (another user's newcomer beside the driver's user
  // holding the rest).
  bool make_handshake_room(bool own);
  // Ends the connection a newcomer of the class would push out of a full
  // handshake room; false when none may go.
  bool end_in_handshake_room(bool own);
  // Frees a place in the waiting room for a connection whose upgrade
  // request was read: one closed before it was authenticated, else (when
  // `push_out`) the open one without credentials opened first. Connections
  // whose credentials are being checked are kept. False when none can go.
  bool make_waiting_room(bool push_out, bool own);
  // The same for a full waiting room.
  bool end_in_waiting_room(bool push_out, bool own);
  // Answers the requests that waited for a free place (handshake_waiting).
  void waiting_handshakes();
  // Connections in their opening handshake (`open` false), or open ones not
  // yet authenticated (`open` true), that have not ended: all of them, and
  // those of other users.
  std::size_t room_connections(bool open, bool others_only) const;
  // Whether the room has a free place for a connection of the class.
  bool room_has_place(bool open, bool own) const;
  // The connection, open or still in its handshake, of the driver's user
  // (`own`) or of another, not authenticated, not being checked and with no
  // message the application has not seen, that was opened (or accepted)
  // first.
  Client* first_to_step(bool open, bool own);
  // One of the class being closed before it was authenticated whose last
  // words are out.
  Client* closed_before_admission(bool open, bool own);
  // Messages the client may complete in one pass.
  static std::uint32_t turn_message_limit(const Client& client) {
    return client.admitted ? kWebSocketMessagesPerTurn : kWebSocketWaitingMessagesPerTurn;
  }
  void timer_pass();
  void io_pass();
  // One step of a client's sending, then of its receiving; true when the
  // step alone ended it, so the client may have more for this pass.
  bool send_client(Client& client, WebSocketTime deadline);
  bool read_client(Client& client, WebSocketTime deadline);
  // Queues encoded bytes unless more than `limit` entries are queued or, for
  // anything but a close frame, the bytes waiting behind the entry being
  // written would exceed kWebSocketQueueByteLimit; a full queue terminates
  // the client and returns false.
  bool enqueue(Client& client, WebSocketOutgoing entry, std::size_t limit);
  // Queues one data frame for an open client, unless it is a large frame of
  // which an identical copy is still queued. Throws as send_text does.
  void send_data(std::uint64_t client, std::uint32_t opcode, std::string_view payload);
  // The same with a payload of `head` and a shared `body`: the queue holds
  // a copy of `head` and a reference to `body`, and a payload the client
  // still has queued is not queued again.
  void send_shared(std::uint64_t client, std::uint32_t opcode, std::string_view head,
                   std::shared_ptr<const std::string> body);
  // The open client `id`, or throws std::invalid_argument.
  Client& open_client(std::uint64_t id);
  // Closes the socket at once; an opened client gets its `closed` event.
  void terminate(Client& client, std::string reason);
  Client* find_client(std::uint64_t id);

  // Opening handshake (websocket_handshake.cpp).
  bool handshake(Client& client);
  void reject_http(Client& client, std::string_view status);

  // Frames and messages (websocket_frames.cpp).
  void parse_frames(Client& client, std::uint64_t& frames);
  bool finish_frame(Client& client);
  // Reserves receive memory for the client's message of `needed` bytes so
  // far, or marks it refused when it does not fit beside the others.
  void reserve_for(Client& client, std::uint64_t needed);
  // Marks the client's message refused and frees what it holds: the rest
  // of it is read and dropped, and its end becomes a `refused` event.
  static void refuse_message(Client& client);
  // Restores the room of the owner's largest message after owners changed:
  // while other users' messages hold more than kWebSocketOthersPool, the
  // messages of clients that stopped being the owner's are refused, largest
  // first. Runs before a pass reads anything.
  void keep_owner_room();
  // Raises the message buffer's capacity to `message_reservation`.
  void reserve_message(Client& client);
  // Unmasks payload bytes of the current frame in place and, for a message
  // of a client that is not closing, readies the message buffer and runs the
  // streaming UTF-8 check; false when that check closed the client.
  bool stream_payload(Client& client, char* payload, std::size_t size);
  // Counts `size` payload bytes as taken; when the frame is complete, counts
  // it in `frames` and finishes it. False when parsing must stop here.
  bool advance_payload(Client& client, std::size_t size, std::uint64_t& frames);
  void begin_close(Client& client, std::uint16_t code, std::string_view reason, bool urgent);
  // Ends an open client at once to free its slot, telling the peer with
  // 1008 "Authentication required" where the socket takes it.
  void displace(Client& client);
  // What the messages outside the control share hold: the messages in
  // progress past the control size and the undelivered events of such
  // messages.
  std::uint64_t pooled_memory() const;
  // The same for the messages of clients not of the machine's owner.
  std::uint64_t pooled_by_others() const;
  // What the client's message in progress holds of the receive budget.
  static std::uint64_t held_by(const Client& client);
  // A refused message stores nothing, so it holds nothing of the pool.
  static bool pooled(const Client& client) {
    return client.message_bytes > kWebSocketControlMessage && !client.message_refused;
  }
  // The pass's texts reached kWebSocketTextPerPass and the client has had
  // its message of the pass, or is in a text past kWebSocketPassText: it
  // waits for the next pass.
  bool text_turn_over(const Client& client) const {
    return pass_text_bytes >= kWebSocketTextPerPass &&
           (client.turn_messages > 0 ||
            (client.message_opcode == 1 && client.message_bytes > kWebSocketPassText));
  }

  static std::string frame(std::uint32_t opcode, std::string_view payload);
  // The header of a frame of `size` payload bytes.
  static std::string frame_header(std::uint32_t opcode, std::uint64_t size);
  static bool valid_utf8(std::string_view bytes);
  static bool valid_close_code(std::uint32_t code);
};

}  // namespace plintera::driver
