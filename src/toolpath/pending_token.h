// Stand-in for the account-token syntax check until it is available to this
// folder: 1 to 8,192 bytes of printable ASCII, not all blanks. Replaced by
// valid_auth_token when the service folder provides it.
#pragma once

#include <algorithm>
#include <string_view>

namespace plintera::driver::toolpath {

inline bool token_syntax_ok(std::string_view token) {
  return !token.empty() && token.size() <= 8192 &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }) &&
         token.find_first_not_of(' ') != std::string_view::npos;
}

}  // namespace plintera::driver::toolpath
