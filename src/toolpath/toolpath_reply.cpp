/*
 * Turns a service reply into a JSON object only after checks on size, bracket depth and balance,
 * NUL bytes and duplicate keys. Every refusal throws std::runtime_error. The same file provides
 * the UTF-8, message and trace id checks that the job code applies to replies and outputs.
 */
#include "toolpath/toolpath_reply.h"

#include <array>
#include <set>
#include <stdexcept>

#include "platform/console.h"
#include "service/json_screen.h"

namespace plintera::driver::toolpath {

namespace {

// Shared by the prescan and the parser callback; the key array below holds one more slot than
// this.
constexpr int kMaxDepth = 24;
constexpr std::size_t kMessageLimit = 2048;

// Depth and bracket balance outside strings, so that a hostile reply is
// refused before the library builds any value from it.
void prescan(std::string_view text) {
  switch (screen_json_brackets(text, kMaxDepth)) {
    case JsonScreen::ok:
      return;
    case JsonScreen::too_deep:
      throw std::runtime_error("Toolpath JSON nesting exceeds limit");
    case JsonScreen::unbalanced:
    case JsonScreen::open_at_end:
      break;
  }
  throw std::runtime_error("Malformed toolpath JSON");
}

}  // namespace

nlohmann::json parse_json(std::string_view text) {
  if (text.empty() || text.size() > kJsonReplyLimit) {
    throw std::runtime_error("Toolpath JSON response is empty or too large");
  }
  prescan(text);
  // The parser takes a NUL byte for the end of the text; JSON holds none
  // (inside strings it is escaped), so one means trailing text.
  bool bad = text.find('\0') != std::string_view::npos;
  // One set of seen keys per nesting level; an object's start clears the set for the level its
  // keys are reported at, so sibling objects do not share keys.
  std::array<std::set<std::string>, kMaxDepth + 1> keys;
  const nlohmann::json::parser_callback_t check = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    if (depth > kMaxDepth) {
      bad = true;
      return false;
    }
    if (event == nlohmann::json::parse_event_t::object_start) {
      // The guard keeps the index inside the array of kMaxDepth + 1 sets.
      if (depth < kMaxDepth) keys[static_cast<std::size_t>(depth) + 1].clear();
    } else if (event == nlohmann::json::parse_event_t::key) {
      // For example, {"a":1,"a":2} marks the reply as bad.
      if (!keys[static_cast<std::size_t>(depth)].insert(parsed.get<std::string>()).second) bad = true;
    }
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value, which is not an object, so it
  // gets the same refusal as a duplicate.
  nlohmann::json result = nlohmann::json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (bad || !result.is_object()) {
    throw std::runtime_error("Toolpath JSON must be an object without duplicate fields");
  }
  return result;
}

// An absent message gives an empty string; a non-string value, or a text over 2048 bytes or not in
// UTF-8, throws.
std::string message_value(const nlohmann::json& reply) {
  if (!reply.is_object()) return {};
  const auto found = reply.find("message");
  if (found == reply.end()) return {};
  if (!found->is_string()) throw std::runtime_error("Toolpath response message is invalid");
  const auto& text = found->get_ref<const std::string&>();
  if (text.size() > kMessageLimit || !valid_utf8(text)) {
    throw std::runtime_error("Toolpath response message exceeds limit or is invalid UTF-8");
  }
  return text;
}

bool valid_utf8(std::string_view text) {
  return text.find('\0') == std::string_view::npos && platform::valid_utf8(text);
}

// An empty id is accepted; any other id must be exactly 32 lowercase hex characters.
bool valid_trace_id(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace plintera::driver::toolpath
