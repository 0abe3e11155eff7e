// File plumbing shared by the driver's own integrity-checked text files (level
// maps, checkpoint text files). Internal to src/gcode; stateless apart from the
// atomic counter of temporary names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace plintera::driver::text_file {

// Messages of one file kind.
struct Messages {
  const char* cannot_open;     // std::runtime_error
  const char* too_large;       // std::length_error
  const char* cannot_read;     // std::runtime_error
  const char* cannot_replace;  // std::system_error
  const char* cannot_persist;  // std::runtime_error: the temporary file could not be written
};

// Reads the whole file: at most `limit` bytes, checked against the file
// system's size before reading; a short read or bytes past that size fail.
std::string read_bounded(const std::filesystem::path& path, std::size_t limit, const Messages& messages);

// Replaces `path` with `text` atomically: readers see the old file or the new
// one. Any failure throws std::system_error with its error code and
// `messages.cannot_replace`, leaves the old file untouched and no temporary.
void replace(const std::filesystem::path& path, std::string_view text, const Messages& messages);

// The integrity trailer "SHA256 " + 64 hex digits + "\n" (72 bytes) of a text:
// the position of its "SHA256 " when the last one stands right after a line
// feed, exactly 72 bytes before the end, and the text ends in a line feed;
// std::string_view::npos otherwise.
std::size_t trailer_position(std::string_view text);

// True when the trailer at `position` holds the fingerprint of every byte
// before it, byte for byte (lower-case only).
bool trailer_matches(std::string_view text, std::size_t position);

// "SHA256 " + fingerprint of `body` + "\n", appended to `body`.
void append_trailer(std::string& body);

inline constexpr std::size_t kTrailerSize = 72;

}  // namespace plintera::driver::text_file
