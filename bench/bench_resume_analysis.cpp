// Resume analysis of a 1,000,000-line program: what a checkpoint save reads
// (the capture's analysis and the two validations, then the modal replay to
// the cut) and what a resume at an earlier line reads (one analysis and the
// replay to that line). Goal on this machine: the save's analyses together
// in at most 1 s. Prints lines/s and the peak RSS.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "checkpoint/resume_analysis.h"
#include "peak_rss.h"

namespace {

constexpr std::size_t kLines = 1'000'000;

const std::filesystem::path& program_file() {
  static const std::filesystem::path path = [] {
    const auto file =
        std::filesystem::temp_directory_path() / ("bench-resume-" + std::to_string(::getpid()) + ".gc");
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> coordinate(0.0, 300.0);
    std::string text = "G21\nG90\nG0 Z5\nM3 S12000\n";
    text.reserve(50u * 1000 * 1000);
    char line[96];
    for (std::size_t i = 4; i < kLines; ++i) {
      const int n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z%.3f F1200 ; cut\n", coordinate(rng),
                                  coordinate(rng), -coordinate(rng) / 100.0);
      text.append(line, static_cast<std::size_t>(n));
    }
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }();
  return path;
}

// What a save reads: the capture's pass (each line compared with the stream
// and replayed up to the cut) and the two identity checks of persisting.
void BM_SaveAnalyses(benchmark::State& state) {
  using namespace plintera::driver::checkpoint;
  const auto& file = program_file();
  std::size_t lines = 0;
  for (auto _ : state) {
    ResumeReplayer replayer;
    std::size_t count = 0;
    auto capture = analyze_resume_file(file, [&](std::string_view line) {
      if (count++ + 1 < kLines) replayer.feed(line);
    });
    auto first_validation = analyze_resume_file(file, false);
    auto second_validation = analyze_resume_file(file, false);
    benchmark::DoNotOptimize(replayer.result().position);
    benchmark::DoNotOptimize(capture.sha256);
    benchmark::DoNotOptimize(first_validation.sha256);
    benchmark::DoNotOptimize(second_validation.sha256);
    lines = count;
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveAnalyses)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// What a resume at the line before the last reads: the identity check and the
// pass that replays the lines before it.
void BM_EarlierResumeLine(benchmark::State& state) {
  using namespace plintera::driver::checkpoint;
  const auto& file = program_file();
  std::size_t lines = 0;
  for (auto _ : state) {
    auto validation = analyze_resume_file(file, false);
    ResumeReplayer replayer;
    std::size_t count = 0;
    analyze_resume_file(file, [&](std::string_view line) {
      if (count++ + 2 < kLines) replayer.feed(line);
    });
    benchmark::DoNotOptimize(replayer.result().position_mm);
    benchmark::DoNotOptimize(validation.size);
    lines = count;
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EarlierResumeLine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  program_file();  // written before any timing starts
  const int result = plintera::bench::run_benchmarks_and_report(
      argc, argv, [](const plintera::bench::KeepingReporter& runs) {
        const auto* save = runs.find("BM_SaveAnalyses");
        if (save == nullptr) return;
        const double ms = save->GetAdjustedRealTime();
        plintera::bench::report_result("resume_analysis/save of 1,000,000 lines",
                                       plintera::bench::format("%.0f ms", ms), "<= 1000 ms", ms <= 1000.0);
      });
  std::error_code ignored;
  std::filesystem::remove(program_file(), ignored);
  return result;
}
