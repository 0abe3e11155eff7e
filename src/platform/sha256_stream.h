// Incremental SHA-256 (FIPS 180-4) over the platform's digest service. One
// object hashes one message; it is not thread-safe and is neither copied nor
// moved. Every step reports failure by returning false and never throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace plintera::platform {

class Sha256Stream {
 public:
  Sha256Stream();  // ready() is false when the algorithm cannot be set up
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  bool ready() const { return context_ != nullptr; }
  // Feeds bytes; false when not ready or the digest service refused them.
  bool update(const void* data, std::size_t size);
  // Finishes into 32 bytes; allowed once. False when not ready or refused.
  bool finish(std::array<std::uint8_t, 32>& digest);

 private:
  void* context_ = nullptr;
};

}  // namespace plintera::platform
