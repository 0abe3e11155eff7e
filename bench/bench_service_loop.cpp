// The serve-mode process at rest, with the settings users run: the serial
// recorder on (the default) and MQTT off, then MQTT on and connected to a
// local mosquitto broker. run_websocket_service runs with no browser session
// and no machine; after a warm-up, over the measured time (60 s, or the
// seconds given as the first argument):
//   - the whole process's CPU time (main loop, serial I/O thread, recorder
//     writer, log writer, MQTT transport, workers) as a share of one core.
//     Goal: <= 0.3 %.
//   - its wake-ups: voluntary and involuntary context switches of all its
//     threads, per second. Goal: <= 50 /s.
//   - the recorder's bytes written per idle minute (a figure, no goal).
// Then one idle page with an idle connected machine (idle-session-device):
// the plintera-driver beside this program in serve mode, as a process of its
// own (recorder on, MQTT off, DRIVER_AUTH_BYPASS), one page (a Python
// websockets client, as the browser tests use) that authenticates, registers,
// connects the fake GRBL device of this program and then only answers the
// heartbeat; over the measured time the driver's CPU (goal: <= 2 % of one
// core), the wake-ups of its threads per second and the recorder's bytes per
// minute. Neither the fake device nor the page is counted.
// Logs go to a scratch folder; the service listens on a free port of
// 7500..7504 or DRIVER_WS_PORT.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/websocket_app.h"
#include "report.h"
#include "support/fake_grbl.h"
#include "support/mosquitto_broker.h"

extern char** environ;

namespace {

struct Usage {
  double cpu_seconds = 0;
  long switches = 0;
};

Usage usage_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
          usage.ru_nvcsw + usage.ru_nivcsw};
}

// Bytes of the regular files in the recorder's session folders.
std::uintmax_t recorder_bytes(const std::filesystem::path& logs) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs, error)) {
    if (entry.is_regular_file(error) &&
        entry.path().parent_path().filename().string().starts_with("serial-session-"))
      total += entry.file_size(error);
  }
  return total;
}

struct Figures {
  double wall = 0;
  double cpu_share = 0;
  double wakeups = 0;
  double recorder_per_minute = 0;
};

Figures measure(const std::filesystem::path& logs, std::chrono::seconds measured) {
  constexpr auto kWarmUp = std::chrono::seconds(2);
  const auto begin = std::chrono::steady_clock::now();
  bool measuring = false;
  Usage at_start;
  std::uintmax_t bytes_at_start = 0;
  std::chrono::steady_clock::time_point measure_start;
  Figures figures;
  const auto stop = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (!measuring && now - begin >= kWarmUp) {
      measuring = true;
      measure_start = now;
      at_start = usage_now();
      bytes_at_start = recorder_bytes(logs);
    }
    if (!measuring || now - measure_start < measured) return false;
    const Usage at_end = usage_now();
    figures.wall = std::chrono::duration<double>(now - measure_start).count();
    figures.cpu_share = 100.0 * (at_end.cpu_seconds - at_start.cpu_seconds) / figures.wall;
    figures.wakeups = static_cast<double>(at_end.switches - at_start.switches) / figures.wall;
    figures.recorder_per_minute =
        static_cast<double>(recorder_bytes(logs) - bytes_at_start) * 60.0 / figures.wall;
    return true;
  };
  std::cout.setstate(std::ios::failbit);  // the banner is not part of the figure
  plintera::driver::run_websocket_service("1.18.26", stop, std::nullopt);
  std::cout.clear();
  return figures;
}

void report(const std::string& name, const Figures& f) {
  std::printf("%-28s %.1f s: CPU %.3f %% of one core, %.1f wake-ups/s, recorder %.0f bytes/min\n",
              name.c_str(), f.wall, f.cpu_share, f.wakeups, f.recorder_per_minute);
  plintera::bench::report_result("service_loop/" + name + "/cpu",
                                 plintera::bench::format("%.3f %% of one core", f.cpu_share),
                                 "<= 0.3 % of one core", f.cpu_share <= 0.3);
  plintera::bench::report_result(
      "service_loop/" + name + "/wake-ups",
      plintera::bench::format("%.1f /s, recorder %.0f bytes/min", f.wakeups, f.recorder_per_minute),
      "<= 50 /s", f.wakeups <= 50.0);
}

// ---- one idle page and an idle connected machine ---------------------------------------------

// The page: authenticates, registers, connects the machine, says "ready" on
// its standard output and from then on only answers the driver's heartbeat,
// until the driver closes the connection.
constexpr char kIdlePage[] = R"(
import asyncio, json, sys
import websockets

async def main(port, device):
    async with websockets.connect("ws://127.0.0.1:%s/ws" % port, ping_interval=None, max_size=None,
                                  open_timeout=60) as ws:
        inbox = asyncio.Queue()

        async def read():
            async for text in ws:
                if text == "ping":
                    await ws.send("pong")
                elif isinstance(text, str) and text != "pong":
                    await inbox.put(json.loads(text))

        reader = asyncio.get_running_loop().create_task(read())

        async def answer(request):
            await ws.send(json.dumps(request))
            while True:
                message = await asyncio.wait_for(inbox.get(), 60)
                if message.get("status") in ("success", "error") and not message.get("type", "").startswith(
                        ("MACHINE_COMMAND", "CARVE_")):
                    return message

        greeting = await asyncio.wait_for(inbox.get(), 60)  # APP_VERSION
        auth = await answer({"type": "auth", "token": "bench-token"})
        registered = await answer({"action": "registerUserInfo", "userId": "bench-user", "connectionType": 1})
        connected = await answer({"action": "connect", "port": device, "baudRate": 115200})
        if auth.get("code") != "20000001" or registered.get("status") != "success" or \
                connected.get("code") != "21000005":
            print("refused", greeting, auth, registered, connected, flush=True)
            return
        print("ready", flush=True)
        while True:  # drained so that the driver's events never back up
            await inbox.get()

try:
    asyncio.run(main(sys.argv[1], sys.argv[2]))
except websockets.ConnectionClosed:
    pass
)";

pid_t spawn(const std::vector<std::string>& arguments, int out_fd) {
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (auto& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Ends a child started here: SIGINT (the driver shuts down as on Ctrl+C),
// after 30 s SIGKILL.
void end_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGINT);
  int status = 0;
  for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

// CPU seconds (user + system) of a running process and the context switches
// of all its threads, from procfs.
Usage usage_of(pid_t pid) {
  Usage usage;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc / "stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    usage.cpu_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(key, 0) == 0) usage.switches += std::stol(line.substr(std::strlen(key)));
      }
    }
  }
  return usage;
}

// Whether a child started here still runs; one that ended is reaped and
// its id forgotten (-1), so that it is never signalled afterwards.
bool still_running(pid_t& pid) {
  if (pid <= 0) return false;
  if (::waitpid(pid, nullptr, WNOHANG) == 0) return true;
  pid = -1;
  return false;
}

// Waits until `text` is in the file, the process ended or the time is up.
bool wait_for_output(const std::filesystem::path& file, const std::string& text, pid_t& pid,
                     std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (output.find(text) != std::string::npos) return true;
    if (!still_running(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool idle_session_with_device(const std::filesystem::path& scratch, std::chrono::seconds measured) {
  const std::filesystem::path folder = scratch / "idle-session";
  const std::filesystem::path logs = folder / "logs";
  std::filesystem::create_directories(logs);
  const std::string driver =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "plintera-driver").string();
  plintera::testing::FakeGrbl::Options options;
  options.strict_gcode = false;
  plintera::testing::FakeGrbl fake(options);

  ::setenv("DRIVER_LOG_DIR", logs.c_str(), 1);
  ::setenv("DRIVER_AUTH_BYPASS", "true", 1);
  ::setenv("DRIVER_MQTT_ENABLED", "false", 1);
  const std::filesystem::path driver_out = folder / "driver.out";
  const std::filesystem::path page_out = folder / "page.out";
  const int driver_fd = ::open(driver_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int page_fd = ::open(page_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t service = spawn({driver, "--serve"}, driver_fd);
  ::unsetenv("DRIVER_AUTH_BYPASS");
  pid_t page = -1;
  bool ok = false;
  Figures figures;
  [&] {
    const std::string listening = "listening at ws://localhost:";
    if (service <= 0 || !wait_for_output(driver_out, listening, service, std::chrono::seconds(60))) {
      std::printf("idle-session-device: the driver did not start:\n%s\n", file_text(driver_out).c_str());
      return;
    }
    const std::string banner = file_text(driver_out);
    const auto at = banner.find(listening) + listening.size();
    const std::string port = banner.substr(at, banner.find('/', at) - at);
    page = spawn({"/usr/bin/python3", "-c", kIdlePage, port, fake.slave_path()}, page_fd);
    if (page <= 0 || !wait_for_output(page_out, "ready", page, std::chrono::seconds(60))) {
      std::printf("idle-session-device: the page was not served:\n%s\n", file_text(page_out).c_str());
      return;
    }
    // The connection's start-up queries pass; then the machine and the page rest.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Usage before = usage_of(service);
    const std::uintmax_t bytes_before = recorder_bytes(logs);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measured);
    const Usage after = usage_of(service);
    figures.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.cpu_share = 100.0 * (after.cpu_seconds - before.cpu_seconds) / figures.wall;
    figures.wakeups = static_cast<double>(after.switches - before.switches) / figures.wall;
    figures.recorder_per_minute =
        static_cast<double>(recorder_bytes(logs) - bytes_before) * 60.0 / figures.wall;
    ok = still_running(service) && still_running(page);
    if (!ok) std::printf("idle-session-device: the driver or the page ended while measured\n");
  }();
  end_child(service);
  end_child(page);
  ::close(driver_fd);
  ::close(page_fd);
  if (!ok) return false;
  std::printf("%-28s %.1f s: CPU %.3f %% of one core, %.1f wake-ups/s, recorder %.0f bytes/min\n",
              "idle-session-device", figures.wall, figures.cpu_share, figures.wakeups,
              figures.recorder_per_minute);
  plintera::bench::report_result(
      "service_loop/idle-session-device/cpu",
      plintera::bench::format("%.3f %% of one core, %.0f wake-ups/s, recorder %.0f bytes/min",
                              figures.cpu_share, figures.wakeups, figures.recorder_per_minute),
      "<= 2 % of one core", figures.cpu_share <= 2.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds measured(argc > 1 ? std::atoi(argv[1]) : 60);
  const auto scratch =
      std::filesystem::temp_directory_path() / ("bench-service-loop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  ::setenv("DRIVER_LOG_DIR", scratch.c_str(), 1);
  ::unsetenv("DRIVER_SERIAL_DIAGNOSTICS");  // the default: the recorder on
  ::setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);

  ::setenv("DRIVER_MQTT_ENABLED", "false", 1);
  report("idle-no-session-mqtt-off", measure(scratch, measured));

  std::unique_ptr<plintera::testing::MosquittoBroker> broker;
  try {
    broker = std::make_unique<plintera::testing::MosquittoBroker>();
  } catch (const std::exception& error) {
    std::printf("no local broker (%s): the MQTT scenario is skipped\n", error.what());
  }
  if (broker) {
    ::setenv("DRIVER_MQTT_ENABLED", "true", 1);
    ::setenv("DRIVER_MQTT_BROKER", ("tcp://127.0.0.1:" + std::to_string(broker->tcp_port())).c_str(), 1);
    ::setenv("DRIVER_MQTT_USERNAME", plintera::testing::MosquittoBroker::kUser, 1);
    ::setenv("DRIVER_MQTT_PASSWORD", plintera::testing::MosquittoBroker::kPassword, 1);
    report("idle-no-session-mqtt-on", measure(scratch, measured));
  }
  const bool idle_session_ran = idle_session_with_device(scratch, measured);
  std::filesystem::remove_all(scratch);
  return idle_session_ran ? 0 : 1;
}
