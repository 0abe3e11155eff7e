// Arbitrary bytes loaded as a program file by the controller: no crash, no
// hang, no sanitizer report, and the loaded job keeps its guarantees (every
// line Pending except at most one Error that is the last checked, estimates
// that never fall, a remaining time that is never negative).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "controller/cnc_controller.h"
#include "platform/process.h"

namespace {

// The program file of this process, removed when the process exits.
class ProgramFile {
 public:
  ProgramFile()
      : path_((std::filesystem::temp_directory_path() /
               ("fuzz_controller_load_" + std::to_string(plintera::platform::process_id()) + ".nc"))
                  .string()) {}
  ~ProgramFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& ProgramPath() {
  static const ProgramFile file;
  return file.path();
}

CncController& Controller() {
  static CncController controller([] {
    CncController::Options options;
    options.start_io_thread = false;
    return options;
  }());
  return controller;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(ProgramPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  CncController& controller = Controller();
  controller.LoadGCode(ProgramPath());
  const auto queue = controller.GetQueue();
  bool halted = false;
  double last = 0.0;
  for (const auto& line : queue) {
    if (halted) {
      if (line.status != "Pending") std::abort();
      continue;
    }
    if (line.status == "Error") {
      halted = true;
      continue;
    }
    if (line.status != "Pending" || line.command.empty() || line.command.size() >= 127) std::abort();
    for (const char c : line.command) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x7F || (byte < 0x20 && byte != '\t') || c == '?' || c == '!' || c == '~') std::abort();
    }
    if (std::isnan(line.estimated_seconds) || line.estimated_seconds < last) std::abort();
    last = line.estimated_seconds;
  }
  if (!(controller.GetEstimatedRemainingSeconds() >= 0.0)) std::abort();
  return 0;
}
