// Feeds arbitrary byte streams, split at arbitrary points, to the WebSocket
// handshake parser and frame parser of one socketless client. The first
// input byte picks the split points, whether a valid upgrade request comes
// first (so most inputs reach the frame parser) and whether the client is
// authenticated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/websocket_impl.h"

namespace {

using plintera::driver::WebSocketServer;

class FixedClock final : public plintera::platform::Clock {
 public:
  plintera::platform::TimePoint now() const override { return plintera::platform::TimePoint(); }
};

constexpr char kRequest[] =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FixedClock clock;
  WebSocketServer::Impl impl(clock, plintera::platform::peer_is_this_user);
  WebSocketServer::Impl::Client& client = impl.add_client(plintera::platform::TcpConnection(), true);
  // The second bit: the client was authenticated, so it may send messages
  // over 1 MiB.
  client.admitted = (data[0] & 2) != 0;
  std::uint32_t seed = data[0];
  std::string stream;
  if ((data[0] & 1) != 0) {
    stream = kRequest;
  }
  stream.append(reinterpret_cast<const char*>(data + 1), size - 1);

  std::size_t position = 0;
  while (position < stream.size() && !client.closed && !client.stop_reading) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t chunk = 1 + (seed >> 16) % 64;
    client.receive_buffer.append(stream, position, chunk);
    position += chunk;
    std::uint64_t frames = 0;
    client.turn_messages = 0;  // one pass per chunk, as read_client starts one
    if (client.open || impl.handshake(client)) {
      impl.parse_frames(client, frames);
    }
    // What was queued goes out at once, as to a reading peer; the queue
    // accounting must match it.
    std::uint64_t queued = 0;
    for (const auto& entry : client.send_queue) {
      queued += entry.size();
    }
    if (queued != client.queued_bytes + client.front_offset) {
      std::abort();
    }
    client.send_queue.clear();
    client.queued_bytes = 0;
    client.front_offset = 0;
    client.upgrade_reply_pending = false;
    if (!client.closed && client.receive_buffer.size() > 16'384 + 64 + 14 && client.open) {
      std::abort();  // the frame parser never holds more than a header plus a read
    }
    impl.events.clear();
  }
  return 0;
}
