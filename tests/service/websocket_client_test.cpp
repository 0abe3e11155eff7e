// The server against a real client: Python websockets from Debian, offering
// compression and sending keep-alive pings, with a 50 MiB message each way.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/websocket_harness.h"
#include "support/source_tree.h"

extern char** environ;

namespace plintera::testing {
namespace {

using driver::WebSocketEvent;
using driver::WebSocketServer;

TEST(WebSocketRealClient, ExchangesTextAndFiftyMebibytesAndClosesCleanly) {
  WebSocketServer server;  // the real steady clock
  const std::uint16_t port = start_on_free_port(server);
  ASSERT_NE(port, 0);

  const std::string script = plintera::testing::source_path("tests/service/websocket_client.py");
  const std::filesystem::path output =
      std::filesystem::temp_directory_path() / ("websocket_client_" + std::to_string(::getpid()) + ".out");
  const std::string port_text = std::to_string(port);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                  const_cast<char*>(port_text.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::vector<WebSocketEvent> seen;
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool exited = false;
  while (!exited && std::chrono::steady_clock::now() < give_up) {
    for (WebSocketEvent& event : server.poll()) {
      if (event.kind == WebSocketEvent::Kind::opened) {
        server.admit(event.client_id);  // as the gateway does once the token is accepted
      } else if (event.kind == WebSocketEvent::Kind::text) {
        server.send_text(event.client_id, "echo:" + event.payload);
      } else if (event.kind == WebSocketEvent::Kind::binary) {
        server.send_binary(event.client_id, event.payload);
      }
      if (event.kind != WebSocketEvent::Kind::progress) {
        seen.push_back(std::move(event));
      }
    }
    exited = ::waitpid(child, &status, WNOHANG) == child;
    if (!server.io_active()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  // The close handshake may finish after the client has gone.
  for (int i = 0; i < 5; ++i) {
    for (WebSocketEvent& event : server.poll()) {
      seen.push_back(std::move(event));
    }
  }
  std::ifstream in(output);
  std::stringstream client_output;
  client_output << in.rdbuf();
  std::filesystem::remove(output);
  ASSERT_TRUE(exited) << client_output.str();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client_output.str();
  EXPECT_EQ(client_output.str(), "ok\n");

  std::vector<std::string> described = describe(seen);
  EXPECT_THAT(described, ::testing::ElementsAre("opened 1 https://app.example", "text 1 hello \xE2\x82\xAC",
                                                "binary 1 52428800 bytes", "text 1 last",
                                                "closed 1 WebSocket close 1000: done"));
}

}  // namespace
}  // namespace plintera::testing
