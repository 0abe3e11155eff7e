/*
 * Drives a CncController from a polling loop. Each call to sample reads the controller's state,
 * tool-change gate, log, job summary and completion, fills the caller's MachineSnapshot from them,
 * and emits machine events. load_file, start_job, job_paused, job_stopped and unlocking_requested
 * update the job state kept in Impl. Most of them also set a log sequence mark that the next log
 * read uses once and then clears. Diagnostic notes go to serial_flight inside try blocks that
 * swallow every exception, so a failing note never changes a result.
 */
#include "machine/native_nano_controller.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "controller/i18n.h"
#include "diagnostics/serial_flight.h"

namespace plintera::driver {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Compared with `>`: a read 50 ms (50,000,000 ns) after the last one passes, while one at 49.9 ms
// does not.
constexpr auto kLogReadInterval = std::chrono::nanoseconds(49'999'999);
// Same rule for repeating an unchanged status line: it goes out again once 200 ms have passed.
constexpr auto kStatusRepeatInterval = std::chrono::nanoseconds(199'999'999);

// The refusals StartJob logs, in the order they are compared.
constexpr const char* kStartRefusals[] = {
    "log.start_not_connected",   "log.start_no_gcode", "log.start_stream_error",
    "log.start_already_running", "log.start_paused",   "log.start_waiting_response",
    "log.start_not_idle",        "log.start_stopped",
};

// Locale-independent numbers, as the C locale writes them. A coordinate of
// the status line has three decimals, as GRBL reports millimetres ("12.000",
// "-0.500"); zero has no sign, as GRBL writes it.
void append_coordinate(std::string& out, double value) {
  // Comparing -0.0 equal to 0 and assigning 0 drops the sign, so "-0.000" is never written.
  if (value == 0) value = 0;  // -0 becomes +0
  // Fixed notation of the largest double needs 309 integer digits plus sign, point and decimals,
  // so 400 chars hold any value.
  char buffer[400];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3).ptr;
  out.append(buffer, end);
}
// "%f" (negative zero keeps its sign).
void append_fixed(std::string& out, double value) {
  char buffer[400];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6).ptr;
  out.append(buffer, end);
}
template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  // 24 chars hold any 64-bit integer with its sign (at most 20 digits).
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

template <typename... Values>
void append_triple(std::string& out, void (*append)(std::string&, double), Values... values) {
  bool first = true;
  // Every value is converted to double and joined with commas. For example, (1, -0.5, 0) through
  // append_coordinate gives "1.000,-0.500,0.000".
  for (const double value : {static_cast<double>(values)...}) {
    if (!first) out += ',';
    append(out, value);
    first = false;
  }
}

StatusReport status_report(const GrblState& state) {
  StatusReport report;
  report.state = state.status;
  if (!state.reported_position.empty()) {
    // The basis is work only for the exact text "WPos"; any other text counts as machine.
    report.position =
        PositionReport{state.position_basis == "WPos" ? CoordinateBasis::work : CoordinateBasis::machine,
                       state.reported_position};
  }
  if (state.has_tool_change) report.tool_change = state.tool_change;
  // Always set to the three offset values, even when the controller has not reported a WCO.
  report.work_offset = std::vector<double>{state.wco_x, state.wco_y, state.wco_z};
  return report;
}

std::uint64_t non_negative(int value) {
  return value < 0 ? 0u : static_cast<std::uint64_t>(value);
}

}  // namespace

std::string compose_status_line(const GrblState& state) {
  // Example: status "Idle", lengths known, basis MPos, no WCO, feed and spindle 0, overrides 100
  // gives "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>".
  std::string line = "<" + state.status;
  // Until lengths are known, neither a position nor FS is written; Ov is always written.
  if (state.lengths_known) {
    // A machine position from a work position needs the work offset.
    if (state.position_basis == "WPos" && !state.wco_known) {
      line += "|WPos:";
      append_triple(line, append_coordinate, state.wpos_x, state.wpos_y, state.wpos_z);
    } else {
      line += "|MPos:";
      append_triple(line, append_coordinate, state.mpos_x, state.mpos_y, state.mpos_z);
    }
  }
  if (state.wco_known) {
    line += "|WCO:";
    append_triple(line, append_coordinate, state.wco_x, state.wco_y, state.wco_z);
  }
  if (state.lengths_known) {
    line += "|FS:";
    append_integer(line, state.feed);
    line += ',';
    append_integer(line, state.spindle);
  }
  line += "|Ov:";
  append_integer(line, state.feed_override);
  line += ',';
  append_integer(line, state.rapid_override);
  line += ',';
  append_integer(line, state.spindle_override);
  if (state.has_tool_change) line += state.tool_change ? "|TC:1" : "|TC:0";
  line += '>';
  return line;
}

struct NativeNanoController::Impl {
  explicit Impl(CncController::Options options) : controller(std::move(options)) {}

  void read_log(const MachineEmitter& emit);
  std::string snapshot_note(const GrblState& state, bool connected, int sent, int processed) const;

  CncController controller;  // first: destroyed last
  // Passed to apply_log_entries on every read.
  std::uint64_t seen_sequence = 0;
  // A log sequence mark set by load, start, stop and unlock. It is handed to exactly one log read
  // and then cleared to 0.
  std::uint64_t operation_sequence = 0;
  // sent_commands, job_active, job_state, error_text and unlock_pending
  LogRowState log_state;
  std::uint64_t queue_total = 0;  // queue size at the last refresh
  std::string last_status_line;
  TimePoint log_read_time{};
  TimePoint last_status_time{};
  // Starting at -1, the first sample always counts as a change in the sent and processed counts.
  int last_sent = -1;
  int last_processed = -1;
  std::uint64_t load_count = 0;
  std::uint64_t run_count = 0;
  std::string noted_state;
  int tool_change_stage = 0;
  // While true, the next sample refreshes the queue summary even if the counts did not move.
  bool queue_stale = true;
  bool was_connected = false;
  bool startup_pending = false;
  bool positions_pending = false;
};

void NativeNanoController::Impl::read_log(const MachineEmitter& emit) {
  std::vector<ControllerLogEntry> entries;
  {
    serial_flight::Scope scope("native.GetLogs");
    // The whole log is fetched on each read; apply_log_entries uses `seen_sequence` to decide what
    // it has already handled.
    entries = controller.GetLogEntries();
  }
  apply_log_entries(log_state, entries, seen_sequence, operation_sequence, emit,
                    [this] { return controller.GetCheckpointChannel().active; });
  operation_sequence = 0;  // the mark applies to one log read only
}

std::string NativeNanoController::Impl::snapshot_note(const GrblState& state, bool connected, int sent,
                                                      int processed) const {
  // Example: "load=1 run=2 state=Run connected=1 sent=10 processed=8 total=100
  // wpos=0.000000,0.000000,-1.500000".
  std::string text = "load=";
  append_integer(text, load_count);
  text += " run=";
  append_integer(text, run_count);
  text += " state=" + state.status + " connected=" + (connected ? "1" : "0") + " sent=";
  append_integer(text, sent);
  text += " processed=";
  append_integer(text, processed);
  text += " total=";
  append_integer(text, queue_total);
  text += " wpos=";
  append_triple(text, append_fixed, state.wpos_x, state.wpos_y, state.wpos_z);
  return text;
}

NativeNanoController::NativeNanoController() : NativeNanoController(CncController::Options{}) {}

NativeNanoController::NativeNanoController(CncController::Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

NativeNanoController::~NativeNanoController() = default;

CncController* NativeNanoController::native() const {
  return &impl_->controller;
}

bool NativeNanoController::load_file(const std::filesystem::path& path) {
  return load_file(path, nullptr);
}

bool NativeNanoController::load_file(const std::filesystem::path& path,
                                     std::shared_ptr<CncController::ReadProgram> program) {
  serial_flight::Scope scope("NativeNanoController::load_file");
  Impl& s = *impl_;
  // Refused without touching any state when the controller will not load now.
  if (!s.controller.CanLoadGCode()) return false;
  if (program) {
    s.controller.LoadGCode(path.string(), std::move(program));
  } else {
    serial_flight::archive_program(path);
    // Only a file read here is passed to serial_flight::archive_program; a program read beforehand
    // skips it.
    s.controller.LoadGCode(path.string());
  }
  ++s.load_count;
  try {
    std::string text = "load=";
    append_integer(text, s.load_count);
    serial_flight::note("program_loaded", text);
  } catch (...) {
  }
  // A new load returns the job to idle with no error and forces the queue summary to be refetched.
  s.queue_stale = true;
  s.log_state.job_active = false;
  s.log_state.job_state = JobState::idle;
  s.log_state.error_text.clear();
  // Marks where this load's log entries begin, for the next log read.
  s.operation_sequence = s.controller.GetLastLogSequence();
  return true;
}

bool NativeNanoController::start_job(int line, std::optional<std::uint64_t> begun_under,
                                     const MotionRestatement& restated) {
  serial_flight::Scope scope("NativeNanoController::start_job");
  Impl& s = *impl_;
  // Counted before any refusal, so `run` in the notes counts attempts, not started jobs.
  ++s.run_count;
  try {
    std::string text = "load=";
    append_integer(text, s.load_count);
    text += " run=";
    append_integer(text, s.run_count);
    serial_flight::note("job_start_attempt", text);
  } catch (...) {
  }
  const std::uint64_t mark = s.controller.GetLastLogSequence();
  s.operation_sequence = mark;
  // The plain start is used only when no start line is given (below 1) and nothing is restated
  // (index below 0). Otherwise StartJobAtLine runs, with a negative line raised to 0.
  if (line < 1 && restated.index < 0) {
    s.controller.StartJob(begun_under);
  } else if (!s.controller.StartJobAtLine(std::max(line, 0), begun_under, restated)) {
    // A refusal here leaves the job state unchanged.
    return false;
  }
  // StartJob refuses by logging one of its refusals; read them back.
  const auto entries = s.controller.GetLogEntries();
  // Skips entries up to and including the mark; this relies on the entries being in ascending
  // sequence order. With mark 41 and sequences 40, 41, 42, 43, the scan starts at 42.
  const auto first = std::upper_bound(
      entries.begin(), entries.end(), mark,
      [](std::uint64_t sequence, const ControllerLogEntry& entry) { return sequence < entry.sequence; });
  for (auto entry = first; entry != entries.end(); ++entry) {
    const auto marker = entry->text.find("<< ");
    if (marker == std::string::npos) continue;
    // The text after the first "<< " is compared against each translated refusal key as a prefix.
    const std::string message = entry->text.substr(marker + 3);
    const bool refused = std::any_of(std::begin(kStartRefusals), std::end(kStartRefusals),
                                     [&](const char* key) { return translated_prefix(message, key); });
    if (!refused) continue;
    // The first matching refusal fails the job and keeps the message as its error; later entries
    // are not examined.
    s.log_state.job_active = false;
    s.log_state.job_state = JobState::failed;
    s.log_state.error_text = message;
    s.queue_stale = true;
    try {
      serial_flight::note("job_start_rejected", s.log_state.error_text);
    } catch (...) {
    }
    return false;
  }
  s.log_state.job_active = true;
  s.log_state.job_state = JobState::running;
  try {
    serial_flight::note("job_start_returned", "controller StartJob returned without a newly logged refusal");
  } catch (...) {
  }
  s.log_state.error_text.clear();
  s.queue_stale = true;
  return true;
}

void NativeNanoController::job_paused(bool paused) {
  // Ignored unless a job is active, so a late pause or resume cannot bring back a finished job.
  if (!impl_->log_state.job_active) return;
  impl_->log_state.job_state = paused ? JobState::paused : JobState::running;
}

void NativeNanoController::job_stopped() {
  serial_flight::Scope scope("NativeNanoController::job_stopped");
  Impl& s = *impl_;
  s.log_state.job_active = false;
  s.log_state.job_state = JobState::stopped;
  s.log_state.error_text.clear();
  // Also drops the commands awaiting replies and any pending unlock, and marks the log position so
  // the next read starts from the stop.
  s.log_state.sent_commands.clear();
  s.log_state.unlock_pending = false;
  s.queue_stale = true;
  s.operation_sequence = s.controller.GetLastLogSequence();
}

void NativeNanoController::unlocking_requested() {
  Impl& s = *impl_;
  s.log_state.unlock_pending = true;
  s.log_state.error_text.clear();
  s.operation_sequence = s.controller.GetLastLogSequence();
}

bool NativeNanoController::has_manual_operation() const {
  const Impl& s = *impl_;
  // True while any of these holds: bytes are waiting in the receive buffer, an unlock is pending,
  // or a probe, frame or configuration operation is running (state 1).
  return s.controller.GetRxBufferFill() >= 1 || s.log_state.unlock_pending ||
         s.controller.GetZProbeResult().state == 1 || s.controller.GetFrameResult() == 1 ||
         s.controller.GetMachineConfigurationResult().state == 1;
}

bool NativeNanoController::startup_query_pending() const {
  return impl_->startup_pending;
}

bool NativeNanoController::positions_pending() const {
  return impl_->positions_pending;
}

void NativeNanoController::sample(MachineSnapshot& snapshot, TimePoint now, const MachineEmitter& emit) {
  serial_flight::Scope scope("NativeNanoController::sample");
  Impl& s = *impl_;
  // Asked before the state is read, so that a state read after a finished
  // start-up query never counts as taken before it.
  s.startup_pending = s.controller.StartupQueryPending();
  const bool units_known = s.controller.ReportUnitsKnown();
  GrblState state;
  {
    serial_flight::Scope read("native.GetState");
    state = s.controller.GetState();
  }
  // Positions count as pending only once the report units are known but the lengths are not yet.
  s.positions_pending = units_known && !state.lengths_known;
  const bool connected = s.controller.IsConnected();
  const ToolChangeStatus gate = s.controller.GetToolChangeStatus();

  // 2. Tool-change gate.
  if (gate.state != s.tool_change_stage) {
    // Emitted whenever the gate's stage differs from the last sample's. The stored stage is only
    // updated in step 7, so the same change also forces the summary refresh below.
    std::string text = gate.command + " stage=";
    append_integer(text, gate.state);
    emit("tool-change", text, -1);
  }

  // 3. Controller log, at most every 50 ms unless the link changed.
  if (connected != s.was_connected || s.log_read_time == TimePoint{} || now < s.log_read_time ||
      now - s.log_read_time > kLogReadInterval) {
    s.log_read_time = now;
    s.read_log(emit);
  }

  // 4, 5. Counters and the job queue's summary: a polling step never copies
  // the queue, whose length may be hundreds of thousands of lines.
  CncController::JobSummary summary;
  {
    serial_flight::Scope read("native.GetJobSummary");
    summary = s.controller.GetJobSummary();
  }
  const int sent_count = summary.sent_lines;
  const int processed_count = summary.processed_lines;
  if (s.queue_stale || sent_count != s.last_sent || processed_count != s.last_processed ||
      gate.state != s.tool_change_stage) {
    // The queue total is taken only on this refresh and otherwise keeps its last value.
    s.queue_total = summary.queue_size;
    s.queue_stale = false;
    if (s.log_state.job_active && summary.first_error_index >= 0) {
      // The controller logs every received line before the queue takes its
      // reply, so the log read now holds whatever came before the failing
      // reply (an alarm the reply only echoes, such as error:9 after
      // ALARM:5). Applying it first lets that earlier cause fail the job.
      s.log_read_time = now;
      s.read_log(emit);
    }
    // If the log read just above already ended the job, this condition fails and the earlier
    // cause's error text stays. With no job, an error reply only sets the error text; the state
    // stays idle.
    if ((s.log_state.job_active || s.log_state.job_state == JobState::idle) &&
        summary.first_error_index >= 0) {
      s.log_state.error_text = summary.first_error_reply;
      if (s.log_state.job_active) {
        s.log_state.job_state = JobState::failed;
        s.log_state.job_active = false;
        emit("fault", summary.first_error_reply, -1);
      }
    }
  }

  // 6. Diagnostics note when the counts or the state text moved.
  if (serial_flight::enabled() &&
      (sent_count != s.last_sent || processed_count != s.last_processed || state.status != s.noted_state)) {
    try {
      serial_flight::note("controller_snapshot",
                          s.snapshot_note(state, connected, sent_count, processed_count));
      // Updated only after a successful note, so a failed note is retried at the next change.
      s.noted_state = state.status;
    } catch (...) {
    }
  }

  // 7.
  s.last_sent = sent_count;
  s.last_processed = processed_count;
  s.tool_change_stage = gate.state;

  // 8. The link went away under a running job.
  if (s.was_connected && !connected && s.log_state.job_active) {
    s.log_state.job_active = false;
    s.log_state.job_state = JobState::failed;
    // An error already recorded is kept; the default text is used only when there is none.
    if (s.log_state.error_text.empty()) s.log_state.error_text = "Native controller disconnected";
    emit("fault", s.log_state.error_text, -1);
  }
  // An unlock cannot be answered over a closed link: it ends, and the
  // snapshot's phase goes back to no unlock (the gateway tells the client
  // that it was interrupted).
  const bool unlock_lost = !connected && s.log_state.unlock_pending;
  if (unlock_lost) s.log_state.unlock_pending = false;
  s.was_connected = connected;

  // 10. Completion.
  double seconds = 0.0;
  if (s.controller.ConsumeJobCompletion(seconds)) {
    // The replies to the job's last lines are logged before the completion;
    // they go out first, so that the end of the job follows them.
    s.log_read_time = now;
    s.read_log(emit);
    // Set even when the log read just before recorded another outcome, so a confirmed completion
    // always ends as complete.
    s.log_state.job_state = JobState::complete;
    s.log_state.job_active = false;
    emit("completed", "Native controller confirmed job completion", -1);
    serial_flight::note("job_completed", "native completion consumed");
  }

  // 11, 12. Snapshot.
  snapshot.connection = !connected ? 0 : state.status == "Connecting" ? 1 : 2;
  snapshot.job = s.log_state.job_state;
  snapshot.error = s.log_state.error_text;
  snapshot.total = s.queue_total;
  snapshot.sent = non_negative(sent_count);
  snapshot.acknowledged = non_negative(processed_count);
  snapshot.pending_bytes = non_negative(s.controller.GetRxBufferFill());
  // Relies on the caller keeping one snapshot across samples. For example, sample 1 with the
  // unlock pending sets 4; at sample 2 the unlock has ended with no error, so 4 becomes 6 (7 with
  // an error). A lost unlock goes to 0.
  if (s.log_state.unlock_pending) {
    snapshot.unlock_phase = 4;
  } else if (unlock_lost) {
    snapshot.unlock_phase = 0;
  } else if (snapshot.unlock_phase == 4) {
    snapshot.unlock_phase = snapshot.error.empty() ? 6 : 7;
  }

  // 13, 14. Status report and line; an unchanged line goes out every 200 ms.
  snapshot.status = status_report(state);
  snapshot.status_line = compose_status_line(state);
  // Sent when the line changed, on the first sample, when the clock ran backwards, or once more
  // than 199,999,999 ns have passed since the last send.
  if (snapshot.status_line != s.last_status_line || s.last_status_time == TimePoint{} ||
      now < s.last_status_time || now - s.last_status_time > kStatusRepeatInterval) {
    s.last_status_line = snapshot.status_line;
    s.last_status_time = now;
    emit("status", snapshot.status_line, -1);
  }
}

}  // namespace plintera::driver
