// Scanners for controller replies and G-code words, written by hand so that
// their cost stays linear in the length of a line, however long it is.
// Internal to the checkpoint subsystem; stateless and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plintera::driver::checkpoint {

using Xyz = std::array<double, 3>;

// A decimal number at `pos`: optional sign, digits with an optional fraction
// (or a fraction alone), and, when `exponent`, an optional exponent that is
// taken only when digits follow its letter. Returns the end of the number or
// npos. Does not convert.
std::size_t number_end(std::string_view text, std::size_t pos, bool exponent);

// The value of a number that number_end accepted. A value beyond the range of
// a double throws std::out_of_range "stod".
double number_value(std::string_view number);

// Like std::stod: leading blanks skipped, the longest number prefix read;
// std::invalid_argument "stod" when none, std::out_of_range "stod" when too
// large.
double leading_number(std::string_view text);

// Case-insensitive ASCII prefix test of `text` at `pos`.
bool has_prefix_at(std::string_view text, std::size_t pos, std::string_view prefix);

std::string upper_ascii(std::string_view text);

}  // namespace plintera::driver::checkpoint
