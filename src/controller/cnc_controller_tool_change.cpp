// The controller side of the tool-change gate: the I/O loop asks it before a
// tool-change line is written, and its failure or completion becomes
// controller actions here, each exactly once. All under the state mutex.
#include "controller/cnc_controller_impl.h"
#include "controller/i18n.h"

// Only an idle gate (state 0) captures the prepared line and its job index and logs the wait, once
// per change.
bool CncController::Impl::PrepareToolChangeLocked(const std::string& line, int job_index) {
  // A gate left at state 6 is reset first, so this line starts a new change.
  if (tool_change.state == 6) tool_change.Reset();
  if (tool_change.state == 0) {
    tool_change_line = GCodeParser::PrepareCommand(line);
    tool_change_index = job_index;
    tool_change_completion_logged = false;
    AddLog(I18n::T("log.tool_change_wait"), false, -1);
  }
  // The gate decides from whether sent commands still await replies and from the steady clock.
  return tool_change.BeforeSend(!sent_commands.empty(), SteadyMillis());
}

void CncController::Impl::CheckToolChangeLocked() {
  tool_change.CheckTimeout(SteadyMillis());
  if (tool_change.state == 7 && !tool_change_failure_handled) {
    // A copy, since FailToolChangeLocked passes the text on to tool_change.Fail, which may set
    // tool_change.message itself.
    const std::string message = tool_change.message;
    FailToolChangeLocked(message);
  }
  if (tool_change.state == 6 && !tool_change_completion_logged) {
    tool_change_completion_logged = true;
    AddLog(I18n::T("log.tool_change_complete"), false, -1);
  }
}

void CncController::Impl::FailToolChangeLocked(const std::string& message) {
  if (tool_change_failure_handled) return;
  // The line and index are saved before pending commands are cleared and the gate is failed, then
  // restored, so the status and the error mark still name the failing line.
  const std::string kept_line = tool_change_line;
  const std::int32_t kept_index = tool_change_index;
  ClearPendingCommandsLocked();
  tool_change.Fail(message);
  tool_change_line = kept_line;
  tool_change_index = kept_index;
  tool_change_failure_handled = true;

  job_running = job_paused = job_finishing = false;
  stream_error = true;
  job_completed = false;
  start_after_laser_off = false;
  probe_completed = false;

  if (kept_index >= 0 && kept_index < static_cast<std::int32_t>(queue.size())) {
    queue.SetStatus(static_cast<std::size_t>(kept_index), ProgramLines::Status::kError);
    queue.SetResponse(static_cast<std::size_t>(kept_index), message);
    // Keeps the summary's first-error hint in step with this mark.
    NoteLineErrorLocked(kept_index);
  }
  AddLog(Tf("log.tool_change_failed", message), false, -1);
  // Sends GRBL's realtime feed hold so the machine stops moving.
  SendRealtimeCmdLocked('!');
}

ToolChangeStatus CncController::GetToolChangeStatus() const {
  std::lock_guard<std::mutex> lock(impl_->state_mutex);
  ToolChangeStatus status;
  status.state = impl_->tool_change.state;
  status.command = impl_->tool_change_line;
  status.message = impl_->tool_change.message;
  return status;
}
