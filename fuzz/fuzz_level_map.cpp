// Arbitrary bytes through the level-map file reader: no crash, no sanitizer
// report; a decoded map encodes back to a text that decodes to the same map.
// The input is also tried with a correct trailer, so the parser behind the
// integrity check is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "gcode/fingerprint.h"
#include "gcode/level_map.h"

namespace {

void check(const std::string& text) {
  using namespace plintera::driver;
  try {
    const LevelMap map = decode_level_map(text);
    const LevelMap again = decode_level_map(encode_level_map(map));
    if (again.heights() != map.heights() || again.min_x() != map.min_x() || again.step_y() != map.step_y()) {
      std::abort();
    }
    (void)map.height(map.min_x(), map.min_y());
    (void)map.height(map.x_max(), map.y_max());
  } catch (const std::invalid_argument&) {
  } catch (const std::overflow_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);
  check(body);
  check(body + "SHA256 " + plintera::driver::fingerprint_job(body) + "\n");
  return 0;
}
