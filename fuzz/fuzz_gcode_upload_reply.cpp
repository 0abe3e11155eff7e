// Arbitrary bytes as an upload endpoint's reply and as a URL: the bracket
// pre-scan, the bounded JSON reading, the acceptance and download URL rules,
// and the endpoint rules applied to the URL that comes back.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "screen_link/gcode_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plintera::driver::gcode_upload;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    parse_endpoint(download_url_from_reply(text), true);
  } catch (const std::exception&) {
  }
  for (const bool require_https : {false, true}) {
    try {
      parse_endpoint(text, require_https);
    } catch (const std::invalid_argument&) {
    }
  }
  return 0;
}
