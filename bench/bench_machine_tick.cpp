// A 200,000-line job streamed to the fake GRBL device at 115200 baud while
// the machine session is ticked every 5 ms, as the serve loop does. Prints
// the link utilisation (program bytes over the link's 11,520 bytes/s; goal
// >= 97 %) and the thread CPU time of MachineController::tick (median and
// 99th percentile). PLINTERA_BENCH_LINES sets another line count.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/cnc_controller.h"
#include "machine/machine_controller.h"
#include "machine/nano_machine_controls.h"
#include "report.h"
#include "support/fake_grbl.h"

namespace {

using namespace std::chrono_literals;
using plintera::driver::JobState;
using plintera::driver::MachineController;
using plintera::driver::NanoMachineControls;
using plintera::testing::FakeGrbl;

// Time is this thread's CPU time in microseconds, so sleeping and waiting on the serial link are
// not counted.
double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

std::vector<std::string> program(std::size_t lines) {
  std::vector<std::string> out;
  out.reserve(lines);
  for (std::size_t i = 0; i < lines; ++i) {
    // X and Y cycle through 100 and 7 values, so line lengths vary. Example: i = 0 gives "G1 X0 Y0
    // F3000", 14 characters.
    out.push_back("G1 X" + std::to_string(i % 100) + " Y" + std::to_string(i % 7) + " F3000");
  }
  return out;
}

}  // namespace

int main() {
  std::size_t lines = 200'000;
  // strtoul returns 0 for text that is not a number, which gives an empty job.
  if (const char* value = std::getenv("PLINTERA_BENCH_LINES")) lines = std::strtoul(value, nullptr, 10);
  const auto commands = program(lines);
  std::size_t program_bytes = 0;
  // Adds one for the newline that each line gets in the file below. Example: "G1 X0 Y0 F3000"
  // counts 15 bytes.
  for (const auto& c : commands) program_bytes += c.size() + 1;

  FakeGrbl::Options options;
  options.link_baud = 115200;
  FakeGrbl fake(options);
  MachineController machine;
  NanoMachineControls controls(machine);
  CncController& controller = *machine.native();
  if (!controller.Connect(fake.slave_path(), 115200)) {
    std::fprintf(stderr, "cannot open %s\n", fake.slave_path().c_str());
    return 1;
  }
  machine.begin_session(std::chrono::steady_clock::now());
  // Ticks and drains every 5 ms until the controller has a fresh status and loading is allowed.
  // Loading before that point is not attempted.
  while (!machine.fresh_status(std::chrono::steady_clock::now()) || !controls.availability().load) {
    std::this_thread::sleep_for(5ms);
    machine.tick(std::chrono::steady_clock::now());
    machine.drain_events();
  }

  const auto file = std::filesystem::temp_directory_path() / "plintera-bench-machine-tick.nc";
  {
    std::ofstream out(file);
    for (const auto& c : commands) out << c << '\n';
  }
  controls.load_program_file(file);
  // Loading completes through ticks, so this loop keeps ticking until a start is allowed.
  while (!controls.availability().start) {
    std::this_thread::sleep_for(5ms);
    machine.tick(std::chrono::steady_clock::now());
    machine.drain_events();
  }
  if (!controls.start(std::chrono::steady_clock::now())) {
    std::fprintf(stderr, "the job did not start\n");
    return 1;
  }

  const auto started = std::chrono::steady_clock::now();
  std::vector<double> tick_us;
  tick_us.reserve(lines / 2);
  // Deadlines grow by exactly 5 ms from the start time. A tick that overruns makes the next sleep
  // return at once, and the average cadence does not drift.
  auto next = started;
  // Ends when every line is acknowledged, when the job fails, or when the connection reports 0.
  while (machine.snapshot().acknowledged < lines && machine.snapshot().job != JobState::failed &&
         machine.snapshot().connection != 0) {
    next += 5ms;
    std::this_thread::sleep_until(next);
    // Only tick and drain_events are measured. The sleep before them is not.
    const double before = thread_cpu_us();
    machine.tick(std::chrono::steady_clock::now());
    machine.drain_events();
    tick_us.push_back(thread_cpu_us() - before);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::filesystem::remove(file);

  std::sort(tick_us.begin(), tick_us.end());
  // Takes the sorted entry at index floor(p × (n − 1)). Example: 1,001 ticks and p = 0.99 give
  // index 990.
  const auto percentile = [&](double p) {
    return tick_us.empty() ? 0.0
                           : tick_us[static_cast<std::size_t>(p * static_cast<double>(tick_us.size() - 1))];
  };
  // 11,520 bytes/s is a tenth of the baud rate. Example: 5,000,000 bytes in 450 s gives 5,000,000
  // / (450 × 11,520) = 96.5 %, below the goal.
  const double utilisation = static_cast<double>(program_bytes) / (seconds * 11520.0) * 100.0;
  std::printf("%zu lines, %zu bytes in %.1f s at 115200 baud: link utilisation %.1f %% (goal >= 97 %%)\n",
              lines, program_bytes, seconds, utilisation);
  std::printf("MachineController::tick every 5 ms, %zu ticks: CPU median %.1f us, 99th percentile %.1f us\n",
              tick_us.size(), percentile(0.5), percentile(0.99));
  std::printf("job state %s, acknowledged %llu\n", plintera::driver::job_state_name(machine.snapshot().job),
              static_cast<unsigned long long>(machine.snapshot().acknowledged));

  // What a copy of the whole queue per step would cost, for comparison.
  const double before = thread_cpu_us();
  // Ten copies are averaged, and the results are discarded.
  for (int i = 0; i < 10; ++i) (void)controller.GetQueue();
  std::printf("for comparison, one GetQueue copy of the %zu-line job: %.0f us CPU\n", lines,
              (thread_cpu_us() - before) / 10.0);
  // A job that ended early returns 1 before the utilisation result is recorded.
  if (machine.snapshot().acknowledged < lines) {
    std::printf("the job stopped before its end\n");
    return 1;
  }
  plintera::bench::report_result("machine_tick/stream 115200",
                                 plintera::bench::format("%.1f %% of the link", utilisation),
                                 ">= 97 % of the link", utilisation >= 97.0);
  return 0;
}
