#include "service/json_screen.h"

namespace plintera::driver {

JsonScreen screen_json_brackets(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte never ends the string; a final backslash leaves it open
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return JsonScreen::too_deep;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return JsonScreen::unbalanced;
      --depth;
    }
  }
  return (in_string || depth != 0) ? JsonScreen::open_at_end : JsonScreen::ok;
}

}  // namespace plintera::driver
