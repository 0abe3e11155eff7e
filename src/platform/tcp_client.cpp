/*
 * Turns host names into opaque socket-address records, either directly through getaddrinfo or on a
 * detached helper thread whose outcome the owner polls in short waits. It also drives a
 * non-blocking TCP connect whose readiness waits another thread can cut short through an eventfd.
 * HostLookup and its helper share one reference-counted State under a mutex: the helper fills it
 * and signals, and the owner's wait and result read it. TcpClientSocket sends and receives through
 * a TcpConnection and keeps the same descriptor apart for poll. start_connect comes before wait
 * and connect_error, and close resets both.
 */
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace plintera::platform {

// Each getaddrinfo entry becomes one NetworkAddress whose bytes copy ai_addr, so the list stays
// usable after freeaddrinfo. The port goes in as its decimal service string, for example 8443 as
// "8443".
std::optional<AddressList> resolve_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    return std::nullopt;
  }
  AddressList list;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    NetworkAddress address;
    address.family = entry->ai_family;
    address.socket_type = entry->ai_socktype;
    address.protocol = entry->ai_protocol;
    address.bytes.assign(reinterpret_cast<const char*>(entry->ai_addr), entry->ai_addrlen);
    list.push_back(std::move(address));
  }
  ::freeaddrinfo(found);
  return list;
}

namespace {

// Copies the whole sockaddr struct, so the stored size equals sizeof sockaddr_in or sockaddr_in6.
// start_connect passes that size to connect as the address length.
template <typename SocketAddress>
NetworkAddress network_address(int family, const SocketAddress& address) {
  NetworkAddress out;
  out.family = family;
  out.socket_type = SOCK_STREAM;
  out.protocol = IPPROTO_TCP;
  out.bytes.assign(reinterpret_cast<const char*>(&address), sizeof address);
  return out;
}

}  // namespace

NetworkAddress loopback_address(std::uint16_t port, bool ipv6) {
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    return network_address(AF_INET6, address);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return network_address(AF_INET, address);
}

// Shared by the owner and the helper; whichever lets go last frees it.
struct HostLookup::State {
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
  std::optional<AddressList> addresses;
};

HostLookup::HostLookup(const std::string& host, std::uint16_t port, Resolver resolver)
    : state_(std::make_shared<State>()) {
  if (!resolver) {
    resolver = resolve_tcp;
  }
  // The thread holds its own copies of the shared state, host and resolver. If the HostLookup is
  // dropped before the resolver returns, the helper writes into state that only it still holds. An
  // exception from the resolver is stored as a failed lookup and does not escape the thread.
  std::thread([state = state_, host, port, resolver = std::move(resolver)] {
    std::optional<AddressList> addresses;
    try {
      addresses = resolver(host, port);
    } catch (...) {
      addresses.reset();
    }
    // done is set under the lock before notify_all, so a wait that checks its predicate cannot
    // miss the outcome.
    const std::lock_guard<std::mutex> guard(state->lock);
    state->addresses = std::move(addresses);
    state->done = true;
    state->done_signal.notify_all();
  }).detach();
}

HostLookup::~HostLookup() = default;

bool HostLookup::wait(std::chrono::milliseconds slice) {
  std::unique_lock<std::mutex> guard(state_->lock);
  return state_->done_signal.wait_for(guard, slice, [&] { return state_->done; });
}

// Before done this is nullopt whatever the helper is doing. After done the addresses are moved
// out, so only the first call gets them.
std::optional<AddressList> HostLookup::result() {
  const std::lock_guard<std::mutex> guard(state_->lock);
  return state_->done ? std::move(state_->addresses) : std::nullopt;
}

TcpClientSocket::Start TcpClientSocket::start_connect(const NetworkAddress& address) {
  // A reused socket drops its earlier connection first. connection_ then owns the new descriptor,
  // and descriptor_ is the copy used for polls.
  close();
  const int descriptor =
      ::socket(address.family, address.socket_type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
  if (descriptor < 0) {
    return Start::no_socket;
  }
  connection_ = TcpConnection(descriptor);
  descriptor_ = descriptor;
  // Small packets (acknowledgements, pings) leave at once.
  const int one = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int result = ::connect(descriptor, reinterpret_cast<const sockaddr*>(address.bytes.data()),
                               static_cast<socklen_t>(address.bytes.size()));
  if (result == 0) {
    return Start::connected;
  }
  // On a non-blocking socket, an interrupted connect goes on in the background just as EINPROGRESS
  // does. So both return in_progress, and the caller learns the outcome through wait and
  // connect_error.
  if (errno == EINPROGRESS || errno == EINTR) {
    return Start::in_progress;
  }
  close();
  return Start::failed;
}

TcpClientSocket::Wait TcpClientSocket::wait(bool for_write, std::chrono::milliseconds timeout,
                                            bool connecting, const WakeSignal* wake) const {
  // With no wake the second entry is -1, and poll is told to watch only the first.
  pollfd entries[2] = {{descriptor_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                       {wake != nullptr ? wake->descriptor_ : -1, POLLIN, 0}};
  const int ready = ::poll(entries, wake != nullptr ? 2 : 1, static_cast<int>(timeout.count()));
  // An interrupted poll is reported as timeout so the caller simply waits again.
  if (ready < 0 && errno == EINTR) {
    return Wait::timeout;
  }
  const pollfd& entry = entries[0];
  // POLLNVAL always fails. POLLERR or POLLHUP fails only while connecting; otherwise any event on
  // the socket counts as ready, and the next send or receive reports the condition. A raised wake
  // leaves the socket's revents at 0, which gives timeout.
  if (ready < 0 || (entry.revents & POLLNVAL) != 0 ||
      (connecting && (entry.revents & (POLLERR | POLLHUP)) != 0)) {
    return Wait::failed;
  }
  return entry.revents != 0 ? Wait::ready : Wait::timeout;
}

WakeSignal::WakeSignal() : descriptor_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (descriptor_ < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
}

WakeSignal::~WakeSignal() {
  ::close(descriptor_);
}

// Adds 1 to the eventfd counter. Repeated notifies add up, yet a single clear() read returns the
// whole counter and resets it to 0. A failed write is ignored.
void WakeSignal::notify() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(descriptor_, &one, sizeof one);
}

// When nothing is raised, the non-blocking read fails and is ignored.
void WakeSignal::clear() noexcept {
  std::uint64_t value = 0;
  [[maybe_unused]] const ssize_t got = ::read(descriptor_, &value, sizeof value);
}

bool WakeSignal::wait(std::chrono::milliseconds timeout) const noexcept {
  pollfd entry = {descriptor_, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0 && (entry.revents & POLLIN) != 0;
}

// Unlike wait, this treats an event on either descriptor as ready, so a raised wake alone returns
// ready. Error bits on the socket also count as ready.
TcpClientSocket::Wait TcpClientSocket::wait_readable(std::chrono::milliseconds timeout,
                                                     const WakeSignal& wake) const {
  pollfd entries[2] = {{descriptor_, POLLIN, 0}, {wake.descriptor_, POLLIN, 0}};
  const int ready = ::poll(entries, 2, static_cast<int>(timeout.count()));
  if (ready < 0 && errno != EINTR) {
    return Wait::failed;
  }
  return ready > 0 ? Wait::ready : Wait::timeout;
}

// Reading SO_ERROR clears the pending error. If getsockopt itself fails, its errno is returned,
// which is never 0, so the caller sees a failure either way.
int TcpClientSocket::connect_error() const {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return errno;
  }
  return error;
}

void TcpClientSocket::close() {
  connection_.close();
  descriptor_ = -1;
}

}  // namespace plintera::platform
