// Owning pointers for the OpenSSL objects of the platform's TLS code. Internal
// to src/platform/; nothing above the platform layer includes it.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace plintera::platform::openssl {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, StoreContextFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

}  // namespace plintera::platform::openssl
