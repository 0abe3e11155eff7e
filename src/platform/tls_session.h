// A TLS 1.2 client session that does no I/O of its own: the caller feeds it
// the bytes received from the peer and writes out the bytes it produces, so
// every wait stays with the caller (its slices, stop flag and deadline). The
// peer's certificate is checked after the handshake against either one pinned
// certificate or the system's roots, with the host name or IP address checked
// exactly. Used by one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace plintera::platform {

// What a server certificate is checked against.
struct TlsPeerTrust {
  // PEM text of one end-entity certificate. A peer presenting exactly this
  // certificate is trusted with it as the only anchor; empty: none pinned.
  std::string pinned_leaf_pem;
  // PEM certificates trusted besides the system's default roots.
  std::string extra_trusted_pem;
};

class TlsClientSession {
 public:
  enum class Step { done, want_read, failed };
  enum class Read { data, want_read, closed, failed };
  enum class Verify {
    ok,
    no_certificate,  // the peer sent none
    bad_pinned,      // the pinned PEM cannot be decoded
    no_chain,        // the check could not be run at all
    rejected         // chain, validity, purpose or host refused
  };

  // TLS 1.2 only, no renegotiation, no session tickets, server name
  // indication for a host name (not for an address). Throws
  // std::runtime_error "TLS credentials failed" when the library refuses.
  explicit TlsClientSession(const std::string& host);
  // A session whose peer is verified during the handshake against a
  // prepared library context (`ssl_context`, an SSL_CTX with its trust store
  // and SSL_VERIFY_PEER set, kept alive by the caller), with the host name or
  // IP address checked exactly. Throws "TLS credentials failed (<code>)".
  TlsClientSession(const std::string& host, void* ssl_context);
  ~TlsClientSession();
  TlsClientSession(const TlsClientSession&) = delete;
  TlsClientSession& operator=(const TlsClientSession&) = delete;

  // One handshake step over the bytes fed so far.
  Step handshake();
  // True when TLS 1.2 with a cipher was negotiated.
  bool encrypted() const;
  bool has_peer_certificate() const;
  // The library's certificate verification result of the handshake.
  long verify_result() const;
  Verify verify_peer(const TlsPeerTrust& trust) const;

  // Received wire bytes; `buffered` counts those not yet consumed.
  void feed(std::string_view wire);
  std::size_t buffered() const;
  // The bytes the session produced for the peer (handshake, records, alerts).
  std::string take_output();

  // Encrypts all of `plain` into records (taken with take_output).
  bool encrypt(std::string_view plain);
  // Appends every plaintext byte the buffered input yields to `out`: `data`
  // when something came or nothing is pending, `want_read` when a record is
  // incomplete, `closed` on the peer's close notification, `failed` else.
  Read decrypt(std::string& out);

  // The library's last error code (for messages).
  unsigned long last_error() const { return last_error_; }

 private:
  struct Impl;
  void attach(const std::string& host, bool check_name);

  std::unique_ptr<Impl> impl_;
  unsigned long last_error_ = 0;
};

}  // namespace plintera::platform
