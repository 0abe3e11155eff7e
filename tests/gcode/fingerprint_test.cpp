/*
 * Checks the driver's own SHA-256 against fixed digests and against OpenSSL through three entry
 * points: fingerprint_job for one buffer, detail::fingerprint_job_portable, and JobFingerprint fed
 * through update and finished by digest. One-shot tests use lengths at the 64-byte block and
 * padding edges, plus random inputs. The piece test cuts the same bytes in many ways, including
 * empty pieces. Both a default JobFingerprint and one built with the PortableBlocks tag must equal
 * the digest of the whole.
 */
#include "gcode/fingerprint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace plintera::driver {
namespace {

// OpenSSL serves only as the oracle here; the driver hashes by itself.
std::string openssl_sha256(std::string_view bytes) {
  // EVP_MAX_MD_SIZE holds any digest; length reports the 32 bytes SHA-256 gives.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives two lowercase hex digits, high nibble first, the same form fingerprint_job
  // returns.
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

TEST(FingerprintJob, KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    // Both the default and the portable path must give the expected digest for each input.
    EXPECT_EQ(fingerprint_job(c.input), c.digest);
    EXPECT_EQ(detail::fingerprint_job_portable(c.input), c.digest);
  }
}

TEST(FingerprintJob, PaddingBoundariesAndAllByteValuesMatchOracle) {
  // A fixed seed makes the random inputs the same on every run.
  std::mt19937 rng(20261212);
  std::uniform_int_distribution<int> byte(0, 255);
  // SHA-256 pads with a 0x80 byte and an 8-byte length, so 55 bytes is the longest message that
  // fits one 64-byte block and 56 needs two. 119 and 120 are the same edge for two blocks, and
  // 65537 passes 65536.
  for (std::size_t length :
       {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u, 4096u, 65537u}) {
    std::string input(length, '\0');
    for (auto& c : input) c = static_cast<char>(byte(rng));
    SCOPED_TRACE(length);
    const std::string got = fingerprint_job(input);
    EXPECT_EQ(got, openssl_sha256(input));
    ASSERT_EQ(got.size(), 64u);
    // Every digest is exactly 64 lowercase hex digits.
    EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  std::uniform_int_distribution<std::size_t> size(0, 3000);
  // 200 random lengths from 0 to 3000 compare both implementations with OpenSSL; ASSERT stops at
  // the first mismatch.
  for (int i = 0; i < 200; ++i) {
    std::string input(size(rng), '\0');
    for (auto& c : input) c = static_cast<char>(byte(rng));
    const std::string expected = openssl_sha256(input);
    ASSERT_EQ(fingerprint_job(input), expected) << "length " << input.size();
    ASSERT_EQ(detail::fingerprint_job_portable(input), expected) << "length " << input.size();
  }
}

// A file hashed block by block: every way of cutting the bytes (pieces
// smaller than a block, across block and padding boundaries, empty pieces)
// gives the fingerprint of the whole.
TEST(FingerprintJob, PiecesInAnyCutMatchTheWhole) {
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 127u, 128u, 1000u, 70000u}) {
    std::string input(length, '\0');
    for (auto& c : input) c = static_cast<char>(byte(rng));
    const std::string expected = openssl_sha256(input);
    for (const std::size_t largest : {1u, 7u, 64u, 65u, 200u, 65536u}) {
      SCOPED_TRACE(std::to_string(length) + " in pieces up to " + std::to_string(largest));
      std::uniform_int_distribution<std::size_t> piece(0, largest);
      JobFingerprint selected;
      JobFingerprint portable{detail::PortableBlocks{}};
      for (std::size_t at = 0; at < input.size();) {
        // A piece may be 0 bytes, so update also receives empty views; min keeps the last piece
        // inside the input.
        const std::size_t n = std::min(piece(rng), input.size() - at);
        selected.update(std::string_view(input).substr(at, n));
        portable.update(std::string_view(input).substr(at, n));
        at += n;
      }
      EXPECT_EQ(selected.digest(), expected);
      EXPECT_EQ(portable.digest(), expected);
    }
  }
}

TEST(FingerprintJob, HashesTheViewNotTheBufferAroundIt) {
  const std::string buffer = "xxabcxx";
  // Only the three viewed bytes "abc" are hashed, not the x's around them.
  EXPECT_EQ(fingerprint_job(std::string_view(buffer).substr(2, 3)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace plintera::driver
