// A TLS 1.2 client for services on this computer whose certificate must chain
// to a private CA file and to nothing else. Sockets are non-blocking and every
// wait is a poll of at most 100 ms, so cancellation, the request deadline and
// the stall limit are each noticed within about 100 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace plintera::platform {

// The certificates of one private CA file and the TLS client settings anchored
// in them alone: the system's roots and default paths play no part, nothing is
// fetched from the network and revocation is not checked. Immutable after
// construction; connections on any threads may share it while it lives.
class PrivateCaTrustStore {
 public:
  // Reads `ca_file` (at most 1,048,576 bytes) and takes every CERTIFICATE
  // block in it (1 to 16; an identical certificate counts again but is stored
  // once). Throws std::runtime_error "Cannot open private CA PEM file",
  // "Cannot create private CA memory store", "Cannot create private CA chain
  // engine", and std::invalid_argument "Private CA PEM exceeds 1 MiB",
  // "Incomplete private CA PEM certificate", "Invalid private CA PEM encoding",
  // "Invalid private CA certificate", "Too many private CA certificates",
  // "No certificates in private CA PEM".
  explicit PrivateCaTrustStore(const std::filesystem::path& ca_file);
  ~PrivateCaTrustStore();
  PrivateCaTrustStore(const PrivateCaTrustStore&) = delete;
  PrivateCaTrustStore& operator=(const PrivateCaTrustStore&) = delete;

 private:
  friend class TlsClientConnection;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One TLS 1.2 connection to a loopback service for one request, over the
// platform's client socket and TLS session (tcp_client.h, tls_session.h): connected,
// handshaken and its server certificate verified (chain to the trust store,
// server-authentication purpose, exact host name or IP address) when the
// constructor returns. Used by one thread; never reused; released without a
// TLS close notification. The trust store and `cancelled` must outlive it.
//
// Before every step (each poll slice, handshake call, record, send and
// receive) the wait guard throws std::runtime_error "Toolpath HTTPS request
// cancelled" when `cancelled` (if not empty) returns true, "Local HTTPS
// request timed out" at or after construction time + `lifetime`, and "Local
// HTTPS request stalled for 30 seconds" after 30 s without a byte moved.
class TlsClientConnection {
 public:
  // `host` is "localhost" (always 127.0.0.1, never resolved), "127.0.0.1" or
  // "::1"; anything else is std::invalid_argument "Private CA transport is
  // limited to localhost/127.0.0.1/::1". Failures, besides the wait guard's:
  // "Cannot create local HTTPS socket", "Cannot connect to local HTTPS
  // service", "Local HTTPS socket failed", "Local HTTPS connection failed",
  // "Local HTTPS write failed", "Local HTTPS peer disconnected", "TLS handshake
  // failed (<OpenSSL error code>)", "Local HTTPS certificate or hostname
  // rejected (<X509 verify result>)", "TLS did not negotiate an encrypted
  // stream" (all std::runtime_error). Nothing is left open when it throws.
  TlsClientConnection(const PrivateCaTrustStore& trust, const std::string& host, std::uint16_t port,
                      const std::function<bool()>& cancelled, std::chrono::seconds lifetime,
                      const Clock& clock = steady_clock());
  ~TlsClientConnection();
  TlsClientConnection(const TlsClientConnection&) = delete;
  TlsClientConnection& operator=(const TlsClientConnection&) = delete;

  // Encrypts `data` into records of at most 16,384 bytes and writes them all.
  // Nothing is written for empty data. Throws "TLS encryption failed (<code>)"
  // and the write and guard failures above.
  void send_plain(std::string_view data);

  // One reading step: the wait guard, a wait for bytes when none are buffered,
  // then the plaintext of at most one TLS record, which may be empty (callers
  // loop). Throws "TLS peer closed before complete HTTP response" on the
  // server's close notification, "Local HTTPS peer disconnected" on a bare TCP
  // close or receive error, "TLS record exceeds limit" when more than 262,144
  // received bytes wait undecrypted, and "TLS decryption failed (<code>)".
  std::string read_plain();

  // Drops the TLS state and closes the socket; harmless when repeated.
  void release() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::platform
