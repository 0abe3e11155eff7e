// Which local user a loopback connection comes from. The kernel records the
// user that created each socket; the peer's socket of a connection from this
// host is the one whose local end is our peer's address and whose remote end
// is ours. It is asked for by that exact four-tuple over the socket
// diagnostics netlink interface, and, where that interface is missing, found
// in /proc/net/tcp or tcp6, which list the same user column.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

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

// One exact lookup of the peer's socket (not a dump): the kernel answers
// with that one socket or an error. `missing` tells that the interface
// itself is not there (no socket, or the request refused as unknown), as
// opposed to a socket that is not found.
std::optional<std::uint32_t> uid_from_netlink(const Ends& ends, bool& missing) {
  missing = true;
  UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket.valid()) return std::nullopt;
  // A lost answer must not block the caller's loop.
  const timeval limit{0, 200'000};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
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
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  const ssize_t size = ::recv(socket.get(), answer, sizeof answer, 0);
  if (size <= 0) return std::nullopt;
  auto length = static_cast<unsigned int>(size);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      // Not found, or gone: the peer's user is unknown.
      missing = error != ENOENT && error != ESTALE && error != ENODEV;
      return std::nullopt;
    }
    missing = false;
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (found->id.idiag_sport != message.request.id.idiag_sport ||
        found->id.idiag_dport != message.request.id.idiag_dport)
      return std::nullopt;
    return found->idiag_uid;
  }
  return std::nullopt;
}

// The address and port as the kernel prints them in /proc/net/tcp{,6}: each
// 32-bit word of the address in host order, in hex, then the port.
std::string proc_text(const sockaddr_storage& address) {
  __be32 words[4];
  copy_address(address, words);
  char text[48];
  if (address.ss_family == AF_INET) {
    std::snprintf(text, sizeof text, "%08X:%04X", words[0], port_of(address));
  } else {
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                  port_of(address));
  }
  return text;
}

std::optional<std::uint32_t> uid_from_proc(const Ends& ends) {
  std::ifstream table(ends.peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  const std::string source = proc_text(ends.peer);
  const std::string destination = proc_text(ends.local);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    std::uint32_t uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local == source && remote == destination) return uid;
  }
  return std::nullopt;
}

}  // namespace

std::uint16_t TcpConnection::peer_port() const {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(descriptor_.get(), reinterpret_cast<sockaddr*>(&peer), &size) != 0) return 0;
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return 0;
  return port_of(peer);
}

std::optional<std::uint32_t> TcpConnection::peer_uid() const {
  const std::optional<Ends> ends = ends_of(descriptor_.get());
  if (!ends) return std::nullopt;
  bool missing = false;
  const std::optional<std::uint32_t> uid = uid_from_netlink(*ends, missing);
  return uid || !missing ? uid : uid_from_proc(*ends);
}

bool peer_is_this_user(const TcpConnection& connection) {
  const std::optional<std::uint32_t> uid = connection.peer_uid();
  return uid.has_value() && *uid == ::geteuid();
}

}  // namespace plintera::platform
