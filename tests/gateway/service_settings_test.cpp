// The settings of serve mode and the host's callables and log lines, each
// rule as a table of cases.
#include "gateway/service_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "gateway/websocket_app.h"
#include "machine/machine_controller.h"
#include "service/service_log.h"
#include "service/websocket_server.h"
#include "support/fake_grbl.h"
#include "support/pty_pair.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using plintera::testing::TempFolder;
namespace fs = std::filesystem;

ServiceEnvironment environment_of(std::map<std::string, std::string> values) {
  return ServiceEnvironment([values](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  });
}

TEST(ServiceSettings, WebSocketPortRule) {
  // Every refusal names the variable and its range, whatever was wrong.
  struct Case {
    std::string text;
    int port;  // 0: refused
  };
  const Case cases[] = {
      {"8080", 8080}, {" 8080", 8080},   {"\t+8080", 8080}, {"1024", 1024},     {"65535", 65535},
      {"8080 ", 0},   {"8080x", 0},      {"80", 0},         {"1023", 0},        {"70000", 0},
      {"-1", 0},      {"4294967295", 0}, {"4294967296", 0}, {"99999999999", 0}, {"18446744073709559000", 0},
      {"abc", 0},     {" ", 0},          {"-", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    if (c.port) {
      EXPECT_EQ(service_port(c.text), c.port);
      continue;
    }
    try {
      service_port(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "DRIVER_WS_PORT must be an integer between 1024 and 65535");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected exception: " << e.what();
    }
  }
}

class ToolpathFile : public ::testing::Test {
 protected:
  void write(const std::string& bytes) { TempFolder::write(exe.path() / "toolpath-service.json", bytes); }
  ToolpathSettings settings(std::map<std::string, std::string> env = {}) {
    return toolpath_settings(environment_of(std::move(env)), exe.path());
  }
  std::string refusal(std::map<std::string, std::string> env = {}) {
    try {
      settings(std::move(env));
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "accepted";
  }
  TempFolder exe;
};

TEST_F(ToolpathFile, SourcesAndCaFile) {
  const std::string shape = "toolpath-service.json requires a URL string and optional caFile string";
  // No file.
  auto s = settings();
  EXPECT_EQ(s.url, kDefaultToolpathUrl);
  EXPECT_EQ(s.source, "default");
  EXPECT_EQ(s.ca_file, "");
  s = settings({{"DRIVER_TOOLPATH_CA_FILE", "ca/x.pem"}});
  EXPECT_EQ(s.ca_file, "ca/x.pem");
  EXPECT_EQ(s.source, "default");
  // The variable wins; a broken file is never read.
  write("not json");
  s = settings({{"DRIVER_TOOLPATH_URL", "http://127.0.0.1:9"}, {"DRIVER_TOOLPATH_CA_FILE", "a.pem"}});
  EXPECT_EQ(s.url, "http://127.0.0.1:9");
  EXPECT_EQ(s.ca_file, "a.pem");
  EXPECT_EQ(s.source, "environment");
  // Shapes.
  for (const char* bad : {"not json", R"({"url":""})", R"({"url":5})", R"(["https://x"])",
                          R"({"caFile":"a"})", R"({"url":"https://x","caFile":3})"}) {
    SCOPED_TRACE(bad);
    write(bad);
    EXPECT_EQ(refusal(), shape);
  }
  write(R"({"url":"https://tp.example","caFile":"certs/../certs/ca.pem","other":1})");
  s = settings();
  EXPECT_EQ(s.url, "https://tp.example");
  EXPECT_EQ(s.source, "toolpath-service.json");
  EXPECT_EQ(s.ca_file, (exe.path() / "certs" / "ca.pem").string());
  write(R"({"url":"https://tp.example","caFile":"/etc/x/../ca.pem"})");
  EXPECT_EQ(settings().ca_file, "/etc/ca.pem");
  write(R"({"url":"https://tp.example","caFile":""})");
  EXPECT_EQ(settings().ca_file, "");
  EXPECT_EQ(settings({{"DRIVER_TOOLPATH_CA_FILE", "env.pem"}}).ca_file, "env.pem");
}

TEST_F(ToolpathFile, SizeLimitAndUnreadableFiles) {
  const std::string body = R"({"url":"https://tp.example"})";
  write(body + std::string(65536 - body.size(), ' '));
  EXPECT_EQ(settings().url, "https://tp.example");
  write(body + std::string(65537 - body.size(), ' '));
  EXPECT_EQ(refusal(), "Unable to read toolpath-service.json (maximum 64 KiB)");
  fs::remove(exe.path() / "toolpath-service.json");
  fs::create_directory(exe.path() / "toolpath-service.json");
  EXPECT_EQ(refusal(), "Unable to open toolpath-service.json");
}

TEST(ServiceSettings, LogFolder) {
  TempFolder exe;
  EXPECT_EQ(log_directory(environment_of({}), exe.path()), exe.path() / "logs");
  EXPECT_EQ(log_directory(environment_of({{"DRIVER_LOG_DIR", "relative/logs"}}), exe.path()),
            fs::path("relative/logs"));
}

TEST(HostLogLines, FieldReader) {
  const nlohmann::json value = {{"s", std::string(600, 'a')}, {"n", 5}, {"short", "x"}};
  EXPECT_EQ(field(value, "s"), std::string(512, 'a'));
  EXPECT_EQ(field(value, "short"), "x");
  EXPECT_EQ(field(value, "n"), "");
  EXPECT_EQ(field(value, "missing"), "");
  EXPECT_EQ(field(nlohmann::json::array({"s"}), "s"), "");
}

WebSocketEvent event(WebSocketEvent::Kind kind, std::uint64_t client, std::string payload) {
  WebSocketEvent e;
  e.kind = kind;
  e.client_id = client;
  e.payload = std::move(payload);
  return e;
}

TEST(HostLogLines, EventLines) {
  using K = WebSocketEvent::Kind;
  const std::string deep = std::string(33, '[') + std::string(33, ']');
  struct Case {
    WebSocketEvent event;
    std::string line;
  };
  const Case cases[] = {
      {event(K::opened, 4, ""), "ws_event client=4 opened"},
      // A text is logged by the gateway's own parse, never parsed here.
      {event(K::text, 1, R"({"action":"home"})"), ""},
      {event(K::text, 1, deep), ""},
      {event(K::binary, 3, ""), "ws_event client=3 binary bytes=0"},
      {event(K::binary, 3, "\xFFz"), "ws_event client=3 binary bytes=2 opcode=255"},
      {event(K::closed, 2, "bye"), "ws_event client=2 closed reason=bye"},
      {event(K::progress, 2, ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.payload.substr(0, 40));
    EXPECT_EQ(event_line(c.event), c.line);
  }
}

TEST(HostLogLines, ResponseAndTraceLines) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(
      outbound_log_lines(
          7, R"({"code":"21100003","data":null,"status":"success","type":"DEVICE_CONTROL_HOME"})", true),
      Lines{});
  EXPECT_EQ(outbound_log_lines(
                7, R"({"code":"21130003","data":null,"status":"error","type":"DEVICE_CONTROL_HOME"})", false),
            Lines{"ws_response client=7 type=DEVICE_CONTROL_HOME code=21130003 status=error"});
  EXPECT_EQ(outbound_log_lines(
                7,
                R"({"code":"21130003","data":{"message":"Machine cannot home in its current state"},)"
                R"("status":"error","type":"DEVICE_CONTROL_HOME"})",
                false),
            Lines{"ws_response client=7 type=DEVICE_CONTROL_HOME code=21130003 status=error message=Machine "
                  "cannot home in its current state"});
  const std::string machine_error =
      R"({"code":"1","data":{"message":"m","rawMessage":"r","traceId":5,"progress":12.5},"status":"event",)"
      R"("type":"MACHINE_MESSAGE_ERROR"})";
  EXPECT_EQ(outbound_log_lines(2, machine_error, true),
            (Lines{"machine_trace client=2 payload=" + machine_error,
                   "ws_response client=2 type=MACHINE_MESSAGE_ERROR code=1 status=event trace= message=m "
                   "raw_message=r progress=12.5"}));
  EXPECT_EQ(
      outbound_log_lines(2, R"({"code":"20000001","data":null,"status":"success","type":"OTHER"})", false),
      Lines{"ws_response client=2 type=OTHER code=20000001 status=success"});
  EXPECT_EQ(outbound_log_lines(2, "pong", true), Lines{});
  // Beyond the request limits the frame is sent without a log line.
  EXPECT_EQ(
      outbound_log_lines(
          2, R"({"status":"error","type":"X","data":)" + std::string(40, '[') + std::string(40, ']') + "}",
          true),
      Lines{});
  const std::string long_type = std::string(600, 'T');
  EXPECT_EQ(outbound_log_lines(2, R"({"status":"error","type":")" + long_type + R"("})", false),
            Lines{"ws_response client=2 type=" + long_type.substr(0, 512) + " code= status=error"});
}

// Only a terminal device under /dev that is no one's terminal is opened;
// every other name is refused before the port is touched, after the request
// was recorded. The machine's terminal is left with the settings it had.
TEST(HostCallables, ConnectRequiresATerminalDevicePath) {
  TempFolder folder;
  const auto fifo = folder.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TempFolder::write(folder.path() / "plain", "x");
  plintera::testing::FakeGrbl fake;
  plintera::testing::PtyPair shell;
  plintera::testing::SessionOnTerminal session(shell.slave_path());
  {
    ServiceLog log(folder.path() / "logs");
    MachineController machine;
    auto callbacks = host_callbacks(log, machine);
    // What is not a device path is refused as such; a device path that is
    // no serial port, with what it is.
    const std::string not_a_path = "Serial port must be a device path, such as /dev/ttyUSB0";
    const std::string not_a_terminal = " is a device that is not a terminal, not a serial port";
    const std::string typed_on = " is a terminal people type on, not a serial port";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {fifo.string(), not_a_path},
        {(folder.path() / "plain").string(), not_a_path},
        {"/dev/null", "/dev/null" + not_a_terminal},
        {"/dev/zero", "/dev/zero" + not_a_terminal},
        {"COM3", not_a_path},
        {"", not_a_path},
        {"relative/tty", not_a_path},
        {"/dev/tty", "/dev/tty" + typed_on},
        {"/dev/ptmx", "/dev/ptmx is the pseudo-terminal multiplexer, not a serial port"},
        {"/dev/pts/ptmx", "/dev/pts/ptmx is the pseudo-terminal multiplexer, not a serial port"},
        {shell.slave_path(), shell.slave_path() + typed_on}};
    for (const auto& [port, message] : refused) {
      SCOPED_TRACE(port);
      try {
        callbacks.connect(port, 115200);
        ADD_FAILURE() << "accepted";
        callbacks.disconnect();
      } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), message);
      }
      EXPECT_FALSE(callbacks.connected());
    }
    EXPECT_EQ(shell.read_master(std::chrono::milliseconds(0)), "");
    const std::uint32_t found_baud = fake.slave_baud();
    ASSERT_NE(found_baud, 115200u);
    callbacks.connect(fake.slave_path(), 115200);
    EXPECT_TRUE(callbacks.connected());
    EXPECT_EQ(fake.slave_baud(), 115200u);
    callbacks.disconnect();
    EXPECT_FALSE(callbacks.connected());
    // The release asks GRBL for its state before it lets the port go; the
    // terminal gets its settings back as the port closes.
    // The port closes once the release has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((machine.native()->IsReleasing() || fake.slave_baud() != found_baud) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(machine.native()->IsReleasing());
    EXPECT_EQ(fake.slave_baud(), found_baud);
  }
  const std::string text = TempFolder::read(folder.path() / "logs" / "native-driver.log");
  EXPECT_NE(text.find(" serial_connect port=/dev/null baud=115200\n"), std::string::npos);
  EXPECT_NE(text.find(" serial_connect port= baud=115200\n"), std::string::npos);
  EXPECT_NE(text.find(" serial_config port=" + fake.slave_path() + " baud=115200 library_data_bits=8"),
            std::string::npos);
  EXPECT_EQ(text.find("serial_config port=/dev/null"), std::string::npos);
  EXPECT_NE(text.find(" serial_disconnect\n"), std::string::npos);
}

}  // namespace
}  // namespace plintera::driver
