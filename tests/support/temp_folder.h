// A fresh, private folder under the system's temporary folder, removed with
// everything in it when the object is destroyed. Not thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace plintera::testing {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Names of the entries directly inside the folder, sorted.
  std::vector<std::string> entries() const;

  // Reads a whole file as bytes; throws std::runtime_error when it cannot.
  static std::string read(const std::filesystem::path& file);
  static void write(const std::filesystem::path& file, const std::string& bytes);

 private:
  std::filesystem::path path_;
};

}  // namespace plintera::testing
