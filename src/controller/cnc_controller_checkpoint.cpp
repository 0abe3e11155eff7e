// The checkpoint capture channel: an exclusive mode in which the controller
// stops its own sending, records every status report and captures the
// replies of one command at a time, so that a checkpoint can be taken from a
// machine at rest. The I/O loop captures; the caller's thread begins, sends,
// reads and ends.
#include "controller/cnc_controller_impl.h"
#include "controller/command_builder.h"
#include "controller/i18n.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// States in which the machine is not at rest the way a capture needs it.
bool BreaksRest(const std::string& status_line) {
  for (const char* prefix : {"<Alarm", "<Hold", "<Door", "<Check", "<Sleep"}) {
    if (StartsWith(status_line, prefix)) return true;
  }
  return false;
}

}  // namespace

void CncController::Impl::CaptureCheckpointStatusLocked(const std::string& line) {
  checkpoint.last_status = line;
  checkpoint.last_status_time = clock.now();
  ++checkpoint.status_sequence;
  if (!checkpoint.active) return;
  if (checkpoint.statuses.size() >= kCheckpointStatusLimit) checkpoint.statuses.pop_front();
  checkpoint.statuses.emplace_back(checkpoint.status_sequence, line);
  if (BreaksRest(line)) checkpoint.interrupted = true;
}

void CncController::Impl::CheckpointLineLocked(const std::string& line) {
  if (!checkpoint.active) return;
  if (StartsWith(line, "ALARM:") || StartsWith(line, "Grbl") || StartsWith(line, "GRBL")) {
    checkpoint.interrupted = true;
  }
}

// Runs before the ordinary handling pops the FIFO entry, so the replies the
// entry collected are still there.
void CncController::Impl::CaptureCheckpointReplyLocked(const std::string& line) {
  checkpoint.replies = sent_commands.empty() ? std::vector<std::string>{} : sent_commands.front().replies;
  checkpoint.replies.push_back(line);
  checkpoint.command_failed = line != "ok";
  checkpoint.command_finished = true;
  checkpoint.command_pending = false;
}

bool CncController::BeginCheckpoint(bool during_job) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.IsConnectedLocked() || s.checkpoint.active || s.stream_error || s.tool_change.IsActive() ||
      (s.state.has_tool_change && s.state.tool_change)) {
    return false;
  }
  if (during_job) {
    if (!s.job_running || s.job_paused) return false;
  } else if (s.job_running || s.job_paused || s.HasPendingCommandsLocked() || !s.IsIdleLocked()) {
    return false;
  }
  CheckpointState& c = s.checkpoint;
  const std::uint64_t sequence = c.status_sequence;
  c = CheckpointState{};
  c.status_sequence = sequence;
  c.stop_generation = s.stop_generation;
  c.active = true;
  c.all_lines_sent = during_job && static_cast<std::size_t>(s.next_line) >= s.queue.size();
  // A job with lines left must not finish behind the capture's back.
  if (during_job && !c.all_lines_sent) s.job_finishing = false;
  // In laser mode GRBL keeps an M3 laser lit at rest in G1, G2 and G3: the
  // capture's queries and raise would leave it burning one spot. A laser
  // mode not known (not read yet on this link, or forgotten by a restore of
  // the settings) may be on. The line goes before anything else the capture
  // writes; with no room for it yet, it goes once the window has room, and
  // the capture waits for it (`nothing_in_flight`).
  if (during_job && !c.all_lines_sent && s.laser_mode != 0) {
    c.beam_off_owed = true;
    s.WriteCheckpointBeamOffLocked();
  }
  return true;
}

void CncController::Impl::WriteCheckpointBeamOffLocked() {
  static const std::string kOff = "M5\n";
  // After a stop the capture writes nothing more: the reset put the laser out.
  if (!checkpoint.active || !checkpoint.beam_off_owed || checkpoint.stop_generation != stop_generation ||
      !IsConnectedLocked() || !WindowAllows(kOff.size()))
    return;
  SentCommand sent;
  sent.text = kOff;
  sent.bytes = static_cast<std::int32_t>(kOff.size());
  try {
    WriteLineLocked(sent);
  } catch (const std::exception& e) {
    HandleSerialFailureLocked(e.what());
    return;
  }
  rx_in_flight += sent.bytes;
  sent_commands.push_back(std::move(sent));
  checkpoint.beam_off_owed = false;
  checkpoint.beam_off_written = true;
  AddLog("M5", true, -1);
}

bool CncController::SendCheckpointCommand(const std::string& line) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  // A realtime or non-ASCII byte would act at once instead of as part of the
  // line, and a line feed inside would split it and break character counting.
  // After a stop the operation that began the mode is over: its next step
  // would undo the stop (a raise, a spindle line, a move back to the cut).
  // Nothing goes before the capture's own beam-off line.
  if (!s.checkpoint.active || !s.IsConnectedLocked() || s.checkpoint.stop_generation != s.stop_generation ||
      !s.sent_commands.empty() || s.checkpoint.beam_off_owed || s.checkpoint.command_pending ||
      line.empty() || line.size() >= static_cast<std::size_t>(kGrblRxWindow) ||
      line.find_first_of("\r\n") != std::string::npos || !CncStreamingPolicy::IsStreamableLine(line)) {
    return false;
  }
  SentCommand sent;
  sent.text = line + "\n";
  sent.bytes = static_cast<std::int32_t>(sent.text.size());
  // A failed or short write may leave part of the line in the firmware's
  // buffer: the link can no longer be trusted, so it is treated as lost.
  try {
    s.WriteLineLocked(sent);
  } catch (const std::exception& e) {
    s.HandleSerialFailureLocked(e.what());
    return false;
  } catch (...) {
    s.HandleSerialFailureLocked(I18n::T("log.serial_write_unknown"));
    return false;
  }
  s.rx_in_flight += sent.bytes;
  s.sent_commands.push_back(std::move(sent));
  s.checkpoint.replies.clear();
  s.checkpoint.command_pending = true;
  s.checkpoint.command_finished = s.checkpoint.command_failed = false;
  s.AddLog(line, true, -1);
  return true;
}

CheckpointChannel CncController::GetCheckpointChannel() const {
  const Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  const CheckpointState& c = s.checkpoint;
  CheckpointChannel out;
  out.active = c.active;
  out.connected = s.IsConnectedLocked();
  out.interrupted = c.interrupted || s.stream_error;
  out.stopped = c.active && c.stop_generation != s.stop_generation;
  out.nothing_in_flight = s.sent_commands.empty() && !c.beam_off_owed;
  out.beam_off_written = c.beam_off_written;
  out.all_lines_sent = c.all_lines_sent;
  out.sent_lines = s.sent_lines;
  out.processed_lines = s.processed_lines;
  out.total_lines = static_cast<std::int32_t>(s.queue.size());
  out.status_sequence = c.status_sequence;
  out.last_status = c.last_status;
  out.statuses.reserve(c.statuses.size());
  for (const auto& [sequence, line] : c.statuses) out.statuses.push_back({sequence, line});
  out.last_status_time = c.last_status_time;
  out.command_finished = c.command_finished;
  out.command_failed = c.command_failed;
  out.replies = c.replies;
  return out;
}

void CncController::EndCheckpoint() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.checkpoint.active) return;
  if (!s.checkpoint.all_lines_sent) {
    s.job_running = s.job_paused = s.job_finishing = s.job_completed = false;
    s.motion_queue.clear();
    // The spindle-off line is the one operation allowed during a capture; it
    // already counts as done (the spindle is reported off), so it stays.
    std::erase_if(s.blocking_queue, [](const std::string& line) {
      return line != CncCommandBuilder::BuildSpindleOffCommand();
    });
  }
  s.checkpoint.active = false;
}
