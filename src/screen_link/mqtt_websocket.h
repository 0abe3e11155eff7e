// The WebSocket layer of the MQTT link (client side of RFC 6455 with the
// subprotocol "mqtt"): the opening request and the strict check of the
// broker's answer, masked binary frames out, and the unwrapping of the
// broker's frames into the MQTT byte stream. No I/O here; the connection
// moves the bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace plintera::driver::mqtt {

constexpr std::size_t kMaxWebSocketHeader = 32'768;
constexpr std::size_t kMaxWebSocketInput = 16'842'752;
constexpr std::size_t kMaxWebSocketMessage = 16'777'216;

// The upgrade request for `path` and `authority` with the Base64 key.
std::string websocket_request(const std::string& path, const std::string& authority, const std::string& key);

// The accept value the broker must answer for `key`.
std::string websocket_accept(const std::string& key);

// Checks the response head (everything before the empty line, the status
// line included). Throws std::runtime_error "MQTT WebSocket upgrade was
// rejected", "Malformed MQTT WebSocket response", "Duplicate MQTT WebSocket
// response header", "Invalid MQTT WebSocket negotiation".
void check_websocket_response(std::string_view head, const std::string& key);

// One final frame with `first_byte` (0x82 binary, 0x8A pong), the shortest
// length form, masked with `mask` (4 bytes).
std::string websocket_frame(unsigned char first_byte, std::string_view payload, std::string_view mask);
// The same with a fresh random mask ("MQTT secure random generation failed").
std::string websocket_frame(unsigned char first_byte, std::string_view payload);

// Cuts the broker's frames into the MQTT byte stream; keeps an incomplete
// frame and an open fragmented message between calls.
class WebSocketReader {
 public:
  using Pong = std::function<void(std::string_view payload)>;

  // Appends `bytes` and returns the payloads of all messages completed by
  // them, in order; a ping is answered through `pong` at once. Throws
  // std::runtime_error with the frame messages ("MQTT WebSocket input exceeds
  // limit", "Invalid MQTT WebSocket frame flags", "Noncanonical MQTT
  // WebSocket length", "Invalid MQTT WebSocket length", "MQTT WebSocket frame
  // exceeds limit", "Invalid MQTT WebSocket control frame", "MQTT WebSocket
  // peer closed", "Unknown MQTT WebSocket control opcode", "MQTT WebSocket
  // nested fragmentation", "MQTT WebSocket unexpected continuation", "MQTT
  // WebSocket requires binary frames", "MQTT WebSocket message exceeds
  // limit").
  std::string take(std::string_view bytes, const Pong& pong);

  std::size_t buffered() const { return input_.size(); }

 private:
  std::string input_;
  std::string message_;
  bool fragmented_ = false;
};

}  // namespace plintera::driver::mqtt
