#include "platform/tls_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <stdexcept>

#include "platform/base64.h"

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
constexpr std::size_t kMaxRecordPlaintext = 16'384;
constexpr std::size_t kMaxWireBytes = 262'144;
constexpr std::chrono::nanoseconds kStallLimit{29'999'999'999};

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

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
    std::unique_ptr<X509, CertificateFree> certificate(
        der->size() > static_cast<std::size_t>(LONG_MAX)
            ? nullptr
            : d2i_X509(nullptr, &cursor, static_cast<long>(der->size())));
    // An identical certificate already in the store is accepted and kept once.
    if (!certificate || cursor != bytes + der->size() || X509_STORE_add_cert(store, certificate.get()) != 1) {
      throw std::invalid_argument("Invalid private CA certificate");
    }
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
  std::unique_ptr<SSL_CTX, ContextFree> context;
};

PrivateCaTrustStore::PrivateCaTrustStore(const std::filesystem::path& ca_file)
    : impl_(std::make_unique<Impl>()) {
  const std::string text = read_pem_file(ca_file);
  StorePtr store(X509_STORE_new());
  if (!store) {
    throw std::runtime_error("Cannot create private CA memory store");
  }
  add_pem_certificates(text, store.get());

  std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(context.get()), X509_PURPOSE_SSL_SERVER) != 1) {
    throw std::runtime_error("Cannot create private CA chain engine");
  }
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_cb(context.get(), refuse_client_certificate, nullptr);
  // The context takes the store over: its certificates are the only anchors.
  SSL_CTX_set_cert_store(context.get(), store.release());
  impl_->context = std::move(context);
}

PrivateCaTrustStore::~PrivateCaTrustStore() = default;

struct TlsClientConnection::Impl {
  const Clock& clock;
  const std::function<bool()>& cancelled;
  TimePoint last_progress;
  TimePoint deadline;
  int socket = -1;
  SSL* ssl = nullptr;
  BIO* wire = nullptr;    // received bytes not yet consumed by the TLS layer (owned by `ssl`)
  BIO* output = nullptr;  // TLS bytes waiting to be written (owned by `ssl`)

  Impl(const Clock& c, const std::function<bool()>& cancel, std::chrono::seconds lifetime)
      : clock(c), cancelled(cancel), last_progress(c.now()) {
    deadline = last_progress + lifetime;
  }

  void release() noexcept {
    if (ssl != nullptr) {
      SSL_free(ssl);  // no close notification: the state is simply dropped
      ssl = nullptr;
      wire = nullptr;
      output = nullptr;
    }
    if (socket >= 0) {
      ::close(socket);
      socket = -1;
    }
  }

  void guard() const {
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

  // Guarded 100 ms waits until the socket is ready for `events`. While
  // connecting, an error or hang-up condition is a failed socket; on an
  // established connection the following send or receive reports it.
  void wait_ready(short events, bool connecting) const {
    for (;;) {
      guard();
      pollfd entry{socket, events, 0};
      const int ready = ::poll(&entry, 1, kPollSliceMs);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0 || (entry.revents & POLLNVAL) != 0 ||
          (connecting && (entry.revents & (POLLERR | POLLHUP)) != 0)) {
        throw std::runtime_error("Local HTTPS socket failed");
      }
      if (ready > 0) {
        return;
      }
    }
  }

  void connect_loopback(const std::string& host, std::uint16_t port) {
    const bool ipv6 = host == "::1";
    socket = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) {
      throw std::runtime_error("Cannot create local HTTPS socket");
    }
    // Head and body go out as separate records; do not hold the second back.
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int result = 0;
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      address.sin6_port = htons(port);
      result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (result != 0 && errno != EINPROGRESS && errno != EINTR) {
      throw std::runtime_error("Cannot connect to local HTTPS service");
    }
    if (result != 0) {
      wait_ready(POLLOUT, true);
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      throw std::runtime_error("Local HTTPS connection failed");
    }
  }

  void send_all(std::string_view data) {
    while (!data.empty()) {
      wait_ready(POLLOUT, false);
      const ssize_t sent = ::send(socket, data.data(), std::min(data.size(), kSendSlice), MSG_NOSIGNAL);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        continue;
      }
      if (sent <= 0) {
        throw std::runtime_error("Local HTTPS write failed");
      }
      last_progress = clock.now();
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Writes whatever the TLS layer produced (handshake messages, alerts, records).
  void flush_output() {
    char* pending = nullptr;
    const long size = BIO_get_mem_data(output, &pending);
    if (size <= 0) {
      return;
    }
    const std::string bytes(pending, static_cast<std::size_t>(size));
    (void)BIO_reset(output);
    send_all(bytes);
  }

  void receive_wire() {
    std::array<char, kReceivePiece> buffer{};
    for (;;) {
      wait_ready(POLLIN, false);
      const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        continue;
      }
      if (got <= 0) {
        throw std::runtime_error("Local HTTPS peer disconnected");
      }
      last_progress = clock.now();
      if (BIO_ctrl_pending(wire) + static_cast<std::size_t>(got) > kMaxWireBytes) {
        throw std::runtime_error("TLS record exceeds limit");
      }
      BIO_write(wire, buffer.data(), static_cast<int>(got));
      return;
    }
  }

  static std::runtime_error library_failure(const char* what) {
    return std::runtime_error(std::string(what) + " failed (" + std::to_string(ERR_peek_last_error()) + ")");
  }

  void start_tls(SSL_CTX* context, const std::string& host) {
    ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (ssl == nullptr || in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      throw library_failure("TLS credentials");
    }
    BIO_set_mem_eof_return(in, -1);  // an empty buffer means "wait", never end of stream
    SSL_set_bio(ssl, in, out);
    wire = in;
    output = out;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool by_name = host == "localhost";
    const int named = by_name ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                              : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    if (named != 1 || (by_name && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)) {
      throw library_failure("TLS credentials");
    }
    SSL_set_connect_state(ssl);
  }

  void handshake() {
    for (;;) {
      guard();
      ERR_clear_error();
      const int result = SSL_do_handshake(ssl);
      const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
      const unsigned long code = ERR_peek_last_error();
      if (result == 1 || error == SSL_ERROR_WANT_READ) {
        flush_output();
        if (result == 1) {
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
      const long verified = SSL_get_verify_result(ssl);
      if (verified != X509_V_OK) {
        throw std::runtime_error("Local HTTPS certificate or hostname rejected (" + std::to_string(verified) +
                                 ")");
      }
      throw std::runtime_error("TLS handshake failed (" + std::to_string(code) + ")");
    }
    if (SSL_version(ssl) != TLS1_2_VERSION || SSL_get_current_cipher(ssl) == nullptr) {
      throw std::runtime_error("TLS did not negotiate an encrypted stream");
    }
    if (SSL_get0_peer_certificate(ssl) == nullptr) {
      throw std::runtime_error("TLS peer certificate failed (0)");
    }
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      throw std::runtime_error("Local HTTPS certificate or hostname rejected (" + std::to_string(verified) +
                               ")");
    }
  }
};

TlsClientConnection::TlsClientConnection(const PrivateCaTrustStore& trust, const std::string& host,
                                         std::uint16_t port, const std::function<bool()>& cancelled,
                                         std::chrono::seconds lifetime, const Clock& clock)
    : impl_(std::make_unique<Impl>(clock, cancelled, lifetime)) {
  if (host != "localhost" && host != "127.0.0.1" && host != "::1") {
    throw std::invalid_argument("Private CA transport is limited to localhost/127.0.0.1/::1");
  }
  try {
    impl_->connect_loopback(host, port);
    impl_->start_tls(trust.impl_->context.get(), host);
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
  if (impl_->ssl == nullptr) {
    throw std::runtime_error("Local HTTPS write failed");
  }
  while (!data.empty()) {
    impl_->guard();
    const std::size_t piece = std::min(data.size(), kMaxRecordPlaintext);
    ERR_clear_error();
    if (SSL_write(impl_->ssl, data.data(), static_cast<int>(piece)) != static_cast<int>(piece)) {
      throw Impl::library_failure("TLS encryption");
    }
    impl_->flush_output();
    data.remove_prefix(piece);
  }
}

std::string TlsClientConnection::read_plain() {
  if (impl_->ssl == nullptr) {
    throw std::runtime_error("Local HTTPS peer disconnected");
  }
  impl_->guard();
  if (BIO_ctrl_pending(impl_->wire) == 0 && SSL_pending(impl_->ssl) == 0) {
    impl_->receive_wire();
  }
  std::string plain(kMaxRecordPlaintext, '\0');
  ERR_clear_error();
  const int got = SSL_read(impl_->ssl, plain.data(), static_cast<int>(plain.size()));
  const int error = got > 0 ? SSL_ERROR_NONE : SSL_get_error(impl_->ssl, got);
  const unsigned long code = ERR_peek_last_error();
  impl_->flush_output();
  if (got > 0) {
    plain.resize(static_cast<std::size_t>(got));
    return plain;
  }
  if (error == SSL_ERROR_WANT_READ) {
    impl_->receive_wire();
    return {};
  }
  if (error == SSL_ERROR_ZERO_RETURN) {
    throw std::runtime_error("TLS peer closed before complete HTTP response");
  }
  throw std::runtime_error("TLS decryption failed (" + std::to_string(code) + ")");
}

}  // namespace plintera::platform
