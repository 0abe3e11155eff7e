// Standard base64 (RFC 4648, section 4: alphabet A-Z a-z 0-9 + /, "="
// padding, no line breaks). Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plintera::platform {

// 4 * ceil(n / 3) characters.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict and canonical: the length is a multiple of 4, every character is in
// the alphabet, "=" appears only as one or two final characters, and the bits
// the padding leaves over are zero (so each byte string has exactly one
// accepted text). Anything else gives nullopt; no whitespace is skipped.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace plintera::platform
