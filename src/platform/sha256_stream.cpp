/*
 * Wraps an OpenSSL digest context for SHA-256; the constructor leaves context_ null on any setup
 * failure, so update and finish then return false without touching it.
 */
#include "platform/sha256_stream.h"

#include <openssl/evp.h>

namespace plintera::platform {

Sha256Stream::Sha256Stream() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return;
  // A context that fails to initialise is freed here, so context_ only ever holds a ready context.
  if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return;
  }
  context_ = context;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

bool Sha256Stream::update(const void* data, std::size_t size) {
  return context_ != nullptr && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size) == 1;
}

bool Sha256Stream::finish(std::array<std::uint8_t, 32>& digest) {
  if (context_ == nullptr) return false;
  unsigned int length = 0;
  // Success also needs the reported length to equal the 32-byte array.
  return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length) == 1 &&
         length == digest.size();
}

}  // namespace plintera::platform
