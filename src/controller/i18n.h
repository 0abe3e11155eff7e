// The message table of the serial controller: keys ("log.*", "diag.*") name
// the controller's messages and turn into English text here. Pure functions
// over constant data; safe on any thread.
#pragma once

#include <cstddef>
#include <string>

class I18n {
 public:
  // The text of `key`, or `key` itself (the same pointer) when the table has
  // no such key. The returned text lives as long as the program.
  static const char* T(const char* key);
  // Number of keys in the table.
  static std::size_t KeyCount();
};

// The text of `key` with its first "%s" (or "%d") replaced by `value`; a text
// without that placeholder gets `value` appended directly.
std::string Tf(const char* key, const std::string& value);
std::string Tf(const char* key, int value);
