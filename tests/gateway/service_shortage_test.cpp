// Serve mode at its descriptor limit: the built program, limited to a few
// descriptors, meets a flood of connections in several waves; it says so in
// its log once for the whole flood, not once per pass.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/source_tree.h"
#include "support/temp_folder.h"

namespace {

using plintera::testing::TempFolder;
using std::chrono::seconds;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connection to 127.0.0.1:port left to the kernel to complete; -1 when no
// socket could be made.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// Whether the server ended the connection (end of stream or reset).
bool ended(int fd) {
  char byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::size_t count_ended(const std::vector<int>& connections) {
  std::size_t done = 0;
  for (const int fd : connections) done += ended(fd) ? 1 : 0;
  return done;
}

// Waits until at least `count` of `connections` were ended, at most 60 s.
bool wait_ended(const std::vector<int>& connections, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + seconds(60);
  for (;;) {
    if (count_ended(connections) >= count) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Whether this build carries the sanitizers, UndefinedBehaviorSanitizer's
// dynamic type check among them (the project turns them on together).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The program may hold 48 descriptors. Each wave of connections after the
// first meets the limit in passes of its own, every accept ending one
// connection (an older one or its own); the shortage is one, and one log
// line says so.
TEST(ServiceShortage, AFloodAtTheDescriptorLimitIsLoggedOnce) {
  // A flood of the driver's own user keeps every descriptor the program may
  // hold in use (the spare one included) for as long as it lasts, and so it
  // must, whatever the limit: the shortage is met only once the table is
  // full. The sanitizers' dynamic type check opens a pipe to probe an
  // object's type whenever its cache misses, and with no descriptor left it
  // reports a sound object as one of no type and ends the program; it reads
  // its options only then, so none can turn it off. The flood runs where the
  // program is built without it.
  if (kSanitized) GTEST_SKIP() << "the sanitizers' dynamic type check needs free descriptors";
  constexpr rlim_t kLimit = 48;
  constexpr std::size_t kWave = 100;
  TempFolder folder;
  const std::uint16_t port = free_port();
  std::vector<std::string> args = {plintera::testing::binary_path("plintera-driver"), "--serve", "--timeout",
                                   "120"};
  std::vector<std::string> env = {"DRIVER_LOG_DIR=" + (folder.path() / "logs").string(),
                                  "XDG_RUNTIME_DIR=" + folder.path().string(),
                                  "HOME=" + folder.path().string(),
                                  "DRIVER_MQTT_ENABLED=false",
                                  "DRIVER_SERIAL_DIAGNOSTICS=false",
                                  "DRIVER_WS_PORT=" + std::to_string(port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = (folder.path() / "out.txt").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(1);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const rlimit limit{kLimit, kLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Up once a connection is taken and answered.
  const auto give_up = std::chrono::steady_clock::now() + seconds(60);
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < give_up) {
    const int probe = connect_to(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    up = probe >= 0 && ::send(probe, "x", 1, MSG_NOSIGNAL) == 1;
    if (probe >= 0) ::close(probe);
  }

  std::vector<int> connections;
  std::size_t ended_before = 0;
  for (int wave = 0; up && wave < 3; ++wave) {
    for (std::size_t i = 0; i < kWave; ++i) connections.push_back(connect_to(port));
    // The first wave fills what the program may hold; in each later one
    // every accept ends one connection.
    const std::size_t expected = wave == 0 ? kWave - kLimit : ended_before + kWave;
    EXPECT_TRUE(wait_ended(connections, expected)) << "wave " << wave;
    ended_before = count_ended(connections);
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (const int fd : connections) ::close(fd);
  ASSERT_TRUE(up) << TempFolder::read(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << TempFolder::read(out);
  const std::string log = TempFolder::read(folder.path() / "logs" / "native-driver.log");
  EXPECT_EQ(occurrences(log,
                        " ws_accept_shortage errno=24 message=New WebSocket connections met a shortage of "
                        "descriptors or memory\n"),
            1u)
      << log;
}

}  // namespace
