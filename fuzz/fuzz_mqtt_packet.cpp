// Arbitrary broker bytes through the MQTT packet reader: packets are cut from
// the stream and decoded until the stream ends or a packet is refused. No
// crash, no sanitizer report; every accepted packet's body is the input right
// before the new offset, and its decoded topic and payload lie inside it, as
// they do when only the first half of the body is read as a PUBLISH head.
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
      // The head of a PUBLISH read from a body that has only partly arrived
      // lies inside the part that has.
      try {
        const std::string_view start = raw->body.substr(0, raw->body.size() / 2);
        const auto head = decode_publish_head(raw->first, start, raw->body.size());
        if (head && head->topic.size() + head->payload.size() > start.size()) std::abort();
      } catch (const std::runtime_error&) {
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
