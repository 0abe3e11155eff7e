// WebSocket frames and messages: the client frame reader, message assembly
// with its limits, the close procedure and the server's frame encoding.
#include <algorithm>
#include <chrono>
#include <cstring>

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

WebSocketServer::Impl::ReceiveMemory WebSocketServer::Impl::receive_memory_in_use() const {
  ReceiveMemory memory{events_small, events_large};
  for (const auto& [id, client] : clients) {
    const std::uint64_t held = std::max<std::uint64_t>(client.message.capacity(), client.message_reservation);
    (client.message_reservation > kWebSocketSmallMessage ? memory.large : memory.small) += held;
  }
  return memory;
}

bool WebSocketServer::Impl::take_budget(Client& client, std::uint64_t need) {
  const ReceiveMemory memory = receive_memory_in_use();
  bool fits = false;
  if (need <= kWebSocketSmallMessage) {
    // Small messages waiting keep their room: one that asks now does not
    // take it from them, so each waits at most until the events of the
    // running poll are handed out.
    std::uint64_t waiting = 0;
    for (const auto& [id, other] : clients) {
      if (other.budget_wait && !other.closed && id != client.id &&
          other.budget_need <= kWebSocketSmallMessage) {
        waiting += other.budget_need;
      }
    }
    fits = memory.small + waiting + need <= kWebSocketSmallShare;
  } else {
    // First in line or nobody waiting; ended clients leave the line here.
    while (!budget_queue.empty() && budget_queue.front() != client.id) {
      const Client* first = find_client(budget_queue.front());
      if (first != nullptr && first->budget_queued && first->budget_wait && !first->closed &&
          !first->closing) {
        break;
      }
      budget_queue.pop_front();
    }
    const bool first_in_line = budget_queue.empty() || budget_queue.front() == client.id;
    fits = first_in_line && memory.large + need <= kWebSocketReceiveBudget - kWebSocketSmallShare;
    if (fits && client.budget_queued) {
      budget_queue.pop_front();
      client.budget_queued = false;
    } else if (!fits && !client.budget_queued) {
      budget_queue.push_back(client.id);
      client.budget_queued = true;
    }
  }
  if (!fits) {
    client.budget_wait = true;
    client.budget_need = need;
    return false;
  }
  if (client.budget_wait) {
    // The wait was the server's: the frame, the message and the idle time
    // count from now.
    const WebSocketTime now = clock.now();
    client.budget_wait = false;
    client.frame_started_at = now;
    client.last_receive = now;
  }
  client.budget_need = 0;
  client.message_reservation = need;
  return true;
}

void WebSocketServer::Impl::parse_frames(Client& client, std::uint64_t& frames) {
  std::string& buffer = client.receive_buffer;
  std::size_t consumed = 0;
  const WebSocketTime now = clock.now();
  while (!client.closed && frames <= 31 && client.turn_messages < kWebSocketMessagesPerTurn) {
    if (!client.header_parsed) {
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
        if (client.closing) {
          client.budget_wait = false;
        } else {
          const bool first_frame = opcode != 0;
          if (first_frame ? client.message_opcode != 0 : client.message_opcode == 0) {
            begin_close(client, 1002, "Invalid message continuation", true);
            break;
          }
          if (client.message_frames + 1 > kWebSocketMessageFrames) {
            begin_close(client, 1009, "Message exceeds configured limit", true);
            break;
          }
          const bool text = (first_frame ? opcode : client.message_opcode) == 1;
          const std::uint64_t needed = (first_frame ? 0 : client.message.size()) + length;
          if (text && needed > kWebSocketTextLimit) {
            begin_close(client, 1009, "Text message exceeds 256 KiB limit", true);
            break;
          }
          if (!client.admitted && needed > kWebSocketUnauthenticatedLimit) {
            begin_close(client, 1009, "Message exceeds 1 MiB limit before authentication", true);
            break;
          }
          if (first_frame) {
            // A whole message reserves its length; the first of several
            // frames the most its message may grow to, so no message grows
            // into memory that others wait for.
            const std::uint64_t reservation = fin                ? length
                                              : text             ? kWebSocketTextLimit
                                              : !client.admitted ? kWebSocketUnauthenticatedLimit
                                                                 : kWebSocketFrameLimit;
            if (!take_budget(client, reservation)) {
              break;  // the header stays buffered; nothing more is read until memory frees
            }
            client.message_opcode = opcode;
            client.message_started_at = now;
            client.utf8_pending = 0;
            client.utf8_lower = 0x80;
            client.utf8_upper = 0xBF;
            client.message.clear();
          } else if (needed > client.message_reservation) {
            // More than the message reserved when it began: more than one
            // client may hold.
            begin_close(client, 1013, "WebSocket receive memory budget exhausted", true);
            break;
          }
          ++client.message_frames;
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
    } else if (!client.closing) {
      reserve_message(client, client.message.size() + take);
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

void WebSocketServer::Impl::reserve_message(Client& client, std::uint64_t needed) {
  const std::uint64_t capacity = client.message.capacity();
  if (capacity >= needed) {
    return;
  }
  const auto target = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max(needed, 2 * capacity), std::max(needed, client.message_reservation)));
  if (target < kHugePageMessage) {
    client.message.reserve(target);
    return;
  }
  // A fresh buffer is advised onto huge pages before anything is copied in,
  // so filling it costs a few page faults rather than one per 4 KiB.
  std::string grown;
  grown.reserve(target);
  platform::advise_huge_pages(grown.data(), grown.capacity());
  grown.append(client.message);
  client.message.swap(grown);
}

bool WebSocketServer::Impl::stream_payload(Client& client, char* payload, std::size_t size) {
  unmask(payload, size, client.mask_key, client.frame_consumed);
  if (client.frame_opcode >= 8 || client.closing) {
    return true;
  }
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
        if (client.message_opcode == 1 && client.utf8_pending != 0) {
          reset_frame();
          begin_close(client, 1007, "Incomplete message UTF-8", true);
          return false;
        }
        // The message's memory stays counted until `poll` hands it out.
        (client.message_reservation > kWebSocketSmallMessage ? events_large : events_small) +=
            std::max<std::uint64_t>(client.message.capacity(), client.message_reservation);
        WebSocketEvent event;
        event.kind = client.message_opcode == 1 ? WebSocketEvent::Kind::text : WebSocketEvent::Kind::binary;
        event.client_id = client.id;
        event.payload = std::move(client.message);
        event.receive_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - client.message_started_at)
                .count());
        events.push_back(std::move(event));
        ++client.turn_messages;
        client.message = std::string();
        client.message_reservation = 0;
        client.message_opcode = 0;
        client.message_frames = 0;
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
