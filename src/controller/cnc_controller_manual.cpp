// Manual machine operations: jog, home, unlock, set zero, Z probe, frame,
// MDI, spindle and laser. Each operation tests its rule and queues its lines
// under the state mutex in one step, so the I/O thread never sees a test
// without its queueing. None writes to the port; the I/O loop sends the lines
// and drives probe and frame progress from the replies.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "controller/cnc_controller_impl.h"
#include "controller/command_builder.h"
#include "controller/i18n.h"

namespace {

// The longest manual line that fits GRBL's receive window with its line feed.
constexpr std::size_t kMaxManualLine = kGrblRxWindow - 1;

}  // namespace

void CncController::Jog(float x, float y, float z, int feed) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  // A non-finite distance or a feed <= 0 would reach the firmware as "nan",
  // "inf" or "F0"; such a jog is refused like a busy machine.
  if (!s.CanJogLocked() || !CncCommandBuilder::IsValidJog(x, y, z, feed)) {
    s.AddLog(I18n::T("log.jog_skipped"), false, -1);
    return;
  }
  s.motion_queue.push_back(CncCommandBuilder::BuildJogCommand(x, y, z, feed));
  s.WakeIoLocked();
  s.state.status = "Jog";
}

void CncController::Home() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.CanHomeLocked()) {
    s.AddLog(I18n::T("log.home_skipped"), false, -1);
    return;
  }
  s.QueueBlockingCommandLocked("$H\n");
  s.state.status = "Home";
}

void CncController::Unlock() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.CanHomeLocked()) {
    s.AddLog(I18n::T("log.unlock_skipped"), false, -1);
    return;
  }
  s.QueueBlockingCommandLocked("$X\n");
}

void CncController::SetZero(const std::string& axes) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  // Only the axis texts the operation facade offers: any other text would
  // otherwise be copied into the G10 line.
  if (!s.CanSetZeroLocked() || !CncCommandBuilder::IsSetZeroAxes(axes)) {
    s.AddLog(I18n::T("log.set_zero_skipped"), false, -1);
    return;
  }
  s.QueueBlockingCommandLocked(CncCommandBuilder::BuildSetZeroCommand(axes));
  if (axes == "Z" || axes == "ALL") s.probe_completed = false;
}

void CncController::ZProbe(float plate_thickness, float max_travel) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (s.checkpoint.active || !s.CanSetZeroLocked()) {
    s.AddLog(I18n::T("log.z_probe_skipped"), false, -1);
    return;
  }
  if (!CncCommandBuilder::IsValidZProbeSettings(plate_thickness, max_travel)) {
    s.probe.state = 3;
    s.probe.message = I18n::T("log.invalid_probe_settings");
    s.probe_pending = 0;
    s.probe_all_acknowledged = false;
    s.probe_completed = false;
    s.AddLog(s.probe.message, false, -1);
    return;
  }
  const std::string block = CncCommandBuilder::BuildZProbeCommand(plate_thickness, max_travel);
  std::int32_t queued = 0;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    if (end > start && s.QueueBlockingCommandLocked(block.substr(start, end - start) + "\n")) ++queued;
    start = end + 1;
  }
  s.probe.state = 1;
  s.probe.message.clear();
  s.probe.plate_thickness = plate_thickness;
  s.probe.max_travel = max_travel;
  s.probe_pending = queued;
  s.probe_all_acknowledged = false;
  s.probe_completed = false;
  s.state.status = "Run";
}

bool CncController::Frame() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.CanFrameLocked()) {
    s.AddLog(I18n::T("log.frame_skipped"), false, -1);
    return false;
  }
  const auto lines = CncCommandBuilder::BuildFrameCommands(s.min_x, s.max_x, s.min_y, s.max_y);
  s.frame_state = 1;
  s.frame_pending = static_cast<std::int32_t>(lines.size());
  s.frame_all_acknowledged = false;
  for (const auto& line : lines) s.motion_queue.push_back(line);
  s.WakeIoLocked();
  s.state.status = "Run";
  return true;
}

void CncController::SendMDICommand(const std::string& line) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  const auto refuse = [&s] { s.AddLog(I18n::T("log.mdi_skipped"), false, -1); };
  const std::string prepared = GCodeParser::PrepareCommand(line);
  if (s.HeldOffLineLocked(prepared)) {
    // GRBL reads no line in its hold: what it takes there switches off, and
    // outside a job the line follows for the resume (SwitchOffHeldOutputsLocked).
    const GrblLineEffect effect = CncStreamingPolicy::EffectOf(prepared);
    s.SwitchOffHeldOutputsLocked(effect.spindle_off, effect.coolant_off, prepared + "\n");
    return;
  }
  // GRBL takes no G-code line while it jogs (error:9): the jog is cancelled
  // and the line goes out once a report shows the jog over. And it reads no
  // line while its stored start-up lines dwell: the dwell is held, as a stop
  // holds it, and the line is taken in that hold.
  // Where nothing shows yet what GRBL has on (right after a reset, before
  // the first report) the line is owed (OweOffLocked).
  if (CncStreamingPolicy::IsOutputOffLine(prepared)) {
    const GrblLineEffect effect = CncStreamingPolicy::EffectOf(prepared);
    const std::string off_line = prepared + "\n";
    if (s.MayBeOnLocked() &&
        (s.SwitchOffAfterJogLocked(off_line) ||
         s.HoldStoredDwellForOffLocked(effect.spindle_off, effect.coolant_off, off_line))) {
      return;
    }
    if (s.OweOffLocked(effect.spindle_off, effect.coolant_off, off_line)) return;
  }
  if (!s.CanSendMDILineLocked(prepared)) return refuse();
  // Realtime and non-ASCII bytes act in the firmware wherever they appear
  // (0xA0 toggles coolant), so only printable single lines are sent.
  if (prepared.empty() || prepared.size() > kMaxManualLine ||
      !CncStreamingPolicy::IsStreamableLine(prepared)) {
    return refuse();
  }
  if (CncStreamingPolicy::IsToolChangeCommand(prepared) && !s.IsIdleLocked()) return refuse();
  s.QueueBlockingCommandLocked(prepared + "\n");
  if (prepared.rfind("$H", 0) == 0 || prepared.rfind("$h", 0) == 0) {
    s.state.status = "Home";
  } else if (prepared.front() != '$') {
    s.state.status = "Run";
  }
}

bool CncController::SetSpindleEnabled(bool enabled, int rpm) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (enabled) {
    if (!s.CanSpindleControlLocked()) {
      s.AddLog(I18n::T("log.spindle_control_skipped"), false, -1);
      return false;
    }
    s.QueueBlockingCommandLocked(CncCommandBuilder::BuildSpindleOnCommand(rpm));
    s.spindle_on = true;
    return true;
  }
  return s.SwitchSpindleOffLocked();
}

// The off switch of the one spindle output, whoever switched it on (the
// driver, a typed line, a stored start-up line, a cycle start or a spindle
// stop override restoring it, a laser line) and whatever the reports show:
// it acts wherever GRBL may have the output on, as GRBL takes it there.
bool CncController::Impl::SpindleOffTakenLocked() const {
  if (OffOwedLocked(true, false)) return true;
  if (!SpindleMayBeOnLocked()) return false;
  // In a hold GRBL reads no line before the cycle start: its spindle stop
  // acts there (SwitchOffHeldOutputsLocked).
  if (IsConnectedLocked() && IsHoldLocked()) return true;
  // In a jog it takes no G-code line: the jog is ended first.
  if (OffWaitsForJogLocked()) return true;
  if (!spindle_on) return OffLineTakenLocked();
  // A blocking line waits for the job to end and the job waits for the
  // blocking queue, so an "M5" queued now would stop the stream for good; and
  // sent between program lines it would leave the tool cutting on without
  // its spindle. A job is held first (or stopped). A halted job streams no
  // more, but its machine takes the line only at rest (in Alarm GRBL refuses
  // it, in its hold it reads nothing).
  const bool halted = stream_error && IsConnectedLocked();
  if (job_running || (job_paused && !stream_error) || (halted && !HaltedAtRestLocked())) return false;
  return IsConnectedLocked();
}

bool CncController::Impl::SwitchSpindleOffLocked() {
  if (!SpindleOffTakenLocked()) {
    if (!IsConnectedLocked()) {
      spindle_on = false;
    } else if (SpindleMayBeOnLocked()) {
      AddLog(I18n::T("log.spindle_control_skipped"), false, -1);
    }
    return false;
  }
  // Outside a job the "M5" also follows for the cycle start, which brings
  // the spindle back.
  if (IsHoldLocked())
    return SwitchOffHeldOutputsLocked(true, false, CncCommandBuilder::BuildSpindleOffCommand());
  // The flag goes with the line's "ok" (TrackLaserLocked).
  if (SwitchOffAfterJogLocked(CncCommandBuilder::BuildSpindleOffCommand()) ||
      HoldStoredDwellForOffLocked(true, false, CncCommandBuilder::BuildSpindleOffCommand())) {
    return true;
  }
  if (OweOffLocked(true, false, CncCommandBuilder::BuildSpindleOffCommand())) return true;
  spindle_on = false;
  QueueBlockingCommandLocked(CncCommandBuilder::BuildSpindleOffCommand());
  return true;
}

bool CncController::Impl::OffWaitsForJogLocked() const {
  return IsConnectedLocked() && !job_running && !job_paused && !stream_error && OnlyAJogMayMoveLocked();
}

bool CncController::Impl::SwitchOffAfterJogLocked(const std::string& line) {
  if (!OffWaitsForJogLocked() || !CancelJogLocked()) return false;
  if (std::find(off_after_jog.begin(), off_after_jog.end(), line) == off_after_jog.end()) {
    off_after_jog.push_back(line);
  }
  return true;
}

bool CncController::Impl::StoredLinesMaySwitchOnLocked(bool spindle, bool coolant) const {
  // GRBL comes up from the driver's reset and runs its stored lines before
  // it reads a line, or a report would show: what they switch on may be on.
  if (!StoredLinesMayRunLocked() || MoveUnshownLocked()) return false;
  const StoredOutputs stored = StoredLinesSwitchOnLocked();
  return (spindle && stored.spindle) || (coolant && stored.coolant);
}

bool CncController::Impl::OffOwedLocked(bool spindle, bool coolant) const {
  if (!IsConnectedLocked() || releasing.load() || (!spindle && !coolant)) return false;
  if (StoredLinesMaySwitchOnLocked(spindle, coolant)) return true;
  // Nothing GRBL showed on this connection yet: anything may be on.
  return state.status == "Connecting" && !restart_pending && !job_running && !checkpoint.active;
}

bool CncController::Impl::OweOffLocked(bool spindle, bool coolant, const std::string& line) {
  if (!OffOwedLocked(spindle, coolant)) return false;
  if (StoredLinesMaySwitchOnLocked(spindle, coolant)) {
    // The undo holds the dwell once a report shows an output on, and
    // switches off in that hold everything it would once the lines end.
    startup_undo.stop_asked = true;
    WakeIoLocked();
    return true;
  }
  if (std::find(off_after_jog.begin(), off_after_jog.end(), line) == off_after_jog.end()) {
    off_after_jog.push_back(line);
  }
  off_before_report = true;
  if (spindle) spindle_on = false;
  return true;
}

void CncController::Impl::OffLinesAfterJogLocked() {
  if (off_after_jog.empty()) return;
  if (off_before_report) {
    // Taken before the connection's first report: that report shows where
    // GRBL is; a jog it shows is ended first.
    if (state.status == "Connecting") return;
    off_before_report = false;
    if ((IsJogLocked() || OnlyAJogMayMoveLocked()) && CancelJogLocked()) return;
  }
  // A report served after the cancel shows what it left. GRBL reads lines
  // once the jog it ends has stopped (and where the jog was over already):
  // the report read after an empty line's reply is one, however many
  // requests GRBL lost or answered together before it. Nothing is written
  // after any other byte that changes the state (a door, a cycle start):
  // GRBL may then read no line.
  if (!StateChangeShownLocked()) {
    if (sync_written < state_change_written && OnlyAJogMayMoveLocked()) WriteSyncLineLocked();
    return;
  }
  if (IsJogLocked() || OnlyAJogMayMoveLocked()) return;
  for (const std::string& line : std::exchange(off_after_jog, {})) {
    const GrblLineEffect effect = CncStreamingPolicy::EffectOf(line);
    if (IsHoldLocked()) {
      SwitchOffHeldOutputsLocked(effect.spindle_off, effect.coolant_off, line);
    } else if (IsIdleLocked()) {
      if (effect.spindle_off) spindle_on = false;
      QueueBlockingCommandLocked(line);
    }
    // Anywhere else the jog ended in an alarm or at an open door, where
    // GRBL has switched its outputs off itself.
  }
}

void CncController::SetLaserEnabled(bool enabled, int power) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (enabled ? !s.CanLaserControlLocked() : !s.CanLaserOffLocked()) {
    s.AddLog(I18n::T("log.laser_control_skipped"), false, -1);
    return;
  }
  if (enabled) {
    s.QueueBlockingCommandLocked(CncCommandBuilder::BuildLaserOnCommand(power));
    return;
  }
  // The laser is the spindle output: its off switch is the spindle's
  // wherever the output may be on; elsewhere the line goes out as asked.
  if (!s.SwitchSpindleOffLocked()) s.QueueBlockingCommandLocked(CncCommandBuilder::BuildSpindleOffCommand());
}

// A job start that found the laser on waits for its laser-off line: "ok"
// starts the job when nothing else is pending and the machine is Idle; an
// error drops the start.
void CncController::Impl::TrackLaserLocked(const SentCommand& command, bool ok) {
  if (ok && CncCommandBuilder::IsLaserOnCommand(command.text)) laser_on = true;
  // GRBL answers a line that stops the spindle output (M5 in any form it
  // reads, a program end) once the output is off: neither the spindle nor
  // the laser is on any more, whoever wrote the line.
  if (ok && CncStreamingPolicy::EffectOf(command.text).spindle_off) laser_on = spindle_on = false;
  if (!CncCommandBuilder::IsLaserOffCommand(command.text)) return;
  const bool start = start_after_laser_off;
  start_after_laser_off = false;
  if (!ok) return;
  laser_on = false;
  if (start && !HasPendingCommandsLocked() && IsIdleLocked()) BeginJobLocked();
}

namespace {

// A copy of one member of the state, taken under the state mutex.
template <typename T>
T CopyLocked(const CncController::Impl& s, T CncController::Impl::*member) {
  std::lock_guard<std::mutex> lock(s.state_mutex);
  return s.*member;
}

}  // namespace

ZProbeResult CncController::GetZProbeResult() const {
  return CopyLocked(*impl_, &Impl::probe);
}
int CncController::GetFrameResult() const {
  return CopyLocked(*impl_, &Impl::frame_state);
}
bool CncController::HasZProbeCalibration() const {
  return CopyLocked(*impl_, &Impl::probe_completed);
}
bool CncController::IsSpindleEnabled() const {
  return CopyLocked(*impl_, &Impl::spindle_on);
}
bool CncController::IsLaserEnabled() const {
  return CopyLocked(*impl_, &Impl::laser_on);
}
