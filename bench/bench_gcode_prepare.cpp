// Throughput of program preparation and of the job fingerprint.
// Goals on this machine: normalisation >= 200 MB/s; the fingerprint at least
// half of OpenSSL's SHA-256 speed on the same buffer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "gcode/fingerprint.h"
#include "gcode/prepared_program.h"

namespace {

// A 50 MB program of short lines, as a carve job of many small moves.
const std::string& short_line_program() {
  static const std::string text = [] {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coordinate(0.0, 300.0);
    std::string out;
    out.reserve(52 * 1024 * 1024);
    char line[64];
    while (out.size() < 50u * 1000 * 1000) {
      const int n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f\n", coordinate(rng), coordinate(rng));
      out.append(line, static_cast<std::size_t>(n));
    }
    return out;
  }();
  return text;
}

const std::string& big_buffer() {
  static const std::string buffer = [] {
    std::string out(256u * 1024 * 1024, '\0');
    std::mt19937_64 rng(11);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const auto v = rng();
      std::memcpy(out.data() + i, &v, 8);
    }
    return out;
  }();
  return buffer;
}

void BM_NormalizeAndValidate(benchmark::State& state) {
  const std::string& text = short_line_program();
  for (auto _ : state) {
    auto program = plintera::driver::normalize_gcode(text, plintera::driver::kGrblReceiveWindow);
    plintera::driver::validate_program(program, plintera::driver::kGrblReceiveWindow);
    benchmark::DoNotOptimize(program.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormalizeAndValidate)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FingerprintJob(benchmark::State& state) {
  const std::string& buffer = big_buffer();
  for (auto _ : state) benchmark::DoNotOptimize(plintera::driver::fingerprint_job(buffer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_FingerprintJob)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

void BM_OpenSslSha256(benchmark::State& state) {
  const std::string& buffer = big_buffer();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(buffer.data(), buffer.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// Prints the fingerprint's speed as a fraction of OpenSSL's on the same buffer.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const double seconds = run.GetAdjustedRealTime() / 1e3;  // milliseconds per iteration
      if (run.benchmark_name().find("BM_FingerprintJob") == 0) fingerprint_ms_ = seconds;
      if (run.benchmark_name().find("BM_OpenSslSha256") == 0) openssl_ms_ = seconds;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (fingerprint_ms_ > 0 && openssl_ms_ > 0) {
      std::printf("fingerprint_job speed / OpenSSL SHA-256 speed: %.2f (goal >= 0.50)\n",
                  openssl_ms_ / fingerprint_ms_);
    }
  }

 private:
  double fingerprint_ms_ = 0;
  double openssl_ms_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
