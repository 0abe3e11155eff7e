// Serve mode as a user starts it: the built program without arguments, its
// banner, log and diagnostics lines, refused settings, the bypass warning,
// an orderly end on SIGINT and SIGTERM seen by a real WebSocket client, and
// hostile clients that must not stop the service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The program runner of the command-line tests.
#include "cli/cli_fixture.cpp"
#include "support/fake_grbl.h"
#include "support/source_tree.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using plintera::testing::TempFolder;
using testing::DriverProcess;

// A listening socket on 127.0.0.1 that holds a port while it lives.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    reuse_address();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // The same on [::1] alone, as another local program may listen there.
  struct Ipv6 {};
  HeldPort(Ipv6, std::uint16_t port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    reuse_address();
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin6_port);
  }
  ~HeldPort() { ::close(fd_); }
  bool held() const { return held_; }
  std::uint16_t port() const { return port_; }

 private:
  // As the driver does: a connection of an earlier run still in TIME_WAIT
  // does not keep the port, a listener does.
  void reuse_address() {
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }

  int fd_ = -1;
  bool held_ = false;
  std::uint16_t port_ = 0;
};

// The tests that start a driver on the default ports 7500..7504 take turns
// across the test processes run side by side: each holds some of those ports
// itself, and another's driver on them would make it skip or fail.
class DefaultPortsTurn {
 public:
  DefaultPortsTurn()
      : fd_(::open((std::filesystem::temp_directory_path() / "plintera-driver-tests-7500.lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DefaultPortsTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  DefaultPortsTurn(const DefaultPortsTurn&) = delete;
  DefaultPortsTurn& operator=(const DefaultPortsTurn&) = delete;

 private:
  int fd_;
};

// A port that was free a moment ago.
std::uint16_t free_port() {
  return HeldPort(0).port();
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every diagnostics record of the run, as text.
std::string diagnostics_of(const std::filesystem::path& logs) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs)) {
    if (entry.path().extension() == ".jsonl") all += read_text(entry.path());
  }
  return all;
}

class ServiceHost : public ::testing::Test {
 protected:
  std::vector<std::string> environment(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"DRIVER_LOG_DIR=" + (folder.path() / "logs").string(),
                                    "XDG_RUNTIME_DIR=" + folder.path().string(),
                                    "HOME=" + folder.path().string(), "DRIVER_MQTT_ENABLED=false"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  std::string log() { return read_text(folder.path() / "logs" / "native-driver.log"); }

  TempFolder folder;
};

TEST_F(ServiceHost, StartsOnTheNextPortWhen7500IsTakenAndStopsOnSigterm) {
  const DefaultPortsTurn turn;
  HeldPort first(7500);
  if (HeldPort(7501).port() != 7501) GTEST_SKIP() << "port 7501 is in use on this machine";
  DriverProcess driver({}, environment());
  ASSERT_TRUE(driver.wait_for_output("MQTT control: disabled\n", 60s)) << driver.out();
  driver.send_signal(SIGTERM);
  const auto result = driver.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string logs = (folder.path() / "logs").string();
  const std::string out = result.out;
  ASSERT_EQ(out.rfind("Diagnostics: " + logs + "/serial-session-", 0), 0u) << out;
  const std::string banner =
      "Plintera WebSocket driver 1.18.26 listening at ws://localhost:7501/ws\n"
      "Driver log: " +
      logs +
      "/native-driver.log\n"
      "Toolpath service: https://toolpath.plintera.com (default)\n"
      "Toolpath connection: direct\n"
      "Toolpath authentication: account login token\n"
      "Machine control: dero-dar original CncController and IoThread\n"
      "Serial backend: dero-dar original serial library (50 ms native timeout; no host deadline)\n"
      "MQTT control: disabled\n";
  EXPECT_EQ(out.substr(out.find('\n') + 1), banner);
  const std::string text = log();
  EXPECT_NE(
      text.find(" service_started version=1.18.26 ws_port=7501 toolpath_url=https://toolpath.plintera.com"
                " config=default toolpath_connection=direct controller_backend=original-nano"
                " serial_backend=nano-serial host_io_deadline=none serial_loop_ms=5"
                " machine_trace=disabled max_toolpath_input_bytes=104857600\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(" task_cleanup directory=" + folder.path().string() + "/plintera-driver-tasks-"),
            std::string::npos);
  EXPECT_NE(text.find(" service_stopped\n"), std::string::npos);
  const std::string notes = diagnostics_of(folder.path() / "logs");
  EXPECT_NE(notes.find("port=7501 machine_trace=false"), std::string::npos);
  EXPECT_NE(notes.find("1.18.26"), std::string::npos);
}

TEST_F(ServiceHost, RefusedSettingsStopStartUp) {
  HeldPort taken(0);
  ASSERT_TRUE(taken.held());
  const std::string port = std::to_string(taken.port());
  HeldPort taken6(HeldPort::Ipv6{}, 0);
  ASSERT_TRUE(taken6.held());
  const std::string port6 = std::to_string(taken6.port());
  struct Case {
    std::vector<std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{"DRIVER_WS_PORT=" + port},
       "No WebSocket port available on 127.0.0.1:" + port + ".." + port + " (socket error 98)\nPort " + port +
           " (set by DRIVER_WS_PORT) is in use by another program, perhaps another driver; stop it, or set "
           "DRIVER_WS_PORT to a free port from 1024 to 65535.\n"},
      {{"DRIVER_WS_PORT=" + port6},
       "No WebSocket port available on [::1]:" + port6 + ".." + port6 + " (socket error 98)\nPort " + port6 +
           " (set by DRIVER_WS_PORT) is in use by another program, perhaps another driver; stop it, or set "
           "DRIVER_WS_PORT to a free port from 1024 to 65535.\n"},
      {{"DRIVER_WS_PORT=99999999999"}, "DRIVER_WS_PORT must be an integer between 1024 and 65535\n"},
      {{"DRIVER_WS_PORT=abc"}, "DRIVER_WS_PORT must be an integer between 1024 and 65535\n"},
      {{"DRIVER_WS_PORT=8080 "}, "DRIVER_WS_PORT must be an integer between 1024 and 65535\n"},
      {{"DRIVER_TOOLPATH_AUTH_MODE=bogus"}, "Invalid toolpath authentication mode\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto result = testing::run_driver({"--serve"}, environment(c.env));
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, c.err + "Run --help for usage.\n");
    EXPECT_EQ(result.out.find("listening"), std::string::npos);
  }
  EXPECT_EQ(log().find("service_failed"), std::string::npos);
}

// With every default port held by another program, the refusal says which
// ports those are and the setting that moves the service.
TEST_F(ServiceHost, BusyDefaultPortsNameTheRangeAndTheSettingThatMovesIt) {
  const DefaultPortsTurn turn;
  std::vector<std::unique_ptr<HeldPort>> held;
  for (std::uint16_t p = 7500; p <= 7504; ++p) {
    held.push_back(std::make_unique<HeldPort>(p));
    if (!held.back()->held()) GTEST_SKIP() << "port " << p << " is in use on this machine";
  }
  const auto result = testing::run_driver({"--serve"}, environment());
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err,
            "No WebSocket port available on 127.0.0.1:7500..7504 (socket error 98)\n"
            "Ports 7500 to 7504 are all in use by other programs, perhaps other drivers; stop one, or set "
            "DRIVER_WS_PORT to a free port from 1024 to 65535.\nRun --help for usage.\n");
  EXPECT_EQ(result.out.find("listening"), std::string::npos);
}

TEST_F(ServiceHost, BypassWarningOnlyForTheExactValuesAndTraceOnlyForTrue) {
  struct Case {
    std::string bypass;
    std::string trace;
    bool warned;
    bool traced;
  };
  const Case cases[] = {
      {"true", "TRUE", true, false}, {"TRUE", "true", true, true}, {"True", "", true, false},
      {"yes", "", false, false},     {"true ", "1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bypass + "/" + c.trace);
    std::filesystem::remove_all(folder.path() / "logs");
    DriverProcess driver(
        {}, environment({"DRIVER_WS_PORT=" + std::to_string(free_port()), "DRIVER_AUTH_BYPASS=" + c.bypass,
                         "DRIVER_MACHINE_TRACE=" + c.trace, "DRIVER_SERIAL_DIAGNOSTICS=false"}));
    ASSERT_TRUE(driver.wait_for_output("MQTT control: disabled\n", 60s)) << driver.out();
    driver.send_signal(SIGINT);
    const auto result = driver.finish();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, c.warned ? "DRIVER_AUTH_BYPASS is enabled for offline testing.\n" : "");
    EXPECT_EQ(result.out.rfind("Diagnostics: off\n", 0), 0u);
    EXPECT_NE(log().find(c.traced ? "machine_trace=enabled" : "machine_trace=disabled"), std::string::npos);
  }
}

TEST_F(ServiceHost, TheDiagnosticsLineNamesTheFaultCaptureItWrites) {
  DriverProcess driver(
      {}, environment({"DRIVER_WS_PORT=" + std::to_string(free_port()), "DRIVER_SERIAL_DIAGNOSTICS=faults"}));
  ASSERT_TRUE(driver.wait_for_output("MQTT control: disabled\n", 60s)) << driver.out();
  driver.send_signal(SIGINT);
  const auto result = driver.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string first = result.out.substr(0, result.out.find('\n'));
  const std::string prefix = "Diagnostics: off (fault-only capture: ";
  ASSERT_EQ(first.rfind(prefix + (folder.path() / "logs" / "fault-session-").string(), 0), 0u) << first;
  ASSERT_EQ(first.back(), ')');
  const std::string capture = first.substr(prefix.size(), first.size() - prefix.size() - 1);
  EXPECT_TRUE(std::filesystem::is_directory(capture));
  EXPECT_NE(result.out.find("\nFault-only capture: " + capture + "\n"), std::string::npos) << result.out;
}

TEST_F(ServiceHost, AnInvalidBrokerUrlIsNamedAtStartAndTurnsTheScreenLinkOff) {
  struct Case {
    std::string broker;
    std::string reason;  // empty: a valid URL, the link stays on
  };
  const Case cases[] = {
      {"garbage", "MQTT broker URI requires a scheme"},
      {"http://broker.example", "Unsupported MQTT broker scheme"},
      {"tcp://someone:secret@broker.example", "Invalid MQTT broker authority or path"},
      {"tcp://127.0.0.1:" + std::to_string(free_port()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker);
    std::filesystem::remove_all(folder.path() / "logs");
    auto env = environment({"DRIVER_WS_PORT=" + std::to_string(free_port()),
                            "DRIVER_SERIAL_DIAGNOSTICS=false", "DRIVER_MQTT_BROKER=" + c.broker});
    std::erase(env, "DRIVER_MQTT_ENABLED=false");
    DriverProcess driver({}, env);
    const std::string shown = c.reason.empty() ? "enabled" : "disabled";
    ASSERT_TRUE(driver.wait_for_output("MQTT control: " + shown + "\n", 60s)) << driver.out();
    driver.send_signal(SIGINT);
    const auto result = driver.finish();
    EXPECT_EQ(result.exit_code, 0);
    const std::string text = log();
    if (c.reason.empty()) {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(text.find("mqtt_broker_invalid"), std::string::npos);
      continue;
    }
    EXPECT_EQ(result.err, "DRIVER_MQTT_BROKER is not a valid MQTT broker URL (" + c.reason +
                              "); MQTT control is disabled.\n");
    EXPECT_NE(text.find(" mqtt_broker_invalid reason=" + c.reason + " control_disabled\n"), std::string::npos)
        << text;
    // The URL may hold credentials: it is never repeated.
    EXPECT_EQ((result.out + result.err + text).find(c.broker), std::string::npos);
  }
}

// Runs service_client.py and reads its lines as they come.
class PythonClient {
 public:
  PythonClient(const std::string& mode, std::uint16_t port, const std::string& extra = "") {
    const std::string command = "/usr/bin/python3 " +
                                plintera::testing::source_path("tests/gateway/service_client.py") + " " +
                                mode + " " + std::to_string(port) + " " + extra + " 2>&1";
    pipe_ = ::popen(command.c_str(), "r");
  }
  ~PythonClient() {
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  std::string line() {
    char buffer[4096];
    if (pipe_ == nullptr || std::fgets(buffer, sizeof buffer, pipe_) == nullptr) return {};
    std::string text = buffer;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  FILE* pipe_ = nullptr;
};

// "localhost" in the banner leads browsers to [::1] first: a port another
// program listens on there is passed over, and a client over [::1] is
// greeted by the driver itself.
TEST_F(ServiceHost, PassesOverAPortTakenOnIpv6AndGreetsOverIpv6) {
  const DefaultPortsTurn turn;
  HeldPort first(HeldPort::Ipv6{}, 7500);
  if (!first.held()) GTEST_SKIP() << "[::1]:7500 cannot be held on this machine";
  if (!HeldPort(7500).held() || !HeldPort(7501).held() || !HeldPort(HeldPort::Ipv6{}, 7501).held()) {
    GTEST_SKIP() << "port 7500 or 7501 is in use on this machine";
  }
  DriverProcess driver({}, environment());
  ASSERT_TRUE(driver.wait_for_output("MQTT control: disabled\n", 60s)) << driver.out();
  EXPECT_NE(driver.out().find(" listening at ws://localhost:7501/ws\n"), std::string::npos) << driver.out();
  PythonClient client("greet6", 7501);
  EXPECT_EQ(client.line(), "APP_VERSION");
  ASSERT_EQ(client.line(), "ready");
  driver.send_signal(SIGTERM);
  EXPECT_EQ(client.line(), "close 1008 Driver shutting down");
  const auto result = driver.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(log().find("ws_ipv6_loopback_unavailable"), std::string::npos);
}

// A host without an IPv6 loopback (here: a network namespace of its own,
// whose loopback interface has no ::1) is served on 127.0.0.1 alone, with one
// log line saying so.
TEST_F(ServiceHost, WithoutAnIpv6LoopbackServesIpv4AloneAndLogsItOnce) {
  const std::string out = (folder.path() / "out.txt").string();
  std::vector<std::string> args = {plintera::testing::binary_path("plintera-driver"), "--serve", "--timeout",
                                   "1"};
  std::vector<std::string> env = environment();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) ::_exit(1);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(out);
  // Every port is free in the new namespace: the first of the range is taken.
  EXPECT_NE(read_text(out).find(" listening at ws://localhost:7500/ws\n"), std::string::npos)
      << read_text(out);
  const std::string text = log();
  const std::string line = " ws_ipv6_loopback_unavailable errno=99 listening=127.0.0.1 port=7500\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_NE(text.find(" service_stopped\n"), std::string::npos);
}

TEST_F(ServiceHost, InterruptAndTerminateCloseClientsInOrderAndExitZero) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::uint16_t port = free_port();
    DriverProcess driver({}, environment({"DRIVER_WS_PORT=" + std::to_string(port)}));
    ASSERT_TRUE(driver.wait_for_output("MQTT control: disabled\n", 60s)) << driver.out();
    PythonClient client("greet", port);
    EXPECT_EQ(client.line(), "APP_VERSION");
    ASSERT_EQ(client.line(), "ready");
    driver.send_signal(signal);
    EXPECT_EQ(client.line(), "close 1008 Driver shutting down");
    const auto result = driver.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(log().find(" ws_close client=1 code=1008 reason=Driver shutting down\n"), std::string::npos);
    EXPECT_NE(log().find(" service_stopped\n"), std::string::npos);
  }
}

TEST_F(ServiceHost, RunTimeLimitEndsTheServiceInOrder) {
  const auto result = testing::run_driver({"--serve", "--timeout", "1"},
                                          environment({"DRIVER_WS_PORT=" + std::to_string(free_port())}));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("MQTT control: disabled\n"), std::string::npos);
  EXPECT_NE(log().find(" service_stopped\n"), std::string::npos);
}

// The service keeps the diagnostics folder bounded as the command line does:
// the newest sessions stay, other entries are never touched.
TEST_F(ServiceHost, StartUpKeepsTheNewestDiagnosticsSessions) {
  const auto logs = folder.path() / "logs";
  testing::plant_diagnostics_sessions(logs, 40);
  const auto result = testing::run_driver({"--serve", "--timeout", "1"},
                                          environment({"DRIVER_WS_PORT=" + std::to_string(free_port())}));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(testing::diagnostics_sessions(logs), 32u);  // the running session and the 31 newest planted
  EXPECT_TRUE(std::filesystem::exists(logs / "serial-session-1039-9"));
  EXPECT_FALSE(std::filesystem::exists(logs / "serial-session-1008-9"));
  EXPECT_TRUE(std::filesystem::exists(logs / "mine"));
}

TEST_F(ServiceHost, UnreadableMqttSettingsOnlyDisableMqtt) {
  const auto result = testing::run_driver(
      {"--serve", "--timeout", "1"},
      environment({"DRIVER_WS_PORT=" + std::to_string(free_port()),
                   "DRIVER_RELAY_CONFIG=" + (folder.path() / "missing.properties").string()}));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "MQTT configuration could not be loaded; MQTT control is disabled.\n");
  EXPECT_NE(result.out.find("MQTT control: disabled\n"), std::string::npos);
  EXPECT_NE(log().find(" mqtt_config_failed control_disabled\n"), std::string::npos);
}

TEST_F(ServiceHost, RefusedUploadConfigurationOnlyDisablesUploads) {
  const auto result = testing::run_driver(
      {"--serve", "--timeout", "1"}, environment({"DRIVER_WS_PORT=" + std::to_string(free_port()),
                                                  "DRIVER_GCODE_UPLOAD_URL=http://uploads.example/put"}));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string text = log();
  const auto refused = text.find(" mqtt_upload_config_failed upload_disabled\n");
  ASSERT_NE(refused, std::string::npos) << text;
  EXPECT_LT(refused, text.find(" service_started "));
  EXPECT_NE(text.find(" service_stopped\n"), std::string::npos);
}

TEST_F(ServiceHost, HostileClientsDoNotStopTheService) {
  const std::uint16_t port = free_port();
  DriverProcess driver({}, environment({"DRIVER_WS_PORT=" + std::to_string(port)}));
  ASSERT_TRUE(driver.wait_for_output("MQTT control: disabled\n", 60s)) << driver.out();
  {
    // The server serves eight connections at a time; as none of these
    // authenticates, each newer one may push out an older one, so up to all
    // twenty are greeted in turn.
    PythonClient flood("flood", port, "20");
    const std::string greeted = flood.line();
    ASSERT_EQ(greeted.rfind("greeted ", 0), 0u) << greeted;
    EXPECT_LE(std::stoi(greeted.substr(8)), 20);
    EXPECT_GE(std::stoi(greeted.substr(8)), 1);
    EXPECT_EQ(flood.line(), "served");
  }
  {
    PythonClient hostile("hostile", port);
    EXPECT_EQ(hostile.line(), "refused 20020002 1008 Authentication rejected");
  }
  driver.send_signal(SIGTERM);
  const auto result = driver.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A browser's whole road to a finished job, through the built program: the
// client authenticates, registers, connects the fake device on a
// pseudo-terminal, uploads a 1,000-line program as one binary frame and
// carves it; the device receives exactly the program's lines, once each.
// Every sent line and its reply are echoed to the browser, two frames per
// line, for the whole job: the client must stay connected to the end.
TEST_F(ServiceHost, CarvesAnUploadedProgramOnTheMachine) {
  plintera::testing::FakeGrbl::Options options;
  options.link_baud = 115200;
  plintera::testing::FakeGrbl fake(options);
  std::string text = "; 1,000 moves\n";
  std::vector<std::string> moves;
  for (int i = 1; i <= 1000; ++i) {
    moves.push_back("G1 X" + std::to_string(i % 100) + " Y" + std::to_string(i / 100) + " F3000");
    text += moves.back() + "\r\n";
  }
  const auto program = folder.path() / "job.nc";
  TempFolder::write(program, text);
  const std::uint16_t port = free_port();
  DriverProcess driver({}, environment({"DRIVER_WS_PORT=" + std::to_string(port), "DRIVER_AUTH_BYPASS=true",
                                        "DRIVER_SERIAL_DIAGNOSTICS=false"}));
  ASSERT_TRUE(driver.wait_for_output("MQTT control: disabled\n", 60s)) << driver.out();
  PythonClient client("carve", port, fake.slave_path() + " " + program.string());
  EXPECT_EQ(client.line(), "saved gcode");
  const std::string started = client.line();
  ASSERT_EQ(started.rfind("started task-", 0), 0u) << started;
  const std::string task = started.substr(8);
  const std::string finished = client.line();
  if (finished.rfind("success " + task + " ", 0) != 0) {
    FAIL() << finished << "\n" << log();
  }
  EXPECT_EQ(finished.substr(finished.rfind(' ') + 1), "100.0");

  std::vector<std::string> received;
  for (const auto& line : fake.lines())
    if (line.rfind("G1 ", 0) == 0) received.push_back(line);
  EXPECT_EQ(received, moves);
  EXPECT_TRUE(fake.violations().empty());
  driver.send_signal(SIGTERM);
  const auto result = driver.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace plintera::driver
