/*
 * Encodes bytes as standard base64 and decodes such text strictly, using a 64-character alphabet
 * and a 256-entry reverse table built at compile time. Encoding packs each three bytes into a
 * 24-bit group and writes it as four 6-bit digits, then handles a final one or two bytes. Decoding
 * checks the length, counts the trailing padding, rebuilds each group from its digits and rejects
 * any character outside the alphabet.
 */
#include "platform/base64.h"

#include <array>

namespace plintera::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Every byte not in the alphabet, '=' included, maps to kInvalid (0xFF), which no 6-bit value can
// equal.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) {
    entry = kInvalid;
  }
  for (std::uint8_t i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
  return table;
}

constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The text starts as all '=', so the padding of a short last group needs no writes: 4 bytes give
  // (4+2)/3*4 = 8 characters, and the last two stay '='.
  std::string text((bytes.size() + 2) / 3 * 4, '=');
  std::size_t in = 0;
  std::size_t out = 0;
  for (; in + 3 <= bytes.size(); in += 3, out += 4) {
    const std::uint32_t group =
        (std::uint32_t{bytes[in]} << 16) | (std::uint32_t{bytes[in + 1]} << 8) | bytes[in + 2];
    text[out] = kAlphabet[group >> 18];
    text[out + 1] = kAlphabet[(group >> 12) & 0x3F];
    text[out + 2] = kAlphabet[(group >> 6) & 0x3F];
    text[out + 3] = kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - in;
  if (rest > 0) {
    // With one byte left the second byte counts as zero; for example 0x4D gives group 0x4D0000 and
    // digits 19 and 16.
    const std::uint32_t group =
        (std::uint32_t{bytes[in]} << 16) | (rest == 2 ? std::uint32_t{bytes[in + 1]} << 8 : 0);
    text[out] = kAlphabet[group >> 18];
    text[out + 1] = kAlphabet[(group >> 12) & 0x3F];
    if (rest == 2) {
      text[out + 2] = kAlphabet[(group >> 6) & 0x3F];
    }
  }
  return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // Padding is counted only at the end; an '=' anywhere else is invalid in kDecode and fails the
    // digit check below.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t in = 0; in < text.size(); in += 4) {
    const bool last = in + 4 == text.size();
    // Only the final group may be short; its padded positions shift in zero bits, so the group
    // still fills 24 bits.
    const std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint8_t value = 0;
      if (i < digits) {
        value = kDecode[static_cast<unsigned char>(text[in + i])];
        if (value == kInvalid) {
          return std::nullopt;
        }
      }
      group = (group << 6) | value;
    }
    // Two digits give one byte, three give two, four give three.
    bytes += static_cast<char>(group >> 16);
    if (digits >= 3) {
      bytes += static_cast<char>((group >> 8) & 0xFF);
    }
    if (digits == 4) {
      bytes += static_cast<char>(group & 0xFF);
    }
    // Canonical form: the bits below the last whole byte must be zero.
    if ((digits == 2 && (group & 0xFFFF) != 0) || (digits == 3 && (group & 0xFF) != 0)) {
      return std::nullopt;
    }
  }
  return bytes;
}

}  // namespace plintera::platform
