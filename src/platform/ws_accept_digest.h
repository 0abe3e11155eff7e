// SHA-1 digest in standard base64, as the WebSocket accept key needs it.
// Throws std::runtime_error "Cannot calculate WebSocket accept key" when the
// digest cannot be computed. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace plintera::platform {

std::string sha1_base64(std::string_view bytes);

}  // namespace plintera::platform
