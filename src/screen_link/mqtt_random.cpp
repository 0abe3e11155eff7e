/*
 * Wraps the platform's secure random source, replacing any std::runtime_error it throws with one
 * MQTT-specific message.
 */
#include "screen_link/mqtt_random.h"

#include <stdexcept>

#include "platform/crypto.h"

namespace plintera::driver {

std::string mqtt_random_bytes(std::size_t count) {
  try {
    return platform::random_bytes(count);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("MQTT secure random generation failed");
  }
}

}  // namespace plintera::driver
