// Arbitrary broker bytes through the WebSocket frame reader of the MQTT
// link, whole and cut into pieces at a position taken from the input: no
// crash, no sanitizer report, and both ways give the same MQTT bytes and the
// same pings until the first refusal. The first line also goes through the
// upgrade reply check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "screen_link/mqtt_websocket.h"

namespace {

struct Outcome {
  std::string bytes;
  std::vector<std::string> pongs;
  bool failed = false;
};

Outcome run(const std::string& input, std::size_t piece) {
  plintera::driver::mqtt::WebSocketReader reader;
  Outcome outcome;
  const auto pong = [&](std::string_view payload) { outcome.pongs.emplace_back(payload); };
  try {
    for (std::size_t at = 0; at < input.size(); at += piece) {
      outcome.bytes += reader.take(std::string_view(input).substr(at, piece), pong);
    }
  } catch (const std::runtime_error&) {
    outcome.failed = true;
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 200'000) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = run(input, input.size() + 1);
  const Outcome cut = run(input, piece);
  if (!whole.failed && !cut.failed && (whole.bytes != cut.bytes || whole.pongs != cut.pongs)) std::abort();
  if (whole.failed != cut.failed) std::abort();
  try {
    plintera::driver::mqtt::check_websocket_response(input.substr(0, input.find("\r\n\r\n")),
                                                     "dGhlIHNhbXBsZSBub25jZQ==");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
