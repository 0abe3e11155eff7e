// The checked toolpath endpoint and API key. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plintera::driver::toolpath {

struct Endpoint {
  std::string host;       // lower case; "::1" without brackets for the IPv6 loopback
  std::string base_path;  // empty, or starts with "/" and never ends with "/"
  std::uint16_t port = 0;
  bool secure = false;  // TLS
};

// An "https://" URL, or "http://" to a loopback host, without credentials,
// query or fragment. Throws std::invalid_argument with a fixed message.
Endpoint parse_endpoint(std::string_view url);

// At most 8,192 bytes of 0x21..0x7E; empty allowed. Throws
// std::invalid_argument "Toolpath API key contains invalid bytes or exceeds limit".
void check_api_key(std::string_view key);

}  // namespace plintera::driver::toolpath
