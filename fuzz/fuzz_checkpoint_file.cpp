// Arbitrary bytes as the stored checkpoint file, through the loader (depth
// and size limits, the upgrade of files without "recoveryFiles"): no crash,
// no sanitizer report, only exceptions derived from std::exception; a loaded
// checkpoint writes out as text that loads back to the same value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "checkpoint/checkpoint_storage.h"

namespace {

// The file the inputs are written to, removed when the process ends.
struct StorageFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz-checkpoint-" + std::to_string(::getpid()) + ".json");
  ~StorageFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path& storage_file() {
  static const StorageFile file;
  return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plintera::driver;
  if (size > 100000) return 0;
  {
    std::ofstream out(storage_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const nlohmann::json loaded = checkpoint::load_checkpoint(storage_file());
    const std::string text = checkpoint::checkpoint_text(loaded);
    if (checkpoint::parse_checkpoint_text(text) != loaded) std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
