// Arbitrary screen replies through the whole download: no crash, no hang, no
// sanitizer report, and every failure is one of the download's exceptions.
// The input is split into lines; lines that begin "#DL " get a correct
// checksum, so the later phases are reached. The clock moves only when a
// read finds nothing, so every time-out runs without waiting.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/clock.h"
#include "screen_link/screen_download.h"

namespace {

class FuzzClock final : public plintera::platform::Clock {
 public:
  plintera::platform::TimePoint now() const override { return plintera::platform::TimePoint(elapsed); }
  std::chrono::nanoseconds elapsed{1'000'000'000};
};

std::string replies_from(const std::string& input) {
  std::string out;
  std::size_t begin = 0;
  while (begin <= input.size()) {
    const std::size_t end = std::min(input.find('\n', begin), input.size());
    std::string line = input.substr(begin, end - begin);
    if (line.starts_with("#DL ")) {
      std::uint8_t sum = 0;
      for (const char c : line) sum ^= static_cast<std::uint8_t>(c);
      char digits[4];
      std::snprintf(digits, sizeof digits, "*%02X", static_cast<unsigned>(sum));
      line += digits;
    }
    out += line + "\n";
    begin = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 20000) return 0;
  const bool compress = (data[0] & 1) != 0;
  const std::size_t chunk = 1 + data[1] % 64;
  const std::string stream = replies_from(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
  FuzzClock clock;
  std::size_t offset = 0;
  std::size_t reads = 0;
  plintera::driver::ScreenDownloadPort port;
  port.write = [](std::string_view) {};
  port.read = [&](std::int32_t ms) {
    if (++reads > 10'000'000) std::abort();  // a wait that never ends
    if (offset >= stream.size()) {
      clock.elapsed += std::chrono::milliseconds(ms);
      return std::string();
    }
    const std::string out = stream.substr(offset, chunk);
    offset += out.size();
    return out;
  };
  port.set_baud = [](std::int32_t) {};
  try {
    plintera::driver::download_screen_file(port, "fuzz.nc", std::string(5000, 'G'), compress, nullptr, clock);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
