// Raw deflate and CRC-32 from the system's zlib. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plintera::platform {

// Raw deflate (no zlib or gzip header, no trailer): level 6, window bits -15,
// memory level 8, default strategy, the whole input in one pass. Throws
// std::runtime_error "Cannot initialize screen download compression" when the
// library refuses to start and "Screen compression failed" when it reports an
// error while compressing.
std::string deflate_raw(std::string_view bytes);

// Inflates a raw deflate stream. Throws std::runtime_error "Invalid deflate
// stream" for a damaged or unfinished stream, for bytes after its end, and
// when the output would exceed `max_output` bytes.
std::string inflate_raw(std::string_view bytes, std::size_t max_output);

// The standard CRC-32 (zlib's crc32), continued from `crc` (0 to start).
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace plintera::platform
