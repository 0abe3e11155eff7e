// Streaming link utilisation and program loading of the serial controller,
// measured as a whole process (a small harness, not Google Benchmark).
//
//  stream-115200   a 20,000-line program of short moves (10 to 25 bytes a
//                  line) to the fake GRBL device throttled to 115200 baud
//                  (11,520 bytes/s) and answering at once. Goal: >= 97 % of
//                  the link, no starvation after the first window.
//  stream-250000   the same, goal included, at 250,000 baud (25,000 bytes/s).
//  stream-unthrottled  the same program to the fake device answering at once
//                  without a baud limit (as native-USB boards do), streamed by
//                  the controller and by a minimal reference streamer in this
//                  program (GRBL's documented character counting: send while
//                  the unanswered bytes fit in 127, read replies as they
//                  come). Goal: the controller reaches >= half the
//                  reference's lines per second.
//  load-1m         loading and estimating a 1,000,000-line program of G1
//                  moves and G2/G3 arcs, then starting it on the fake
//                  device (its first 1,000 lines answered): load time and
//                  the process's peak RSS. Goal: peak RSS <= 8x the file.
//  stream-queried  a loaded 200,000-line job of which the last 20,000 lines
//                  are streamed at 115200 baud (the whole job would take
//                  five minutes), while another thread queries the
//                  controller every 5 ms as the machine layer does.
//                  Goal: >= 97 % of the link.
//  run-recorder-cost  `plintera-driver --run` of a 100,000-line program of
//                  short moves to the unthrottled fake device, as a process
//                  of its own, alternately with the serial recorder on (the
//                  default) and with DRIVER_SERIAL_DIAGNOSTICS=false, three
//                  times each: the driver's CPU time (user + system) of each
//                  run and the ratio of the medians. Goal: <= 1.3x.
//
// Arguments select scenarios by name; none runs all of them. A goal missed is
// reported "below" (report.h); the exit status is 1 only when a scenario
// could not run or the device saw a character-counting violation.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "controller/cnc_controller.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "report.h"
#include "support/fake_grbl.h"

namespace {

using Clock = std::chrono::steady_clock;
using plintera::testing::FakeGrbl;

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("bench_controller_" + std::to_string(plintera::platform::process_id()) + "_" + name))
      .string();
}

// Peak and current resident set of this process in KiB, from procfs.
long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Short moves of 10 to 25 bytes with their line feed; returns the bytes.
std::size_t WriteShortMoves(const std::string& path, int lines, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> digits(1, 4);
  std::uniform_int_distribution<int> digit(0, 9);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::size_t bytes = 0;
  for (int i = 0; i < lines; ++i) {
    std::string line = i == 0 ? "G1 F2000 X1" : "G1 X";
    if (i != 0) {
      for (int d = digits(random); d > 0; --d) line.push_back(static_cast<char>('0' + digit(random)));
      line += " Y";
      for (int d = digits(random); d > 0; --d) line.push_back(static_cast<char>('0' + digit(random)));
      if (line.size() < 9) line += " Z0";
      if (line.size() > 24) line.resize(24);
    }
    out << line << '\n';
    bytes += line.size() + 1;
  }
  return bytes;
}

struct StreamFigures {
  double seconds = 0;
  std::size_t bytes = 0;
  double utilisation = 0;      // program bytes/s as a share of baud/10
  long starvations = 0;        // the device's ring ran empty with lines queued
  std::size_t violations = 0;  // character-counting violations (must be 0)
  std::size_t queries = 0;
  double longest_query_ms = 0;
};

// Counts the program bytes of lines [from, end) of a file.
std::size_t TailBytes(const std::string& path, int from) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::size_t bytes = 0;
  for (int i = 0; std::getline(in, line); ++i) {
    if (i >= from) bytes += line.size() + 1;
  }
  return bytes;
}

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Queries the controller like the machine layer's sampling step: state,
// log, counters, the job queue whenever the counters moved, completion.
void QueryLikeTheMachineLayer(CncController& controller, const std::atomic<bool>& stop,
                              StreamFigures& figures) {
  int last_sent = -1;
  int last_processed = -1;
  while (!stop.load()) {
    const auto start = Clock::now();
    (void)controller.GetState();
    (void)controller.IsConnected();
    (void)controller.GetLogEntries();
    const int sent = controller.GetSentLines();
    const int processed = controller.GetProcessedLines();
    if (sent != last_sent || processed != last_processed) (void)controller.GetQueue();
    last_sent = sent;
    last_processed = processed;
    (void)controller.GetRxBufferFill();
    (void)controller.GetEstimatedRemainingSeconds();
    double seconds = 0;
    (void)controller.ConsumeJobCompletion(seconds);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    figures.longest_query_ms = std::max(figures.longest_query_ms, ms);
    ++figures.queries;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Stream(const std::string& path, int total_lines, int start_line, std::uint32_t baud, bool queried,
            StreamFigures& figures) {
  FakeGrbl::Options options;
  options.strict_gcode = false;
  options.link_baud = baud;
  FakeGrbl fake(options);
  if (baud == 0) baud = 115200;  // unthrottled: the rate the port is opened with
  CncController controller;
  controller.LoadGCode(path);
  if (static_cast<int>(controller.GetQueue().size()) != total_lines) {
    std::printf("  load failed\n");
    return false;
  }
  if (!controller.Connect(fake.slave_path(), static_cast<int>(baud))) return false;
  if (!WaitUntil(
          [&] {
            return controller.GetGrblCapabilities().options_known && controller.GetState().status == "Idle" &&
                   controller.GetRxBufferFill() == 0;
          },
          std::chrono::seconds(10))) {
    std::printf("  device did not come up\n");
    return false;
  }
  std::atomic<bool> stop{false};
  std::thread querier;
  if (queried) querier = std::thread([&] { QueryLikeTheMachineLayer(controller, stop, figures); });

  figures.bytes = TailBytes(path, start_line);
  const std::size_t empties_before = fake.ring_ran_empty();
  const auto t0 = Clock::now();
  if (!controller.StartJobAtLine(start_line)) {
    std::printf("  start refused\n");
    stop = true;
    if (querier.joinable()) querier.join();
    return false;
  }
  const bool done =
      WaitUntil([&] { return controller.GetProcessedLines() == total_lines; }, std::chrono::seconds(120));
  const auto t1 = Clock::now();
  stop = true;
  if (querier.joinable()) querier.join();
  if (!done) {
    std::printf("  job did not finish\n");
    return false;
  }
  figures.seconds = std::chrono::duration<double>(t1 - t0).count();
  figures.utilisation = static_cast<double>(figures.bytes) / figures.seconds / (baud / 10.0);
  // The last answer empties the ring once; that drain is no starvation.
  figures.starvations = static_cast<long>(fake.ring_ran_empty() - empties_before) - 1;
  figures.violations = fake.violations().size();
  return true;
}

void PrintStream(const char* name, std::uint32_t baud, int lines, const StreamFigures& f) {
  std::printf(
      "%-15s %6u baud  %6d lines  %8zu bytes  %7.2f s  %8.0f bytes/s  utilisation %6.2f %% of %.0f bytes/s  "
      "starvations %ld  violations %zu\n",
      name, baud, lines, f.bytes, f.seconds, static_cast<double>(f.bytes) / f.seconds, f.utilisation * 100.0,
      baud / 10.0, f.starvations, f.violations);
  if (f.queries != 0) std::printf("%-15s queries %zu, longest %.2f ms\n", "", f.queries, f.longest_query_ms);
}

bool RunStream(const char* name, std::uint32_t baud) {
  const std::string path = TempPath("short.nc");
  WriteShortMoves(path, 20000, 7);
  StreamFigures figures;
  const bool ok = Stream(path, 20000, 0, baud, false, figures);
  std::filesystem::remove(path);
  if (!ok) return false;
  PrintStream(name, baud, 20000, figures);
  plintera::bench::report_result(std::string("controller_streaming/") + name,
                                 plintera::bench::format("%.2f %% of the link, %ld starvations",
                                                         figures.utilisation * 100.0, figures.starvations),
                                 ">= 97 % of the link, 0 starvations",
                                 figures.utilisation >= 0.97 && figures.starvations <= 0);
  return figures.violations == 0;
}

// The reference: lines of `path` streamed to a fresh unthrottled fake with
// character counting and nothing else; returns lines per second, 0 on failure.
double ReferenceLinesPerSecond(const std::string& path) {
  FakeGrbl::Options options;
  options.strict_gcode = false;
  FakeGrbl fake(options);
  std::vector<std::string> lines;
  {
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  }
  serial::Serial port;
  port.setPort(fake.slave_path());
  port.setBaudrate(115200);
  port.setTimeout(serial::Timeout::simpleTimeout(1000));
  port.open();
  // Wake the firmware and let its banner and answers pass.
  port.write("\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  port.flushInput();
  std::deque<std::size_t> in_flight;
  std::size_t filled = 0;
  std::size_t next = 0;
  std::size_t answered = 0;
  std::string pending;
  const auto t0 = Clock::now();
  while (answered < lines.size()) {
    while (next < lines.size() && filled + lines[next].size() <= 127) {
      if (port.write(lines[next]) != lines[next].size()) return 0;
      filled += lines[next].size();
      in_flight.push_back(lines[next].size());
      ++next;
    }
    if (!port.waitReadable(std::chrono::seconds(5))) return 0;
    pending += port.read(port.available());
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string reply = pending.substr(0, end);
      if ((reply.rfind("ok", 0) == 0 || reply.rfind("error:", 0) == 0) && !in_flight.empty()) {
        filled -= in_flight.front();
        in_flight.pop_front();
        ++answered;
      }
    }
  }
  return static_cast<double>(lines.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
}

bool RunStreamUnthrottled() {
  const std::string path = TempPath("unthrottled.nc");
  constexpr int kLines = 20000;
  WriteShortMoves(path, kLines, 5);
  StreamFigures figures;
  const bool ok = Stream(path, kLines, 0, 0, false, figures);
  const double reference = ok ? ReferenceLinesPerSecond(path) : 0.0;
  std::filesystem::remove(path);
  if (!ok || reference <= 0.0) return false;
  const double ours = kLines / figures.seconds;
  std::printf(
      "%-15s %6d lines  %7.2f s  %8.0f lines/s  reference %8.0f lines/s  ratio %.3f  violations %zu\n",
      "stream-unthrottled", kLines, figures.seconds, ours, reference, ours / reference, figures.violations);
  plintera::bench::report_result(
      "controller_streaming/stream-unthrottled",
      plintera::bench::format("%.0f lines/s, %.2fx the reference's %.0f", ours, ours / reference, reference),
      ">= 0.5x the reference streamer's lines/s", ours >= 0.5 * reference);
  return figures.violations == 0;
}

bool RunStreamQueried() {
  const std::string path = TempPath("queried.nc");
  WriteShortMoves(path, 200000, 11);
  StreamFigures figures;
  const bool ok = Stream(path, 200000, 180000, 115200, true, figures);
  std::filesystem::remove(path);
  if (!ok) return false;
  PrintStream("stream-queried", 115200, 20000, figures);
  plintera::bench::report_result("controller_streaming/stream-queried",
                                 plintera::bench::format("%.2f %% of the link", figures.utilisation * 100.0),
                                 ">= 97 % of the link", figures.utilisation >= 0.97);
  return figures.violations == 0;
}

void WriteMillionLines(const std::string& path) {
  std::mt19937 random(3);
  {
    std::uniform_real_distribution<double> coordinate(0.0, 300.0);
    std::uniform_real_distribution<double> offset(1.0, 5.0);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "G21 G90 G17\nG1 F1500\n";
    char line[96];
    for (int i = 2; i < 1000000; ++i) {
      int n = 0;
      if (i % 3 == 0) {
        n = std::snprintf(line, sizeof line, "%s X%.3f Y%.3f I%.3f J%.3f\n", i % 2 == 0 ? "G2" : "G3",
                          coordinate(random), coordinate(random), offset(random), -offset(random));
      } else {
        n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f\n", coordinate(random), coordinate(random));
      }
      out.write(line, n);
    }
  }
}

bool RunLoad() {
  const std::string path = TempPath("million.nc");
  WriteMillionLines(path);
  const auto file_bytes = std::filesystem::file_size(path);
  FakeGrbl::Options options;
  options.strict_gcode = false;
  FakeGrbl fake(options);
  const long rss_before = StatusKib("VmRSS");
  CncController controller;
  const auto t0 = Clock::now();
  controller.LoadGCode(path);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const long load_peak = StatusKib("VmHWM");
  const auto lines = controller.GetJobSummary().queue_size;
  const double estimate = controller.GetEstimatedRemainingSeconds();
  std::filesystem::remove(path);
  // The start: connect to the fake device and stream the first lines.
  const auto idle = [&] {
    return controller.GetState().status == "Idle" && controller.GetRxBufferFill() == 0;
  };
  bool started = controller.Connect(fake.slave_path(), 115200) && WaitUntil(idle, std::chrono::seconds(10));
  if (started) {
    controller.StartJob();
    started = WaitUntil([&] { return controller.GetProcessedLines() >= 1000; }, std::chrono::seconds(30));
  }
  const long peak = StatusKib("VmHWM");
  const long rss_after = StatusKib("VmRSS");
  std::printf(
      "%-15s %zu lines (%.1f MB)  load %.2f s  %.0f lines/s  estimate %.0f s  peak RSS after load %.1f MB, "
      "after start %.1f MB  (RSS before %.1f MB, after %.1f MB)\n",
      "load-1m", lines, static_cast<double>(file_bytes) / 1e6, seconds, static_cast<double>(lines) / seconds,
      estimate, load_peak / 1024.0, peak / 1024.0, rss_before / 1024.0, rss_after / 1024.0);
  if (!started) {
    std::printf("  the job did not start\n");
    return false;
  }
  const double ratio = static_cast<double>(peak) * 1024.0 / static_cast<double>(file_bytes);
  plintera::bench::report_result("controller_streaming/load-1m",
                                 plintera::bench::format("peak RSS %.1fx the file (%.0f MiB), load %.2f s",
                                                         ratio, peak / 1024.0, seconds),
                                 "<= 8x the file", ratio <= 8.0);
  return lines == 1000000;
}

// Runs `driver --port <port> --run <path> --timeout <seconds>` as a child
// with its standard output discarded and waits for it: its status and
// resource use; false when it could not be started or waited for.
bool RunDriverChild(const std::string& driver, const std::string& port, const std::string& path,
                    const char* seconds, int& status, rusage& usage) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec: the fake's thread
    // may hold a lock of the allocator.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::execl(driver.c_str(), driver.c_str(), "--port", port.c_str(), "--run", path.c_str(), "--timeout",
            seconds, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child > 0 && ::wait4(child, &status, 0, &usage) == child;
}

// `plintera-driver --run` of the 1,000,000-line program as a process of its
// own (the one built beside this benchmark), against the unthrottled fake
// device, with the defaults users run (recorder on): its peak RSS over its
// load, check and first 15 seconds of streaming, when --timeout ends it.
bool RunProcessMillion() {
  const std::string path = TempPath("million-run.nc");
  WriteMillionLines(path);
  const auto file_bytes = std::filesystem::file_size(path);
  const std::filesystem::path logs = TempPath("run-logs");
  const std::string driver =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "plintera-driver").string();
  FakeGrbl::Options options;
  options.strict_gcode = false;
  FakeGrbl fake(options);
  ::setenv("DRIVER_LOG_DIR", logs.c_str(), 1);
  int status = 0;
  rusage usage{};
  const bool waited = RunDriverChild(driver, fake.slave_path(), path, "15", status, usage);
  std::filesystem::remove(path);
  std::filesystem::remove_all(logs);
  if (!waited || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
    std::printf("  %s did not run\n", driver.c_str());
    return false;
  }
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
  const double ratio = peak / static_cast<double>(file_bytes);
  std::printf("%-15s --run of %.1f MB: peak RSS %.0f MiB = %.2fx the file, %zu lines reached the device\n",
              "run-1m-process", static_cast<double>(file_bytes) / 1e6, peak / 1048576.0, ratio,
              fake.lines().size());
  plintera::bench::report_result(
      "controller_streaming/run-1m-process",
      plintera::bench::format("peak RSS %.2fx the file (%.0f MiB)", ratio, peak / 1048576.0),
      "<= 3x the file", ratio <= 3.0);
  return true;
}

struct ProcessRun {
  bool ran = false;
  double cpu_seconds = 0;  // user + system of the driver process
  double wall_seconds = 0;
  std::uintmax_t recorder_bytes = 0;  // files of its recorder session
};

// One `plintera-driver --run path` to a fresh unthrottled fake device, with
// the recorder on or off, to its end.
ProcessRun RunDriverOnce(const std::string& driver, const std::string& path, int lines, bool recorder) {
  ProcessRun run;
  const std::filesystem::path logs = TempPath(recorder ? "cost-logs-on" : "cost-logs-off");
  std::filesystem::remove_all(logs);
  FakeGrbl::Options options;
  options.strict_gcode = false;
  FakeGrbl fake(options);
  ::setenv("DRIVER_LOG_DIR", logs.c_str(), 1);
  if (recorder) {
    ::unsetenv("DRIVER_SERIAL_DIAGNOSTICS");
  } else {
    ::setenv("DRIVER_SERIAL_DIAGNOSTICS", "false", 1);
  }
  const auto t0 = Clock::now();
  int status = 0;
  rusage usage{};
  const bool waited = RunDriverChild(driver, fake.slave_path(), path, "600", status, usage);
  run.wall_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::unsetenv("DRIVER_SERIAL_DIAGNOSTICS");
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs, error)) {
    if (entry.is_regular_file(error) &&
        entry.path().parent_path().filename().string().starts_with("serial-session-")) {
      run.recorder_bytes += entry.file_size(error);
    }
  }
  std::filesystem::remove_all(logs, error);
  const std::size_t reached = fake.lines().size();
  if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      reached < static_cast<std::size_t>(lines) || !fake.violations().empty()) {
    std::printf("  %s --run did not complete (status %d, %zu lines reached the device, %zu violations)\n",
                driver.c_str(), status, reached, fake.violations().size());
    return run;
  }
  run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.ran = true;
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool RunRecorderCost() {
  constexpr int kLines = 100000;
  constexpr int kRounds = 3;
  const std::string path = TempPath("recorder-cost.nc");
  WriteShortMoves(path, kLines, 13);
  const std::string driver =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "plintera-driver").string();
  std::vector<double> on;
  std::vector<double> off;
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    // Alternating, so that a change of the machine's load falls on both.
    for (const bool recorder : {true, false}) {
      const ProcessRun run = RunDriverOnce(driver, path, kLines, recorder);
      if (!run.ran) {
        ok = false;
        break;
      }
      std::printf("%-15s recorder %-3s  %d lines  %6.2f s  CPU %6.3f s  recorder files %8.1f KiB\n",
                  "run-recorder-cost", recorder ? "on" : "off", kLines, run.wall_seconds, run.cpu_seconds,
                  static_cast<double>(run.recorder_bytes) / 1024.0);
      (recorder ? on : off).push_back(run.cpu_seconds);
    }
  }
  std::filesystem::remove(path);
  if (!ok) return false;
  const double ratio = Median(on) / Median(off);
  std::printf("%-15s median CPU recorder on %.3f s, off %.3f s: %.2fx\n", "run-recorder-cost", Median(on),
              Median(off), ratio);
  plintera::bench::report_result("controller_streaming/run-recorder-cost",
                                 plintera::bench::format("recorder on %.2fx the CPU of off (%.2f s / %.2f s)",
                                                         ratio, Median(on), Median(off)),
                                 "<= 1.3x", ratio <= 1.3);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> wanted(argv + 1, argv + argc);
  const auto run = [&](const char* name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  bool ok = true;
  // The load runs first so that its peak RSS is its own.
  if (run("load-1m")) ok = RunLoad() && ok;
  if (run("stream-115200")) ok = RunStream("stream-115200", 115200) && ok;
  if (run("stream-250000")) ok = RunStream("stream-250000", 250000) && ok;
  if (run("stream-queried")) ok = RunStreamQueried() && ok;
  if (run("stream-unthrottled")) ok = RunStreamUnthrottled() && ok;
  if (run("run-1m-process")) ok = RunProcessMillion() && ok;
  if (run("run-recorder-cost")) ok = RunRecorderCost() && ok;
  std::fflush(stdout);
  return ok ? 0 : 1;
}
