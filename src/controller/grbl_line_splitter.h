// Splits the bytes received from GRBL into lines. A line ends at a line feed;
// one carriage return before it is dropped; empty lines are skipped. A line
// longer than kMaxLine bytes (finished or not) is dropped whole and reported
// once, so a link that never sends a line feed cannot grow the buffer beyond
// kMaxLine. Not thread-safe; the controller's I/O loop owns one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class GrblLineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 4096;

  enum class Event {
    kNone,     // no complete line buffered
    kLine,     // `line` holds the next line
    kDropped,  // an over-long line was dropped
  };

  void Append(std::string_view bytes) { text_.append(bytes); }
  Event Next(std::string& line);
  // Forgets everything buffered, including a line being dropped.
  void Clear();
  std::size_t Buffered() const { return text_.size() - consumed_; }

 private:
  std::string text_;
  std::size_t consumed_ = 0;
  bool discarding_ = false;  // inside a dropped line, until its line feed
};
