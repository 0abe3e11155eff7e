#include "gateway/batch_analysis.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "controller/gcode_words.h"

namespace plintera::driver::batch {
namespace {

// The white space of the word and bounds grammars (the classic locale's
// isspace).
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// These loops stand in for find_first_not_of and friends, which test every
// character against the whole blank set; the blanks trimmed from lines and
// texts are exactly the white space above.
std::size_t first_non_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}
// Length of `text` without its trailing blanks.
std::size_t trimmed_length(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && is_space(text[n - 1])) --n;
  return n;
}

// Code value comparisons tolerate the rounding of decimal text.
bool is_code(double value, double code) {
  return std::fabs(value - code) < 0.000001;
}

// Decimal text without exponent to double, as std::stod converts it
// (std::out_of_range "stod" when the value is out of range). A number of at
// most 15 significant digits and 22 decimals is an exact integer divided by an
// exact power of ten, which one correctly rounded division converts exactly
// as strtod does; longer numbers take the library's conversion.
double to_double(std::string_view text) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t mantissa = 0;
  int digits = 0;
  int decimals = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      point = true;
      continue;
    }
    if (mantissa != 0 || c != '0') ++digits;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    if (point) ++decimals;
    if (digits > 15 || decimals > 22) return std::stod(std::string(text));
  }
  const double value = static_cast<double>(mantissa) / kPowers[decimals];
  return negative ? -value : value;
}

// End of the word number "[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)" starting at
// `pos`, or npos when none starts there.
std::size_t word_number_end(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  std::size_t i = pos;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  if (i < n && is_digit(text[i])) {
    while (i < n && is_digit(text[i])) ++i;
    if (i < n && text[i] == '.') {
      ++i;
      while (i < n && is_digit(text[i])) ++i;
    }
    return i;
  }
  if (i + 1 < n && text[i] == '.' && is_digit(text[i + 1])) {
    i += 2;
    while (i < n && is_digit(text[i])) ++i;
    return i;
  }
  return std::string_view::npos;
}

void append_words(std::string_view text, std::vector<Word>& out) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (is_letter(text[i])) {
      std::size_t number = i + 1;
      while (number < n && is_space(text[number])) ++number;
      const std::size_t end = word_number_end(text, number);
      if (end != std::string_view::npos) {
        out.push_back(Word{upper(text[i]), to_double(text.substr(number, end - number)), i, end - i});
        i = end;
        continue;
      }
    }
    ++i;
  }
}

// Longest bounds number "[+-]?[0-9]*\.?[0-9]+" starting at `pos`, or npos.
std::size_t bounds_number_end(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  std::size_t i = pos;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < n && is_digit(text[i])) ++i;
  if (i + 1 < n && text[i] == '.' && is_digit(text[i + 1])) {
    i += 2;
    while (i < n && is_digit(text[i])) ++i;
    return i;
  }
  return i > digits ? i : std::string_view::npos;
}

// Matches "\s*N\s+N\s+N\s+N" right after a "Bounds:" at `pos`; the first three
// numbers must end where white space begins, the last is the longest number.
bool match_bounds_numbers(std::string_view text, std::size_t pos, std::string_view (&numbers)[4]) {
  const std::size_t n = text.size();
  std::size_t i = pos;
  while (i < n && is_space(text[i])) ++i;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (i >= n || !is_space(text[i])) return false;
      while (i < n && is_space(text[i])) ++i;
    }
    const std::size_t end = bounds_number_end(text, i);
    if (end == std::string_view::npos) return false;
    if (k < 3 && (end >= n || !is_space(text[end]))) return false;
    numbers[k] = text.substr(i, end - i);
    i = end;
  }
  return true;
}

// The first "Bounds: minX minY maxX maxY" of the line; nullopt when there is
// none or its box is inverted.
std::optional<Bounds> declared_bounds(std::string_view line) {
  constexpr std::string_view kKey = "Bounds:";
  for (std::size_t at = line.find(kKey); at != std::string_view::npos; at = line.find(kKey, at + 1)) {
    std::string_view numbers[4];
    if (!match_bounds_numbers(line, at + kKey.size(), numbers)) continue;
    Bounds box;
    box.min_x = to_double(numbers[0]);
    box.min_y = to_double(numbers[1]);
    box.max_x = to_double(numbers[2]);
    box.max_y = to_double(numbers[3]);
    if (box.valid()) return box;
    return std::nullopt;
  }
  return std::nullopt;
}

// The code part of a line: ';' ends it, '(' to the next ')' is a comment, a
// '(' without a later ')' removes the rest; the result is trimmed.
void code_part(std::string_view line, std::string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t stop = i;
    while (stop < line.size() && line[stop] != ';' && line[stop] != '(') ++stop;
    if (stop == line.size()) stop = std::string_view::npos;
    out.append(line.substr(i, stop == std::string_view::npos ? std::string_view::npos : stop - i));
    if (stop == std::string_view::npos || line[stop] == ';') break;
    const std::size_t close = line.find(')', stop + 1);
    if (close == std::string_view::npos) break;
    i = close + 1;
  }
  out.resize(trimmed_length(out));
  const std::size_t first = first_non_blank(out);
  if (first > 0) out.erase(0, first);
}

// The controller drops blanks and the bytes it ignores anywhere in a line,
// inside a number too: "X1 0" is X10, "M3 0" is M30 and "X- 1" is X-1 to it,
// where the words found here are X1, M3 and none. Relocating or dropping
// such a line would make the merged program run other moves than the file's.
// Returns the issue of a code line the controller reads as other words than
// `words` (every character it keeps must belong, in order, to one of them),
// or of a system command with words the merge would relocate; nothing for a
// line it refuses in every state (such a line does nothing).
std::optional<std::string> reading_message(std::string_view code, const std::vector<Word>& words) {
  const GrblBlock block = GrblBlock::Read(code);
  switch (block.kind()) {
    case GrblLineKind::kEmpty:
      return std::nullopt;
    case GrblLineKind::kSystem:
    case GrblLineKind::kJog:
      if (words.empty()) return std::nullopt;
      return "System commands ($) are not in the supported batch merge subset.";
    case GrblLineKind::kBlock:
      break;
  }
  if (block.refused()) return std::nullopt;
  const std::string& kept = block.text();
  std::size_t at = 0;
  bool same = true;
  for (const Word& word : words) {
    for (const char c : code.substr(word.position, word.length)) {
      if (is_space(c)) continue;
      same = same && at < kept.size() && kept[at] == upper(c);
      ++at;
    }
  }
  if (same && at == kept.size()) return std::nullopt;
  return "Numbers split by blanks or by characters the controller ignores are not in the supported batch "
         "merge subset.";
}

// Applies the line's G90 and G91 words in order to the distance mode.
void apply_distance_mode(const std::vector<Word>& words, bool& relative) {
  for (const Word& word : words) {
    if (word.letter != 'G') continue;
    if (is_code(word.value, 90)) relative = false;
    if (is_code(word.value, 91)) relative = true;
  }
}

// A line counts as a command line when it moves, dwells, or sets a feed,
// speed or machine function.
bool counts_as_row(const std::vector<Word>& words) {
  for (const Word& word : words) {
    switch (word.letter) {
      case 'G':
        if (is_code(word.value, 0) || is_code(word.value, 1) || is_code(word.value, 4)) return true;
        break;
      case 'X':
      case 'Y':
      case 'Z':
      case 'F':
      case 'S':
      case 'M':
        return true;
      default:
        break;
    }
  }
  return false;
}

// The reason a word falls outside the relocatable subset, or nullopt.
std::optional<std::string> subset_message(const Word& word) {
  const double v = word.value;
  if (word.letter == 'G') {
    if (is_code(v, 2) || is_code(v, 3)) {
      return "G2/G3 arc moves are not supported in batch merge. Use linearized G0/G1 toolpaths.";
    }
    for (const double accepted : {0.0, 1.0, 4.0, 17.0, 21.0, 40.0, 54.0, 90.0, 91.0, 94.0}) {
      if (is_code(v, accepted)) return std::nullopt;
    }
    if (is_code(v, 20)) return "G20 inch unit mode is not supported.";
    if (is_code(v, 90.1) || is_code(v, 91.1)) return "Arc center distance mode G90.1/G91.1 is not supported.";
    if (is_code(v, 92)) return "G92 work offset change is not supported.";
    if (is_code(v, 10)) return "G10 coordinate system write is not supported.";
    if (is_code(v, 28) || is_code(v, 30) || is_code(v, 53)) {
      return "Machine coordinate move G28/G30/G53 is not supported.";
    }
    if (v >= 54 && v < 60) return "Work coordinate systems G55-G59 are not supported in batch merge.";
    if (v >= 38 && v < 39) return "Probe command G38.x is not supported in batch merge.";
    return "G" + format(v, 3) + " is not in the supported batch merge subset.";
  }
  if (word.letter == 'M') {
    for (const double accepted : {2.0, 3.0, 4.0, 5.0, 8.0, 9.0, 30.0}) {
      if (is_code(v, accepted)) return std::nullopt;
    }
    return "M" + format(v, 0) + " is not in the supported batch merge subset.";
  }
  return std::nullopt;
}

// M2 and M30 end a program; in any form the word reader gives the same
// code (M02, M030, M2.0).
bool ends_program(const Word& word) {
  return word.letter == 'M' && (is_code(word.value, 2) || is_code(word.value, 30));
}

// Rewrites `line` (whose words are `words`) as its words other than the
// program ends, each as written and one blank apart, and `words` as the
// words of the result. The merged program ends once, after its last item;
// what else such a line holds (a move, a spindle stop) is part of the
// item. Text that formed no word goes with the program ends: where it
// stood next to one, closing the gap could make a word the line never held
// ("X M30 5" would read X5).
void keep_all_but_program_end(std::string& line, std::vector<Word>& words) {
  std::string kept;
  kept.reserve(line.size());
  for (const Word& word : words) {
    if (ends_program(word)) continue;
    if (!kept.empty()) kept.push_back(' ');
    kept.append(line, word.position, word.length);
  }
  line = std::move(kept);
  words.clear();
  append_words(line, words);
}

}  // namespace

namespace detail {

std::size_t write_fixed(char* buffer, std::size_t size, double value, int precision) {
  const auto [end, error] = std::to_chars(buffer, buffer + size, value, std::chars_format::fixed, precision);
  return error == std::errc() ? static_cast<std::size_t>(end - buffer) : 0;
}

}  // namespace detail

void Bounds::add(double x, double y) {
  if (x < min_x) min_x = x;
  if (y < min_y) min_y = y;
  if (x > max_x) max_x = x;
  if (y > max_y) max_y = y;
}

void Bounds::add(const Bounds& other) {
  add(other.min_x, other.min_y);
  add(other.max_x, other.max_y);
}

bool Bounds::valid() const {
  return std::isfinite(min_x) && std::isfinite(min_y) && std::isfinite(max_x) && std::isfinite(max_y) &&
         min_x <= max_x && min_y <= max_y;
}

nlohmann::json Bounds::json() const {
  return nlohmann::json{
      {"minX", min_x}, {"minY", min_y}, {"maxX", max_x}, {"maxY", max_y}, {"valid", valid()}};
}

double num(const nlohmann::json& object, const std::string& key, double fallback) {
  if (!object.is_object()) return fallback;
  const auto member = object.find(key);
  if (member == object.end() || !member->is_number()) return fallback;
  const double value = member->get<double>();
  return std::isfinite(value) ? value : fallback;
}

std::string str(const nlohmann::json& object, const std::string& key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return fallback;
  const std::string& text = member->get_ref<const std::string&>();
  return trim(text).empty() ? fallback : text;
}

std::string trim(std::string_view text) {
  const std::size_t end = trimmed_length(text);
  const std::size_t first = first_non_blank(text.substr(0, end));
  return std::string(text.substr(first, end - first));
}

nlohmann::json issue(const nlohmann::json& file_id, const std::string& code, const std::string& message) {
  return nlohmann::json{{"code", code}, {"fileId", file_id}, {"message", message}};
}

std::string format(double value, int precision) {
  precision = std::max(precision, 0);
  // The largest double has 309 integer digits.
  char small[400];
  if (precision <= 60) return std::string(small, detail::write_fixed(small, sizeof small, value, precision));
  std::string out(static_cast<std::size_t>(precision) + 330, '\0');
  out.resize(detail::write_fixed(out.data(), out.size(), value, precision));
  return out;
}

std::vector<Word> words(std::string_view text) {
  std::vector<Word> out;
  append_words(text, out);
  return out;
}

File analyze(const std::string& file_id, const std::string& file_name, std::string_view text, double start_x,
             double start_y) {
  File file;
  file.file_id = file_id;
  file.file_name = file_name;
  file.text.reserve(text.size());

  std::optional<Bounds> declared;
  // The listed messages; a line with an issue beyond them is only counted,
  // so the analysis holds no more than kMaxListedIssues messages whatever
  // the file holds.
  std::unordered_set<std::string> reported;
  std::size_t unlisted_lines = 0;
  std::size_t first_unlisted = 0;
  std::vector<Word> line_words;
  std::string code;
  bool relative = false;
  bool seen_x = false;
  bool seen_y = false;
  bool any_axis_word = false;
  double x = start_x;
  double y = start_y;
  std::size_t line_number = 0;

  // Lines end at LF, CR LF or a lone CR; nothing after the last end is a line.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    if (end == text.size()) end = std::string_view::npos;
    std::string_view raw;
    if (end == std::string_view::npos) {
      raw = text.substr(pos);
      pos = text.size();
    } else {
      raw = text.substr(pos, end - pos);
      pos = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? end + 2 : end + 1;
    }
    ++line_number;
    const std::string_view line = raw.substr(0, trimmed_length(raw));
    if (line.empty()) continue;
    file.text.append(line);
    file.text.push_back('\n');

    if (const auto box = declared_bounds(line)) declared = box;
    if (line.find("; LightBurn") != std::string_view::npos ||
        line.find("; Start laser mode") != std::string_view::npos) {
      file.laser = true;
    }

    code_part(line, code);
    line_words.clear();
    append_words(code, line_words);
    bool unlisted = false;
    const auto report = [&](const std::string& message) {
      if (reported.count(message) > 0) return;
      if (reported.size() == kMaxListedIssues) {
        unlisted = true;
        return;
      }
      reported.insert(message);
      file.errors.push_back(
          issue(file_id, "UNSUPPORTED_GCODE", "Line " + std::to_string(line_number) + ": " + message));
    };
    if (const auto message = reading_message(code, line_words)) report(*message);
    if (line_words.empty()) {
      if (unlisted && unlisted_lines++ == 0) first_unlisted = line_number;
      continue;
    }

    apply_distance_mode(line_words, relative);
    bool has_x = false;
    bool has_y = false;
    bool has_z = false;
    for (const Word& word : line_words) {
      has_z = has_z || word.letter == 'Z';
      if (word.letter == 'G' && is_code(word.value, 54)) file.uses_g54 = true;
      has_x = has_x || word.letter == 'X';
      has_y = has_y || word.letter == 'Y';
    }
    if (relative && ((has_x && !seen_x) || (has_y && !seen_y))) {
      file.relative_origin = true;
      file.bounds.add(x, y);
    }
    seen_x = seen_x || has_x;
    seen_y = seen_y || has_y;

    for (const Word& word : line_words) {
      if (const auto message = subset_message(word)) report(*message);
    }
    if (unlisted && unlisted_lines++ == 0) first_unlisted = line_number;

    for (const Word& word : line_words) {
      if (word.letter == 'X') x = relative ? x + word.value : word.value;
      if (word.letter == 'Y') y = relative ? y + word.value : word.value;
    }
    if (has_x || has_y) file.bounds.add(x, y);
    file.has_z = file.has_z || has_z;
    any_axis_word = any_axis_word || has_x || has_y || has_z;
    if (counts_as_row(line_words) && file.rows < std::numeric_limits<std::int32_t>::max()) ++file.rows;
  }

  if (unlisted_lines > 0) {
    file.errors.push_back(issue(file_id, "UNSUPPORTED_GCODE",
                                "Line " + std::to_string(first_unlisted) + ": " +
                                    std::to_string(unlisted_lines) +
                                    " more lines hold G-code outside the supported batch merge subset; only "
                                    "the first " +
                                    std::to_string(kMaxListedIssues) + " issues are listed."));
  }
  if (declared) file.bounds.add(*declared);
  if (!file.bounds.valid()) {
    file.errors.push_back(
        issue(file_id, "NO_BOUNDS", "Unable to determine XY bounds for batch G-code file."));
  }
  if (!any_axis_word) {
    file.errors.push_back(
        issue(file_id, "NO_EXECUTABLE_GCODE", "No executable G-code commands found in batch file."));
  }
  return file;
}

namespace detail {

bool transform_into(std::string_view line, double dx, double dy, bool shift, bool& relative, std::string& out,
                    std::vector<Word>& scratch) {
  code_part(line, out);
  scratch.clear();
  append_words(out, scratch);
  if (std::any_of(scratch.begin(), scratch.end(), ends_program)) keep_all_but_program_end(out, scratch);
  if (scratch.empty()) {
    out.clear();
    return false;
  }
  const bool relative_before = relative;
  apply_distance_mode(scratch, relative);
  bool modal_setup = true;
  for (const Word& word : scratch) {
    if (word.letter != 'G' || !(is_code(word.value, 17) || is_code(word.value, 21) ||
                                is_code(word.value, 90) || is_code(word.value, 94))) {
      modal_setup = false;
    }
  }
  if (modal_setup && !relative_before) {
    out.clear();
    return false;
  }
  const bool row = counts_as_row(scratch);
  if (!shift || relative) return row;

  for (auto word = scratch.rbegin(); word != scratch.rend(); ++word) {
    double offset = 0;
    if (word->letter == 'X') offset = dx;
    if (word->letter == 'Y') offset = dy;
    if (offset == 0) continue;
    const std::string_view old_text = std::string_view(out).substr(word->position, word->length);
    const std::size_t point = old_text.find('.');
    const std::size_t decimals = point == std::string_view::npos ? 0 : old_text.size() - point - 1;
    // The letter in its own case and the blanks after it stay.
    std::size_t prefix = 1;
    while (is_space(old_text[prefix])) ++prefix;
    char number[400];
    std::size_t length = 0;
    if (decimals <= 60) {
      length = write_fixed(number, sizeof number, word->value + offset,
                           static_cast<int>(std::max<std::size_t>(decimals, 9)));
    }
    std::string wide;
    const char* text = number;
    if (decimals > 60) {
      wide = format(word->value + offset, static_cast<int>(decimals));
      text = wide.data();
      length = wide.size();
    }
    const char* new_point = static_cast<const char*>(std::memchr(text, '.', length));
    if (new_point != nullptr) {
      const std::size_t point_at = static_cast<std::size_t>(new_point - text);
      while (length - point_at - 1 > decimals && text[length - 1] == '0') --length;
      // A bare trailing point goes, unless a point follows the word: "X10..5"
      // must not become "X15.5", a number the file never held.
      const std::size_t after = word->position + word->length;
      if (text[length - 1] == '.' && !(after < out.size() && out[after] == '.')) --length;
    }
    out.replace(word->position + prefix, word->length - prefix, text, length);
  }
  return row;
}

}  // namespace detail

std::string transform(std::string_view line, double dx, double dy, bool shift, bool& relative) {
  std::string out;
  std::vector<Word> scratch;
  detail::transform_into(line, dx, dy, shift, relative, out, scratch);
  return out;
}

}  // namespace plintera::driver::batch
