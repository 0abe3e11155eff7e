// run_websocket_service in this process: a stop requested before start-up
// ends is seen at the first iteration, after a complete start; an exception
// out of the loop shuts down in order, is logged and reaches the caller.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "gateway/websocket_app.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using plintera::testing::TempFolder;

// Sets variables for the scope of one test and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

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

}  // namespace
}  // namespace plintera::driver
