// The bracket pre-scan that bounds untrusted JSON before it is parsed:
// counts "[" "{" and "]" "}" outside strings (a backslash inside a string
// skips the next byte). Brackets are counted, not matched; the parser
// checks the grammar afterwards. Stateless and thread-safe.
#pragma once

#include <string_view>

namespace plintera::driver {

enum class JsonScreen {
  ok,           // ended outside a string at depth 0
  too_deep,     // some bracket opened beyond the depth limit
  unbalanced,   // a closing bracket at depth 0
  open_at_end,  // ended inside a string or with brackets still open
};

// Stops at the first too_deep or unbalanced bracket.
JsonScreen screen_json_brackets(std::string_view text, int max_depth);

}  // namespace plintera::driver
