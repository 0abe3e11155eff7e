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
// Logs go to a scratch folder; the service listens on a free port of
// 7500..7504 or DRIVER_WS_PORT.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "gateway/websocket_app.h"
#include "report.h"
#include "support/mosquitto_broker.h"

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
  std::filesystem::remove_all(scratch);
  return 0;
}
