// Shared main of the G-code benchmarks: runs them, then prints the process's
// peak resident set size and the goal to compare against.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>

inline int run_benchmarks_and_print_peak_rss(int argc, char** argv, const char* goal) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS: %.1f MiB (goal: %s)\n", static_cast<double>(usage.ru_maxrss) / 1024.0, goal);
  return 0;
}
