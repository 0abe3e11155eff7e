/*
 * Builds the WebSocket upgrade request, checks the broker's 101 answer header by header, wraps
 * outgoing bytes in masked client frames and unwraps the broker's frames back into the MQTT byte
 * stream. The request and the check share `websocket_accept`, so the check must get the same key
 * the request carried. `WebSocketReader` keeps unconsumed bytes and a partly assembled fragmented
 * message between `take` calls, so chunks read from the socket must be fed to it in order. Every
 * failure is a std::runtime_error with a fixed text.
 */
#include "screen_link/mqtt_websocket.h"

#include <cctype>
#include <map>
#include <stdexcept>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "screen_link/mqtt_random.h"

namespace plintera::driver::mqtt {
namespace {

[[noreturn]] void fail(const char* message) {
  throw std::runtime_error(message);
}

// Strips spaces, tabs, CR, LF and form feeds at both ends; empty or all-blank text gives an empty
// string.
std::string trim_header(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Most significant byte first, e.g. 0x01 0x2C gives 300; callers pass two or eight bytes.
std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char c : bytes) {
    value = (value << 8) | static_cast<unsigned char>(c);
  }
  return value;
}

}  // namespace

std::string websocket_request(const std::string& path, const std::string& authority, const std::string& key) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + authority +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
}

std::string websocket_accept(const std::string& key) {
  platform::Sha1Digest digest;
  try {
    // The key joined with the fixed RFC 6455 GUID is hashed, and the 20-byte digest is Base64
    // encoded; a hashing failure is rethrown with this module's text.
    digest = platform::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  } catch (const std::runtime_error&) {
    fail("MQTT WebSocket accept calculation failed");
  }
  return platform::base64_encode(std::span<const std::uint8_t>(digest));
}

void check_websocket_response(std::string_view head, const std::string& key) {
  // Only the status prefix is compared, so any reason phrase after "101" passes.
  if (head.substr(0, 12) != "HTTP/1.1 101") {
    fail("MQTT WebSocket upgrade was rejected");
  }
  std::map<std::string, std::string> headers;
  // Each pass starts after a CRLF; a head ending in CRLF leaves an empty last line that ends the
  // loop, while an empty line followed by more text has no colon and is refused as malformed.
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 <= head.size()) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
    if (line.empty() && end == std::string_view::npos) {
      break;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      fail("Malformed MQTT WebSocket response");
    }
    // Names are lowered for case-insensitive lookup and duplicate detection; values keep their
    // case, so the accept value is compared exactly.
    std::string name = lower(trim_header(line.substr(0, colon)));
    if (!headers.emplace(std::move(name), trim_header(line.substr(colon + 1))).second) {
      fail("Duplicate MQTT WebSocket response header");
    }
    start = end;
  }
  const auto value = [&](const char* name) -> const std::string* {
    const auto found = headers.find(name);
    return found == headers.end() ? nullptr : &found->second;
  };
  const std::string* upgrade = value("upgrade");
  const std::string* connection = value("connection");
  const std::string* accept = value("sec-websocket-accept");
  const std::string* protocol = value("sec-websocket-protocol");
  // Passes only with upgrade "websocket" in any case, a connection value containing "upgrade" (so
  // "keep-alive, Upgrade" passes), the exact accept for `key`, protocol exactly "mqtt" and no
  // extensions header.
  if (upgrade == nullptr || lower(*upgrade) != "websocket" || connection == nullptr ||
      lower(*connection).find("upgrade") == std::string::npos || accept == nullptr ||
      *accept != websocket_accept(key) || protocol == nullptr || *protocol != "mqtt" ||
      value("sec-websocket-extensions") != nullptr) {
    fail("Invalid MQTT WebSocket negotiation");
  }
}

std::string websocket_frame(unsigned char first_byte, std::string_view payload, std::string_view mask) {
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>(first_byte);
  const std::uint64_t length = payload.size();
  // 0x80 sets the mask bit. E.g. 125 bytes give 0xFD; 300 give FE 01 2C; 65,536 or more give 0xFF
  // and eight length bytes.
  if (length < 126) {
    frame += static_cast<char>(0x80 | length);
  } else if (length < 65'536) {
    frame += static_cast<char>(0xFE);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xFF);
  } else {
    frame += static_cast<char>(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((length >> shift) & 0xFF);
    }
  }
  // The four mask bytes follow the length; payload byte i is then XORed with mask byte i mod 4.
  frame.append(mask.substr(0, 4));
  const std::size_t start = frame.size();
  frame.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
  }
  return frame;
}

std::string websocket_frame(unsigned char first_byte, std::string_view payload) {
  return websocket_frame(first_byte, payload, mqtt_random_bytes(4));
}

std::string WebSocketReader::take(std::string_view bytes, const Pong& pong) {
  // Checked before appending, so the buffer stays within one largest message plus 65,536 bytes.
  if (input_.size() + bytes.size() > kMaxWebSocketInput) {
    fail("MQTT WebSocket input exceeds limit");
  }
  input_.append(bytes);
  std::string result;
  std::size_t at = 0;
  // A frame whose header or payload is still incomplete stops the loop and stays buffered for the
  // next call.
  while (input_.size() - at >= 2) {
    const auto first = static_cast<unsigned char>(input_[at]);
    const auto second = static_cast<unsigned char>(input_[at + 1]);
    // Reserved bits must be clear and the broker must not mask its frames.
    if ((first & 0x70) != 0 || (second & 0x80) != 0) {
      fail("Invalid MQTT WebSocket frame flags");
    }
    std::size_t header = 2;
    std::uint64_t length = second & 0x7F;
    if (length == 126) {
      if (input_.size() - at < 4) break;
      header = 4;
      length = big_endian(std::string_view(input_).substr(at + 2, 2));
      // Lengths must use the shortest form; an oversized 64-bit length fails before its payload is
      // awaited.
      if (length < 126) {
        fail("Noncanonical MQTT WebSocket length");
      }
    } else if (length == 127) {
      if (input_.size() - at < 10) break;
      header = 10;
      length = big_endian(std::string_view(input_).substr(at + 2, 8));
      if (length < 65'536) {
        fail("Invalid MQTT WebSocket length");
      }
      if (length > kMaxWebSocketMessage) {
        fail("MQTT WebSocket frame exceeds limit");
      }
    }
    if (input_.size() - at - header < length) {
      break;
    }
    const std::string_view payload = std::string_view(input_).substr(at + header, length);
    const bool final_frame = (first & 0x80) != 0;
    const unsigned opcode = first & 0x0F;
    at += header + length;
    // Control frames may arrive between fragments; they must be final and at most 125 bytes. Close
    // throws, ping is answered with its payload, pong is ignored.
    if (opcode >= 8) {
      if (!final_frame || length > 125) {
        fail("Invalid MQTT WebSocket control frame");
      }
      if (opcode == 8) {
        fail("MQTT WebSocket peer closed");
      }
      if (opcode == 9) {
        pong(payload);
      } else if (opcode != 10) {
        fail("Unknown MQTT WebSocket control opcode");
      }
      continue;
    }
    // A new binary frame may not open inside a fragmented message and a continuation needs one
    // open; text and other data opcodes are refused.
    if (opcode == 2 && fragmented_) {
      fail("MQTT WebSocket nested fragmentation");
    }
    if (opcode == 0 && !fragmented_) {
      fail("MQTT WebSocket unexpected continuation");
    }
    if (opcode != 0 && opcode != 2) {
      fail("MQTT WebSocket requires binary frames");
    }
    if (message_.size() + payload.size() > kMaxWebSocketMessage) {
      fail("MQTT WebSocket message exceeds limit");
    }
    message_.append(payload);
    fragmented_ = !final_frame;
    if (final_frame) {
      // Completed messages are concatenated, as MQTT is read as a plain byte stream.
      result.append(message_);
      message_.clear();
    }
  }
  // Consumed frames are erased once, after the loop.
  input_.erase(0, at);
  return result;
}

}  // namespace plintera::driver::mqtt
