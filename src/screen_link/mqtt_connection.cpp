/*
 * Parses a broker URI into an Endpoint and drives one Connection through its stages.
 * connect_socket resolves the host and connects, handshake sets up TLS, upgrade adds the WebSocket
 * layer, and then send_mqtt and receive_mqtt move packets. Each stage sits on send_plain and
 * receive_plain, which use TLS only once tls_ exists, so handshake must come before upgrade on a
 * wss endpoint. Those two sit on write_wire and receive_wire, which talk to the socket. Every loop
 * calls check, so clearing the running flag or passing the owner-set deadline ends any stage with
 * std::runtime_error.
 */
#include "screen_link/mqtt_connection.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/base64.h"
#include "screen_link/mqtt_random.h"

namespace plintera::driver::mqtt {
namespace {

using namespace std::chrono_literals;

// Slice length for socket waits without a wake-up and for polling the name lookup; it bounds how
// long a stop goes unseen.
constexpr auto kSlice = 50ms;
constexpr auto kSendLimit = 10s;
constexpr std::size_t kMaxUri = 4096;
// Largest single socket read and write: a longer write is split into pieces, and a read returns at
// most this many bytes.
constexpr std::size_t kReadPiece = 65'536;
constexpr std::size_t kWritePiece = 65'536;
// Bound on TLS input fed to the session but not yet consumed, tested both during the handshake and
// in receive_plain.
constexpr std::size_t kMaxTlsInput = 262'144;

[[noreturn]] void fail(const char* message) {
  throw std::runtime_error(message);
}

[[noreturn]] void refuse(const char* message) {
  throw std::invalid_argument(message);
}

// Accepts one to five ASCII digits, so the value cannot overflow unsigned before the range test.
// Leading zeros pass, so "00080" gives 80, while "0" and "65536" are refused, and so is any sign
// or blank.
std::uint16_t parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) {
    refuse("Invalid MQTT broker port");
  }
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      refuse("Invalid MQTT broker port");
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65'535) {
    refuse("Invalid MQTT broker port");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Endpoint::Endpoint(const std::string& uri) {
  // Rejects over-long URIs and any byte that is a space, a control, DEL or non-ASCII, so the
  // splits below never meet whitespace or multi-byte text.
  if (uri.size() > kMaxUri || std::any_of(uri.begin(), uri.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x21 || c == 0x7F || (c & 0x80) != 0;
      })) {
    refuse("Invalid MQTT broker URI");
  }
  const std::size_t separator = uri.find("://");
  if (separator == std::string::npos) {
    refuse("MQTT broker URI requires a scheme");
  }
  const std::string scheme = uri.substr(0, separator);
  std::uint16_t default_port = 0;
  if (scheme == "tcp") {
    default_port = 1883;
  } else if (scheme == "ssl") {
    default_port = 8883;
    tls = true;
  } else if (scheme == "ws") {
    default_port = 80;
    websocket = true;
  } else if (scheme == "wss") {
    default_port = 443;
    tls = true;
    websocket = true;
  } else {
    refuse("Unsupported MQTT broker scheme");
  }
  const std::string rest = uri.substr(separator + 3);
  const std::size_t slash = rest.find('/');
  authority = rest.substr(0, slash);
  path = slash == std::string::npos ? "/mqtt" : rest.substr(slash);
  const bool path_given = slash != std::string::npos;
  if (authority.empty() || authority.find_first_of("@?#\\") != std::string::npos ||
      path.find_first_of("#\\") != std::string::npos) {
    refuse("Invalid MQTT broker authority or path");
  }
  std::string port_text;
  bool port_given = false;
  // For a bracketed IPv6 host, only ':' may follow ']', so "[::1]x" is refused, and "[::1]" alone
  // keeps the scheme's default port.
  if (authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) {
      refuse("Invalid MQTT IPv6 authority");
    }
    host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        refuse("Invalid MQTT broker port");
      }
      port_text = after.substr(1);
      port_given = true;
    }
  } else {
    // The first colon splits host from port. "broker:" leaves an empty port text, which parse_port
    // refuses.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = authority.substr(colon + 1);
      port_given = true;
    }
  }
  if (host.empty()) {
    refuse("Invalid MQTT broker host");
  }
  port = port_given ? parse_port(port_text) : default_port;
  if (!websocket && path_given && path != "/") {
    refuse("TCP MQTT broker cannot have a path");
  }
}

Connection::Connection(const Endpoint& endpoint, const std::atomic<bool>* running, ConnectionOptions options)
    : endpoint_(endpoint), running_(running), options_(std::move(options)) {}

Connection::~Connection() = default;

const platform::Clock& Connection::clock() const {
  return options_.clock != nullptr ? *options_.clock : platform::steady_clock();
}

platform::TimePoint Connection::now() const {
  return clock().now();
}

// Called at the top of every loop step. The running flag is read first, so a stop is reported as a
// stop even after the deadline has passed.
void Connection::check() const {
  if (!running_->load()) {
    fail("MQTT transport stopped");
  }
  if (now() >= deadline) {
    fail("MQTT network operation timed out");
  }
}

// Without a wake-up, each call returns after at most 50 ms, with timeout when nothing happened,
// and callers loop back through check. With a wake-up, it waits for the whole time left before the
// deadline.
platform::TcpClientSocket::Wait Connection::wait_socket(bool for_write, bool connecting) {
  if (options_.wake == nullptr) {
    return socket_.wait(for_write, kSlice, connecting);
  }
  const auto waited =
      socket_.wait(for_write, platform::time_until(clock(), deadline), connecting, options_.wake);
  // Cleared after the wait and before the caller tests the running flag and
  // the deadline again: a stop raised now is seen by that test, and a call
  // of the owner's user that raised it is looked at by the session.
  options_.wake->clear();
  return waited;
}

void Connection::connect_socket() {
  check();
  std::optional<platform::AddressList> addresses;
  {
    std::optional<platform::HostLookup> started;
    try {
      started.emplace(endpoint_.host, endpoint_.port, options_.resolver);
    } catch (const std::system_error&) {
      fail("MQTT DNS event creation failed");
    }
    platform::HostLookup& lookup = *started;
    // An abandoned lookup finishes on its helper thread and is discarded.
    while (!lookup.wait(kSlice)) {
      // A stop and a timeout both end the lookup with the DNS failure message rather than the
      // messages of check.
      if (!running_->load() || now() >= deadline) {
        fail("MQTT broker DNS resolution failed");
      }
    }
    addresses = lookup.result();
  }
  if (!addresses || addresses->empty()) {
    fail("MQTT broker DNS resolution failed");
  }
  check();
  // Addresses are tried in the resolver's order. The socket is closed after each failed address,
  // so the next start_connect begins fresh.
  for (const platform::NetworkAddress& address : *addresses) {
    const auto started = socket_.start_connect(address);
    if (started == platform::TcpClientSocket::Start::connected) {
      return;
    }
    if (started != platform::TcpClientSocket::Start::in_progress) {
      continue;  // no socket for this family, or refused at once
    }
    for (;;) {
      check();
      const auto waited = wait_socket(true, true);
      // A timeout only means the slice ran out; check at the loop top decides whether to give up.
      if (waited == platform::TcpClientSocket::Wait::timeout) {
        continue;
      }
      // Writability alone does not prove the connect worked, so the pending socket error must also
      // be zero.
      if (waited == platform::TcpClientSocket::Wait::ready && socket_.connect_error() == 0) {
        return;
      }
      break;  // refused or failed: the next address
    }
    socket_.close();
  }
  fail("MQTT broker TCP connection failed");
}

void Connection::write_wire(std::string_view bytes) {
  while (!bytes.empty()) {
    check();
    const std::size_t piece = std::min(bytes.size(), kWritePiece);
    const platform::SocketIo sent = socket_.send(bytes.data(), piece);
    if (sent.status == platform::SocketIo::Status::would_block) {
      if (wait_socket(true) == platform::TcpClientSocket::Wait::failed) {
        fail("MQTT socket failed");
      }
      continue;
    }
    // A send that reports done with zero bytes would loop without end, so it counts as a failure.
    if (sent.status != platform::SocketIo::Status::done || sent.bytes == 0) {
      fail("MQTT socket write failed");
    }
    bytes.remove_prefix(sent.bytes);
  }
}

std::string Connection::receive_wire(bool wait) {
  check();
  // With wait false, the socket is only polled with a zero timeout, which is what lets
  // receive_plain and receive_mqtt never block.
  const auto waited = wait ? wait_socket(false) : socket_.wait(false, 0ms);
  if (waited == platform::TcpClientSocket::Wait::failed) {
    fail("MQTT socket failed");
  }
  if (waited == platform::TcpClientSocket::Wait::timeout) {
    return {};
  }
  std::string buffer(kReadPiece, '\0');
  const platform::SocketIo got = socket_.receive(buffer.data(), buffer.size());
  if (got.status == platform::SocketIo::Status::would_block) {
    return {};
  }
  // A zero-byte read means the peer closed the stream.
  if (got.status != platform::SocketIo::Status::done || got.bytes == 0) {
    fail("MQTT socket peer disconnected");
  }
  buffer.resize(got.bytes);
  return buffer;
}

void Connection::wait_input(std::chrono::milliseconds timeout, const platform::WakeSignal& wake) const {
  // Bytes held in upgrade_leftover_ or inside the TLS session are invisible to a socket wait, so
  // the call returns at once and the session reads them without sleeping.
  if (!upgrade_leftover_.empty() || (tls_ && tls_->buffered() > 0)) {
    return;
  }
  // A failed wait is reported by the next read.
  (void)socket_.wait_readable(timeout, wake);
}

void Connection::handshake() {
  try {
    // The session is made for endpoint_.host, the name without IPv6 brackets, which verify_peer
    // later checks against.
    tls_ = std::make_unique<platform::TlsClientSession>(endpoint_.host);
  } catch (const std::runtime_error&) {
    fail("MQTT TLS credentials failed");
  }
  for (;;) {
    check();
    // Bounds unconsumed handshake input, so a peer that keeps sending cannot grow the buffer
    // without limit.
    if (tls_->buffered() > kMaxTlsInput) {
      fail("MQTT TLS handshake exceeds limit");
    }
    const auto step = tls_->handshake();
    if (step == platform::TlsClientSession::Step::failed) {
      // Deliver the alert when the broker still listens; the handshake's
      // own failure is what is reported.
      try {
        write_wire(tls_->take_output());
      } catch (const std::runtime_error&) {
      }
      fail("MQTT TLS handshake failed");
    }
    // Each step's output goes out before more input is read, since the broker waits for it before
    // answering.
    write_wire(tls_->take_output());
    if (step == platform::TlsClientSession::Step::done) {
      break;
    }
    tls_->feed(receive_wire(true));
  }
  if (!tls_->encrypted()) {
    fail("MQTT TLS encryption was not negotiated");
  }
  // insecure_tls skips the certificate and hostname checks, but not the encryption test above.
  if (options_.insecure_tls) {
    return;
  }
  switch (tls_->verify_peer(options_.trust)) {
    case platform::TlsClientSession::Verify::ok:
      return;
    case platform::TlsClientSession::Verify::no_certificate:
      fail("MQTT TLS peer certificate failed");
    case platform::TlsClientSession::Verify::bad_pinned:
      fail("MQTT bundled certificate is invalid");
    case platform::TlsClientSession::Verify::no_chain:
      fail("MQTT certificate chain validation failed");
    case platform::TlsClientSession::Verify::rejected:
      fail("MQTT broker certificate or hostname rejected");
  }
}

void Connection::send_plain(std::string_view bytes) {
  // At most 10 s per call; the owner's deadline comes back however it ends.
  struct Restore {
    platform::TimePoint& deadline;
    platform::TimePoint kept;
    ~Restore() { deadline = kept; }
  } restore{deadline, deadline};
  // For example, with the owner's deadline 30 s away the call gets 10 s; with 3 s left it keeps 3
  // s. Restore puts the owner's value back even when write_wire throws.
  const platform::TimePoint limit = now() + kSendLimit;
  if (deadline > limit) {
    deadline = limit;
  }
  if (!tls_) {
    write_wire(bytes);
    return;
  }
  if (!tls_->encrypt(bytes)) {
    fail("MQTT TLS encryption failed");
  }
  write_wire(tls_->take_output());
}

std::string Connection::receive_plain() {
  // Bytes left over from the WebSocket upgrade are returned whole and first, before any socket
  // read.
  if (!upgrade_leftover_.empty()) {
    return std::exchange(upgrade_leftover_, std::string());
  }
  if (!tls_) {
    return receive_wire(false);
  }
  tls_->feed(receive_wire(false));
  if (tls_->buffered() > kMaxTlsInput) {
    fail("MQTT TLS record exceeds limit");
  }
  std::string plain;
  // want_read means no complete record is ready yet; whatever plain holds, possibly nothing, is
  // returned, and the rest waits for later input.
  switch (tls_->decrypt(plain)) {
    case platform::TlsClientSession::Read::data:
    case platform::TlsClientSession::Read::want_read:
      return plain;
    case platform::TlsClientSession::Read::closed:
      fail("MQTT TLS peer closed");
    case platform::TlsClientSession::Read::failed:
      break;
  }
  fail("MQTT TLS decryption failed");
}

void Connection::upgrade() {
  // A fresh key of 16 random bytes in base64 goes into the request, and check_websocket_response
  // tests the reply against it.
  const std::string key = platform::base64_encode(mqtt_random_bytes(16));
  send_plain(websocket_request(endpoint_.path, endpoint_.authority, key));
  std::string reply;
  std::size_t end = std::string::npos;
  for (;;) {
    check();
    const std::string got = receive_plain();
    reply += got;
    // The whole accumulated reply is searched, since the blank line may straddle two reads.
    end = reply.find("\r\n\r\n");
    // The limit covers the headers and their closing blank line; frame bytes after them do not
    // count.
    if ((end == std::string::npos && reply.size() > kMaxWebSocketHeader) ||
        (end != std::string::npos && end + 4 > kMaxWebSocketHeader)) {
      fail("MQTT WebSocket headers exceed limit");
    }
    if (end != std::string::npos) {
      break;
    }
    // receive_plain never waits, so an empty read waits on the socket before the next round, and a
    // timeout just loops back to check.
    if (got.empty() && wait_socket(false) == platform::TcpClientSocket::Wait::failed) {
      fail("MQTT socket failed");
    }
  }
  check_websocket_response(std::string_view(reply).substr(0, end), key);
  // Bytes after the blank line are already WebSocket frames; receive_plain serves them before
  // reading the socket again.
  upgrade_leftover_ = reply.substr(end + 4);
}

void Connection::send_mqtt(std::string_view packet) {
  if (endpoint_.websocket) {
    // 0x82 is the first byte of a final frame with the binary opcode.
    send_plain(websocket_frame(0x82, packet));
  } else {
    send_plain(packet);
  }
}

std::string Connection::receive_mqtt() {
  if (!endpoint_.websocket) {
    return receive_plain();
  }
  // The reader gets the newly arrived bytes and a callback that sends a payload back in a final
  // pong frame (0x8A).
  return websocket_.take(receive_plain(),
                         [this](std::string_view payload) { send_plain(websocket_frame(0x8A, payload)); });
}

}  // namespace plintera::driver::mqtt
