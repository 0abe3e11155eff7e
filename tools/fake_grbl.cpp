// Starts a fake GRBL 1.1 device on a pseudo-terminal and prints the slave
// path to open, for trying the driver by hand. Runs until Ctrl-C.
//
//   fake_grbl [--firmware 1.1h|1.1f|0.9j] [--link BAUD] [--only-baud BAUD]
//             [--move-ms N] [--homing-ms N] [--wpos] [--locked]
//             [--probe touch|no-contact|triggered] [--report-times]
//
// Every line received is printed to standard error as "> line"; with
// --report-times every status report answered is printed too, as
// "? <steady-clock nanoseconds> <report>", for latency measurements.
#include "support/fake_grbl.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Written only by the signal handler and polled by the main loop; it is atomic so the handler's
// write is seen by the loop.
std::atomic<bool> g_stop{false};

// Only raises the stop flag, so the loop finishes its current 100 ms pass before main returns 0.
extern "C" void on_signal(int) {
  g_stop = true;
}

// Returns exit status 2 so each bad-argument branch can end with "return usage();".
int usage() {
  std::cerr << "usage: fake_grbl [--firmware 1.1h|1.1f|0.9j] [--link BAUD] [--only-baud BAUD]\n"
               "                 [--move-ms N] [--homing-ms N] [--wpos] [--locked]\n"
               "                 [--probe touch|no-contact|triggered] [--report-times]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using plintera::testing::FakeGrbl;
  FakeGrbl::Options options;
  bool wpos = false;
  auto probe = FakeGrbl::ProbeOutcome::kTouch;
  bool report_times = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options that take a value match only when another argument follows; a trailing "--link" with
    // nothing after it falls to the final else and prints usage.
    const bool has_value = i + 1 < argc;
    if (arg == "--firmware" && has_value) {
      const std::string v = argv[++i];
      if (v == "1.1h")
        options.firmware = FakeGrbl::Firmware::kGrbl11h;
      else if (v == "1.1f")
        options.firmware = FakeGrbl::Firmware::kGrbl11f;
      else if (v == "0.9j")
        options.firmware = FakeGrbl::Firmware::kGrbl09j;
      else
        return usage();
    } else if (arg == "--link" && has_value) {
      // strtoul is called without an end pointer, so text that is not a number is read as 0 and is
      // not rejected here.
      options.link_baud = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--only-baud" && has_value) {
      options.required_baud = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--move-ms" && has_value) {
      options.move_time = std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10));
    } else if (arg == "--homing-ms" && has_value) {
      options.homing_time = std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10));
    } else if (arg == "--wpos") {
      wpos = true;
    } else if (arg == "--report-times") {
      report_times = true;
    } else if (arg == "--locked") {
      options.homing_lock_at_start = true;
    } else if (arg == "--probe" && has_value) {
      const std::string v = argv[++i];
      if (v == "touch")
        probe = FakeGrbl::ProbeOutcome::kTouch;
      else if (v == "no-contact")
        probe = FakeGrbl::ProbeOutcome::kNoContact;
      else if (v == "triggered")
        probe = FakeGrbl::ProbeOutcome::kAlreadyTriggered;
      else
        return usage();
    } else {
      return usage();
    }
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  FakeGrbl fake(options);
  // --wpos is not a field of Options; it is applied after construction through set_setting.
  if (wpos) fake.set_setting(10, "0");
  // Both the chosen probe outcome and std::nullopt are passed on every run, so the default kTouch
  // is set even without --probe.
  fake.set_probe(probe, std::nullopt);
  fake.on_violation([](const std::string& message) { std::cerr << message << std::endl; });
  // Only the path goes to standard output, while all logging goes to standard error, so a script
  // can read the path alone; endl flushes it at once.
  std::cout << fake.slave_path() << std::endl;

  // Counts the lines already printed; lines_since(shown) returns only newer ones, so after 3 lines
  // the next call starts at the fourth.
  std::size_t shown = 0;
  std::size_t reports_shown = 0;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto lines = fake.lines_since(shown);
    for (const auto& line : lines) std::cerr << "> " << line << "\n";
    shown += lines.size();
    if (!report_times) continue;
    // Gets the whole list on each pass; reports_shown skips entries that were printed on earlier
    // passes.
    const auto reports = fake.timed_reports();
    for (; reports_shown < reports.size(); ++reports_shown) {
      const auto& report = reports[reports_shown];
      std::cerr << "? " << std::chrono::nanoseconds(report.at.time_since_epoch()).count() << " "
                << report.text << "\n";
    }
  }
  return 0;
}
