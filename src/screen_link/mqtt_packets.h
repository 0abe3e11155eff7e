// MQTT 3.1.1 wire format of the client: packet framing, strings, and the
// decoding of the packets a broker sends. Every byte from the broker is
// untrusted: lengths and types are checked here before anything is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plintera::driver::mqtt {

constexpr std::size_t kMaxPacketBody = 16'777'216;

// First byte, remaining length (7-bit groups, least significant first), body.
// Throws std::invalid_argument "MQTT packet exceeds limit" for a body over
// 16,777,216 bytes.
std::string packet(std::uint32_t type_and_flags, std::string_view body);

// Appends an MQTT string (2-byte big-endian length, then the bytes). Throws
// std::invalid_argument "MQTT string exceeds protocol limit" over 65,535 bytes.
void field(std::string& out, std::string_view text);

// Appends a 2-byte big-endian value.
void put_u16(std::string& out, std::uint16_t value);

// The big-endian value at `offset`; std::runtime_error "Malformed MQTT packet
// identifier" when fewer than 2 bytes remain there.
std::uint16_t read_u16(std::string_view body, std::size_t offset);

// The identifier after `last` (65,535 is followed by 1; 0 is never given)
// that `in_use` does not claim. Throws std::runtime_error "MQTT packet
// identifiers exhausted" when all 65,535 are in use.
std::uint16_t next_packet_id(std::uint16_t last, const std::function<bool(std::uint16_t)>& in_use);

// One packet cut from a byte stream.
struct RawPacket {
  std::uint8_t first = 0;  // type (high 4 bits) and flags (low 4 bits)
  std::string_view body;   // a view into the stream buffer
  std::uint8_t type() const { return first >> 4; }
  std::uint8_t flags() const { return first & 0x0F; }
};

// The fixed header of a packet: its first byte, its remaining length and
// how many bytes the header itself takes.
struct FixedHeader {
  std::uint8_t first = 0;
  std::size_t length = 0;
  std::size_t size = 0;
  std::uint8_t type() const { return first >> 4; }
};

// The fixed header at `offset` of `stream`; nullopt while it has not arrived
// whole. Throws std::runtime_error "Malformed MQTT remaining length" (a
// fourth length byte with its high bit set). The length is not limited here.
std::optional<FixedHeader> read_fixed_header(std::string_view stream, std::size_t offset);

// The complete packet at `offset` of `stream`, advancing `offset` past it;
// nullopt when it has not arrived whole. Throws std::runtime_error
// "Malformed MQTT remaining length" (a fourth length byte with its high bit
// set) and "MQTT packet exceeds limit" (a length over 16,777,216).
std::optional<RawPacket> take_packet(std::string_view stream, std::size_t& offset);

// Packet types a broker may send.
enum PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kSubscribe = 8,
  kSuback = 9,
  kPingreq = 12,
  kPingresp = 13,
};

// A checked broker packet. Throws std::runtime_error with the protocol
// message for every malformed or unsupported packet ("Malformed MQTT
// CONNACK", "MQTT broker rejected connection", "Unsupported MQTT PUBLISH
// QoS", "Malformed MQTT PUBLISH topic", "Invalid MQTT PUBLISH topic",
// "Malformed MQTT packet identifier", "Invalid MQTT PUBLISH identifier",
// "Malformed MQTT PUBACK", "Malformed MQTT SUBACK", "Malformed MQTT PINGRESP", "Unexpected MQTT server
// packet"). Checks that depend on the session (a second CONNACK, an unknown SUBACK identifier) are the
// session's.
struct ServerPacket {
  std::uint8_t type = 0;
  std::uint16_t id = 0;          // PUBLISH (QoS 1), PUBACK, SUBACK
  std::string_view topic;        // PUBLISH
  std::string_view payload;      // PUBLISH
  int qos = 0;                   // PUBLISH
  bool retain = false;           // PUBLISH
  bool duplicate = false;        // PUBLISH
  std::uint8_t return_code = 0;  // SUBACK (checked by the session, after the identifier)
};
ServerPacket decode_server_packet(const RawPacket& raw);

// The flags, topic and identifier of a PUBLISH of `length` body bytes of
// which `start` holds the first ones, with the checks of
// decode_server_packet; the payload is the part of `start` after the
// identifier. Nullopt while `start` ends inside the topic or identifier of
// a body that has not arrived whole.
std::optional<ServerPacket> decode_publish_head(std::uint8_t first, std::string_view start,
                                                std::size_t length);

}  // namespace plintera::driver::mqtt
