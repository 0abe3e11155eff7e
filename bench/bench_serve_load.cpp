// Serve mode under load, measured as a whole process (a small harness, not
// Google Benchmark): the release plintera-driver beside this program runs in
// serve mode (DRIVER_AUTH_BYPASS) against the fake GRBL device of this
// process, throttled to 115200 baud (11,520 bytes/s) and answering at once.
// Sixteen browser sessions on loopback authenticate and register as one
// user; the first connects the machine, uploads a 200,000-line program of
// short moves and carves it, and all sixteen receive the status events while
// the program streams.
//
//  link      program bytes the device received over the time from the first
//            program line to the last one at the device, as a share of
//            11,520 bytes/s. Goal: >= 97 % of the link.
//  latency   for each status event a session received while the program
//            streamed: its arrival minus the time the device answered the
//            status query it shows (every program line moves the machine to
//            a position of its own, so the event's machine position names
//            the report). p50/p95/p99/max; goal: max <= 250 ms.
//  gap       the time between consecutive status events at each session
//            while the program streamed. Goal: max <= 250 ms.
//
// A second scenario, "carve-memory", measures the driver's peak resident set
// over the upload and carve of a 1,000,000-line program (see
// run_carve_memory). A third, "flood-cancel", measures how long the owner's
// cancel of a running job waits while another tab floods the driver with
// requests for an 80 MB merged batch (see run_flood_cancel). Two more,
// "batch-upload-flood" and "merge-flood", measure the owner's cancel and soft
// reset while two other users flood the driver with batch work (see
// run_batch_flood). "batch-issues" measures answers beside a batch file
// whose analysis finds an issue on every line (see run_batch_issues).
// "action-stall" runs each action with its largest input beside cheap
// requests and the owner's soft resets (see run_action_stall).
// "upload-flood" measures the owner's pauses and resumes beside another
// user's 100 MiB uploads (see run_upload_flood). "owner-new-tab" measures
// the owner's new tab signing in beside another user's pages and stalled
// connections (see run_owner_new_tab). All run unless the
// arguments name some.
//
// BENCH_SERVE_LOAD_LINES=N streams N lines instead of 200,000 (about 4.6
// minutes) for a quick run; the figures then say so. A goal missed is
// reported "below"; the exit status is 1 only when the run could not be made
// or saw a wrong result (a line lost or changed on the way, the job refused).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "masked_frame.h"
#include "platform/process.h"
#include "report.h"
#include "support/fake_grbl.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using plintera::testing::FakeGrbl;

constexpr int kDefinedLines = 200'000;
constexpr int kSessions = 16;
constexpr double kLinkBytesPerSecond = 11'520.0;
constexpr auto kWait = std::chrono::seconds(60);
const char* const kUser = "bench-user";

// The machine's one-minute load average: a busy machine delays the wake-ups
// that streaming depends on, so every reading names it.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

double milliseconds(Clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

// The machine position a status report or event shows, in thousandths of a
// millimetre: the fake writes three decimals.
using PositionKey = std::tuple<long long, long long, long long>;

PositionKey key_of(double x, double y, double z) {
  return {std::llround(x * 1000.0), std::llround(y * 1000.0), std::llround(z * 1000.0)};
}

std::optional<PositionKey> report_position(const std::string& report) {
  const auto at = report.find("MPos:");
  if (at == std::string::npos) return std::nullopt;
  double x = 0, y = 0, z = 0;
  if (std::sscanf(report.c_str() + at + 5, "%lf,%lf,%lf", &x, &y, &z) != 3) return std::nullopt;
  return key_of(x, y, z);
}

// ---- a browser tab over a plain WebSocket connection --------------------------------------------

using plintera::bench::masked_frame;

// One upgraded WebSocket connection to the driver on loopback: writes whole
// byte strings and reads the server's frames (never masked) one at a time.
class WebSocketLink {
 public:
  explicit WebSocketLink(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    try {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to the driver");
      }
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      send_all(
          "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
      while (buffer_.find("\r\n\r\n") == std::string::npos) {
        if (!fill()) throw std::runtime_error("the driver refused the upgrade");
      }
      if (buffer_.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + buffer_);
      buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
  ~WebSocketLink() { ::close(fd_); }
  WebSocketLink(const WebSocketLink&) = delete;
  WebSocketLink& operator=(const WebSocketLink&) = delete;

  // False once the driver closed the connection.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The next complete frame's opcode and payload; false once the connection
  // ended.
  bool next_frame(int& opcode, std::string& payload) {
    for (;;) {
      if (buffer_.size() >= 2) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
        std::uint64_t length = byte(1) & 0x7F;
        std::size_t head = 2;
        if (length == 126 && buffer_.size() >= 4) {
          length = (std::uint64_t{byte(2)} << 8) | byte(3);
          head = 4;
        } else if (length == 127 && buffer_.size() >= 10) {
          length = 0;
          for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
          head = 10;
        } else if (length >= 126) {
          head = 0;
        }
        if (head != 0 && buffer_.size() >= head + length) {
          opcode = byte(0) & 0x0F;
          payload.assign(buffer_, head, length);
          buffer_.erase(0, head + length);
          return true;
        }
      }
      if (!fill()) return false;
    }
  }

  // Ends both directions, so a reader blocked in next_frame returns.
  void shut_down() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// Connects, upgrades and reads on a thread of its own: answers the driver's
// heartbeat, stamps every status event with its arrival, counts the command
// echoes and keeps every other message for `expect`.
class Tab {
 public:
  struct StatusEvent {
    Clock::time_point at;
    std::optional<PositionKey> position;
  };

  explicit Tab(std::uint16_t port) : link_(port) {
    reader_ = std::thread([this] { read_loop(); });
  }

  ~Tab() {
    link_.shut_down();
    if (reader_.joinable()) reader_.join();
  }
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  void send_text(const std::string& text) { send_raw(masked_frame(0x81, text)); }
  void send_binary(std::string_view bytes) { send_raw(masked_frame(0x82, bytes)); }

  // The first kept message the predicate holds for, taken from the inbox.
  json expect(const std::function<bool(const json&)>& predicate,
              std::chrono::seconds timeout = std::chrono::duration_cast<std::chrono::seconds>(kWait)) {
    std::unique_lock lock(mutex_);
    json found;
    const bool got = arrived_.wait_for(lock, timeout, [&] {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (predicate(*it)) {
          found = std::move(*it);
          inbox_.erase(it);
          return true;
        }
      }
      return closed_;
    });
    if (!got || found.is_null()) {
      throw std::runtime_error(closed_ ? "the driver closed the session: " + close_reason_
                                       : "no expected message from the driver");
    }
    return found;
  }

  // Sends an action and returns its answer (the next kept success or error).
  json answer(json request) {
    send_text(request.dump());
    return expect([](const json& m) {
      const std::string status = m.value("status", "");
      return status == "success" || status == "error";
    });
  }

  void start_recording() {
    std::lock_guard lock(mutex_);
    recording_ = true;
  }
  std::vector<StatusEvent> status_events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t echoes() const { return echoes_.load(); }
  // From now on keeps the time (ms since the epoch, the driver's clock) at
  // which the driver wrote each line it echoes as sent.
  void record_sent() { sent_stamps_ = true; }
  std::vector<std::int64_t> sent_stamps() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::optional<std::string> closed() const {
    std::lock_guard lock(mutex_);
    return closed_ ? std::optional<std::string>(close_reason_) : std::nullopt;
  }

 private:
  void send_raw(std::string_view bytes) {
    std::lock_guard lock(send_mutex_);
    link_.send_all(bytes);
  }

  void read_loop() {
    int opcode = 0;
    std::string payload;
    std::string reason = "connection ended";
    while (link_.next_frame(opcode, payload)) {
      const auto at = Clock::now();
      if (opcode == 0x8) {
        reason = payload.size() >= 2 ? std::to_string((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                      static_cast<std::uint8_t>(payload[1])) +
                                           " " + payload.substr(2)
                                     : "close";
        break;
      }
      if (opcode == 0x9) {
        send_raw(masked_frame(0x8A, payload));
        continue;
      }
      if (opcode != 0x1) continue;
      if (payload == "ping") {
        send_text("pong");
        continue;
      }
      if (payload == "pong") continue;
      if (payload.find("\"MACHINE_COMMAND_") != std::string::npos) {
        ++echoes_;
        // Read by search, not parsed: the reader must keep up with the echoes.
        const auto stamp = payload.find("\"sentTimestamp\":");
        if (sent_stamps_ && stamp != std::string::npos &&
            payload.find("\"MACHINE_COMMAND_SENT\"") != std::string::npos) {
          std::lock_guard lock(mutex_);
          sent_.push_back(std::atoll(payload.c_str() + stamp + 16));
        }
        continue;
      }
      json message = json::parse(payload, nullptr, false);
      if (message.is_discarded()) continue;
      if (message.value("type", "") == "DEVICE_STATUS_CHANGE" && message.value("status", "") == "event") {
        std::optional<PositionKey> position;
        const json* machine = nullptr;
        if (const auto data = message.find("data"); data != message.end() && data->is_object()) {
          if (const auto where = data->find("positionData"); where != data->end() && where->is_object()) {
            if (const auto m = where->find("machinePosition"); m != where->end() && m->is_object())
              machine = &*m;
          }
        }
        if (machine != nullptr && machine->contains("x")) {
          position = key_of(machine->value("x", 0.0), machine->value("y", 0.0), machine->value("z", 0.0));
        }
        std::lock_guard lock(mutex_);
        if (recording_) events_.push_back({at, position});
        continue;
      }
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(message));
      arrived_.notify_all();
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    close_reason_ = reason;
    arrived_.notify_all();
  }

  WebSocketLink link_;
  std::thread reader_;
  std::mutex send_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<json> inbox_;
  std::vector<StatusEvent> events_;
  bool recording_ = false;
  bool closed_ = false;
  std::string close_reason_;
  std::atomic<std::size_t> echoes_{0};
  std::atomic<bool> sent_stamps_{false};
  std::vector<std::int64_t> sent_;
};

// ---- the driver as a child process --------------------------------------------------------------

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

class Driver {
 public:
  Driver(const std::filesystem::path& program, const std::filesystem::path& scratch, std::uint16_t port)
      : output_(scratch / "driver.out") {
    std::vector<std::string> settings = {
        "PATH=/usr/bin:/bin",
        "HOME=" + scratch.string(),
        "XDG_RUNTIME_DIR=" + scratch.string(),
        "DRIVER_LOG_DIR=" + (scratch / "logs").string(),
        "DRIVER_WS_PORT=" + std::to_string(port),
        "DRIVER_AUTH_BYPASS=true",
        "DRIVER_MQTT_ENABLED=false",
    };
    // DRIVER_* settings of this program's environment pass through and come
    // first, so that they win (say DRIVER_SERIAL_DIAGNOSTICS=false, to
    // compare a run without the recorder).
    std::vector<std::string> passed;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string setting = *entry;
      if (setting.rfind("DRIVER_", 0) == 0) passed.push_back(setting);
    }
    settings.insert(settings.begin(), passed.begin(), passed.end());
    std::vector<char*> envp;
    for (auto& s : settings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::string serve = "--serve";
    char* argv[] = {path.data(), serve.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Driver() { stop(); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = status;
      return false;
    }
    return true;
  }

  // Waits for the banner line that names the listening address.
  bool wait_listening(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && running()) {
      std::ifstream in(output_);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find("listening at ws://") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // CPU seconds (user + system) the driver used so far.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // SIGINT and the exit status; true when it ended with 0.
  bool stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      for (int i = 0; i < 3000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      exit_status_ = status;
      pid_ = -1;
    }
    return WIFEXITED(exit_status_) && WEXITSTATUS(exit_status_) == 0;
  }

  // A field of /proc/<pid>/status in KiB (VmHWM, VmRSS), or -1.
  long status_kib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
  }

  std::string output() const {
    std::ifstream in(output_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  int exit_status_ = 0;
};

// A scratch folder of this process, removed with all it holds.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix)
      : path_(std::filesystem::temp_directory_path() /
              (prefix + std::to_string(plintera::platform::process_id()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The plintera-driver beside this program in serve mode on `port`, once it
// listens; null, with the reason printed after `label`, when it cannot run.
std::unique_ptr<Driver> start_driver(const char* label, const std::filesystem::path& scratch,
                                     std::uint16_t port) {
  const std::filesystem::path program = plintera::platform::executable_folder() / "plintera-driver";
  if (!std::filesystem::exists(program)) {
    std::printf("%s: no plintera-driver beside this program (%s)\n", label, program.c_str());
    return nullptr;
  }
  auto driver = std::make_unique<Driver>(program, scratch, port);
  if (!driver->wait_listening(std::chrono::seconds(60))) {
    std::printf("%s: the driver did not start:\n%s\n", label, driver->output().c_str());
    return nullptr;
  }
  return driver;
}

// A new tab authenticated and registered as the benchmark's user; false,
// with the answers printed after `label`, when it was not admitted.
bool admit(Tab& tab, const std::string& label) {
  tab.expect([](const json& m) { return m.value("type", "") == "APP_VERSION"; });
  const json auth = tab.answer({{"type", "auth"}, {"token", "bench-token"}});
  const json registered =
      tab.answer({{"action", "registerUserInfo"}, {"userId", kUser}, {"connectionType", 1}});
  if (auth.value("code", "") == "20000001" && registered.value("status", "") == "success") return true;
  std::printf("%s not admitted: %s %s\n", label.c_str(), auth.dump().c_str(), registered.dump().c_str());
  return false;
}

// Connects the machine through `owner` and waits until the driver polls it.
bool connect_machine(Tab& owner, const FakeGrbl& fake, const char* label) {
  const json connected =
      owner.answer({{"action", "connect"}, {"port", fake.slave_path()}, {"baudRate", 115200}});
  if (connected.value("status", "") != "success") {
    std::printf("%s: connect refused: %s\n", label, connected.dump().c_str());
    return false;
  }
  if (!fake.wait_for([](const FakeGrbl& f) { return f.status_reports() >= 2; }, kWait)) {
    std::printf("%s: the driver did not poll the device\n", label);
    return false;
  }
  return true;
}

// The set-up of the scenarios measured beside another page's cheap
// requests: a scratch folder, the fake device (throttled to 115200 baud
// when `throttled`), the driver, the owner's page admitted with the machine
// connected, and the cheap page admitted under a token of its own. The
// pages end before the driver, the driver before the device.
struct CheapScenario {
  ScratchFolder scratch;
  FakeGrbl fake;
  std::uint16_t port = free_port();
  std::unique_ptr<Driver> driver;
  std::unique_ptr<Tab> owner;
  std::unique_ptr<Tab> cheap;

  CheapScenario(const std::string& scratch_prefix, const FakeGrbl::Options& options)
      : scratch(scratch_prefix), fake(options) {}
};

FakeGrbl::Options cheap_scenario_device(bool throttled) {
  FakeGrbl::Options options;
  options.strict_gcode = false;
  if (throttled) options.link_baud = 115200;
  return options;
}

// Null, with the reason printed after `label`, when a step failed.
std::unique_ptr<CheapScenario> start_cheap_scenario(const std::string& label,
                                                    const std::string& scratch_prefix, bool throttled) {
  auto scenario = std::make_unique<CheapScenario>(scratch_prefix, cheap_scenario_device(throttled));
  scenario->driver = start_driver(label.c_str(), scenario->scratch.path(), scenario->port);
  if (!scenario->driver) return nullptr;
  try {
    scenario->owner = std::make_unique<Tab>(scenario->port);
    if (!admit(*scenario->owner, label + ": the owner")) return nullptr;
    if (!connect_machine(*scenario->owner, scenario->fake, label.c_str())) return nullptr;
    scenario->cheap = std::make_unique<Tab>(scenario->port);
    Tab& cheap = *scenario->cheap;
    cheap.expect([](const json& m) { return m.value("type", "") == "APP_VERSION"; });
    if (cheap.answer({{"type", "auth"}, {"token", "cheap-token"}}).value("code", "") != "20000001") {
      std::printf("%s: the cheap tab was not admitted\n", label.c_str());
      return nullptr;
    }
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", label.c_str(), e.what());
    return nullptr;
  }
  return scenario;
}

// Uploads a task-file frame the way the page does and waits for its answer;
// false, with the answer printed, unless the file was saved.
bool upload(Tab& owner, const std::string& frame, const char* label, std::chrono::seconds timeout) {
  owner.send_binary(frame);
  const json saved = owner.expect(
      [](const json& m) {
        const std::string status = m.value("status", "");
        return status == "success" || status == "error";
      },
      timeout);
  if (saved.value("type", "") == "GCODE_FILE_SAVED") return true;
  std::printf("%s: upload refused: %s\n", label, saved.dump().c_str());
  return false;
}

// ---- the job ------------------------------------------------------------------------------------

// Short moves of 12 to 18 bytes with their line feed, each to a machine
// position no other line reaches: X climbs by a thousandth every line.
std::vector<std::string> program_lines(int count) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(count));
  char line[48];
  for (int i = 0; i < count; ++i) {
    if (i == 0) {
      lines.emplace_back("G1 F3000 X0");
      continue;
    }
    std::snprintf(line, sizeof line, "G1 X%.3f Y%d", i / 1000.0, i % 97);
    lines.emplace_back(line);
  }
  return lines;
}

struct Percentiles {
  double p50 = NAN, p95 = NAN, p99 = NAN, max = NAN;
  std::size_t count = 0;
};

Percentiles percentiles(std::vector<double> values) {
  Percentiles p;
  p.count = values.size();
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  const auto at = [&](double fraction) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
  };
  p.p50 = at(0.50);
  p.p95 = at(0.95);
  p.p99 = at(0.99);
  p.max = values.back();
  return p;
}

std::string describe(const Percentiles& p) {
  return plintera::bench::format("p50 %.0f ms, p95 %.0f ms, p99 %.0f ms, max %.0f ms", p.p50, p.p95, p.p99,
                                 p.max);
}

bool is_carve_end(const json& m) {
  const std::string type = m.value("type", "");
  return type == "CARVE_SUCCESS" || type == "CARVE_ERROR";
}

// What the owner's cancel of a running job took, measured from sending it.
struct CancelTimes {
  json answer;          // the cancel's answer
  double answer_ms;     // until that answer
  double ended_ms;      // until the job was reported ended
  std::size_t reached;  // job lines the device read after the cancel
  // Job lines the driver wrote after the cancel left the owner; those
  // reaching the device later were on the link already (the 127-byte window).
  std::size_t after;
};

// Cancels the owner's running job (the owner records its sent lines).
CancelTimes cancel_job(Tab& owner, const FakeGrbl& fake) {
  const std::size_t lines_at_cancel = fake.lines().size();
  const auto cancelled = Clock::now();
  const std::int64_t cancelled_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
  owner.send_text(json{{"action", "cancel"}}.dump());
  CancelTimes out;
  out.answer = owner.expect([](const json& m) {
    return m.value("type", "") == "DEVICE_CONTROL_CARVE_CANCEL" && m.value("status", "") != "event";
  });
  out.answer_ms = milliseconds(Clock::now() - cancelled);
  owner.expect([](const json& m) {
    const json data = m.value("data", json::object());
    return (m.value("type", "") == "DEVICE_CONTROL_CARVE_CANCEL" && data.is_object() &&
            data.value("terminal", false)) ||
           is_carve_end(m);
  });
  out.ended_ms = milliseconds(Clock::now() - cancelled);
  out.reached = fake.lines().size() - lines_at_cancel;
  out.after = 0;
  for (const std::int64_t stamp : owner.sent_stamps()) out.after += stamp > cancelled_ms ? 1 : 0;
  return out;
}

int run(int lines_count) {
  const ScratchFolder scratch("bench-serve-load-");
  FakeGrbl::Options options;
  options.strict_gcode = false;
  options.link_baud = 115200;
  FakeGrbl fake(options);

  const std::uint16_t port = free_port();
  const std::unique_ptr<Driver> started = start_driver("serve_load", scratch.path(), port);
  if (!started) return 1;
  Driver& driver = *started;

  std::vector<std::unique_ptr<Tab>> tabs;
  try {
    // The driver holds a limited number of signed-in sessions and closes a
    // page beyond them once its token is checked; the run goes on with the
    // sessions admitted.
    std::string refusal;
    for (int i = 0; i < kSessions && refusal.empty(); ++i) {
      std::unique_ptr<Tab> tab;
      try {
        tab = std::make_unique<Tab>(port);
        if (!admit(*tab, "serve_load: session " + std::to_string(i))) return 1;
      } catch (const std::exception& e) {
        refusal = e.what();
        break;
      }
      tabs.push_back(std::move(tab));
    }
    Tab& owner = *tabs.front();
    if (!connect_machine(owner, fake, "serve_load")) return 1;

    const std::vector<std::string> job = program_lines(lines_count);
    std::string text = "\x01";
    std::size_t job_bytes = 0;
    for (const auto& line : job) {
      text += line + "\n";
      job_bytes += line.size() + 1;
    }
    if (!upload(owner, text, "serve_load", std::chrono::duration_cast<std::chrono::seconds>(kWait))) return 1;

    for (auto& tab : tabs) tab->start_recording();
    const std::size_t before = fake.lines().size();
    const std::size_t empties_before = fake.ring_ran_empty();
    const double load_before = load_average();
    const double cpu_before = driver.cpu_seconds();
    const auto requested = Clock::now();
    const json carve = owner.answer({{"action", "carve"}});
    if (carve.value("status", "") != "success") {
      std::printf("serve_load: carve refused: %s\n", carve.dump().c_str());
      return 1;
    }
    const auto budget = std::chrono::seconds(
        60 + static_cast<long>(2.0 * static_cast<double>(job_bytes) / kLinkBytesPerSecond));
    if (!fake.wait_for_lines(before + 1, kWait)) {
      std::printf("serve_load: the job did not reach the device\n");
      return 1;
    }
    const auto first_line = Clock::now();
    const bool all = fake.wait_for_lines(before + job.size(), budget);
    const auto last_line = Clock::now();
    const double cpu_job = driver.cpu_seconds() - cpu_before;
    // The last answer empties the ring once; that drain is no starvation.
    const long starvations = static_cast<long>(fake.ring_ran_empty() - empties_before) - 1;
    const double load_after = load_average();
    std::optional<json> ended;
    if (!owner.closed()) {
      try {
        ended = owner.expect(is_carve_end);
      } catch (const std::exception&) {
      }
    }

    // The device must have received the program, line for line.
    const std::vector<std::string> received = fake.lines();
    std::size_t matched = 0;
    for (std::size_t i = before; i < received.size() && matched < job.size(); ++i) {
      if (received[i] == job[matched]) ++matched;
    }
    const std::vector<std::string> violations = fake.violations();
    const double seconds = std::chrono::duration<double>(last_line - first_line).count();
    const double streamed = static_cast<double>(job_bytes - (job.front().size() + 1));
    const double utilisation = streamed / seconds / kLinkBytesPerSecond;

    // Status reports of the device by machine position, in time order.
    std::map<PositionKey, std::vector<Clock::time_point>> reports;
    for (const auto& report : fake.timed_reports()) {
      if (const auto position = report_position(report.text)) reports[*position].push_back(report.at);
    }
    std::vector<double> latencies;
    std::vector<double> gaps;
    std::size_t unmatched = 0;
    std::size_t repeated = 0;
    std::size_t events = 0;
    std::size_t echoes = 0;
    std::vector<std::string> closed;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      echoes += tabs[i]->echoes();
      if (const auto reason = tabs[i]->closed()) closed.push_back(std::to_string(i) + ": " + *reason);
      std::optional<Clock::time_point> previous;
      std::set<PositionKey> shown;
      for (const auto& event : tabs[i]->status_events()) {
        if (event.at < first_line || event.at > last_line) continue;
        ++events;
        if (previous) gaps.push_back(milliseconds(event.at - *previous));
        previous = event.at;
        // An unchanged status goes out again after a while; only the first
        // event of each report measures the way from the device.
        if (event.position && !shown.insert(*event.position).second) {
          ++repeated;
          continue;
        }
        const auto found = event.position ? reports.find(*event.position) : reports.end();
        if (found == reports.end()) {
          ++unmatched;
          continue;
        }
        // The latest report of that position the device had answered by then.
        const auto& times = found->second;
        const auto after = std::upper_bound(times.begin(), times.end(), event.at);
        if (after == times.begin()) {
          ++unmatched;
          continue;
        }
        latencies.push_back(milliseconds(event.at - *std::prev(after)));
      }
    }
    // The pace through the job, from the first session's events: the line a
    // status shows is its X position in thousandths.
    std::string pace;
    {
      std::optional<Tab::StatusEvent> mark;
      int tenth = 1;
      for (const auto& event : tabs.front()->status_events()) {
        if (!event.position) continue;
        const long long line = std::get<0>(*event.position);
        if (!mark) {
          mark = event;
          continue;
        }
        if (line < static_cast<long long>(tenth) * lines_count / 10) continue;
        const double span = std::chrono::duration<double>(event.at - mark->at).count();
        pace +=
            plintera::bench::format(" %.0f", static_cast<double>(line - std::get<0>(*mark->position)) / span);
        mark = event;
        ++tenth;
      }
    }
    const Percentiles latency = percentiles(latencies);
    const Percentiles gap = percentiles(gaps);
    const bool stopped = driver.stop();

    const std::string shortened =
        lines_count == kDefinedLines ? "" : plintera::bench::format(" (%d lines, not 200,000)", lines_count);
    std::printf(
        "serve_load: %zu sessions, %zu lines, %zu bytes streamed in %.2f s (carve to first line %.0f ms): "
        "%.0f bytes/s, %.2f %% of %.0f bytes/s; driver CPU %.1f %% of one core\n",
        tabs.size(), job.size(), job_bytes, seconds, milliseconds(first_line - requested), streamed / seconds,
        utilisation * 100.0, kLinkBytesPerSecond, 100.0 * cpu_job / seconds);
    std::printf(
        "serve_load: status events while streaming: %zu at %zu sessions (%zu repeating an unchanged status, "
        "%zu "
        "not matched to a report), %zu device reports, %zu command echoes\n",
        events, tabs.size(), repeated, unmatched, fake.timed_reports().size(), echoes);
    std::printf(
        "serve_load: the device's receive buffer ran empty %ld times with lines to come; machine load "
        "average %.1f before, %.1f after (%u cores)\n",
        starvations, load_before, load_after, std::thread::hardware_concurrency());
    std::printf("serve_load: lines/s through each tenth of the job:%s\n", pace.c_str());
    std::printf("serve_load: report-to-session latency %s\n", describe(latency).c_str());
    std::printf("serve_load: gap between status events %s\n", describe(gap).c_str());
    for (const auto& reason : closed)
      std::printf("serve_load: session %s closed by the driver\n", reason.c_str());
    if (lines_count != kDefinedLines) {
      std::printf(
          "serve_load: BENCH_SERVE_LOAD_LINES=%d shortens the job; the figure is defined at 200,000 lines\n",
          lines_count);
    }

    if (!refusal.empty()) {
      std::printf("serve_load: session %zu was not admitted (%s)\n", tabs.size() + 1, refusal.c_str());
    }
    plintera::bench::report_result("serve_load/sessions",
                                   plintera::bench::format("%zu of %d admitted", tabs.size(), kSessions),
                                   "16 sessions", static_cast<int>(tabs.size()) == kSessions);
    plintera::bench::report_result(
        "serve_load/link",
        plintera::bench::format("%.2f %% of the link, %ld starvations, load %.0f%s", utilisation * 100.0,
                                starvations, load_after, shortened.c_str()),
        ">= 97 % of the link", utilisation >= 0.97 && all);
    plintera::bench::report_result(
        "serve_load/status-latency",
        describe(latency) +
            (closed.empty() ? "" : plintera::bench::format(", %zu sessions closed", closed.size())) +
            shortened,
        "max <= 250 ms, no session closed", latency.count > 0 && latency.max <= 250.0 && closed.empty());
    plintera::bench::report_result("serve_load/status-gap", describe(gap) + shortened, "max <= 250 ms",
                                   gap.count > 0 && gap.max <= 250.0);

    bool ok = true;
    if (!all || matched != job.size()) {
      std::printf("serve_load: the device received %zu of %zu program lines in order\n", matched, job.size());
      ok = false;
    }
    if (!violations.empty()) {
      std::printf("serve_load: character-counting violation: %s\n", violations.front().c_str());
      ok = false;
    }
    if (ended && ended->value("type", "") != "CARVE_SUCCESS") {
      std::printf("serve_load: the job ended %s\n", ended->dump().c_str());
      ok = false;
    }
    if (!stopped) {
      std::printf("serve_load: the driver did not stop cleanly:\n%s\n", driver.output().c_str());
      ok = false;
    }
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("serve_load: %s\n", e.what());
    return 1;
  }
}

// ---- memory of a large upload and its carve -----------------------------------------------------

// The driver's peak resident set (VmHWM) before the upload, after it, and
// through the carve of a 1,000,000-line program of about 31 MB against the
// fake device answering at once, each as MiB and as a multiple of the file.
// The goal holds the peak through the carve to 3x the file.
constexpr int kMemoryLines = 1'000'000;

std::string memory_program(int count) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> coordinate(0.0, 300.0);
  std::uniform_real_distribution<double> offset(1.0, 5.0);
  std::string text = "G21 G90 G17\nG1 F1500\n";
  text.reserve(static_cast<std::size_t>(count) * 34);
  char line[96];
  for (int i = 2; i < count; ++i) {
    int n = 0;
    if (i % 3 == 0) {
      n = std::snprintf(line, sizeof line, "%s X%.3f Y%.3f I%.3f J%.3f\n", i % 2 == 0 ? "G2" : "G3",
                        coordinate(random), coordinate(random), offset(random), -offset(random));
    } else {
      n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z%.3f\n", coordinate(random), coordinate(random),
                        -offset(random));
    }
    text.append(line, static_cast<std::size_t>(n));
  }
  return text;
}

int run_carve_memory(int lines_count) {
  const ScratchFolder scratch("bench-serve-memory-");
  FakeGrbl::Options options;
  options.strict_gcode = false;
  FakeGrbl fake(options);
  const std::uint16_t port = free_port();
  const std::unique_ptr<Driver> started = start_driver("serve_carve_memory", scratch.path(), port);
  if (!started) return 1;
  Driver& driver = *started;
  try {
    Tab tab(port);
    if (!admit(tab, "serve_carve_memory: the session")) return 1;
    if (!connect_machine(tab, fake, "serve_carve_memory")) return 1;

    std::string frame = "\x01" + memory_program(lines_count);
    const double file_bytes = static_cast<double>(frame.size() - 1);
    const long before = driver.status_kib("VmHWM");
    const auto upload_start = Clock::now();
    if (!upload(tab, frame, "serve_carve_memory", std::chrono::seconds(300))) return 1;
    const double upload_seconds = std::chrono::duration<double>(Clock::now() - upload_start).count();
    std::string().swap(frame);
    const long uploaded = driver.status_kib("VmHWM");
    const long held = driver.status_kib("VmRSS");

    const std::size_t lines_before = fake.lines().size();
    const auto carve_start = Clock::now();
    const json carve = tab.answer({{"action", "carve"}});
    if (carve.value("status", "") != "success") {
      std::printf("serve_carve_memory: carve refused: %s\n", carve.dump().c_str());
      return 1;
    }
    const json ended = tab.expect(is_carve_end, std::chrono::seconds(1800));
    const double carve_seconds = std::chrono::duration<double>(Clock::now() - carve_start).count();
    const long carved = driver.status_kib("VmHWM");
    const long after = driver.status_kib("VmRSS");
    const std::size_t streamed = fake.lines().size() - lines_before;
    const bool stopped = driver.stop();

    const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
    const auto times = [&](long kib) { return static_cast<double>(kib) * 1024.0 / file_bytes; };
    std::printf(
        "serve_carve_memory: %d lines, %.1f MB; upload answered in %.2f s, carve of %zu lines in %.1f s\n",
        lines_count, file_bytes / 1e6, upload_seconds, streamed, carve_seconds);
    std::printf(
        "serve_carve_memory: peak RSS before the upload %.0f MiB (%.2fx), after it %.0f MiB (%.2fx), "
        "through the carve %.0f MiB (%.2fx); RSS held after the upload %.0f MiB, after the carve %.0f MiB\n",
        mib(before), times(before), mib(uploaded), times(uploaded), mib(carved), times(carved), mib(held),
        mib(after));
    const std::string shortened =
        lines_count == kMemoryLines ? "" : plintera::bench::format(" (%d lines, not 1,000,000)", lines_count);
    plintera::bench::report_result(
        "serve_load/carve-memory",
        plintera::bench::format("peak RSS %.2fx the file (%.0f MiB; %.0f before the upload, %.0f after it)%s",
                                times(carved), mib(carved), mib(before), mib(uploaded), shortened.c_str()),
        "<= 3x the file", times(carved) <= 3.0);

    bool ok = true;
    if (ended.value("type", "") != "CARVE_SUCCESS") {
      std::printf("serve_carve_memory: the job ended %s\n", ended.dump().c_str());
      ok = false;
    }
    if (streamed < static_cast<std::size_t>(lines_count)) {
      std::printf("serve_carve_memory: the device received %zu of %d lines\n", streamed, lines_count);
      ok = false;
    }
    if (!stopped) {
      std::printf("serve_carve_memory: the driver did not stop cleanly:\n%s\n", driver.output().c_str());
      ok = false;
    }
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("serve_carve_memory: %s\n", e.what());
    return 1;
  }
}

// The masked binary frame of one batch G-code file ("flood", file "a") of
// about `bytes` bytes of moves.
std::string batch_file_frame(std::size_t bytes) {
  std::string gcode = "G21\nG90\n";
  gcode.reserve(bytes + 64);
  while (gcode.size() < bytes) gcode += "G1 X1.234 Y5.678 F600\n";
  const std::string metadata = R"({"batchId":"flood","fileId":"a","fileName":"a.gcode"})";
  std::string batch(1, '\x06');
  batch += static_cast<char>(metadata.size() >> 8);
  batch += static_cast<char>(metadata.size() & 0xFF);
  batch += metadata + gcode;
  std::string().swap(gcode);
  return masked_frame(0x82, batch);
}

// ---- a flood of large-reply requests beside a cancel --------------------------------------------

// A tab that reads only while it is told to (its answers during set-up) and
// then sends requests without ever reading again, as a page stuck in a loop.
class Flooder {
 public:
  explicit Flooder(std::uint16_t port) : link_(port) {}

  void send(std::string_view bytes) {
    if (!link_.send_all(bytes)) throw std::runtime_error("the driver closed the flooding tab");
  }
  // Reads text frames until one the predicate holds for.
  json expect(const std::function<bool(const json&)>& predicate) {
    int opcode = 0;
    std::string payload;
    for (;;) {
      if (!link_.next_frame(opcode, payload)) throw std::runtime_error("the driver closed the flooding tab");
      if (opcode != 1) continue;
      json message = json::parse(payload, nullptr, false);
      if (!message.is_discarded() && predicate(message)) {
        last_size_ = payload.size();
        return message;
      }
    }
  }
  // The size in bytes of the frame the last `expect` returned.
  std::size_t last_size() const { return last_size_; }
  // Ends the connection, so a send blocked on it returns.
  void shut_down() { link_.shut_down(); }
  json answer(std::string_view frame) {
    send(frame);
    return expect([](const json& m) {
      const std::string status = m.value("status", "");
      return status == "success" || status == "error";
    });
  }

 private:
  WebSocketLink link_;
  std::size_t last_size_ = 0;
};

// The owner carves a long program on a 115200-baud link; another token's tab
// merges an 80 MB batch, then sends 1,000 requests for it in one burst and
// reads none of the answers; the owner cancels right behind the burst.
//  cancel-answer  from sending the cancel to its answer. Goal: <= 100 ms.
//  cancel-lines   job lines the driver wrote after the cancel was sent (their
//                 MACHINE_COMMAND_SENT stamps). Goal: <= 5.
constexpr std::size_t kFloodMergeBytes = 80'000'000;
constexpr int kFloodRequests = 1000;

int run_flood_cancel(std::size_t merge_bytes) {
  const ScratchFolder scratch("bench-serve-flood-");
  FakeGrbl::Options options;
  options.strict_gcode = false;
  options.link_baud = 115200;
  FakeGrbl fake(options);
  const std::uint16_t port = free_port();
  const std::unique_ptr<Driver> started = start_driver("serve_flood_cancel", scratch.path(), port);
  if (!started) return 1;
  Driver& driver = *started;
  try {
    Tab owner(port);
    if (!admit(owner, "serve_flood_cancel: the owner")) return 1;
    if (!connect_machine(owner, fake, "serve_flood_cancel")) return 1;

    Flooder flooder(port);
    flooder.expect([](const json& m) { return m.value("type", "") == "APP_VERSION"; });
    const json auth = flooder.answer(masked_frame(0x81, R"({"type":"auth","token":"flood-token"})"));
    if (auth.value("code", "") != "20000001") {
      std::printf("serve_flood_cancel: the flooding tab was not admitted: %s\n", auth.dump().c_str());
      return 1;
    }
    const json saved = flooder.answer(batch_file_frame(merge_bytes));
    const json merged =
        flooder.answer(masked_frame(0x81, R"({"action":"mergeGcodeBatch","batchId":"flood"})"));
    if (saved.value("type", "") != "GCODE_BATCH_FILE_SAVED" ||
        merged.value("type", "") != "GCODE_BATCH_MERGED") {
      std::printf("serve_flood_cancel: the merge failed: %s %s\n", saved.dump().c_str(),
                  merged.dump().c_str());
      return 1;
    }

    const std::vector<std::string> job = program_lines(20'000);
    std::string text = "\x01";
    for (const auto& line : job) text += line + "\n";
    if (!upload(owner, text, "serve_flood_cancel", std::chrono::duration_cast<std::chrono::seconds>(kWait)))
      return 1;
    const std::size_t before = fake.lines().size();
    owner.record_sent();
    const json carve = owner.answer({{"action", "carve"}});
    if (carve.value("status", "") != "success" || !fake.wait_for_lines(before + 50, kWait)) {
      std::printf("serve_flood_cancel: the job did not start: %s\n", carve.dump().c_str());
      return 1;
    }

    std::string burst;
    for (int i = 0; i < kFloodRequests; ++i)
      burst += masked_frame(0x81, R"({"action":"getMergedGcode","batchId":"flood"})");
    flooder.send(burst);
    const CancelTimes cancel = cancel_job(owner, fake);
    const json& answer = cancel.answer;
    const double answer_ms = cancel.answer_ms;
    const double stopped_ms = cancel.ended_ms;
    const std::size_t reached = cancel.reached;
    const std::size_t after = cancel.after;
    const bool stopped = driver.stop();

    std::printf(
        "serve_flood_cancel: %.0f MB merged batch, %d requests for it unread; cancel answered in %.0f ms "
        "(%s), job ended %.0f ms after the cancel; the driver wrote %zu job lines after it, %zu reached "
        "the device after it; load %.1f\n",
        static_cast<double>(merge_bytes) / 1e6, kFloodRequests, answer_ms, answer.value("status", "").c_str(),
        stopped_ms, after, reached, load_average());
    const std::string smaller =
        merge_bytes == kFloodMergeBytes
            ? ""
            : plintera::bench::format(" (%.0f MB merge, not 80)", static_cast<double>(merge_bytes) / 1e6);
    plintera::bench::report_result("serve_load/flood-cancel-answer",
                                   plintera::bench::format("%.0f ms%s", answer_ms, smaller.c_str()),
                                   "<= 100 ms", answer_ms <= 100.0);
    plintera::bench::report_result("serve_load/flood-cancel-lines",
                                   plintera::bench::format("%zu lines%s", after, smaller.c_str()),
                                   "<= 5 lines", after <= 5);
    if (!stopped) {
      std::printf("serve_flood_cancel: the driver did not stop cleanly:\n%s\n", driver.output().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::printf("serve_flood_cancel: %s\n", e.what());
    return 1;
  }
}

// Uploads a 20,000-line program as the owner's task file and carves it;
// false, with the reason printed, unless its first 50 lines reached the
// device. The owner records its sent lines (see cancel_job).
bool start_owner_job(Tab& owner, const FakeGrbl& fake, const std::string& label) {
  const std::vector<std::string> job = program_lines(20'000);
  std::string text = "\x01";
  for (const auto& line : job) text += line + "\n";
  if (!upload(owner, text, label.c_str(), std::chrono::duration_cast<std::chrono::seconds>(kWait)))
    return false;
  const std::size_t before = fake.lines().size();
  owner.record_sent();
  const json carve = owner.answer({{"action", "carve"}});
  if (carve.value("status", "") != "success" || !fake.wait_for_lines(before + 50, kWait)) {
    std::printf("%s: the job did not start: %s\n", label.c_str(), carve.dump().c_str());
    return false;
  }
  return true;
}

// ---- other users' batch work beside the owner's cancel and soft reset ---------------------------

// The owner carves a long program on a 115200-baud link while two other
// tokens' tabs keep the driver busy with batch work and read none of the
// answers: in "batch-upload-flood" each sends 80 MB batch files (one fileId)
// one after another; in "merge-flood" each has an 80 MB batch stored and asks
// for its merge every 5 ms (refused while the job runs, run once the cancel
// ended it). The owner pauses and resumes the job, holds and resumes it,
// cancels it, and sends a soft reset as soon as the job ended. The scenario
// runs several times (BENCH_SERVE_BATCH_RUNS, 5 unless set); the figures are
// the worst of the runs.
//  control-answer  from sending a pause, resume or hold to its answer (each
//                  resume is sent until the driver takes it, every try
//                  counted). Goal: <= 100 ms.
//  cancel-answer   from sending the cancel to its answer. Goal: <= 100 ms.
//  reset-answer    from sending the soft reset to its answer. Goal: <= 100 ms.
//  cancel-lines    job lines the driver wrote after the cancel was sent.
//                  Goal: <= 5.
constexpr std::size_t kBatchFloodBytes = 80'000'000;
constexpr int kBatchFloodRuns = 5;

struct BatchFloodFigures {
  double pause_ms = 0;
  double resume_ms = 0;  // the slowest of the resumes' tries
  double hold_ms = 0;
  double cancel_ms = 0;
  double reset_ms = 0;
  std::size_t after = 0;
};

// Sends `action` and waits for its answer of `type`; the time until it came.
double control_answer(Tab& owner, const char* action, const char* type, bool* taken = nullptr) {
  const auto sent = Clock::now();
  owner.send_text(json{{"action", action}}.dump());
  const json answer = owner.expect([type](const json& m) {
    const std::string status = m.value("status", "");
    return m.value("type", "") == type && (status == "success" || status == "error");
  });
  const double ms = milliseconds(Clock::now() - sent);
  if (taken != nullptr) *taken = answer.value("status", "") == "success";
  return ms;
}

// Resumes a held job, asking again until the driver saw the hold and takes
// it; the slowest answer.
double resume_held_job(Tab& owner, const FakeGrbl& fake, const std::string& label) {
  if (!fake.wait_for([](const FakeGrbl& f) { return f.state().rfind("Hold", 0) == 0; }, kWait))
    throw std::runtime_error(label + ": the device never held the job");
  double worst = 0;
  const auto deadline = Clock::now() + kWait;
  for (;;) {
    bool taken = false;
    worst = std::max(worst, control_answer(owner, "resume", "DEVICE_CONTROL_CARVE_RESUME", &taken));
    if (taken) return worst;
    if (Clock::now() > deadline) throw std::runtime_error(label + ": the held job was never resumed");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<BatchFloodFigures> batch_flood_once(const std::string& label, bool merges,
                                                  std::size_t file_bytes) {
  const ScratchFolder scratch("bench-serve-batch-");
  FakeGrbl::Options options;
  options.strict_gcode = false;
  options.link_baud = 115200;
  FakeGrbl fake(options);
  const std::uint16_t port = free_port();
  const std::unique_ptr<Driver> started = start_driver(label.c_str(), scratch.path(), port);
  if (!started) return std::nullopt;
  Driver& driver = *started;
  try {
    Tab owner(port);
    if (!admit(owner, label + ": the owner")) return std::nullopt;
    if (!connect_machine(owner, fake, label.c_str())) return std::nullopt;

    const std::string batch_frame = batch_file_frame(file_bytes);

    std::vector<std::unique_ptr<Flooder>> flooders;
    for (const char* token : {"flood-a", "flood-b"}) {
      auto flooder = std::make_unique<Flooder>(port);
      flooder->expect([](const json& m) { return m.value("type", "") == "APP_VERSION"; });
      const json auth = flooder->answer(masked_frame(0x81, json{{"type", "auth"}, {"token", token}}.dump()));
      if (auth.value("code", "") != "20000001") {
        std::printf("%s: a flooding tab was not admitted: %s\n", label.c_str(), auth.dump().c_str());
        return std::nullopt;
      }
      if (merges) {
        const json saved = flooder->answer(batch_frame);
        if (saved.value("type", "") != "GCODE_BATCH_FILE_SAVED") {
          std::printf("%s: a batch upload failed: %s\n", label.c_str(), saved.dump().c_str());
          return std::nullopt;
        }
      }
      flooders.push_back(std::move(flooder));
    }

    if (!start_owner_job(owner, fake, label)) return std::nullopt;

    // The flood: each tab on a thread of its own, never reading.
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    const std::string merge_request = masked_frame(0x81, R"({"action":"mergeGcodeBatch","batchId":"flood"})");
    std::vector<std::thread> threads;
    for (auto& flooder : flooders) {
      threads.emplace_back([&, tab = flooder.get()] {
        try {
          for (int i = 0; i < (merges ? 2000 : 8) && !stop.load(); ++i) {
            tab->send(merges ? merge_request : batch_frame);
            ++sent;
            if (merges) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        } catch (const std::exception&) {
          // The driver closed the tab, or the bench ended it.
        }
      });
    }
    // Work in flight on both tabs before the owner acts.
    const auto flood_deadline = Clock::now() + kWait;
    while (sent.load() < (merges ? 40 : 2) && Clock::now() < flood_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

    BatchFloodFigures figures;
    figures.pause_ms = control_answer(owner, "pause", "DEVICE_CONTROL_CARVE_PAUSE");
    figures.resume_ms = resume_held_job(owner, fake, label);
    figures.hold_ms = control_answer(owner, "hold", "DEVICE_CONTROL_HOLD");
    figures.resume_ms = std::max(figures.resume_ms, resume_held_job(owner, fake, label));
    const int sent_at_cancel = sent.load();

    const CancelTimes cancel = cancel_job(owner, fake);
    const json& cancel_answer = cancel.answer;
    figures.cancel_ms = cancel.answer_ms;
    const double ended_ms = cancel.ended_ms;
    const auto reset = Clock::now();
    owner.send_text(json{{"action", "softReset"}}.dump());
    const json reset_answer = owner.expect([](const json& m) {
      const std::string status = m.value("status", "");
      return m.value("type", "") == "DEVICE_CONTROL_SOFT_RESET" && (status == "success" || status == "error");
    });
    figures.reset_ms = milliseconds(Clock::now() - reset);
    const std::size_t reached = cancel.reached;
    figures.after = cancel.after;
    const std::optional<std::string> owner_closed = owner.closed();

    // The driver still reads, so every tab's send in progress ends.
    stop = true;
    for (auto& thread : threads) thread.join();
    const bool stopped = driver.stop();

    std::printf(
        "%s: two tabs flooding %s (%.0f MB files, %d sent, %d before the cancel); pause answered in %.0f ms, "
        "resume in %.0f ms at worst, hold in %.0f ms; cancel answered in %.0f ms (%s), job ended "
        "%.0f ms after the cancel, soft reset answered in %.0f ms (%s); the driver wrote %zu job lines "
        "after the cancel, %zu reached the device after it; owner's page %s; load %.1f\n",
        label.c_str(), merges ? "merge requests" : "batch uploads", static_cast<double>(file_bytes) / 1e6,
        sent.load(), sent_at_cancel, figures.pause_ms, figures.resume_ms, figures.hold_ms, figures.cancel_ms,
        cancel_answer.value("status", "").c_str(), ended_ms, figures.reset_ms,
        reset_answer.value("status", "").c_str(), figures.after, reached,
        owner_closed ? ("closed: " + *owner_closed).c_str() : "open", load_average());
    if (owner_closed || !stopped) {
      std::printf("%s: the owner's page was closed or the driver did not stop cleanly:\n%s\n", label.c_str(),
                  driver.output().c_str());
      return std::nullopt;
    }
    return figures;
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", label.c_str(), e.what());
    return std::nullopt;
  }
}

// ---- a batch file with many distinct issues beside cheap requests and a cancel ----------------

// The owner carves a long program on a 115200-baud link. Another token's tab
// sends a cheap request (checkDriverVersion) every 5 ms and times each
// answer. A third token's tab uploads one batch file of 181,818 lines
// "G100.000" ... "G281.817" (1.6 MB, each line a G-code outside the batch
// subset with a message of its own) and reads nothing for 2 s, then reads
// its answer. The owner cancels as soon as a cheap request waits 30 ms for
// its answer, or 1.5 s after the upload left.
//  cheap-answer   the slowest cheap request's answer from the upload until
//                 the upload's answer was read. Goal: <= 100 ms.
//  cancel-answer  from sending the cancel to its answer. Goal: <= 100 ms.
//  answer-size    the upload's answer as sent, once the tab reads it.
//                 Goal: <= 64 KiB.
//  memory-kept    the driver's RSS once the upload's answer was read, above
//                 its RSS before the upload, as a multiple of the file (the
//                 stored text is about 1x). Goal: <= 4x the file; the peak
//                 RSS is printed.
constexpr int kIssueLines = 181'818;

// The unmasked batch upload of `gcode` as file `file_id` of batch "issues".
std::string issue_upload(const std::string& file_id, const std::string& gcode) {
  const std::string metadata =
      json{{"batchId", "issues"}, {"fileId", file_id}, {"fileName", file_id + ".gcode"}}.dump();
  std::string batch(1, '\x06');
  batch += static_cast<char>(metadata.size() >> 8);
  batch += static_cast<char>(metadata.size() & 0xFF);
  return batch + metadata + gcode;
}

std::string issue_file_frame() {
  std::string gcode;
  gcode.reserve(static_cast<std::size_t>(kIssueLines) * 9);
  char line[32];
  for (int i = 0; i < kIssueLines; ++i) {
    const int n = std::snprintf(line, sizeof line, "G%d.%03d\n", 100 + i / 1000, i % 1000);
    gcode.append(line, static_cast<std::size_t>(n));
  }
  return masked_frame(0x82, issue_upload("many", gcode));
}

int run_batch_issues() {
  const std::string label = "serve_batch-issues";
  const std::unique_ptr<CheapScenario> scenario = start_cheap_scenario(label, "bench-serve-issues-", true);
  if (!scenario) return 1;
  FakeGrbl& fake = scenario->fake;
  const std::uint16_t port = scenario->port;
  Driver& driver = *scenario->driver;
  try {
    Tab& owner = *scenario->owner;
    Tab& cheap = *scenario->cheap;
    Flooder uploader(port);
    uploader.expect([](const json& m) { return m.value("type", "") == "APP_VERSION"; });
    const json auth = uploader.answer(masked_frame(0x81, R"({"type":"auth","token":"issues-token"})"));
    if (auth.value("code", "") != "20000001") {
      std::printf("%s: the uploading tab was not admitted: %s\n", label.c_str(), auth.dump().c_str());
      return 1;
    }
    const std::string frame = issue_file_frame();
    const std::size_t file_bytes = frame.size();

    if (!start_owner_job(owner, fake, label)) return 1;

    // The cheap requests, on a thread of their own; `waiting_since` is the
    // time (ns of the steady clock) the outstanding one left, 0 when none.
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> waiting_since{0};
    std::mutex times_mutex;
    std::vector<double> times;
    std::thread asker([&] {
      try {
        while (!stop.load()) {
          const auto sent = Clock::now();
          waiting_since = sent.time_since_epoch().count();
          cheap.answer({{"action", "checkDriverVersion"}});
          waiting_since = 0;
          {
            std::lock_guard lock(times_mutex);
            times.push_back(milliseconds(Clock::now() - sent));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } catch (const std::exception& e) {
        std::printf("%s: cheap request: %s\n", label.c_str(), e.what());
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const long rss_before = driver.status_kib("VmRSS");
    const auto uploaded = Clock::now();
    uploader.send(frame);
    std::atomic<bool> marked{false};
    json saved;
    std::thread marking([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      try {
        saved = uploader.expect([](const json& m) {
          const std::string status = m.value("status", "");
          return status == "success" || status == "error";
        });
      } catch (const std::exception& e) {
        std::printf("%s: the uploading tab: %s\n", label.c_str(), e.what());
      }
      marked = true;
    });
    CancelTimes cancel{};
    bool cancelled = false;
    while (!marked.load() || !cancelled) {
      const std::int64_t since = waiting_since.load();
      const bool slow = since != 0 && Clock::now().time_since_epoch().count() - since > 30'000'000;
      if (!cancelled && (slow || Clock::now() - uploaded > std::chrono::milliseconds(1500))) {
        cancel = cancel_job(owner, fake);
        cancelled = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double answered_s = std::chrono::duration<double>(Clock::now() - uploaded).count();
    stop = true;
    asker.join();
    marking.join();
    const long peak = driver.status_kib("VmHWM");

    const std::size_t answer_bytes = uploader.last_size();
    const long rss_after = driver.status_kib("VmRSS");
    const std::optional<std::string> owner_closed = owner.closed();
    const bool stopped = driver.stop();

    double worst = 0;
    for (const double t : times) worst = std::max(worst, t);
    const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
    const double kept =
        static_cast<double>(rss_after - rss_before) * 1024.0 / static_cast<double>(file_bytes);
    const std::size_t issues =
        saved.contains("data") && saved["data"].contains("errors") ? saved["data"]["errors"].size() : 0;
    std::printf(
        "%s: %.2f MB file of %d distinct unsupported codes, answered %s with %zu issues in %zu bytes (read "
        "%.1f s after the upload); %zu cheap requests, the slowest answered in "
        "%.0f ms; cancel answered in %.0f ms (%s), job ended %.0f ms "
        "after it; RSS %.0f MiB before the upload, %.0f MiB after its answer, peak %.0f MiB; owner's page "
        "%s; "
        "load %.1f\n",
        label.c_str(), static_cast<double>(file_bytes) / 1e6, kIssueLines, saved.value("type", "").c_str(),
        issues, answer_bytes, answered_s, times.size(), worst, cancel.answer_ms,
        cancel.answer.value("status", "").c_str(), cancel.ended_ms, mib(rss_before), mib(rss_after),
        mib(peak), owner_closed ? ("closed: " + *owner_closed).c_str() : "open", load_average());
    plintera::bench::report_result("serve_load/batch-issues-cheap-answer",
                                   plintera::bench::format("%.0f ms", worst), "<= 100 ms", worst <= 100.0);
    plintera::bench::report_result("serve_load/batch-issues-cancel-answer",
                                   plintera::bench::format("%.0f ms", cancel.answer_ms), "<= 100 ms",
                                   cancel.answer_ms <= 100.0);
    plintera::bench::report_result(
        "serve_load/batch-issues-answer-size",
        plintera::bench::format("%.1f KiB", static_cast<double>(answer_bytes) / 1024.0), "<= 64 KiB",
        answer_bytes <= 65536);
    plintera::bench::report_result(
        "serve_load/batch-issues-memory-kept",
        plintera::bench::format("%.1fx the file (%.0f MiB kept, peak RSS %.0f MiB)", kept,
                                mib(rss_after - rss_before), mib(peak)),
        "<= 4x the file", kept <= 4.0);
    if (saved.value("type", "") != "GCODE_BATCH_FILE_SAVED" || owner_closed || !stopped) {
      std::printf(
          "%s: the upload was refused, the owner's page closed or the driver did not stop cleanly:\n%s\n",
          label.c_str(), driver.output().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", label.c_str(), e.what());
    return 1;
  }
}

// ---- each action with its largest input beside cheap requests and the owner's stop ------------

// One page of the benchmark's user (the "actor") runs each action below with
// the largest input the driver accepts, one after another, on an idle
// machine connected at 115200 baud. Beside it another token's tab sends a
// cheap request (checkDriverVersion) every 5 ms and times each answer, and
// the owner's own tab sends a soft reset every 50 ms while the action is
// under way and times each answer. An action is under way from its first
// byte until its answer (the saved file, the carve's answer, the
// generation's stage or refusal) plus 100 ms. The actions, in order: a
// 100 MiB task-file upload, the carve of it, a 100 MiB SVG in one frame and
// in 100 chunks, a 100 MiB STL in one frame. The toolpath service is a
// closed loopback port: a generation fails once handed on, after the
// driver has taken its input.
//  <action>-cheap-answer  the slowest cheap answer whose wait overlapped the
//                         action's. Goal: <= 100 ms.
//  <action>-stop-answer   the slowest soft reset answer sent while it was
//                         under way. Goal: <= 100 ms.
constexpr std::size_t kLargestInput = 104'857'600;

struct Timed {
  Clock::time_point sent;
  double ms = 0;
};

// The largest task file: short moves up to 100 MiB of text.
std::string largest_program() {
  std::string text;
  text.reserve(kLargestInput);
  const std::string line = "G1 X1.234 Y5.678 F600\n";
  while (text.size() + line.size() <= kLargestInput) text += line;
  return text;
}

// A toolpath input frame: kind, the metadata's length, the metadata, the input.
std::string toolpath_frame(char kind, const json& metadata, std::string_view input) {
  const std::string text = metadata.dump();
  std::string frame(1, kind);
  frame += static_cast<char>(text.size() >> 8);
  frame += static_cast<char>(text.size() & 0xFF);
  frame += text;
  frame.append(input);
  return frame;
}

// A laser drawing of 100 MiB: one short path repeated.
std::string largest_svg() {
  const std::string head = R"(<svg xmlns="http://www.w3.org/2000/svg">)";
  const std::string tail = "</svg>";
  const std::string path = "<path d=\"M0 0L10 10\"/>\n";
  std::string svg = head;
  svg.reserve(kLargestInput);
  while (svg.size() + path.size() + tail.size() <= kLargestInput) svg += path;
  svg.append(kLargestInput - svg.size() - tail.size(), ' ');
  return svg + tail;
}

bool is_answer_of(const json& m, std::initializer_list<const char*> types) {
  const std::string type = m.value("type", "");
  for (const char* wanted : types)
    if (type == wanted) return m.value("status", "") != "event";
  return false;
}

int run_action_stall() {
  const std::string label = "serve_action-stall";
  // A toolpath service nobody listens on: inputs are taken, then fail.
  const std::string toolpath_url = "http://127.0.0.1:" + std::to_string(free_port()) + "/toolpath";
  ::setenv("DRIVER_TOOLPATH_URL", toolpath_url.c_str(), 1);
  const std::unique_ptr<CheapScenario> scenario = start_cheap_scenario(label, "bench-serve-actions-", false);
  ::unsetenv("DRIVER_TOOLPATH_URL");
  if (!scenario) return 1;
  Driver& driver = *scenario->driver;
  try {
    Tab& owner = *scenario->owner;
    Tab& cheap = *scenario->cheap;
    Tab actor(scenario->port);
    if (!admit(actor, label + ": the acting page")) return 1;

    std::atomic<bool> stop{false};
    std::mutex times_mutex;
    std::vector<Timed> cheap_times;
    std::thread asker([&] {
      try {
        while (!stop.load()) {
          const auto sent = Clock::now();
          cheap.answer({{"action", "checkDriverVersion"}});
          {
            std::lock_guard lock(times_mutex);
            cheap_times.push_back({sent, milliseconds(Clock::now() - sent)});
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } catch (const std::exception& e) {
        std::printf("%s: cheap request: %s\n", label.c_str(), e.what());
      }
    });

    struct Action {
      const char* name;
      std::vector<std::string> frames;  // binary frames, or one text request when `text`
      bool text = false;
      std::function<bool(const json&)> answered;
    };
    const std::string program = largest_program();
    const std::string svg = largest_svg();
    std::vector<Action> actions;
    actions.push_back({"task-file-upload", {"\x01" + program}, false, [](const json& m) {
                         return is_answer_of(m, {"GCODE_FILE_SAVED", "DEVICE_CONTROL_HANDLE_BINARY_FRAME"});
                       }});
    // The carve of the uploaded program (the soft resets may stop it; a
    // carve still running is cancelled).
    actions.push_back({"carve-start", {json{{"action", "carve"}}.dump()}, true, [](const json& m) {
                         return is_answer_of(m, {"DEVICE_CONTROL_CARVE"});
                       }});
    // A toolpath input's answer: its generation's first stage or its
    // refusal, named by its file id (an earlier input's failure comes later).
    const auto toolpath_answer = [](const char* file_id) {
      return [file_id](const json& m) {
        const json data = m.value("data", json::object());
        return (m.value("type", "") == "CNC_STAGE" ||
                is_answer_of(m, {"DEVICE_CONTROL_HANDLE_SVG", "DEVICE_CONTROL_HANDLE_STL_DATA"})) &&
               data.is_object() && data.value("fileId", "") == file_id;
      };
    };
    actions.push_back({"svg-one-chunk",
                       {toolpath_frame('\x00', {{"fileId", "svg-one"}}, svg)},
                       false,
                       toolpath_answer("svg-one")});
    {
      Action chunks{"svg-100-chunks", {}, false, toolpath_answer("svg-chunks")};
      const std::size_t size = svg.size() / 100;
      for (std::size_t i = 0; i < 100; ++i) {
        const std::size_t from = i * size;
        const std::size_t length = i + 1 == 100 ? svg.size() - from : size;
        chunks.frames.push_back(toolpath_frame(
            '\x02', {{"chunkIndex", i}, {"totalChunks", 100}, {"toolConfig", {{"fileId", "svg-chunks"}}}},
            std::string_view(svg).substr(from, length)));
      }
      actions.push_back(std::move(chunks));
    }
    actions.push_back({"stl-one-chunk",
                       {toolpath_frame('\x03', {{"fileId", "stl-one"}}, std::string(kLargestInput, '\x01'))},
                       false,
                       toolpath_answer("stl-one")});

    struct Figures {
      std::string name;
      double cheap_ms = 0;
      double stop_ms = 0;
      std::size_t cheap = 0;
      std::size_t stops = 0;
      double answered_ms = 0;
      std::string answer;
    };
    std::vector<Figures> results;
    for (Action& action : actions) {
      Figures figures;
      figures.name = action.name;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::atomic<bool> under_way{true};
      std::vector<double> stop_times;
      std::thread stopper([&] {
        try {
          while (under_way.load()) {
            const auto sent = Clock::now();
            owner.send_text(json{{"action", "softReset"}}.dump());
            owner.expect([](const json& m) { return is_answer_of(m, {"DEVICE_CONTROL_SOFT_RESET"}); });
            stop_times.push_back(milliseconds(Clock::now() - sent));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        } catch (const std::exception& e) {
          std::printf("%s: the owner's stop: %s\n", label.c_str(), e.what());
        }
      });
      const auto begun = Clock::now();
      for (std::string& frame : action.frames) {
        if (action.text) {
          actor.send_text(frame);
        } else {
          actor.send_binary(frame);
        }
        std::string().swap(frame);
      }
      const json answer = actor.expect(action.answered);
      figures.answered_ms = milliseconds(Clock::now() - begun);
      figures.answer = answer.value("type", "") + " " + answer.value("status", "");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto ended = Clock::now();
      under_way = false;
      stopper.join();
      for (const double t : stop_times) figures.stop_ms = std::max(figures.stop_ms, t);
      figures.stops = stop_times.size();
      {
        std::lock_guard lock(times_mutex);
        // Every cheap request whose wait overlapped the action's.
        for (const Timed& t : cheap_times) {
          const auto answered = t.sent + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double, std::milli>(t.ms));
          if (answered < begun || t.sent > ended) continue;
          figures.cheap_ms = std::max(figures.cheap_ms, t.ms);
          ++figures.cheap;
        }
      }
      std::printf(
          "%s: %s answered %s after %.0f ms; %zu cheap requests, the slowest answered in %.0f ms; %zu soft "
          "resets, the slowest answered in %.0f ms; load %.1f\n",
          label.c_str(), action.name, figures.answer.c_str(), figures.answered_ms, figures.cheap,
          figures.cheap_ms, figures.stops, figures.stop_ms, load_average());
      std::fflush(stdout);
      results.push_back(figures);
      // A carve the resets did not stop is cancelled, and the machine
      // unlocked after a reset in motion, so the next action finds it idle.
      if (std::string(action.name) == "carve-start") {
        actor.answer({{"action", "cancel"}});
        owner.answer({{"action", "unlock"}});
      }
    }
    stop = true;
    asker.join();
    const std::optional<std::string> owner_closed = owner.closed();
    const bool stopped = driver.stop();
    for (const Figures& figures : results) {
      plintera::bench::report_result("serve_load/action-" + figures.name + "-cheap-answer",
                                     plintera::bench::format("%.0f ms", figures.cheap_ms), "<= 100 ms",
                                     figures.cheap_ms <= 100.0);
      plintera::bench::report_result("serve_load/action-" + figures.name + "-stop-answer",
                                     plintera::bench::format("%.0f ms", figures.stop_ms), "<= 100 ms",
                                     figures.stop_ms <= 100.0);
    }
    if (owner_closed || !stopped) {
      std::printf("%s: the owner's page was closed or the driver did not stop cleanly:\n%s\n", label.c_str(),
                  driver.output().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", label.c_str(), e.what());
    return 1;
  }
}

int run_batch_flood(const char* name, bool merges, std::size_t file_bytes, int runs) {
  const std::string label = std::string("serve_") + name;
  BatchFloodFigures worst;
  for (int run = 0; run < runs; ++run) {
    const std::optional<BatchFloodFigures> figures = batch_flood_once(label, merges, file_bytes);
    if (!figures) return 1;
    worst.pause_ms = std::max(worst.pause_ms, figures->pause_ms);
    worst.resume_ms = std::max(worst.resume_ms, figures->resume_ms);
    worst.hold_ms = std::max(worst.hold_ms, figures->hold_ms);
    worst.cancel_ms = std::max(worst.cancel_ms, figures->cancel_ms);
    worst.reset_ms = std::max(worst.reset_ms, figures->reset_ms);
    worst.after = std::max(worst.after, figures->after);
  }
  std::string note = plintera::bench::format(", worst of %d run%s", runs, runs == 1 ? "" : "s");
  if (file_bytes != kBatchFloodBytes)
    note += plintera::bench::format(", %.0f MB files, not 80", static_cast<double>(file_bytes) / 1e6);
  const double control_ms = std::max({worst.pause_ms, worst.resume_ms, worst.hold_ms});
  const std::string prefix = std::string("serve_load/") + name;
  plintera::bench::report_result(
      prefix + "-control-answer",
      plintera::bench::format("%.0f ms (pause %.0f, resume %.0f, hold %.0f%s)", control_ms, worst.pause_ms,
                              worst.resume_ms, worst.hold_ms, note.c_str()),
      "<= 100 ms", control_ms <= 100.0);
  plintera::bench::report_result(prefix + "-cancel-answer",
                                 plintera::bench::format("%.0f ms (%s)", worst.cancel_ms, note.c_str() + 2),
                                 "<= 100 ms", worst.cancel_ms <= 100.0);
  plintera::bench::report_result(prefix + "-reset-answer",
                                 plintera::bench::format("%.0f ms (%s)", worst.reset_ms, note.c_str() + 2),
                                 "<= 100 ms", worst.reset_ms <= 100.0);
  plintera::bench::report_result(prefix + "-cancel-lines",
                                 plintera::bench::format("%zu lines (%s)", worst.after, note.c_str() + 2),
                                 "<= 5 lines", worst.after <= 5);
  return 0;
}

// ---- another user's large uploads beside the owner's stops -----------------------------------

// The owner's pauses and resumes of its job, each answer timed, while other
// tabs load the driver. A request refused for memory counts as refused; the
// first failure ends the rounds and is kept.
struct OwnerStops {
  std::vector<double> answers;
  int refused = 0;
  std::string failure;
};

OwnerStops owner_pauses_and_resumes(Tab& owner, FakeGrbl& fake, const std::string& label, int rounds) {
  OwnerStops stops;
  try {
    const auto control = [&](const char* action, const char* type) {
      const auto at = Clock::now();
      owner.send_text(json{{"action", action}}.dump());
      const json answer = owner.expect([type](const json& m) {
        const std::string status = m.value("status", "");
        return (m.value("type", "") == type && (status == "success" || status == "error")) ||
               (m.value("type", "") == "OTHER" && m.value("code", "") == "20010001");
      });
      stops.answers.push_back(milliseconds(Clock::now() - at));
      if (answer.value("type", "") == "OTHER") ++stops.refused;
      return answer.value("status", "") == "success";
    };
    for (int i = 0; i < rounds; ++i) {
      control("pause", "DEVICE_CONTROL_CARVE_PAUSE");
      if (!fake.wait_for([](const FakeGrbl& f) { return f.state().rfind("Hold", 0) == 0; }, kWait))
        throw std::runtime_error(label + ": the device never held the job");
      const auto deadline = Clock::now() + kWait;
      while (!control("resume", "DEVICE_CONTROL_CARVE_RESUME")) {
        if (Clock::now() > deadline) throw std::runtime_error(label + ": the held job was never resumed");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  } catch (const std::exception& e) {
    stops.failure = e.what();
  }
  return stops;
}

// The owner carves a long program on a 115200-baud link while another
// token keeps five tabs sending 100 MiB task-file frames back to back (more
// than the driver's receive memory takes at once, so some are refused and
// read to their end). The owner pauses and resumes the job 20 times.
//  stop-answer  from sending a pause or resume to its answer (each resume
//               sent until the driver takes it, every try counted); worst
//               and median. Goal: worst <= 100 ms, none refused.
constexpr std::size_t kUploadFloodBytes = 100 * 1024 * 1024;
constexpr int kUploadFloodTabs = 5;
constexpr int kUploadFloodStops = 20;

int run_upload_flood() {
  const std::string label = "serve_upload_flood";
  const ScratchFolder scratch("bench-serve-upload-");
  FakeGrbl::Options options;
  options.strict_gcode = false;
  options.link_baud = 115200;
  FakeGrbl fake(options);
  const std::uint16_t port = free_port();
  const std::unique_ptr<Driver> started = start_driver(label.c_str(), scratch.path(), port);
  if (!started) return 1;
  Driver& driver = *started;
  try {
    Tab owner(port);
    if (!admit(owner, label + ": the owner")) return 1;
    if (!connect_machine(owner, fake, label.c_str())) return 1;
    std::vector<std::unique_ptr<Flooder>> uploaders;
    for (int i = 0; i < kUploadFloodTabs; ++i) {
      auto uploader = std::make_unique<Flooder>(port);
      uploader->expect([](const json& m) { return m.value("type", "") == "APP_VERSION"; });
      const json auth =
          uploader->answer(masked_frame(0x81, json{{"type", "auth"}, {"token", "upload-a"}}.dump()));
      if (auth.value("code", "") != "20000001") {
        std::printf("%s: an uploading tab was not admitted: %s\n", label.c_str(), auth.dump().c_str());
        return 1;
      }
      uploaders.push_back(std::move(uploader));
    }
    if (!start_owner_job(owner, fake, label)) return 1;
    std::string gcode = "\x01G21\nG90\n";
    gcode.reserve(kUploadFloodBytes + 64);
    while (gcode.size() < kUploadFloodBytes) gcode += "G1 X1.234 Y5.678 F600\n";
    const std::string upload_frame = masked_frame(0x82, gcode);
    std::string().swap(gcode);

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (auto& uploader : uploaders) {
      threads.emplace_back([&, tab = uploader.get()] {
        try {
          while (!stop.load()) {
            tab->send(upload_frame);
            ++sent;
          }
        } catch (const std::exception&) {
          // The bench ended the tab.
        }
      });
    }
    // Every tab's first upload arriving before the owner acts.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    OwnerStops stops = owner_pauses_and_resumes(owner, fake, label, kUploadFloodStops);
    std::vector<double>& answers = stops.answers;
    const int refused = stops.refused;
    const std::string& failure = stops.failure;
    const int uploads = sent.load();
    const std::optional<std::string> owner_closed = owner.closed();
    stop = true;
    for (auto& uploader : uploaders) uploader->shut_down();
    for (auto& thread : threads) thread.join();
    if (!failure.empty()) {
      const Percentiles so_far = percentiles(answers);
      throw std::runtime_error(failure + plintera::bench::format(" (%zu answers before: %s, %d refused)",
                                                                 so_far.count, describe(so_far).c_str(),
                                                                 refused));
    }
    const CancelTimes cancel = cancel_job(owner, fake);
    const bool stopped = driver.stop();
    const Percentiles p = percentiles(answers);
    std::printf(
        "%s: %d tabs of another user sending %.0f MiB uploads (%d sent); %zu owner's pauses and resumes "
        "answered in %s, %d refused; cancel answered in %.0f ms; owner's page %s; load %.1f\n",
        label.c_str(), kUploadFloodTabs, static_cast<double>(kUploadFloodBytes) / 1048576.0, uploads, p.count,
        describe(p).c_str(), refused, cancel.answer_ms,
        owner_closed ? ("closed: " + *owner_closed).c_str() : "open", load_average());
    if (owner_closed || !stopped) {
      std::printf("%s: the owner's page was closed or the driver did not stop cleanly:\n%s\n", label.c_str(),
                  driver.output().c_str());
      return 1;
    }
    plintera::bench::report_result("serve_load/upload-flood-stop-answer",
                                   plintera::bench::format("worst %.0f ms, median %.0f ms, %d of %zu refused",
                                                           p.max, p.p50, refused, p.count),
                                   "<= 100 ms, none refused", p.max <= 100.0 && refused == 0);
    return 0;
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", label.c_str(), e.what());
    return 1;
  }
}

// ---- the owner's new tab beside another user's pages and stalled connections ----------

// The owner carves a long program. Another user holds six signed-in pages
// (all other users may hold beside an owner) and keeps six connections stalled before signing in: three that
// never send their upgrade request and three open that never send a token, each opened again as soon as the
// driver ends it. The owner's page closes (a reload) and a new tab of the owner opens and signs in, again and
// again.
//  admission  from connecting the owner's new tab to the answer of its
//             sign-in (the account check is bypassed, so it takes no time).
//             Goal: <= 100 ms, none refused.
constexpr int kOwnerTabRounds = 20;
// All the signed-in pages other users may hold beside the owner's two slots.
constexpr int kOtherPages = 6;
constexpr int kStalledHandshakes = 3;
constexpr int kStalledPages = 3;

// A TCP connection to the driver that never sends a byte.
class SilentSocket {
 public:
  explicit SilentSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect to the driver");
    }
  }
  ~SilentSocket() { ::close(fd_); }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  // Whether the driver ended the connection.
  bool ended() const {
    char byte = 0;
    const ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

 private:
  int fd_ = -1;
};

int run_owner_new_tab() {
  const std::string label = "serve_owner_new_tab";
  const ScratchFolder scratch("bench-serve-newtab-");
  FakeGrbl::Options options;
  options.strict_gcode = false;
  options.link_baud = 115200;
  FakeGrbl fake(options);
  const std::uint16_t port = free_port();
  const std::unique_ptr<Driver> started = start_driver(label.c_str(), scratch.path(), port);
  if (!started) return 1;
  Driver& driver = *started;
  try {
    auto first = std::make_unique<Tab>(port);
    if (!admit(*first, label + ": the owner")) return 1;
    if (!connect_machine(*first, fake, label.c_str())) return 1;
    if (!start_owner_job(*first, fake, label)) return 1;
    std::vector<std::unique_ptr<Tab>> pages;
    for (int i = 0; i < kOtherPages; ++i) {
      auto page = std::make_unique<Tab>(port);
      page->expect([](const json& m) { return m.value("type", "") == "APP_VERSION"; });
      const json auth = page->answer({{"type", "auth"}, {"token", "other-user"}});
      if (auth.value("code", "") != "20000001") {
        std::printf("%s: another user's page was not admitted: %s\n", label.c_str(), auth.dump().c_str());
        return 1;
      }
      pages.push_back(std::move(page));
    }

    // The stalled connections, opened again whenever the driver ends one.
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::thread keeper([&] {
      std::vector<std::unique_ptr<SilentSocket>> silent(kStalledHandshakes);
      std::vector<std::unique_ptr<Tab>> quiet(kStalledPages);
      while (!stop.load()) {
        try {
          for (auto& socket : silent) {
            if (socket && !socket->ended()) continue;
            if (socket) ++reopened;
            socket = std::make_unique<SilentSocket>(port);
          }
          for (auto& tab : quiet) {
            if (tab && !tab->closed()) continue;
            if (tab) ++reopened;
            tab.reset();
            tab = std::make_unique<Tab>(port);
          }
        } catch (const std::exception&) {
          // Refused while the driver is full: tried again below.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    // Every stalled connection in place before the owner's page leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<double> admissions;
    int refused = 0;
    std::string failure;
    try {
      first.reset();
      for (int round = 0; round < kOwnerTabRounds; ++round) {
        // A reload: the old page is gone before the new one loads.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto at = Clock::now();
        Tab tab(port);
        tab.expect([](const json& m) { return m.value("type", "") == "APP_VERSION"; });
        const json auth = tab.answer({{"type", "auth"}, {"token", "bench-token"}});
        admissions.push_back(milliseconds(Clock::now() - at));
        if (auth.value("code", "") != "20000001") {
          ++refused;
          continue;
        }
        tab.answer({{"action", "registerUserInfo"}, {"userId", kUser}, {"connectionType", 1}});
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    stop = true;
    keeper.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    const bool stopped = driver.stop();
    const Percentiles p = percentiles(admissions);
    std::printf(
        "%s: beside another user's %d signed-in pages and %d stalled connections (%d reopened), %zu owner's "
        "new tabs signed in in %s, %d refused; load %.1f\n",
        label.c_str(), kOtherPages, kStalledHandshakes + kStalledPages, reopened.load(), p.count,
        describe(p).c_str(), refused, load_average());
    if (!stopped) {
      std::printf("%s: the driver did not stop cleanly:\n%s\n", label.c_str(), driver.output().c_str());
      return 1;
    }
    plintera::bench::report_result("serve_load/owner-new-tab-admission",
                                   plintera::bench::format("worst %.0f ms, median %.0f ms, %d of %zu refused",
                                                           p.max, p.p50, refused, p.count),
                                   "<= 100 ms, none refused", p.max <= 100.0 && refused == 0);
    return 0;
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", label.c_str(), e.what());
    return 1;
  }
}

// ---- the owner's reload beside another user's connection flood ----------------------------------

// The owner carves a long program. Another user's process opens connections
// as fast as a local program can, about 1,000 a second in all, of four kinds
// in turn: bare connections that never send a byte, upgrades that never send
// a token, request heads that never end, and upgrades that send a 64 KiB
// text without a token. The owner's page closes (a reload) and a new tab of
// the owner opens and signs in with the same token, again and again.
//  reload  from connecting the owner's new tab to the answer of its sign-in
//          (the account check is bypassed, so it takes no time), a page
//          closed before that connecting again at once. Goal: within one
//          check time plus 1 s: <= 1,000 ms, no try closed.
constexpr int kFloodReloads = 20;
constexpr int kFloodPerSecond = 1000;
// The flood's sockets the bench keeps open at once; older ones are closed.
constexpr std::size_t kFloodKept = 256;

// A connection made without waiting: its bytes are sent once the kernel
// completes it; false when it could not be made at all.
int flood_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int run_connection_flood() {
  const std::string label = "serve_connection_flood";
  const ScratchFolder scratch("bench-serve-connflood-");
  FakeGrbl::Options options;
  options.strict_gcode = false;
  options.link_baud = 115200;
  FakeGrbl fake(options);
  const std::uint16_t port = free_port();
  const std::unique_ptr<Driver> started = start_driver(label.c_str(), scratch.path(), port);
  if (!started) return 1;
  Driver& driver = *started;
  try {
    auto first = std::make_unique<Tab>(port);
    if (!admit(*first, label + ": the owner")) return 1;
    if (!connect_machine(*first, fake, label.c_str())) return 1;
    if (!start_owner_job(*first, fake, label)) return 1;

    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const std::string partial = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
    const std::string unsigned_text = upgrade + masked_frame(0x81, std::string(64 * 1024, 'x'));
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::thread flooder([&] {
      std::deque<std::pair<int, int>> kept;  // descriptor, kind
      const auto begin = Clock::now();
      long made = 0;
      while (!stop.load()) {
        // Paced at kFloodPerSecond, catching up after a slow step.
        const auto due = begin + std::chrono::microseconds(made * 1'000'000 / kFloodPerSecond);
        if (Clock::now() < due) std::this_thread::sleep_until(due);
        const int kind = static_cast<int>(made % 4);
        ++made;
        const int fd = flood_connection(port);
        if (fd < 0) continue;
        ++opened;
        kept.emplace_back(fd, kind);
        // Sends each connection's bytes once it is made (a step later).
        for (auto& [descriptor, what] : kept) {
          if (what <= 0) continue;
          const std::string& bytes = what == 1 ? upgrade : what == 2 ? partial : unsigned_text;
          const bool not_yet =
              ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
              (errno == ENOTCONN || errno == EAGAIN || errno == EWOULDBLOCK);
          if (!not_yet) what = -what;  // sent, or failed for good
        }
        while (kept.size() > kFloodKept) {
          ::close(kept.front().first);
          kept.pop_front();
        }
      }
      for (const auto& [descriptor, what] : kept) ::close(descriptor);
    });
    // The flood is under way before the owner's page leaves.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<double> reloads;
    int refused = 0;  // tries closed or refused before their sign-in was answered
    std::string last_close;
    std::string failure;
    const auto flood_began = Clock::now();
    const long opened_before = opened.load();
    try {
      first.reset();
      for (int round = 0; round < kFloodReloads; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A page that is closed before its sign-in is answered connects
        // again at once, as the web page does; the reload lasts until one
        // try is signed in.
        const auto at = Clock::now();
        bool signed_in = false;
        while (!signed_in && Clock::now() - at < std::chrono::seconds(30)) {
          try {
            Tab tab(port);
            tab.expect([](const json& m) { return m.value("type", "") == "APP_VERSION"; });
            const json auth = tab.answer({{"type", "auth"}, {"token", "bench-token"}});
            signed_in = auth.value("code", "") == "20000001";
            if (!signed_in) ++refused;
            if (signed_in) {
              reloads.push_back(milliseconds(Clock::now() - at));
              tab.answer({{"action", "registerUserInfo"}, {"userId", kUser}, {"connectionType", 1}});
            }
          } catch (const std::exception& e) {
            ++refused;
            last_close = e.what();
          }
        }
        if (!signed_in)
          throw std::runtime_error("the owner's reload was not signed in within 30 s: " + last_close);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const double rate = static_cast<double>(opened.load() - opened_before) /
                        (milliseconds(Clock::now() - flood_began) / 1000.0);
    stop = true;
    flooder.join();
    if (!failure.empty()) {
      const Percentiles so_far = percentiles(reloads);
      throw std::runtime_error(failure + plintera::bench::format(" (%zu reloads before: %s, %d refused)",
                                                                 so_far.count, describe(so_far).c_str(),
                                                                 refused));
    }
    const bool stopped = driver.stop();
    const Percentiles p = percentiles(reloads);
    std::printf(
        "%s: beside another user's flood of %.0f connections/s (bare, silent upgrades, partial heads, "
        "64 KiB texts without a token), %zu owner's reloads signed in in %s, %d tries closed before "
        "their sign-in was answered%s%s; load %.1f\n",
        label.c_str(), rate, p.count, describe(p).c_str(), refused, refused > 0 ? ", the last: " : "",
        last_close.c_str(), load_average());
    if (!stopped) {
      std::printf("%s: the driver did not stop cleanly:\n%s\n", label.c_str(), driver.output().c_str());
      return 1;
    }
    plintera::bench::report_result(
        "serve_load/connection-flood-reload",
        plintera::bench::format("worst %.0f ms, median %.0f ms, %d tries closed", p.max, p.p50, refused),
        "<= 1000 ms, no try closed", p.max <= 1000.0 && refused == 0);
    return 0;
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", label.c_str(), e.what());
    return 1;
  }
}

// "text-flood": the owner's pauses and resumes while another user's five
// tabs send requests of 256 KiB (an array of small objects, costly to parse)
// back to back, each tab as fast as the driver reads them.
//  stop-answer  from sending a pause or resume to its answer; worst and
//               median. Goal: worst <= 100 ms, none refused.
constexpr int kTextFloodTabs = 5;
constexpr int kTextFloodStops = 20;

int run_text_flood() {
  const std::string label = "serve_text_flood";
  const ScratchFolder scratch("bench-serve-text-");
  FakeGrbl::Options options;
  options.strict_gcode = false;
  options.link_baud = 115200;
  FakeGrbl fake(options);
  const std::uint16_t port = free_port();
  const std::unique_ptr<Driver> started = start_driver(label.c_str(), scratch.path(), port);
  if (!started) return 1;
  Driver& driver = *started;
  try {
    Tab owner(port);
    if (!admit(owner, label + ": the owner")) return 1;
    if (!connect_machine(owner, fake, label.c_str())) return 1;
    std::vector<std::unique_ptr<Tab>> flooders;
    for (int i = 0; i < kTextFloodTabs; ++i) {
      auto flooder = std::make_unique<Tab>(port);
      flooder->expect([](const json& m) { return m.value("type", "") == "APP_VERSION"; });
      const json auth = flooder->answer({{"type", "auth"}, {"token", "text-a"}});
      if (auth.value("code", "") != "20000001") {
        std::printf("%s: a flooding tab was not admitted: %s\n", label.c_str(), auth.dump().c_str());
        return 1;
      }
      flooders.push_back(std::move(flooder));
    }
    if (!start_owner_job(owner, fake, label)) return 1;
    std::string request = R"({"action":"checkDriverVersion","pad":[)";
    while (request.size() < 262'144 - 16) request += R"({"a":1},)";
    request.pop_back();
    request += "]}";
    request.insert(request.size() - 2, std::string(262'144 - request.size(), ' '));

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (auto& flooder : flooders) {
      threads.emplace_back([&, tab = flooder.get()] {
        try {
          while (!stop.load()) {
            tab->send_text(request);
            ++sent;
          }
        } catch (const std::exception&) {
          // The bench ended the tab.
        }
      });
    }
    // The flood reaches the driver before the owner acts.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    OwnerStops stops = owner_pauses_and_resumes(owner, fake, label, kTextFloodStops);
    std::vector<double>& answers = stops.answers;
    const int refused = stops.refused;
    const std::string& failure = stops.failure;
    const int texts = sent.load();
    const std::optional<std::string> owner_closed = owner.closed();
    // The driver still reads, so every tab's send in progress ends.
    stop = true;
    for (auto& thread : threads) thread.join();
    if (!failure.empty()) {
      const Percentiles so_far = percentiles(answers);
      throw std::runtime_error(failure + plintera::bench::format(" (%zu answers before: %s, %d refused)",
                                                                 so_far.count, describe(so_far).c_str(),
                                                                 refused));
    }
    const CancelTimes cancel = cancel_job(owner, fake);
    const bool stopped = driver.stop();
    const Percentiles p = percentiles(answers);
    std::printf(
        "%s: %d tabs of another user sending 256 KiB requests (%d sent); %zu owner's pauses and resumes "
        "answered in %s, %d refused; cancel answered in %.0f ms; owner's page %s; load %.1f\n",
        label.c_str(), kTextFloodTabs, texts, p.count, describe(p).c_str(), refused, cancel.answer_ms,
        owner_closed ? ("closed: " + *owner_closed).c_str() : "open", load_average());
    if (owner_closed || !stopped) {
      std::printf("%s: the owner's page was closed or the driver did not stop cleanly:\n%s\n", label.c_str(),
                  driver.output().c_str());
      return 1;
    }
    plintera::bench::report_result("serve_load/text-flood-stop-answer",
                                   plintera::bench::format("worst %.0f ms, median %.0f ms, %d of %zu refused",
                                                           p.max, p.p50, refused, p.count),
                                   "<= 100 ms, none refused", p.max <= 100.0 && refused == 0);
    return 0;
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", label.c_str(), e.what());
    return 1;
  }
}

#include "serve_load_checkpoint.h"  // the checkpoint actions' scenario

}  // namespace

// Runs the scenarios, or those named: "load" (the sixteen sessions on a
// 115200-baud link), "carve-memory" (the peak RSS of a large upload and
// its carve) and "flood-cancel" (a cancel beside a flood of requests for a
// merged batch), "batch-upload-flood" and "merge-flood" (the owner's cancel
// and soft reset beside other users' batch uploads or merges), "batch-issues"
// (a batch file with many distinct issues beside cheap requests and a cancel),
// "checkpoint-load" (save, check and recover of a 100 MiB job beside cheap
// requests), "action-stall" (each action with its largest input beside cheap
// requests and the owner's soft resets), "upload-flood" (the owner's pauses
// and resumes beside another user's five tabs of 100 MiB uploads),
// "owner-new-tab" (the owner's new tab signing in beside another user's
// six pages and six stalled connections), "text-flood" (the owner's pauses
// and resumes beside five tabs sending 256 KiB requests), "connection-flood"
// (the owner's reloads beside another user's 1,000 connections a second).
// BENCH_SERVE_MEMORY_LINES=N uploads N lines instead of 1,000,000;
// BENCH_SERVE_FLOOD_BYTES=N merges N bytes instead of 80 MB;
// BENCH_SERVE_BATCH_BYTES=N makes the flooding batch files N bytes;
// BENCH_SERVE_BATCH_RUNS=N runs those two scenarios N times instead of 5.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> wanted(argv + 1, argv + argc);
  const auto wants = [&](const char* name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  int status = 0;
  if (wants("load")) {
    int lines = kDefinedLines;
    if (const char* setting = std::getenv("BENCH_SERVE_LOAD_LINES"); setting != nullptr && *setting != '\0') {
      lines = std::max(100, std::atoi(setting));
    }
    status |= run(lines);
  }
  if (wants("carve-memory")) {
    int lines = kMemoryLines;
    if (const char* setting = std::getenv("BENCH_SERVE_MEMORY_LINES");
        setting != nullptr && *setting != '\0') {
      lines = std::max(100, std::atoi(setting));
    }
    status |= run_carve_memory(lines);
  }
  if (wants("flood-cancel")) {
    std::size_t bytes = kFloodMergeBytes;
    if (const char* setting = std::getenv("BENCH_SERVE_FLOOD_BYTES");
        setting != nullptr && *setting != '\0') {
      bytes = std::max<std::size_t>(1'000'000, std::strtoull(setting, nullptr, 10));
    }
    status |= run_flood_cancel(bytes);
  }
  std::size_t batch_bytes = kBatchFloodBytes;
  if (const char* setting = std::getenv("BENCH_SERVE_BATCH_BYTES"); setting != nullptr && *setting != '\0') {
    batch_bytes = std::max<std::size_t>(1'000'000, std::strtoull(setting, nullptr, 10));
  }
  int batch_runs = kBatchFloodRuns;
  if (const char* setting = std::getenv("BENCH_SERVE_BATCH_RUNS"); setting != nullptr && *setting != '\0') {
    batch_runs = std::max(1, std::atoi(setting));
  }
  if (wants("batch-upload-flood"))
    status |= run_batch_flood("batch-upload-flood", false, batch_bytes, batch_runs);
  if (wants("merge-flood")) status |= run_batch_flood("merge-flood", true, batch_bytes, batch_runs);
  if (wants("batch-issues")) status |= run_batch_issues();
  if (wants("checkpoint-load")) status |= run_checkpoint_load();
  if (wants("action-stall")) status |= run_action_stall();
  if (wants("upload-flood")) status |= run_upload_flood();
  if (wants("text-flood")) status |= run_text_flood();
  if (wants("owner-new-tab")) status |= run_owner_new_tab();
  if (wants("connection-flood")) status |= run_connection_flood();
  std::fflush(stdout);
  return status;
}
