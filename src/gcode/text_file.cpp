/*
 * Reads and atomically replaces the driver's integrity-checked text files and handles their hash
 * trailer. A writer builds the body, calls append_trailer and passes the result to replace. A
 * reader calls read_bounded and then trailer_position, and calls trailer_matches only when that
 * position is not npos, because trailer_matches relies on the 72-byte layout that trailer_position
 * checked.
 */
#include "gcode/text_file.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "gcode/fingerprint.h"
#include "platform/files.h"

namespace plintera::driver::text_file {

namespace {

constexpr std::string_view kTrailerKey = "SHA256 ";

}  // namespace

std::string read_bounded(const std::filesystem::path& path, std::size_t limit, const Messages& messages) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(messages.cannot_open);
  const std::uintmax_t size = std::filesystem::file_size(path);
  if (size > limit) throw std::length_error(messages.too_large);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read fails, and so do bytes left after the measured size (a file that grew after
  // file_size), so the result is exactly the size that was checked against limit.
  if (static_cast<std::size_t>(in.gcount()) != bytes.size() ||
      in.peek() != std::ifstream::traits_type::eof()) {
    throw std::runtime_error(messages.cannot_read);
  }
  return bytes;
}

void replace(const std::filesystem::path& path, std::string_view text, const Messages& messages) {
  try {
    platform::replace_file_atomically(path, text, messages.cannot_replace);
  } catch (const platform::FileReplaceError& e) {
    // Until the temporary file holds the text, nothing was replaced yet.
    if (e.step() == platform::ReplaceStep::create_temporary || e.step() == platform::ReplaceStep::write) {
      throw std::runtime_error(messages.cannot_persist);
    }
    // The file kind's own text, with the operating system's error code.
    throw std::system_error(e.code(), messages.cannot_replace);
  }
}

std::size_t trailer_position(std::string_view text) {
  // rfind takes the last key, so a key inside the body does not count. With a 10-byte body the
  // text is 82 bytes, and the key must start at 10, right after the body's final line feed.
  const std::size_t position = text.rfind(kTrailerKey);
  if (position == std::string_view::npos || position == 0 || text[position - 1] != '\n' ||
      text.size() - position != kTrailerSize || text.back() != '\n') {
    return std::string_view::npos;
  }
  return position;
}

bool trailer_matches(std::string_view text, std::size_t position) {
  const std::string_view digest = text.substr(position + kTrailerKey.size(), 64);
  return digest == fingerprint_job(text.substr(0, position));
}

void append_trailer(std::string& body) {
  const std::string digest = fingerprint_job(body);
  body += kTrailerKey;
  body += digest;
  body += '\n';
}

}  // namespace plintera::driver::text_file
