// The prepared-program form that every sender uses: single printable lines,
// each shorter than the receive window, without comments, surrounding blanks
// or realtime bytes. Both functions are stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plintera::driver {

// The GRBL receive-buffer size that every caller passes as `window`.
inline constexpr std::size_t kGrblReceiveWindow = 127;

// Prepares the text of a G-code file (an initial UTF-8 byte-order mark is
// dropped) and validates the result. Throws std::invalid_argument with one of
// validate_program's messages.
std::vector<std::string> normalize_gcode(std::string_view text, std::size_t window);

// Checks the text of a G-code file as normalize_gcode does, with the same
// refusals in the same order, without keeping the prepared lines: for a
// caller that only needs to know that the text can be sent.
void validate_gcode(std::string_view text, std::size_t window);

// Returns normally when `program` is a valid prepared program for `window`;
// throws std::invalid_argument otherwise. Never changes `program`.
void validate_program(const std::vector<std::string>& program, std::size_t window);

}  // namespace plintera::driver
