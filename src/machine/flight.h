// The diagnostics calls of the machine layer, in one place: stage scopes,
// notes and the program archive. They only observe and never throw. Until the
// serial diagnostics recorder is part of the build they record nothing.
#pragma once

#include <filesystem>
#include <string_view>

namespace plintera::driver::flight {

class Scope {
 public:
  explicit Scope(const char* /*op*/) noexcept {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

inline bool enabled() noexcept { return false; }
inline void note(std::string_view /*key*/, std::string_view /*text*/) noexcept {}
inline void archive_program(const std::filesystem::path& /*path*/) noexcept {}

}  // namespace plintera::driver::flight
