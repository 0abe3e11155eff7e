#include "platform/deflate.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace plintera::platform {
namespace {

TEST(RawDeflate, RoundTripsWithoutHeaderOrTrailer) {
  std::mt19937 generator(5);
  std::string noise(100000, '\0');
  for (auto& c : noise) c = static_cast<char>(generator() & 0xFF);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "G1 X" + std::to_string(i % 300) + " Y2.5\n";
  for (const std::string& input : {std::string(), std::string("a"), noise, text}) {
    SCOPED_TRACE(input.size());
    const std::string packed = deflate_raw(input);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(inflate_raw(packed, input.size()), input);
  }
  // An empty input is the two-byte final empty block: no zlib header (0x78).
  EXPECT_EQ(deflate_raw(""), std::string("\x03\x00", 2));
  EXPECT_LT(deflate_raw(text).size(), text.size() / 10);
}

TEST(RawDeflate, DamagedStreamsAreRefused) {
  const std::string text(50000, 'x');
  const std::string packed = deflate_raw(text);
  const std::vector<std::string> damaged = {packed.substr(0, packed.size() / 2), packed + "junk",
                                            std::string("\xff\xff\xff", 3), std::string()};
  for (const auto& bytes : damaged) {
    SCOPED_TRACE(bytes.size());
    EXPECT_THROW(inflate_raw(bytes, 1 << 20), std::runtime_error);
  }
  EXPECT_THROW(inflate_raw(packed, text.size() - 1), std::runtime_error);
}

TEST(Crc32, StandardCheckValueAndContinuation) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("56789", crc32("1234")), 0xCBF43926u);
}

}  // namespace
}  // namespace plintera::platform
