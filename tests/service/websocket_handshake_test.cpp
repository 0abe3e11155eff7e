// The HTTP/1.1 upgrade: the refusals byte for byte, what is accepted, and
// requests that arrive in pieces or together with frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/websocket_harness.h"

namespace plintera::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each refusal is a complete response with no body that announces the close, and the tests compare
// the bytes received with these strings exactly.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
// Only the version refusal adds a header line, naming 13 as the one version the server takes.
constexpr std::string_view kUpgradeRequired =
    "HTTP/1.1 426 Upgrade Required\r\nConnection: close\r\nContent-Length: 0\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";
constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// A request from `line` and the standard header fields, changed by `changes`:
// "Name: value" replaces the field of that name, "-Name" removes it, and
// "+Name: value" adds one more line.
std::string request(std::string_view line, std::vector<std::string> changes = {}) {
  // The five standard fields, in the order they are written. A replacement keeps a field's place,
  // while additions and fields not yet present go to the end.
  std::vector<std::pair<std::string, std::string>> fields = {{"Host", "127.0.0.1:7500"},
                                                             {"Upgrade", "websocket"},
                                                             {"Connection", "Upgrade"},
                                                             {"Sec-WebSocket-Version", "13"},
                                                             {"Sec-WebSocket-Key", std::string(kSampleKey)}};
  for (const std::string& change : changes) {
    // A leading '-' removes every field whose name equals the rest exactly, with letter case
    // counted.
    if (change[0] == '-') {
      std::erase_if(fields, [&](const auto& field) { return field.first == change.substr(1); });
      continue;
    }
    const bool add = change[0] == '+';
    const std::string text = add ? change.substr(1) : change;
    // The name is everything before the first colon and the value everything after it, leading
    // space included. With no colon, the whole text is the name and the value is empty.
    const auto colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
    auto found =
        std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return field.first == name; });
    if (!add && found != fields.end()) {
      // Replacing drops the value's first character, which is the space after the colon in every
      // change shown, and empties a value made only of spaces. For example, "Host:  \t" has value
      // "  \t", which becomes " \t" and is written as "Host: \t".
      found->second = value.substr(value.find_first_not_of(' ') == std::string::npos ? value.size() : 1);
    } else {
      // A line without a colon is stored as the marker "\x01" so that it is written as a bare
      // name, as with "+NoColonHere". An added value keeps its leading space.
      fields.emplace_back(name, colon == std::string::npos ? "\x01" : value);
    }
  }
  std::string bytes(line);
  bytes += "\r\n";
  for (const auto& [name, value] : fields) {
    // An empty value, or one that starts with a space, follows the colon directly; any other gets
    // one space. This is how "+ folded: x" becomes a line starting with a space, and how CR LF
    // pairs inside an added value become extra lines.
    bytes += value == "\x01" ? name : name + ":" + (value.empty() || value[0] == ' ' ? value : " " + value);
    bytes += "\r\n";
  }
  bytes += "\r\n";
  return bytes;
}

using WebSocketHandshakeTest = WebSocketFixture;

// The cases cover the request line, the path, the version header, the other required fields, field
// syntax, and the two limits of 128 field lines and 16,384 bytes of head.
TEST_F(WebSocketHandshakeTest, RefusesWithTheExactReplyAndClosesWithoutEvent) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view reply;
  };
  std::string many_lines;
  for (int i = 0; i < 123; ++i) {  // 5 standard + 1 + 123 = 129 lines
    many_lines += "\r\nX-Filler-" + std::to_string(i) + ": x";
  }
  // The no-end case is the 21 bytes of "GET /ws HTTP/1.1\r\nX: " plus 16,364 letters, 16,385 in
  // all, with no blank line, so the 431 comes before the head ends. In the padded case, the added
  // line costs "X-Pad: " plus CR LF, 9 bytes beyond the padding.
  const Case cases[] = {
      {"HTTP/1.0", request("GET /ws HTTP/1.0"), kBadRequest},
      {"lower-case method", request("get /ws HTTP/1.1"), kBadRequest},
      {"POST", request("POST /ws HTTP/1.1"), kBadRequest},
      {"two spaces", request("GET /ws  HTTP/1.1"), kBadRequest},
      {"no version", request("GET /ws"), kBadRequest},
      {"short line", request("GET "), kBadRequest},
      {"control byte in line", request("GET /w\ts HTTP/1.1"), kBadRequest},
      {"empty request line", "\r\n\r\n", kBadRequest},
      {"root path", request("GET / HTTP/1.1"), kNotFound},
      {"trailing slash", request("GET /ws/ HTTP/1.1"), kNotFound},
      {"upper-case path", request("GET /WS HTTP/1.1"), kNotFound},
      {"longer path", request("GET /wsx HTTP/1.1"), kNotFound},
      {"no header lines", "GET /ws HTTP/1.1\r\n\r\n", kUpgradeRequired},
      {"no version header", request("GET /ws HTTP/1.1", {"-Sec-WebSocket-Version"}), kUpgradeRequired},
      {"version 8", request("GET /ws HTTP/1.1", {"Sec-WebSocket-Version: 8"}), kUpgradeRequired},
      {"version 013", request("GET /ws HTTP/1.1", {"Sec-WebSocket-Version: 013"}), kUpgradeRequired},
      {"two Host lines", request("GET /ws HTTP/1.1", {"+Host: other"}), kBadRequest},
      {"no Host", request("GET /ws HTTP/1.1", {"-Host"}), kBadRequest},
      {"empty Host", request("GET /ws HTTP/1.1", {"Host:  \t"}), kBadRequest},
      {"Upgrade h2c", request("GET /ws HTTP/1.1", {"Upgrade: h2c"}), kBadRequest},
      {"Upgrade websocket2", request("GET /ws HTTP/1.1", {"Upgrade: websocket2"}), kBadRequest},
      {"Connection keep-alive", request("GET /ws HTTP/1.1", {"Connection: keep-alive"}), kBadRequest},
      {"no key", request("GET /ws HTTP/1.1", {"-Sec-WebSocket-Key"}), kBadRequest},
      {"non-canonical key", request("GET /ws HTTP/1.1", {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZB=="}),
       kBadRequest},
      {"28-character key", request("GET /ws HTTP/1.1", {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==AAAA"}),
       kBadRequest},
      {"key with a bad character",
       request("GET /ws HTTP/1.1", {"Sec-WebSocket-Key: dGhlIHNhbXBsZ-Bub25jZQ=="}), kBadRequest},
      {"Content-Length 00", request("GET /ws HTTP/1.1", {"+Content-Length: 00"}), kBadRequest},
      {"Content-Length 5", request("GET /ws HTTP/1.1", {"+Content-Length: 5"}), kBadRequest},
      {"Transfer-Encoding", request("GET /ws HTTP/1.1", {"+Transfer-Encoding: chunked"}), kBadRequest},
      {"line without colon", request("GET /ws HTTP/1.1", {"+NoColonHere"}), kBadRequest},
      {"empty name", request("GET /ws HTTP/1.1", {"+: value"}), kBadRequest},
      {"space in name", request("GET /ws HTTP/1.1", {"+Bad Name: x"}), kBadRequest},
      {"separator in name", request("GET /ws HTTP/1.1", {"+Bad/Name: x"}), kBadRequest},
      {"folded line", request("GET /ws HTTP/1.1", {"+ folded: x"}), kBadRequest},
      {"control byte in value", request("GET /ws HTTP/1.1", {"+X-Test: a\x01z"}), kBadRequest},
      {"DEL in value", request("GET /ws HTTP/1.1", {"+X-Test: a\x7Fz"}), kBadRequest},
      {"129 header lines", request("GET /ws HTTP/1.1", {"+X-Last: x" + many_lines}), kBadRequest},
      {"16,385 bytes without end", "GET /ws HTTP/1.1\r\nX: " + std::string(16'385 - 21, 'a'), kTooLarge},
      {"head of 16,385 bytes",
       request("GET /ws HTTP/1.1",
               {"+X-Pad: " + std::string(16'385 - request("GET /ws HTTP/1.1").size() - 9, 'p')}),
       kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks that the padding arithmetic really reached the size the case name gives.
    if (std::string_view(c.name).starts_with("head of")) {
      EXPECT_EQ(c.bytes.size(), 16'385u);
    }
    auto client = connect();
    // Bytes behind a refused request are never answered.
    deliver(*client, c.bytes + client_frame(0x81, "ignored"));
    poll(2);
    // read must come before ended, because ended only reports an end of stream or reset that a
    // read has already seen.
    EXPECT_EQ(client->read(), c.reply);
    EXPECT_TRUE(client->ended());
    EXPECT_THAT(take_events(), IsEmpty());
  }
}

// Accepted: a query after the path, a token list or a repeated Connection field, any letter case
// in Upgrade and field names, offered subprotocols and extensions that go unanswered, a zero
// Content-Length, and heads at both limits.
TEST_F(WebSocketHandshakeTest, AcceptsTheForgivingForms) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string origin;
  };
  std::string most_lines;
  for (int i = 0; i < 122; ++i) {  // 5 standard + 1 + 122 = 128 lines
    most_lines += "\r\nX-Filler-" + std::to_string(i) + ": x";
  }
  // The unchanged request; its size sets the padding so that the padded head is exactly 16,384
  // bytes.
  const std::string base = request("GET /ws HTTP/1.1");
  const Case cases[] = {
      {"query", request("GET /ws?x=1&token=a HTTP/1.1"), ""},
      {"Connection list", request("GET /ws HTTP/1.1", {"Connection: keep-alive, Upgrade"}), ""},
      {"Upgrade case", request("GET /ws HTTP/1.1", {"Upgrade: WebSocket"}), ""},
      {"two Connection lines",
       request("GET /ws HTTP/1.1", {"Connection: keep-alive", "+Connection: Upgrade"}), ""},
      {"subprotocols and extensions offered",
       request("GET /ws HTTP/1.1", {"+Sec-WebSocket-Protocol: chat", "+Sec-WebSocket-Protocol: json",
                                    "+Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"}),
       ""},
      {"header name case", request("GET /ws HTTP/1.1", {"-Host", "+hOsT: x", "+ORIGIN: http://a"}),
       "http://a"},
      {"Content-Length 0", request("GET /ws HTTP/1.1", {"+Content-Length: 0"}), ""},
      {"trimmed Origin", request("GET /ws HTTP/1.1", {"+Origin: \t https://app.example \t"}),
       "https://app.example"},
      {"Origin with high bytes", request("GET /ws HTTP/1.1", {"+Origin: https://b\xC3\xA4r.example"}),
       "https://b\xC3\xA4r.example"},
      {"128 header lines", request("GET /ws HTTP/1.1", {"+X-Last: x" + most_lines}), ""},
      {"head of exactly 16,384 bytes",
       request("GET /ws HTTP/1.1", {"+X-Pad: " + std::string(16'384 - base.size() - 9, 'p')}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).starts_with("head of")) {
      EXPECT_EQ(c.bytes.size(), 16'384u);
    }
    auto client = connect();
    deliver(*client, c.bytes);
    poll();
    const auto opened = take_events();
    // Exactly one opened event per case; on failure, the events are printed in the describe form.
    ASSERT_EQ(opened.size(), 1u) << ::testing::PrintToString(describe(opened));
    EXPECT_EQ(opened[0].kind, driver::WebSocketEvent::Kind::opened);
    // The origin is the Origin value with surrounding spaces and tabs removed, kept byte for byte
    // otherwise, and empty when no Origin is sent.
    EXPECT_EQ(opened[0].origin, c.origin);
    EXPECT_EQ(opened[0].payload, "");
    // The sample key of the protocol's definition, and nothing negotiated.
    EXPECT_EQ(client->read(), kUpgradeReply);
    // Dropping the client and polling lets the server see the close. The events that follow are
    // discarded so that each case starts from an empty list.
    client.reset();
    poll();
    take_events();
  }
}

// Until the last byte, which ends the blank line closing the head, every pass must leave the
// client with no reply and the fixture with no event.
TEST_F(WebSocketHandshakeTest, WaitsForARequestSentByteByByte) {
  auto client = connect();
  const std::string bytes = request("GET /ws HTTP/1.1", {"+Origin: https://app.example"});
  // i + 1 < size sends all but the final byte, one byte per send and one poll per byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    client->send_some(bytes.substr(i, 1));
    poll();
    ASSERT_EQ(client->read(), "") << i;
    ASSERT_THAT(take_events(), IsEmpty()) << i;
  }
  client->send_some(bytes.substr(bytes.size() - 1));
  poll(2);
  EXPECT_THAT(describe(take_events()), ElementsAre("opened 1 https://app.example"));
  EXPECT_EQ(client->read(), kUpgradeReply);
}

// A request and three frames in one send: a text frame (0x81), a binary frame (0x82) and a ping
// (0x89), each with FIN set.
TEST_F(WebSocketHandshakeTest, ParsesFramesThatFollowTheRequestInTheSameSegment) {
  auto client = connect();
  client->send_some(request("GET /ws HTTP/1.1") + client_frame(0x81, "first") + client_frame(0x82, "second") +
                    client_frame(0x89, "ping"));
  // One message a pass until it is authenticated; the pong goes out in
  // the pass after its ping.
  poll(4);
  // The ping makes no event. The opened line ends in a space because no Origin was sent, and the
  // binary payload "second" shows as its 6 bytes.
  EXPECT_THAT(describe(take_events()), ElementsAre("opened 1 ", "text 1 first", "binary 1 6 bytes"));
  // After the 101 comes the server's unmasked pong (opcode 10) carrying the ping's payload.
  EXPECT_EQ(client->read(), std::string(kUpgradeReply) + server_frame(10, "ping"));
}

}  // namespace
}  // namespace plintera::testing
