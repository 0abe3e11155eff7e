/*
 * Hashes the bytes with SHA-1 and encodes the digest in base64 with padding. The output is sized
 * at 4 characters per started 3 bytes, so a 20-byte digest gives 28 characters. The resize keeps
 * exactly the count EVP_EncodeBlock returns.
 */
#include "platform/ws_accept_digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace plintera::platform {

std::string sha1_base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("Cannot calculate WebSocket accept key");
  }
  std::string encoded(4 * ((digest_size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                                      static_cast<int>(digest_size));
  encoded.resize(static_cast<std::size_t>(written));
  return encoded;
}

}  // namespace plintera::platform
