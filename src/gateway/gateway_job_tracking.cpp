// The one tracked machining job: its progress, its end events and the end of
// a pending cancel, run by the machine step; and the payload builders and
// the busy test that other facets share.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "checkpoint/checkpoint_service.h"
#include "controller/cnc_controller.h"
#include "controller/grbl_parsers.h"
#include "controller/program_lines.h"
#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;

constexpr std::chrono::nanoseconds kProgressRepeat{999'999'999};
constexpr std::int32_t kDisconnected = 0;
constexpr std::int32_t kConnected = 2;
constexpr const char* kStoredLinesHeld =
    "Machine held in its stored start-up lines, with what they switched on off; a reset would run them "
    "again. Resume runs them to their end with the spindle back on, not the coolant";

std::string executed_type(const Impl::Job& job) {
  return job.executed_file_type.empty() ? job.file_type : job.executed_file_type;
}

// A job the firmware stopped at one of its lines ends with more than the
// bare "error:N": what GRBL means by the code, and which line it refused
// with its text, so that the user can find and mend it. The line is counted
// as the program was sent (blank and comment-only lines left out), which is
// not the file's own count (nor the page's upload's, for a program the
// driver derived from it), and the message says so; its text is read from
// the loaded program's kept texts, without reading the file. The code
// stays the message's first word, followed by " [", so that the firmware
// code is still found in it. Any other failure keeps the machine's text.
std::string refused_line_error(const CncController& native, const std::string& error) {
  const CncController::JobSummary summary = native.GetJobSummary();
  if (summary.first_error_index < 0) return error;
  const std::string& reply = summary.first_error_reply;
  const std::string code = reply.substr(reply.rfind('\n') + 1);
  if (code.rfind("error:", 0) != 0 || error != code) return error;
  std::string text = code;
  if (const std::string_view meaning = GrblLineRules::ErrorMeaning(code); !meaning.empty()) {
    text += " [" + std::string(meaning) + "]";
  }
  const auto index = static_cast<std::size_t>(summary.first_error_index);
  text += " at line " + std::to_string(index + 1) +
          " of the G-code sent (blank and comment-only lines are not sent)";
  const std::shared_ptr<const ProgramText> program = native.GetProgramText();
  if (program && index < program->size()) text += ": " + std::string(program->Text(index));
  return text;
}

}  // namespace

nlohmann::json Impl::job_identity(const Job& job) {
  nlohmann::json identity{{"taskId", job.task_id},
                          {"fileName", job.file_name},
                          {"fileType", job.file_type},
                          {"executedFileType", executed_type(job)},
                          {"source", job.source.empty() ? std::string("upload") : job.source}};
  if (!job.client_ref.empty()) identity["clientRef"] = job.client_ref;
  return identity;
}

nlohmann::json Impl::progress_data(TimePoint) const {
  if (job && !job->running && !job->final_progress.is_null()) return job->final_progress;
  const MachineSnapshot& snapshot = controller.snapshot();
  const CncController* native = controller.native();
  const double elapsed = native != nullptr ? native->GetElapsedSeconds() : 0.0;
  const double remaining = native != nullptr ? native->GetEstimatedRemainingSeconds() : -1.0;
  return progress_payload(job ? &*job : nullptr, snapshot.total, snapshot.acknowledged, elapsed, remaining);
}

nlohmann::json Impl::progress_payload(const Job* job, std::uint64_t total, std::uint64_t done,
                                      double elapsed_seconds, double remaining_seconds) {
  double percent = total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 0.0;
  percent = job && job->completed ? 100.0 : std::min(percent, 99.0);
  // A clock fault must not turn into an undefined conversion: a non-finite
  // or out-of-range elapsed time reads as none.
  const double spent_ms = elapsed_seconds * 1000.0;
  const std::int64_t spent =
      std::isfinite(spent_ms) && std::fabs(spent_ms) < 9.0e18 ? static_cast<std::int64_t>(spent_ms) : 0;
  std::string remaining_time = "--:--:--";
  std::string status = "unavailable";
  if (job && job->completed) {
    remaining_time = "00:00:00";
    status = "complete";
  } else if (job && std::isfinite(remaining_seconds) && remaining_seconds >= 0) {
    const double whole = std::min(std::ceil(remaining_seconds), 9.0e15);
    remaining_time = duration(static_cast<std::int64_t>(whole) * 1000);
    status = "available";
  }
  nlohmann::json data{{"taskId", job ? nlohmann::json(job->task_id) : nlohmann::json(nullptr)},
                      {"name", job ? job->file_name : std::string()},
                      {"total", total},
                      {"sent", done},
                      {"remaining", total > done ? total - done : std::uint64_t{0}},
                      {"progress", percent},
                      {"remainingTime", remaining_time},
                      {"spentTime", duration(spent)},
                      {"timeEstimateStatus", status}};
  if (job) {
    data["executedFileType"] = executed_type(*job);
    if (!job->client_ref.empty()) data["clientRef"] = job->client_ref;
  }
  return data;
}

nlohmann::json Impl::job_failure_event(const Job& job) {
  nlohmann::json data = job_identity(job);
  data["message"] = job.error;
  data["interrupted"] = true;
  add_machine_code(data, job.error);
  return api::response("error", "CARVE_ERROR", "23330007", std::move(data));
}

nlohmann::json Impl::job_success_event(const Job& job) {
  nlohmann::json data = job_identity(job);
  data["success"] = true;
  return api::response("success", "CARVE_SUCCESS", "23300007", std::move(data));
}

void Impl::track_job(TimePoint now) {
  if (!job || !job->running) return;
  const MachineSnapshot& snapshot = controller.snapshot();
  if (snapshot.job == JobState::complete) {
    job->completed = true;
    job->running = false;
    // A resumed job that completes deletes the stored checkpoint, but only
    // while it is still the one the job resumed from and no checkpoint
    // operation runs. A checkpoint that cannot be read or deleted stays for
    // the user to clear, and the owner is told why.
    if (!job->checkpoint.is_null()) {
      clear_resumed_checkpoint(std::exchange(job->checkpoint, nullptr), job->owner);
    }
  } else if (snapshot.job == JobState::stopped || snapshot.job == JobState::failed ||
             snapshot.connection == kDisconnected) {
    job->running = false;
    job->error = snapshot.error.empty() ? std::string("Machining task was interrupted")
                                        : refused_line_error(*controller.native(), snapshot.error);
    publish(job_failure_event(*job), job->owner);
  }
  const nlohmann::json progress = api::response("progress", "CARVE_PROGRESS", "23340001", progress_data(now));
  const std::string text = serialize_message(progress);
  if (!job->running || text != last_progress_text || now - last_progress_at > kProgressRepeat) {
    // While the job runs, each progress replaces the one before and goes out
    // on nearly every tick; a tab that has fallen behind is passed over like
    // for the command echoes, or a busy job would overflow its queue and
    // close it. The progress that ends the job reaches every tab, after its
    // end, even when the same progress went out on the step before.
    publish(progress, job->owner, job->running);
    last_progress_at = now;
    last_progress_text = text;
  }
  if (!job->running) job->final_progress = progress_data(now);
  if (job->completed) publish(job_success_event(*job), job->owner);
}

void Impl::cancel_restart_seen() {
  if (cancel_id) cancel_restart = 1;
}

void Impl::track_cancel(TimePoint now) {
  if (!cancel_id) return;
  const MachineSnapshot& snapshot = controller.snapshot();
  if (snapshot.connection == kDisconnected) {
    finish_cancel(false);
    return;
  }
  // The stop is a soft reset. A reset in motion leaves GRBL in Alarm until
  // "$X", so the cancel ends in Alarm too, but only on a state read after
  // the firmware restarted: the alarm that announces the reset comes before
  // the restart, and a state read in the same step may still be that one.
  const bool restarted = cancel_restart == 2;
  if (cancel_restart == 1) cancel_restart = 2;
  // During the stored start-up lines the stop holds them instead of
  // resetting (a reset would run them again): the machine rests in that
  // hold with its outputs off, and nothing more comes of the cancel. The
  // driver's reads wait behind those lines, so no status counts as fresh
  // before they have run.
  if (snapshot.connection == kConnected && snapshot.status && snapshot.status->state == "Hold:0" &&
      controller.holds_stored_lines()) {
    finish_cancel(true);
    return;
  }
  if (snapshot.connection != kConnected || !controller.fresh_status(now) || !snapshot.status ||
      (snapshot.status->tool_change && *snapshot.status->tool_change)) {
    return;
  }
  const std::string& state = snapshot.status->state;
  // An Idle read before the stop's own bytes took effect (the hold of a
  // stored dwell, a line's reply) shows the machine before the stop.
  if (state == "Idle" && controller.report_precedes_state_change()) return;
  if (state == "Idle" || (restarted && state.substr(0, state.find(':')) == "Alarm")) finish_cancel(true);
}

void Impl::tell_stored_lines_hold() {
  // Whichever stop took the hold (a cancel, a soft reset, the realtime reset,
  // the switch-off of outputs), the pages show HOLD: they hear why.
  // Once per hold: a second stop in it checks the hold again and says
  // nothing new.
  const MachineSnapshot& snapshot = controller.snapshot();
  if (!snapshot.status || snapshot.status->state != "Hold:0") {
    stored_lines_hold_told = false;
    return;
  }
  if (stored_lines_hold_told || owner.empty() || controller.native() == nullptr ||
      !controller.holds_stored_lines()) {
    return;
  }
  stored_lines_hold_told = true;
  publish(api::response("event", "MACHINE_MESSAGE_INFO", "22050010",
                        nlohmann::json{{"message", kStoredLinesHeld}}),
          owner);
}

void Impl::finish_cancel(bool completed) {
  if (!cancel_id) return;
  const MachineSnapshot& snapshot = controller.snapshot();
  const nlohmann::json state = status_data()["state"];
  const bool alarm = state == "ALARM";
  nlohmann::json data{{"cancelId", *cancel_id},
                      {"phase", completed ? "completed" : "failed"},
                      {"operation", "carve.cancel"},
                      {"connectionType", 1},
                      {"terminal", true},
                      {"targetMachineState", "IDLE"},
                      {"machineState", state},
                      {"positionData", position_data()},
                      {"unlockRequired", alarm}};
  if (completed && alarm) data["message"] = "Machine stopped in alarm; unlock it before the next job";
  if (!cancel_task.empty()) data["taskId"] = cancel_task;
  const nlohmann::json envelope =
      completed ? api::response("success", "DEVICE_CONTROL_CARVE_CANCEL", "23300006", std::move(data))
                : api::response("error", "DEVICE_CONTROL_CARVE_CANCEL", "23330006", std::move(data));
  publish(envelope, cancel_user);
  if (job && job->task_id == cancel_task) {
    job->cancel_result = envelope;
    if (!completed) {
      job->error =
          snapshot.error.empty() ? std::string("Cancellation lost machine confirmation") : snapshot.error;
      publish(job_failure_event(*job), job->owner);
    }
  }
  cancel_id.reset();
  cancel_user.clear();
  cancel_task.clear();
  cancel_restart = 0;
}

bool Impl::end_running_job(TimePoint now, const std::string& reason) {
  if (!job || !job->running) return false;
  job->final_progress = progress_data(now);
  job->running = false;
  job->error = reason;
  publish(job_failure_event(*job), job->owner);
  return true;
}

bool Impl::machine_active() const {
  return screen_transfer != nullptr || checkpoint_active() || controller.active() ||
         controller.has_manual_operation() || controller.unlocking() || (job && job->running);
}

bool Impl::work_outlives_owner() const {
  // A resume's move back to the cut is not such work: it moves for its
  // owner, and the job it leads to would start with nobody to watch it.
  // Nor are the driver's own reads after a connect or a reset: GRBL answers
  // them only once its stored start-up lines have run, and a stored dwell
  // would keep a spindle it switched on turning for nobody all that time.
  // The release decides on what GRBL reports (a hold for such a dwell).
  return (checkpoint_active() && !checkpoint_entry_running()) || controller.active() ||
         (job && job->running) || cancel_id.has_value() || controller.unlocking() ||
         machine_controls.configuration_result().state == 1;
}

bool Impl::job_held() const {
  const auto& status = controller.snapshot().status;
  return job && job->running && controller.active() && status && status->state == "Hold:0";
}

bool Impl::job_halted() const {
  const MachineSnapshot& snapshot = controller.snapshot();
  return snapshot.job == JobState::failed && snapshot.status && snapshot.status->state == "Hold:0";
}

bool Impl::held_after_refused_line() const {
  return job_halted() || controller.held_after_refused_line();
}

bool Impl::user_holds_work(const std::string& user_id) const {
  // The record of a job that ended stays until the next carve to be told to
  // its user's pages; it is no work (its cancel, while pending, is).
  if (owner == user_id || (job && job->running && job->owner == user_id) ||
      (cancel_id && cancel_user == user_id))
    return true;
  if (pending_unlock && pending_unlock->user == user_id) return true;
  if (screen_transfer && screen_transfer->user_id == user_id) return true;
  for (const auto& [operation, user] : auxiliary_users) {
    if (user == user_id) return true;
  }
  return false;
}

std::string Impl::duration(std::int64_t milliseconds) {
  const std::int64_t seconds = milliseconds >= 1000 ? milliseconds / 1000 : 0;
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>((seconds / 60) % 60), static_cast<long long>(seconds % 60));
  return text;
}

}  // namespace plintera::driver
