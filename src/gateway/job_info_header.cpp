/*
 * Builds the one "; JOB:" comment line for a saved G-code file. job_size reads width and height
 * from the last Bounds comment, and cutting_depth finds the lowest Z of the G1 lines. The job_info
 * readers turn loosely typed configuration members into numbers and text without throwing on their
 * content. build_job_info_header picks cnc or laser mode from the tool diameters, fills one JSON
 * object with these values and dumps it compactly.
 */
#include "gateway/job_info_header.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "controller/machine_configuration.h"

namespace plintera::driver {

namespace {

using nlohmann::json;

constexpr std::string_view kBlanks = " \t\r\n\f\v";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_word_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Half up to 0.01.
double round_hundredths(double value) {
  // Example: 12.125 gives floor(1212.5 + 0.5) = 1213, so 12.13.
  return std::floor(value * 100.0 + 0.5) / 100.0;
}

// Calls `visit` with each line of `text`, split at every byte of `breaks`.
template <typename Visit>
void for_each_line(std::string_view text, std::string_view breaks, Visit visit) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find_first_of(breaks, start);
    // An empty text or a trailing break still gives one last empty line, and "\r\n" split at both
    // bytes gives an empty line between them; callers skip empty lines.
    visit(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// An optional sign, digits with an optional point (a digit on at least one
// side), then optionally an exponent with at least one digit.
bool bounds_token_form(std::string_view token) {
  // Keeps tokens to plain decimal form before ParseDouble sees them. Examples: "-1.5e3", "5." and
  // ".5" pass; ".", "1e" and "0x10" fail.
  std::size_t i = 0;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < token.size() && is_digit(token[i])) ++i, ++digits;
  if (i < token.size() && token[i] == '.') {
    ++i;
    while (i < token.size() && is_digit(token[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < token.size() && is_digit(token[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == token.size();
}

// Width and height from the last "; Bounds: minX minY maxX maxY" comment;
// 0.0 and 0.0 when the last one is unusable or there is none.
std::pair<double, double> job_size(std::string_view gcode) {
  // Each matching comment replaces `bounds`, so the last one decides even when it is malformed.
  bool found = false;
  std::string_view bounds;
  for_each_line(gcode, "\r\n", [&](std::string_view line) {
    line = job_info::trim(line);
    // A byte order mark is dropped from the line so that a file's first line still matches.
    if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      line = job_info::trim(line.substr(kByteOrderMark.size()));
    }
    if (line.empty() || line.front() != ';') return;
    const std::string_view comment = job_info::trim(line.substr(1));
    if (comment.size() < 6) return;
    std::string word(comment.substr(0, 6));
    std::transform(word.begin(), word.end(), word.begin(), lower);
    // The match ignores case, and "boundsx" is refused; "; BOUNDS : ..." still matches because the
    // colon is checked after trimming.
    if (word != "bounds" || (comment.size() > 6 && is_word_char(comment[6]))) return;
    found = true;
    bounds = job_info::trim(comment.substr(6));
  });
  if (!found || bounds.empty() || bounds.front() != ':') return {0.0, 0.0};

  double values[4];
  std::size_t count = 0;
  std::string_view rest = bounds.substr(1);
  while (true) {
    const std::size_t start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    double value = 0;
    // A fifth token fails here before it could be stored past the end of values.
    if (count == 4 || !bounds_token_form(token) || !ParseDouble(token, value) || !std::isfinite(value)) {
      return {0.0, 0.0};
    }
    values[count++] = value;
  }
  // Example: "; Bounds: 0 0 120.456 80" gives 120.46 by 80.0; an inverted box gives 0.0 by 0.0.
  if (count != 4 || values[2] < values[0] || values[3] < values[1]) return {0.0, 0.0};
  return {round_hundredths(values[2] - values[0]), round_hundredths(values[3] - values[1])};
}

// The lowest Z (never above 0) of the lines that begin with "G1": the first
// "Z" of a line that follows a non-word character and is followed by an
// optional "-" and digits, with an optional fraction.
double cutting_depth(std::string_view gcode) {
  // Starting at 0 keeps a job with only positive Z at a depth of 0.
  double z = 0.0;
  for_each_line(gcode, "\n", [&](std::string_view line) {
    line = job_info::trim(line);
    if (line.substr(0, 2) != "G1") return;
    for (std::size_t at = line.find('Z', 1); at != std::string_view::npos; at = line.find('Z', at + 1)) {
      // Skips a Z inside a word; line[at - 1] always exists because the search starts at 1.
      if (is_word_char(line[at - 1])) continue;
      std::size_t i = at + 1;
      if (i < line.size() && line[i] == '-') ++i;
      const std::size_t digits = i;
      while (i < line.size() && is_digit(line[i])) ++i;
      if (i == digits) continue;
      // A point counts only with a digit after it, so "Z-2." reads as -2.
      if (i + 1 < line.size() && line[i] == '.' && is_digit(line[i + 1])) {
        i += 1;
        while (i < line.size() && is_digit(line[i])) ++i;
      }
      double value = 0;
      if (ParseDouble(line.substr(at + 1, i - at - 1), value)) z = std::min(z, value);
      // Only the first qualifying Z of a line is tried. Example: "G1 X5 Z-1.25" makes z = min(0,
      // -1.25) = -1.25.
      return;
    }
  });
  return z;
}

}  // namespace

namespace job_info {

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

const json& field(const json& value, std::string_view key) {
  static const json null_value;
  if (!value.is_object()) return null_value;
  const auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

double number(const json& value, double fallback) {
  double result = fallback;
  if (value.is_number()) {
    result = value.get<double>();
  } else if (value.is_string()) {
    // Blanks around a numeric string are allowed: " 3.175 " reads as 3.175.
    if (!ParseDouble(trim(value.get_ref<const std::string&>()), result)) return fallback;
  } else {
    return fallback;
  }
  return std::isfinite(result) ? result : fallback;
}

std::string text(const json& value, std::string_view key) {
  const json& member = field(value, key);
  if (member.is_string()) return member.get<std::string>();
  // Example: 6 gives "6" and true gives "true"; null, arrays and objects give empty text.
  if (member.is_boolean() || member.is_number()) return member.dump();
  return {};
}

}  // namespace job_info

std::string build_job_info_header(std::string_view gcode, const json& config, int tool, const json& laser) {
  using job_info::field;
  using job_info::number;
  using job_info::text;
  // Numeric strings count too: a diameter of "3.175" selects cnc.
  const bool cnc =
      number(field(config, "firstToolDiameter"), 0) > 0 || number(field(config, "secondToolDiameter"), 0) > 0;
  const auto [width, height] = job_size(gcode);

  json header = json::object();
  header["mode"] = cnc ? "cnc" : "laser";
  header["x"] = width;
  header["y"] = height;
  if (std::string material = text(config, "material"); !material.empty())
    header["material"] = std::move(material);

  if (cnc) {
    // The depth is stored as a positive value: a deepest Z of -1.25 gives 1.25.
    header["z"] = round_hundredths(std::fabs(cutting_depth(gcode)));
    std::string name = text(config, tool == 2 ? "secondToolName" : "firstToolName");
    // Only the first tool falls back to the "tool" member.
    if (name.empty() && tool != 2) name = text(config, "tool");
    const double diameter = number(field(config, tool == 2 ? "secondToolDiameter" : "firstToolDiameter"), 0);
    if (!name.empty()) {
      header["tool"] = std::move(name);
    } else if (diameter > 0) {
      // Example: a diameter of 3.175 with no name gives "3.175mm".
      header["tool"] = json(diameter).dump() + "mm";
    }
    // Clamping keeps the int32 cast defined: 1e12 becomes 2147483647, and 12000.7 becomes 12000.
    const double spindle = std::clamp(number(field(config, "spindleSpeed"), 0), -2147483648.0, 2147483647.0);
    header["spindle_speed"] = static_cast<std::int32_t>(spindle);
    header["feed_rate"] = number(field(config, "feedRate"), 0);
    header["z_feed_rate"] = number(field(config, "zFeedRate"), 0);
    header["depth_per_pass"] = number(field(config, "depthPerPass"), 0);
  } else if (laser.is_object()) {
    // The laser members are written last, so one named like mode, x, y or material replaces it.
    for (const auto& [key, value] : laser.items()) header[key] = value;
  } else {
    header["parameter_mode"] = "unknown";
  }
  // Indent -1 keeps the output on one line; invalid UTF-8 is replaced instead of making dump
  // throw.
  return "; JOB:" + header.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace plintera::driver
