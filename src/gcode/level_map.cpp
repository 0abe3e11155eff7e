/*
 * Builds, interpolates, writes and reads the level map. The constructor validates the grid shape
 * and values. height blends the four corners of the cell that contains the point. encode_level_map
 * writes a magic line, the grid size, the frame, the point count and every height, followed by the
 * text_file trailer. decode_level_map checks the size and the trailer before it parses, and it
 * builds the result through the constructor, so a decoded map meets the same rules as one built in
 * code. save_level_map and load_level_map wrap these with text_file's replace and bounded read.
 */
#include "gcode/level_map.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "gcode/number_text.h"
#include "gcode/text_file.h"

namespace plintera::driver {

namespace {

// At most 4096 per side, 1,000,000 points and 32 MiB of file text.
constexpr std::size_t kMaxSide = 4096;
constexpr std::size_t kMaxPoints = 1000000;
constexpr std::size_t kMaxFileBytes = 33554432;
constexpr std::string_view kMagic = "PLINTERA_LEVEL_MAP 1";

constexpr text_file::Messages kFileMessages{"Cannot open level map", "Level map is too large",
                                            "Cannot read complete level map", "Cannot replace level map",
                                            "Cannot persist level-map temporary file"};

bool valid_grid(std::size_t rows, std::size_t columns) {
  // Divides instead of multiplying, so a huge size cannot overflow; e.g. 4096 x 4096 fails because
  // 4096 > 1000000 / 4096 = 244.
  return rows >= 2 && rows <= kMaxSide && columns >= 2 && columns <= kMaxSide && rows <= kMaxPoints / columns;
}

[[noreturn]] void refuse(const char* message) {
  throw std::invalid_argument(message);
}

}  // namespace

LevelMap::LevelMap(std::size_t rows, std::size_t columns, double min_x, double min_y, double step_x,
                   double step_y, std::vector<double> heights)
    : rows_(rows),
      columns_(columns),
      min_x_(min_x),
      min_y_(min_y),
      step_x_(step_x),
      step_y_(step_y),
      heights_(std::move(heights)) {
  // The x_max/y_max checks catch a step times (count - 1) that overflows. min + step > min rejects
  // steps too small to change min, e.g. min_x 1e20 with step 1.
  const bool valid =
      valid_grid(rows, columns) && heights_.size() == rows * columns &&
      std::all_of(heights_.begin(), heights_.end(), [](double h) { return std::isfinite(h); }) &&
      std::isfinite(min_x) && std::isfinite(min_y) && std::isfinite(step_x) && std::isfinite(step_y) &&
      step_x > 0 && step_y > 0 && std::isfinite(x_max()) && std::isfinite(y_max()) &&
      min_x + step_x > min_x && min_y + step_y > min_y;
  if (!valid) refuse("Level map must be a finite complete rectangular grid");
}

double LevelMap::height(double x, double y) const {
  if (!std::isfinite(x) || !std::isfinite(y) || x < min_x_ || x > x_max() || y < min_y_ || y > y_max()) {
    throw std::out_of_range("Cutting coordinate lies outside the measured level map");
  }
  const double u = (x - min_x_) / step_x_;
  const double v = (y - min_y_) / step_y_;
  // The point is clamped to the last cell, so x == x_max gets fx = 1. E.g. 3 columns, step 10, x =
  // 20: u = 2, c = min(2, 1) = 1, fx = 1, and the result comes from column 2 only.
  const std::size_t c = std::min(static_cast<std::size_t>(std::floor(u)), columns_ - 2);
  const std::size_t r = std::min(static_cast<std::size_t>(std::floor(v)), rows_ - 2);
  const double fx = u - static_cast<double>(c);
  const double fy = v - static_cast<double>(r);
  const double* row0 = heights_.data() + r * columns_;
  const double* row1 = row0 + columns_;
  const double result =
      (row0[c + 1] * fx + row0[c] * (1 - fx)) * (1 - fy) + (row1[c + 1] * fx + row1[c] * (1 - fx)) * fy;
  // Finite heights near the double limit can still produce a non-finite sum.
  if (!std::isfinite(result)) throw std::overflow_error("Level-map interpolation overflow");
  return result;
}

std::string encode_level_map(const LevelMap& map) {
  std::string text;
  // Assumes about 25 bytes per height line.
  text.reserve(64 + map.heights().size() * 25 + text_file::kTrailerSize);
  text += kMagic;
  text += '\n';
  text += std::to_string(map.rows()) + ' ' + std::to_string(map.columns()) + '\n';
  const double frame[] = {map.min_x(), map.min_y(), map.step_x(), map.step_y()};
  for (std::size_t i = 0; i < 4; ++i) {
    // 17 significant digits let decode recover each double exactly.
    number_text::append_real17(text, frame[i]);
    text += i < 3 ? ' ' : '\n';
  }
  text += std::to_string(map.heights().size()) + '\n';
  for (const double h : map.heights()) {
    number_text::append_real17(text, h);
    text += '\n';
  }
  text_file::append_trailer(text);
  return text;
}

LevelMap decode_level_map(const std::string& text) {
  // The size is checked before the trailer search, bounding the work on hostile input.
  if (text.size() < text_file::kTrailerSize || text.size() > kMaxFileBytes)
    refuse("Level-map file size is invalid");
  const std::size_t trailer = text_file::trailer_position(text);
  if (trailer == std::string::npos || !text_file::trailer_matches(text, trailer)) {
    refuse("Level-map integrity check failed");
  }
  // Only text before the trailer is parsed.
  const std::string_view body = std::string_view(text).substr(0, trailer);
  const std::size_t first_line_end = body.find('\n');
  if (first_line_end == std::string_view::npos || body.substr(0, first_line_end) != kMagic) {
    refuse("Unsupported level-map version");
  }
  std::size_t pos = first_line_end + 1;
  std::uint64_t rows = 0, columns = 0, count = 0;
  double min_x = 0, min_y = 0, step_x = 0, step_y = 0;
  const bool header_read =
      number_text::scan_unsigned(body, pos, rows) && number_text::scan_unsigned(body, pos, columns) &&
      number_text::scan_real(body, pos, min_x) && number_text::scan_real(body, pos, min_y) &&
      number_text::scan_real(body, pos, step_x) && number_text::scan_real(body, pos, step_y) &&
      number_text::scan_unsigned(body, pos, count);
  // valid_grid runs first, so rows * columns cannot overflow in the count comparison.
  if (!header_read || !valid_grid(rows, columns) || count != rows * columns) {
    refuse("Incomplete or oversized level-map grid");
  }
  // The allocation is bounded by the point limit checked above.
  std::vector<double> heights(count);
  for (double& h : heights) {
    if (!number_text::scan_real(body, pos, h)) refuse("Missing or non-finite level-map height");
  }
  // Any non-blank text after the last height is refused.
  if (!number_text::only_blanks_after(body, pos)) refuse("Unexpected level-map fields");
  // The constructor applies the remaining checks: finite, positive, large-enough steps.
  return LevelMap(rows, columns, min_x, min_y, step_x, step_y, std::move(heights));
}

void save_level_map(const std::filesystem::path& path, const LevelMap& map) {
  text_file::replace(path, encode_level_map(map), kFileMessages);
}

LevelMap load_level_map(const std::filesystem::path& path) {
  return decode_level_map(text_file::read_bounded(path, kMaxFileBytes, kFileMessages));
}

}  // namespace plintera::driver
