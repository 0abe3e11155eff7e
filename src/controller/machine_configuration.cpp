/*
 * Checks and converts GRBL setting lines ("$<number>=<value>") and whole configuration texts.
 * ParseGrblSettingLine reads one line. ParseGrblConfigurationText uses it on every non-comment
 * line of a text, and BuildGrblConfigurationText uses it to turn a "$$" reply into an export with
 * a header. Before values are written, ValidateGrblSettings checks each one through
 * ValidateGrblSettingValue, which uses the kSettings table and ParseDouble.
 * BuildGrblSettingWriteLine then produces the line that is sent.
 */
#include "controller/machine_configuration.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "platform/local_time.h"

namespace {

// The settings the controller knows; boolean ones accept only 0 or 1.
struct KnownSetting {
  int number;
  bool boolean;
};
// A setting number missing from this table is still accepted for writing. Only the character and
// length checks apply to it, not the number checks.
constexpr KnownSetting kSettings[] = {
    {0, false},   {1, false},   {2, false},   {3, false},   {4, true},    {5, true},    {6, true},
    {10, false},  {11, false},  {12, false},  {13, true},   {20, true},   {21, true},   {22, true},
    {23, false},  {24, false},  {25, false},  {26, false},  {27, false},  {30, false},  {31, false},
    {32, true},   {100, false}, {101, false}, {102, false}, {110, false}, {111, false}, {112, false},
    {120, false}, {121, false}, {122, false}, {130, false}, {131, false}, {132, false},
};
// Makes an edit to the table that changes its length fail at compile time.
static_assert(std::size(kSettings) == 34);

// GRBL's receive buffer holds 127 bytes, the line feed included.
constexpr std::size_t kMaxSettingLine = 126;

constexpr const char* kInvalidCharacter = "Value is empty or contains an invalid character";
constexpr const char* kNotANumber = "Value must be a non-negative number";
constexpr const char* kNotBoolean = "Boolean settings accept only 0 or 1";
constexpr const char* kTooLong = "Value is too long for a GRBL setting line";

// Linear search over the 34 entries; nullptr means the number is unknown.
const KnownSetting* FindSetting(int number) {
  for (const auto& setting : kSettings)
    if (setting.number == number) return &setting;
  return nullptr;
}

bool IsTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Strips the same six blank bytes as isspace in the C locale, from both ends; for example "
// $1=5\r" becomes "$1=5".
std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The firmware acts on realtime bytes ("?", "!", "~", 0x18, 0x80 and above)
// wherever they appear, and a CR or LF would split the line; only printable
// ASCII and tabs may travel inside a setting line.
bool IsLineSafe(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\t') return true;
    return b >= 0x20 && b <= 0x7E && b != '?' && b != '!' && b != '~';
  });
}

}  // namespace

// Reads the whole text as strtod would (optional sign, decimal or "0x"
// hexadecimal), independently of the locale; false when something is left
// over or the value is out of range, as strtod's ERANGE.
bool ParseDouble(std::string_view text, double& value) {
  const char* first = text.data();
  const char* const last = first + text.size();
  bool negative = false;
  // from_chars accepts no leading '+' and no sign after "0x", so the sign is taken off here and
  // applied at the end.
  if (first != last && (*first == '+' || *first == '-')) negative = *first++ == '-';
  // Rejects a lone sign and doubled signs such as "+-1" or "--1".
  if (first == last || *first == '+' || *first == '-') return false;
  auto format = std::chars_format::general;
  // Needs at least one byte after the prefix. A bare "0x" falls through to the general format,
  // which stops after the "0", so the leftover "x" makes it fail.
  if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
    first += 2;
    format = std::chars_format::hex;
    // Without this check, "0x-1" would parse as a negative hexadecimal number.
    if (*first == '-') return false;  // from_chars would take a sign here
  }
  const auto result = std::from_chars(first, last, value, format);
  if (result.ec != std::errc{} || result.ptr != last) return false;
  // A nonzero result smaller than DBL_MIN is subnormal; it is treated as underflow and rejected,
  // the way strtod reports ERANGE.
  if (value != 0.0 && std::isfinite(value) && std::fabs(value) < DBL_MIN) return false;
  // Worked example: "-0x1p4" sets negative, parses "1p4" as hexadecimal 16 and returns -16.
  if (negative) value = -value;
  return true;
}

bool ParseGrblSettingLine(const std::string& line, GrblMachineSetting& setting) {
  const std::string t = Trim(line);
  // "$1=" (3 bytes) is too short; "$1=5" is the shortest line accepted.
  if (t.size() <= 3 || t[0] != '$') return false;
  const std::size_t equals = t.find('=');
  // equals == 1 means "$=" with no digits between the two signs.
  if (equals == std::string::npos || equals == 1) return false;
  if (!std::all_of(t.begin() + 1, t.begin() + static_cast<std::ptrdiff_t>(equals), IsDigit)) return false;

  std::string value = Trim(t.substr(equals + 1));
  const std::size_t blank = value.find_first_of(" \t");
  // The value is cut at the first blank only when a comment follows it. "500 ; max" becomes "500",
  // but "1 2" stays "1 2" and is kept whole.
  if (blank != std::string::npos) {
    const std::string rest = Trim(value.substr(blank));
    if (!rest.empty() && (rest[0] == '#' || rest[0] == '(' || rest[0] == ';')) value.resize(blank);
  }
  if (value.empty()) return false;

  std::int32_t number = 0;
  // Leading zeros are allowed, so "$010=1" gives number 10. A number too large for 32 bits fails
  // here, and the setting is left untouched.
  const auto result = std::from_chars(t.data() + 1, t.data() + equals, number);
  if (result.ec != std::errc{} || result.ptr != t.data() + equals) return false;
  setting.number = number;
  setting.value = std::move(value);
  return true;
}

bool ValidateGrblSettingValue(int number, const std::string& value, std::string& message) {
  message.clear();
  const std::string v = Trim(value);
  // The value is written as given, so the bytes trimmed away count too.
  if (v.empty() || v.find('=') != std::string::npos || !IsLineSafe(value)) {
    message = kInvalidCharacter;
    return false;
  }
  // Counts '$', the digits, '=' and the value exactly as it will be sent. For $110 with "500.0"
  // that is 1+3+1+5 = 10 bytes, well under 126.
  if (1 + std::to_string(number).size() + 1 + value.size() > kMaxSettingLine) {
    message = kTooLong;
    return false;
  }
  const KnownSetting* known = FindSetting(number);
  if (known == nullptr) return true;
  double parsed = 0.0;
  // from_chars also parses "inf" and "nan"; the isfinite check rejects them.
  if (!ParseDouble(v, parsed) || !std::isfinite(parsed) || parsed < 0.0) {
    message = kNotANumber;
    return false;
  }
  // A boolean setting must be exactly "0" or "1", so "1.0" or " 1" fails even though it is
  // numeric.
  if (known->boolean && v != "0" && v != "1") {
    message = kNotBoolean;
    return false;
  }
  return true;
}

bool ValidateGrblSettings(const std::vector<GrblMachineSetting>& settings, std::string& message) {
  message.clear();
  std::string reason;
  for (const auto& setting : settings) {
    if (!ValidateGrblSettingValue(setting.number, setting.value, reason)) {
      message = "$" + std::to_string(setting.number) + ": " + reason;
      return false;
    }
  }
  return true;
}

std::string BuildGrblSettingWriteLine(const GrblMachineSetting& setting) {
  return "$" + std::to_string(setting.number) + "=" + setting.value + "\n";
}

bool IsGrblSettingWriteLine(const std::string& line) {
  return line.size() > 3 && line[0] == '$' && line.find('=') != std::string::npos;
}

bool ParseGrblConfigurationText(const std::string& text, std::vector<GrblMachineSetting>& settings,
                                std::string& message) {
  settings.clear();
  message.clear();
  std::unordered_set<std::int32_t> seen;
  std::size_t line_number = 0;
  std::size_t begin = 0;
  // The <= lets the text after the last '\n' count as a line too. If the text ends with '\n', that
  // last piece is empty and is skipped.
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    ++line_number;
    const std::string t = Trim(text.substr(begin, end - begin));
    begin = end + 1;
    // Only '#' and ';' start a comment line. A line starting with "(" falls through to the setting
    // parser and is rejected.
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    GrblMachineSetting setting;
    if (!ParseGrblSettingLine(t, setting)) {
      message = "Invalid GRBL setting at line " + std::to_string(line_number);
      return false;
    }
    // Numbers are compared after parsing, so "$10=1" and "$010=2" count as the same setting.
    if (!seen.insert(setting.number).second) {
      message = "Duplicate GRBL setting $" + std::to_string(setting.number);
      return false;
    }
    settings.push_back(std::move(setting));
  }
  if (settings.empty()) {
    message = "No GRBL settings found";
    return false;
  }
  // Sorting happens only after every line has been checked, so on failure `settings` keeps the
  // file's order.
  std::stable_sort(settings.begin(), settings.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });
  return true;
}

std::string BuildGrblConfigurationText(const std::vector<std::string>& reply_lines, const std::string& port,
                                       int baud_rate, std::chrono::system_clock::time_point exported) {
  std::string body;
  for (const auto& line : reply_lines) {
    GrblMachineSetting setting;
    // Each kept line is rebuilt from the parsed parts. Blanks around the line and trailing
    // comments are dropped, and other reply lines such as "ok" are left out.
    if (ParseGrblSettingLine(line, setting))
      body += "$" + std::to_string(setting.number) + "=" + setting.value + "\n";
  }
  if (body.empty()) return {};
  return "# Ostvale Control GRBL machine configuration\n"
         "# Exported: " +
         plintera::platform::local_time_text(exported, "%Y-%m-%d %H:%M:%S") +
         "\n"
         "# Port: " +
         port + "\n# Baudrate: " + std::to_string(baud_rate) + "\n\n" + body;
}
