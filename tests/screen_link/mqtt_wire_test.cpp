// Broker URIs, MQTT packet framing and decoding, and the WebSocket layer,
// without sockets.
#include <gtest/gtest.h>

#include "platform/base64.h"
#include "screen_link/mqtt_connection.h"
#include "screen_link/mqtt_packets.h"
#include "screen_link/mqtt_websocket.h"

namespace plintera::driver::mqtt {
namespace {

// Each int is cast to char, so values 0x80 to 0xFF become single raw bytes.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

// Turns any std::exception into its what() text, and a normal return into "", so that table rows
// compare one string.
template <typename Call>
std::string failure_of(Call call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// The defaults follow the scheme: 80, 443, 1883 and 8883. The path defaults to "/mqtt" even for
// tcp and ssl. authority keeps the IPv6 brackets and an explicit port, while host drops the
// brackets. A query string stays part of path.
TEST(MqttEndpoint, AcceptedUris) {
  struct Case {
    const char* uri;
    const char* host;
    const char* authority;
    const char* path;
    std::uint16_t port;
    bool tls;
    bool websocket;
  };
  const Case cases[] = {
      {"ws://broker", "broker", "broker", "/mqtt", 80, false, true},
      {"wss://broker", "broker", "broker", "/mqtt", 443, true, true},
      {"tcp://broker", "broker", "broker", "/mqtt", 1883, false, false},
      {"ssl://broker", "broker", "broker", "/mqtt", 8883, true, false},
      {"tcp://broker:1/", "broker", "broker:1", "/", 1, false, false},
      {"ws://broker:8083/mqtt?x=1&y", "broker", "broker:8083", "/mqtt?x=1&y", 8083, false, true},
      {"wss://[::1]:9001/p", "::1", "[::1]:9001", "/p", 9001, true, true},
      {"ws://[fe80::1]", "fe80::1", "[fe80::1]", "/mqtt", 80, false, true},
      {"tcp://127.0.0.1:65535", "127.0.0.1", "127.0.0.1:65535", "/mqtt", 65535, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const Endpoint endpoint(c.uri);
    EXPECT_EQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.authority, c.authority);
    EXPECT_EQ(endpoint.path, c.path);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.tls, c.tls);
    EXPECT_EQ(endpoint.websocket, c.websocket);
  }
}

TEST(MqttEndpoint, Refusals) {
  const std::pair<std::string, const char*> cases[] = {
      {std::string(4097, 'a'), "Invalid MQTT broker URI"},
      {"tcp://bro ker", "Invalid MQTT broker URI"},
      {"tcp://broker\x7f", "Invalid MQTT broker URI"},
      {"tcp://br\xC3\xB6ker", "Invalid MQTT broker URI"},
      {"", "MQTT broker URI requires a scheme"},
      {"broker:1883", "MQTT broker URI requires a scheme"},
      {"TCP://broker", "Unsupported MQTT broker scheme"},
      {"http://broker", "Unsupported MQTT broker scheme"},
      {"tcp://", "Invalid MQTT broker authority or path"},
      {"tcp:///x", "Invalid MQTT broker authority or path"},
      {"tcp://user:pw@broker", "Invalid MQTT broker authority or path"},
      {"tcp://broker?x", "Invalid MQTT broker authority or path"},
      {"ws://broker/a#b", "Invalid MQTT broker authority or path"},
      {"ws://broker/a\\b", "Invalid MQTT broker authority or path"},
      {"ws://[::1", "Invalid MQTT IPv6 authority"},
      {"ws://[::1]x", "Invalid MQTT broker port"},
      {"ws://[::1]:", "Invalid MQTT broker port"},
      {"ws://[]:80", "Invalid MQTT broker host"},
      {"tcp://:1883", "Invalid MQTT broker host"},
      {"tcp://broker:", "Invalid MQTT broker port"},
      {"tcp://broker:0", "Invalid MQTT broker port"},
      {"tcp://broker:65536", "Invalid MQTT broker port"},
      {"tcp://broker:001883", "Invalid MQTT broker port"},
      {"tcp://broker:+1", "Invalid MQTT broker port"},
      {"tcp://broker/mqtt", "TCP MQTT broker cannot have a path"},
      {"ssl://broker//", "TCP MQTT broker cannot have a path"},
  };
  // Only std::invalid_argument is caught, so a refusal thrown as any other type escapes and fails
  // the test.
  for (const auto& [uri, message] : cases) {
    SCOPED_TRACE(uri);
    try {
      Endpoint endpoint(uri);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST(MqttPackets, FramingAndStrings) {
  // The remaining length uses 7 bits per byte, with the high bit marking that another byte
  // follows. 127 fits in 0x7F, and 128 becomes 0x80 0x01. 16,383 becomes 0xFF 0x7F, and 16,384
  // needs a third byte, 0x80 0x80 0x01.
  EXPECT_EQ(packet(0xC0, {}), bytes({0xC0, 0x00}));
  EXPECT_EQ(packet(0x30, std::string(127, 'x')).substr(0, 2), bytes({0x30, 0x7F}));
  EXPECT_EQ(packet(0x30, std::string(128, 'x')).substr(0, 3), bytes({0x30, 0x80, 0x01}));
  EXPECT_EQ(packet(0x30, std::string(16'383, 'x')).substr(0, 3), bytes({0x30, 0xFF, 0x7F}));
  EXPECT_EQ(packet(0x30, std::string(16'384, 'x')).substr(0, 4), bytes({0x30, 0x80, 0x80, 0x01}));
  // One byte over the 16,777,216-byte body limit checked at the end of CuttingAStream.
  EXPECT_EQ(failure_of([] { packet(0x30, std::string(16'777'217, 'x')); }), "MQTT packet exceeds limit");
  std::string out;
  // field writes a big-endian 16-bit length and then the bytes. 65,536 does not fit in 16 bits, so
  // it is refused.
  field(out, "ab");
  EXPECT_EQ(out, bytes({0, 2, 'a', 'b'}));
  EXPECT_EQ(failure_of([&] { field(out, std::string(65'536, 'x')); }), "MQTT string exceeds protocol limit");
  // read_u16 reads big-endian at the given offset. From offset 1 of a 2-byte string only one byte
  // remains, so it fails.
  EXPECT_EQ(read_u16(bytes({1, 2, 3}), 1), 0x0203);
  EXPECT_EQ(failure_of([] { read_u16(bytes({1, 2}), 1); }), "Malformed MQTT packet identifier");
}

TEST(MqttPackets, PacketIdentifiersWrapAndSkipThoseInUse) {
  const auto none = [](std::uint16_t) { return false; };
  // The search starts at current + 1 and wraps from 65,535 to 1, never yielding 0. From 65,534
  // with 65,535, 1 and 2 held, it tries those three in turn and lands on 3.
  EXPECT_EQ(next_packet_id(0, none), 1);
  EXPECT_EQ(next_packet_id(41, none), 42);
  EXPECT_EQ(next_packet_id(65'535, none), 1);
  const auto held = [](std::uint16_t id) { return id == 65'535 || id == 1 || id == 2; };
  EXPECT_EQ(next_packet_id(65'534, held), 3);
  // Every id but 2 is in use. Starting from 2, the search goes all the way round and may return 2
  // itself.
  EXPECT_EQ(next_packet_id(2, [](std::uint16_t id) { return id != 2; }), 2);  // a full turn
  EXPECT_EQ(failure_of([] { next_packet_id(7, [](std::uint16_t) { return true; }); }),
            "MQTT packet identifiers exhausted");
}

TEST(MqttPackets, CuttingAStream) {
  // Two packets in one buffer, then one split over two arrivals.
  std::string stream = bytes({0xD0, 0x00, 0x40, 0x02, 0x00, 0x07, 0x90, 0x03, 0x00});
  // The PINGRESP takes 2 bytes and the PUBACK 4. The last header announces a 3-byte body of which
  // only 1 byte has come, so take_packet returns nothing and leaves offset at 6 for the retry.
  std::size_t offset = 0;
  auto first = take_packet(stream, offset);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type(), kPingresp);
  auto second = take_packet(stream, offset);
  ASSERT_TRUE(second);
  EXPECT_EQ(decode_server_packet(*second).id, 7);
  EXPECT_FALSE(take_packet(stream, offset));
  EXPECT_EQ(offset, 6u);
  // Appending the missing 2 bytes lets the retry from offset 6 finish the third packet.
  stream += bytes({0x01, 0x00});
  auto third = take_packet(stream, offset);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, bytes({0x00, 0x01, 0x00}));

  std::size_t at = 0;
  // Four length bytes that all have the continuation bit set are malformed, since a remaining
  // length may use at most four bytes.
  EXPECT_EQ(failure_of([&] {
              take_packet(bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF}), at);
            }),
            "Malformed MQTT remaining length");
  at = 0;
  // 0x81 0x80 0x80 0x08 is 1 + 8·128³ = 16,777,217, one over the limit. The next case, 0x80 0x80
  // 0x80 0x08, is exactly 16,777,216, so it is accepted and only waits for its body.
  EXPECT_EQ(failure_of([&] {
              take_packet(bytes({0x30, 0x81, 0x80, 0x80, 0x08}), at);
            }),
            "MQTT packet exceeds limit");
  at = 0;
  EXPECT_FALSE(take_packet(bytes({0x30, 0x80, 0x80, 0x80, 0x08}), at));  // exactly the limit, body pending
}

TEST(MqttPackets, PublishHeadOfABodyStillArriving) {
  // A body of 20,000,000 bytes announced; only its start is here.
  const std::size_t length = 20'000'000;
  std::size_t at = 0;
  // 0x80 0xDA 0xC4 0x09 decodes to 0 + 90·128 + 68·128² + 9·128³ = 20,000,000. size 5 is the type
  // byte plus the four length bytes. read_fixed_header reports this length instead of refusing it.
  const auto header = read_fixed_header(bytes({0x32, 0x80, 0xDA, 0xC4, 0x09}), at);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->type(), kPublish);
  EXPECT_EQ(header->length, length);
  EXPECT_EQ(header->size, 5u);
  // A length cut off mid-varint gives nothing, so the caller waits for more input.
  EXPECT_FALSE(read_fixed_header(bytes({0x32, 0x80, 0xDA}), at));

  const std::string start = bytes({0x00, 0x03, 'a', '/', 'b', 0x12, 0x34, 'p', 'q'});
  // With QoS 1, the head needs 2 length bytes, the 3-byte topic and a 2-byte id, so every cut
  // below 7 bytes yields nothing.
  for (std::size_t cut = 0; cut < 7; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(decode_publish_head(0x32, std::string_view(start).substr(0, cut), length));
  }
  // 0x3B is PUBLISH with DUP, QoS 1 and RETAIN set. The payload holds only the "pq" that has come
  // so far, out of the announced length.
  const auto head = decode_publish_head(0x3B, start, length);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->topic, "a/b");
  EXPECT_EQ(head->id, 0x1234);
  EXPECT_EQ(head->qos, 1);
  EXPECT_TRUE(head->retain);
  EXPECT_TRUE(head->duplicate);
  EXPECT_EQ(head->payload, "pq");
  // QoS 0 carries no packet id, so 5 bytes already complete the head and the payload is empty.
  const auto qos0 = decode_publish_head(0x30, std::string_view(start).substr(0, 5), length);
  ASSERT_TRUE(qos0);
  EXPECT_EQ(qos0->topic, "a/b");
  EXPECT_EQ(qos0->payload, "");

  // The checks do not wait for the rest of the body.
  EXPECT_EQ(failure_of([&] { decode_publish_head(0x34, "", length); }), "Unsupported MQTT PUBLISH QoS");
  // These refusals fire on partial input. A QoS 2 flag is refused with no body at all, and an
  // empty topic or an id of 0 is refused as soon as its bytes are present.
  EXPECT_EQ(failure_of([&] {
              decode_publish_head(0x32, bytes({0x00, 0x00}), length);
            }),
            "Malformed MQTT PUBLISH topic");
  EXPECT_EQ(failure_of([&] {
              decode_publish_head(0x30, bytes({0x00, 0x01, '+'}), length);
            }),
            "Invalid MQTT PUBLISH topic");
  EXPECT_EQ(failure_of([&] {
              decode_publish_head(0x32, bytes({0x00, 0x01, 't', 0x00, 0x00}), length);
            }),
            "Invalid MQTT PUBLISH identifier");
}

TEST(MqttPackets, ServerPacketTable) {
  struct Case {
    std::string wire;
    const char* failure;  // "" when accepted
  };
  // A CONNACK with flags 0x01 is accepted, but 0x02 is refused. A CONNACK return code of 0x05 is a
  // broker rejection. A DUP flag with QoS 0 (0x38) is reported as a QoS failure. A topic that
  // contains a NUL byte is invalid. A SUBACK return code of 0x80 passes here. Types 0x50, 0x00 and
  // 0xF0 are not accepted from the server.
  const Case cases[] = {
      {bytes({0x20, 0x02, 0x00, 0x00}), ""},
      {bytes({0x20, 0x02, 0x01, 0x00}), ""},
      {bytes({0x20, 0x02, 0x02, 0x00}), "Malformed MQTT CONNACK"},
      {bytes({0x21, 0x02, 0x00, 0x00}), "Malformed MQTT CONNACK"},
      {bytes({0x20, 0x03, 0x00, 0x00, 0x00}), "Malformed MQTT CONNACK"},
      {bytes({0x20, 0x02, 0x00, 0x05}), "MQTT broker rejected connection"},
      {bytes({0x30, 0x04, 0x00, 0x01, 'a', 'p'}), ""},
      {bytes({0x32, 0x05, 0x00, 0x01, 'a', 0x00, 0x09}), ""},
      {bytes({0x34, 0x05, 0x00, 0x01, 'a', 0x00, 0x09}), "Unsupported MQTT PUBLISH QoS"},
      {bytes({0x36, 0x05, 0x00, 0x01, 'a', 0x00, 0x09}), "Unsupported MQTT PUBLISH QoS"},
      {bytes({0x38, 0x03, 0x00, 0x01, 'a'}), "Unsupported MQTT PUBLISH QoS"},
      {bytes({0x30, 0x02, 0x00, 0x00}), "Malformed MQTT PUBLISH topic"},
      {bytes({0x30, 0x01, 0x00}), "Malformed MQTT PUBLISH topic"},
      {bytes({0x30, 0x03, 0x00, 0x05, 'a'}), "Malformed MQTT PUBLISH topic"},
      {bytes({0x30, 0x05, 0x00, 0x03, 'a', '/', '#'}), "Invalid MQTT PUBLISH topic"},
      {bytes({0x30, 0x05, 0x00, 0x03, 'a', '/', '+'}), "Invalid MQTT PUBLISH topic"},
      {bytes({0x30, 0x04, 0x00, 0x02, 'a', 0x00}), "Invalid MQTT PUBLISH topic"},
      {bytes({0x32, 0x04, 0x00, 0x01, 'a', 0x00}), "Malformed MQTT packet identifier"},
      {bytes({0x32, 0x05, 0x00, 0x01, 'a', 0x00, 0x00}), "Invalid MQTT PUBLISH identifier"},
      {bytes({0x40, 0x02, 0x00, 0x01}), ""},
      {bytes({0x42, 0x02, 0x00, 0x01}), "Malformed MQTT PUBACK"},
      {bytes({0x40, 0x03, 0x00, 0x01, 0x00}), "Malformed MQTT PUBACK"},
      {bytes({0x90, 0x03, 0x00, 0x01, 0x80}), ""},  // return code checked by the session
      {bytes({0x90, 0x02, 0x00, 0x01}), "Malformed MQTT SUBACK"},
      {bytes({0x92, 0x03, 0x00, 0x01, 0x00}), "Malformed MQTT SUBACK"},
      {bytes({0xD0, 0x00}), ""},
      {bytes({0xD0, 0x01, 0x00}), "Malformed MQTT PINGRESP"},
      {bytes({0xD1, 0x00}), "Malformed MQTT PINGRESP"},
      {bytes({0x50, 0x02, 0x00, 0x01}), "Unexpected MQTT server packet"},
      {bytes({0x00, 0x00}), "Unexpected MQTT server packet"},
      {bytes({0xF0, 0x00}), "Unexpected MQTT server packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.wire));
    std::size_t offset = 0;
    const auto raw = take_packet(c.wire, offset);
    // Every row must be a complete packet, otherwise decode_server_packet is never reached.
    ASSERT_TRUE(raw);
    EXPECT_EQ(failure_of([&] { decode_server_packet(*raw); }), c.failure);
  }
  std::size_t offset = 0;
  // The remaining length of 7 ends right after the id, so the payload is empty.
  const std::string publish = bytes({0x3B, 0x07, 0x00, 0x03, 'a', '/', 'b', 0x12, 0x34});
  const ServerPacket decoded = decode_server_packet(*take_packet(publish, offset));
  EXPECT_EQ(decoded.topic, "a/b");
  EXPECT_EQ(decoded.id, 0x1234);
  EXPECT_EQ(decoded.payload, "");
  EXPECT_TRUE(decoded.retain);
  EXPECT_TRUE(decoded.duplicate);
  EXPECT_EQ(decoded.qos, 1);
}

std::string response(const std::string& key, const std::string& extra_headers) {
  return "HTTP/1.1 101 Switching Protocols\r\n" + extra_headers +
         "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n";
}

TEST(MqttWebSocket, RequestAndAcceptValue) {
  // The key is passed through verbatim into the header, and the header order is fixed.
  EXPECT_EQ(websocket_request("/mqtt?a=1", "[::1]:9001", "KEY=="),
            "GET /mqtt?a=1 HTTP/1.1\r\nHost: [::1]:9001\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n");
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(MqttWebSocket, HandshakeValidationTable) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: mqtt\r\n";
  struct Case {
    std::string head;
    const char* failure;
  };
  std::string wrong_accept = response(key, good);
  // The reply ends with the accept value and then "\r\n", so this flips one bit in the accept
  // value's second-to-last character.
  wrong_accept[wrong_accept.size() - 4] ^= 1;
  // The second row shows that header names and the Upgrade value match without regard to case,
  // that Connection may list several tokens, and that spaces around the protocol value are
  // trimmed. The protocol value itself must be exactly "mqtt". A header repeated in another case
  // counts as a duplicate, and any extension makes the negotiation invalid.
  const Case cases[] = {
      {response(key, good), ""},
      {"HTTP/1.1 101 OK\r\nUPGRADE:WebSocket\r\nconnection: keep-alive, Upgrade\r\nsec-websocket-protocol:  "
       "mqtt "
       "\r\nsec-websocket-accept: " +
           websocket_accept(key),
       ""},
      {"HTTP/1.1 200 OK\r\n" + good, "MQTT WebSocket upgrade was rejected"},
      {"HTTP/1.0 101 OK\r\n" + good, "MQTT WebSocket upgrade was rejected"},
      {response(key, good + "no colon here\r\n"), "Malformed MQTT WebSocket response"},
      {response(key, good + "upgrade: websocket\r\n"), "Duplicate MQTT WebSocket response header"},
      {response(key, "Upgrade: websocket\r\nConnection: Upgrade\r\n"), "Invalid MQTT WebSocket negotiation"},
      {response(key, "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: MQTT\r\n"),
       "Invalid MQTT WebSocket negotiation"},
      {response(key, good + "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       "Invalid MQTT WebSocket negotiation"},
      {response(key, "Connection: Upgrade\r\nSec-WebSocket-Protocol: mqtt\r\n"),
       "Invalid MQTT WebSocket negotiation"},
      {response(key, "Upgrade: websocket\r\nSec-WebSocket-Protocol: mqtt\r\n"),
       "Invalid MQTT WebSocket negotiation"},
      {response(key, "Upgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: mqtt\r\n"),
       "Invalid MQTT WebSocket negotiation"},
      {wrong_accept, "Invalid MQTT WebSocket negotiation"},
      {"HTTP/1.1 101 OK\r\n" + good, "Invalid MQTT WebSocket negotiation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    std::string head = c.head;
    if (head.size() >= 2 && head.substr(head.size() - 2) == "\r\n") head.resize(head.size() - 2);
    EXPECT_EQ(failure_of([&] { check_websocket_response(head, key); }), c.failure);
  }
}

TEST(MqttWebSocket, OutgoingFrameLengthsAndMasking) {
  // A fixed mask lets the test check the masking: payload byte i must equal frame byte XOR mask[i
  // % 4].
  const std::string mask = bytes({0x01, 0x80, 0xFF, 0x10});
  struct Case {
    std::size_t length;
    std::string header;
  };
  // Lengths up to 125 go in 7 bits beside the mask bit 0x80. Lengths from 126 to 65,535 use the
  // marker 126 and 16 bits. 65,536 and above use the marker 127 and 64 bits.
  const Case cases[] = {
      {0, bytes({0x82, 0x80})},
      {125, bytes({0x82, 0xFD})},
      {126, bytes({0x82, 0xFE, 0x00, 0x7E})},
      {65'535, bytes({0x82, 0xFE, 0xFF, 0xFF})},
      {65'536, bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string payload(c.length, '\0');
    // Multiplying by 7 makes each byte differ from its neighbours, so a mask applied at the wrong
    // offset shows up.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    const std::string frame = websocket_frame(0x82, payload, mask);
    ASSERT_EQ(frame.size(), c.header.size() + 4 + c.length);
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header);
    EXPECT_EQ(frame.substr(c.header.size(), 4), mask);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      ASSERT_EQ(static_cast<char>(frame[c.header.size() + 4 + i] ^ mask[i % 4]), payload[i]) << i;
    }
  }
  // Each frame draws a fresh key.
  EXPECT_NE(websocket_frame(0x82, "x").substr(2, 4), websocket_frame(0x82, "x").substr(2, 4));
}

// Server frames are unmasked. Unlike the other file's helper, this one handles all three length
// forms.
std::string server_frame(int first, const std::string& payload) {
  std::string out = bytes({first});
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() < 65'536) {
    out += bytes({126, static_cast<int>(payload.size() >> 8), static_cast<int>(payload.size() & 0xFF)});
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  return out + payload;
}

TEST(MqttWebSocket, IncomingFrameTable) {
  struct Case {
    std::string input;
    const char* result;  // the MQTT bytes, when `failure` is ""
    const char* failure;
  };
  // take returns the MQTT bytes of completed data messages, and pings go to the callback, which is
  // ignored here. A ping may sit between fragments. An incomplete frame yields nothing and no
  // error. RSV bits and a masked server frame both count as bad flags. Lengths must use the
  // shortest form. The 64-bit length 2²⁴ + 1 is over the limit. A control frame must be final and
  // at most 125 bytes. A data frame during a fragmented message, or a continuation with none open,
  // fails.
  const Case cases[] = {
      {server_frame(0x82, "ab") + server_frame(0x82, "cd"), "abcd", ""},
      {server_frame(0x02, "ab") + server_frame(0x89, "p") + server_frame(0x80, "cd"), "abcd", ""},
      {server_frame(0x8A, "pong") + server_frame(0x82, "x"), "x", ""},
      {server_frame(0x82, "ab").substr(0, 3), "", ""},
      {server_frame(0x81, "text"), "", "MQTT WebSocket requires binary frames"},
      {server_frame(0x83, "x"), "", "MQTT WebSocket requires binary frames"},
      {server_frame(0xC2, "x"), "", "Invalid MQTT WebSocket frame flags"},
      {server_frame(0x92, "x"), "", "Invalid MQTT WebSocket frame flags"},
      {bytes({0x82, 0x81, 1, 2, 3, 4, 'x'}), "", "Invalid MQTT WebSocket frame flags"},
      {bytes({0x82, 126, 0x00, 0x7D}), "", "Noncanonical MQTT WebSocket length"},
      {bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), "", "Invalid MQTT WebSocket length"},
      {bytes({0x82, 127, 0, 0, 0, 0, 0x01, 0, 0, 0x01}), "", "MQTT WebSocket frame exceeds limit"},
      {bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), "", "MQTT WebSocket frame exceeds limit"},
      {server_frame(0x09, "p"), "", "Invalid MQTT WebSocket control frame"},
      {server_frame(0x89, std::string(126, 'p')), "", "Invalid MQTT WebSocket control frame"},
      {server_frame(0x88, ""), "", "MQTT WebSocket peer closed"},
      {server_frame(0x8B, ""), "", "Unknown MQTT WebSocket control opcode"},
      {server_frame(0x8F, ""), "", "Unknown MQTT WebSocket control opcode"},
      {server_frame(0x02, "a") + server_frame(0x82, "b"), "", "MQTT WebSocket nested fragmentation"},
      {server_frame(0x80, "a"), "", "MQTT WebSocket unexpected continuation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input.substr(0, 16)));
    WebSocketReader reader;
    std::string got;
    EXPECT_EQ(failure_of([&] { got = reader.take(c.input, [](std::string_view) {}); }), c.failure);
    // The result is compared only for rows that are expected to succeed.
    if (*c.failure == '\0') {
      EXPECT_EQ(got, c.result);
    }
  }
}

TEST(MqttWebSocket, PartialFramesPingsAndLimits) {
  WebSocketReader reader;
  std::vector<std::string> pongs;
  const auto pong = [&](std::string_view payload) { pongs.emplace_back(payload); };
  // 70,000 bytes needs the 64-bit length form, and it arrives as a fragment that a "tail"
  // continuation completes.
  const std::string big(70'000, 'z');
  const std::string stream = server_frame(0x89, "hi") + server_frame(0x82, "head") + server_frame(0x02, big) +
                             server_frame(0x80, "tail");
  // Byte-sized pieces and a few larger ones come out as the same stream.
  std::string out;
  std::size_t at = 0;
  // The small pieces split headers mid-field. The final 100,000 is clamped by std::min and
  // delivers the rest of the stream.
  for (const std::size_t piece : {1, 1, 3, 7, 2, 100'000}) {
    out += reader.take(std::string_view(stream).substr(at, piece), pong);
    at = std::min(stream.size(), at + piece);
  }
  EXPECT_EQ(out, "head" + big + "tail");
  EXPECT_EQ(pongs, std::vector<std::string>{"hi"});
  // Once a whole stream has been consumed, nothing stays buffered.
  EXPECT_EQ(reader.buffered(), 0u);

  // A message may not grow past the limit over several fragments.
  WebSocketReader fragments;
  // Two fragments of 2²³ bytes reach exactly 16,777,216 bytes and are accepted. One more byte then
  // fails.
  const std::string piece(8'388'608, 'm');
  fragments.take(server_frame(0x02, piece), pong);
  fragments.take(server_frame(0x00, piece), pong);
  EXPECT_EQ(failure_of([&] { fragments.take(server_frame(0x00, "x"), pong); }),
            "MQTT WebSocket message exceeds limit");

  // Unparsed input is bounded.
  WebSocketReader flood;
  // 0x82 0x82 would start a masked frame, which is a flags error. The input-limit failure
  // therefore shows that the size of the unparsed input is checked before any parsing.
  EXPECT_EQ(failure_of([&] { flood.take(std::string(16'842'753, '\x82'), pong); }),
            "MQTT WebSocket input exceeds limit");
}

}  // namespace
}  // namespace plintera::driver::mqtt
