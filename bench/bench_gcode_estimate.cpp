// Throughput of the run-time estimate on generated programs of 500,000 lines:
// straight moves only, and with 10 % arcs. Goal: >= 2,000,000 lines/s on
// straight moves. Prints lines/s and the process's peak RSS.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gcode/time_estimate.h"
#include "peak_rss.h"

namespace {

constexpr std::size_t kLines = 500000;

// Random straight moves; with `arcs`, every tenth line is a short clockwise
// arc (R1 over a 1.5 mm chord, 17 chords) from the point before it, so the
// whole program stays inside the 2,000,000-chord budget.
std::vector<std::string> make_program(bool arcs) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> coordinate(0.0, 300.0);
  std::vector<std::string> program{"G21 G90 G17 F1500"};
  char line[96];
  double x = 0, y = 0;
  while (program.size() < kLines) {
    if (arcs && program.size() % 10 == 0) {
      x += 1.5;
      std::snprintf(line, sizeof line, "G2 X%.3f Y%.3f R1", x, y);
    } else {
      x = coordinate(rng), y = coordinate(rng);
      std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z%.3f", x, y, -coordinate(rng) / 100);
      // The printed coordinates are what the model reads.
      x = std::strtod(std::strchr(line, 'X') + 1, nullptr);
      y = std::strtod(std::strchr(line, 'Y') + 1, nullptr);
    }
    program.emplace_back(line);
  }
  return program;
}

void run(benchmark::State& state, const std::vector<std::string>& program) {
  for (auto _ : state) {
    auto estimate = plintera::driver::estimate_gcode_time(program, {});
    if (!estimate.error.empty()) state.SkipWithError(estimate.error.c_str());
    benchmark::DoNotOptimize(estimate.cumulative_seconds.data());
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * program.size()),
                                                 benchmark::Counter::kIsRate);
}

void BM_EstimateStraightMoves(benchmark::State& state) {
  static const auto program = make_program(false);
  run(state, program);
}
BENCHMARK(BM_EstimateStraightMoves)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EstimateTenPercentArcs(benchmark::State& state) {
  static const auto program = make_program(true);
  run(state, program);
}
BENCHMARK(BM_EstimateTenPercentArcs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return plintera::bench::run_benchmarks_and_report(
      argc, argv, [](const plintera::bench::KeepingReporter& runs) {
        const double rate = runs.counter("BM_EstimateStraightMoves", "lines/s");
        if (rate < 0) return;
        plintera::bench::report_result("gcode_estimate/straight moves",
                                       plintera::bench::format("%.0f lines/s", rate), ">= 2,000,000 lines/s",
                                       rate >= 2'000'000);
      });
}
