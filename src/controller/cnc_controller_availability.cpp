// Availability rules: pure functions of the state, evaluated under the state
// mutex. Each rule checks its conditions in a fixed order; the first one that
// fails refuses.
#include <algorithm>

#include "controller/cnc_controller_impl.h"
#include "controller/gcode_words.h"

std::string CncController::Impl::BaseStatus(const std::string& status) {
  return status.substr(0, status.find(':'));
}

bool CncController::Impl::IsIdleLocked() const {
  return BaseStatus(state.status) == "Idle";
}
bool CncController::Impl::IsCheckLocked() const {
  return BaseStatus(state.status) == "Check";
}
bool CncController::Impl::IsAlarmLocked() const {
  return BaseStatus(state.status) == "Alarm";
}
bool CncController::Impl::IsRunLocked() const {
  return BaseStatus(state.status) == "Run";
}
bool CncController::Impl::IsHoldLocked() const {
  return BaseStatus(state.status) == "Hold";
}
bool CncController::Impl::IsDoorLocked() const {
  return BaseStatus(state.status) == "Door";
}
bool CncController::Impl::IsHomeLocked() const {
  return BaseStatus(state.status) == "Home";
}
bool CncController::Impl::IsJogLocked() const {
  return BaseStatus(state.status) == "Jog";
}

// --- the view: what GRBL may be doing now ------------------------------------
// A report says something about now only when it was asked for after the
// reply to the last line written that acts, and after the last realtime byte
// that may start a move. Until one comes the view does not know, and every
// decision reads that as moving with every output on.

void CncController::Impl::NoteMoveUnshownLocked(const std::string& line) {
  const GrblLineEffect effect = EffectOfLineLocked(line);
  if (!effect.moves) return;
  if (GrblBlock::Read(line).kind() == GrblLineKind::kJog) {
    jog_unreported = true;
  } else {
    cycle_unreported = true;
  }
}

bool CncController::Impl::MoveUnshownLocked() const {
  return jog_unreported || cycle_unreported || MoveInFlightLocked();
}

bool CncController::Impl::MayBeOnLocked() const {
  return OutputsMayBeOnLocked() || spindle_on || laser_on || output_acted_unreported;
}

bool CncController::Impl::MayMoveLocked() const {
  return job_running || IsRunLocked() || IsJogLocked() || IsHomeLocked() || state.status == "Hold:1" ||
         (IsDoorLocked() && state.status != "Door:0") || MoveUnshownLocked() || StoredLinesMayMoveLocked();
}

bool CncController::Impl::OnlyAJogMayMoveLocked() const {
  if (job_running || IsRunLocked() || IsHomeLocked() || state.status == "Hold:1" || cycle_unreported) {
    return false;
  }
  bool jog_in_flight = false;
  for (const SentCommand& sent : sent_commands) {
    if (!sent.acts || !EffectOfLineLocked(sent.text).moves) continue;
    if (GrblBlock::Read(sent.text).kind() != GrblLineKind::kJog) return false;
    jog_in_flight = true;
  }
  return IsJogLocked() || jog_unreported || jog_in_flight;
}

bool CncController::Impl::ToolChangeBlocksResumeLocked() const {
  return tool_change.IsAwaitingCompletion() || tool_change.state == 7 ||
         (state.has_tool_change && state.tool_change);
}

bool CncController::Impl::CanSetZeroLocked() const {
  return !checkpoint.active && IsConnectedLocked() && !job_running && !job_paused && !stream_error &&
         !HasPendingCommandsLocked() && IsIdleLocked();
}

bool CncController::Impl::CanStartJobLocked() const {
  return !checkpoint.active && IsConnectedLocked() && !stream_error && !job_running && !job_paused &&
         !queue.empty() && !HasPendingCommandsLocked() && IsIdleLocked();
}

bool CncController::Impl::CanFrameLocked() const {
  return !checkpoint.active && IsConnectedLocked() && has_bounds && !job_running && !job_paused &&
         !stream_error && !HasPendingCommandsLocked() && IsIdleLocked();
}

// The machine's one spindle output is switched on only while nothing has
// it on: not the driver's own actions, and not whatever the reports show on.
// GRBL answers the spindle's and the laser's lines error:9 while it jogs,
// also a jog whose "ok" came before any report shows it.
bool CncController::Impl::CanSpindleControlLocked() const {
  return !checkpoint.active && IsConnectedLocked() && !laser_on && !spindle_on &&
         !SpindleOutputShownLocked() && !job_running && !job_paused && !stream_error &&
         !HasPendingCommandsLocked() && (IsIdleLocked() || IsHoldLocked()) && !OnlyAJogMayMoveLocked();
}

bool CncController::Impl::CanLaserControlLocked() const {
  return !checkpoint.active && IsConnectedLocked() && !spindle_on && !SpindleShownLocked() && !job_running &&
         !job_paused && !stream_error && !HasPendingCommandsLocked() && (IsIdleLocked() || IsHoldLocked()) &&
         !OnlyAJogMayMoveLocked();
}

// A halted job (stream_error) can neither resume nor stream again, so once
// the machine rests a line that only switches an output off takes no
// program line's place. "At rest" is Idle with nothing pending: in Alarm
// and Jog GRBL answers such a line with error:9, in Hold and at an open door
// it reads no line until a cycle start the halted job never gets, and in
// Check mode the line switches nothing off.
bool CncController::Impl::HaltedAtRestLocked() const {
  return stream_error && OffLineAtRestLocked();
}

// A paused job that can resume would go on with the output switched off
// under it: it is stopped instead.
bool CncController::Impl::OffLineAtRestLocked() const {
  return !checkpoint.active && IsConnectedLocked() && !job_running && (!job_paused || stream_error) &&
         !HasPendingCommandsLocked() && IsIdleLocked();
}

// The laser is the spindle output, and "M5" switches both off: wherever the
// spindle's off switch acts, so does the laser's (a laser lit at rest in M3
// by a typed line, in a hold, behind a jog).
bool CncController::Impl::CanLaserOffLocked() const {
  return CanLaserControlLocked() || (HaltedAtRestLocked() && !spindle_on && !SpindleShownLocked()) ||
         SpindleOffTakenLocked();
}

bool CncController::Impl::HeldOffLineLocked(const std::string& prepared) const {
  return IsConnectedLocked() && IsHoldLocked() && CncStreamingPolicy::IsOutputOffLine(prepared);
}

// The view shows something on (or a line may have switched it on) and a
// line that only switches outputs off would go out now.
bool CncController::Impl::CanSwitchOutputsOffLocked() const {
  return OffLineAtRestLocked() && MayBeOnLocked();
}

bool CncController::Impl::CanSendMDILineLocked(const std::string& prepared) const {
  const bool off_line = CncStreamingPolicy::IsOutputOffLine(prepared);
  if (off_line) {
    // With nothing on, an off line into a jog would only be refused (error:9).
    if (OffWaitsForJogLocked() && !MayBeOnLocked()) return false;
    const GrblLineEffect effect = CncStreamingPolicy::EffectOf(prepared);
    if (OffOwedLocked(effect.spindle_off, effect.coolant_off)) return true;
  }
  return CanSendMDICommandLocked() || HeldOffLineLocked(prepared) ||
         ((HaltedAtRestLocked() || OffLineTakenLocked() || OffWaitsForJogLocked()) && off_line);
}

// GRBL answers a G-code line error:9 while it jogs.
bool CncController::Impl::OffLineTakenLocked() const {
  return !checkpoint.active && IsConnectedLocked() && !job_running && (!job_paused || stream_error) &&
         (IsIdleLocked() || IsRunLocked()) && !OnlyAJogMayMoveLocked();
}

bool CncController::Impl::CanJogLocked() const {
  return !checkpoint.active && IsConnectedLocked() && !job_running && !job_paused && !stream_error &&
         !HasPendingCommandsLocked() && (IsIdleLocked() || IsJogLocked());
}

bool CncController::Impl::CanSendMDICommandLocked() const {
  return !checkpoint.active && IsConnectedLocked() && !job_running && !job_paused && !stream_error &&
         !HasPendingCommandsLocked() && (IsIdleLocked() || IsAlarmLocked() || IsCheckLocked());
}

// A paused or halted job does not prevent homing or unlocking an alarm.
bool CncController::Impl::CanHomeLocked() const {
  return !checkpoint.active && IsConnectedLocked() && !job_running && !HasPendingCommandsLocked() &&
         (IsIdleLocked() || IsAlarmLocked());
}

bool CncController::Impl::CanJogCancelLocked() const {
  return IsConnectedLocked() && OnlyAJogMayMoveLocked();
}

bool CncController::Impl::HomingMayRunLocked() const {
  // GRBL answers "$H" only once its homing cycle is over: while the line is
  // in flight the cycle may run, whatever a report served before it showed.
  return IsHomeLocked() ||
         std::any_of(sent_commands.begin(), sent_commands.end(), [](const SentCommand& sent) {
           const GrblBlock block = GrblBlock::Read(sent.text);
           return block.kind() == GrblLineKind::kSystem && block.text().rfind("$H", 0) == 0;
         });
}

// GRBL holds a cycle and cancels a jog; it cannot hold a homing cycle, and
// a hold of a machine that does not move only keeps it from reading lines.
// A move that no report shows yet (a jog whose "ok" came before the next
// report) is taken as running.
bool CncController::Impl::CanPauseJobLocked() const {
  // Held, GRBL runs nothing until a cycle start: the lines it holds do not
  // move, unless a cycle start went out after the report that shows the hold.
  const bool held = IsHoldLocked() && StateChangeShownLocked();
  return !checkpoint.active && IsConnectedLocked() && !HomingMayRunLocked() && !held &&
         (job_running || IsRunLocked() || IsJogLocked() || MoveUnshownLocked());
}

bool CncController::Impl::CanResumeJobLocked() const {
  return !checkpoint.active && IsConnectedLocked() && !stream_error && !ToolChangeBlocksResumeLocked() &&
         (IsHoldLocked() || IsDoorLocked() || (job_paused && IsIdleLocked()));
}

bool CncController::Impl::CanStopMotionLocked() const {
  return IsConnectedLocked() &&
         (MayMoveLocked() || job_paused || stream_error || HasPendingCommandsLocked() || IsHoldLocked() ||
          IsDoorLocked() || StoredLinesMayRunLocked());
}

// A stop is refused only where nothing may move and nothing may be on: the
// reports show no motion and no output, and nothing the driver wrote since
// may have started either.
bool CncController::Impl::CanStopJobLocked() const {
  return CanStopMotionLocked() || (IsConnectedLocked() && MayBeOnLocked());
}

bool CncController::Impl::CanLoadGCodeLocked() const {
  if (checkpoint.active || job_running || job_paused || HasPendingCommandsLocked()) return false;
  if (!IsConnectedLocked()) return true;
  return !(IsRunLocked() || IsHoldLocked() || IsDoorLocked() || IsHomeLocked() || IsJogLocked());
}

bool CncController::Impl::CanSoftResetLocked() const {
  return IsConnectedLocked();
}

#define PLINTERA_LOCKED_RULE(Public, Locked)              \
  bool CncController::Public() const {                    \
    std::lock_guard<std::mutex> lock(impl_->state_mutex); \
    return impl_->Locked();                               \
  }

PLINTERA_LOCKED_RULE(CanSetZero, CanSetZeroLocked)
PLINTERA_LOCKED_RULE(CanZProbe, CanSetZeroLocked)
PLINTERA_LOCKED_RULE(CanMachineConfiguration, CanSetZeroLocked)
PLINTERA_LOCKED_RULE(CanStartJob, CanStartJobLocked)
PLINTERA_LOCKED_RULE(CanFrame, CanFrameLocked)
PLINTERA_LOCKED_RULE(CanSpindleControl, CanSpindleControlLocked)
PLINTERA_LOCKED_RULE(CanLaserControl, CanLaserControlLocked)
PLINTERA_LOCKED_RULE(CanLaserOff, CanLaserOffLocked)
PLINTERA_LOCKED_RULE(CanSwitchOutputsOff, CanSwitchOutputsOffLocked)
PLINTERA_LOCKED_RULE(CanJog, CanJogLocked)
PLINTERA_LOCKED_RULE(CanSendMDICommand, CanSendMDICommandLocked)
PLINTERA_LOCKED_RULE(CanHome, CanHomeLocked)
PLINTERA_LOCKED_RULE(CanUnlock, CanHomeLocked)
PLINTERA_LOCKED_RULE(CanJogCancel, CanJogCancelLocked)
PLINTERA_LOCKED_RULE(CanPauseJob, CanPauseJobLocked)
PLINTERA_LOCKED_RULE(CanResumeJob, CanResumeJobLocked)
PLINTERA_LOCKED_RULE(CanStopJob, CanStopJobLocked)
PLINTERA_LOCKED_RULE(CanStopMotion, CanStopMotionLocked)
PLINTERA_LOCKED_RULE(CanLoadGCode, CanLoadGCodeLocked)
PLINTERA_LOCKED_RULE(CanSoftReset, CanSoftResetLocked)

#undef PLINTERA_LOCKED_RULE

bool CncController::CanSendMDILine(const std::string& line) const {
  const std::string prepared = GCodeParser::PrepareCommand(line);
  std::lock_guard<std::mutex> lock(impl_->state_mutex);
  return impl_->CanSendMDILineLocked(prepared);
}
