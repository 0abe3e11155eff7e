#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/base64.h"

namespace plintera::platform {
namespace {

struct DigestCase {
  std::string input;
  const char* sha1_hex;
  const char* sha256_hex;
};

TEST(CryptoTest, DigestsMatchKnownVectors) {
  const DigestCase cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(to_hex(sha1(c.input)), c.sha1_hex);
    EXPECT_EQ(to_hex(sha256(c.input)), c.sha256_hex);
  }
}

TEST(CryptoTest, StreamInPiecesMatchesTheOneShotDigest) {
  std::string input(200'000, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 31 % 251);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65536}, input.size()}) {
    SCOPED_TRACE(piece);
    Sha256Stream stream;
    ASSERT_TRUE(stream.ready());
    const std::string_view view =
        piece == 1 ? std::string_view(input).substr(0, 1000) : std::string_view(input);
    for (std::size_t at = 0; at < view.size(); at += piece)
      EXPECT_TRUE(stream.update(view.substr(at, piece)));
    Sha256Digest digest{};
    ASSERT_TRUE(stream.finish(digest));
    EXPECT_EQ(digest, sha256(view));
  }
  Sha256Stream empty;
  Sha256Digest digest{};
  ASSERT_TRUE(empty.finish(digest));
  EXPECT_EQ(to_hex(digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoTest, WebSocketAcceptValue) {
  const auto digest = sha1(std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  EXPECT_EQ(base64_encode(digest), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(CryptoTest, HexIsLowerCaseTwoDigitsPerByte) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(CryptoTest, RandomBytesHaveTheAskedLengthAndVary) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{4096}}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(random_bytes(count).size(), count);
  }
  // 32 random bytes repeat with probability 2^-256; 4096 bytes hold all 256
  // values except with negligible probability.
  std::set<std::string> draws;
  for (int i = 0; i < 8; ++i) {
    draws.insert(random_bytes(32));
  }
  EXPECT_EQ(draws.size(), 8u);
  const auto many = random_bytes(4096);
  EXPECT_GT(std::set<char>(many.begin(), many.end()).size(), 200u);

  // The span form fills exactly the given bytes.
  std::vector<std::uint8_t> buffer(40, 0xA5);
  random_bytes(std::span<std::uint8_t>(buffer).subspan(4, 32));
  for (std::size_t i : {0u, 1u, 2u, 3u, 36u, 37u, 38u, 39u}) {
    EXPECT_EQ(buffer[i], 0xA5) << i;
  }
  EXPECT_NE(std::vector<std::uint8_t>(buffer.begin() + 4, buffer.begin() + 36),
            std::vector<std::uint8_t>(32, 0xA5));
}

TEST(Base64Test, EncodesRfcVectorsAndDecodesThemBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\x00\x00", 3), "AAAA"},
      {"\xff\xff\xff", "////"},
      {"\xfb\xef\xbe", "++++"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
}

TEST(Base64Test, RoundTripsEveryByteAndEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
  }
  for (std::size_t length = 0; length <= all.size(); ++length) {
    const auto bytes = all.substr(all.size() - length);
    const auto text = base64_encode(bytes);
    ASSERT_EQ(text.size(), (length + 2) / 3 * 4) << length;
    ASSERT_EQ(base64_decode(text), bytes) << length;
  }
  const auto noise = random_bytes(1000);
  EXPECT_EQ(base64_decode(base64_encode(noise)), noise);
}

TEST(Base64Test, RefusesAnythingButCanonicalStandardText) {
  const std::string refused[] = {
      "Zg",
      "Zg=",
      "Zm9vY",  // length not a multiple of 4
      "Zh==",
      "Zm9=",
      "Zm9vYh==",  // leftover bits not zero
      "Z===",
      "====",
      "Zg=A",
      "Zg==Zg==",  // misplaced padding
      "Zm-v",
      "Zm_v",
      "Zm9v\n",
      " Zm9v",
      "Zm9v====",  // outside the alphabet
      std::string("Zm\0v", 4),
      "Zm9\x80",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace plintera::platform
