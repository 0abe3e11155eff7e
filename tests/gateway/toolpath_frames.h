// Helpers of the toolpath input tests: a browser frame of a toolpath input,
// and the text of the exception a call throws.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace plintera::testing {

// [kind][metadata length, big-endian][metadata][payload].
inline std::string toolpath_frame(int kind, const std::string& metadata, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>((metadata.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(metadata.size() & 0xFF));
  return out + metadata + payload;
}

// The exception's text, or the empty text when the call returns.
inline std::string what_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace plintera::testing
