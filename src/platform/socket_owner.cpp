// Which local user a loopback connection comes from. The kernel records the
// user that created each socket; the peer's socket of a connection from this
// host is the one whose local end is our peer's address and whose remote end
// is ours. It is asked for by that exact four-tuple over the socket
// diagnostics netlink interface: one answer of one socket, whatever the
// number of sockets on the host. Where that interface is missing the user is
// unknown (reading the whole socket table per connection would cost the
// caller's loop time that any local user can make grow).
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace plintera::platform {

namespace {

struct Ends {
  sockaddr_storage local{};
  sockaddr_storage peer{};
};

std::optional<Ends> ends_of(int descriptor) {
  Ends ends;
  socklen_t size = sizeof ends.local;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&ends.local), &size) != 0) return std::nullopt;
  size = sizeof ends.peer;
  if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&ends.peer), &size) != 0) return std::nullopt;
  if (ends.local.ss_family != ends.peer.ss_family) return std::nullopt;
  if (ends.local.ss_family != AF_INET && ends.local.ss_family != AF_INET6) return std::nullopt;
  return ends;
}

std::uint16_t port_of(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// Copies the address bytes into the diagnostics request's 16-byte field.
void copy_address(const sockaddr_storage& address, __be32 (&target)[4]) {
  std::memset(target, 0, sizeof target);
  if (address.ss_family == AF_INET) {
    std::memcpy(target, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  } else {
    std::memcpy(target, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  }
}

// The request for the peer's socket of a connection with `ends`.
struct Request {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

Request request_for(const Ends& ends, std::uint32_t sequence) {
  Request message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<std::uint8_t>(ends.peer.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's socket: its source is our peer, its destination is us.
  message.request.id.idiag_sport = htons(port_of(ends.peer));
  message.request.id.idiag_dport = htons(port_of(ends.local));
  copy_address(ends.peer, message.request.id.idiag_src);
  copy_address(ends.local, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

// The diagnostics socket, made at the first lookup and kept for the
// process's life: a flood that takes every descriptor the process may
// hold must not leave the lookup without one, or every connection would
// count as another user's. Lookups take turns on it.
std::mutex diagnostics_mutex;
UniqueFd diagnostics_socket;
std::uint32_t diagnostics_sequence = 0;

}  // namespace

namespace socket_owner {

UniqueFd open_diagnostics() {
  return UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
}

bool ask(int diagnostics, int connection, std::uint32_t sequence) {
  const std::optional<Ends> ends = ends_of(connection);
  if (!ends) return false;
  const Request message = request_for(*ends, sequence);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(diagnostics, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(sizeof message);
}

std::optional<std::uint32_t> user_in_answer(std::string_view answer, int connection, std::uint32_t sequence) {
  const std::optional<Ends> ends = ends_of(connection);
  if (!ends) return std::nullopt;
  const Request asked = request_for(*ends, sequence);
  // The walk needs the headers aligned; the answer is copied once.
  alignas(nlmsghdr) char copy[8192];
  auto length = static_cast<unsigned int>(std::min(answer.size(), sizeof copy));
  std::memcpy(copy, answer.data(), length);
  for (auto* header = reinterpret_cast<nlmsghdr*>(copy); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    // Not found, gone, or the interface refused: the peer's user is
    // unknown. An answer to another request is never this one's, even
    // one naming the same ports: those may have been another connection's.
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_seq != asked.header.nlmsg_seq)
      return std::nullopt;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (found->id.idiag_sport != asked.request.id.idiag_sport ||
        found->id.idiag_dport != asked.request.id.idiag_dport)
      return std::nullopt;
    // A peer that closed its end before we took the connection lingers as a
    // time-wait entry, which the kernel reports with user 0 whoever opened
    // it: its user is unknown.
    if (found->idiag_state == TCP_TIME_WAIT || found->idiag_state == TCP_FIN_WAIT2) return std::nullopt;
    return found->idiag_uid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> lookup(int diagnostics, int connection, std::uint32_t sequence) {
  // An answer left from an earlier lookup is not this one's.
  alignas(nlmsghdr) char answer[8192];
  while (::recv(diagnostics, answer, sizeof answer, MSG_DONTWAIT) > 0) {
  }
  if (!ask(diagnostics, connection, sequence)) return std::nullopt;
  // The kernel answers while it takes the request: nothing waiting now is
  // no answer (the caller's loop never waits for one).
  const ssize_t size = ::recv(diagnostics, answer, sizeof answer, MSG_DONTWAIT);
  if (size <= 0) return std::nullopt;
  return user_in_answer(std::string_view(answer, static_cast<std::size_t>(size)), connection, sequence);
}

}  // namespace socket_owner

std::uint16_t TcpConnection::peer_port() const {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(descriptor_.get(), reinterpret_cast<sockaddr*>(&peer), &size) != 0) return 0;
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return 0;
  return port_of(peer);
}

std::optional<std::uint32_t> TcpConnection::peer_uid() const {
  const std::lock_guard<std::mutex> lock(diagnostics_mutex);
  if (!diagnostics_socket.valid()) diagnostics_socket = socket_owner::open_diagnostics();
  if (!diagnostics_socket.valid()) return std::nullopt;
  return socket_owner::lookup(diagnostics_socket.get(), descriptor_.get(), ++diagnostics_sequence);
}

bool peer_is_this_user(const TcpConnection& connection) {
  const std::optional<std::uint32_t> uid = connection.peer_uid();
  return uid.has_value() && *uid == ::geteuid();
}

}  // namespace plintera::platform
