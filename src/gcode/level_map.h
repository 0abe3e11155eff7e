// A measured grid of surface heights with bilinear interpolation, and its
// integrity-checked text file ("PLINTERA_LEVEL_MAP 1" ... "SHA256 <digest>").
// A LevelMap is immutable after construction and may be read from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace plintera::driver {

class LevelMap {
 public:
  // Takes over `heights` (row-major, rows x columns). Throws
  // std::invalid_argument "Level map must be a finite complete rectangular
  // grid" unless 2 <= rows, columns <= 4096, at most 1,000,000 points, every
  // value finite, both steps positive and large enough to move the minimum.
  LevelMap(std::size_t rows, std::size_t columns, double min_x, double min_y, double step_x, double step_y,
           std::vector<double> heights);

  // Bilinear height at (x, y); the edges belong to the map. Throws
  // std::out_of_range outside it and std::overflow_error on a non-finite result.
  double height(double x, double y) const;

  double x_max() const { return min_x_ + step_x_ * static_cast<double>(columns_ - 1); }
  double y_max() const { return min_y_ + step_y_ * static_cast<double>(rows_ - 1); }

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return columns_; }
  double min_x() const { return min_x_; }
  double min_y() const { return min_y_; }
  double step_x() const { return step_x_; }
  double step_y() const { return step_y_; }
  const std::vector<double>& heights() const { return heights_; }

 private:
  std::size_t rows_;
  std::size_t columns_;
  double min_x_;
  double min_y_;
  double step_x_;
  double step_y_;
  std::vector<double> heights_;
};

// The file text of `map`, trailer included.
std::string encode_level_map(const LevelMap& map);
// The map in a file text; throws std::invalid_argument with the first failed
// check's message (size, integrity, version, grid, heights, extra fields).
LevelMap decode_level_map(const std::string& text);
// Replaces `path` atomically; on failure the old file stays and no temporary
// file is left (std::system_error "Cannot replace level map").
void save_level_map(const std::filesystem::path& path, const LevelMap& map);
// Reads at most 32 MiB and decodes it.
LevelMap load_level_map(const std::filesystem::path& path);

}  // namespace plintera::driver
