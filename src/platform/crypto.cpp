/*
 * Wraps OpenSSL's EVP digests for one-shot SHA-1 and SHA-256 and for an incremental SHA-256,
 * writes bytes as lowercase hex, and fills buffers with random bytes. Both one-shot digests share
 * a helper that owns its context through a unique_ptr and throws the caller's message when any
 * step fails. The stream keeps its context as an opaque pointer that is set only after a
 * successful setup, and its update and finish return false when that pointer is null. Random bytes
 * come from RAND_bytes, or from the kernel's getrandom for whatever is left after a failure.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <stdexcept>

namespace plintera::platform {
namespace {

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One-shot digest of `bytes` into `out`, which has the digest's size.
void digest(const EVP_MD* type, std::string_view bytes, std::span<std::uint8_t> out, const char* failure) {
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  unsigned int length = 0;
  // A digest length other than out.size() also counts as a failure.
  if (!context || type == nullptr || EVP_DigestInit_ex(context.get(), type, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1 || length != out.size()) {
    throw std::runtime_error(failure);
  }
}

bool fill_from_kernel(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // getrandom may return fewer bytes than asked for, so the span advances by what arrived and
    // the loop asks for the rest. EINTR is retried; any other error gives false.
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace

Sha1Digest sha1(std::string_view bytes) {
  Sha1Digest result{};
  digest(EVP_sha1(), bytes, result, "SHA-1 computation failed");
  return result;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest result{};
  digest(EVP_sha256(), bytes, result, "SHA-256 computation failed");
  return result;
}

Sha256Stream::Sha256Stream() {
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  // context_ is set only once initialization succeeds; otherwise the unique_ptr frees the context
  // here.
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1) {
    context_ = context.release();
  }
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

bool Sha256Stream::update(std::string_view bytes) {
  return context_ != nullptr &&
         EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) == 1;
}

bool Sha256Stream::finish(Sha256Digest& digest) {
  unsigned int length = 0;
  return context_ != nullptr &&
         EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length) == 1 &&
         length == digest.size();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High nibble first: 0xA5 becomes "a5".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

void random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length: feed it in pieces that fit.
  auto rest = out;
  while (!rest.empty()) {
    // RAND_bytes takes an int length, so no piece is larger than INT_MAX bytes.
    const std::size_t piece = rest.size() < static_cast<std::size_t>(INT_MAX) ? rest.size() : INT_MAX;
    if (RAND_bytes(rest.data(), static_cast<int>(piece)) != 1) {
      // After a failed piece, everything still unfilled, that piece included, goes to the kernel,
      // which either fills all of it or leads to the throw.
      if (!fill_from_kernel(rest)) {
        throw std::runtime_error("Secure random generation failed");
      }
      return;
    }
    rest = rest.subspan(piece);
  }
}

std::string random_bytes(std::size_t count) {
  // The string is filled in place through its data pointer. A count of 0 gives an empty string,
  // because the loop never runs.
  std::string bytes(count, '\0');
  random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  return bytes;
}

}  // namespace plintera::platform
