#include "controller/gcode_parser.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

bool IsTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Exact powers of ten in single precision.
constexpr float kPowersOfTen[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// Plain decimals ("12.5", "-0.125") with at most seven significant digits:
// the digits and the power of ten are both exact floats, so one division
// gives the correctly rounded value, the same one from_chars returns.
std::optional<float> ReadSimpleDecimal(std::string_view text) {
  std::uint32_t mantissa = 0;
  int digits = 0;
  int fraction_digits = 0;
  bool seen_point = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (mantissa == 0 && c == '0' && !seen_point) continue;  // leading zeros
      if (++digits > 7) return std::nullopt;
      mantissa = mantissa * 10 + static_cast<std::uint32_t>(c - '0');
      if (seen_point) ++fraction_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) return std::nullopt;  // exponent: slow path
  if (fraction_digits > 10) return std::nullopt;
  return static_cast<float>(mantissa) / kPowersOfTen[fraction_digits];
}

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
  // A lone "." (or "." followed by no digit) is no number.
  if (text[i] == '.' && (i + 1 >= text.size() || text[i + 1] < '0' || text[i + 1] > '9')) return std::nullopt;
  std::optional<float> value = ReadSimpleDecimal(text.substr(i));
  if (!value) {
    float parsed = 0.0f;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, parsed, std::chars_format::general);
    if (ec != std::errc() || ptr == first || !std::isfinite(parsed)) return std::nullopt;
    value = parsed;
  }
  return negative ? -*value : *value;
}

}  // namespace

namespace {

std::string_view TrimView(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

// The prepared form of `line`: a view into `line` itself when nothing but
// surrounding blanks goes, else a view of `scratch`, which holds the kept bytes.
std::string_view PrepareView(std::string_view line, std::string& scratch) {
  bool plain = true;
  for (const char c : line) {
    if (c == '(' || c == ';') {
      plain = false;
      break;
    }
  }
  if (plain) return TrimView(line);
  scratch.clear();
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
    if (depth == 0) scratch.push_back(c);
  }
  return TrimView(scratch);
}

// Applies the line rules of Parse to one raw line (without its "\n") and
// hands a kept line to `keep`.
void SelectLine(std::string_view raw, bool skip_empty, bool prepare, std::string& scratch,
                const std::function<void(std::string_view)>& keep) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
  if (skip_empty && raw.empty()) return;
  if (prepare) {
    const std::string_view prepared = PrepareView(raw, scratch);
    if (prepared.empty() || prepared.front() == '%') return;
    keep(prepared);
    return;
  }
  keep(raw);
}

}  // namespace

std::string GCodeParser::PrepareCommand(const std::string& line) {
  std::string scratch;
  return std::string(PrepareView(line, scratch));
}

void GCodeParser::ReadLines(std::istream& input, bool skip_empty, bool prepare,
                            const std::function<void(std::string_view)>& keep) {
  std::string line;
  std::string scratch;
  while (std::getline(input, line)) SelectLine(line, skip_empty, prepare, scratch, keep);
}

void GCodeParser::ReadLines(std::string_view text, bool skip_empty, bool prepare,
                            const std::function<void(std::string_view)>& keep) {
  std::string scratch;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t end = text.find('\n', position);
    if (end == std::string_view::npos) {
      SelectLine(text.substr(position), skip_empty, prepare, scratch, keep);
      return;
    }
    SelectLine(text.substr(position, end - position), skip_empty, prepare, scratch, keep);
    position = end + 1;
  }
}

std::size_t GCodeParser::SourceLine(std::istream& input, bool skip_empty, bool prepare, std::size_t kept,
                                    std::string& text) {
  std::string line;
  std::string scratch;
  std::size_t number = 0;
  std::size_t seen = 0;
  bool found = false;
  while (std::getline(input, line)) {
    ++number;
    SelectLine(line, skip_empty, prepare, scratch, [&](std::string_view) { found = seen++ == kept; });
    if (found) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      text = std::move(line);
      return number;
    }
  }
  text.clear();
  return 0;
}

bool GCodeParser::IsPrepared(std::string_view line) {
  if (!line.empty() && (IsTrimmed(line.front()) || IsTrimmed(line.back()))) return false;
  for (const char c : line) {
    if (c == '(' || c == ';') return false;
  }
  return true;
}

GCodeParseResult GCodeParser::Parse(std::istream& input, bool skip_empty, bool prepare) {
  std::vector<GCodeCommand> commands;
  std::int32_t counter = 1;
  GCodeParseResult result = ParseLines(input, skip_empty, prepare, [&](std::string_view line) {
    GCodeCommand& command = commands.emplace_back();
    command.line = counter++;
    command.command = line;
  });
  result.commands = std::move(commands);
  return result;
}

GCodeParseResult GCodeParser::ParseLines(std::istream& input, bool skip_empty, bool prepare,
                                         const std::function<void(std::string_view)>& keep) {
  GCodeParseResult result;
  bool absolute = true;
  float current_x = 0.0f;
  float current_y = 0.0f;
  std::string upper;
  ReadLines(input, skip_empty, prepare, [&](std::string_view line) {
    upper.resize(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (upper.find("G90") != std::string::npos) {
      absolute = true;
    } else if (upper.find("G91") != std::string::npos) {
      absolute = false;
    }

    const std::string_view view = upper;
    std::optional<float> x_value;
    std::optional<float> y_value;
    if (const auto at = view.find('X'); at != std::string_view::npos)
      x_value = ReadAxisValue(view.substr(at + 1));
    if (const auto at = view.find('Y'); at != std::string_view::npos)
      y_value = ReadAxisValue(view.substr(at + 1));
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

    keep(line);
  });
  return result;
}
