// The job fingerprint: SHA-256 of a byte string as 64 lower-case hexadecimal
// characters, computed by the driver itself. Stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace plintera::driver {

namespace detail {
struct PortableBlocks {};
}  // namespace detail

// Throws std::length_error "SHA-256 input is too large" above 2^61 - 1 bytes.
std::string fingerprint_job(std::string_view bytes);

// The same fingerprint of bytes that arrive in pieces (a file read block by
// block): update() with each piece in order, then digest() once. Equal to
// fingerprint_job of the pieces joined, however they are cut.
class JobFingerprint {
 public:
  JobFingerprint();
  // Throws std::length_error "SHA-256 input is too large" once the pieces
  // together exceed 2^61 - 1 bytes.
  void update(std::string_view bytes);
  // The 64 hexadecimal characters; the object is spent afterwards.
  std::string digest();

  // Forced onto the portable block function (see below).
  explicit JobFingerprint(detail::PortableBlocks);

 private:
  using Compress = void (*)(std::array<std::uint32_t, 8>&, const unsigned char*, std::size_t);

  Compress compress_;
  std::array<std::uint32_t, 8> state_;
  unsigned char pending_[64];
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

namespace detail {
// fingerprint_job forced onto the portable block function, so the code path
// that processors without SHA instructions take is tested everywhere.
std::string fingerprint_job_portable(std::string_view bytes);
}  // namespace detail

}  // namespace plintera::driver
