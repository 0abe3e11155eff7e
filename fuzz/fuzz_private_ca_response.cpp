// Arbitrary decrypted bytes through the private-CA response reader: no crash,
// no sanitizer report, only its own refusals, and a completed response always
// holds a valid status and exactly Content-Length bytes within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "toolpath/private_ca_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the response limit, the second the record size.
  const std::uint64_t limit = std::uint64_t{1} << (data[0] % 24);
  const std::size_t record = 1 + data[1] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  plintera::driver::PrivateCaResponseReader reader(limit);
  try {
    for (std::size_t offset = 0; offset < bytes.size(); offset += record) {
      if (reader.add(bytes.substr(offset, record))) {
        const auto& headers = reader.headers();
        const auto length = headers.find("content-length");
        if (reader.status() < 100 || reader.status() > 599 || length == headers.end() ||
            reader.body().size() > limit || std::stoull(length->second) != reader.body().size()) {
          std::abort();
        }
        break;
      }
    }
  } catch (const std::runtime_error&) {
    // A refused response.
  }
  return 0;
}
