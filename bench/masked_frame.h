// A client's WebSocket frame as the benchmarks send it: masked (as a client
// must), with the shortest length form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plintera::bench {

inline std::string masked_frame(std::uint8_t first_byte, std::string_view payload) {
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  std::string bytes(1, static_cast<char>(first_byte));
  const std::uint64_t length = payload.size();
  if (length <= 125) {
    bytes += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    bytes += static_cast<char>(0x80 | 126);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length & 0xFF);
  } else {
    bytes += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes += static_cast<char>((length >> shift) & 0xFF);
    }
  }
  bytes.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t head = bytes.size();
  bytes.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    bytes[head + i] = static_cast<char>(payload[i] ^ key[i % 4]);
  }
  return bytes;
}

}  // namespace plintera::bench
