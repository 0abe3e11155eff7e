// A 100 MiB G-code file through GcodeArtifactPublisher to the local fake
// upload endpoint over plain HTTP on loopback: the snapshot copy, the
// SHA-256, the multipart body and the transfer. The upload runs in a child
// process, so its peak RSS is its own; the goal is a peak of at most three
// times the file.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "report.h"
#include "screen_link/gcode_artifact_publisher.h"
#include "support/source_tree.h"

// Passed to posix_spawn, so the Python endpoint inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kFileBytes = 100 * kMiB;

// Writes kFileBytes of G-code lines in pieces, so the parent stays small.
void write_gcode(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::string piece;
  // Builds one piece of repeated lines a little over 1 MiB, then cuts it to exactly 1 MiB. The
  // last line may be cut short, and 100 writes of the piece make exactly kFileBytes.
  for (int i = 0; piece.size() < kMiB; ++i) piece += "G1 X" + std::to_string(i % 1000) + ".125 Y42.5 F1200\n";
  piece.resize(kMiB);
  for (std::size_t written = 0; written < kFileBytes; written += kMiB) out.write(piece.data(), kMiB);
}

// Runs in the forked child, so the peak RSS that getrusage reports below belongs to the upload
// alone.
int run(const std::string& url, const fs::path& file) {
  plintera::driver::GcodeArtifactPublisher publisher(url);
  plintera::driver::GcodeArtifactRequest request;
  request.id = 1;
  request.token = "bench-token";
  request.device_id = "bench-device";
  request.job_id = "bench-job";
  request.files.push_back({file, "gcode", plintera::driver::retain_task_file(file)});
  const Clock::time_point start = Clock::now();
  // A refused submission ends the child with status 1, and main passes that on as its own result.
  if (!publisher.submit(std::move(request))) {
    std::printf("submission refused\n");
    return 1;
  }
  // Polls every 5 ms. The first event ends the run, and the time and peak RSS are taken when that
  // event arrives.
  for (;;) {
    for (const auto& event : publisher.poll()) {
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      // On Linux ru_maxrss is in kilobytes. Example: 250,000 KB is 244.1 MiB, which is 2.44x a 100
      // MiB file and meets the goal.
      const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
      const double file_mib = static_cast<double>(kFileBytes) / kMiB;
      if (!event.success) {
        std::printf("upload failed: %s\n", event.error.c_str());
        return 1;
      }
      std::printf(
          "gcode upload: wall %.3f s, %.1f MiB/s of G-code, peak RSS %.1f MiB = %.2fx the file "
          "(goal: at most 3x)\n",
          seconds, file_mib / seconds, peak_mib, peak_mib / file_mib);
      plintera::bench::report_result(
          "gcode_upload",
          plintera::bench::format("peak RSS %.2fx the file (%.0f MiB), %.1f MiB/s", peak_mib / file_mib,
                                  peak_mib, file_mib / seconds),
          "<= 3x the file", peak_mib <= 3.0 * file_mib);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main() {
  // The process id in the folder name keeps parallel runs from sharing a folder.
  const fs::path folder = fs::temp_directory_path() / ("plintera-bench-upload-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path file = folder / "bench.nc";
  write_gcode(file);

  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server's stdout becomes the write end of the pipe, and the child closes the read end, so
  // this process can read what the server prints.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string script = plintera::testing::source_path("tests/screen_link/gcode_upload_endpoint.py");
  const std::string capture = folder.string();
  char* const argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(capture.c_str()), nullptr};
  pid_t server = -1;
  if (posix_spawn(&server, argv[0], &actions, nullptr, argv, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its own write end, so that fscanf sees end of file if the server exits
  // without printing.
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  int port = 0;
  // The first integer the server prints is taken as its port. A failed read leaves port at 0,
  // which skips the upload but still stops the server.
  if (in == nullptr || std::fscanf(in, "%d", &port) != 1) port = 0;
  if (in != nullptr) std::fclose(in);

  int result = 1;
  if (port != 0) {
    std::printf(
        "G-code upload of a %zu MiB file through the publisher over loopback HTTP (fake endpoint in "
        "Python)\n",
        kFileBytes / kMiB);
    // Flushed before fork, so the child does not inherit the header in its buffer and print it a
    // second time.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      const int code = run("http://127.0.0.1:" + std::to_string(port) + "/sink", file);
      std::fflush(stdout);
      // _exit skips the parent's exit handlers and static destructors in the child, which is why
      // stdout is flushed by hand first.
      _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal counts as a failure (1), the same as a non-zero exit.
    result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing, so main still returns the
  // upload's result.
  fs::remove_all(folder, ignored);
  return result;
}
