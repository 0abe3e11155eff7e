/*
 * Locale-independent reading and writing of numbers for G-code and level-map text, built on
 * std::from_chars and std::to_chars. The scan_ functions take the position by reference, skip
 * whitespace first and advance the position past what they read, so callers chain them and then
 * test only_blanks_after. write_fixed6 prints six-decimal fixed text, with an integer fast path.
 * read_words splits an upper-cased G-code line into letter-number words.
 */
#include "gcode/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace plintera::driver::number_text {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

void append_chars(std::string& out, double value, std::chars_format format, int precision) {
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
  out.append(buffer, result.ptr);
}

// Extent of a decimal real at text[pos]: digits, optional fraction, optional
// exponent (only when digits follow it). Returns the end, or pos when no digit.
std::size_t real_extent(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  bool digits = false;
  while (i < text.size() && is_digit(text[i])) ++i, digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, digits = true;
  }
  if (!digits) return pos;
  // The exponent counts only when digits follow it; in "1e+" the extent ends before 'e'.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && is_digit(text[j])) {
      while (j < text.size() && is_digit(text[j])) ++j;
      i = j;
    }
  }
  return i;
}

void skip_space(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
}

}  // namespace

bool is_space(char c) {
  // Space plus ASCII 9 to 13: tab, newline, vertical tab, form feed, carriage return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

void append_real17(std::string& out, double value) {
  append_chars(out, value, std::chars_format::general, 17);
}

void append_fixed6(std::string& out, double value) {
  char buffer[400];
  out.append(buffer, write_fixed6(buffer, buffer + sizeof buffer, value));
}

char* write_fixed6(char* first, char* last, double value) {
  // Fast path: value * 1e6 is one correctly rounded product, within half a
  // unit in the last place of the exact one; unless that leaves the product
  // near a rounding tie, rounding it to an integer gives exactly the digits
  // that %.6f prints. Everything else goes the exact, slower way.
  const double scaled = value * 1e6;
  // Below 1e15, rounded fits a uint64 exactly and the integer part has at most 9 digits.
  if (std::fabs(scaled) < 1e15) {
    const double floor = std::floor(scaled);
    // A relative error bound on the product; the tiny absolute term keeps slop nonzero at zero.
    // E.g. 0.0000005 scales to about 0.5, falls inside slop and takes the exact path.
    const double slop = std::fabs(scaled) * 4.5e-16 + 1e-300;
    // 32 bytes hold the sign, up to 9 integer digits, the point and 6 decimals.
    if (std::fabs(scaled - floor - 0.5) > slop && last - first >= 32) {
      // Taken from value, so -0.0 and small negatives print "-0.000000".
      const bool negative = std::signbit(value);
      // Rounds the magnitude: scaled -2.7 has floor -3, -2.7 - (-3) = 0.3, so the result is -3 and
      // prints "-0.000003".
      const double rounded = scaled - floor > 0.5 ? floor + 1 : floor;
      auto units = static_cast<std::uint64_t>(std::fabs(rounded));
      char* p = first;
      if (negative) *p++ = '-';
      p = std::to_chars(p, last, units / 1000000).ptr;
      *p++ = '.';
      // The fraction is filled from the right with zero padding, e.g. 1234567 units print
      // "1.234567" and 5 print "0.000005".
      units %= 1000000;
      for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<char>('0' + units % 10);
        units /= 10;
      }
      return p + 6;
    }
  }
  // The exact path matches printf's %.6f digits.
  return std::to_chars(first, last, value, std::chars_format::fixed, 6).ptr;
}

bool scan_unsigned(std::string_view text, std::size_t& pos, std::uint64_t& value) {
  skip_space(text, pos);
  // One '+' is skipped; a '-' then fails in from_chars for an unsigned type.
  if (pos < text.size() && text[pos] == '+') ++pos;
  const char* first = text.data() + pos;
  const auto result = std::from_chars(first, text.data() + text.size(), value);
  if (result.ec != std::errc()) return false;
  pos += static_cast<std::size_t>(result.ptr - first);
  return true;
}

bool scan_int(std::string_view text, std::size_t& pos, int& value) {
  skip_space(text, pos);
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    // "+-5" is refused, while "-5" reaches from_chars and is accepted.
    if (pos < text.size() && text[pos] == '-') return false;
  }
  const char* first = text.data() + pos;
  const auto result = std::from_chars(first, text.data() + text.size(), value);
  if (result.ec != std::errc()) return false;
  pos += static_cast<std::size_t>(result.ptr - first);
  return true;
}

bool scan_real(std::string_view text, std::size_t& pos, double& value) {
  skip_space(text, pos);
  const std::size_t sign = pos;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  const std::size_t end = real_extent(text, pos);
  if (end == pos) return false;
  // from_chars takes no "+"; the extent above already excludes inf, nan and hex.
  const std::size_t start = text[sign] == '+' ? sign + 1 : sign;
  const auto result = std::from_chars(text.data() + start, text.data() + end, value);
  // Overflow such as "1e400" gives result_out_of_range and returns false.
  if (result.ec != std::errc() || result.ptr != text.data() + end || !std::isfinite(value)) return false;
  pos = end;
  return true;
}

bool only_blanks_after(std::string_view text, std::size_t pos) {
  skip_space(text, pos);
  return pos == text.size();
}

WordError read_words(std::string_view line, bool tabs_are_blanks, double limit, WordList& out) {
  out.count = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || (tabs_are_blanks && c == '\t')) {
      ++i;
      continue;
    }
    // A word must start with an upper-case letter; '*' or a lower-case letter gives token.
    if (c < 'A' || c > 'Z') return WordError::token;
    std::size_t start = ++i;
    while (i < line.size() && (is_digit(line[i]) || line[i] == '+' || line[i] == '-' || line[i] == '.')) ++i;
    if (start < i && line[start] == '+') {
      ++start;
      // One leading '+' is dropped, and a second sign after it, as in "X+-1", is refused.
      if (start < i && (line[start] == '+' || line[start] == '-')) return WordError::repeated_sign;
    }
    // A letter with no number, as in "X Y1", is invalid.
    if (start == i) return WordError::invalid_number;
    double value = 0;
    const auto result =
        std::from_chars(line.data() + start, line.data() + i, value, std::chars_format::fixed);
    // "1-2" fails because from_chars stops before the '-'; fixed format also rejects exponents.
    if (result.ec != std::errc() || result.ptr != line.data() + i || !std::isfinite(value) ||
        std::fabs(value) > limit) {
      return WordError::invalid_number;
    }
    // A word beyond the list's capacity returns too_many; the words already stored remain in out.
    if (out.count == out.words.size()) return WordError::too_many;
    out.words[out.count++] = Word{c, value};
  }
  return WordError::none;
}

}  // namespace plintera::driver::number_text
