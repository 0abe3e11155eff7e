/*
 * Runs a TLS 1.2 client over two memory buffers, so the session itself never touches a socket. The
 * caller feeds received wire bytes in, calls handshake until it reports done, and after each step
 * sends on whatever take_output returns. Once the handshake is done, the caller checks encrypted
 * and then verify_peer, or verify_result for a context that verifies during the handshake. After
 * that, encrypt and decrypt carry application data through the same feed and take_output pair.
 * Each failing library call stores its error code in last_error_ for messages.
 */
#include "platform/tls_session.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "platform/openssl_handles.h"

namespace plintera::platform {
namespace {

// The largest plaintext one TLS record carries: encrypt splits writes at this size, and decrypt
// reads into a buffer of this size.
constexpr std::size_t kRecordPlaintext = 16'384;

using openssl::BioPtr;
using openssl::CertificatePtr;
using openssl::ContextPtr;
using openssl::StoreContextPtr;
using openssl::StorePtr;

// Only text that parses as an IPv4 or IPv6 address counts. It is then checked as an IP address and
// never sent as a server name. The 16-byte buffer fits an IPv6 address.
bool is_address(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The certificate DER bytes, empty on failure.
std::string der_of(X509* certificate) {
  // Given a null output pointer, i2d_X509 allocates the buffer itself, so it is freed here with
  // OPENSSL_free after the copy.
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(certificate, &bytes);
  if (length <= 0) {
    return {};
  }
  std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  OPENSSL_free(bytes);
  return der;
}

// Every CERTIFICATE block of `pem`; false when one cannot be read.
bool add_pem(std::string_view pem, X509_STORE* store) {
  // An empty extra PEM adds nothing and still succeeds, so the system roots alone then decide.
  if (pem.empty()) {
    return true;
  }
  // BIO_new_mem_buf takes an int length, so a larger text is refused rather than truncated.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return false;
  }
  int count = 0;
  for (;;) {
    // A block that cannot be read ends the loop just as the end of the text does. The result
    // therefore only needs at least one certificate to have been added before that point.
    CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
      break;
    }
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      return false;
    }
    ++count;
  }
  // Clears the error queued by the last failed read, which is the normal way the loop ends.
  ERR_clear_error();
  return count > 0;
}

// Reads only the first certificate block; any later blocks are ignored.
CertificatePtr read_one_pem(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    return nullptr;
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return nullptr;
  }
  CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return certificate;
}

// If the server asks for a client certificate, returning 0 makes the handshake fail, so this
// client never offers one.
int refuse_client_certificate(SSL*, void*) {
  return 0;
}

}  // namespace

struct TlsClientSession::Impl {
  std::string host;
  ContextPtr context;
  SSL* ssl = nullptr;
  // input takes the bytes received from the peer, and output collects the bytes meant for it.
  // SSL_set_bio hands both to ssl, so SSL_free releases them too.
  BIO* input = nullptr;   // owned by ssl
  BIO* output = nullptr;  // owned by ssl

  ~Impl() {
    if (ssl != nullptr) {
      SSL_free(ssl);  // no close notification: the state is simply dropped
    }
  }
};

TlsClientSession::TlsClientSession(const std::string& host) : impl_(std::make_unique<Impl>()) {
  impl_->context.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* context = impl_->context.get();
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) != 1) {
    // The message carries the library's latest error code, which may be 0 when nothing was queued.
    throw std::runtime_error("TLS credentials failed (" + std::to_string(ERR_peek_last_error()) + ")");
  }
  // With renegotiation, tickets and the session cache off, every session makes a full fresh
  // handshake.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // The certificate is checked after the handshake (verify_peer), so the
  // caller decides between the pinned and the system check.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cert_cb(context, refuse_client_certificate, nullptr);
  // No host is set for the handshake here; verify_peer sets the host on its own verification
  // context instead.
  attach(host, false);
}

TlsClientSession::TlsClientSession(const std::string& host, void* ssl_context)
    : impl_(std::make_unique<Impl>()) {
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  // The extra reference balances the free done by ContextPtr, so the caller's own reference stays
  // valid.
  if (context == nullptr || SSL_CTX_up_ref(context) != 1) {
    throw std::runtime_error("TLS credentials failed (" + std::to_string(ERR_peek_last_error()) + ")");
  }
  impl_->context.reset(context);
  // With check_name set, the library checks the host name or address during the handshake itself.
  attach(host, true);
}

void TlsClientSession::attach(const std::string& host, bool check_name) {
  impl_->host = host;
  // The lambda reads the error code when the exception is built, not when the lambda is created.
  const auto failure = [] {
    return std::runtime_error("TLS credentials failed (" + std::to_string(ERR_peek_last_error()) + ")");
  };
  impl_->ssl = SSL_new(impl_->context.get());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // If a BIO failed after SSL_new succeeded, ssl is already stored in impl_, so ~Impl frees it
  // when the throw unwinds the constructor.
  if (impl_->ssl == nullptr || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    throw failure();
  }
  BIO_set_mem_eof_return(in, -1);  // an empty buffer means "wait", never end of stream
  // From here ssl owns both BIOs; the raw pointers are kept only for feed, buffered and
  // take_output.
  SSL_set_bio(impl_->ssl, in, out);
  impl_->input = in;
  impl_->output = out;
  const bool address = is_address(host);
  if (!address && SSL_set_tlsext_host_name(impl_->ssl, host.c_str()) != 1) {
    throw failure();
  }
  if (check_name) {
    X509_VERIFY_PARAM* param = SSL_get0_param(impl_->ssl);
    // A wildcard must match a whole label, so a pattern such as "w*.example" matches nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (named != 1) {
      throw failure();
    }
  }
  // Sets the client role so that the first handshake call writes the ClientHello into output.
  SSL_set_connect_state(impl_->ssl);
}

TlsClientSession::~TlsClientSession() = default;

TlsClientSession::Step TlsClientSession::handshake() {
  // Clearing the queue first means last_error_ reflects this call only.
  ERR_clear_error();
  const int result = SSL_do_handshake(impl_->ssl);
  if (result == 1) {
    return Step::done;
  }
  const int error = SSL_get_error(impl_->ssl, result);
  last_error_ = ERR_peek_last_error();
  // Every result other than WANT_READ counts as failed. On want_read, the caller sends take_output
  // and feeds more bytes before the next step.
  return error == SSL_ERROR_WANT_READ ? Step::want_read : Step::failed;
}

bool TlsClientSession::encrypted() const {
  // Requires both the version and a current cipher, so a handshake that is not finished reports
  // false.
  return SSL_version(impl_->ssl) == TLS1_2_VERSION && SSL_get_current_cipher(impl_->ssl) != nullptr;
}

bool TlsClientSession::has_peer_certificate() const {
  return SSL_get0_peer_certificate(impl_->ssl) != nullptr;
}

// This is meaningful only for a session built on a context with SSL_VERIFY_PEER; with
// SSL_VERIFY_NONE the library's result is not enforced.
long TlsClientSession::verify_result() const {
  return SSL_get_verify_result(impl_->ssl);
}

TlsClientSession::Verify TlsClientSession::verify_peer(const TlsPeerTrust& trust) const {
  X509* peer = SSL_get0_peer_certificate(impl_->ssl);
  if (peer == nullptr) {
    return Verify::no_certificate;
  }
  CertificatePtr pinned;
  if (!trust.pinned_leaf_pem.empty()) {
    pinned = read_one_pem(trust.pinned_leaf_pem);
    if (!pinned) {
      return Verify::bad_pinned;
    }
  }
  StorePtr store(X509_STORE_new());
  if (!store) {
    return Verify::no_chain;
  }
  // A pin holds only when the peer certificate is byte-identical in DER to the pinned one. A
  // different peer falls through to the system roots plus the extra certificates.
  const bool pinned_peer = pinned && der_of(pinned.get()) == der_of(peer);
  if (pinned_peer) {
    // The pinned certificate is the one anchor: its own issuer plays no part.
    if (X509_STORE_add_cert(store.get(), pinned.get()) != 1) {
      return Verify::no_chain;
    }
    // PARTIAL_CHAIN lets a certificate that is not self-signed act as the trust anchor.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  } else {
    if (X509_STORE_set_default_paths(store.get()) != 1 || !add_pem(trust.extra_trusted_pem, store.get())) {
      return Verify::no_chain;
    }
  }
  StoreContextPtr context(X509_STORE_CTX_new());
  // The chain the peer sent supplies untrusted intermediates. It is left out for a pinned peer,
  // whose check needs only the leaf itself.
  STACK_OF(X509)* sent = pinned_peer ? nullptr : SSL_get_peer_cert_chain(impl_->ssl);
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), peer, sent) != 1 ||
      X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    return Verify::no_chain;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string& host = impl_->host;
  const int named = is_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                     : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (named != 1) {
    return Verify::no_chain;
  }
  // 1 means verified and 0 means refused, which is reported as rejected. A negative value means
  // the check could not run, which is reported as no_chain.
  const int verified = X509_verify_cert(context.get());
  ERR_clear_error();
  if (verified < 0) {
    return Verify::no_chain;
  }
  return verified == 1 ? Verify::ok : Verify::rejected;
}

void TlsClientSession::feed(std::string_view wire) {
  if (!wire.empty()) {
    // BIO_write's count is not checked here; buffered reports what actually waits.
    BIO_write(impl_->input, wire.data(), static_cast<int>(wire.size()));
  }
}

std::size_t TlsClientSession::buffered() const {
  // Counts bytes fed but not yet consumed by the library, for example the tail of a partial
  // record.
  return BIO_ctrl_pending(impl_->input);
}

std::string TlsClientSession::take_output() {
  char* pending = nullptr;
  // The pointer refers to the BIO's own storage. The bytes are copied before BIO_reset empties it,
  // so each byte is handed out once.
  const long size = BIO_get_mem_data(impl_->output, &pending);
  if (size <= 0) {
    return {};
  }
  std::string bytes(pending, static_cast<std::size_t>(size));
  (void)BIO_reset(impl_->output);
  return bytes;
}

// For example, 40,000 bytes become writes of 16,384, 16,384 and 7,232, which makes three records.
// A short or failed write stops at once and returns false.
bool TlsClientSession::encrypt(std::string_view plain) {
  while (!plain.empty()) {
    const std::size_t piece = std::min(plain.size(), kRecordPlaintext);
    ERR_clear_error();
    if (SSL_write(impl_->ssl, plain.data(), static_cast<int>(piece)) != static_cast<int>(piece)) {
      last_error_ = ERR_peek_last_error();
      return false;
    }
    plain.remove_prefix(piece);
  }
  return true;
}

TlsClientSession::Read TlsClientSession::decrypt(std::string& out) {
  char buffer[kRecordPlaintext];
  const std::size_t before = out.size();
  for (;;) {
    ERR_clear_error();
    const int got = SSL_read(impl_->ssl, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
      // Keeps reading until the library needs more input, so several buffered records all land in
      // out in one call.
      continue;
    }
    const int error = SSL_get_error(impl_->ssl, got);
    last_error_ = ERR_peek_last_error();
    if (error == SSL_ERROR_WANT_READ) {
      // No bytes left means everything fed was consumed, so the call reports data even when
      // nothing was appended. Leftover bytes mean a record is still incomplete.
      return buffered() == 0 ? Read::data : Read::want_read;
    }
    // Plaintext that came before a close or an error is handed out first;
    // the library reports the ending again on the next call.
    if (out.size() != before) {
      return Read::data;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      return Read::closed;
    }
    return Read::failed;
  }
}

}  // namespace plintera::platform
