// The controller's in-memory log: the newest 1,000 entries, numbered from 1
// without reuse. Not thread-safe: the controller guards it with its state
// mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct ControllerLogEntry {
  std::uint64_t sequence = 0;  // 1 for a controller's first entry, then +1
  std::string text;            // "[HH:MM:SS] " local time, ">> " or "<< ", message
  std::int32_t line = -1;      // index of the program line sent, else -1
};

class ControllerLog {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // Appends one entry: `sent` marks a line written to the machine (">> "),
  // anything else is "<< ". Drops the oldest entry beyond kCapacity.
  void Add(const std::string& message, bool sent, int line);

  std::vector<ControllerLogEntry> Entries() const { return {entries_.begin(), entries_.end()}; }
  std::uint64_t LastSequence() const { return last_sequence_; }

  // "[HH:MM:SS] " of the local time now.
  static std::string Stamp();

 private:
  std::deque<ControllerLogEntry> entries_;
  std::uint64_t last_sequence_ = 0;
};
