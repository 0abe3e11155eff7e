/*
 * Creates a unique folder with mkdtemp, lists it, reads and writes whole files, and removes the
 * folder with its contents on destruction.
 */
#include "support/temp_folder.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace plintera::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "plintera-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern holds the created path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("Cannot create test folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Giving the owner full rights on the folder first lets removal go ahead after a test took them
  // away; errors are swallowed so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::entries() const {
  std::vector<std::string> names;
  // Throws std::filesystem::filesystem_error if the folder cannot be opened; sorting makes the
  // result independent of directory order.
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string TempFolder::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void TempFolder::write(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check after the write catches both a file that could not be opened and a failed write; an
  // existing file is truncated first.
  if (!out) throw std::runtime_error("Cannot write " + file.string());
}

}  // namespace plintera::testing
