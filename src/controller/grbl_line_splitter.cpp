/*
 * Cuts the byte stream into lines: Append adds bytes, and each Next call yields at most one event,
 * so callers loop until kNone. The buffer is compacted only once no line feed remains, and
 * discarding_ skips the tail of a dropped partial line.
 */
#include "controller/grbl_line_splitter.h"

GrblLineSplitter::Event GrblLineSplitter::Next(std::string& line) {
  while (true) {
    const std::size_t feed = text_.find('\n', consumed_);
    if (feed == std::string::npos) break;
    const std::size_t start = consumed_;
    consumed_ = feed + 1;
    if (discarding_) {
      discarding_ = false;
      continue;
    }
    std::size_t length = feed - start;
    if (length > 0 && text_[feed - 1] == '\r') --length;
    if (length == 0) continue;
    if (length > kMaxLine) return Event::kDropped;
    line.assign(text_, start, length);
    return Event::kLine;
  }
  text_.erase(0, consumed_);
  consumed_ = 0;
  if (discarding_) {
    text_.clear();
  } else if (text_.size() > kMaxLine) {
    text_.clear();
    discarding_ = true;
    return Event::kDropped;
  }
  return Event::kNone;
}

void GrblLineSplitter::Clear() {
  text_.clear();
  consumed_ = 0;
  discarding_ = false;
}
