// Digests and secure random bytes from the system's cryptographic library.
// Stateless and thread-safe. The job fingerprint keeps its own SHA-256
// (gcode/fingerprint.h); these serve protocol needs and tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace plintera::platform {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Throw std::runtime_error "SHA-1 computation failed" / "SHA-256 computation
// failed" when the library refuses.
Sha1Digest sha1(std::string_view bytes);
Sha256Digest sha256(std::string_view bytes);

// Incremental SHA-256 for inputs read in blocks (large files). One object
// hashes one message; not thread-safe, neither copied nor moved. Every step
// reports failure by returning false and never throws.
class Sha256Stream {
 public:
  Sha256Stream();  // ready() is false when the algorithm cannot be set up
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  bool ready() const { return context_ != nullptr; }
  // Feeds bytes; false when not ready or the library refused them.
  bool update(std::string_view bytes);
  // Finishes into `digest`; allowed once. False when not ready or refused.
  bool finish(Sha256Digest& digest);

 private:
  void* context_ = nullptr;
};

// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Fills `out` from the library's generator, falling back to getrandom(2).
// Throws std::runtime_error "Secure random generation failed" when both fail;
// callers put their own message on it.
void random_bytes(std::span<std::uint8_t> out);
std::string random_bytes(std::size_t count);

}  // namespace plintera::platform
