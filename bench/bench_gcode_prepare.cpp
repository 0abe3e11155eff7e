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
#include "peak_rss.h"

namespace {

// A 50 MB program of short lines, as a carve job of many small moves.
const std::string& short_line_program() {
  // Built once, on the first call, as a function-local static, and kept for the whole process, so
  // every iteration of the benchmark reads the same 50 MB text and building it is never timed.
  static const std::string text = [] {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coordinate(0.0, 300.0);
    std::string out;
    // 52 MiB is more than the 50,000,000-byte target plus one last line (at most 21 bytes, as in
    // "G1 X300.000 Y300.000\n"), so the appends never reallocate.
    out.reserve(52 * 1024 * 1024);
    char line[64];
    while (out.size() < 50u * 1000 * 1000) {
      // snprintf returns the number of characters it wrote, so the line is appended without its
      // terminating zero.
      const int n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f\n", coordinate(rng), coordinate(rng));
      out.append(line, static_cast<std::size_t>(n));
    }
    return out;
  }();
  return text;
}

const std::string& big_buffer() {
  static const std::string buffer = [] {
    // 256 MiB is a multiple of 8, so the loop below fills every byte with pseudo-random data and
    // leaves none of the zero fill.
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
    // Normalisation and validation are timed together. The rate counts the input text's bytes, not
    // the size of the normalised program.
    auto program = plintera::driver::normalize_gcode(text, plintera::driver::kGrblReceiveWindow);
    plintera::driver::validate_program(program, plintera::driver::kGrblReceiveWindow);
    benchmark::DoNotOptimize(program.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormalizeAndValidate)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FingerprintJob(benchmark::State& state) {
  const std::string& buffer = big_buffer();
  // Four fixed iterations each hash the full 256 MiB buffer, the same bytes that BM_OpenSslSha256
  // hashes.
  for (auto _ : state) benchmark::DoNotOptimize(plintera::driver::fingerprint_job(buffer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_FingerprintJob)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

void BM_OpenSslSha256(benchmark::State& state) {
  const std::string& buffer = big_buffer();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    // A one-shot EVP_Digest call hashes the whole buffer and writes the digest's size to length.
    EVP_Digest(buffer.data(), buffer.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return plintera::bench::run_benchmarks_and_report(
      argc, argv, [](const plintera::bench::KeepingReporter& runs) {
        using plintera::bench::format;
        using plintera::bench::report_result;
        // A negative value skips this report, as with each counter read below.
        const double normalize = runs.counter("BM_NormalizeAndValidate", "bytes_per_second");
        if (normalize >= 0) {
          report_result("gcode_prepare/normalise + validate", format("%.0f MB/s", normalize / 1e6),
                        ">= 200 MB/s", normalize >= 200e6);
        }
        // The fingerprint's speed as a fraction of OpenSSL's on the same buffer.
        const double fingerprint = runs.counter("BM_FingerprintJob", "bytes_per_second");
        const double openssl = runs.counter("BM_OpenSslSha256", "bytes_per_second");
        // Both rates must be positive before dividing. Example: a fingerprint at 300 MB/s against
        // OpenSSL at 500 MB/s gives 0.60, which meets the goal.
        if (fingerprint > 0 && openssl > 0) {
          report_result("gcode_prepare/fingerprint", format("%.2f x OpenSSL SHA-256", fingerprint / openssl),
                        ">= 0.50 x OpenSSL SHA-256", fingerprint / openssl >= 0.5);
        }
      });
}
