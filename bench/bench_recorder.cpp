// Costs of the recorder on the service loop path and the writer's throughput.
//   silent scope / note while off: the price every 5 ms loop step pays always;
//   recorded scope + note: the price while a session records;
//   writer drain: records per second the writer moves from a full queue to disk;
//   paced 10,000 records/s: dropped records must stay 0.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "diagnostics/serial_flight.h"
#include "diagnostics/serial_flight_test_seam.h"
#include "peak_rss.h"
#include "platform/process.h"

namespace sf = plintera::driver::serial_flight;

namespace {

std::filesystem::path bench_root() {
  return std::filesystem::temp_directory_path() /
         ("plintera-bench-recorder-" + std::to_string(plintera::platform::process_id()));
}

// Reads the session's "session_end" and the number of written records.
struct SessionSummary {
  std::uint64_t dropped = 0;
  std::uint64_t lines = 0;
};

SessionSummary summarize(const std::filesystem::path& session) {
  SessionSummary summary;
  for (const auto& entry : std::filesystem::directory_iterator(session)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      ++summary.lines;
      if (line.find("\"session_end\"") != std::string::npos) {
        summary.dropped = nlohmann::json::parse(line)["dropped_events"].get<std::uint64_t>();
      }
    }
  }
  return summary;
}

void BM_SilentScope(benchmark::State& state) {
  for (auto _ : state) {
    sf::Scope scope("service.controller_tick");
    benchmark::DoNotOptimize(&scope);
  }
}
BENCHMARK(BM_SilentScope);

void BM_NoteAndPulseWhileOff(benchmark::State& state) {
  for (auto _ : state) {
    sf::note("request", "action=home");
    sf::service_pulse(1);
  }
}
BENCHMARK(BM_NoteAndPulseWhileOff);

void BM_RecordedScopeAndNote(benchmark::State& state) {
  sf::initialize(bench_root() / "recorded", true);
  for (auto _ : state) {
    sf::Scope scope("service.request_dispatch");
    sf::note("request", "action=home client=1");
  }
  sf::shutdown();
  state.counters["dropped"] = static_cast<double>(summarize(sf::directory()).dropped);
}
BENCHMARK(BM_RecordedScopeAndNote);

// Fills the queue to its limit with the writer paused (session_start, the
// notes, session_end and the first watchdog: nothing dropped), then times the
// writer draining it to disk.
void BM_WriterDrain(benchmark::State& state) {
  constexpr int kRecords = 16384;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sf::test_seam::set_writer_paused(true);
    sf::initialize(bench_root() / ("drain-" + std::to_string(written)), true);
    for (int i = 0; i < kRecords - 3; ++i) sf::note("serial_rx", "<Idle|MPos:0.000,0.000,0.000|FS:0,0>");
    state.ResumeTiming();
    sf::test_seam::set_writer_paused(false);
    sf::shutdown();
    const auto summary = summarize(sf::directory());
    written += summary.lines;
    dropped = summary.dropped;
  }
  state.counters["dropped_total"] = static_cast<double>(dropped);
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterDrain)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One producer at 10,000 records/s for two seconds, as a busy serial loop.
void BM_Paced10kPerSecond(benchmark::State& state) {
  using namespace std::chrono;
  std::uint64_t dropped = 0;
  std::uint64_t queued = 0;
  for (auto _ : state) {
    // The drop count belongs to the process: an empty session reads the baseline.
    sf::initialize(bench_root() / "paced-baseline", true);
    sf::shutdown();
    const auto baseline = summarize(sf::directory()).dropped;
    sf::initialize(bench_root() / "paced", true);
    const auto start = steady_clock::now();
    for (int i = 0; i < 20000; ++i) {
      std::this_thread::sleep_until(start + microseconds(100) * i);
      sf::note("serial_tx", "G1 X12.500 Y3.250 F1200");
      ++queued;
    }
    sf::shutdown();
    dropped += summarize(sf::directory()).dropped - baseline;
  }
  state.counters["queued"] = static_cast<double>(queued);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_Paced10kPerSecond)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const int status = plintera::bench::run_benchmarks_and_report(
      argc, argv, [](const plintera::bench::KeepingReporter& runs) {
        const double dropped = runs.counter("BM_Paced10kPerSecond", "dropped");
        if (dropped < 0) return;
        plintera::bench::report_result("recorder/paced 10,000 records/s",
                                       plintera::bench::format("%.0f dropped", dropped), "0 dropped",
                                       dropped == 0);
      });
  std::filesystem::remove_all(bench_root());
  return status;
}
