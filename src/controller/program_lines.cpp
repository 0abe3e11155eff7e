/*
 * Keeps per-line state for a loaded program. Texts sit in one ProgramText block shared through
 * shared_ptr and copied before any change while another holder still has it. Each line has a flags
 * byte holding its status and an "ok" bit. Other replies go in a map, and estimates in a separate
 * vector. Record, Records and Fill assemble GCodeCommand values from these stores when asked.
 */
#include "controller/program_lines.h"

#include <algorithm>

void ProgramLines::clear() {
  // Assigning fresh containers gives the memory of a large program back.
  texts_ = std::make_shared<ProgramText>();
  // Swapping in new containers gives the memory back, which clear() alone would not do. Holders of
  // SharedText keep the old block.
  flags_ = std::vector<std::uint8_t>();
  replies_ = std::unordered_map<std::uint32_t, std::string>();
  estimates_ = std::vector<double>();
}

std::shared_ptr<const ProgramText> ProgramText::Of(const std::vector<std::string>& lines) {
  auto block = std::make_shared<ProgramText>();
  for (const std::string& line : lines) {
    block->text_.append(line);
    // starts_ already holds 0, so after lines "G0" and "X1" it is {0, 2, 4}.
    block->starts_.push_back(block->text_.size());
  }
  return block;
}

ProgramText& ProgramLines::Writable() {
  // use_count above 1 means some SharedText holder still sees this block, so the change goes to a
  // copy and their view stays the same.
  if (texts_.use_count() > 1) texts_ = std::make_shared<ProgramText>(*texts_);
  return *texts_;
}

void ProgramLines::Append(std::string_view text) {
  ProgramText& texts = Writable();
  texts.text_.append(text);
  texts.starts_.push_back(texts.text_.size());
  // No estimate is added for the new line; Estimate returns 0 for it until SetEstimates covers it.
  flags_.push_back(static_cast<std::uint8_t>(Status::kPending));
}

const char* ProgramLines::StatusName(Status status) {
  switch (status) {
    case Status::kPending:
      return "Pending";
    case Status::kSent:
      return "Sent";
    case Status::kProcessed:
      return "Processed";
    case Status::kError:
      return "Error";
  }
  // Reached only for a value outside the four enumerators.
  return "Pending";
}

std::string ProgramLines::Response(std::size_t index) const {
  // The "ok" bit wins over the map, which SetResponse keeps free of such lines.
  if ((flags_[index] & kRepliedOk) != 0) return "ok";
  const auto it = replies_.find(static_cast<std::uint32_t>(index));
  return it == replies_.end() ? std::string() : it->second;
}

void ProgramLines::SetResponse(std::size_t index, const std::string& response) {
  const auto key = static_cast<std::uint32_t>(index);
  if (response == "ok") {
    flags_[index] |= kRepliedOk;
    replies_.erase(key);
    return;
  }
  // Any reply other than "ok" clears the bit, so a line's reply lives in only one store.
  flags_[index] &= static_cast<std::uint8_t>(~kRepliedOk);
  if (response.empty()) {
    replies_.erase(key);
  } else {
    replies_[key] = response;
  }
}

void ProgramLines::ResetStatuses() {
  // Writing 0 clears the kRepliedOk bit along with the status.
  std::fill(flags_.begin(), flags_.end(), static_cast<std::uint8_t>(Status::kPending));
  replies_.clear();
}

void ProgramLines::Fill(std::size_t index, GCodeCommand& record) const {
  record.line = static_cast<std::int32_t>(index + 1);
  record.command.assign(Text(index));
  record.status = StatusName(GetStatus(index));
  if ((flags_[index] & kRepliedOk) != 0) {
    record.response = "ok";
  } else if (!replies_.empty()) {
    const auto it = replies_.find(static_cast<std::uint32_t>(index));
    if (it != replies_.end()) record.response = it->second;
  }
  record.estimated_seconds = Estimate(index);
}

GCodeCommand ProgramLines::Record(std::size_t index) const {
  GCodeCommand record;
  Fill(index, record);
  return record;
}

// Callers poll this during a job, under the state mutex: records are built in
// place, without a lookup for the lines that have no reply.
std::vector<GCodeCommand> ProgramLines::Records() const {
  // Records start out with an empty response, which Fill leaves as it is for lines without a
  // reply.
  std::vector<GCodeCommand> records(size());
  for (std::size_t i = 0; i < records.size(); ++i) Fill(i, records[i]);
  return records;
}
