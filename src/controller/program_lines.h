// The loaded program's per-line records, kept compact so that a job of a
// million lines costs little more than its text: the kept texts in one
// block, one status byte a line, the cumulative estimate as one array, and a
// reply text only for the few lines whose reply is not exactly "ok" (a failed
// line, a line answered with messages before its "ok"). GCodeCommand records
// are built only when a caller asks for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "controller/gcode_parser.h"

// The kept texts of a loaded program, in one block. A program's texts never
// change once it is loaded, so a shared copy may be read on any thread while
// the controller runs the program (a new load makes a new block).
class ProgramText {
 public:
  std::size_t size() const { return starts_.size() - 1; }
  std::string_view Text(std::size_t index) const {
    return std::string_view(text_).substr(starts_[index], starts_[index + 1] - starts_[index]);
  }
  // A block of `lines`, as a caller that did not load them names them.
  static std::shared_ptr<const ProgramText> Of(const std::vector<std::string>& lines);

 private:
  friend class ProgramLines;
  std::string text_;                      // every kept text, back to back
  std::vector<std::uint64_t> starts_{0};  // line i is [starts_[i], starts_[i + 1])
};

class ProgramLines {
 public:
  enum class Status : std::uint8_t { kPending = 0, kSent = 1, kProcessed = 2, kError = 3 };

  std::size_t size() const { return texts_->size(); }
  bool empty() const { return size() == 0; }
  // No lines, no replies, no estimate.
  void clear();
  // Room for `bytes` of text; the block is filled as lines are appended.
  void ReserveText(std::size_t bytes) { Writable().text_.reserve(bytes); }
  // Room for `lines` records, so that the tables are not moved while they
  // grow (a moved table leaves its old block behind in the heap).
  void ReserveLines(std::size_t lines) {
    Writable().starts_.reserve(lines + 1);
    flags_.reserve(lines);
  }
  // A new last line, "Pending", without reply or estimate.
  void Append(std::string_view text);

  // The kept text of line `index` (valid until the lines change).
  std::string_view Text(std::size_t index) const { return texts_->Text(index); }
  // The texts, shared: they stay as they are for the holder whatever the
  // lines do later.
  std::shared_ptr<const ProgramText> SharedText() const { return texts_; }
  Status GetStatus(std::size_t index) const { return static_cast<Status>(flags_[index] & kStatusMask); }
  void SetStatus(std::size_t index, Status status) {
    flags_[index] =
        static_cast<std::uint8_t>((flags_[index] & ~kStatusMask) | static_cast<std::uint8_t>(status));
  }
  // "Pending", "Sent", "Processed" or "Error".
  static const char* StatusName(Status status);
  // The reply recorded for line `index`; empty when none.
  std::string Response(std::size_t index) const;
  void SetResponse(std::size_t index, const std::string& response);
  // Every line "Pending" and without reply; texts and estimate stay.
  void ResetStatuses();

  // Cumulative estimated seconds up to and including line `index`; 0 before
  // SetEstimates.
  double Estimate(std::size_t index) const { return index < estimates_.size() ? estimates_[index] : 0.0; }
  // One cumulative figure per line (or none).
  void SetEstimates(std::vector<double> estimates) { estimates_ = std::move(estimates); }

  // The record of line `index` as callers see it (line numbers count from 1).
  GCodeCommand Record(std::size_t index) const;
  std::vector<GCodeCommand> Records() const;

 private:
  // Sets every field of `record` but an empty response from line `index`.
  void Fill(std::size_t index, GCodeCommand& record) const;

  static constexpr std::uint8_t kStatusMask = 0x03;
  static constexpr std::uint8_t kRepliedOk = 0x04;  // the reply is exactly "ok"

  // The texts of a shared block are never changed: a change to shared texts
  // goes to a copy of them.
  ProgramText& Writable();

  std::shared_ptr<ProgramText> texts_ = std::make_shared<ProgramText>();
  std::vector<std::uint8_t> flags_;                         // status and kRepliedOk, one byte a line
  std::unordered_map<std::uint32_t, std::string> replies_;  // other non-empty replies
  std::vector<double> estimates_;
};
