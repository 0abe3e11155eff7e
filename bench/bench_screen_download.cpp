// Screen download speed, measured as a whole process (a small harness, not
// Google Benchmark): a 10 MB G-code program through the screen transfer task
// into the fake screen controller on a pseudo-terminal, which paces both
// directions to the line speed (1,500,000 baud: 150,000 bytes/s).
//
//  plain    the file as it is. Goal: >= 90 % of the link byte rate, counting
//           the file's bytes against the wall time of the whole task.
//  deflate  the file as raw deflate. Goal: faster than plain by at least
//           90 % of the compression ratio.
//
// Arguments select scenarios by name; none runs both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/deflate.h"
#include "report.h"
#include "screen_link/screen_transfer.h"
#include "support/fake_screen.h"

namespace {

using Clock = std::chrono::steady_clock;
using plintera::testing::FakeScreen;

constexpr double kLinkBytesPerSecond = 1500000 / 10.0;
constexpr std::size_t kProgramBytes = 10 * 1000 * 1000;

// Moves with three-decimal coordinates: compresses about as well as the
// programs users send.
std::string program() {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> coordinate(0.0, 600.0);
  std::string out;
  out.reserve(kProgramBytes + 64);
  char line[96];
  while (out.size() < kProgramBytes) {
    const int n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z%.3f F1800\n", coordinate(random),
                                coordinate(random), coordinate(random) / 100.0);
    out.append(line, static_cast<std::size_t>(n));
  }
  out.resize(kProgramBytes);
  return out;
}

struct Figures {
  double seconds = 0;
  bool ok = false;
};

Figures transfer(const std::shared_ptr<const std::string>& content, bool compress) {
  FakeScreen fake;
  fake.start_pty();
  Figures f;
  const auto start = Clock::now();
  try {
    plintera::driver::transfer_screen_task(fake.slave_path(), "bench.nc", content, compress, nullptr);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.ok = fake.received_file() == *content && fake.violations().empty();
    if (!f.ok)
      std::printf("  the screen stored something else, or saw %zu violations\n", fake.violations().size());
  } catch (const std::exception& e) {
    std::printf("  transfer failed: %s\n", e.what());
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> wanted(argv + 1, argv + argc);
  const auto run = [&](const char* name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  const auto content = std::make_shared<const std::string>(program());
  const double bytes = static_cast<double>(content->size());
  bool ok = true;
  Figures plain;
  if (run("plain")) {
    plain = transfer(content, false);
    const double share = bytes / plain.seconds / kLinkBytesPerSecond;
    std::printf("%-8s %8.0f bytes  %7.2f s  %8.0f bytes/s  %6.2f %% of the link (goal >= 90 %%: %s)\n",
                "plain", bytes, plain.seconds, bytes / plain.seconds, share * 100.0,
                share >= 0.9 ? "met" : "below");
    if (plain.ok) {
      plintera::bench::report_result("screen_download/plain",
                                     plintera::bench::format("%.2f %% of the link", share * 100.0),
                                     ">= 90 % of the link", share >= 0.9);
    }
    ok = plain.ok && ok;
  }
  if (run("deflate")) {
    const double ratio = bytes / static_cast<double>(plintera::platform::deflate_raw(*content).size());
    const Figures packed = transfer(content, true);
    const double share = bytes / packed.seconds / kLinkBytesPerSecond;
    std::printf("%-8s %8.0f bytes  %7.2f s  %8.0f bytes/s  %6.2f %% of the link in file bytes, ratio %.2f",
                "deflate", bytes, packed.seconds, bytes / packed.seconds, share * 100.0, ratio);
    if (plain.ok) {
      const double speedup = plain.seconds / packed.seconds;
      std::printf("  speed-up %.2f (goal >= %.2f: %s)", speedup, 0.9 * ratio,
                  speedup >= 0.9 * ratio ? "met" : "below");
    }
    std::printf("\n");
    if (plain.ok && packed.ok) {
      const double speedup = plain.seconds / packed.seconds;
      plintera::bench::report_result(
          "screen_download/deflate",
          plintera::bench::format("speed-up %.2f at compression ratio %.2f", speedup, ratio),
          ">= 0.9x the compression ratio", speedup >= 0.9 * ratio);
    }
    ok = packed.ok && ok;
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}
