// Program jobs and realtime control: loading a program, starting, pausing,
// resuming and stopping a job, and the gated realtime bytes. The I/O loop
// does the streaming; these operations set the flags it obeys.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "controller/cnc_controller_impl.h"
#include "controller/gcode_preview.h"
#include "controller/gcode_words.h"
#include "controller/i18n.h"

// A program read, checked and estimated off the state mutex, ready to be
// swapped into the controller.
struct CncController::ReadProgram {
  bool opened = false;
  ProgramLines lines;
  GCodeParseResult bounds;        // without commands
  std::int32_t error_index = -1;  // first line that can never be sent, or -1
  std::int32_t first_over_line_buffer = -1;
  double total_seconds = 0.0;
};

namespace {

// Response of a program line that holds a byte the firmware would act on as
// a realtime command ('?', '!', '~', 0x18, 0x80 and above) or another byte
// outside printable ASCII: sent, it would act at once instead of in order.
constexpr const char* kUnsendableLine = "Command contains a realtime or non-ASCII byte.";

using LoadedProgram = CncController::ReadProgram;

// The line feeds of the file at `path`, read on a stream of its own.
std::size_t CountLineFeeds(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  std::size_t count = 0;
  char block[65536];
  while (input.read(block, sizeof block) || input.gcount() > 0) {
    count += static_cast<std::size_t>(std::count(block, block + input.gcount(), '\n'));
  }
  return count;
}

// The window check in program order: the first line that can never be sent
// stops the load without an estimate.
LoadedProgram ReadProgramFile(const std::string& path) {
  LoadedProgram program;
  std::ifstream input(path, std::ios::binary);
  if (!input.is_open()) return program;
  program.opened = true;
  // The kept text is never longer than the file; reserved pages that stay
  // unused are never touched.
  std::error_code error;
  const auto file_bytes = std::filesystem::file_size(path, error);
  // A regular file is read once more beforehand for its line count: no more
  // lines are kept than it has line feeds, plus one. A pipe is read only once.
  if (!error) {
    program.lines.ReserveText(static_cast<std::size_t>(file_bytes));
    program.lines.ReserveLines(CountLineFeeds(path) + 1);
  }
  program.bounds =
      GCodeParser::ParseLines(input, true, true, [&](std::string_view line) { program.lines.Append(line); });
  std::string text;
  for (std::size_t i = 0; i < program.lines.size(); ++i) {
    text.assign(program.lines.Text(i));
    if (CncController::Impl::UnsendableProgramLineReason(text) != nullptr) {
      program.error_index = static_cast<std::int32_t>(i);
      return program;
    }
    if (program.first_over_line_buffer < 0 &&
        GrblLineRules::KeptCharacters(text) > GrblLineRules::kMaxKeptCharacters) {
      program.first_over_line_buffer = static_cast<std::int32_t>(i);
    }
  }
  program.total_seconds = EstimateProgramSeconds(program.lines);
  return program;
}

}  // namespace

const char* CncController::Impl::UnsendableProgramLineReason(const std::string& command) {
  if (command.size() >= static_cast<std::size_t>(kGrblRxWindow)) return I18n::T("log.command_too_long");
  if (!CncStreamingPolicy::IsStreamableLine(command)) return kUnsendableLine;
  return nullptr;
}

bool CncController::Impl::FirmwareLineBufferKnownLocked() const {
  return capabilities.version_major == 1 && capabilities.version_minor == 1;
}

std::int32_t CncController::Impl::LineOverFirmwareBufferLocked(std::int32_t first_line) const {
  if (!FirmwareLineBufferKnownLocked() || first_over_line_buffer < 0) return -1;
  if (first_over_line_buffer >= first_line) return first_over_line_buffer;
  // A start part-way through the program: only the lines it sends count.
  for (auto i = static_cast<std::size_t>(std::max(first_line, 0)); i < queue.size(); ++i) {
    if (GrblLineRules::KeptCharacters(queue.Text(i)) > GrblLineRules::kMaxKeptCharacters)
      return static_cast<std::int32_t>(i);
  }
  return -1;
}

const char* CncController::Impl::ProgramLineRefusalLocked(const std::string& command) const {
  if (const char* reason = UnsendableProgramLineReason(command)) return reason;
  // The load found every line over the buffer: a program without one is
  // not counted again line by line as it streams.
  if (FirmwareLineBufferKnownLocked() && first_over_line_buffer >= 0 &&
      GrblLineRules::KeptCharacters(command) > GrblLineRules::kMaxKeptCharacters) {
    return I18n::T("log.command_over_line_buffer");
  }
  return nullptr;
}

void CncController::Impl::HaltOnUnsendableLineLocked(std::int32_t index, const char* reason) {
  queue.SetStatus(static_cast<std::size_t>(index), ProgramLines::Status::kError);
  queue.SetResponse(static_cast<std::size_t>(index), reason);
  NoteLineErrorLocked(index);
  job_running = job_paused = job_finishing = false;
  stream_error = true;
  char text[512];
  std::snprintf(text, sizeof text, I18n::T("log.stream_error_line"), index + 1, reason);
  AddLog(text, false, -1);
}

bool CncController::Impl::LoadRefusedLocked() const {
  return checkpoint.active || job_running || job_paused || HasPendingCommandsLocked() ||
         !CanLoadGCodeLocked();
}

// The queue is built without the state mutex so that the I/O thread never
// waits for a large file; the conditions are checked again before the swap.
void CncController::LoadGCode(const std::string& path) {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    if (s.LoadRefusedLocked()) {
      s.AddLog(I18n::T("log.load_skipped"), false, -1);
      return;
    }
  }
  LoadGCode(path, ReadGCode(path));
}

std::shared_ptr<CncController::ReadProgram> CncController::ReadGCode(const std::string& path) {
  return std::make_shared<ReadProgram>(ReadProgramFile(path));
}

std::int32_t CncController::HaltingLine(const ReadProgram& program) {
  return program.error_index >= 0 ? program.error_index : program.first_over_line_buffer;
}

void CncController::LoadGCode(const std::string& path, std::shared_ptr<ReadProgram> read) {
  Impl& s = *impl_;
  LoadedProgram& program = *read;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (s.LoadRefusedLocked()) {
    s.AddLog(I18n::T("log.load_skipped"), false, -1);
    return;
  }
  s.queue.clear();
  s.next_line = 0;
  s.ClearPendingCommandsLocked();
  s.has_bounds = false;
  s.frame_state = 0;
  s.frame_pending = 0;
  s.frame_all_acknowledged = false;
  s.sent_lines = s.processed_lines = 0;
  s.elapsed_seconds = s.completion_seconds = 0.0;
  s.job_running = s.job_paused = s.job_finishing = false;
  s.program_end_sent = s.stream_error = s.job_completed = s.refused_line_hold = false;
  s.min_x = 999999.0f;
  s.max_x = -999999.0f;
  s.min_y = 999999.0f;
  s.max_y = -999999.0f;
  // An early stop leaves no estimate: a stale one would describe another program.
  s.total_estimated_seconds = 0.0;
  s.first_over_line_buffer = -1;
  if (!program.opened) {
    s.AddLog(Tf("log.open_file_failed", path), false, -1);
    return;
  }
  s.queue = std::move(program.lines);
  if (program.error_index >= 0) {
    s.HaltOnUnsendableLineLocked(
        program.error_index, Impl::UnsendableProgramLineReason(
                                 std::string(s.queue.Text(static_cast<std::size_t>(program.error_index)))));
    return;
  }
  // A firmware that already told its line buffer refuses the program here,
  // before anything of it moves the machine; otherwise the start does.
  s.first_over_line_buffer = program.first_over_line_buffer;
  if (const std::int32_t index = s.LineOverFirmwareBufferLocked(0); index >= 0) {
    s.HaltOnUnsendableLineLocked(index, I18n::T("log.command_over_line_buffer"));
    return;
  }
  s.has_bounds = program.bounds.has_bounds;
  s.min_x = program.bounds.min_x;
  s.max_x = program.bounds.max_x;
  s.min_y = program.bounds.min_y;
  s.max_y = program.bounds.max_y;
  s.total_estimated_seconds = program.total_seconds;
}

void CncController::StartJob(std::optional<std::uint64_t> begun_under) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (s.checkpoint.active) return;
  const char* refusal = nullptr;
  if (!s.IsConnectedLocked()) {
    refusal = "log.start_not_connected";
  } else if (begun_under && *begun_under != s.stop_generation) {
    refusal = "log.start_stopped";
  } else if (s.queue.empty()) {
    refusal = "log.start_no_gcode";
  } else if (s.stream_error) {
    refusal = "log.start_stream_error";
  } else if (s.job_running) {
    refusal = "log.start_already_running";
  } else if (s.job_paused) {
    refusal = "log.start_paused";
  } else if (s.HasPendingCommandsLocked()) {
    refusal = "log.start_waiting_response";
  }
  if (refusal != nullptr) {
    s.AddLog(I18n::T(refusal), false, -1);
    return;
  }
  if (!s.IsIdleLocked()) {
    s.AddLog(Tf("log.start_not_idle", s.state.status), false, -1);
    return;
  }
  // A line the firmware's line buffer cannot take halts the program here,
  // before the laser-off line or any program line goes out.
  if (const std::int32_t index = s.LineOverFirmwareBufferLocked(0); index >= 0) {
    s.HaltOnUnsendableLineLocked(index, I18n::T("log.command_over_line_buffer"));
    s.AddLog(I18n::T("log.start_stream_error"), false, -1);
    return;
  }
  if (s.laser_on) {
    // The job starts when the laser-off line is answered with the machine Idle.
    s.start_after_laser_off = true;
    s.QueueBlockingCommandLocked("M5\n");
    return;
  }
  s.BeginJobLocked();
}

bool CncController::StartJobAtLine(int line, std::optional<std::uint64_t> begun_under,
                                   const MotionRestatement& restated) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (s.checkpoint.active || !s.IsConnectedLocked() || (begun_under && *begun_under != s.stop_generation) ||
      s.stream_error || s.job_running || s.job_paused || s.queue.empty() || s.HasPendingCommandsLocked() ||
      !s.IsIdleLocked() || line < 0 || static_cast<std::size_t>(line) >= s.queue.size()) {
    return false;
  }
  if (restated.index >= 0) {
    if (restated.index < line || static_cast<std::size_t>(restated.index) >= s.queue.size() ||
        (restated.motion != "G1" && restated.motion != "G2" && restated.motion != "G3")) {
      return false;
    }
    // The restated line must be one GRBL takes whole, as every loaded line
    // is checked at the load.
    const std::string text =
        restated.motion + " " + std::string(s.queue.Text(static_cast<std::size_t>(restated.index)));
    if (Impl::UnsendableProgramLineReason(text) != nullptr ||
        GrblLineRules::KeptCharacters(text) > GrblLineRules::kMaxKeptCharacters) {
      return false;
    }
  }
  if (!s.BeginJobLocked(line)) return false;
  s.restated = restated;
  s.next_line = s.sent_lines = s.processed_lines = line;
  for (int i = 0; i < line; ++i)
    s.queue.SetStatus(static_cast<std::size_t>(i), ProgramLines::Status::kProcessed);
  return true;
}

bool CncController::ConsumeJobCompletion(double& seconds) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.job_completed) return false;
  seconds = s.completion_seconds;
  s.job_completed = false;
  return true;
}

void CncController::PauseJob() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.CanPauseJobLocked()) {
    s.AddLog(I18n::T("log.pause_not_running"), false, -1);
    return;
  }
  if (s.tool_change.IsAwaitingCompletion()) {
    s.FailToolChangeLocked("Tool change was interrupted by feed hold");
    return;
  }
  if (s.OnlyAJogMayMoveLocked()) {
    // GRBL ends a jog on a feed hold as on the jog cancel, but a hold that
    // arrives once the jog has ended holds the idle machine, which then
    // reads no line until a cycle start; the jog cancel is ignored there.
    // So is a jog the reports do not show yet: it may run or have ended.
    s.CancelJogLocked();
    return;
  }
  if (!s.SendRealtimeCmdLocked('!')) return;
  if (s.job_running) {
    s.job_running = false;
    s.job_paused = true;
  }
  s.MarkHoldLocked();
}

void CncController::Impl::MarkHoldLocked() {
  state.status = "Hold";
  hold_marked_through = state_change_shown_after;
}

void CncController::ResumeJob() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  s.ResumeJobLocked();
}

bool CncController::Impl::ResumeJobLocked() {
  if (!CanResumeJobLocked()) {
    AddLog(I18n::T("log.resume_not_hold"), false, -1);
    return false;
  }
  if (job_paused && IsIdleLocked()) {
    // The machine stopped between lines: streaming simply goes on.
    job_running = true;
    job_paused = false;
    WakeIoLocked();
    return true;
  }
  if (!SendRealtimeCmdLocked('~')) return false;
  if (job_paused) {
    job_running = true;
    job_paused = false;
    WakeIoLocked();
  }
  state.status = "Run";
  return true;
}

void CncController::Impl::ResetMachineLocked(const char* probe_key, int undo_resets) {
  // Writing the byte counted the stop and dropped what was queued.
  if (!SendRealtimeCmdLocked(0x18)) return;
  FailZProbeLocked(I18n::T(probe_key));
  if (frame_state == 1) frame_state = 3;
  frame_pending = 0;
  frame_all_acknowledged = false;
  job_running = job_paused = job_finishing = false;
  program_end_sent = stream_error = job_completed = false;
  laser_on = spindle_on = start_after_laser_off = config_read_pending = false;
  ForgetEffectsLocked();
  released_stored_hold.reset();
  // The undo follows what the restart runs; a check of the owner's own
  // hold has nothing left to hold.
  if (!releasing.load()) release_check = ReleaseCheck{};
  FailConfigurationLocked(I18n::T("log.config_export_reset"));
  // The firmware restarts and prints its banner.
  state.status = "Connecting";
  restart_pending = true;
  // The restarted firmware runs its start-up lines: what they do is undone.
  ArmStartupUndoLocked(undo_resets);
}

void CncController::StopJob() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.CanStopJobLocked()) {
    s.AddLog(I18n::T("log.stop_no_job"), false, -1);
    return;
  }
  if (s.StopStoredLinesLocked()) return;
  // A stop while the undo follows the stored lines runs them again with its
  // reset: the owner's stop still holds their dwell.
  const bool undoing = s.startup_undo.phase != Impl::StartupUndo::Phase::kNone;
  s.ResetMachineLocked("log.probe_cancelled");
  if (undoing && s.startup_undo.phase != Impl::StartupUndo::Phase::kNone) s.startup_undo.stop_asked = true;
}

void CncController::SoftReset() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.CanSoftResetLocked() || s.StoredLinesHoldTakesResetLocked()) return;
  s.ResetMachineLocked("log.probe_cancelled_reset");
}

void CncController::JogCancel() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.IsConnectedLocked()) return;
  s.CancelJogLocked();
}

bool CncController::Impl::CancelJogLocked() {
  // A jog line still waiting for the I/O loop would be written after the
  // cancel byte and start a jog that nothing cancels any more.
  std::erase_if(motion_queue, [](const std::string& line) { return line.starts_with("$J="); });
  // GRBL takes a jog cancel only while it jogs, and empties its planner,
  // not its receive buffer: a jog line written but not read yet starts
  // after the cancel (or the cancel came first and GRBL dropped it), and its
  // "ok" follows the start. Each such line is cancelled again when its "ok"
  // arrives (AnswerOldestLocked).
  for (SentCommand& sent : sent_commands) {
    if (GrblBlock::Read(sent.text).kind() == GrblLineKind::kJog) sent.jog_cancelled = true;
  }
  return SendRealtimeCmdLocked(0x85);
}

bool CncController::SendRealtimeCmd(unsigned char byte) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  // A released machine's port is the start-up lines' undo's alone.
  if (s.releasing.load()) return false;
  if (byte == 0x18) {
    if (!s.CanSoftResetLocked()) return false;
    if (!s.StoredLinesHoldTakesResetLocked()) s.ResetMachineLocked("log.probe_cancelled_reset");
    return true;
  }
  if (byte == '!' && s.tool_change.IsAwaitingCompletion()) {
    // The hold ends the tool change the gate waits for: nothing to write.
    s.FailToolChangeLocked("Tool change was interrupted by feed hold");
    return true;
  }
  // A jog is cancelled one way, whichever byte asks: PauseJob's rule for a
  // hold, and the lines GRBL has not read yet (CancelJogLocked).
  if (byte == 0x85 || (byte == '!' && s.OnlyAJogMayMoveLocked())) {
    if (!s.IsConnectedLocked()) return false;
    return s.CancelJogLocked();
  }
  if (byte == '!' && s.HomingMayRunLocked()) {
    // GRBL reads no hold during its homing cycle and drops the byte when
    // the cycle ends; a hold that overtook a refused "$H" would hold the
    // idle machine. A reset stops the cycle.
    s.AddLog(I18n::T("log.hold_homing"), false, -1);
    return false;
  }
  if (byte == '~' && (s.stream_error || s.ToolChangeBlocksResumeLocked())) {
    s.AddLog(I18n::T("log.tool_change_resume_blocked"), false, -1);
    return false;
  }
  // The cycle start of a job the driver paused is that job's resume: GRBL
  // would run what it holds while the driver kept the rest of the program
  // back. The capture channel keeps the job paused while it owns the
  // machine; its own cycle starts go out as written.
  if (byte == '~' && s.job_paused && !s.checkpoint.active) return s.ResumeJobLocked();
  // Override bytes of a firmware that does not know them would be taken as
  // something else, so they go out only once support is confirmed.
  const bool feed_override = byte >= 0x90 && byte <= 0x94;
  const bool spindle_override = byte >= 0x99 && byte <= 0x9E;
  if ((feed_override && s.capabilities.FeedOverride() != 1) ||
      (spindle_override && s.capabilities.SpindleOverride() != 1)) {
    s.AddLog(I18n::T("log.override_unsupported"), false, -1);
    return false;
  }
  if (!s.SendRealtimeCmdLocked(byte)) return false;
  // GRBL holds at once, at rest too, and reads no line until the cycle
  // start: the view says so before the next report does.
  if (byte == '!' && (s.IsIdleLocked() || s.IsRunLocked())) s.MarkHoldLocked();
  return true;
}

double CncController::GetEstimatedRemainingSeconds() const {
  const Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (s.queue.empty()) return 0.0;
  double done = 0.0;
  if (s.processed_lines >= 1 && static_cast<std::size_t>(s.processed_lines) <= s.queue.size()) {
    done = s.queue.Estimate(static_cast<std::size_t>(s.processed_lines - 1));
  }
  return std::max(0.0, s.total_estimated_seconds - done);
}

bool CncController::GetBoundingBox(float& min_x, float& max_x, float& min_y, float& max_y) const {
  const Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.has_bounds) return false;
  min_x = s.min_x;
  max_x = s.max_x;
  min_y = s.min_y;
  max_y = s.max_y;
  return true;
}
