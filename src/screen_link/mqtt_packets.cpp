/*
 * Builds outgoing MQTT framing and cuts and checks packets out of the broker's byte stream.
 * `take_packet` uses `read_fixed_header` to find a complete packet as a view into the stream,
 * returning nullopt until all its bytes have arrived. `decode_server_packet` then checks that raw
 * packet by its type. `decode_publish_head` lets a PUBLISH topic and identifier be read before its
 * body is complete. Malformed broker input raises std::runtime_error through `fail`, and oversized
 * outgoing data raises std::invalid_argument.
 */
#include "screen_link/mqtt_packets.h"

#include <stdexcept>

namespace plintera::driver::mqtt {
namespace {

[[noreturn]] void fail(const char* message) {
  throw std::runtime_error(message);
}

}  // namespace

std::string packet(std::uint32_t type_and_flags, std::string_view body) {
  if (body.size() > kMaxPacketBody) {
    throw std::invalid_argument("MQTT packet exceeds limit");
  }
  std::string out;
  // Five covers the first byte plus the at most four length bytes that a body up to kMaxPacketBody
  // needs.
  out.reserve(body.size() + 5);
  out += static_cast<char>(type_and_flags & 0xFF);
  std::size_t length = body.size();
  // Example: a 321-byte body gives 321 % 128 = 65, written with the continuation bit as 0xC1, then
  // 2 as 0x02. An empty body still writes one zero byte because the loop body runs first.
  do {
    unsigned char byte = length % 128;
    length /= 128;
    if (length > 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (length > 0);
  out.append(body);
  return out;
}

void field(std::string& out, std::string_view text) {
  if (text.size() > 65'535) {
    throw std::invalid_argument("MQTT string exceeds protocol limit");
  }
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
}

void put_u16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

std::uint16_t read_u16(std::string_view body, std::size_t offset) {
  if (offset > body.size() || body.size() - offset < 2) {
    fail("Malformed MQTT packet identifier");
  }
  return static_cast<std::uint16_t>((static_cast<unsigned char>(body[offset]) << 8) |
                                    static_cast<unsigned char>(body[offset + 1]));
}

std::uint16_t next_packet_id(std::uint16_t last, const std::function<bool(std::uint16_t)>& in_use) {
  std::uint16_t candidate = last;
  for (int tried = 0; tried < 65'535; ++tried) {
    // Wrapping 65,535 to 1 keeps 0 out. Over 65,535 tries each identifier is tested once, with
    // `last` itself tested last.
    candidate = candidate == 65'535 ? 1 : static_cast<std::uint16_t>(candidate + 1);
    if (!in_use(candidate)) {
      return candidate;
    }
  }
  fail("MQTT packet identifiers exhausted");
}

std::optional<FixedHeader> read_fixed_header(std::string_view stream, std::size_t offset) {
  std::size_t at = offset;
  // Needs at least the first byte and one length byte.
  if (stream.size() - at < 2) {
    return std::nullopt;
  }
  FixedHeader header;
  header.first = static_cast<std::uint8_t>(stream[at++]);
  std::size_t multiplier = 1;
  for (int count = 0;; ++count) {
    if (at >= stream.size()) {
      return std::nullopt;
    }
    const auto byte = static_cast<unsigned char>(stream[at++]);
    // The fourth length byte may not ask for a fifth, so the largest length is 268,435,455.
    if (count == 3 && (byte & 0x80) != 0) {
      fail("Malformed MQTT remaining length");
    }
    // The multiplier goes 1, 128, 16,384, 2,097,152 as each 7-bit group is added, least
    // significant first.
    header.length += (byte & 0x7F) * multiplier;
    if ((byte & 0x80) == 0) break;
    multiplier *= 128;
  }
  header.size = at - offset;
  return header;
}

std::optional<RawPacket> take_packet(std::string_view stream, std::size_t& offset) {
  const std::optional<FixedHeader> header = read_fixed_header(stream, offset);
  if (!header) {
    return std::nullopt;
  }
  // The limit is checked before waiting for the body, so an oversized length fails at once instead
  // of being buffered.
  if (header->length > kMaxPacketBody) {
    fail("MQTT packet exceeds limit");
  }
  const std::size_t at = offset + header->size;
  if (stream.size() - at < header->length) {
    return std::nullopt;
  }
  // The body is a view and is valid only while the stream buffer stays unchanged.
  RawPacket raw{header->first, stream.substr(at, header->length)};
  offset = at + header->length;
  return raw;
}

std::optional<ServerPacket> decode_publish_head(std::uint8_t first, std::string_view start,
                                                std::size_t length) {
  ServerPacket out;
  out.type = kPublish;
  const std::uint8_t flags = first & 0x0F;
  out.qos = (flags >> 1) & 0x03;
  out.duplicate = (flags & 0x08) != 0;
  out.retain = (flags & 0x01) != 0;
  // Only QoS 0 and 1 are accepted (a flag value of 3 fails too), and QoS 0 may not carry the
  // duplicate flag.
  if (out.qos > 1 || (out.qos == 0 && out.duplicate)) {
    fail("Unsupported MQTT PUBLISH QoS");
  }
  const bool whole = start.size() >= length;
  if (start.size() < 2) {
    if (!whole) return std::nullopt;
    fail("Malformed MQTT PUBLISH topic");
  }
  const std::size_t topic_length = read_u16(start, 0);
  // The topic and its 2-byte length must fit inside the declared body length.
  if (topic_length == 0 || length < topic_length + 2) {
    fail("Malformed MQTT PUBLISH topic");
  }
  const std::size_t head = 2 + topic_length + (out.qos == 1 ? 2 : 0);
  // When the body is whole but shorter than `head`, the `read_u16` below throws for the missing
  // identifier.
  if (start.size() < head && !whole) {
    return std::nullopt;
  }
  out.topic = start.substr(2, topic_length);
  // Wildcards and NUL are not allowed in a published topic name.
  if (out.topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    fail("Invalid MQTT PUBLISH topic");
  }
  std::size_t rest = 2 + topic_length;
  if (out.qos == 1) {
    out.id = read_u16(start, rest);
    if (out.id == 0) {
      fail("Invalid MQTT PUBLISH identifier");
    }
    rest += 2;
  }
  // While the body is incomplete, this payload holds only the bytes that have arrived so far.
  out.payload = start.substr(rest);
  return out;
}

ServerPacket decode_server_packet(const RawPacket& raw) {
  ServerPacket out;
  out.type = raw.type();
  const std::string_view body = raw.body;
  switch (raw.type()) {
    case kConnack:
      // Of the acknowledge flags only bit 0 (session present) may be set; a nonzero second byte is
      // the broker's refusal.
      if (raw.flags() != 0 || body.size() != 2 || static_cast<unsigned char>(body[0]) > 1) {
        fail("Malformed MQTT CONNACK");
      }
      if (body[1] != 0) {
        fail("MQTT broker rejected connection");
      }
      return out;
    case kPublish:
      // The whole body is here, so the head is never pending.
      return *decode_publish_head(raw.first, body, body.size());
    case kPuback:
      if (raw.flags() != 0 || body.size() != 2) {
        fail("Malformed MQTT PUBACK");
      }
      out.id = read_u16(body, 0);
      return out;
    case kSuback:
      if (raw.flags() != 0 || body.size() != 3) {
        fail("Malformed MQTT SUBACK");
      }
      out.id = read_u16(body, 0);
      out.return_code = static_cast<std::uint8_t>(body[2]);
      return out;
    case kPingresp:
      if (raw.flags() != 0 || !body.empty()) {
        fail("Malformed MQTT PINGRESP");
      }
      return out;
    default:
      fail("Unexpected MQTT server packet");
  }
}

}  // namespace plintera::driver::mqtt
