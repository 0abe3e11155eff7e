#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket_owner.h"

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

namespace {

// Connects from a child process that first takes the user id `uid`, keeps
// the connection open until `release` is readable, and exits.
struct ChildClient {
  pid_t pid = -1;
  int release = -1;
};

ChildClient connect_as(uid_t uid, LoopbackAddress address, std::uint16_t port) {
  int pipes[2];
  if (::pipe(pipes) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipes[1]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = connect_client(address, port);
    char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(pipes[0], &byte, 1);
    if (fd >= 0) ::close(fd);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  ::close(pipes[0]);
  return {pid, pipes[1]};
}

}  // namespace

// The lookup keeps working while the process holds every descriptor it may
// (a flood of connections): the driver's own user's connection still counts
// as its own. (The descriptors are used up in a child process.)
TEST(TcpConnection, PeerUserIsKnownWithoutAFreeDescriptor) {
  Listening listening = open_free(LoopbackAddress::ipv4);
  ASSERT_EQ(listening.opened.status, TcpListener::Opened::Status::listening);
  const int first = connect_client(LoopbackAddress::ipv4, listening.port);
  const int second = connect_client(LoopbackAddress::ipv4, listening.port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  AcceptResult earlier = listening.opened.listener.accept();
  AcceptResult later = listening.opened.listener.accept();
  ASSERT_EQ(earlier.status, AcceptResult::Status::accepted);
  ASSERT_EQ(later.status, AcceptResult::Status::accepted);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status: 0 this user's, 10 unknown before the descriptors ran out,
    // 11 unknown after.
    if (!plintera::platform::peer_is_this_user(earlier.connection)) ::_exit(10);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    ::_exit(plintera::platform::peer_is_this_user(later.connection) ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(first);
  ::close(second);
}

// The kernel names the user whose process opened the peer's end: this
// process's own connections are this user's, a connection of a process
// running as another user is not, on both loopback addresses.
TEST(TcpConnection, PeerUidIsTheUserOfTheConnectingProcess) {
  for (const LoopbackAddress address : {LoopbackAddress::ipv4, LoopbackAddress::ipv6}) {
    SCOPED_TRACE(address == LoopbackAddress::ipv4 ? "127.0.0.1" : "[::1]");
    Listening listening = open_free(address);
    if (listening.opened.status == TcpListener::Opened::Status::unavailable) continue;
    ASSERT_EQ(listening.opened.status, TcpListener::Opened::Status::listening);
    TcpListener& listener = listening.opened.listener;
    const int own = connect_client(address, listening.port);
    ASSERT_GE(own, 0);
    AcceptResult accepted = listener.accept();
    ASSERT_EQ(accepted.status, AcceptResult::Status::accepted);
    EXPECT_EQ(accepted.connection.peer_uid(), ::geteuid());
    EXPECT_TRUE(plintera::platform::peer_is_this_user(accepted.connection));
    sockaddr_storage own_end{};
    socklen_t size = sizeof own_end;
    ASSERT_EQ(::getsockname(own, reinterpret_cast<sockaddr*>(&own_end), &size), 0);
    EXPECT_EQ(accepted.connection.peer_port(),
              ntohs(reinterpret_cast<const sockaddr_in&>(own_end).sin_port));  // same offset in both
    ::close(own);

    // The peer ended its side before its connection was taken: the kernel
    // no longer names its user, which is then unknown, and unknown is not
    // this user, though this process is the peer.
    const int ended = connect_client(address, listening.port);
    ASSERT_GE(ended, 0);
    ASSERT_EQ(::shutdown(ended, SHUT_WR), 0);
    tcp_info state{};
    for (int tries = 0; tries < 10000 && state.tcpi_state != TCP_FIN_WAIT2; ++tries) {
      socklen_t state_size = sizeof state;
      ASSERT_EQ(::getsockopt(ended, IPPROTO_TCP, TCP_INFO, &state, &state_size), 0);
      if (state.tcpi_state != TCP_FIN_WAIT2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(state.tcpi_state, TCP_FIN_WAIT2);
    AcceptResult unknown = listener.accept();
    ASSERT_EQ(unknown.status, AcceptResult::Status::accepted);
    EXPECT_FALSE(unknown.connection.peer_uid().has_value());
    EXPECT_FALSE(plintera::platform::peer_is_this_user(unknown.connection));
    ::close(ended);

    if (::geteuid() != 0) continue;  // only root can start a process as another user
    constexpr uid_t kNobody = 65534;
    const ChildClient child = connect_as(kNobody, address, listening.port);
    ASSERT_GT(child.pid, 0);
    // The child's connection, once the kernel has it.
    const auto accept_child = [&listener] {
      AcceptResult result;
      for (int tries = 0; tries < 1000 && result.status != AcceptResult::Status::accepted; ++tries) {
        if (!listener.connection_waiting()) {
          TcpListener::wait_for_connection({&listener}, {}, std::chrono::milliseconds(100));
          continue;
        }
        result = listener.accept();
      }
      return result;
    };
    AcceptResult other = accept_child();
    ASSERT_EQ(other.status, AcceptResult::Status::accepted);
    EXPECT_EQ(other.connection.peer_uid(), kNobody);
    EXPECT_FALSE(plintera::platform::peer_is_this_user(other.connection));
    ::close(child.release);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A peer that closed before its connection was taken lingers as a
    // time-wait entry the kernel reports with user 0 (root's): unknown.
    const ChildClient gone = connect_as(kNobody, address, listening.port);
    ASSERT_GT(gone.pid, 0);
    ::close(gone.release);
    ::waitpid(gone.pid, &status, 0);
    AcceptResult closed = accept_child();
    ASSERT_EQ(closed.status, AcceptResult::Status::accepted);
    EXPECT_FALSE(plintera::platform::peer_is_this_user(closed.connection));
  }
}

namespace {

// A listener of the test's own on 127.0.0.1 and connections to it, as
// plain descriptors: the diagnostics lookup works on descriptors.
struct LoopbackPair {
  int client = -1;
  int accepted = -1;
};

class DiagnosticsAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostics_ = plintera::platform::socket_owner::open_diagnostics();
    if (!diagnostics_.valid()) GTEST_SKIP() << "no socket diagnostics interface";
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override {
    for (const LoopbackPair& pair : pairs_) {
      ::close(pair.client);
      ::close(pair.accepted);
    }
    if (listener_ >= 0) ::close(listener_);
  }

  // The accepted end of a new connection from this process.
  int connection() {
    LoopbackPair pair;
    pair.client = connect_client(LoopbackAddress::ipv4, port_);
    pair.accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    pairs_.push_back(pair);
    return pair.accepted;
  }

  // The answer the kernel gave to the request numbered `sequence` about
  // `accepted`, read as it stands in the socket.
  std::string answer_to(int accepted, std::uint32_t sequence) {
    if (!plintera::platform::socket_owner::ask(diagnostics_.get(), accepted, sequence)) return {};
    std::string answer(8192, '\0');
    const ssize_t size = ::recv(diagnostics_.get(), answer.data(), answer.size(), MSG_DONTWAIT);
    answer.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return answer;
  }

  plintera::platform::UniqueFd diagnostics_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<LoopbackPair> pairs_;
};

// An answer names the user only for the request it answers: one numbered
// for an earlier request, or about another connection, names nobody, even
// when it is for the same connection (its ports may since be another's).
TEST_F(DiagnosticsAnswers, AnAnswerCountsOnlyForItsOwnRequest) {
  using plintera::platform::socket_owner::user_in_answer;
  const int first = connection();
  const int second = connection();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const std::string answer = answer_to(first, 41);
  ASSERT_FALSE(answer.empty());
  const struct {
    const char* name;
    int connection;
    std::uint32_t sequence;
    std::optional<std::uint32_t> user;
  } cases[] = {
      {"its own request", first, 41, ::geteuid()},
      {"a later request about the same connection", first, 42, std::nullopt},
      {"an earlier request about the same connection", first, 40, std::nullopt},
      {"the same number about another connection", second, 41, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_in_answer(answer, c.connection, c.sequence), c.user);
  }
}

// Answers left unread in the diagnostics socket by earlier requests are
// dropped before the next lookup asks: the lookup finds its own answer, not
// an earlier one that it would refuse, and so knows the user.
TEST_F(DiagnosticsAnswers, ALookupPassesOverAnswersLeftFromEarlierRequests) {
  using plintera::platform::socket_owner::ask;
  using plintera::platform::socket_owner::lookup;
  const int earlier = connection();
  const int later = connection();
  ASSERT_GE(earlier, 0);
  ASSERT_GE(later, 0);
  for (const std::uint32_t sequence : {1u, 2u, 3u}) ASSERT_TRUE(ask(diagnostics_.get(), earlier, sequence));
  EXPECT_EQ(lookup(diagnostics_.get(), later, 4), ::geteuid());
  EXPECT_EQ(lookup(diagnostics_.get(), earlier, 5), ::geteuid()) << "and the lookup left nothing behind";
}

}  // namespace
