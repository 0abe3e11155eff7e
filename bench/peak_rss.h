// Shared main of the Google Benchmark programs: runs them, prints the
// process's peak resident set size, then lets the program report its goals
// from the kept runs (see report.h for the convention).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "report.h"

namespace plintera::bench {

// The console output, with every run kept for the goals.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    kept_.insert(kept_.end(), runs.begin(), runs.end());
  }

  // The run whose name starts with `name`, or null when it did not run or
  // stopped with an error.
  const Run* find(const std::string& name) const {
    for (const auto& run : kept_) {
      if (run.benchmark_name().rfind(name, 0) == 0 && !run.error_occurred) return &run;
    }
    return nullptr;
  }

  // A counter of that run (rates already per second), or -1.
  double counter(const std::string& name, const std::string& counter) const {
    const Run* run = find(name);
    if (run == nullptr) return -1;
    const auto it = run->counters.find(counter);
    return it == run->counters.end() ? -1 : it->second.value;
  }

  bool any_error() const {
    for (const auto& run : kept_) {
      if (run.error_occurred) return true;
    }
    return false;
  }

 private:
  std::vector<Run> kept_;
};

inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs the benchmarks, prints the peak RSS, then calls `report` with the
// runs (a benchmark left out by --benchmark_filter is simply not found).
// Returns 1 when a benchmark stopped with an error, else 0.
inline int run_benchmarks_and_report(int argc, char** argv,
                                     const std::function<void(const KeepingReporter&)>& report) {
  benchmark::Initialize(&argc, argv);
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("peak RSS: %.1f MiB\n", peak_rss_mib());
  report(reporter);
  return reporter.any_error() ? 1 : 0;
}

}  // namespace plintera::bench
