/*
 * Hand-written ASCII scanners. number_end finds where a decimal number ends without converting it,
 * number_value converts a span it accepted with std::from_chars, and leading_number chains the two
 * after skipping blanks, raising std::stod's exception types. Case folding touches only 'a' to
 * 'z', so the prefix test and upper_ascii leave every other byte as it is.
 */
#include "checkpoint/checkpoint_scan.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace plintera::driver::checkpoint {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::size_t digits_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos;
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::size_t number_end(std::string_view text, std::size_t pos, bool exponent) {
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  std::size_t end = digits_end(text, pos);
  if (end > pos) {
    // A dot with no fraction digits after it still belongs to the number: in "12." the end falls
    // after the dot.
    if (end < text.size() && text[end] == '.') end = digits_end(text, end + 1);
  } else if (pos < text.size() && text[pos] == '.') {
    end = digits_end(text, pos + 1);
    // A lone "." or "-." has no digits at all, so it is not a number.
    if (end == pos + 1) return std::string_view::npos;
  } else {
    return std::string_view::npos;
  }
  if (exponent && end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    std::size_t e = end + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    const std::size_t e_end = digits_end(text, e);
    // An exponent letter without digits is left out: for "2e+" the end stays at 1, before the 'e'.
    if (e_end > e) end = e_end;
  }
  return end;
}

double number_value(std::string_view number) {
  // std::from_chars rejects a leading '+', which number_end accepts, so the sign is dropped first.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) throw std::out_of_range("stod");
  if (ec != std::errc() || ptr != number.data() + number.size()) throw std::invalid_argument("stod");
  return value;
}

double leading_number(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  const std::size_t end = number_end(text, pos, true);
  if (end == std::string_view::npos) throw std::invalid_argument("stod");
  return number_value(text.substr(pos, end - pos));
}

bool has_prefix_at(std::string_view text, std::size_t pos, std::string_view prefix) {
  // The length test is a subtraction, done only once pos is known to be in range, so pos plus the
  // prefix length cannot overflow.
  if (pos > text.size() || text.size() - pos < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (upper(text[pos + i]) != upper(prefix[i])) return false;
  }
  return true;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

}  // namespace plintera::driver::checkpoint
