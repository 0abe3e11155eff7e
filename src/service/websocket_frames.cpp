// WebSocket frames and messages: the client frame reader, message assembly
// with its limits, the close procedure and the server's frame encoding.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "platform/memory.h"
#include "service/websocket_impl.h"

namespace plintera::driver {

namespace {

bool known_opcode(std::uint32_t opcode) {
  return opcode <= 2 || (opcode >= 8 && opcode <= 10);
}

std::uint64_t read_big_endian(const std::string& bytes, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

// XORs `size` bytes with the frame's masking key, `offset` being the position
// of the first byte within the frame's payload. Eight bytes at a time.
void unmask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& key, std::uint64_t offset) {
  unsigned char rotated[8];
  for (std::size_t i = 0; i < 8; ++i) {
    rotated[i] = key[(offset + i) % 4];
  }
  std::uint64_t wide;
  std::memcpy(&wide, rotated, sizeof wide);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, sizeof chunk);
    chunk ^= wide;
    std::memcpy(data + i, &chunk, sizeof chunk);
  }
  for (; i < size; ++i) {
    data[i] = static_cast<char>(data[i] ^ rotated[i % 8]);
  }
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.reserve(2 + reason.size());
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  return payload;
}

}  // namespace

std::string WebSocketServer::Impl::frame_header(std::uint32_t opcode, std::uint64_t length) {
  std::string bytes;
  bytes += static_cast<char>(0x80 | opcode);
  if (length <= 125) {
    bytes += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    bytes += static_cast<char>(126);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length & 0xFF);
  } else {
    bytes += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes += static_cast<char>((length >> shift) & 0xFF);
    }
  }
  return bytes;
}

std::string WebSocketServer::Impl::frame(std::uint32_t opcode, std::string_view payload) {
  std::string bytes = frame_header(opcode, payload.size());
  bytes.reserve(bytes.size() + payload.size());
  bytes += payload;
  return bytes;
}

bool WebSocketServer::Impl::valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t size = bytes.size();
  while (i < size) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (size - i <= extra) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if (next < low || next > high) {
        return false;
      }
      low = 0x80;
      high = 0xBF;
    }
    i += extra + 1;
  }
  return true;
}

bool WebSocketServer::Impl::valid_close_code(std::uint32_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::uint64_t WebSocketServer::Impl::held_by(const Client& client) {
  return std::max<std::uint64_t>(client.message.capacity(), client.message_reservation);
}

std::uint64_t WebSocketServer::Impl::pooled_memory() const {
  std::uint64_t total = 0;
  for (const auto& [id, client] : clients) {
    if (pooled(client)) total += held_by(client);
  }
  for (const WebSocketEvent& event : events) {
    if ((event.kind == WebSocketEvent::Kind::text || event.kind == WebSocketEvent::Kind::binary) &&
        event.payload.size() > kWebSocketControlMessage) {
      total += event.payload.capacity();
    }
  }
  return total;
}

std::uint64_t WebSocketServer::Impl::pooled_by_others() const {
  std::uint64_t total = 0;
  for (const auto& [id, client] : clients) {
    if (pooled(client) && !client.machine_owner) total += held_by(client);
  }
  for (const WebSocketEvent& event : events) {
    if ((event.kind == WebSocketEvent::Kind::text || event.kind == WebSocketEvent::Kind::binary) &&
        event.payload.size() > kWebSocketControlMessage) {
      const auto sender = clients.find(event.client_id);
      if (sender == clients.end() || !sender->second.machine_owner) total += event.payload.capacity();
    }
  }
  return total;
}

void WebSocketServer::Impl::reserve_for(Client& client, std::uint64_t needed) {
  // Grow ahead by doubling, so a message arriving in many frames is not
  // copied over and over; never past what the client may send before it is
  // authenticated.
  std::uint64_t reservation = std::max(2 * client.message_reservation, needed);
  if (!client.admitted) {
    reservation = std::min(reservation, kWebSocketUnauthenticatedLimit);
  }
  if (needed <= kWebSocketControlMessage) {
    // A control message: taken whatever the others hold.
    client.message_reservation = std::min(reservation, kWebSocketControlMessage);
    return;
  }
  // The reservation counts from the header on, before any payload byte is
  // there, so what others declare is as good as held.
  const std::uint64_t own = pooled(client) ? held_by(client) : 0;
  const std::uint64_t others = pooled_memory() - own;
  std::uint64_t room = kWebSocketMessagePool - std::min(others, kWebSocketMessagePool);
  if (!client.machine_owner) {
    // Other users' messages never take the room of the owner's largest.
    const std::uint64_t others_of_others = pooled_by_others() - own;
    room = std::min(room, kWebSocketOthersPool - std::min(others_of_others, kWebSocketOthersPool));
  }
  reservation = std::max(needed, std::min(reservation, room));
  if (reservation > room) {
    // The memory others hold leaves no room.
    refuse_message(client);
    return;
  }
  client.message_reservation = reservation;
}

void WebSocketServer::Impl::refuse_message(Client& client) {
  // The message is read to its end and dropped without being stored, and
  // its client is told so then. The client stays open, and what it sends
  // next (a stop) is read.
  client.message_refused = true;
  // Swapped out, not assigned: assigning an empty string keeps the buffer.
  std::string().swap(client.message);
  client.message_reservation = 0;
}

void WebSocketServer::Impl::keep_owner_room() {
  // Other users' messages fit in their share whenever they are reserved;
  // only a client that stops being the owner's brings its message in
  // beside them unchecked. Refusing just such messages restores the share
  // (without them the others held at most their share before), so no
  // other user's message is refused for another's change of standing.
  // Checked once all of a change is named, so a message that moves to the
  // new owner's side in the same change is not counted against the old.
  std::vector<Client*> left;
  for (auto& [id, client] : clients) {
    if (std::exchange(client.left_owner, false) && !client.machine_owner && pooled(client)) {
      left.push_back(&client);
    }
  }
  if (left.empty()) return;
  std::ranges::sort(left, std::greater<>{}, [](const Client* client) { return held_by(*client); });
  std::uint64_t others = pooled_by_others();
  for (Client* client : left) {
    if (others <= kWebSocketOthersPool) break;
    others -= held_by(*client);
    refuse_message(*client);
  }
}

void WebSocketServer::Impl::parse_frames(Client& client, std::uint64_t& frames) {
  std::string& buffer = client.receive_buffer;
  std::size_t consumed = 0;
  const WebSocketTime now = clock.now();
  while (!client.closed && frames <= 31 && client.turn_messages < turn_message_limit(client)) {
    if (!client.header_parsed) {
      if (text_turn_over(client)) {
        break;
      }
      if (consumed == buffer.size()) {
        break;
      }
      if (!client.frame_started) {
        client.frame_started = true;
        client.frame_started_at = now;
      }
      const std::size_t available = buffer.size() - consumed;
      if (available < 2) {
        break;
      }
      const auto byte0 = static_cast<unsigned char>(buffer[consumed]);
      const auto byte1 = static_cast<unsigned char>(buffer[consumed + 1]);
      const bool fin = (byte0 & 0x80) != 0;
      const std::uint32_t opcode = byte0 & 0x0F;
      const std::uint32_t short_length = byte1 & 0x7F;
      const bool control = opcode >= 8;
      // Checked on the first two bytes, so a bad client is closed without
      // waiting for its payload.
      if ((byte0 & 0x70) != 0 || (byte1 & 0x80) == 0 || !known_opcode(opcode) ||
          (control && (!fin || short_length > 125))) {
        begin_close(client, 1002, "Invalid frame header", true);
        break;
      }
      const std::size_t header_size = short_length < 126 ? 6 : short_length == 126 ? 8 : 14;
      if (available < header_size) {
        break;
      }
      std::uint64_t length = short_length;
      if (short_length == 126) {
        length = read_big_endian(buffer, consumed + 2, 2);
      } else if (short_length == 127) {
        length = read_big_endian(buffer, consumed + 2, 8);
      }
      if (!control) {
        if ((short_length == 126 && length < 126) ||
            (short_length == 127 && (length < 65'536 || (length >> 63) != 0))) {
          begin_close(client, 1002, "Noncanonical frame length", true);
          break;
        }
        if (length > kWebSocketFrameLimit) {
          begin_close(client, 1009, "Frame exceeds 100 MiB input plus metadata limit", true);
          break;
        }
        // A closing client's data frames are read for their length only.
        if (!client.closing) {
          if (opcode != 0) {
            if (client.message_opcode != 0) {
              begin_close(client, 1002, "Invalid message continuation", true);
              break;
            }
            client.message_opcode = opcode;
            client.message_started_at = now;
            client.utf8_pending = 0;
            client.utf8_lower = 0x80;
            client.utf8_upper = 0xBF;
            client.message.clear();
            client.message_bytes = 0;
            client.message_refused = false;
          } else if (client.message_opcode == 0) {
            begin_close(client, 1002, "Invalid message continuation", true);
            break;
          }
          if (++client.message_frames > kWebSocketMessageFrames) {
            begin_close(client, 1009, "Message exceeds configured limit", true);
            break;
          }
          client.message_bytes += length;
          const std::uint64_t needed = client.message_bytes;
          if (client.message_opcode == 1 && needed > kWebSocketTextLimit) {
            begin_close(client, 1009, "Text message exceeds 256 KiB limit", true);
            break;
          }
          if (!client.admitted && needed > kWebSocketUnauthenticatedLimit) {
            begin_close(client, 1009, "Message exceeds 1 MiB limit before authentication", true);
            break;
          }
          if (needed > kWebSocketMessagePool) {
            // More than the budget leaves any message past the control size:
            // no memory that others free could ever take this message.
            begin_close(client, 1013, "WebSocket receive memory budget exhausted", true);
            break;
          }
          if (!client.message_refused && needed > client.message_reservation) {
            reserve_for(client, needed);
          }
        }
      }
      client.frame_opcode = opcode;
      client.frame_fin = fin;
      client.frame_remaining = length;
      client.frame_consumed = 0;
      std::memcpy(client.mask_key.data(), buffer.data() + consumed + header_size - 4, 4);
      client.header_parsed = true;
      client.control_payload.clear();
      consumed += header_size;
    }

    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - consumed, client.frame_remaining));
    char* payload = buffer.data() + consumed;
    if (!stream_payload(client, payload, take)) {
      break;
    }
    if (client.frame_opcode >= 8) {
      client.control_payload.append(payload, take);
    } else if (!client.closing && !client.message_refused) {
      client.message.append(payload, take);
    }
    consumed += take;
    if (!advance_payload(client, take, frames)) {
      break;
    }
  }
  if (client.closed) {
    return;
  }
  buffer.erase(0, consumed);
  if (client.closing && client.stop_reading) {
    buffer.clear();
  }
}

void WebSocketServer::Impl::reserve_message(Client& client) {
  if (client.message.capacity() >= client.message_reservation) {
    return;
  }
  const auto reservation = static_cast<std::size_t>(client.message_reservation);
  if (reservation < kHugePageMessage) {
    client.message.reserve(reservation);
    return;
  }
  // A fresh buffer is advised onto huge pages before anything is copied in,
  // so filling it costs a few page faults rather than one per 4 KiB.
  std::string grown;
  grown.reserve(reservation);
  platform::advise_huge_pages(grown.data(), grown.capacity());
  grown.append(client.message);
  client.message.swap(grown);
}

bool WebSocketServer::Impl::stream_payload(Client& client, char* payload, std::size_t size) {
  unmask(payload, size, client.mask_key, client.frame_consumed);
  if (client.frame_opcode >= 8 || client.closing || client.message_refused) {
    return true;
  }
  reserve_message(client);
  if (client.message_opcode != 1) {
    return true;
  }
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(payload[i]);
    bool valid = true;
    if (client.utf8_pending == 0) {
      if (byte < 0x80) {
        continue;
      }
      if (byte >= 0xC2 && byte <= 0xDF) {
        client.utf8_pending = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        client.utf8_pending = 2;
        client.utf8_lower = byte == 0xE0 ? 0xA0 : 0x80;
        client.utf8_upper = byte == 0xED ? 0x9F : 0xBF;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        client.utf8_pending = 3;
        client.utf8_lower = byte == 0xF0 ? 0x90 : 0x80;
        client.utf8_upper = byte == 0xF4 ? 0x8F : 0xBF;
      } else {
        valid = false;
      }
    } else if (byte < client.utf8_lower || byte > client.utf8_upper) {
      valid = false;
    } else {
      client.utf8_lower = 0x80;
      client.utf8_upper = 0xBF;
      --client.utf8_pending;
    }
    if (!valid) {
      begin_close(client, 1007, "Invalid message UTF-8", true);
      return false;
    }
  }
  return true;
}

bool WebSocketServer::Impl::advance_payload(Client& client, std::size_t size, std::uint64_t& frames) {
  client.frame_consumed += size;
  client.frame_remaining -= size;
  if (client.frame_remaining > 0) {
    return false;
  }
  ++frames;
  return finish_frame(client);
}

bool WebSocketServer::Impl::finish_frame(Client& client) {
  const auto reset_frame = [&client] {
    client.header_parsed = false;
    client.frame_started = false;
    client.control_payload.clear();
  };
  switch (client.frame_opcode) {
    case 8: {
      // Nothing after a close frame is parsed.
      const std::string payload = std::move(client.control_payload);
      reset_frame();
      if (payload.size() == 1) {
        begin_close(client, 1002, "Invalid close payload", true);
      } else if (payload.empty()) {
        const bool was_closing = client.closing;
        begin_close(client, 1000, "", true);
        if (!was_closing && !client.closed && !client.send_queue.empty()) {
          // An empty close is echoed empty.
          std::string& close_frame = client.send_queue.back().bytes;
          client.queued_bytes -= close_frame.size();
          close_frame.assign("\x88\x00", 2);
          client.queued_bytes += close_frame.size();
        }
      } else {
        const auto code = static_cast<std::uint16_t>(read_big_endian(payload, 0, 2));
        const std::string_view reason = std::string_view(payload).substr(2);
        if (!valid_close_code(code)) {
          begin_close(client, 1002, "Invalid close code", true);
        } else if (!valid_utf8(reason)) {
          begin_close(client, 1007, "Invalid close reason UTF-8", true);
        } else {
          begin_close(client, code, reason, true);
        }
      }
      return false;
    }
    case 9:
      if (!client.closing) {
        enqueue(client, frame(10, client.control_payload), kWebSocketQueueLimit);
      }
      break;
    case 10:
      break;
    default:
      if (!client.closing && client.frame_fin) {
        if (client.message_opcode == 1 && !client.message_refused && client.utf8_pending != 0) {
          reset_frame();
          begin_close(client, 1007, "Incomplete message UTF-8", true);
          return false;
        }
        WebSocketEvent event;
        event.kind = client.message_refused       ? WebSocketEvent::Kind::refused
                     : client.message_opcode == 1 ? WebSocketEvent::Kind::text
                                                  : WebSocketEvent::Kind::binary;
        event.client_id = client.id;
        event.payload = std::move(client.message);
        if (client.message_refused) event.payload = kWebSocketMemoryRefusal;
        event.receive_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - client.message_started_at)
                .count());
        if (event.kind == WebSocketEvent::Kind::text) pass_text_bytes += event.payload.size();
        events.push_back(std::move(event));
        ++client.turn_messages;
        client.message_unheard = !client.admitted;
        client.message = std::string();
        client.message_reservation = 0;
        client.message_opcode = 0;
        client.message_frames = 0;
        client.message_bytes = 0;
        client.message_refused = false;
        client.utf8_pending = 0;
        client.utf8_lower = 0x80;
        client.utf8_upper = 0xBF;
      }
      break;
  }
  reset_frame();
  return !client.closed;
}

void WebSocketServer::Impl::begin_close(Client& client, std::uint16_t code, std::string_view reason,
                                        bool urgent) {
  if (client.closed) {
    return;
  }
  const WebSocketTime now = clock.now();
  if (client.closing) {
    if (urgent) {
      client.stop_reading = true;
      if (!client.close_timer_armed) {
        client.close_timer_armed = true;
        client.closing_since = now;
      }
    }
    return;
  }
  client.closing = true;
  client.stop_reading = urgent;
  client.close_timer_armed = urgent;
  client.closing_since = now;
  client.close_reason = "WebSocket close " + std::to_string(code);
  if (!reason.empty()) {
    client.close_reason += ": ";
    client.close_reason += reason;
  }
  if (urgent) {
    // Drop what the peer will not read, but never cut an entry in half.
    if (!client.send_queue.empty() && (client.front_offset > 0 || client.upgrade_reply_pending)) {
      client.send_queue.resize(1);
      client.queued_bytes = client.send_queue.front().size() - client.front_offset;
    } else {
      client.send_queue.clear();
      client.front_offset = 0;
      client.queued_bytes = 0;
    }
  }
  enqueue(client, frame(8, close_payload(code, reason)), kWebSocketCloseQueueLimit);
}

void WebSocketServer::Impl::displace(Client& client) {
  // The close frame goes out only when the upgrade reply is through and
  // nothing of another frame is on the wire before it, and only as far as
  // the socket takes it at once: the connection ends now either way.
  if (client.front_offset == 0 && !client.upgrade_reply_pending && !client.closing) {
    const std::string close = frame(8, close_payload(1008, "Authentication required"));
    client.socket.send(close.data(), close.size());
  }
  terminate(client, "WebSocket connection displaced before authentication");
}

}  // namespace plintera::driver
