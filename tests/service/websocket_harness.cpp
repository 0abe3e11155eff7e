/*
 * Implements the test peers: loopback sockets for held ports, raw clients and connection bursts,
 * encoders for WebSocket frame bytes, and the fixture's polling and event bookkeeping. The server
 * runs in this process and acts only inside WebSocketFixture::poll, so tests alternate sending
 * from a RawClient with polls, and the events that poll collects wait in `events` until
 * take_events drains them. deliver interleaves partial sends with polls, and upgrade builds on it:
 * it sends the fixed request, polls twice, removes the opened event and checks the 101 reply.
 * server_end_waits_for_the_peer finds the server's accepted socket among this process's
 * descriptors and reads its TCP state.
 */
#include "service/websocket_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <stdexcept>

namespace plintera::testing {

namespace {

std::uint16_t port_of(const sockaddr_storage& address) {
  // The port sits at the same offset in both address families.
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Encodes the WebSocket payload-length field. Form 0 picks the shortest encoding: up to 125 in one
// byte, up to 0xFFFF as 126 plus two big-endian bytes, otherwise 127 plus eight. For example, 300
// becomes 126, 0x01, 0x2C, and forcing 126 for length 5 gives the non-minimal 126, 0, 5. Bit 7 of
// the first byte is left clear for callers to set the mask bit.
std::string length_bytes(std::uint64_t length, int length_form) {
  std::string bytes;
  if (length_form == 0) {
    length_form = length <= 125 ? 0 : length <= 0xFFFF ? 126 : 127;
  }
  if (length_form == 0) {
    bytes += static_cast<char>(length);
  } else if (length_form == 126) {
    bytes += static_cast<char>(126);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length & 0xFF);
  } else {
    bytes += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes += static_cast<char>((length >> shift) & 0xFF);
    }
  }
  return bytes;
}

// One socket address for either loopback address.
struct LoopbackSocketAddress {
  // Only the member for the chosen family is filled; the other stays zeroed and unused.
  LoopbackSocketAddress(std::uint16_t port, Loopback address)
      : family(address == Loopback::ipv6 ? AF_INET6 : AF_INET) {
    if (family == AF_INET6) {
      ipv6.sin6_family = AF_INET6;
      ipv6.sin6_port = htons(port);
      ipv6.sin6_addr = in6addr_loopback;
    } else {
      ipv4 = loopback(port);
    }
  }
  sockaddr* get() {
    return family == AF_INET6 ? reinterpret_cast<sockaddr*>(&ipv6) : reinterpret_cast<sockaddr*>(&ipv4);
  }
  socklen_t size() const { return family == AF_INET6 ? sizeof ipv6 : sizeof ipv4; }
  // Reads whichever member is in use, so after getsockname it gives the port the kernel actually
  // bound.
  std::uint16_t port() const { return ntohs(family == AF_INET6 ? ipv6.sin6_port : ipv4.sin_port); }

  int family;
  sockaddr_in ipv4{};
  sockaddr_in6 ipv6{};
};

}  // namespace

// Binding port 0 lets the kernel choose. The listener closes when `held` goes out of scope, so the
// port is free again but can be taken before use, hence the retries in start_on_free_port. If the
// bind fails, this returns 0.
std::uint16_t free_loopback_port() {
  HeldPort held(0);
  return held.port();
}

// SO_REUSEADDR is set before bind. On a bind or listen failure the descriptor is closed and left
// at -1, so held() is false and port() stays 0.
HeldPort::HeldPort(std::uint16_t port, Loopback family) {
  LoopbackSocketAddress address(port, family);
  descriptor_ = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == Loopback::ipv6) ::setsockopt(descriptor_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(descriptor_, address.get(), address.size()) != 0 || ::listen(descriptor_, 1) != 0) {
    ::close(descriptor_);
    descriptor_ = -1;
    return;
  }
  // getsockname reports the bound port, which differs from the requested one only when 0 was asked
  // for.
  socklen_t size = address.size();
  ::getsockname(descriptor_, address.get(), &size);
  port_ = address.port();
}

HeldPort::~HeldPort() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

// The socket is still blocking here, so connect returns with the connection established. Only
// afterwards is O_NONBLOCK set, making later sends and receives return at once. A positive
// `receive_buffer` is applied before connect.
RawClient::RawClient(std::uint16_t port, int receive_buffer, Loopback family) {
  LoopbackSocketAddress address(port, family);
  descriptor_ = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) {
    ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (::connect(descriptor_, address.get(), address.size()) != 0) {
    throw std::runtime_error("test client cannot connect");
  }
  // Every send goes out at once, as the tests' byte-exact steps need.
  const int one = 1;
  ::setsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(descriptor_, F_SETFL, ::fcntl(descriptor_, F_GETFL) | O_NONBLOCK);
}

// Sockets are non-blocking from creation, so connect usually returns EINPROGRESS, which counts as
// started. Each descriptor is recorded before its connect is tried.
ConnectionBurst::ConnectionBurst(std::uint16_t port, std::size_t count) {
  LoopbackSocketAddress address(port, Loopback::ipv4);
  for (std::size_t i = 0; i < count; ++i) {
    const int descriptor = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) throw std::runtime_error("test burst cannot make a socket");
    descriptors_.push_back(descriptor);
    if (::connect(descriptor, address.get(), address.size()) != 0 && errno != EINPROGRESS) {
      throw std::runtime_error("test burst cannot connect");
    }
  }
}

ConnectionBurst::~ConnectionBurst() {
  for (const int descriptor : descriptors_) ::close(descriptor);
}

// One deadline is shared by all descriptors. Writability (POLLOUT, or an error flag) means the
// connect has finished, and SO_ERROR then tells whether it succeeded. A poll that times out or is
// interrupted loops and recomputes the time left.
bool ConnectionBurst::established(std::chrono::milliseconds give_up) {
  const auto until = std::chrono::steady_clock::now() + give_up;
  for (const int descriptor : descriptors_) {
    for (;;) {
      pollfd ready{descriptor, POLLOUT, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (::poll(&ready, 1, static_cast<int>(left.count())) == 1) break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  return true;
}

// MSG_PEEK leaves any byte unread, so repeated calls give the same answer. Zero means the peer
// closed, and an error other than would-block means a reset or similar. Pending data or
// would-block counts as still open.
std::size_t ConnectionBurst::ended() {
  std::size_t count = 0;
  for (const int descriptor : descriptors_) {
    char byte = 0;
    const ssize_t received = ::recv(descriptor, &byte, 1, MSG_PEEK);
    if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++count;
  }
  return count;
}

RawClient::~RawClient() {
  close();
}

// Resetting to -1 keeps the destructor from closing the descriptor a second time.
void RawClient::close() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. Errors and
// would-block both return 0, which deliver counts as an idle try.
std::size_t RawClient::send_some(std::string_view bytes) {
  const ssize_t sent = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

// 0 when getsockname fails.
std::uint16_t RawClient::local_port() const {
  sockaddr_storage own{};
  socklen_t size = sizeof own;
  if (::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&own), &size) != 0) return 0;
  return port_of(own);
}

// The match is the socket whose peer port is `client_port` but whose own port is not, which
// excludes the client's own socket. Listeners and other descriptors fail getpeername or the family
// test and are skipped, as are "." and ".." and the directory's own descriptor. Only the first
// match is examined, and if none is found the result is false.
bool server_end_waits_for_the_peer(std::uint16_t client_port) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return false;
  bool waits = false;
  while (const dirent* entry = ::readdir(folder)) {
    const int descriptor = std::atoi(entry->d_name);
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || descriptor == ::dirfd(folder)) continue;
    sockaddr_storage own{};
    sockaddr_storage peer{};
    socklen_t own_size = sizeof own;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
        ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        (own.ss_family != AF_INET && own.ss_family != AF_INET6) || port_of(peer) != client_port ||
        port_of(own) == client_port) {
      continue;
    }
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) break;
    // A kernel too old to report the peer's window leaves that part out.
    const bool window_known = size >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
    waits =
        info.tcpi_unacked == 0 && info.tcpi_notsent_bytes > 0 && (!window_known || info.tcpi_snd_wnd == 0);
    break;
  }
  ::closedir(folder);
  return waits;
}

// Receives in 64 KiB chunks until the socket would block. End of stream, or any error other than
// would-block or EINTR, sets ended_, and EINTR retries. Bytes received before the end are still
// returned.
std::string RawClient::read() {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t received = ::recv(descriptor_, chunk, sizeof chunk, 0);
    if (received > 0) {
      bytes.append(chunk, static_cast<std::size_t>(received));
      continue;
    }
    if (received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ended_ = true;
    }
    if (received < 0 && errno == EINTR) {
      continue;
    }
    return bytes;
  }
}

// An empty origin yields "opened 1 " with a trailing space; refused events are described like
// closed ones, with their payload.
std::vector<std::string> describe(const std::vector<driver::WebSocketEvent>& events) {
  using Kind = driver::WebSocketEvent::Kind;
  std::vector<std::string> lines;
  for (const auto& event : events) {
    const std::string id = std::to_string(event.client_id);
    switch (event.kind) {
      case Kind::opened:
        lines.push_back("opened " + id + " " + event.origin);
        break;
      case Kind::text:
        lines.push_back("text " + id + " " + event.payload);
        break;
      case Kind::binary:
        lines.push_back("binary " + id + " " + std::to_string(event.payload.size()) + " bytes");
        break;
      case Kind::closed:
        lines.push_back("closed " + id + " " + event.payload);
        break;
      case Kind::progress:
        lines.push_back("progress " + id);
        break;
      case Kind::refused:
        lines.push_back("refused " + id + " " + event.payload);
        break;
    }
  }
  return lines;
}

// Header only: the shortest length form with the mask bit set, then the key. No payload follows,
// so tests can declare lengths they never send.
std::string client_header(std::uint8_t first_byte, std::uint64_t length, std::array<std::uint8_t, 4> key) {
  std::string bytes(1, static_cast<char>(first_byte));
  std::string lengths = length_bytes(length, 0);
  lengths[0] = static_cast<char>(lengths[0] | 0x80);
  bytes += lengths;
  bytes.append(reinterpret_cast<const char*>(key.data()), 4);
  return bytes;
}

// The mask bit is ORed into the first length byte, whether that is the 7-bit length or the 126/127
// marker. Payload byte i is XORed with key[i % 4]; for example, byte 5 uses key[1]. first_byte is
// sent as given, so tests can set any FIN, RSV or opcode bits.
std::string client_frame(std::uint8_t first_byte, std::string_view payload, int length_form,
                         std::array<std::uint8_t, 4> key) {
  std::string bytes(1, static_cast<char>(first_byte));
  std::string lengths = length_bytes(payload.size(), length_form);
  lengths[0] = static_cast<char>(lengths[0] | 0x80);
  bytes += lengths;
  bytes.append(reinterpret_cast<const char*>(key.data()), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    bytes += static_cast<char>(payload[i] ^ key[i % 4]);
  }
  return bytes;
}

// A two-byte big-endian code, then the reason; for example, 1000 gives 0x03 0xE8. 0x88 is FIN plus
// the close opcode.
std::string client_close(std::uint16_t code, std::string_view reason) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload += reason;
  return client_frame(0x88, payload);
}

// FIN is always set and the length byte carries no mask bit, matching what the server is expected
// to send.
std::string server_frame(std::uint8_t opcode, std::string_view payload) {
  std::string bytes(1, static_cast<char>(0x80 | opcode));
  bytes += length_bytes(payload.size(), 0);
  bytes += payload;
  return bytes;
}

std::string server_close(std::uint16_t code, std::string_view reason) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload += reason;
  return server_frame(8, payload);
}

// Host carries no port. The extra lines go before the blank line that ends the head, and the key
// is kSampleKey, so the reply must equal kUpgradeReply.
std::string upgrade_request(std::string_view extra_headers) {
  std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  request += kSampleKey;
  request += "\r\n";
  request += extra_headers;
  request += "\r\n";
  return request;
}

// Up to 20 candidates, each passed as both arguments of start. A runtime_error is taken as the
// port being taken meanwhile; other exceptions propagate. It returns 0 when every attempt failed,
// which SetUp's assertion turns into a failure.
std::uint16_t start_on_free_port(driver::WebSocketServer& server) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t candidate = free_loopback_port();
    try {
      return server.start(candidate, candidate);
    } catch (const std::runtime_error&) {
      // Taken in the meantime: try another.
    }
  }
  return 0;
}

void WebSocketFixture::SetUp() {
  port = start_on_free_port(server);
  ASSERT_NE(port, 0);
}

// Each pass appends the server's events in order; they stay until take_events.
void WebSocketFixture::poll(int times) {
  for (int i = 0; i < times; ++i) {
    for (auto& event : server.poll()) {
      events.push_back(std::move(event));
    }
  }
}

std::vector<driver::WebSocketEvent> WebSocketFixture::take_events() {
  return std::exchange(events, {});
}

std::unique_ptr<RawClient> WebSocketFixture::connect(int receive_buffer) {
  return std::make_unique<RawClient>(port, receive_buffer);
}

// The port is recorded before any poll, so the server, which accepts only while polling, already
// finds it in other_user_ports when it checks the new connection.
std::unique_ptr<RawClient> WebSocketFixture::connect_other_user() {
  auto client = connect();
  other_user_ports.insert(client->local_port());
  return client;
}

OpenClient WebSocketFixture::open(std::string_view extra_headers, int receive_buffer) {
  return upgrade(connect(receive_buffer), extra_headers);
}

OpenClient WebSocketFixture::open_other_user() {
  return upgrade(connect_other_user(), "");
}

// Only events appended by this call's polls are searched. The first opened event is removed so
// later take_events calls do not see it, and any others stay. Without one, id stays 0, the
// expectation fails and the client is still returned.
OpenClient WebSocketFixture::upgrade(std::unique_ptr<RawClient> client, std::string_view extra_headers) {
  OpenClient opened;
  opened.client = std::move(client);
  const std::string request = upgrade_request(extra_headers);
  EXPECT_EQ(opened.client->send_some(request), request.size());
  const std::size_t before = events.size();
  poll(2);
  for (std::size_t i = before; i < events.size(); ++i) {
    if (events[i].kind == driver::WebSocketEvent::Kind::opened) {
      opened.id = events[i].client_id;
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  EXPECT_NE(opened.id, 0u);
  EXPECT_EQ(opened.client->read(), kUpgradeReply);
  return opened;
}

// Polls after every send so the server can drain the socket and make room. It stops after 200
// consecutive sends that took nothing, leaving the rest unsent without failing, which is what
// happens once a refused connection has been closed.
void WebSocketFixture::deliver(RawClient& client, std::string_view bytes) {
  int idle_polls = 0;
  while (!bytes.empty() && idle_polls < 200) {
    const std::size_t sent = client.send_some(bytes);
    bytes.remove_prefix(sent);
    idle_polls = sent == 0 ? idle_polls + 1 : 0;
    poll();
  }
}

}  // namespace plintera::testing
