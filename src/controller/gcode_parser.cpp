#include "controller/gcode_parser.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The number right after an axis letter: leading white space, then the
// longest decimal floating-point prefix, read in single precision. Parsing
// never depends on the process locale.
std::optional<float> ReadAxisValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Only digits or a decimal point may start the number itself; this keeps
  // "inf", "nan" and a second sign out.
  if (i >= text.size() || !((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) {
    return std::nullopt;
  }
  float value = 0.0f;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc() || ptr == first || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::string GCodeParser::PrepareCommand(const std::string& line) {
  std::string kept;
  kept.reserve(line.size());
  int depth = 0;
  for (const char c : line) {
    if (c == ';' && depth == 0) break;
    if (c == '(') {
      ++depth;
      continue;
    }
    if (c == ')' && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) kept.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && IsTrimmed(kept[begin])) ++begin;
  while (end > begin && IsTrimmed(kept[end - 1])) --end;
  return kept.substr(begin, end - begin);
}

GCodeParseResult GCodeParser::Parse(std::istream& input, bool skip_empty, bool prepare) {
  GCodeParseResult result;
  bool absolute = true;
  float current_x = 0.0f;
  float current_y = 0.0f;
  std::int32_t counter = 1;
  std::string line;
  std::string upper;
  while (std::getline(input, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
    line.erase(0, lead);
    if (skip_empty && line.empty()) continue;
    if (prepare) {
      line = PrepareCommand(line);
      if (line.empty() || line.front() == '%') continue;
    }

    upper = line;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper.find("G90") != std::string::npos) {
      absolute = true;
    } else if (upper.find("G91") != std::string::npos) {
      absolute = false;
    }

    const std::string_view view = upper;
    std::optional<float> x_value;
    std::optional<float> y_value;
    if (const auto at = view.find('X'); at != std::string_view::npos) x_value = ReadAxisValue(view.substr(at + 1));
    if (const auto at = view.find('Y'); at != std::string_view::npos) y_value = ReadAxisValue(view.substr(at + 1));
    if (x_value || y_value) {
      const float new_x = x_value ? (absolute ? *x_value : current_x + *x_value) : current_x;
      const float new_y = y_value ? (absolute ? *y_value : current_y + *y_value) : current_y;
      if (new_x < result.min_x) result.min_x = new_x;
      if (new_x > result.max_x) result.max_x = new_x;
      if (new_y < result.min_y) result.min_y = new_y;
      if (new_y > result.max_y) result.max_y = new_y;
      result.has_bounds = true;
      current_x = new_x;
      current_y = new_y;
    }

    GCodeCommand command;
    command.line = counter++;
    command.command = line;
    result.commands.push_back(std::move(command));
  }
  return result;
}
