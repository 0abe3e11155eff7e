// Throughput of level compensation: a generated program of 500,000 lines of
// cutting moves against a 100 x 100 map (1 mm grid). Prints input and output
// lines per second and the process's peak RSS. Goal: output >= 1,000,000
// lines/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gcode/level_compensation.h"
#include "peak_rss.h"

namespace {

constexpr std::size_t kLines = 500000;

const plintera::driver::LevelMap& surface() {
  static const plintera::driver::LevelMap map = [] {
    std::vector<double> heights(100 * 100);
    // Gives fifty height levels from 0 to 0.49 mm, in a scattered pattern. Example: i = 1 gives
    // 7919 % 50 = 19, so a height of 0.19.
    for (std::size_t i = 0; i < heights.size(); ++i) heights[i] = 0.01 * static_cast<double>((i * 7919) % 50);
    return plintera::driver::LevelMap(100, 100, 0, 0, 1, 1, std::move(heights));
  }();
  return map;
}

// Short cutting moves (0 to 3 mm) wandering over the map, below the threshold.
const std::vector<std::string>& program() {
  static const std::vector<std::string> lines = [] {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> step(-1.5, 1.5);
    // Only this header move sets Z and feed. Every later line gives only X and Y.
    std::vector<std::string> out{"G21", "G90", "G1 X50 Y50 Z-0.5 F800"};
    double x = 50, y = 50;
    char line[64];
    while (out.size() < kLines) {
      // Clamped to [1, 98] on each axis, so every move stays within the map.
      x = std::min(98.0, std::max(1.0, x + step(rng)));
      y = std::min(98.0, std::max(1.0, y + step(rng)));
      std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f", x, y);
      out.emplace_back(line);
    }
    return out;
  }();
  return lines;
}

void BM_CompensateAgainst100x100Map(benchmark::State& state) {
  const auto& lines = program();
  plintera::driver::LevelingOptions options;
  // A cap of 10,000,000 output lines, twenty times the input.
  options.max_output_lines = 10000000;
  // Adds up over all iterations. The kIsRate counter divides it by the total time, which gives
  // output lines per second.
  std::size_t produced = 0;
  for (auto _ : state) {
    const auto out = plintera::driver::compensate_linear_gcode(lines, surface(), options);
    produced += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["lines in/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines.size()), benchmark::Counter::kIsRate);
  state.counters["lines out/s"] =
      benchmark::Counter(static_cast<double>(produced), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CompensateAgainst100x100Map)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return plintera::bench::run_benchmarks_and_report(
      argc, argv, [](const plintera::bench::KeepingReporter& runs) {
        // Only the output rate is checked against the goal. The input rate is printed but not
        // judged.
        const double rate = runs.counter("BM_CompensateAgainst100x100Map", "lines out/s");
        if (rate < 0) return;
        plintera::bench::report_result("level_compensation/100x100 map",
                                       plintera::bench::format("%.0f lines out/s", rate),
                                       ">= 1,000,000 lines out/s", rate >= 1'000'000);
      });
}
