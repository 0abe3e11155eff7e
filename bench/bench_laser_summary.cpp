// Speed of the laser summary over a 50 MB SVG drawing of many shapes, each
// with its laser metadata, against the bare XML reader walking the same
// drawing (the summary's floor). Goal: the summary keeps at least 80 % of the
// reader's speed, and the process's peak RSS stays below twice the drawing
// (the reader streams; no tree of the document is kept).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <random>
#include <string>

#include "gateway/laser_summary.h"
#include "platform/xml_reader.h"
#include "report.h"

namespace {

const std::string& drawing() {
  static const std::string text = [] {
    // The three metadata blocks repeat in turn. They differ in cut type, and the third writes its
    // numbers as strings. The summary of the whole drawing must report parameter_mode "mixed", or
    // the run is flagged in BM_LaserSummary.
    const char* metadata[] = {
        R"({"cutType":"line","feedRate":1500,"laserPower":80,"passes":1})",
        R"({"cutType":"fill","feedRate":3000,"laserPower":40,"interval":0.1,"fillAngle":45})",
        R"({"cutType":"line","feedRate":"900","laserPower":"100","passes":"2"})",
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> coordinate(0.0, 300.0);
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300mm\" height=\"300mm\">\n<g>\n";
    out.reserve(52u * 1000 * 1000);
    char point[48];
    std::size_t n = 0;
    while (out.size() < 50u * 1000 * 1000) {
      out += "<path d=\"M";
      // Each path gets twelve points before it is closed with Z, which makes the drawing many
      // medium-sized elements, each with one desc.
      for (int i = 0; i < 12; ++i) {
        const int length = std::snprintf(point, sizeof point, " %.3f %.3f", coordinate(rng), coordinate(rng));
        out.append(point, static_cast<std::size_t>(length));
      }
      out += " Z\" stroke=\"#000\"><desc>";
      out += metadata[n++ % 3];
      out += "</desc></path>\n";
    }
    out += "</g>\n</svg>\n";
    return out;
  }();
  return text;
}

void BM_LaserSummary(benchmark::State& state) {
  const std::string& svg = drawing();
  for (auto _ : state) {
    nlohmann::json summary = plintera::driver::summarize_laser_svg(svg);
    if (summary["parameter_mode"] != "mixed") state.SkipWithError("unexpected summary");
    benchmark::DoNotOptimize(summary);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * svg.size()));
}
BENCHMARK(BM_LaserSummary)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_XmlReaderWalk(benchmark::State& state) {
  const std::string& svg = drawing();
  for (auto _ : state) {
    plintera::platform::XmlReader reader(svg);
    std::size_t nodes = 0;
    while (reader.read() == plintera::platform::XmlRead::node) ++nodes;
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * svg.size()));
}
BENCHMARK(BM_XmlReaderWalk)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The console output is printed first. Then the per-iteration time of each benchmark is kept,
  // for Finalize to use.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // GetAdjustedRealTime is in the benchmark's own unit, which is kMillisecond for both
      // benchmarks here. A change of unit would make this conversion to seconds wrong.
      const double seconds = run.GetAdjustedRealTime() / 1e3;  // milliseconds per iteration
      // A prefix match, because a run's reported name can carry suffixes such as the iteration
      // count or real_time.
      if (run.benchmark_name().find("BM_LaserSummary") == 0) summary_s_ = seconds;
      if (run.benchmark_name().find("BM_XmlReaderWalk") == 0) reader_s_ = seconds;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double megabytes = static_cast<double>(drawing().size()) / 1e6;
    if (summary_s_ > 0 && reader_s_ > 0) {
      std::printf("laser summary: %.1f MB/s; bare XML reader: %.1f MB/s; ratio %.2f (goal >= 0.80)\n",
                  megabytes / summary_s_, megabytes / reader_s_, reader_s_ / summary_s_);
      plintera::bench::report_result("laser_summary/speed",
                                     plintera::bench::format("%.1f MB/s, %.2fx the bare reader",
                                                             megabytes / summary_s_, reader_s_ / summary_s_),
                                     ">= 0.80x the bare XML reader", reader_s_ / summary_s_ >= 0.8);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kilobytes on Linux. It is converted to bytes and then to decimal megabytes,
    // to match how the drawing is measured.
    const double peak_mb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
    std::printf("peak RSS: %.1f MB for a %.1f MB drawing (goal: below 2x the drawing)\n", peak_mb, megabytes);
    plintera::bench::report_result(
        "laser_summary/memory",
        plintera::bench::format("peak RSS %.2fx the drawing (%.0f MB)", peak_mb / megabytes, peak_mb),
        "< 2x the drawing", peak_mb < 2.0 * megabytes);
  }

 private:
  // Both stay 0 until a matching run is reported, and the speed report in Finalize is skipped if
  // either is still 0.
  double summary_s_ = 0;
  double reader_s_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Passing the custom reporter is what makes Finalize print and record both results after all
  // runs.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
