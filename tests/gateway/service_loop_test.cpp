// run_websocket_service in this process: a stop requested before start-up
// ends is seen at the first iteration, after a complete start; an exception
// out of the loop shuts down in order, is logged and reaches the caller; the
// loop at rest still wakes for what the MQTT transport reports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "gateway/websocket_app.h"
#include "support/mosquitto_broker.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using plintera::testing::ScopedEnvironment;
using plintera::testing::TempFolder;

// A loopback port that was free a moment ago.
std::string free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return std::to_string(ntohs(address.sin_port));
}

class ServiceLoop : public ::testing::Test {
 protected:
  std::string log() { return TempFolder::read(folder.path() / "logs" / "native-driver.log"); }

  TempFolder folder;
  std::string port = free_port();
  ScopedEnvironment environment{{{"DRIVER_LOG_DIR", (folder.path() / "logs").string()},
                                 {"DRIVER_SERIAL_DIAGNOSTICS", "false"},
                                 {"DRIVER_WS_PORT", port},
                                 {"XDG_RUNTIME_DIR", folder.path().string()},
                                 {"HOME", folder.path().string()},
                                 {"DRIVER_MQTT_ENABLED", "false"}}};
};

TEST_F(ServiceLoop, StopBeforeTheFirstIterationStillStartsCompletely) {
  int calls = 0;
  EXPECT_EQ(run_websocket_service(
                "1.18.26", [&] { return ++calls > 0; }, std::nullopt),
            0);
  EXPECT_EQ(calls, 1);
  const std::string text = log();
  EXPECT_NE(text.find(" service_started version=1.18.26 ws_port=" + port + " "), std::string::npos);
  EXPECT_NE(text.find(" service_stopped\n"), std::string::npos);
  EXPECT_EQ(text.find("service_failed"), std::string::npos);
}

TEST_F(ServiceLoop, ExceptionOutOfTheLoopShutsDownAndReachesTheCaller) {
  int calls = 0;
  const auto stop = [&]() -> bool {
    if (++calls == 3) throw std::runtime_error("loop failure");
    return false;
  };
  try {
    run_websocket_service("1.18.26", stop, std::nullopt);
    FAIL() << "returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "loop failure");
  }
  const std::string text = log();
  EXPECT_NE(text.find(" service_failed shutting_down\n"), std::string::npos);
  EXPECT_EQ(text.find("service_stopped"), std::string::npos);
}

// At rest with MQTT on, the loop also waits for the transport's events: a
// broker that goes away is logged at once although the loop may rest for a
// minute. Only a new connection to the service (or an interrupt) ends such a
// rest otherwise, which is how the test stops the loop.
TEST_F(ServiceLoop, AtRestWithMqttOnAnEventOfTheTransportEndsTheWait) {
  plintera::testing::MosquittoBroker broker;
  ScopedEnvironment mqtt{{{"DRIVER_MQTT_ENABLED", "true"},
                          {"DRIVER_MQTT_BROKER", "tcp://127.0.0.1:" + std::to_string(broker.tcp_port())},
                          {"DRIVER_MQTT_USERNAME", plintera::testing::MosquittoBroker::kUser},
                          {"DRIVER_MQTT_PASSWORD", plintera::testing::MosquittoBroker::kPassword}},
                         ScopedEnvironment::Others::kKept};
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  std::thread loop([&] {
    try {
      run_websocket_service_resting(
          "1.18.26", [&] { return done.load(); }, std::nullopt, std::chrono::minutes(10));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Within 20 s; the rest would last a minute (the longest wait there is).
  const auto logged = [&](const std::string& line) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      const auto file = folder.path() / "logs" / "native-driver.log";
      if (std::filesystem::exists(file) && log().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(logged(" mqtt_event state=connected\n"));
  broker.stop();
  EXPECT_TRUE(logged(" mqtt_event state=disconnected reason=connection_lost\n"));

  done = true;
  const int wake = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  EXPECT_EQ(::connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  loop.join();
  ::close(wake);
  if (failure) std::rethrow_exception(failure);
  EXPECT_NE(log().find(" service_stopped\n"), std::string::npos);
}

}  // namespace
}  // namespace plintera::driver
