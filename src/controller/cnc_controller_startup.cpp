// The firmware's stored start-up lines: what the driver knows of them, what
// a line that makes the firmware run them may do, and the undo of what they
// did after a reset the driver sent.
#include <algorithm>

#include "controller/cnc_controller_impl.h"
#include "controller/gcode_words.h"
#include "controller/i18n.h"

namespace {

// GRBL comes up from a reset within milliseconds and answers every status
// request while its start-up lines run (a dwell or a move included): this
// long without a line from it, the undo writes what may still be needed and
// ends.
constexpr auto kStartupUndoBound = std::chrono::seconds(2);
// The undo's whole time, from the reset on: GRBL's banner follows a reset
// within a tenth of a second, a status poll (0.2 s) shows what the stored
// lines did, a second reset or the hold of a dwell takes another poll, and
// the report that proves the state one more. A firmware that goes on
// reporting without taking a line (a dwell GRBL could not be held in) keeps
// the machine from its owner no longer than this.
constexpr auto kStartupUndoLimit = std::chrono::seconds(3);
// What the destructor and a new Connect wait at most, in real time, whatever
// the clock given, before they finish the undo themselves.
constexpr auto kStartupUndoWait = std::chrono::milliseconds(2500);
// How long the controller's end waits for an undo under way: stored lines
// with dwells and moves run for seconds, and a move left to run after the
// port closed would go on unstopped.
constexpr auto kStartupUndoExitWait = std::chrono::seconds(60);
// Resets the undo sends at most: a move that ends just before the reset
// lets GRBL come up outside alarm and run its lines again.
constexpr int kStartupUndoResets = 2;
// The release check's whole time: GRBL answers a status request within
// milliseconds and "M5" and "M9" at rest as soon as it reads them. Lines
// behind a dwell are answered only once it ends: GRBL keeps them and runs
// them then, and the port goes at this bound.
constexpr auto kReleaseCheckLimit = std::chrono::seconds(1);
// When no report came by that bound and the machine was last known at rest
// with no move written since, the check keeps asking up to this bound: a
// silent GRBL (a stalled USB bridge) or a starved driver proves nothing, and
// only a report shows whether a line it took since set something going.
constexpr auto kReleaseQuietLimit = std::chrono::seconds(5);
// The least time the check's "M5" and "M9" get for their replies, however
// late the report they were decided on came.
constexpr auto kReleaseLinesTime = std::chrono::milliseconds(500);

// GRBL drops blanks and control characters and reads letters in upper case
// before it reads a "$" line.
std::string Compact(const std::string& line) {
  std::string compact;
  for (const char c : line) {
    if (static_cast<unsigned char>(c) > ' ')
      compact += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  return compact;
}

// "$N<n>=" and "$RST=": lines after whose "ok" the stored start-up lines
// may differ ("$RST=*" clears them).
bool ChangesStartupLines(const std::string& compact) {
  return (compact.rfind("$N", 0) == 0 && compact.find('=') != std::string::npos) ||
         compact.rfind("$RST=", 0) == 0;
}

// A "$N<n>=<block>" line of the read, as GRBL prints it ("$N0=G54").
bool ParseStartupLine(const std::string& reply, std::size_t& index, std::string& block) {
  if (reply.rfind("$N", 0) != 0) return false;
  std::size_t i = 2;
  std::size_t number = 0;
  while (i < reply.size() && reply[i] >= '0' && reply[i] <= '9') number = number * 10 + (reply[i++] - '0');
  if (i == 2 || i >= reply.size() || reply[i] != '=') return false;
  index = number;
  block = reply.substr(i + 1);
  while (!block.empty() && (block.back() == '\r' || block.back() == ' ')) block.pop_back();
  return true;
}

}  // namespace

GrblLineEffect CncController::Impl::StoredLineEffect(const std::string& stored) {
  const GrblBlock read = GrblBlock::Read(stored);
  if (read.kind() == GrblLineKind::kEmpty) return {};
  GrblLineEffect effect;
  if (read.text()[0] == '$') {
    // A jog: it takes no M word, and so switches nothing on.
    effect.acts = effect.moves = true;
    return effect;
  }
  effect = CncStreamingPolicy::EffectOf(stored);
  if (read.error() == 1 || read.error() == 2 || read.error() == 11) {
    effect.acts = effect.moves = effect.spindle_on = effect.coolant_on = true;
  }
  return effect;
}

GrblLineEffect CncController::Impl::EffectOfLineLocked(const std::string& line) const {
  GrblLineEffect effect = CncStreamingPolicy::EffectOf(line);
  if (!effect.runs_startup_lines) return effect;
  if (!startup_lines_known) {
    effect.acts = effect.moves = true;
    return effect;
  }
  for (const auto& stored : startup_lines) {
    if (stored.empty()) continue;
    const GrblLineEffect runs = StoredLineEffect(stored);
    effect.acts = effect.acts || runs.acts;
    effect.moves = effect.moves || runs.moves;
    effect.spindle_on = effect.spindle_on || runs.spindle_on;
    effect.coolant_on = effect.coolant_on || runs.coolant_on;
  }
  return effect;
}

bool CncController::Impl::StartupLinesActLocked() const {
  // Lines not read yet (or written since the read) may do anything.
  if (startup_write_acts || !startup_lines_known) return true;
  return std::any_of(startup_lines.begin(), startup_lines.end(),
                     [](const std::string& stored) { return StoredLineEffect(stored).acts; });
}

CncController::Impl::StoredOutputs CncController::Impl::StoredLinesSwitchOnLocked() const {
  if (!startup_lines_known || startup_write_acts) return {true, true};
  StoredOutputs outputs;
  for (const auto& stored : startup_lines) {
    const GrblLineEffect effect = StoredLineEffect(stored);
    outputs.spindle = outputs.spindle || effect.spindle_on;
    outputs.coolant = outputs.coolant || effect.coolant_on;
  }
  return outputs;
}

bool CncController::Impl::StoredLinesMayMoveLocked() const {
  if (!stored_lines_running || !PortHeldLocked()) return false;
  if (!startup_lines_known || startup_write_acts || stored_echoes_left < 0) return true;
  // The lines not echoed yet are the last ones stored.
  int left = stored_echoes_left;
  for (auto it = startup_lines.rbegin(); it != startup_lines.rend() && left > 0; ++it) {
    if (it->empty()) continue;
    --left;
    if (StoredLineEffect(*it).moves) return true;
  }
  return false;
}

bool CncController::Impl::StartupReadDueLocked() const {
  // GRBL prints its start-up lines in Alarm too.
  const bool at_rest = IsIdleLocked() || IsAlarmLocked();
  return !startup_read_asked && !checkpoint.active && !job_running && !job_paused && at_rest &&
         !HasPendingCommandsLocked();
}

bool CncController::Impl::StartupReadUnderWayLocked() const {
  return startup_read_pending || std::any_of(sent_commands.begin(), sent_commands.end(),
                                             [](const SentCommand& command) { return command.startup_read; });
}

void CncController::Impl::NoteStartupWriteLocked(const std::string& line, const GrblLineEffect& effect) {
  const std::string compact = Compact(line);
  if (effect.acts && compact.rfind("$N", 0) == 0 && compact.find('=') != std::string::npos) {
    startup_write_acts = true;
  }
}

void CncController::Impl::TrackStartupLinesLocked(const SentCommand& command, bool ok) {
  if (command.startup_read) {
    if (!ok) return;  // asked once: a firmware that refuses it is not asked again
    std::vector<std::string> lines;
    for (const auto& reply : command.replies) {
      std::size_t index = 0;
      std::string block;
      if (!ParseStartupLine(reply, index, block) || index > 15) continue;
      if (lines.size() <= index) lines.resize(index + 1);
      lines[index] = block;
    }
    startup_lines = std::move(lines);
    startup_lines_known = true;
    startup_write_acts = false;
    return;
  }
  if (!ok) return;
  if (ChangesStartupLines(Compact(command.text))) {
    startup_lines_known = false;
    startup_read_asked = false;
  }
}

bool CncController::Impl::PortHeldLocked() const {
  return serial->isOpen() && (connected.load() || releasing.load());
}

void CncController::Impl::ArmStartupUndoLocked(int resets) {
  const bool arm = PortHeldLocked() && StartupLinesActLocked();
  if (!arm) {
    EndStartupUndoLocked();
    return;
  }
  startup_undo = StartupUndo{};
  startup_undo.phase = StartupUndo::Phase::kBanner;
  // GRBL reads nothing before it is up, and a loaded host or a stalled
  // bridge may keep its banner seconds away: until it comes the undo waits
  // up to the quiet bound, and writes nothing (WriteLinesNowLocked).
  startup_undo.reset_at = clock.now();
  startup_undo.deadline = clock.now() + kReleaseQuietLimit;
  startup_undo.limit = startup_undo.deadline;
  startup_undo.resets = resets;
}

void CncController::Impl::EndStartupUndoLocked() {
  startup_undo = StartupUndo{};
  startup_undo_cv.notify_all();
  const bool leaving = releasing.load() || closing.load();
  if (!leaving || release_check.phase != ReleaseCheck::Phase::kNone) return;
  // A stored line echoed as run may have planned a move no report shows yet
  // (GRBL starts it right after the echo): the release decides on a report
  // of its own, and resets where none shows it at rest.
  if (PortHeldLocked() && MayMoveLocked()) {
    BeginReleaseCheckLocked();
    return;
  }
  if (releasing.load()) CompleteReleaseLocked();
}

void CncController::Impl::StartupUndoHeardLocked() {
  if (startup_undo.phase != StartupUndo::Phase::kNone)
    startup_undo.deadline = std::max(startup_undo.deadline, clock.now() + kStartupUndoBound);
}

void CncController::Impl::StartupUndoBannerLocked() {
  StartupUndo& undo = startup_undo;
  if (undo.phase == StartupUndo::Phase::kNone) return;
  // The restart dropped whatever the undo had queued or written.
  // What was asked of it stays.
  const StartupUndo asked = undo;
  undo = StartupUndo{};
  undo.phase = StartupUndo::Phase::kFollowing;
  undo.stop_asked = asked.stop_asked;
  undo.resets = asked.resets;
  const auto reset_at = undo.reset_at = asked.reset_at;
  // Its bounds count from the reset, and a banner that came late leaves the
  // undo at least the silence bound to follow the lines it runs.
  undo.deadline = std::max(reset_at, clock.now()) + kStartupUndoBound;
  undo.limit = std::max(reset_at + kStartupUndoLimit, clock.now() + kStartupUndoBound);
  undo.banner_sequence = write_sequence;
  // The lines the restart runs, as counted at the banner.
  undo.echoes_left = stored_echoes_left;
  undo.lines_run = undo.echoes_left == 0;
}

void CncController::Impl::StartupUndoEchoLocked(const GrblLineEffect& effect, bool ran) {
  StartupUndo& undo = startup_undo;
  // An echo before the banner is that of a line the reset cut short.
  if (undo.phase != StartupUndo::Phase::kFollowing) return;
  if (undo.echoes_left > 0 && --undo.echoes_left == 0) undo.lines_run = true;
  if (!ran) return;
  undo.spindle_seen = undo.spindle_seen || effect.spindle_on;
  undo.coolant_seen = undo.coolant_seen || effect.coolant_on;
  if (effect.acts) {
    // The report that decides must be asked for after this line ran.
    undo.proof_asked = false;
    undo.proof_state.clear();
  }
}

void CncController::Impl::StartupUndoAlarmMessageLocked() {
  // Up in alarm: the firmware runs no start-up line.
  if (startup_undo.phase == StartupUndo::Phase::kFollowing) EndStartupUndoLocked();
}

void CncController::Impl::StartupUndoReportLocked(std::uint64_t number, const std::string& line) {
  StartupUndo& undo = startup_undo;
  if (undo.phase != StartupUndo::Phase::kFollowing) return;
  const std::string at = BaseStatus(state.status);
  // Up in alarm, or an alarm stopped what ran: motion and outputs are off.
  if (at == "Alarm") {
    EndStartupUndoLocked();
    return;
  }
  // Every report after the banner shows the restarted firmware: a move a
  // start-up line planned, or an output one switched on (a dwell holds the
  // next line back for its whole time, reported Idle).
  if (at == "Run" || at == "Jog" || at == "Home") undo.motion_seen = true;
  undo.last_report = number;
  if (line.find("|FS:") != std::string::npos) undo.spindle_shown = state.spindle > 0;
  if (line.find("|FS:") != std::string::npos && state.spindle > 0) undo.spindle_seen = true;
  if (line.find("|Ov:") != std::string::npos) {
    undo.accessories_shown = state.accessories;
    if (state.accessories.find_first_of("SC") != std::string::npos) undo.spindle_seen = true;
    if (state.accessories.find_first_of("FM") != std::string::npos) undo.coolant_seen = true;
  }
  if (undo.proof_asked && number > undo.proof_after && undo.proof_state.empty()) undo.proof_state = at;
}

void CncController::Impl::StartupUndoLineSentLocked(SentCommand& sent) {
  StartupUndo& undo = startup_undo;
  if (undo.phase != StartupUndo::Phase::kFollowing || undo.queued.empty() || sent.text != undo.queued.front())
    return;
  sent.startup_undo = true;
  undo.queued.erase(undo.queued.begin());
  ++undo.in_flight;
  undo.dwell_check = false;  // only a report asked for after this line shows a dwell
}

void CncController::Impl::StartupUndoAnsweredLocked(const SentCommand& command, bool ok) {
  StartupUndo& undo = startup_undo;
  if (undo.phase != StartupUndo::Phase::kFollowing) return;
  // GRBL reads no line while its start-up lines run: a reply to a line
  // written after the banner shows they all have.
  if (command.sequence > undo.banner_sequence) undo.lines_run = true;
  if (!command.startup_undo) return;
  if (undo.in_flight > 0) --undo.in_flight;
  // GRBL ran nothing of a line it refused (a line the link garbled): the
  // output it was to switch off is still on, and the line goes out again.
  if (!ok && command.text == "M5\n") undo.spindle_off_written = false;
  if (!ok && command.text == "M9\n") undo.coolant_off_written = false;
}

void CncController::Impl::UndoStartupLinesLocked() {
  using Phase = StartupUndo::Phase;
  StartupUndo& undo = startup_undo;
  if (undo.phase == Phase::kNone) return;
  if (!PortHeldLocked()) {
    EndStartupUndoLocked();
    return;
  }
  // Released (or at the driver's end) before GRBL's banner, the undo waits
  // for it as long as the driver's end would: GRBL then runs the lines that
  // switch an output on with nobody there to see it. A new connection
  // bounds that wait too (AwaitStartupUndoLocked).
  const bool awaits_banner = undo.phase == Phase::kBanner && NobodyAtTheMachineLocked();
  const bool bound = awaits_banner ? clock.now() >= undo.reset_at + kStartupUndoExitWait
                                   : clock.now() >= undo.deadline ||
                                         (NobodyAtTheMachineLocked() && clock.now() >= undo.limit);
  if (bound && !InputUnreadLocked()) {
    FinishStartupUndoLocked();
    return;
  }
  if (undo.phase != Phase::kFollowing) return;
  if (undo.motion_seen) {
    // A reset while it moves stops it, and GRBL then comes up in alarm and
    // runs no start-up line.
    if (undo.resets < kStartupUndoResets) {
      ResetMachineLocked("log.probe_cancelled_reset", undo.resets + 1);
    } else {
      FinishStartupUndoLocked();
    }
    return;
  }
  // A line queued and then dropped (an error reply empties the queue) is
  // queued again.
  for (auto it = undo.queued.begin(); it != undo.queued.end();) {
    if (std::find(blocking_queue.begin(), blocking_queue.end(), *it) != blocking_queue.end()) {
      ++it;
      continue;
    }
    if (*it == "M5\n") undo.spindle_off_written = false;
    if (*it == "M9\n") undo.coolant_off_written = false;
    it = undo.queued.erase(it);
  }
  const auto queue_own = [&](const char* line) {
    if (!QueueBlockingCommandLocked(line)) return false;
    undo.queued.emplace_back(line);
    return true;
  };
  // Written now, read by GRBL once its start-up lines have run.
  if (undo.spindle_seen && !undo.spindle_off_written) undo.spindle_off_written = queue_own("M5\n");
  if (undo.coolant_seen && !undo.coolant_off_written) undo.coolant_off_written = queue_own("M9\n");
  // Lines not known: their read, answered once they have run, shows it.
  if (undo.echoes_left < 0 && !undo.lines_run && !StartupReadUnderWayLocked() && queue_own("$N\n")) {
    startup_read_pending = startup_read_asked = true;
  }
  if (!undo.lines_run && !undo.held && (undo.queued.empty() || undo.in_flight > 0)) {
    // GRBL answers the undo's own lines as soon as its stored lines have
    // run: an output still shown on by a report asked for after they were
    // written, with the lines still running, is held on by a dwell.
    const bool shown_on =
        undo.spindle_shown || undo.accessories_shown.find_first_of("SCFM") != std::string::npos;
    if (!undo.dwell_check) {
      undo.dwell_check = true;
      undo.dwell_check_after = status_requests;
    } else if (shown_on && undo.last_report > undo.dwell_check_after && MayHoldStoredDwellLocked()) {
      HoldStoredLinesLocked();
      FinishStartupUndoLocked();
      return;
    }
  }
  if (!undo.lines_run) return;
  if (!undo.proof_asked) {
    // Only a report asked for after the lines ran shows what they started:
    // GRBL answers a request it took while a line was planned with the
    // state before the line runs.
    undo.proof_after = status_requests;
    undo.proof_asked = true;
    undo.proof_state.clear();
    SendRealtimeCmdLocked('?');
    return;
  }
  if (undo.proof_state.empty() || !undo.queued.empty() || undo.in_flight > 0) return;
  EndStartupUndoLocked();
}

bool CncController::Impl::InputUnreadLocked() const {
  return serial->isOpen() && serial->available() != 0;
}

bool CncController::Impl::NobodyAtTheMachineLocked() const {
  // A page's session keeps the machine usable: GRBL leaves a held dwell only
  // by a resume (which brings the stored outputs back for the rest of the
  // dwell) or a reset (which runs the lines again), so the undo holds a dwell
  // only once nobody is left to see what runs: a release or the controller's end.
  return releasing.load() || closing.load();
}

bool CncController::Impl::MayHoldStoredDwellLocked() const {
  return NobodyAtTheMachineLocked() || startup_undo.stop_asked;
}

bool CncController::Impl::StoredLinesMayRunLocked() const {
  return startup_undo.phase != StartupUndo::Phase::kNone && !startup_undo.lines_run && PortHeldLocked() &&
         StartupLinesActLocked();
}

bool CncController::Impl::StopStoredLinesLocked() {
  if (HoldRunningStoredLinesLocked()) return true;
  // Nothing shows yet what the lines do (the banner may still be on its
  // way): the undo holds them once a report shows an output on in a dwell,
  // and resets what moves, as it does for a release.
  if (!StoredLinesMayRunLocked() || MoveUnshownLocked()) return false;
  startup_undo.stop_asked = true;
  WakeIoLocked();
  return true;
}

bool CncController::Impl::HoldRunningStoredLinesLocked(bool spindle, bool coolant) {
  // A line in flight that may move runs once the lines are over, held or
  // not: only the reset drops it (GRBL then comes up in alarm and runs none
  // of the stored lines), as does a move the lines planned.
  if (!stored_lines_running || !PortHeldLocked() || MoveUnshownLocked()) return false;
  // Already held at rest: a reset would run the lines again from the start.
  // What the hold's reports show on goes off in it; with nothing on there is
  // nothing to stop.
  const bool held = state.status == "Hold:0";
  // At rest with an output shown on: the lines dwell, and an off line would
  // wait for the dwell's end. A line still to run that may move runs at the
  // dwell's end (or right away), and a reset would run them all again. With
  // nothing on and nothing to move, the stop has nothing to stop.
  const bool shown_on = reported_spindle_speed || reported_spindle_on || reported_coolant_on;
  if (!held && (BaseStatus(state.status) != "Idle" || !(shown_on || StoredLinesMayMoveLocked())))
    return false;
  ReleaseCheck& check = release_check;
  if (check.phase != ReleaseCheck::Phase::kNone && check.held && !check.outputs_only) {
    // The driver's hold is under way: its check decides for this one too.
    check.spindle = check.spindle || spindle;
    check.coolant = check.coolant || coolant;
    return true;
  }
  if (startup_undo.phase == StartupUndo::Phase::kFollowing) {
    // After the driver's reset the hold is the undo's: its M5 and M9 would
    // run only once the lines end, which the hold keeps from coming, so
    // everything they would switch off goes off in it, whichever stop or
    // switch asked; the undo then ends with them written behind the hold.
    startup_undo.stop_asked = true;
    HoldStoredLinesLocked();
    FinishStartupUndoLocked();
    return true;
  }
  if (!held && !SendRealtimeCmdLocked('!')) return true;
  // Lines GRBL runs of itself (its own restart, a homing cycle): a switch
  // is for its own output, and for those of off lines written before it,
  // which GRBL would run only once the lines end.
  const StoredOutputs owed = OffLinesOwedLocked();
  BeginHoldCheckLocked();
  check.spindle = spindle || owed.spindle;
  check.coolant = coolant || owed.coolant;
  return true;
}

bool CncController::Impl::StoredLinesHoldTakesResetLocked() {
  // A hold a release left is ended by the user's reset: its page was told
  // so, and nothing of it is left on to switch off.
  if (stored_hold_taken_over) return false;
  return HoldRunningStoredLinesLocked();
}

void CncController::Impl::TakeOverReleasedHoldLocked() {
  if (!released_stored_hold) return;
  ReleasedStoredHold held = std::move(*released_stored_hold);
  released_stored_hold.reset();
  // Anything but that hold: GRBL was restarted or resumed since (by
  // another program), and its lines are read again.
  if (state.status != "Hold:0") return;
  if (held.lines_known) {
    startup_lines = std::move(held.lines);
    startup_lines_known = true;
    startup_write_acts = false;
  }
  stored_lines_running = true;
  stored_echoes_left = held.echoes_left;
  stored_echo_refused = false;
  stored_lines_banner_sequence = write_sequence;
  stored_hold_taken_over = true;
  taken_over_coolant = held.coolant;
  if (taken_over_coolant) {
    hold_switched_off = true;
  } else {
    // The release's check was cut short: this connection's decides.
    BeginHoldCheckLocked();
    release_check.held = false;
  }
}

bool CncController::Impl::HoldStoredDwellForOffLocked(bool spindle, bool coolant,
                                                      const std::string& off_line) {
  if (!stored_lines_running || releasing.load() || !HoldRunningStoredLinesLocked(spindle, coolant))
    return false;
  // The resume runs the rest of the dwell with what the hold stopped
  // restored; GRBL reads the line after it.
  QueueBlockingCommandLocked(off_line);
  return true;
}

CncController::Impl::StoredOutputs CncController::Impl::OffLinesOwedLocked() const {
  StoredOutputs owed;
  const auto note = [&owed](const std::string& line) {
    const GrblLineEffect effect = CncStreamingPolicy::EffectOf(line);
    owed.spindle = owed.spindle || effect.spindle_off;
    owed.coolant = owed.coolant || effect.coolant_off;
  };
  for (const SentCommand& sent : sent_commands) note(sent.text);
  for (const std::string& line : blocking_queue) note(line);
  return owed;
}

bool CncController::Impl::StoredCoolantLocked(std::string& letters) const {
  letters.clear();
  // A toggle written since flips what the lines (or the release) left.
  if (!stored_lines_running || coolant_toggle_shown_after != 0) return false;
  if (stored_hold_taken_over) {
    if (!taken_over_coolant) return false;
    letters = *taken_over_coolant;
    return true;
  }
  if (!startup_lines_known || startup_write_acts || stored_echoes_left < 0 || stored_echo_refused)
    return false;
  std::vector<const std::string*> blocks;
  for (const auto& stored : startup_lines) {
    if (!stored.empty()) blocks.push_back(&stored);
  }
  // The lines echoed ran, and so did the M words of the one GRBL runs now:
  // it switches the spindle and the coolant before it dwells.
  const std::size_t left = static_cast<std::size_t>(stored_echoes_left);
  if (left > blocks.size()) return false;
  const std::size_t ran = left == 0 ? blocks.size() : blocks.size() - left + 1;
  bool flood = false;
  bool mist = false;
  for (std::size_t i = 0; i < ran; ++i) {
    if (CncStreamingPolicy::EffectOf(*blocks[i]).coolant_off) flood = mist = false;
    const GrblBlock block = GrblBlock::Read(*blocks[i]);
    flood = flood || block.HasM(8);
    mist = mist || block.HasM(7);
  }
  if (flood) letters += 'F';
  if (mist) letters += 'M';
  return true;
}

bool CncController::Impl::HeldOutputsShownOffLocked() const {
  const bool spindle_off = latest_report > spindle_toggle_shown_after && !reported_spindle_speed &&
                           (accessories_report <= spindle_toggle_shown_after || !reported_spindle_on);
  if (!spindle_off) return false;
  if (accessories_report > coolant_toggle_shown_after)
    return accessories_reported.find_first_of("FM") == std::string::npos;
  std::string letters;
  return StoredCoolantLocked(letters) && letters.empty();
}

void CncController::Impl::HoldStoredLinesLocked() {
  StartupUndo& undo = startup_undo;
  if (undo.held) return;
  undo.held = true;
  // A reset would run the lines again and a line waits for the dwell: a
  // hold stops the dwell where it is, and what GRBL takes in that hold
  // switches off what its next reports show on (SwitchOffInHold). GRBL
  // takes a feed hold in a hold it has completed as nothing.
  if (!SendRealtimeCmdLocked('!')) return;
  BeginHoldCheckLocked();
}

void CncController::Impl::FinishStartupUndoLocked() {
  StartupUndo& undo = startup_undo;
  if (undo.phase == StartupUndo::Phase::kFollowing && PortHeldLocked() && !undo.lines_run &&
      !undo.motion_seen && MayHoldStoredDwellLocked()) {
    // Lines still running at the end (a dwell): held, whatever the reports
    // showed so far, so that what they switched on does not wait for the
    // dwell's end to go off.
    HoldStoredLinesLocked();
  }
  if (undo.phase != StartupUndo::Phase::kNone && PortHeldLocked()) {
    // What the stored lines may still switch on: lines not yet run, or not known.
    const StoredOutputs stored = undo.lines_run ? StoredOutputs{} : StoredLinesSwitchOnLocked();
    const bool spindle = undo.spindle_seen || stored.spindle;
    const bool coolant = undo.coolant_seen || stored.coolant;
    const auto unwritten = [&](const char* line, bool needed, bool queued_or_written) {
      const bool queued = std::find(undo.queued.begin(), undo.queued.end(), line) != undo.queued.end();
      return needed && (!queued_or_written || queued);
    };
    std::vector<std::string> lines;
    if (unwritten("M5\n", spindle, undo.spindle_off_written)) lines.emplace_back("M5\n");
    if (unwritten("M9\n", coolant, undo.coolant_off_written)) lines.emplace_back("M9\n");
    // Written past the queue, as far as the window has room: GRBL keeps
    // them and runs them once it takes lines again.
    try {
      WriteLinesNowLocked(lines);
    } catch (const std::exception& e) {
      HandleSerialFailureLocked(e.what());
      return;
    }
  }
  EndStartupUndoLocked();
}

SentCommand& CncController::Impl::WriteLinePastTheQueueLocked(const std::string& line) {
  SentCommand sent;
  sent.bytes = static_cast<std::int32_t>(line.size());
  sent.text = line;
  WriteLineLocked(sent);
  rx_in_flight += sent.bytes;
  sent_commands.push_back(std::move(sent));
  return sent_commands.back();
}

std::size_t CncController::Impl::WriteLinesNowLocked(const std::vector<std::string>& lines) {
  std::size_t written = 0;
  // GRBL drops what it reads before it is up after a reset: nothing goes
  // out between the driver's reset and GRBL's banner.
  if (restart_pending) return written;
  for (const auto& line : lines) {
    // GRBL drops what overflows its receive buffer.
    if (!WindowAllows(line.size())) break;
    const auto queued = std::find(blocking_queue.begin(), blocking_queue.end(), line);
    if (queued != blocking_queue.end()) blocking_queue.erase(queued);
    WriteLinePastTheQueueLocked(line).blocking = true;
    AddLog(line.substr(0, line.size() - 1), true, -1);
    ++written;
  }
  return written;
}

bool CncController::SwitchOutputsOff() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  static const std::vector<std::string> kOff = {"M5\n", "M9\n"};
  // Behind a dwell of the stored lines the off lines would wait for its end;
  // right after the driver's reset the undo holds them (StopStoredLines).
  if (s.IsConnectedLocked() && s.StopStoredLinesLocked()) return true;
  // GRBL refuses these lines in alarm (error:9) and only checks them in
  // check mode: a spindle or coolant left on there stays on, and only the
  // reset switches it off.
  if (s.IsAlarmLocked() || s.IsCheckLocked()) return false;
  if (!s.IsConnectedLocked() || !s.WindowAllows(kOff[0].size() + kOff[1].size())) return false;
  try {
    return s.WriteLinesNowLocked(kOff) == kOff.size();
  } catch (const std::exception& e) {
    s.HandleSerialFailureLocked(e.what());
    return false;
  }
}

void CncController::Impl::AwaitStartupUndoLocked(std::unique_lock<std::mutex>& lock, bool exiting,
                                                 const std::string& next_port) {
  if (!io_thread.joinable()) return;
  const std::chrono::milliseconds wait =
      exiting ? std::chrono::milliseconds(kStartupUndoExitWait) : std::chrono::milliseconds(kStartupUndoWait);
  startup_undo_cv.wait_for(lock, wait, [this] {
    return (startup_undo.phase == StartupUndo::Phase::kNone &&
            release_check.phase == ReleaseCheck::Phase::kNone) ||
           !PortHeldLocked();
  });
  // The undo first: its end may leave the release a check of its own (a
  // move its lines planned), which then ends on what it knows.
  if (startup_undo.phase != StartupUndo::Phase::kNone) FinishStartupUndoLocked();
  if (!exiting && next_port == port_name && releasing.load() && release_check.held && stored_lines_running &&
      PortHeldLocked()) {
    // A new connection to the machine while the release holds its stored
    // lines: the hold stays the driver's (a reset would run the lines
    // again), and the new connection takes it over with what it still has
    // to switch off.
    release_check = ReleaseCheck{};
    CompleteReleaseLocked(true);
    return;
  }
  if (release_check.phase != ReleaseCheck::Phase::kNone) FinishReleaseCheckLocked();
}

void CncController::Impl::CompleteReleaseLocked(bool check_owed) {
  released_stored_hold.reset();
  if ((released_in_hold || check_owed) && stored_lines_running) {
    // GRBL stays held in its stored lines, with what they switched on off
    // once the release's check was over.
    std::optional<std::string> coolant;
    if (!check_owed) coolant = std::string{};
    released_stored_hold = ReleasedStoredHold{
        port_name, startup_lines, startup_lines_known && !startup_write_acts, stored_echoes_left, coolant};
  }
  releasing.store(false);
  release_check = ReleaseCheck{};
  startup_undo_cv.notify_all();
  try {
    if (serial->isOpen()) serial->close();
  } catch (const std::exception& e) {
    AddLog(Tf("log.serial_close_failed", e.what()), false, -1);
  } catch (...) {
    AddLog(I18n::T("log.serial_close_unknown"), false, -1);
  }
  ++connection_generation;
  NoteStopLocked();
  ForgetEffectsLocked();
  state.status = "Disconnected";
}

void CncController::Impl::BeginReleaseCheckLocked() {
  release_check = ReleaseCheck{};
  release_check.phase = ReleaseCheck::Phase::kAsking;
  release_check.limit = clock.now() + kReleaseCheckLimit;
  release_check.quiet_limit = clock.now() + kReleaseQuietLimit;
  release_check.last_state = reported_status;
}

bool CncController::Impl::ReleaseLastSeenMovingLocked() const {
  const ReleaseCheck& check = release_check;
  const std::string last = BaseStatus(check.last_state);
  return last == "Run" || last == "Jog" || last == "Home" || check.last_state == "Hold:1" ||
         MoveUnshownLocked() || StoredLinesMayMoveLocked();
}

void CncController::Impl::ReleaseReportLocked(std::uint64_t number, const std::string& line) {
  ReleaseCheck& check = release_check;
  // Only a report asked for after the request, and after the reply to the
  // last line that could move the machine or switch an output on, shows
  // GRBL's state now.
  if (check.phase == ReleaseCheck::Phase::kNone) return;
  check.last_state = state.status;
  check.heard = true;
  // The quiet bound counts from GRBL's latest report: after a stall, the
  // reports taken early come a poll apart until the check's own.
  check.quiet_limit = std::max(check.quiet_limit, clock.now() + kReleaseQuietLimit);
  // The same for a spindle stop toggle (0x9E) or a cycle start written: a
  // report asked for before either took effect may show a spindle since
  // stopped, which the hold's toggle would start again.
  if (check.phase != ReleaseCheck::Phase::kAsking || check.asked == 0 || !check.state.empty() ||
      number < check.asked || number <= std::max(rest_unproven_through, spindle_mark.unproven_through)) {
    return;
  }
  check.state = state.status;
  check.report = number;
  // GRBL answers a request pending when it takes a line with the state
  // before the line runs: such a report shows nothing the lines not yet
  // answered will do.
  check.replies_due = !sent_commands.empty();
  check.spindle_shown =
      (line.find("|FS:") != std::string::npos && state.spindle > 0) ||
      (line.find("|Ov:") != std::string::npos && state.accessories.find_first_of("SC") != std::string::npos);
}

void CncController::Impl::ReleaseAnsweredLocked(const SentCommand& command, bool ok) {
  ReleaseCheck& check = release_check;
  if (!command.release_off || check.phase != ReleaseCheck::Phase::kLines) return;
  if (!ok) {
    // Refused (an alarm came meanwhile, or a jog): decided again on a new report.
    check.phase = ReleaseCheck::Phase::kAsking;
    check.asked = 0;
    check.state.clear();
    check.lines_left = 0;
    return;
  }
  if (--check.lines_left > 0) return;
  check = ReleaseCheck{};
  startup_undo_cv.notify_all();
  if (releasing.load() && startup_undo.phase == StartupUndo::Phase::kNone) CompleteReleaseLocked();
}

void CncController::Impl::ReleaseStepLocked() {
  ReleaseCheck& check = release_check;
  if (check.phase == ReleaseCheck::Phase::kNone) return;
  // The link went: nothing more can be written.
  if (!PortHeldLocked()) {
    check = ReleaseCheck{};
    startup_undo_cv.notify_all();
    if (releasing.load() && startup_undo.phase == StartupUndo::Phase::kNone) CompleteReleaseLocked();
    return;
  }
  // A bound decides only on what GRBL sent by then: bytes the port holds
  // unread (the driver got to this step late) are read first.
  if (clock.now() >= check.limit && !InputUnreadLocked()) {
    // A report in hand is decided on, however late the driver got to it
    // (the port was read before this step). With no report yet, only a
    // machine last seen moving (or sent moving since) is decided now; at
    // rest the check asks on to its quiet bound: reports taken one request
    // early (GRBL answered two with one) come a poll apart until its own.
    // The page's off switch, which resets nothing, was answered as taken:
    // it asks on for as long as the link lasts, however long GRBL is silent.
    // So does the check of a machine last seen at rest in a hold (or held
    // by the check at rest): it moves nothing before a cycle start, what is
    // written acts only once GRBL reads again, when it answers too, and a
    // reset would run the stored lines again or lose the held job. A new
    // connection and the driver's end bound that wait (AwaitStartupUndo).
    const bool asking = check.phase == ReleaseCheck::Phase::kAsking;
    const bool in_hand = asking && !check.state.empty();
    const bool rests_held = !ReleaseLastSeenMovingLocked() && (check.held || check.last_state == "Hold:0");
    const bool keep_asking = asking && check.state.empty() &&
                             (check.outputs_only || rests_held ||
                              (!ReleaseLastSeenMovingLocked() && clock.now() < check.quiet_limit));
    if (!in_hand && !keep_asking) {
      FinishReleaseCheckLocked();
      return;
    }
  }
  if (check.phase != ReleaseCheck::Phase::kAsking) return;
  // Asked once, and again when the report that answered came before the
  // reply to a line written (asked again once the lines are answered).
  const bool unproven = check.state.empty() && status_answers >= check.asked &&
                        (sent_commands.empty() || BaseStatus(check.last_state) != "Idle");
  if (TakeSettledHoldFromViewLocked()) {
    DecideReleaseLocked();
    return;
  }
  if (check.asked == 0 || unproven) {
    if (SendRealtimeCmdLocked('?')) check.asked = status_requests;
    return;
  }
  if (!check.state.empty()) DecideReleaseLocked();
}

void CncController::Impl::DecideReleaseLocked() {
  ReleaseCheck& check = release_check;
  const std::string at = BaseStatus(check.state);
  if (check.outputs_only) {
    // The page's off switch: only a hold still there takes it.
    if (at == "Hold" && !SwitchOffInHoldLocked()) return;
    check = ReleaseCheck{};
    startup_undo_cv.notify_all();
    return;
  }
  const bool moves_later = MoveInFlightLocked();
  // GRBL refuses "M5" and "M9" in alarm and only checks them in check mode:
  // an output left on there (a failed probe leaves the spindle turning)
  // goes off only with the reset. From an alarm GRBL comes up in alarm
  // again; leaving check mode, the undo follows what the stored lines do.
  const bool outputs_need_reset = (at == "Alarm" || at == "Check") && OutputsMayBeOnLocked();
  if (at == "Run" || at == "Jog" || at == "Home" || check.state == "Hold:1" || moves_later ||
      outputs_need_reset) {
    // Only a reset stops motion, and GRBL then comes up in alarm and runs
    // no start-up line; the undo follows what may still run.
    check = ReleaseCheck{};
    ResetMachineLocked("log.probe_cancelled_reset");
    if (releasing.load() && startup_undo.phase == StartupUndo::Phase::kNone) CompleteReleaseLocked();
    return;
  }
  if (check.held && at == "Idle") {
    // The driver's "!" is not taken yet: GRBL serves a status request
    // before a hold that reached it at the same time, and in a dwell it
    // looks at both only every few tens of milliseconds. Lines written now
    // would wait in the hold; asked again.
    check.state.clear();
    check.asked = 0;
    return;
  }
  if (at == "Idle" && StoredLinesMayMoveLocked()) {
    // GRBL reports Idle in a dwell of its stored lines and before the next
    // one starts: a move a line still to run plans would run with nobody
    // there, and a reset would run the lines again. A hold stops the dwell
    // where it is and keeps the lines after it; what its reports show on
    // goes off in it.
    HoldForReleaseLocked();
    return;
  }
  if (at == "Hold") {
    // At rest in a hold GRBL reads no line before a resume, and a reset
    // would run the stored start-up lines: it takes what SwitchOffInHold
    // sends.
    if (!SwitchOffInHoldLocked()) return;
    // Only a check of every output leaves nothing on that a page could be
    // told is off.
    hold_switched_off = check.spindle && check.coolant;
    if (releasing.load()) released_in_hold = true;
    FinishReleaseCheckLocked();
    return;
  }
  // After a restart GRBL runs its stored start-up lines before it reads a
  // line: a report before they ran shows nothing of what they switch on,
  // and the off lines written now run after them.
  const StoredOutputs stored = stored_lines_running ? StoredLinesSwitchOnLocked() : StoredOutputs{};
  const bool stored_on = stored.spindle || stored.coolant;
  if (at == "Idle" && (OutputsMayBeOnLocked() || stored_on)) {
    static const std::vector<std::string> kOff = {"M5\n", "M9\n"};
    // Decided with every line answered: the window has room for both, and
    // GRBL reads them now.
    if (!WindowAllows(kOff[0].size() + kOff[1].size())) {
      HoldForReleaseLocked();
      return;
    }
    try {
      WriteLinesNowLocked(kOff);
    } catch (const std::exception& e) {
      HandleSerialFailureLocked(e.what());
      return;
    }
    for (auto it = sent_commands.rbegin(); it != sent_commands.rend() && it - sent_commands.rbegin() < 2;
         ++it)
      it->release_off = true;
    check.phase = ReleaseCheck::Phase::kLines;
    check.lines_left = 2;
    // GRBL at rest answers them at once: decided on a late report, they
    // still get time of their own before a dwell is suspected.
    check.limit = std::max(check.limit, clock.now() + kReleaseLinesTime);
    return;
  }
  if (at == "Idle" && (check.replies_due || stored_lines_running)) {
    // Nothing shown on proves nothing before every line is answered: asked
    // again then (ReleaseStep).
    check.state.clear();
    return;
  }
  // Nothing on, or GRBL keeps everything off itself (an alarm, a door, sleep).
  check = ReleaseCheck{};
  FinishReleaseCheckLocked();
}

bool CncController::Impl::MoveInFlightLocked() const {
  // A line in flight that may move the machine runs once what holds it back
  // (a dwell, the lines before it) is over, with nobody there.
  // A line that also switches an output on moves all the same.
  return std::any_of(sent_commands.begin(), sent_commands.end(), [this](const SentCommand& sent) {
    return sent.acts && EffectOfLineLocked(sent.text).moves;
  });
}

void CncController::Impl::FinishReleaseCheckLocked() {
  ReleaseCheck& check = release_check;
  if (check.outputs_only) {
    // No report showed the hold in time: a toggle sent blind may switch on
    // what it should switch off.
    check = ReleaseCheck{};
    startup_undo_cv.notify_all();
    return;
  }
  const std::string last = BaseStatus(check.last_state);
  const bool unproven =
      check.phase == ReleaseCheck::Phase::kAsking && PortHeldLocked() && check.state.empty();
  // GRBL reads no line in a hold or at an open door, and refuses "M5" and
  // "M9" in an alarm: with no report in time, lines reach an output left on
  // only where GRBL was last seen idle, and no byte written since ("!", the
  // door, a cycle start, a jog cancel, the check's own hold) has shown what
  // it did.
  const bool reads_lines =
      last == "Idle" && !check.held && (state_change_written == 0 || StateChangeShownLocked());
  if (unproven && (ReleaseLastSeenMovingLocked() || (OutputsMayBeOnLocked() && !reads_lines))) {
    // No report proved rest in time, and the machine was last seen moving
    // (or a line that moves went out since, answered or not), or an output
    // may be on where no line reaches it: only the reset stops it.
    check = ReleaseCheck{};
    ResetMachineLocked("log.probe_cancelled_reset");
    if (releasing.load() && startup_undo.phase == StartupUndo::Phase::kNone) CompleteReleaseLocked();
    return;
  }
  // GRBL rests and took no line in time: a dwell holds the lines written
  // (the check's "M5" and "M9" among them) for its whole time. A hold
  // stops the dwell where it is, and what GRBL takes in it goes out.
  const bool lines_wait = check.phase == ReleaseCheck::Phase::kLines ||
                          (unproven && check.heard && last == "Idle" && !sent_commands.empty());
  if (lines_wait && !check.held && PortHeldLocked() && OutputsMayBeOnLocked()) {
    HoldForReleaseLocked();
    return;
  }
  if (unproven && OutputsMayBeOnLocked()) {
    // No report came in time: the lines go out as far as the window has
    // room, and GRBL runs them once it takes lines again.
    try {
      WriteLinesNowLocked({"M5\n", "M9\n"});
    } catch (const std::exception& e) {
      HandleSerialFailureLocked(e.what());
    }
  }
  check = ReleaseCheck{};
  startup_undo_cv.notify_all();
  if (releasing.load() && startup_undo.phase == StartupUndo::Phase::kNone) CompleteReleaseLocked();
}

void CncController::Impl::HoldForReleaseLocked() {
  // GRBL holds at once at rest, a dwell included (it resumes the rest of
  // the dwell on "~"); it reads no line in the hold.
  if (!SendRealtimeCmdLocked('!')) return;
  BeginHoldCheckLocked();
}

void CncController::Impl::BeginHoldCheckLocked() {
  hold_switched_off = false;
  release_check = ReleaseCheck{};
  release_check.phase = ReleaseCheck::Phase::kAsking;
  release_check.limit = clock.now() + kReleaseCheckLimit;
  release_check.quiet_limit = clock.now() + kReleaseQuietLimit;
  release_check.last_state = reported_status;
  release_check.held = true;
}

bool CncController::Impl::SwitchOffHeldOutputsLocked(bool spindle, bool coolant,
                                                     const std::string& off_line) {
  if (!IsConnectedLocked() || !IsHoldLocked()) return false;
  // A hold of the stored lines after the driver's reset is the undo's.
  if (startup_undo.phase == StartupUndo::Phase::kFollowing &&
      HoldStoredDwellForOffLocked(spindle, coolant, off_line)) {
    return true;
  }
  ReleaseCheck& check = release_check;
  if (check.phase == ReleaseCheck::Phase::kNone) {
    check.phase = ReleaseCheck::Phase::kAsking;
    check.limit = clock.now() + kReleaseCheckLimit;
    check.quiet_limit = clock.now() + kReleaseQuietLimit;
    check.last_state = reported_status;
    check.outputs_only = true;
    check.spindle = spindle;
    check.coolant = coolant;
    WakeIoLocked();
  } else if (check.outputs_only) {
    check.spindle = check.spindle || spindle;
    check.coolant = check.coolant || coolant;
  }
  if (!job_running && !job_paused && !stream_error && !checkpoint.active)
    QueueBlockingCommandLocked(off_line);
  return true;
}

bool CncController::Impl::TakeSettledHoldFromViewLocked() {
  ReleaseCheck& check = release_check;
  // In a complete hold GRBL reads no line and switches an output only on a
  // byte that changes the state or toggles it (in laser mode it puts the
  // beam out itself in the pass after the one whose report first shows the
  // hold complete). A report served after such a report (one served after
  // the latest byte that changes the state), and after every toggle written
  // since, shows what a request of the check's own would; GRBL
  // may have answered requests together since, which would keep the check's
  // own report a poll away per request.
  // A release keeps the view the callers see ("Disconnected") apart from
  // the reports: there the reports alone say where GRBL is.
  const std::uint64_t number = latest_report;
  const bool view_held = IsHoldLocked() || releasing.load();
  if (!check.state.empty() || reported_status != "Hold:0" || !view_held || !hold_complete_seen ||
      status_reports <= hold_complete_report ||
      number <= std::max(rest_unproven_through, spindle_mark.unproven_through) ||
      number <= spindle_toggle_shown_after || number <= coolant_toggle_shown_after) {
    return false;
  }
  check.state = reported_status;
  check.report = number;
  check.hold_settled = true;
  check.replies_due = !sent_commands.empty();
  check.spindle_shown = (speed_report == number && reported_spindle_speed) ||
                        (accessories_report == number && reported_spindle_on);
  return true;
}

bool CncController::Impl::SwitchOffInHoldLocked() {
  ReleaseCheck& check = release_check;
  // GRBL in laser mode switches the laser off as its hold completes (Hold:0),
  // and a spindle stop taken while it still slows down (Hold:1) lights it
  // again at rest; a report asked for after one that showed the hold
  // complete shows that. Asked again until then.
  if (!check.hold_settled || check.state != "Hold:0") {
    check.hold_settled = check.state == "Hold:0";
    check.asked = 0;
    check.state.clear();
    return false;
  }
  // Each toggle flips what GRBL holds: a report older than the latest
  // spindle stop written (by the driver or anybody else) may show on a
  // spindle that toggle stopped, and another toggle would restore it.
  // Asked again.
  if (check.spindle && check.spindle_shown && check.report <= spindle_toggle_shown_after) {
    check.asked = 0;
    check.state.clear();
    return false;
  }
  // The spindle stop switches a spindle (or a laser a build leaves lit in
  // its hold) shown on off, once; each coolant toggle acts on what is shown on.
  if (check.spindle && check.spindle_shown) SendRealtimeCmdLocked(0x9E);
  if (!check.coolant) return true;
  // GRBL shows its coolant only in a report that carries the accessories
  // (every ten to twenty reports, and at once after a change): until one
  // has come since the latest coolant toggle, a flood or mist the page's
  // coolant switch (or a hold of the stored lines that may switch it on) is
  // for may be on that no report showed, unless the driver knows what its
  // stored lines switched on. Asked again. Each toggle flips what GRBL
  // has: it acts only on what is shown or known on.
  std::string on;
  if (accessories_report > coolant_toggle_shown_after) {
    on = accessories_reported;
  } else if (!StoredCoolantLocked(on) &&
             (check.outputs_only || (stored_lines_running && StoredLinesSwitchOnLocked().coolant))) {
    check.asked = 0;
    check.state.clear();
    return false;
  }
  if (on.find('F') != std::string::npos) SendRealtimeCmdLocked(0xA0);
  if (on.find('M') != std::string::npos) SendRealtimeCmdLocked(0xA1);
  return true;
}
