// The job summary: the first failed line is tracked as lines fail, so a
// caller polling every few milliseconds during a long job never copies or
// scans the whole queue under the state mutex.
#include "controller/cnc_controller.h"
#include "controller/cnc_controller_impl.h"

void CncController::Impl::NoteLineErrorLocked(std::int32_t index) {
  if (index < 0) return;
  if (first_error_hint < 0 || index < first_error_hint) first_error_hint = index;
}

std::int32_t CncController::Impl::FirstErrorLocked() {
  // Every "Error" mark since the last scan lowered the hint, so a hint whose
  // line is still "Error" is the lowest one. A stale hint (statuses reset or
  // the queue replaced since) costs one scan, after which the hint is exact.
  if (first_error_hint < 0) return -1;
  const auto hint = static_cast<std::size_t>(first_error_hint);
  if (hint < queue.size() && queue.GetStatus(hint) == ProgramLines::Status::kError) return first_error_hint;
  first_error_hint = -1;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (queue.GetStatus(i) == ProgramLines::Status::kError) {
      first_error_hint = static_cast<std::int32_t>(i);
      break;
    }
  }
  return first_error_hint;
}

CncController::JobSummary CncController::GetJobSummary() const {
  std::lock_guard<std::mutex> lock(impl_->state_mutex);
  JobSummary summary;
  summary.queue_size = impl_->queue.size();
  summary.sent_lines = impl_->sent_lines;
  summary.processed_lines = impl_->processed_lines;
  summary.first_error_index = impl_->FirstErrorLocked();
  if (summary.first_error_index >= 0) {
    summary.first_error_reply = impl_->queue.Response(static_cast<std::size_t>(summary.first_error_index));
  }
  return summary;
}

std::int64_t CncController::FindProgramLineWithAnyOf(std::string_view bytes, std::string& text) const {
  std::lock_guard<std::mutex> lock(impl_->state_mutex);
  for (std::size_t i = 0; i < impl_->queue.size(); ++i) {
    const std::string_view line = impl_->queue.Text(i);
    if (line.find_first_of(bytes) == std::string_view::npos) continue;
    text = std::string(line);
    return static_cast<std::int64_t>(i);
  }
  return -1;
}
