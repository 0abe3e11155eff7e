// A 100 MiB STL model through the toolpath client against the local fake
// service on loopback: once by direct submission (base64 in the JSON body)
// and once by reservation and upload. Each run is a child process, so its
// peak RSS is its own; the model is moved into the client, never copied by
// the caller, and the goal is a peak below three times the model.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "report.h"
#include "support/source_tree.h"
#include "toolpath/toolpath_service.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using plintera::driver::kToolpathProgress;
using plintera::driver::kToolpathSucceeded;
using plintera::driver::ToolpathRequest;
using plintera::driver::ToolpathService;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kModelBytes = 100 * kMiB;

// A binary STL: 80-byte header, triangle count, then 50 bytes per triangle,
// padded with zero bytes to exactly kModelBytes.
std::string stl_model() {
  std::string model(kModelBytes, '\0');
  std::memcpy(model.data(), "plintera benchmark model", 24);
  const std::uint32_t triangles = (kModelBytes - 84) / 50;
  std::memcpy(model.data() + 80, &triangles, 4);
  for (std::size_t i = 84; i + 50 <= kModelBytes; i += 50) {
    const float v[12] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, static_cast<float>(i % 997)};
    std::memcpy(model.data() + i, v, sizeof v);
  }
  return model;
}

// Runs one job in this (child) process and prints its figures.
int run(const char* name, const std::string& url) {
  ToolpathService service(url, "", "");
  ToolpathRequest request;
  request.id = 1;
  request.kind = "stl";
  request.input = stl_model();
  request.tool_config = R"({"operation":"profile","toolDiameter":3.175})";
  request.file_id = "bench-model.stl";
  const Clock::time_point start = Clock::now();
  if (!service.submit(request)) {
    std::printf("%s: submission refused\n", name);
    return 1;
  }
  while (true) {
    for (const auto& event : service.poll()) {
      if (event.kind == kToolpathProgress) continue;
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
      if (event.kind != kToolpathSucceeded) {
        std::printf("%s: failed: %s\n", name, event.message.c_str());
        return 1;
      }
      std::printf(
          "%-26s wall %.3f s, %.1f MiB/s of model, peak RSS %.1f MiB = %.2fx the model (goal: below 3x)\n",
          name, seconds, static_cast<double>(kModelBytes) / kMiB / seconds, peak_mib,
          peak_mib / (static_cast<double>(kModelBytes) / kMiB));
      const double ratio = peak_mib / (static_cast<double>(kModelBytes) / kMiB);
      plintera::bench::report_result(std::string("toolpath_upload/") + name,
                                     plintera::bench::format("peak RSS %.2fx the model", ratio),
                                     "below 3x the model", ratio < 3.0);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main() {
  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The source tree as the build configured it: the program runs from any folder.
  const std::string script = plintera::testing::source_path("tests/toolpath/fake_toolpath_service.py");
  char* const argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()), nullptr};
  pid_t server = -1;
  if (posix_spawn(&server, argv[0], &actions, nullptr, argv, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  int port = 0;
  if (in == nullptr || std::fscanf(in, "%d", &port) != 1) port = 0;
  if (in != nullptr) std::fclose(in);
  if (port == 0) return 1;

  std::printf("toolpath upload of a %zu MiB STL model over loopback (fake service in Python)\n",
              kModelBytes / kMiB);
  std::fflush(stdout);
  int result = 0;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::pair<const char*, std::string> runs[] = {{"direct submission", base + "/direct"},
                                                      {"reservation + upload", base + "/reserve"}};
  for (const auto& [name, url] : runs) {
    const pid_t child = fork();
    if (child == 0) {
      const int code = run(name, url);
      std::fflush(stdout);
      _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result = 1;
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return result;
}
