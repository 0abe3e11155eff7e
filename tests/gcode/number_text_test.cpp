/*
 * Checks that number_text's two formatters give exactly the text snprintf gives for "%.6f" and
 * "%.17g", with printf as the reference. A fixed list of edge values runs first: signed zero,
 * values near the sixth-decimal rounding point, subnormals and the largest double. Then 200000
 * seeded random pairs follow, one spread over magnitudes from 1e-12 to 1e16 and one placed half a
 * millionth past a six-decimal step.
 */
#include "gcode/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

namespace plintera::driver {
namespace {

std::string printf_fixed6(double value) {
  // 512 bytes holds the widest "%.6f" text: the largest double has 309 integer digits, plus sign,
  // point, six decimals and the terminator.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return buffer;
}

std::string fixed6(double value) {
  std::string out;
  // The formatter appends, so starting from an empty string leaves only its output.
  number_text::append_fixed6(out, value);
  return out;
}

TEST(NumberText, Fixed6MatchesPrintfExactly) {
  const double cases[] = {0.0,
                          -0.0,
                          12.5,
                          -3,
                          0.0000005,
                          -0.0000005,
                          0.00000049999,
                          2.5e-7,
                          1.0000005,
                          1.0000015,
                          0.1234565,
                          -7.0000025,
                          999999.9999995,
                          1e9,
                          -1e9 + 1e-7,
                          1e14,
                          123456789.123456789,
                          1e300,
                          5e-324,
                          std::numeric_limits<double>::max(),
                          8.3333333333333339,
                          16.666666666666668};
  for (const double value : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(fixed6(value), printf_fixed6(value));
  }
  // Random values of every magnitude, and values right at 6-decimal ties.
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> exponent(-12, 16);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  // With units in ±1e12, the tie values span ±1e6; units 3 gives 3.5e-6, whose rounding to six
  // decimals depends on which side of the half the binary value lies.
  std::uniform_int_distribution<std::int64_t> units(-1000000000000, 1000000000000);
  for (int i = 0; i < 200000; ++i) {
    // For example, mantissa 3.2 and exponent 4.7 give about 1.6e5; the fixed seed makes every run
    // draw the same values.
    const double value = mantissa(rng) * std::pow(10.0, exponent(rng));
    const double tie = (static_cast<double>(units(rng)) + 0.5) / 1e6;
    // ASSERT stops at the first mismatch, so one formatting bug yields one failure rather than
    // thousands.
    ASSERT_EQ(fixed6(value), printf_fixed6(value)) << value;
    ASSERT_EQ(fixed6(tie), printf_fixed6(tie)) << tie;
  }
}

TEST(NumberText, Real17MatchesPrintfExactly) {
  // Seventeen significant digits show every bit of a double, so any difference in digit generation
  // shows up; 123456789012345678.0 is above 2^53 and is not exactly representable.
  const double cases[] = {0.1, 2.5, 1e-05, 100, -0.0, 5e-324, 1.7976931348623157e308, 123456789012345678.0};
  for (const double value : cases) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    std::string out;
    number_text::append_real17(out, value);
    EXPECT_EQ(out, buffer);
  }
}

}  // namespace
}  // namespace plintera::driver
