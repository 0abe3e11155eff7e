// Resume analysis of a 1,000,000-line program: the file work of a checkpoint
// save (capture and persisting, see save_once) and what a resume at an
// earlier line reads (the identity check and the replay to that line). Goal
// on this machine: a save's analyses, the whole file work of a save of a job
// saved before, in at most 1 s. Prints lines/s and the peak RSS.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include "checkpoint/checkpoint_storage.h"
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

// A save's file work, as the checkpoint service does it: the check before
// the stop (the program analysed, the recovery file fingerprinted), the
// capture (the program analysed again, its lines replayed up to the cut, the
// recovery file's fingerprint) and the persisting (the files validated, the copy
// checked or written, the copies validated, the checkpoint written). The
// program is its own recovery file, as for a job started from a file.
struct SaveFolder {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("bench-resume-save-" + std::to_string(::getpid()));
  SaveFolder() { std::filesystem::create_directories(root); }
  ~SaveFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::filesystem::path storage() const { return root / "data" / "checkpoint-current.json"; }
  std::filesystem::path copies() const { return root / "data" / "checkpoint-files"; }
};

void save_once(const SaveFolder& folder) {
  using namespace plintera::driver::checkpoint;
  const auto& file = program_file();
  nlohmann::json recovery = nlohmann::json::array();
  recovery.push_back(
      {{"fileType", "gcode"}, {"path", file.string()}, {"fileSize", std::filesystem::file_size(file)}});
  // The check made before the machine stops, then the capture after it.
  const SaveCheck checked = check_save(file, nullptr, recovery);
  FileIdentities known;
  const CapturedProgram captured =
      capture_program(file, checked, static_cast<std::int32_t>(kLines - 1), known);
  fingerprint_recovery_files(recovery, known);
  nlohmann::json checkpoint = {{"version", 1},
                               {"completedLine", kLines - 1},
                               {"fileHash", captured.sha256},
                               {"fileSize", captured.size},
                               {"modalBefore", captured.replay.modal},
                               {"originalFileName", file.string()},
                               {"recoveryFiles", recovery},
                               {"sessionMetadata", nlohmann::json::object()}};
  persist_checkpoint(checkpoint, folder.storage(), file);
  benchmark::DoNotOptimize(captured.replay.position);
}

// A save of a job saved before: the copy of the program is already there.
void BM_SaveAnalyses(benchmark::State& state) {
  const SaveFolder folder;
  save_once(folder);
  for (auto _ : state) save_once(folder);
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveAnalyses)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The first save of a job: the copy of the program is written and synced.
void BM_FirstSave(benchmark::State& state) {
  const SaveFolder folder;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(folder.copies());
    state.ResumeTiming();
    save_once(folder);
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirstSave)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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
