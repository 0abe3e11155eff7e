#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace {

using plintera::platform::AcceptResult;
using plintera::platform::LoopbackAddress;
using plintera::platform::TcpListener;

// A client socket connected to the loopback `address` at `port`;
// -1 when the connection could not be made.
int connect_client(LoopbackAddress address, std::uint16_t port) {
  if (address == LoopbackAddress::ipv4) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(port);
  target.sin6_addr = in6addr_loopback;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

struct Listening {
  TcpListener::Opened opened;
  std::uint16_t port = 0;
};

// A listener on a port that nothing else listens on.
Listening open_free(LoopbackAddress address) {
  for (std::uint16_t port = 41000; port < 41400; ++port) {
    TcpListener::Opened opened = TcpListener::open_loopback(port, 8, address);
    if (opened.status != TcpListener::Opened::Status::bind_failed) return {std::move(opened), port};
  }
  return {};
}

// A listener tells whether a connection waits without taking it: none before
// a client connects, one after, none once it was accepted; a closed listener
// has none.
TEST(TcpListener, ConnectionWaitingFollowsTheBacklog) {
  for (const LoopbackAddress address : {LoopbackAddress::ipv4, LoopbackAddress::ipv6}) {
    SCOPED_TRACE(address == LoopbackAddress::ipv4 ? "127.0.0.1" : "[::1]");
    Listening listening = open_free(address);
    if (listening.opened.status == TcpListener::Opened::Status::unavailable) continue;  // no IPv6 loopback
    ASSERT_EQ(listening.opened.status, TcpListener::Opened::Status::listening);
    TcpListener& listener = listening.opened.listener;

    EXPECT_FALSE(listener.connection_waiting());
    const int client = connect_client(address, listening.port);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(listener.connection_waiting());
    EXPECT_TRUE(listener.connection_waiting()) << "asking takes nothing";
    AcceptResult accepted = listener.accept();
    EXPECT_EQ(accepted.status, AcceptResult::Status::accepted);
    EXPECT_FALSE(listener.connection_waiting());
    EXPECT_EQ(listener.accept().status, AcceptResult::Status::would_block);
    ::close(client);
    listener.close();
    EXPECT_FALSE(listener.connection_waiting());
  }
}

}  // namespace
