// The screen download protocol: hands one file to a machine's screen
// controller over its serial line and returns the name the screen saved it
// under. The start command goes out at 115200 baud; both ends then switch to
// 1,500,000 baud for a speed check, the name, the file in numbered 2048-byte
// blocks (CRC-32, escaped) under an 8192-byte window of unacknowledged frame
// bytes, and a finish command with the whole file's CRC-32.
//
// The protocol reaches the port only through ScreenDownloadPort, so it knows
// nothing of the device. Everything the screen sends is untrusted: every wait
// has a deadline and every reply a size limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace plintera::driver {

inline constexpr std::int32_t kScreenNormalBaud = 115200;
inline constexpr std::int32_t kScreenDownloadBaud = 1500000;

// The open port as three callables, all called on the transfer's thread.
struct ScreenDownloadPort {
  // Writes every byte or throws.
  std::function<void(std::string_view bytes)> write;
  // Whatever bytes have arrived (any number); empty when nothing arrived
  // within `timeout_ms`.
  std::function<std::string(std::int32_t timeout_ms)> read;
  // Changes the line speed of the open port.
  std::function<void(std::int32_t baud)> set_baud;
};

// Percentage of acknowledged blocks, 0 to 100; called on the caller's thread.
using ScreenProgress = std::function<void(int percent)>;

// Transfers `content` under `name` and returns the saved name from the
// screen's confirmation. The port must be open at 115200 baud. Blocks until
// the screen confirms or the transfer fails; `progress` may be empty.
// `compress` sends the file as raw deflate.
// Throws std::invalid_argument "Invalid screen filename" (empty, or holding
// CR, LF, '#' or NUL) and "File too large" (4 GiB or more) before any
// traffic; std::runtime_error for every protocol failure; whatever the port
// callables throw passes through. From the switch to 1,500,000 baud on,
// every failure first sets the port back to 115200.
std::string download_screen_file(ScreenDownloadPort port, std::string_view name, std::string_view content,
                                 bool compress, const ScreenProgress& progress);

// The same, with every deadline and the settle after the speed switch read
// from `clock` (tests drive time-outs by hand through a clock that the port's
// read callable advances).
std::string download_screen_file(ScreenDownloadPort port, std::string_view name, std::string_view content,
                                 bool compress, const ScreenProgress& progress,
                                 const plintera::platform::Clock& clock);

// True when `text` is non-empty, all ASCII digits and fits in 64 bits; the
// value is then in `value`.
bool decimal(std::string_view text, std::uint64_t& value);

}  // namespace plintera::driver
