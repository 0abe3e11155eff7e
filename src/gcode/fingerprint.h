// The job fingerprint: SHA-256 of a byte string as 64 lower-case hexadecimal
// characters, computed by the driver itself. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace plintera::driver {

// Throws std::length_error "SHA-256 input is too large" above 2^61 - 1 bytes.
std::string fingerprint_job(std::string_view bytes);

namespace detail {
// fingerprint_job forced onto the portable block function, so the code path
// that processors without SHA instructions take is tested everywhere.
std::string fingerprint_job_portable(std::string_view bytes);
}  // namespace detail

}  // namespace plintera::driver
