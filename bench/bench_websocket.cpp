// Throughput of the WebSocket server as the service host drives it (one poll
// every 5 ms), against the design's ceiling (4 MiB and 32 frames per client
// per poll) and against Node.js `ws` (polled freely by its event loop).
// One loopback client sends (a) a 100 MiB binary message in 1 MiB frames and
// (b) 100,000 small text messages; the time runs from the first byte sent to
// the server's "done" reply. Goal: the binary upload at least as fast as
// ws (reported through report.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "masked_frame.h"
#include "report.h"
#include "service/websocket_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using plintera::driver::WebSocketEvent;
using plintera::driver::WebSocketServer;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBinaryBytes = 100 * kMiB;
constexpr int kTexts = 100'000;
constexpr auto kPollInterval = std::chrono::milliseconds(5);

using plintera::bench::masked_frame;

// Passes the workload once through a local socket pair, so that the kernel's
// first read of the freshly built pages (several times slower than later
// reads on virtual machines) is not charged to the server under test.
void warm_for_sending(const std::string& bytes) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return;
  }
  std::thread drain([reader = pair[1]] {
    std::string sink(kMiB, '\0');
    while (::read(reader, sink.data(), sink.size()) > 0) {
    }
  });
  for (std::size_t offset = 0; offset < bytes.size();) {
    const ssize_t written = ::write(pair[0], bytes.data() + offset, bytes.size() - offset);
    if (written <= 0) {
      break;
    }
    offset += static_cast<std::size_t>(written);
  }
  ::close(pair[0]);
  drain.join();
  ::close(pair[1]);
}

struct Workload {
  const char* name;
  std::string preamble;  // sent before the clock starts
  std::string bytes;
};

Workload binary_workload() {
  Workload work{"binary", "", ""};
  const std::string chunk(kMiB, 'b');
  const std::size_t frames = kBinaryBytes / kMiB;
  work.bytes.reserve(kBinaryBytes + frames * 14);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint8_t first =
        static_cast<std::uint8_t>((i == frames - 1 ? 0x80 : 0x00) | (i == 0 ? 0x02 : 0x00));
    work.bytes += masked_frame(first, chunk);
  }
  warm_for_sending(work.bytes);
  return work;
}

Workload text_workload() {
  Workload work{"text", masked_frame(0x81, "expect " + std::to_string(kTexts)), ""};
  for (int i = 0; i < kTexts; ++i) {
    work.bytes += masked_frame(0x81, "{\"seq\":" + std::to_string(i) + "}");
  }
  warm_for_sending(work.bytes);
  return work;
}

// Connects, upgrades, sends the workload and waits for "done". Returns the
// seconds from the first workload byte to the reply, or a negative value.
double run_client(std::uint16_t port, const Workload& work) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  for (int attempt = 0; attempt < 200 && !connected; ++attempt) {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected) {
      ::close(fd);
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  if (!connected) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  };
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  send_all(request);
  std::string received;
  char buffer[4096];
  while (received.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ::close(fd);
      return -1;
    }
    received.append(buffer, static_cast<std::size_t>(got));
  }
  received.erase(0, received.find("\r\n\r\n") + 4);
  send_all(work.preamble);
  const auto start = Clock::now();
  send_all(work.bytes);
  while (received.find("done") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ::close(fd);
      return -1;
    }
    received.append(buffer, static_cast<std::size_t>(got));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return seconds;
}

double run_ours(const Workload& work) {
  WebSocketServer server;
  std::uint16_t port = 0;
  for (std::uint16_t candidate = 47'500; port == 0 && candidate < 47'600; ++candidate) {
    try {
      port = server.start(candidate, candidate);
    } catch (const std::runtime_error&) {
    }
  }
  double seconds = -1;
  std::atomic<bool> finished{false};
  std::thread client([&] {
    seconds = run_client(port, work);
    finished = true;
  });
  int texts = 0;
  int expected = 0;
  auto next = Clock::now();
  while (!finished) {
    for (WebSocketEvent& event : server.poll()) {
      if (event.kind == WebSocketEvent::Kind::opened) {
        // The client stands for an authenticated browser, whose uploads
        // may be larger than 1 MiB.
        server.admit(event.client_id);
      } else if (event.kind == WebSocketEvent::Kind::binary) {
        server.send_text(event.client_id, "done");
      } else if (event.kind == WebSocketEvent::Kind::text) {
        if (event.payload.starts_with("expect ")) {
          expected = std::stoi(event.payload.substr(7));
        } else if (++texts == expected) {
          server.send_text(event.client_id, "done");
        }
      }
    }
    next += kPollInterval;
    std::this_thread::sleep_until(next);
  }
  client.join();
  return seconds;
}

std::filesystem::path find_sink() {
  for (const std::filesystem::path& candidate :
       {std::filesystem::path("bench/ws_sink.js"), std::filesystem::path("../../bench/ws_sink.js")}) {
    if (std::filesystem::exists(candidate)) {
      return std::filesystem::absolute(candidate);
    }
  }
  return {};
}

// Runs the workload against Node.js `ws`; negative when it is not available.
double run_node(const Workload& work) {
  const std::filesystem::path sink = find_sink();
  const std::filesystem::path modules =
      sink.empty() ? sink : sink.parent_path().parent_path() / "build/node/node_modules";
  if (sink.empty() || !std::filesystem::exists(modules / "ws")) {
    return -1;
  }
  const std::string port = "47650";
  const std::string node_path = "NODE_PATH=" + modules.string();
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment.push_back(*entry);
  }
  environment.push_back(const_cast<char*>(node_path.c_str()));
  environment.push_back(nullptr);
  char* argv[] = {const_cast<char*>("node"), const_cast<char*>(sink.c_str()), const_cast<char*>(port.c_str()),
                  nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "node", nullptr, nullptr, argv, environment.data()) != 0) {
    return -1;
  }
  const double seconds = run_client(static_cast<std::uint16_t>(std::stoi(port)), work);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return seconds;
}

}  // namespace

int main() {
  const double ceiling_bytes = 4.0 * kMiB / std::chrono::duration<double>(kPollInterval).count();
  const double ceiling_messages = 32.0 / std::chrono::duration<double>(kPollInterval).count();

  const Workload binary = binary_workload();
  const double ours_binary = run_ours(binary);
  const double node_binary = run_node(binary);
  const double ours_mb = kBinaryBytes / ours_binary / kMiB;
  std::printf(
      "binary 100 MiB in 1 MiB frames, poll every 5 ms: %.1f MiB/s (%.1f %% of the %.0f MiB/s ceiling)\n",
      ours_mb, 100.0 * ours_mb * kMiB / ceiling_bytes, ceiling_bytes / kMiB);
  // The frames need ceil(bytes / 4 MiB) receiving polls, and "done" leaves
  // in the poll after the message is complete.
  const double best_polls = std::ceil(static_cast<double>(binary.bytes.size()) / (4.0 * kMiB)) + 1;
  std::printf("  best possible with one reply poll: %.1f %% of the ceiling\n",
              100.0 * (static_cast<double>(kBinaryBytes) / (4.0 * kMiB)) / best_polls);
  if (node_binary > 0) {
    const double node_mb = kBinaryBytes / node_binary / kMiB;
    const double ratio = ours_mb / node_mb;
    std::printf("  Node.js ws, polled freely: %.1f MiB/s; ratio ours/ws %.2f\n", node_mb, ratio);
    plintera::bench::report_result(
        "websocket/binary-100MiB",
        plintera::bench::format("%.2fx ws (ours %.0f MiB/s, ws %.0f MiB/s)", ratio, ours_mb, node_mb),
        ">= 1.0x ws", ratio >= 1.0);
  } else {
    std::printf("  Node.js ws not available (npm install --prefix build/node ws)\n");
    plintera::bench::report_result("websocket/binary-100MiB",
                                   plintera::bench::format("ours %.0f MiB/s, ws not installed", ours_mb),
                                   ">= 1.0x ws", false);
  }

  const Workload text = text_workload();
  const double ours_text = run_ours(text);
  const double node_text = run_node(text);
  const double ours_rate = kTexts / ours_text;
  std::printf(
      "text 100,000 messages, poll every 5 ms: %.0f messages/s (%.1f %% of the %.0f messages/s ceiling)\n",
      ours_rate, 100.0 * ours_rate / ceiling_messages, ceiling_messages);
  if (node_text > 0) {
    std::printf("  Node.js ws, polled freely: %.0f messages/s; ratio ours/ws %.3f\n", kTexts / node_text,
                ours_rate / (kTexts / node_text));
  }
  return ours_binary > 0 && ours_text > 0 ? 0 : 1;
}
