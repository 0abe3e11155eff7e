// Serve mode driven by a real browser: headless Chromium loads a page from a
// loopback origin (Python's HTTP server on 127.0.0.1), the page opens the
// WebSocket of the built driver running as a child process, authenticates
// (the account check bypassed, as for offline testing), registers, connects
// the fake GRBL device on a pseudo-terminal, reads the controls and jogs.
// The page writes what happened into its DOM, which Chromium dumps once the
// page stopped loading: an image the page server holds back until the page
// asks for its release keeps it loading in real time. (A virtual time budget
// does not serve here: while it waits, the page's WebSocket events wait too.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/cli_fixture.h"
#include "support/fake_grbl.h"
#include "support/python_server.h"
#include "support/source_tree.h"
#include "support/temp_folder.h"

namespace plintera::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// Runs `command` through the shell and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {out, -1};
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  return {out, ::pclose(pipe)};
}

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string chromium_command(const std::filesystem::path& profile, const std::string& url) {
  return std::string("timeout 120 ") + kChromium +
         " --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update"
         " --disable-sync --no-first-run --user-data-dir=" +
         profile.string() + " --dump-dom '" + url + "' 2>/dev/null";
}

TEST(Browser, ServeModeFromHeadlessChromium) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "Chromium is not installed at " << kChromium;
  TempFolder folder;
  // Chromium must start at all; a page without scripts shows whether it can.
  const auto page = folder.path() / "site";
  std::filesystem::create_directories(page);
  std::filesystem::copy_file(plintera::testing::source_path("tests/gateway/browser_page.html"),
                             page / "index.html");
  TempFolder::write(page / "probe.html", "<html><body><p id=\"p\">chromium-runs</p></body></html>");
  PythonServer site(plintera::testing::source_path("tests/gateway/browser_page_server.py"), {page.string()});
  const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());
  const auto probe = run(chromium_command(folder.path() / "profile-probe", origin + "/probe.html"));
  if (probe.first.find("chromium-runs") == std::string::npos) {
    GTEST_SKIP() << "Chromium cannot start here (exit status " << probe.second << ")";
  }

  FakeGrbl fake;
  driver::testing::DriverProcess service(
      {}, {"DRIVER_LOG_DIR=" + (folder.path() / "logs").string(), "XDG_RUNTIME_DIR=" + folder.path().string(),
           "HOME=" + folder.path().string(), "DRIVER_WS_PORT=" + std::to_string(free_port()),
           "DRIVER_AUTH_BYPASS=true", "DRIVER_SERIAL_DIAGNOSTICS=false", "DRIVER_MQTT_ENABLED=false"});
  ASSERT_TRUE(service.wait_for_output("MQTT control: disabled\n", 60s)) << service.out();
  const std::string out = service.out();
  const std::string marker = "listening at ws://localhost:";
  const auto at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string ws_port =
      out.substr(at + marker.size(), out.find('/', at + marker.size()) - at - marker.size());

  const auto dump = run(chromium_command(
      folder.path() / "profile", origin + "/index.html?ws=" + ws_port + "&port=" + fake.slave_path()));
  const std::string open = "<pre id=\"result\">";
  const auto begin = dump.first.find(open);
  ASSERT_NE(begin, std::string::npos) << dump.first;
  const auto end = dump.first.find("</pre>", begin);
  const auto result = nlohmann::json::parse(dump.first.substr(begin + open.size(), end - begin - open.size()),
                                            nullptr, false);
  ASSERT_TRUE(result.is_object()) << dump.first;
  EXPECT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result.value("version", ""), "1.18.26") << result.dump();
  EXPECT_EQ(result.value("connected", ""), "CONNECTED") << result.dump();
  EXPECT_EQ(result.value("jogAvailable", false), true) << result.dump();
  EXPECT_EQ(result.value("jogged", false), true) << result.dump();
  EXPECT_TRUE(fake.wait_for_line("$J=G91 X1 F500", 10s));
  EXPECT_GT(fake.status_reports(), 0u);

  service.send_signal(SIGTERM);
  EXPECT_EQ(service.finish().exit_code, 0);
}

}  // namespace
}  // namespace plintera::testing
