// Fuzz input as program lines: split at every line feed; a last line without
// one is kept when `keep_empty_tail` or when it is not empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<std::string> program_lines(const std::uint8_t* data, std::size_t size,
                                              bool keep_empty_tail) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(data[i]);
    }
  }
  if (keep_empty_tail || !line.empty()) lines.push_back(line);
  return lines;
}
