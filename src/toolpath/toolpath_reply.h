// Bounded reading of toolpath service replies. Stateless and thread-safe;
// every refusal is a std::runtime_error with a fixed message and nothing of
// a refused reply is used.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace plintera::driver::toolpath {

inline constexpr std::size_t kJsonReplyLimit = 262144;

// A JSON object of 1 to 262,144 bytes, nested at most 24 deep, with no key
// repeated inside one object. Size and nesting are screened in one pass
// before anything is parsed.
nlohmann::json parse_json(std::string_view text);

// The reply's "message" (a string of at most 2,048 bytes of valid UTF-8), or
// "" when there is none.
std::string message_value(const nlohmann::json& reply);

// Well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF) without NUL bytes; the empty text is valid.
bool valid_utf8(std::string_view text);

// Empty or exactly 32 characters "0"-"9", "a"-"f".
bool valid_trace_id(std::string_view text);

}  // namespace plintera::driver::toolpath
