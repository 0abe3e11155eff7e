/*
 * Builds absolute paths under the checkout and build folders, whose paths the build defines as
 * macros for this file.
 */
#include "support/source_tree.h"

#ifndef PLINTERA_SOURCE_DIR
#error "the build passes PLINTERA_SOURCE_DIR and PLINTERA_BINARY_DIR to this file only"
#endif

namespace plintera::testing {

namespace {

std::string joined(std::string_view folder, std::string_view relative) {
  std::string path(folder);
  // A plain '/' join: an empty relative gives the folder with a trailing slash.
  path += '/';
  path += relative;
  return path;
}

}  // namespace

std::string source_path(std::string_view relative) {
  return joined(PLINTERA_SOURCE_DIR, relative);
}

std::string binary_path(std::string_view relative) {
  return joined(PLINTERA_BINARY_DIR, relative);
}

}  // namespace plintera::testing
