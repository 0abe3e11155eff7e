// Controller core: construction, connection, serial failure handling,
// realtime bytes, the log and the queries.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "controller/cnc_controller_impl.h"
#include "controller/command_builder.h"
#include "controller/i18n.h"
#include "platform/serial.h"

namespace {

constexpr std::uint32_t kReadTimeoutMs = 50;
constexpr std::uint32_t kWriteTimeoutMs = 50;

}  // namespace

CncController::Impl::Impl(Options options)
    : clock(options.clock != nullptr ? *options.clock : plintera::platform::steady_clock()),
      enumerator(options.enumerator) {
  serial = options.port_factory ? options.port_factory() : std::make_unique<serial::Serial>();
  if (!serial) throw std::invalid_argument("CncController serial port factory returned no port");
  serial->setBaudrate(9600);
  serial->setTimeout(serial::Timeout{0, 0, 0, 0, 0});
  state = InitialState();
  last_poll = clock.now();
}

GrblState CncController::Impl::InitialState() {
  GrblState initial;
  initial.status = "Disconnected";
  return initial;
}

long long CncController::Impl::SteadyMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

CncController::CncController() : CncController(Options{}) {}

CncController::CncController(Options options)
    : impl_(std::make_unique<Impl>(options)),
      diagnosis_(
          std::make_unique<SerialDiagnosis>(SerialDiagnosis::Options{{}, options.enumerator, {}, nullptr})) {
  if (options.start_io_thread) impl_->io_thread = std::thread([impl = impl_.get()] { impl->IoThread(); });
}

CncController::~CncController() {
  {
    // The port closes with the controller: not before the start-up lines'
    // undo is over.
    std::unique_lock<std::mutex> lock(impl_->state_mutex);
    impl_->closing.store(true);
    impl_->AwaitStartupUndoLocked(lock, true);
  }
  {
    std::lock_guard<std::mutex> wake(impl_->sleep_mutex);
    impl_->running.store(false);
  }
  impl_->sleep_cv.notify_all();
  impl_->serial->wake();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
  try {
    if (impl_->serial->isOpen()) impl_->serial->close();
  } catch (...) {
    // The port goes away with the controller; nothing is left to report to.
  }
}

void CncController::Impl::AddLog(const std::string& message, bool sent, int line) {
  log.Add(message, sent, line);
}

bool CncController::Impl::IsConnectedLocked() const {
  return connected.load() && serial->isOpen();
}

bool CncController::Connect(const std::string& port, int baud) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.state_mutex);
  // A machine released a moment ago keeps its port until the undo of its
  // start-up lines is over.
  if (s.releasing.load()) s.AwaitStartupUndoLocked(lock, false, port);
  try {
    if (s.serial->isOpen()) s.serial->close();
    s.serial->setPort(port);
    s.serial->setBaudrate(static_cast<std::uint32_t>(baud));
    s.serial->setTimeout(serial::Timeout{serial::Timeout::kMax, kReadTimeoutMs, 0, kWriteTimeoutMs, 0});
    s.serial->open();
    s.connected.store(s.serial->isOpen());
    if (s.connected.load()) {
      ++s.connection_generation;
      s.NoteStopLocked();
      s.job_running = s.job_paused = s.job_finishing = false;
      s.program_end_sent = s.stream_error = s.job_completed = false;
      // Bytes an earlier session left unread (the late reply to its last
      // line) would otherwise pass for this session's replies.
      s.serial->flushInput();
      // Wakes GRBL; not a line of its own, so it is not counted in the window.
      // GRBL answers each of its empty lines: those replies are expected.
      s.WriteCommandLocked(std::string(Impl::kWakeUp));
      s.wake_replies = Impl::kWakeUpLineEnds;
      s.wake_replies_uncertain = false;
      s.restart_pending = false;
      s.state = Impl::InitialState();
      s.state.status = "Connecting";
      s.probe = ZProbeResult{};
      s.probe_pending = 0;
      s.probe_all_acknowledged = false;
      s.probe_completed = false;
      s.frame_state = 0;
      s.frame_pending = 0;
      s.frame_all_acknowledged = false;
      s.laser_on = s.spindle_on = s.start_after_laser_off = s.config_read_pending = false;
      s.ForgetEffectsLocked();
      s.config = MachineConfigurationResult{};
      s.port_name = port;
      s.baud_rate = baud;
      s.capabilities = GrblCapabilities{};
      s.info_requested = false;
      s.inch_reports = s.report_units_known = s.units_read_pending = false;
      s.laser_mode = -1;
      s.steps_per_mm = {};
      s.startup_lines.clear();
      s.startup_lines_known = s.startup_read_asked = s.startup_read_pending = s.startup_write_acts = false;
      s.EndStartupUndoLocked();
      // A hold of the stored lines a release left on this port is taken
      // over once the first report shows it (TakeOverReleasedHoldLocked).
      if (s.released_stored_hold && s.released_stored_hold->port != port) s.released_stored_hold.reset();
    }
    return s.connected.load();
  } catch (const std::exception& e) {
    s.HandleSerialFailureLocked(e.what());
    s.AddLog(Tf("log.connection_failed", e.what()), false, -1);
    return false;
  }
}

void CncController::Disconnect() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  // Already disconnected; the port goes when the undo ends.
  if (s.releasing.load()) return;
  // What the firmware's start-up lines did after the driver's last reset is
  // undone before the port goes: the I/O thread keeps the port for it and
  // lets it go when the undo ends, and the caller goes on at once.
  const bool undo_running = s.startup_undo.phase != Impl::StartupUndo::Phase::kNone &&
                            s.io_thread.joinable() && s.IsConnectedLocked();
  // Otherwise what the release does is decided on a report asked for now
  // (ReleaseStepLocked), unless a reset of the driver's is on its way:
  // GRBL restarts with motion stopped and its outputs off.
  const bool at_once = std::exchange(s.release_at_once, false);
  const bool check_rest =
      !undo_running && !at_once && s.io_thread.joinable() && s.IsConnectedLocked() && !s.restart_pending;
  const bool release_later = undo_running || check_rest;
  if (check_rest) s.BeginReleaseCheckLocked();
  if (release_later) {
    s.releasing.store(true);
    // Only the undo's own lines stay queued.
    std::deque<std::string> own;
    for (const auto& line : s.blocking_queue) {
      if (std::find(s.startup_undo.queued.begin(), s.startup_undo.queued.end(), line) !=
          s.startup_undo.queued.end()) {
        own.push_back(line);
      }
    }
    s.blocking_queue = std::move(own);
    s.motion_queue.clear();
    ++s.stop_generation;
    if (s.checkpoint.active) s.checkpoint.interrupted = true;
  } else {
    try {
      if (s.serial->isOpen()) s.serial->close();
    } catch (const std::exception& e) {
      s.AddLog(Tf("log.serial_close_failed", e.what()), false, -1);
    } catch (...) {
      s.AddLog(I18n::T("log.serial_close_unknown"), false, -1);
    }
  }
  s.connected.store(false);
  s.state.status = "Disconnected";
  if (!release_later) {
    ++s.connection_generation;
    s.NoteStopLocked();
  }
  s.job_running = s.job_paused = s.job_finishing = false;
  s.program_end_sent = s.stream_error = s.job_completed = false;
  s.FailZProbeLocked(I18n::T("log.probe_disconnected"));
  s.probe_completed = false;
  s.frame_state = 0;
  s.frame_pending = 0;
  s.frame_all_acknowledged = false;
  s.laser_on = s.spindle_on = s.start_after_laser_off = s.config_read_pending = false;
  s.capabilities = GrblCapabilities{};
  s.info_requested = false;
  s.inch_reports = s.report_units_known = s.units_read_pending = false;
  s.steps_per_mm = {};
  if (!release_later) {
    s.ForgetEffectsLocked();
    s.EndStartupUndoLocked();
  }
  s.FailConfigurationLocked(I18n::T("log.config_export_disconnected"));
}

bool CncController::IsConnected() const {
  return impl_->connected.load();
}

bool CncController::IsReleasing() const {
  return impl_->releasing.load();
}

bool CncController::IsUndoingStartupLines() const {
  std::lock_guard<std::mutex> lock(impl_->state_mutex);
  return impl_->startup_undo.phase != Impl::StartupUndo::Phase::kNone;
}

std::vector<std::string> CncController::GetAvailablePorts() const {
  const std::vector<serial::PortInfo> ports =
      impl_->enumerator != nullptr ? impl_->enumerator->list_ports() : serial::list_ports();
  std::vector<std::string> names;
  names.reserve(ports.size());
  for (const auto& info : ports) names.push_back(info.port);
  return names;
}

void CncController::Impl::HandleSerialFailureLocked(const std::string& reason) {
  connected.store(false);
  state.status = "Disconnected";
  ++connection_generation;
  NoteStopLocked();
  job_running = job_paused = job_finishing = program_end_sent = job_completed = false;
  stream_error = true;
  FailZProbeLocked(Tf("log.probe_serial_lost", reason));
  probe_completed = false;
  if (frame_state == 1) frame_state = 3;
  frame_pending = 0;
  frame_all_acknowledged = false;
  laser_on = spindle_on = start_after_laser_off = config_read_pending = false;
  // An off switch taken and not yet acted on can no longer reach GRBL.
  if (release_check.outputs_only || !off_after_jog.empty()) AddLog(I18n::T("log.off_switch_lost"), false, -1);
  ForgetEffectsLocked();
  // Nothing more reaches the device: a release under way ends with the
  // link, and the port goes now (the undo's end completes the release).
  release_check = ReleaseCheck{};
  EndStartupUndoLocked();
  FailConfigurationLocked(I18n::T("log.config_export_serial_lost"));
  try {
    if (serial->isOpen()) serial->close();
  } catch (...) {
    // The link is already gone; a failing close changes nothing.
  }
  AddLog(Tf("log.serial_lost", reason), false, -1);
}

void CncController::Impl::WriteCommandLocked(const std::string& line) {
  if (serial->write(line) != line.size()) throw std::runtime_error("Incomplete command serial write");
}

bool CncController::Impl::SendRealtimeCmdLocked(unsigned char byte) {
  if (!serial->isOpen()) {
    if (connected.load()) HandleSerialFailureLocked(I18n::T("log.serial_no_longer_open"));
    return false;
  }
  if (byte == '?' && !status_owed.empty()) {
    // Goes out with the next request, once the ones owed are answered. That
    // request is numbered one further on: a mark waiting for a report asked
    // after the request right behind a realtime byte moves with it.
    const std::uint64_t behind = status_requests + 1;
    ++status_requests;
    for (std::uint64_t* mark : {&state_change_shown_after, &hold_marked_through, &spindle_toggle_shown_after,
                                &coolant_toggle_shown_after, &spindle_mark.unproven_through,
                                &coolant_mark.unproven_through, &rest_unproven_through}) {
      if (*mark == behind) *mark = status_requests + 1;
    }
    return true;
  }
  try {
    if (serial->write(std::string(1, static_cast<char>(byte))) != 1) {
      throw std::runtime_error("Incomplete realtime serial write");
    }
  } catch (const std::exception& e) {
    HandleSerialFailureLocked(e.what());
    return false;
  } catch (...) {
    HandleSerialFailureLocked(I18n::T("log.serial_write_unknown"));
    return false;
  }
  NoteRealtimeEffectLocked(byte);
  if (byte == '?') {
    status_owed.push_back({status_requests, write_sequence});
    status_owed_since = clock.now();
  }
  // GRBL drops every line it holds on a reset: so does the driver, and no
  // step of an operation begun before the reset goes out after it.
  if (byte == 0x18) NoteStopLocked();
  switch (byte) {
    case '?':
      if (detailed_logging) AddLog("?", true, -1);
      break;
    case '~':
      AddLog("~", true, -1);
      break;
    case '!':
      AddLog("!", true, -1);
      break;
    case 0x18:
      AddLog("Ctrl+X", true, -1);
      break;
    case 0x85:
      AddLog(I18n::T("log.jog_cancel"), true, -1);
      break;
    default:
      break;
  }
  return true;
}

void CncController::Impl::ClearPendingCommandsLocked() {
  if (checkpoint.active) checkpoint.interrupted = true;
  // A dropped read of the start-up lines becomes due again.
  if (StartupReadUnderWayLocked()) startup_read_pending = startup_read_asked = false;
  motion_queue.clear();
  blocking_queue.clear();
  units_read_pending = false;  // a dropped units read becomes due again
  sent_commands.clear();
  rx_in_flight = 0;
  tool_change.Reset();
  tool_change_line.clear();
  tool_change_index = -1;
  tool_change_failure_handled = false;
  tool_change_completion_logged = false;
}

void CncController::Impl::NoteStopLocked() {
  ++stop_generation;
  refused_line_hold = false;
  ClearPendingCommandsLocked();
}

void CncController::Impl::ForgetEffectsLocked() {
  status_requests = status_answers = rest_unproven_through = 0;
  status_owed.clear();
  status_owed_extra = status_extra_written = 0;
  status_asked_unheard = false;
  state_change_shown_after = state_change_written = hold_marked_through = 0;
  replied_through = latest_report_replied = sync_written = 0;
  latest_report = hold_complete_report = 0;
  hold_complete_seen = hold_shown_by_content = false;
  // A restart switches every output off: nothing is owed behind a jog.
  off_after_jog.clear();
  off_before_report = false;
  reported_status.clear();
  hold_switched_off = false;
  stored_lines_running = false;
  stored_hold_taken_over = false;
  taken_over_coolant.reset();
  if (release_check.outputs_only) {
    // The hold the off switch was for is gone, and the restart switched
    // every output off.
    release_check = ReleaseCheck{};
  } else if (release_check.phase != ReleaseCheck::Phase::kNone) {
    // Requests count anew from here, and a restart dropped the check's
    // lines and its hold: it asks again.
    ReleaseCheck again;
    again.phase = ReleaseCheck::Phase::kAsking;
    again.limit = release_check.limit;
    again.quiet_limit = release_check.quiet_limit;
    release_check = again;
  }
  acted_unreported = output_acted_unreported = jog_unreported = cycle_unreported = false;
  spindle_mark = coolant_mark = OutputMark{};
  reported_spindle_speed = reported_spindle_on = reported_coolant_on = false;
  accessories_reported.clear();
  accessories_report = coolant_toggle_shown_after = 0;
  speed_report = spindle_toggle_shown_after = 0;
}

bool CncController::Impl::HasPendingCommandsLocked() const {
  if (!blocking_queue.empty() || !motion_queue.empty() || !sent_commands.empty() || rx_in_flight != 0) {
    return true;
  }
  if (tool_change.IsActive() || tool_change.state == 7) return true;
  return state.has_tool_change && state.tool_change;
}

void CncController::Impl::FailZProbeLocked(const std::string& message) {
  if (probe.state != 1) return;
  probe.state = 3;
  probe.message = message;
  probe_pending = 0;
  probe_all_acknowledged = false;
  probe_completed = false;
}

void CncController::Impl::FailConfigurationLocked(const std::string& message) {
  if (config.state != 1) return;
  config.state = 3;
  config.text.clear();
  config.message = message;
}

bool CncController::Impl::QueueBlockingCommandLocked(const std::string& line) {
  if (!serial->isOpen() || !CncStreamingPolicy::IsStreamableLine(line)) return false;
  blocking_queue.push_back(line);
  // Nothing the user queues after the unlock or the homing may run before
  // the absolute distance mode the failed probe block did not restore.
  if (probe_g90_owed && CncCommandBuilder::LeavesAlarm(line)) blocking_queue.push_back("G90\n");
  WakeIoLocked();
  return true;
}

// --- jobs -------------------------------------------------------------------

double CncController::Impl::SecondsSinceJobStart() const {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - job_start).count()) /
         1000.0;
}

bool CncController::Impl::BeginJobLocked(std::int32_t first_line) {
  // GRBL would refuse the line mid-job, with the lines before it already cut.
  if (const std::int32_t index = LineOverFirmwareBufferLocked(first_line); index >= 0) {
    HaltOnUnsendableLineLocked(index, I18n::T("log.command_over_line_buffer"));
    return false;
  }
  checkpoint = CheckpointState{};
  restated = MotionRestatement{};
  next_line = sent_lines = processed_lines = 0;
  elapsed_seconds = completion_seconds = 0.0;
  job_completed = job_finishing = program_end_sent = false;
  queue.ResetStatuses();
  job_start = clock.now();
  job_running = true;
  job_paused = false;
  WakeIoLocked();
  return true;
}

void CncController::Impl::BeginJobFinishingLocked() {
  if (checkpoint.active && !checkpoint.all_lines_sent) return;
  if (!job_running || stream_error || job_finishing || tool_change.IsActive()) return;
  job_finishing = true;
}

void CncController::Impl::CompleteJobLocked() {
  job_completed = true;
  job_finishing = job_running = job_paused = false;
  elapsed_seconds = completion_seconds = SecondsSinceJobStart();
}

// --- queries and log ----------------------------------------------------------

namespace {

// Runs `read` on the state under the state mutex and returns its copy.
template <typename Read>
auto ReadLocked(const CncController::Impl& s, Read read) {
  std::lock_guard<std::mutex> lock(s.state_mutex);
  return read(s);
}

}  // namespace

GrblState CncController::GetState() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.state; });
}

GrblCapabilities CncController::GetGrblCapabilities() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.capabilities; });
}

std::uint64_t CncController::GetStopGeneration() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.stop_generation; });
}

std::uint64_t CncController::GetStatusReportCount() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.status_reports; });
}

bool CncController::Impl::ReportPrecedesActionLocked() const {
  const auto acts = [this](const std::string& line) { return EffectOfLineLocked(line).acts; };
  return acted_unreported ||
         std::any_of(sent_commands.begin(), sent_commands.end(),
                     [](const SentCommand& command) { return command.acts; }) ||
         std::any_of(motion_queue.begin(), motion_queue.end(), acts) ||
         std::any_of(blocking_queue.begin(), blocking_queue.end(), acts);
}

bool CncController::Impl::SpindleOutputShownLocked() const {
  return reported_spindle_speed || reported_spindle_on;
}

bool CncController::Impl::LaserShownLocked() const {
  return reported_spindle_on && accessories_reported.find('C') != std::string::npos;
}

bool CncController::Impl::OutputsMayBeOnLocked() const {
  const auto marked = [](const OutputMark& mark) { return mark.line != 0 || mark.realtime != 0; };
  return reported_spindle_speed || reported_spindle_on || reported_coolant_on || marked(spindle_mark) ||
         marked(coolant_mark);
}

bool CncController::Impl::SpindleMayBeOnLocked() const {
  return spindle_on || laser_on || SpindleOutputShownLocked() || spindle_mark.line != 0 ||
         spindle_mark.realtime != 0 || output_acted_unreported;
}

bool CncController::LastReportPrecedesAction() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.ReportPrecedesActionLocked(); });
}

bool CncController::LastReportPrecedesStateChange() const {
  return ReadLocked(*impl_, [](const Impl& s) {
    // A stop the undo of the stored lines is still to act on (its hold of a
    // dwell goes out once a report shows what the lines switched on) has
    // changed nothing yet that a report could show.
    const bool stop_owed = s.startup_undo.phase != Impl::StartupUndo::Phase::kNone &&
                           s.startup_undo.stop_asked && !s.startup_undo.held;
    return s.ReportPrecedesActionLocked() || !s.StateChangeShownLocked() || stop_owed;
  });
}

bool CncController::OutputsMayBeOn() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.OutputsMayBeOnLocked(); });
}

void CncController::LetGoAtNextDisconnect() {
  std::lock_guard<std::mutex> lock(impl_->state_mutex);
  impl_->release_at_once = true;
}

bool CncController::TakeReleasedInHold() {
  std::lock_guard<std::mutex> lock(impl_->state_mutex);
  return std::exchange(impl_->released_in_hold, false);
}

bool CncController::HoldsStoredLines() const {
  return ReadLocked(*impl_, [](const Impl& s) {
    // Said (to the pages) only once GRBL's reports show it: never while one
    // shows an output on that the hold's check switched off.
    return s.stored_lines_running && s.IsConnectedLocked() && s.state.status == "Hold:0" &&
           s.release_check.phase == Impl::ReleaseCheck::Phase::kNone && s.hold_switched_off &&
           s.HeldOutputsShownOffLocked();
  });
}

bool CncController::HeldAfterRefusedLine() const {
  return ReadLocked(*impl_, [](const Impl& s) {
    return s.refused_line_hold && s.stream_error && s.IsConnectedLocked() && s.IsHoldLocked();
  });
}

bool CncController::SpindleShownOn() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.SpindleShownLocked(); });
}

bool CncController::LaserShownOn() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.LaserShownLocked(); });
}

bool CncController::CoolantShownOn(char output) const {
  return ReadLocked(*impl_, [output](const Impl& s) {
    return s.accessories_report > s.coolant_toggle_shown_after &&
           s.accessories_reported.find(output) != std::string::npos;
  });
}

bool CncController::SpindleShownTurning() const {
  return ReadLocked(*impl_, [](const Impl& s) {
    // A spindle stop toggle or a cycle start written since the report took
    // effect may have changed what it shows.
    const std::uint64_t toggled = std::max(s.spindle_toggle_shown_after, s.spindle_mark.unproven_through);
    return s.reported_spindle_speed && (toggled == 0 || s.speed_report > toggled);
  });
}

bool CncController::LaserModeKnownOff() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.laser_mode == 0; });
}

bool CncController::StartupQueryPending() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.StartupQueryPendingLocked(); });
}

bool CncController::ReportUnitsKnown() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.report_units_known; });
}

std::array<double, 3> CncController::GetStepsPerMm() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.steps_per_mm; });
}

std::vector<GCodeCommand> CncController::GetQueue() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.queue.Records(); });
}

std::shared_ptr<const ProgramText> CncController::GetProgramText() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.queue.SharedText(); });
}

int CncController::GetRxBufferFill() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.rx_in_flight; });
}

int CncController::GetSentLines() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.sent_lines; });
}

int CncController::GetProcessedLines() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.processed_lines; });
}

double CncController::GetElapsedSeconds() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.elapsed_seconds; });
}

std::vector<ControllerLogEntry> CncController::GetLogEntries() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.log.Entries(); });
}

std::uint64_t CncController::GetLastLogSequence() const {
  return ReadLocked(*impl_, [](const Impl& s) { return s.log.LastSequence(); });
}

void CncController::SetDetailedLoggingEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(impl_->state_mutex);
  impl_->detailed_logging = enabled;
}
