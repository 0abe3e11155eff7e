// Arbitrary broker bytes through the MQTT packet reader: packets are cut from
// the stream and decoded until the stream ends or a packet is refused. No
// crash, no sanitizer report; every accepted packet's body is the input right
// before the new offset, and its decoded topic and payload lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "screen_link/mqtt_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plintera::driver::mqtt;
  const std::string stream(reinterpret_cast<const char*>(data), size);
  std::size_t offset = 0;
  try {
    while (const auto raw = take_packet(stream, offset)) {
      if (offset > stream.size() || raw->body.data() + raw->body.size() != stream.data() + offset)
        std::abort();
      try {
        const ServerPacket decoded = decode_server_packet(*raw);
        if (decoded.topic.size() + decoded.payload.size() > raw->body.size()) std::abort();
      } catch (const std::runtime_error&) {
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
