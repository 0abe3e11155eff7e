/*
 * Builds a TLS 1.2-only client context whose only trust anchors are the certificates read from a
 * private CA PEM file. It then runs one TLS connection over a non-blocking loopback TCP socket.
 * PrivateCaTrustStore parses the file into an X509 store and hands it to the context.
 * TlsClientConnection connects, creates a TlsClientSession on that context, drives the handshake,
 * and then encrypts and decrypts application data. All socket traffic goes through Impl, which
 * waits in 100 ms slices and checks cancellation, a total deadline and a stall limit before each
 * slice. Any failure throws and drops the TLS state and socket.
 */
#include "platform/tls_client.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <stdexcept>

#include "platform/base64.h"
#include "platform/openssl_handles.h"
#include "platform/tcp_client.h"
#include "platform/tls_session.h"

namespace plintera::platform {
namespace {

constexpr std::size_t kMaxPemBytes = 1'048'576;
constexpr std::size_t kPemReadPiece = 4'096;
constexpr int kMaxCertificates = 16;
constexpr std::string_view kBeginBoundary = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndBoundary = "-----END CERTIFICATE-----";

constexpr int kPollSliceMs = 100;
constexpr std::size_t kReceivePiece = 16'384;
constexpr std::size_t kSendSlice = 65'536;
// send_plain hands the session at most 16,384 bytes per call, the largest plaintext one TLS record
// carries.
constexpr std::size_t kMaxRecordPlaintext = 16'384;
// Cap on undecrypted bytes held by the session plus the piece just received: 262,144 is sixteen
// 16,384-byte pieces.
constexpr std::size_t kMaxWireBytes = 262'144;
// One nanosecond under 30 s, and guard throws only when the gap exceeds it. So a gap of exactly 30
// s already counts as a stall.
constexpr std::chrono::nanoseconds kStallLimit{29'999'999'999};

using openssl::CertificatePtr;
using openssl::ContextPtr;
using openssl::StorePtr;

// Reads 4 KiB pieces until end of file and retries interrupted reads. The size is checked after
// each append: a 1,048,576-byte file is accepted, while 1,048,577 bytes is rejected on its last
// piece. Every path closes the descriptor before returning or throwing.
std::string read_pem_file(const std::filesystem::path& ca_file) {
  const int descriptor = ::open(ca_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    throw std::runtime_error("Cannot open private CA PEM file");
  }
  std::string text;
  std::array<char, kPemReadPiece> piece{};
  for (;;) {
    const ssize_t got = ::read(descriptor, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      ::close(descriptor);
      throw std::runtime_error("Cannot open private CA PEM file");
    }
    if (got == 0) {
      break;
    }
    text.append(piece.data(), static_cast<std::size_t>(got));
    if (text.size() > kMaxPemBytes) {
      ::close(descriptor);
      throw std::invalid_argument("Private CA PEM exceeds 1 MiB");
    }
  }
  ::close(descriptor);
  return text;
}

// The Base64 body between a block's boundaries; line breaks and blanks
// between the characters are allowed, anything else outside the alphabet is
// not.
std::optional<std::string> decode_pem_body(std::string_view body) {
  // Only CR, LF, space and tab are stripped; base64_decode judges whatever remains. An all-blank
  // body gives nullopt.
  std::string compact;
  compact.reserve(body.size());
  for (const char c : body) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') {
      compact += c;
    }
  }
  if (compact.empty()) {
    return std::nullopt;
  }
  return base64_decode(compact);
}

// Adds every CERTIFICATE block of `text` to `store`, in file order.
void add_pem_certificates(std::string_view text, X509_STORE* store) {
  // Each search resumes just past the previous END boundary, so text between blocks is ignored. A
  // BEGIN with no END after it throws.
  int count = 0;
  std::size_t position = 0;
  for (;;) {
    const std::size_t begin = text.find(kBeginBoundary, position);
    if (begin == std::string_view::npos) {
      break;
    }
    const std::size_t end = text.find(kEndBoundary, begin);
    if (end == std::string_view::npos) {
      throw std::invalid_argument("Incomplete private CA PEM certificate");
    }
    // A block whose end boundary overlaps its own begin boundary has no body.
    const std::size_t body_start = std::min(begin + kBeginBoundary.size(), end);
    const auto der = decode_pem_body(text.substr(body_start, end - body_start));
    if (!der) {
      throw std::invalid_argument("Invalid private CA PEM encoding");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
    const auto* cursor = bytes;
    // d2i_X509 takes a long length, so a larger body yields a null certificate. The cursor check
    // below rejects DER with trailing bytes after the certificate.
    CertificatePtr certificate(der->size() > static_cast<std::size_t>(LONG_MAX)
                                   ? nullptr
                                   : d2i_X509(nullptr, &cursor, static_cast<long>(der->size())));
    // An identical certificate already in the store is accepted and kept once.
    if (!certificate || cursor != bytes + der->size() || X509_STORE_add_cert(store, certificate.get()) != 1) {
      throw std::invalid_argument("Invalid private CA certificate");
    }
    // The count rises after the certificate is added, so the 17th certificate throws. The whole
    // constructor then fails and the store is freed.
    if (++count > kMaxCertificates) {
      throw std::invalid_argument("Too many private CA certificates");
    }
    position = end + kEndBoundary.size();
  }
  if (count == 0) {
    throw std::invalid_argument("No certificates in private CA PEM");
  }
}

// A server that asks for a client certificate fails the handshake: this
// client never presents one, and never lets the library continue without.
int refuse_client_certificate(SSL*, void*) {
  return 0;
}

}  // namespace

struct PrivateCaTrustStore::Impl {
  ContextPtr context;
};

PrivateCaTrustStore::PrivateCaTrustStore(const std::filesystem::path& ca_file)
    : impl_(std::make_unique<Impl>()) {
  const std::string text = read_pem_file(ca_file);
  // If parsing throws, StorePtr frees the store; nothing else is created yet.
  StorePtr store(X509_STORE_new());
  if (!store) {
    throw std::runtime_error("Cannot create private CA memory store");
  }
  add_pem_certificates(text, store.get());

  ContextPtr context(SSL_CTX_new(TLS_client_method()));
  // Minimum and maximum are both TLS 1.2. The verification purpose requires the chain to fit a TLS
  // server.
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(context.get()), X509_PURPOSE_SSL_SERVER) != 1) {
    throw std::runtime_error("Cannot create private CA chain engine");
  }
  // No renegotiation, tickets or session cache, so every connection makes a full handshake.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  // With SSL_VERIFY_PEER and no callback, a failed chain check aborts the handshake.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_cb(context.get(), refuse_client_certificate, nullptr);
  // The context takes the store over: its certificates are the only anchors.
  SSL_CTX_set_cert_store(context.get(), store.release());
  impl_->context = std::move(context);
}

PrivateCaTrustStore::~PrivateCaTrustStore() = default;

struct TlsClientConnection::Impl {
  // clock and cancelled are references: the caller's Clock and function must outlive the
  // connection. The deadline is fixed at construction, and last_progress moves on each successful
  // send or receive.
  const Clock& clock;
  const std::function<bool()>& cancelled;
  TimePoint last_progress;
  TimePoint deadline;
  TcpClientSocket socket;
  std::unique_ptr<TlsClientSession> tls;

  Impl(const Clock& c, const std::function<bool()>& cancel, std::chrono::seconds lifetime)
      : clock(c), cancelled(cancel), last_progress(c.now()) {
    deadline = last_progress + lifetime;
  }

  void release() noexcept {
    tls.reset();  // no close notification: the state is simply dropped
    socket.close();
  }

  void guard() const {
    // Checked in order: cancellation, then the total deadline, then the stall limit.
    if (cancelled && cancelled()) {
      throw std::runtime_error("Toolpath HTTPS request cancelled");
    }
    const TimePoint now = clock.now();
    if (now >= deadline) {
      throw std::runtime_error("Local HTTPS request timed out");
    }
    if (now - last_progress > kStallLimit) {
      throw std::runtime_error("Local HTTPS request stalled for 30 seconds");
    }
  }

  // Guarded 100 ms waits until the socket is ready. While connecting, an
  // error or hang-up condition is a failed socket; on an established
  // connection the following send or receive reports it.
  void wait_ready(bool for_write, bool connecting) const {
    for (;;) {
      guard();
      // Only a timeout repeats the loop, and each repetition runs guard again. A cancellation is
      // therefore noticed within about one slice.
      const auto waited = socket.wait(for_write, std::chrono::milliseconds(kPollSliceMs), connecting);
      if (waited == TcpClientSocket::Wait::failed) {
        throw std::runtime_error("Local HTTPS socket failed");
      }
      if (waited == TcpClientSocket::Wait::ready) {
        return;
      }
    }
  }

  // "localhost" is always 127.0.0.1 and never resolved.
  void connect_loopback(const std::string& host, std::uint16_t port) {
    const auto started = socket.start_connect(loopback_address(port, host == "::1"));
    if (started == TcpClientSocket::Start::no_socket) {
      throw std::runtime_error("Cannot create local HTTPS socket");
    }
    if (started == TcpClientSocket::Start::failed) {
      throw std::runtime_error("Cannot connect to local HTTPS service");
    }
    if (started == TcpClientSocket::Start::in_progress) {
      wait_ready(true, true);
    }
    // Checked after an immediate connect too, and after a wait that ended ready.
    if (socket.connect_error() != 0) {
      throw std::runtime_error("Local HTTPS connection failed");
    }
  }

  void send_all(std::string_view data) {
    while (!data.empty()) {
      wait_ready(true, false);
      // Sends at most 64 KiB per call. would_block goes back to waiting, and zero bytes sent
      // counts as a failure so the loop cannot spin.
      const SocketIo sent = socket.send(data.data(), std::min(data.size(), kSendSlice));
      if (sent.status == SocketIo::Status::would_block) {
        continue;
      }
      if (sent.status != SocketIo::Status::done || sent.bytes == 0) {
        throw std::runtime_error("Local HTTPS write failed");
      }
      last_progress = clock.now();
      data.remove_prefix(sent.bytes);
    }
  }

  // Writes whatever the TLS layer produced (handshake messages, alerts, records).
  void flush_output() { send_all(tls->take_output()); }

  // Returns after feeding one non-empty piece; a zero-byte receive means the peer closed.
  void receive_wire() {
    std::array<char, kReceivePiece> buffer{};
    for (;;) {
      wait_ready(false, false);
      const SocketIo got = socket.receive(buffer.data(), buffer.size());
      if (got.status == SocketIo::Status::would_block) {
        continue;
      }
      if (got.status != SocketIo::Status::done || got.bytes == 0) {
        throw std::runtime_error("Local HTTPS peer disconnected");
      }
      last_progress = clock.now();
      // Checked before feeding: with 250,000 bytes buffered and 16,384 received, 266,384 exceeds
      // 262,144 and throws.
      if (tls->buffered() + got.bytes > kMaxWireBytes) {
        throw std::runtime_error("TLS record exceeds limit");
      }
      tls->feed(std::string_view(buffer.data(), got.bytes));
      return;
    }
  }

  void rejected_if_unverified() const {
    // Used after a failed handshake too, so a certificate or hostname rejection is reported with
    // its X509 code instead of the generic failure.
    const long verified = tls->verify_result();
    if (verified != X509_V_OK) {
      throw std::runtime_error("Local HTTPS certificate or hostname rejected (" + std::to_string(verified) +
                               ")");
    }
  }

  void handshake() {
    for (;;) {
      guard();
      // Each step's output is flushed before more is read, and done also flushes the final
      // handshake messages before leaving the loop.
      const auto step = tls->handshake();
      if (step != TlsClientSession::Step::failed) {
        flush_output();
        if (step == TlsClientSession::Step::done) {
          break;
        }
        receive_wire();
        continue;
      }
      // Deliver the alert the library produced, but report the handshake's
      // own failure even when a peer that already left cannot take it.
      try {
        flush_output();
      } catch (const std::runtime_error&) {
      }
      rejected_if_unverified();
      throw std::runtime_error("TLS handshake failed (" + std::to_string(tls->last_error()) + ")");
    }
    // Even after a completed handshake, an unencrypted stream, a missing peer certificate or an
    // unverified one is rejected.
    if (!tls->encrypted()) {
      throw std::runtime_error("TLS did not negotiate an encrypted stream");
    }
    if (!tls->has_peer_certificate()) {
      throw std::runtime_error("TLS peer certificate failed (0)");
    }
    rejected_if_unverified();
  }
};

TlsClientConnection::TlsClientConnection(const PrivateCaTrustStore& trust, const std::string& host,
                                         std::uint16_t port, const std::function<bool()>& cancelled,
                                         std::chrono::seconds lifetime, const Clock& clock)
    : impl_(std::make_unique<Impl>(clock, cancelled, lifetime)) {
  if (host != "localhost" && host != "127.0.0.1" && host != "::1") {
    throw std::invalid_argument("Private CA transport is limited to localhost/127.0.0.1/::1");
  }
  // Order: connect, then session, then handshake. Any exception releases the socket and session
  // before it is rethrown.
  try {
    impl_->connect_loopback(host, port);
    impl_->tls = std::make_unique<TlsClientSession>(host, trust.impl_->context.get());
    impl_->handshake();
  } catch (...) {
    impl_->release();
    throw;
  }
}

TlsClientConnection::~TlsClientConnection() {
  release();
}

void TlsClientConnection::release() noexcept {
  impl_->release();
}

void TlsClientConnection::send_plain(std::string_view data) {
  // After release the session is gone, so sending fails.
  if (!impl_->tls) {
    throw std::runtime_error("Local HTTPS write failed");
  }
  while (!data.empty()) {
    impl_->guard();
    // Each piece is encrypted and flushed before the next, with guard checked between pieces.
    const std::size_t piece = std::min(data.size(), kMaxRecordPlaintext);
    if (!impl_->tls->encrypt(data.substr(0, piece))) {
      throw std::runtime_error("TLS encryption failed (" + std::to_string(impl_->tls->last_error()) + ")");
    }
    impl_->flush_output();
    data.remove_prefix(piece);
  }
}

std::string TlsClientConnection::read_plain() {
  if (!impl_->tls) {
    throw std::runtime_error("Local HTTPS peer disconnected");
  }
  impl_->guard();
  // The socket is read only when the session holds no undecrypted bytes.
  if (impl_->tls->buffered() == 0) {
    impl_->receive_wire();
  }
  std::string plain;
  const auto read = impl_->tls->decrypt(plain);
  // Whatever the session produced while decrypting is sent before the outcome is judged, including
  // on close or failure.
  impl_->flush_output();
  if (read == TlsClientSession::Read::closed) {
    throw std::runtime_error("TLS peer closed before complete HTTP response");
  }
  if (read == TlsClientSession::Read::failed) {
    throw std::runtime_error("TLS decryption failed (" + std::to_string(impl_->tls->last_error()) + ")");
  }
  return plain;
}

}  // namespace plintera::platform
