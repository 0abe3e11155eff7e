// Starts a fake screen controller on a pseudo-terminal and prints the slave
// path to open, for trying screen transfers by hand. Each transfer it stores
// is written to --out when given (whole, before the report) and reported on
// standard error. Runs until Ctrl-C.
//
// With --send FILE it also runs one transfer of FILE into itself, the way the
// driver does, and prints the saved name and the time it took.
//
//   fake_screen [--name SAVED] [--unpaced] [--drop-every N] [--out FILE]
//               [--send FILE [--deflate]]
#include "support/fake_screen.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "screen_link/screen_transfer.h"

namespace {

std::atomic<bool> g_stop{false};

extern "C" void on_signal(int) {
  g_stop = true;
}

int usage() {
  std::cerr << "usage: fake_screen [--name SAVED] [--unpaced] [--drop-every N] [--out FILE]\n"
               "                   [--send FILE [--deflate]]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using plintera::testing::FakeScreen;
  FakeScreen::Options options;
  std::uint64_t drop_every = 0;
  std::string out_path;
  std::string send_path;
  bool deflate = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--name" && has_value) {
      options.saved_name = argv[++i];
    } else if (arg == "--unpaced") {
      options.paced = false;
    } else if (arg == "--drop-every" && has_value) {
      drop_every = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--out" && has_value) {
      out_path = argv[++i];
    } else if (arg == "--send" && has_value) {
      send_path = argv[++i];
    } else if (arg == "--deflate") {
      deflate = true;
    } else {
      return usage();
    }
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  FakeScreen fake(options);
  if (drop_every > 0) {
    fake.on_frame([drop_every](std::uint64_t block, int earlier) {
      return block % drop_every == 0 && earlier == 0 ? FakeScreen::FrameFate::kDrop
                                                     : FakeScreen::FrameFate::kKeep;
    });
  }
  fake.start_pty();
  std::cout << fake.slave_path() << std::endl;

  if (!send_path.empty()) {
    const auto begin = std::chrono::steady_clock::now();
    try {
      const std::string saved =
          plintera::driver::transfer_screen_task(fake.slave_path(), send_path, nullptr, deflate,
                                                 [](int percent) { std::cerr << "\r" << percent << " %"; });
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      std::cerr << "\nsaved as \"" << saved << "\" in " << seconds << " s\n";
    } catch (const std::exception& e) {
      std::cerr << "\ntransfer failed: " << e.what() << "\n";
    }
  }

  std::size_t shown_violations = 0;
  std::uint64_t reported = 0;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto violations = fake.violations();
    for (; shown_violations < violations.size(); ++shown_violations) {
      std::cerr << "violation: " << violations[shown_violations] << "\n";
    }
    if (fake.transfers() != reported) {
      reported = fake.transfers();
      const std::string file = fake.received_file();
      // The file is whole under its name before the report: a reader that
      // waits for the report never sees a part of it.
      if (!out_path.empty()) {
        const std::string partial = out_path + ".part";
        std::ofstream(partial, std::ios::binary) << file;
        std::rename(partial.c_str(), out_path.c_str());
      }
      std::cerr << "stored \"" << fake.received_name() << "\": " << file.size() << " bytes"
                << (fake.compressed() ? " (sent deflated)" : "") << std::endl;
    }
  }
  return 0;
}
