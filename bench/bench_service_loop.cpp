// The serve-mode process at rest: run_websocket_service with no browser
// session for a few seconds, the whole process's CPU time (main loop, serial
// I/O thread, log writer, account and toolpath workers) over the wall time,
// as a share of one core. Goal: at most 2 %. Logs go to a scratch folder;
// the service listens on a free port of 7500..7504 or DRIVER_WS_PORT.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "gateway/websocket_app.h"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// The same cadence with nothing but the sleep: the floor that the platform's
// timer wake-ups set for any 5 ms loop.
double bare_sleep_share() {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * (cpu_seconds() - cpu_start) / wall;
}

int main() {
  const double floor = bare_sleep_share();
  const auto scratch =
      std::filesystem::temp_directory_path() / ("bench-service-loop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  ::setenv("DRIVER_LOG_DIR", scratch.c_str(), 1);
  ::setenv("DRIVER_SERIAL_DIAGNOSTICS", "false", 1);
  ::setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
  ::setenv("DRIVER_MQTT_ENABLED", "false", 1);

  constexpr auto kWarmUp = std::chrono::seconds(1);
  constexpr auto kMeasured = std::chrono::seconds(5);
  const auto begin = std::chrono::steady_clock::now();
  bool measuring = false;
  double cpu_at_start = 0;
  std::chrono::steady_clock::time_point measure_start;
  std::size_t iterations = 0;
  const auto stop = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (!measuring && now - begin >= kWarmUp) {
      measuring = true;
      measure_start = now;
      cpu_at_start = cpu_seconds();
    }
    if (measuring) ++iterations;
    const bool done = measuring && now - measure_start >= kMeasured;
    return done;
  };
  std::cout.setstate(std::ios::failbit);  // the banner is not part of the figure
  plintera::driver::run_websocket_service("1.18.26", stop, std::nullopt);
  std::cout.clear();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - measure_start).count();
  const double cpu = cpu_seconds() - cpu_at_start;
  const double share = 100.0 * cpu / wall;
  std::filesystem::remove_all(scratch);
  std::printf(
      "idle serve loop, no session: %zu iterations in %.2f s (%.0f /s), CPU %.3f s = %.2f %% of one core "
      "(goal <= 2 %%): %s\n",
      iterations, wall, iterations / wall, cpu, share, share <= 2.0 ? "met" : "below");
  std::printf("for comparison, a loop that only sleeps 5 ms: %.2f %% of one core\n", floor);
  return 0;
}
