#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace plintera::platform {

namespace {

void close_descriptor(int& descriptor) {
  if (descriptor >= 0) {
    ::close(descriptor);
    descriptor = -1;
  }
}

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// Errors that Linux's accept reports for the new connection rather than for
// the listener: the next connection may well succeed.
bool connection_error(int error) {
  switch (error) {
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool descriptor_error(int error) {
  return error == EMFILE || error == ENFILE;
}

bool memory_error(int error) {
  return error == ENOBUFS || error == ENOMEM;
}

}  // namespace

void TcpConnection::close() {
  descriptor_.reset();
}

SocketIo TcpConnection::send(const char* data, std::size_t size) {
  for (;;) {
    const ssize_t sent = ::send(descriptor_.get(), data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      return {SocketIo::Status::done, static_cast<std::size_t>(sent), 0};
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (would_block(error)) {
      return {SocketIo::Status::would_block, 0, 0};
    }
    return {SocketIo::Status::failed, 0, error};
  }
}

SocketIo TcpConnection::receive(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t received = ::recv(descriptor_.get(), buffer, size, 0);
    if (received > 0) {
      return {SocketIo::Status::done, static_cast<std::size_t>(received), 0};
    }
    if (received == 0) {
      return {SocketIo::Status::closed, 0, 0};
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (would_block(error)) {
      return {SocketIo::Status::would_block, 0, 0};
    }
    return {SocketIo::Status::failed, 0, error};
  }
}

void TcpListener::close() {
  descriptor_.reset();
}

TcpListener::Opened TcpListener::open_loopback(std::uint16_t port, int backlog, LoopbackAddress loopback) {
  Opened result;
  const bool ipv6 = loopback == LoopbackAddress::ipv6;
  int descriptor =
      ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (descriptor < 0) {
    result.error = errno;
    result.status =
        ipv6 && result.error == EAFNOSUPPORT ? Opened::Status::unavailable : Opened::Status::socket_failed;
    return result;
  }
  const int one = 1;
  sockaddr_in address4{};
  address4.sin_family = AF_INET;
  address4.sin_port = htons(port);
  address4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_port = htons(port);
  address6.sin6_addr = in6addr_loopback;
  const sockaddr* address =
      ipv6 ? reinterpret_cast<const sockaddr*>(&address6) : reinterpret_cast<const sockaddr*>(&address4);
  const socklen_t address_size = ipv6 ? sizeof address6 : sizeof address4;
  // The server reads each connection once per poll (every few milliseconds),
  // so what a client can send between two polls is what the kernel buffers.
  // Loopback receive autotuning grows slowly for a reader like that; a fixed
  // 4 MiB (the kernel caps it at net.core.rmem_max) lets one poll take a
  // large upload's full share. Set before listen so that accepted
  // connections inherit it and their window scale is chosen for it.
  const int receive_buffer = 4 * 1024 * 1024;
  ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // IPv6 only, whatever the system default (net.ipv6.bindv6only): the IPv4
  // side is held by a listener of its own.
  if ((ipv6 && ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(descriptor, address, address_size) != 0 || ::listen(descriptor, backlog) != 0) {
    result.error = errno;
    result.status =
        ipv6 && result.error == EADDRNOTAVAIL ? Opened::Status::unavailable : Opened::Status::bind_failed;
    close_descriptor(descriptor);
    return result;
  }
  result.status = Opened::Status::listening;
  result.listener = TcpListener(descriptor);
  return result;
}

AcceptResult TcpListener::accept() {
  AcceptResult result;
  const int descriptor = ::accept4(descriptor_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (descriptor < 0) {
    const int error = errno;
    result.error = error;
    if (would_block(error)) {
      result.status = AcceptResult::Status::would_block;
      result.error = 0;
    } else if (connection_error(error)) {
      result.status = AcceptResult::Status::skipped;
    } else if (descriptor_error(error)) {
      result.status = AcceptResult::Status::out_of_descriptors;
    } else if (memory_error(error)) {
      result.status = AcceptResult::Status::exhausted;
    } else {
      result.status = AcceptResult::Status::failed;
    }
    return result;
  }
  // Small frames (pongs, close frames, short replies) go out at once.
  const int one = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  result.status = AcceptResult::Status::accepted;
  result.connection = TcpConnection(descriptor);
  return result;
}

UniqueFd spare_descriptor() {
  return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

bool TcpListener::connection_waiting() const {
  if (!valid()) return false;
  pollfd wait{descriptor_.get(), POLLIN, 0};
  return ::poll(&wait, 1, 0) != 0;
}

void TcpListener::wait_for_connection(std::initializer_list<const TcpListener*> listeners,
                                      std::initializer_list<int> wakes, std::chrono::milliseconds timeout) {
  pollfd waits[8]{};
  std::size_t count = 0;
  for (const TcpListener* listener : listeners) {
    if (listener != nullptr && listener->valid() && count < 4)
      waits[count++] = {listener->descriptor_.get(), POLLIN, 0};
  }
  for (const int wake : wakes) {
    if (wake >= 0 && count < 8) waits[count++] = {wake, POLLIN, 0};
  }
  const auto milliseconds = std::max<std::chrono::milliseconds::rep>(timeout.count(), 0);
  // EINTR (a signal) and every other failure end the wait as a timeout does.
  ::poll(waits, static_cast<nfds_t>(count),
         static_cast<int>(std::min<std::chrono::milliseconds::rep>(milliseconds, 60'000)));
}

}  // namespace plintera::platform
