// How every benchmark reports, so that `make bench` can run them all and end
// with one table (scripts/bench-report collects it):
//
//  - Each figure that has a goal is printed as one line through
//    report_result():
//        RESULT <benchmark> | <figure> | <goal> | met|below
//    <benchmark> names the program and, where it measures several things,
//    the scenario ("controller_streaming/stream-115200"). No field holds '|'.
//  - The program exits 0 when it ran, whether its goals were met or not: a
//    busy machine may miss a goal, and that is a reading, not a failure.
//    It exits non-zero only when it could not run or saw a wrong result (no
//    device, a refused job, a protocol violation).
//  - A benchmark without a goal prints no RESULT line; the table lists it as
//    "no figure". Its figures stay in the console output above the table.
#pragma once

#include <cstdio>
#include <string>

namespace plintera::bench {

inline void report_result(const std::string& benchmark, const std::string& figure, const std::string& goal,
                          bool met) {
  std::printf("RESULT %s | %s | %s | %s\n", benchmark.c_str(), figure.c_str(), goal.c_str(),
              met ? "met" : "below");
  std::fflush(stdout);
}

// printf into a std::string, for the figure column.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

}  // namespace plintera::bench
