/*
 * Checks LevelMap, a rectangular grid of measured heights stored row by row from (min_x, min_y)
 * with fixed steps, and its signed text file. height interpolates between the four surrounding
 * points and refuses points off the grid; the constructor refuses grids that are too small, too
 * large or not finite. The text holds a version line, the row and column counts, the origin and
 * steps, the height count and the heights, then a 72-byte SHA256 trailer. Decoding checks size,
 * trailer, digest, version, grid and heights in that order.
 */
#include "gcode/level_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <system_error>

#include "gcode/fingerprint.h"
#include "gcode/refusal.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using testing::refusal;

constexpr const char* kIntegrity = "Level-map integrity check failed";
constexpr const char* kGrid = "Incomplete or oversized level-map grid";

LevelMap square() {
  // Heights 0 and 1 lie on row Y0, and 2 and 3 on row Y10.
  return LevelMap(2, 2, 0, 0, 10, 10, {0, 1, 2, 3});
}

// Appends a correct trailer, so tampered bodies reach the checks after it.
std::string signed_text(const std::string& body) {
  return body + "SHA256 " + fingerprint_job(body) + "\n";
}

std::string body_of(const std::string& text) {
  return text.substr(0, text.size() - 72);
}

TEST(LevelMap, HeightTable) {
  const LevelMap map = square();
  const struct {
    double x, y, height;
  } cases[] = {{5, 5, 1.5}, {10, 10, 3}, {0, 10, 2}, {0, 0, 0}, {10, 0, 1}, {2.5, 0, 0.25}, {0, 7.5, 1.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_DOUBLE_EQ(map.height(c.x, c.y), c.height);
  }
  // A point on the last grid line of a larger map uses the last cell.
  const LevelMap wide(2, 3, -5, 1, 5, 2, {0, 10, 20, 0, 10, 40});
  EXPECT_DOUBLE_EQ(wide.height(5, 3), 40);
  EXPECT_DOUBLE_EQ(wide.height(2.5, 2), 20);
  EXPECT_DOUBLE_EQ(wide.x_max(), 5);
  EXPECT_DOUBLE_EQ(wide.y_max(), 3);

  const double nan = std::nan("");
  // Even 0.000001 past an edge is refused, and NaN or infinity counts as outside.
  const double outside[][2] = {{10.000001, 0}, {-0.000001, 0}, {0, 10.000001},
                               {0, -1},        {nan, 0},       {0, INFINITY}};
  for (const auto& p : outside) {
    EXPECT_EQ(refusal<std::out_of_range>([&] { map.height(p[0], p[1]); }),
              "Cutting coordinate lies outside the measured level map");
  }
}

TEST(LevelMap, ConstructorRefusesInvalidGrids) {
  const double inf = INFINITY;
  // At least two rows and two columns, at most 4096 columns and 1000000 points. 1e20 + 1 equals
  // 1e20 as a double, so the grid lines would coincide, and two steps of 1e308 overflow to
  // infinity.
  const struct {
    const char* name;
    std::size_t rows, columns;
    double min_x, min_y, step_x, step_y;
    std::size_t heights;
  } cases[] = {
      {"one row", 1, 2, 0, 0, 1, 1, 2},
      {"one column", 2, 1, 0, 0, 1, 1, 2},
      {"too many columns", 2, 4097, 0, 0, 1, 1, 2 * 4097},
      {"too many points", 1000, 1001, 0, 0, 1, 1, 1000 * 1001},
      {"short heights", 2, 2, 0, 0, 1, 1, 3},
      {"zero step", 2, 2, 0, 0, 0, 1, 4},
      {"negative step", 2, 2, 0, 0, 1, -1, 4},
      {"infinite min", 2, 2, inf, 0, 1, 1, 4},
      {"step lost in min", 2, 2, 1e20, 0, 1, 1, 4},
      {"extent overflows", 2, 3, 0, 0, 1e308, 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal<std::invalid_argument>([&] {
                LevelMap(c.rows, c.columns, c.min_x, c.min_y, c.step_x, c.step_y,
                         std::vector<double>(c.heights));
              }),
              "Level map must be a finite complete rectangular grid");
  }
  EXPECT_EQ(refusal<std::invalid_argument>([] {
              LevelMap(2, 2, 0, 0, 1, 1, {0, 0, std::nan(""), 0});
            }),
            "Level map must be a finite complete rectangular grid");
  // 1000 by 1000 is exactly the point limit and is accepted.
  EXPECT_NO_THROW(LevelMap(1000, 1000, 0, 0, 1, 1, std::vector<double>(1000000)));
}

TEST(LevelMapFile, GoldenTextAndExactRoundTrip) {
  // These values need 17 significant digits, and 5e-324 is the smallest subnormal double, so an
  // exact round trip shows no digits are lost.
  const LevelMap map(2, 2, 0.1, -2.5, 1e-05, 100, {0, 1.0000000000000001e-05, -3.25, 5e-324});
  const std::string body =
      "PLINTERA_LEVEL_MAP 1\n"
      "2 2\n"
      "0.10000000000000001 -2.5 1.0000000000000001e-05 100\n"
      "4\n"
      "0\n"
      "1.0000000000000001e-05\n"
      "-3.25\n"
      "4.9406564584124654e-324\n";
  const std::string text = encode_level_map(map);
  EXPECT_EQ(text, signed_text(body));
  // The trailer is "SHA256 ", 64 digits and a line feed.
  EXPECT_EQ(text.size() - body.size(), 72u);

  const LevelMap back = decode_level_map(text);
  EXPECT_EQ(back.rows(), 2u);
  EXPECT_EQ(back.columns(), 2u);
  EXPECT_EQ(back.min_x(), map.min_x());
  EXPECT_EQ(back.min_y(), map.min_y());
  EXPECT_EQ(back.step_x(), map.step_x());
  EXPECT_EQ(back.step_y(), map.step_y());
  EXPECT_EQ(back.heights(), map.heights());

  // Any white space may separate the values after the first line.
  const LevelMap spaced =
      decode_level_map(signed_text("PLINTERA_LEVEL_MAP 1\n\t2\n2 0 0\r\n10 10 4 0 1\n\n 2 +3\n\n\n"));
  EXPECT_EQ(spaced.heights(), (std::vector<double>{0, 1, 2, 3}));
}

TEST(LevelMapFile, DecodeRefusalsInOrder) {
  const std::string good = encode_level_map(square());
  const std::string body = body_of(good);
  std::string changed_byte = good;
  // Index 25 is the first byte of the origin line (21 bytes of version line plus "2 2\n").
  // Changing '0' to '3' still parses, so only the digest catches it.
  changed_byte[25] = '3';
  std::string upper_digest = good;
  for (std::size_t i = good.size() - 65; i < good.size() - 1; ++i) {
    upper_digest[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_digest[i])));
  }
  // Signs a grid under a correct version line, so each case reaches the grid and height checks.
  const auto with_grid = [](const std::string& grid) { return signed_text("PLINTERA_LEVEL_MAP 1\n" + grid); };
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"71 bytes", std::string(71, 'x'), "Level-map file size is invalid"},
      {"over 32 MiB", std::string(33554433, '\n'), "Level-map file size is invalid"},
      {"no trailer", std::string(80, '\n'), kIntegrity},
      {"trailer at start", good.substr(good.size() - 72), kIntegrity},
      {"no line feed at end", good.substr(0, good.size() - 1) + " ", kIntegrity},
      {"byte after trailer", good + "\n", kIntegrity},
      {"trailer not after line feed", body.substr(0, body.size() - 1) + good.substr(good.size() - 72),
       kIntegrity},
      {"changed byte", changed_byte, kIntegrity},
      {"upper-case digest", upper_digest, kIntegrity},
      {"carriage return in version line",
       signed_text("PLINTERA_LEVEL_MAP 1\r\n2 2\n0 0 1 1\n4\n0\n0\n0\n0\n"), "Unsupported level-map version"},
      {"version 2", signed_text("PLINTERA_LEVEL_MAP 2\n2 2\n0 0 1 1\n4\n0\n0\n0\n0\n"),
       "Unsupported level-map version"},
      {"blank after version", signed_text("PLINTERA_LEVEL_MAP 1 \n2 2\n0 0 1 1\n4\n0\n0\n0\n0\n"),
       "Unsupported level-map version"},
      {"rows 1", with_grid("1 2\n0 0 1 1\n2\n0\n0\n"), kGrid},
      {"columns 4097", with_grid("2 4097\n0 0 1 1\n8194\n"), kGrid},
      {"too many points", with_grid("1000 1001\n0 0 1 1\n1001000\n"), kGrid},
      {"count mismatch", with_grid("2 2\n0 0 1 1\n5\n0\n0\n0\n0\n"), kGrid},
      {"negative rows", with_grid("-2 2\n0 0 1 1\n4\n0\n0\n0\n0\n"), kGrid},
      {"missing step", with_grid("2 2\n0 0 1\n"), kGrid},
      {"infinite min", with_grid("2 2\ninf 0 1 1\n4\n0\n0\n0\n0\n"), kGrid},
      {"fractional rows", with_grid("2.5 2\n0 0 1 1\n4\n0\n0\n0\n0\n"), kGrid},
      {"missing height", with_grid("2 2\n0 0 1 1\n4\n0\n0\n0\n"), "Missing or non-finite level-map height"},
      {"nan height", with_grid("2 2\n0 0 1 1\n4\n0\n0\nnan\n0\n"), "Missing or non-finite level-map height"},
      {"overflowing height", with_grid("2 2\n0 0 1 1\n4\n0\n0\n1e400\n0\n"),
       "Missing or non-finite level-map height"},
      {"extra zero", with_grid("2 2\n0 0 1 1\n4\n0\n0\n0\n0\n0\n"), "Unexpected level-map fields"},
      {"extra text on a height", with_grid("2 2\n0 0 1 1\n4\n0\n0\n0\n0abc\n"),
       "Unexpected level-map fields"},
      {"zero step", with_grid("2 2\n0 0 0 1\n4\n0\n0\n0\n0\n"),
       "Level map must be a finite complete rectangular grid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal<std::invalid_argument>([&] { decode_level_map(c.text); }), c.message);
  }
  // Blank lines after the last height are accepted as white space.
  EXPECT_NO_THROW(decode_level_map(with_grid("2 2\n0 0 1 1\n4\n0\n0\n0\n0\n\n\n")));
}

using plintera::testing::TempFolder;

class LevelMapFiles : public ::testing::Test {
 protected:
  TempFolder folder;
};

TEST_F(LevelMapFiles, SaveReplacesAndLoadReadsBack) {
  const auto path = folder.path() / "surface.map";
  TempFolder::write(path, "old");
  save_level_map(path, square());
  // The old content is fully replaced by the encoding.
  EXPECT_EQ(TempFolder::read(path), encode_level_map(square()));
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"surface.map"}));
  EXPECT_EQ(load_level_map(path).heights(), square().heights());
}

TEST_F(LevelMapFiles, FailedSaveLeavesOldFileAndNoTemporary) {
  // The target is a non-empty folder: the replacement cannot happen.
  const auto path = folder.path() / "surface.map";
  std::filesystem::create_directories(path / "inside");
  try {
    save_level_map(path, square());
    FAIL() << "saved";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot replace level map", 0), 0u) << e.what();
    // The error carries a nonzero system error code.
    EXPECT_NE(e.code().value(), 0);
  }
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"surface.map"}));
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
}

TEST_F(LevelMapFiles, TemporaryFileThatCannotBeCreatedIsReportedAsSuch) {
  // The folder of the target does not exist: the temporary file cannot be
  // opened, which is a failure to persist, not a failed replacement.
  const auto path = folder.path() / "missing" / "surface.map";
  EXPECT_EQ(refusal<std::runtime_error>([&] { save_level_map(path, square()); }),
            "Cannot persist level-map temporary file");
  EXPECT_TRUE(folder.entries().empty());
}

TEST_F(LevelMapFiles, LoadRefusals) {
  EXPECT_EQ(refusal<std::runtime_error>([&] { load_level_map(folder.path() / "missing.map"); }),
            "Cannot open level map");
  const auto large = folder.path() / "large.map";
  TempFolder::write(large, std::string(33554433, '\n'));
  // Loading refuses an oversize file with a length_error before decoding; a 71-byte file reaches
  // decode and fails its size check.
  EXPECT_EQ(refusal<std::length_error>([&] { load_level_map(large); }), "Level map is too large");
  const auto small = folder.path() / "small.map";
  TempFolder::write(small, std::string(71, 'x'));
  EXPECT_EQ(refusal<std::invalid_argument>([&] { load_level_map(small); }), "Level-map file size is invalid");
}

}  // namespace
}  // namespace plintera::driver
