// Secure random bytes for the MQTT link (client identifiers, WebSocket keys
// and masks). Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace plintera::driver {

// Throws std::runtime_error "MQTT secure random generation failed".
std::string mqtt_random_bytes(std::size_t count);

}  // namespace plintera::driver
