// Merge of a full batch: 512 files of 20,000 lines each, laid out on one
// board (every X and Y word rewritten). Goals: one merge in <= 5 s of wall
// time; peak RSS <= 3x the total input text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "gateway/batch_merge.h"
#include "peak_rss.h"

namespace {

using plintera::driver::batch::analyze;
using plintera::driver::batch::Project;

// Each merge covers 512 × 20,000 = 10,240,000 lines, and the lines/s counter below multiplies by
// this same product.
constexpr int kFiles = 512;
constexpr int kLines = 20000;

// A cutting program inside a 10 mm square: plunges, feeds and retracts.
std::string make_file(std::mt19937& rng) {
  std::uniform_real_distribution<double> coordinate(0.0, 10.0);
  std::string text = "G21\nG90\nG0 Z5\n";
  char line[96];
  for (int i = 3; i < kLines - 1; ++i) {
    if (i % 50 == 0) {
      std::snprintf(line, sizeof line, "G1 Z-0.5 F300\n");
    } else if (i % 50 == 49) {
      std::snprintf(line, sizeof line, "G0 Z5\n");
    } else {
      // Coordinates stay below 10, so a move line such as "G1 X1.234 Y5.678 F1200" is 23 bytes
      // with its line feed, roughly 440 KB per file.
      std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f F1200\n", coordinate(rng), coordinate(rng));
    }
    text += line;
  }
  text += "M30\n";
  return text;
}

Project& project() {
  // Built on the first call only, with seed 11, so every iteration and input_bytes see the same
  // 512 files.
  static Project built = [] {
    Project p;
    std::mt19937 rng(11);
    p.files.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      const std::string id = "file-" + std::to_string(i + 1);
      // Files are named "file-1" to "file-512", each with a ".gcode" name derived from its id.
      p.files.push_back(analyze(id, id + ".gcode", make_file(rng), 0, 0));
    }
    return p;
  }();
  return built;
}

std::size_t input_bytes() {
  std::size_t total = 0;
  // Sums the text kept by each analyzed file; this total is the base of the RSS goal.
  for (const auto& file : project().files) total += file.text.size();
  return total;
}

void BM_MergeFullBatchOnOneBoard(benchmark::State& state) {
  const nlohmann::json options{{"mode", "APPLY_CLIENT_OFFSET"},
                               {"board", {{"width", 1000}, {"height", 1000}}},
                               {"layout", {{"offsetX", 2}, {"offsetY", 2}}}};
  std::size_t output = 0;
  for (auto _ : state) {
    const auto result = plintera::driver::batch::merge(project(), "bench", options);
    // A merge that reports errors marks the run as failed, with the error JSON as the message.
    if (!result.errors.empty()) state.SkipWithError(result.errors.dump().c_str());
    output = result.gcode.size();
    // Keeps the merged text observable so the merge is not optimised away.
    benchmark::DoNotOptimize(result.gcode.data());
  }
  state.counters["input_MiB"] = static_cast<double>(input_bytes()) / (1024.0 * 1024.0);
  state.counters["output_MiB"] = static_cast<double>(output) / (1024.0 * 1024.0);
  // kIsRate divides by elapsed time, so three iterations count 30,720,000 lines over their total
  // time.
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFiles * kLines,
                                                 benchmark::Counter::kIsRate);
}
// Three fixed iterations, timed in wall-clock time to match the 5-second goal.
BENCHMARK(BM_MergeFullBatchOnOneBoard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return plintera::bench::run_benchmarks_and_report(
      argc, argv, [](const plintera::bench::KeepingReporter& runs) {
        using plintera::bench::format;
        using plintera::bench::report_result;
        if (const auto* run = runs.find("BM_MergeFullBatchOnOneBoard")) {
          const double ms = run->GetAdjustedRealTime();  // in the benchmark's unit, milliseconds
          report_result("batch_merge/one merge", format("%.0f ms", ms), "<= 5000 ms", ms <= 5000.0);
        }
        const double input_mib = static_cast<double>(input_bytes()) / (1024.0 * 1024.0);
        // The peak covers the whole process, including the built project and the benchmark itself.
        const double peak = plintera::bench::peak_rss_mib();
        report_result("batch_merge/peak RSS", format("%.2f x input (%.1f MiB)", peak / input_mib, peak),
                      "<= 3 x input", peak <= 3.0 * input_mib);
      });
}
