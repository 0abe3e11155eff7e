// Program entry. The console actions and serve mode arrive with their
// subsystems; until then the program answers --version and --help only.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "platform/http_client.h"
#include "platform/process.h"

namespace {

constexpr std::string_view kVersionText = "plintera-driver " PLINTERA_VERSION;

void print_help() {
  std::puts("Usage: plintera-driver [--help | -h] [--version]");
  std::puts("");
  std::puts("  --help, -h   Show this help.");
  std::puts("  --version    Show the driver version.");
  std::puts("");
  std::puts("Serve mode and the machine actions are not available in this build yet.");
}

}  // namespace

int main(int argc, char** argv) {
  plintera::platform::ignore_sigpipe();
  plintera::platform::init_http();
  if (argc == 2) {
    const std::string_view arg = argv[1];
    if (arg == "--version") {
      std::printf("%.*s\n", static_cast<int>(kVersionText.size()), kVersionText.data());
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      print_help();
      return 0;
    }
  }
  std::fputs("This action is not available in this build yet.\nRun --help for usage.\n", stderr);
  return 2;
}
