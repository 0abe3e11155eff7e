// The firmware's stored start-up lines: what the driver knows of them, what
// a line that makes the firmware run them may do, and the undo of what they
// did after a reset the driver sent.
#include <algorithm>

#include "controller/cnc_controller_impl.h"

namespace {

// GRBL comes up from a reset within milliseconds and prints its start-up
// lines' echoes right behind its banner; this bounds the whole undo (a
// second reset included) on a link that has gone quiet.
constexpr auto kStartupUndoBound = std::chrono::seconds(2);
// What Disconnect waits at most, in real time, whatever the clock given.
constexpr auto kStartupUndoWait = std::chrono::milliseconds(2500);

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

GrblLineEffect CncController::Impl::EffectOfLineLocked(const std::string& line) const {
  GrblLineEffect effect = CncStreamingPolicy::EffectOf(line);
  if (!effect.runs_startup_lines) return effect;
  if (!startup_lines_known) {
    effect.acts = true;
    return effect;
  }
  for (const auto& stored : startup_lines) {
    if (stored.empty()) continue;
    const GrblLineEffect runs = CncStreamingPolicy::EffectOf(stored);
    effect.acts = effect.acts || runs.acts;
    effect.spindle_on = effect.spindle_on || runs.spindle_on;
    effect.coolant_on = effect.coolant_on || runs.coolant_on;
  }
  return effect;
}

bool CncController::Impl::StartupLinesActLocked() const {
  if (startup_write_acts) return true;
  if (!startup_lines_known) return false;
  return std::any_of(startup_lines.begin(), startup_lines.end(), [](const std::string& stored) {
    return !stored.empty() && CncStreamingPolicy::EffectOf(stored).acts;
  });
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

void CncController::Impl::ArmStartupUndoLocked(int resets) {
  const bool arm = IsConnectedLocked() && StartupLinesActLocked();
  EndStartupUndoLocked();
  if (!arm) return;
  startup_undo.phase = StartupUndo::Phase::kBanner;
  startup_undo.deadline = clock.now() + kStartupUndoBound;
  startup_undo.resets = resets;
}

void CncController::Impl::EndStartupUndoLocked() {
  startup_undo = StartupUndo{};
  startup_undo_cv.notify_all();
}

void CncController::Impl::StartupUndoBannerLocked() {
  StartupUndo& undo = startup_undo;
  if (undo.phase == StartupUndo::Phase::kNone) return;
  undo.phase = StartupUndo::Phase::kEchoes;
  undo.acted = false;
  undo.proof_asked = false;
  undo.proof_state.clear();
  undo.lines_unsent = 0;
  undo.echoes_left = static_cast<int>(std::count_if(
      startup_lines.begin(), startup_lines.end(), [](const std::string& stored) { return !stored.empty(); }));
  // A line written since the read is stored in a place the read has not shown.
  if (startup_write_acts) undo.echoes_left = std::max(undo.echoes_left, 1);
}

void CncController::Impl::StartupUndoEchoLocked(const GrblLineEffect& effect, bool ran) {
  StartupUndo& undo = startup_undo;
  if (undo.phase != StartupUndo::Phase::kEchoes && undo.phase != StartupUndo::Phase::kProof) return;
  --undo.echoes_left;
  if (ran && effect.acts) {
    undo.acted = true;
    // The report that decides must be asked for after this line ran.
    undo.proof_asked = false;
    undo.proof_state.clear();
  }
}

void CncController::Impl::StartupUndoAlarmMessageLocked() {
  // Up in alarm: the firmware runs no start-up line.
  if (startup_undo.phase == StartupUndo::Phase::kEchoes && !startup_undo.acted) EndStartupUndoLocked();
}

void CncController::Impl::StartupUndoReportLocked(std::uint64_t number) {
  StartupUndo& undo = startup_undo;
  // Up in alarm (a report may come between the banner and the echoes).
  if (undo.phase == StartupUndo::Phase::kEchoes && !undo.acted && BaseStatus(state.status) == "Alarm") {
    EndStartupUndoLocked();
    return;
  }
  if (undo.phase != StartupUndo::Phase::kProof || !undo.proof_asked || number <= undo.proof_after) return;
  if (undo.proof_state.empty()) undo.proof_state = BaseStatus(state.status);
}

void CncController::Impl::StartupUndoLineSentLocked(SentCommand& sent) {
  if (startup_undo.phase != StartupUndo::Phase::kOutputsOff || startup_undo.lines_unsent <= 0) return;
  if (sent.text != "M5\n" && sent.text != "M9\n") return;
  sent.startup_undo = true;
  --startup_undo.lines_unsent;
}

void CncController::Impl::StartupUndoAnsweredLocked(const SentCommand& command) {
  if (!command.startup_undo || startup_undo.phase != StartupUndo::Phase::kOutputsOff) return;
  // An error reply empties the blocking queue: a line still queued is gone.
  const bool queued = std::any_of(blocking_queue.begin(), blocking_queue.end(),
                                  [](const std::string& line) { return line == "M5\n" || line == "M9\n"; });
  const bool more = (startup_undo.lines_unsent > 0 && queued) ||
                    std::any_of(sent_commands.begin(), sent_commands.end(),
                                [](const SentCommand& sent) { return sent.startup_undo; });
  if (!more) EndStartupUndoLocked();
}

void CncController::Impl::UndoStartupLinesLocked() {
  using Phase = StartupUndo::Phase;
  StartupUndo& undo = startup_undo;
  if (undo.phase == Phase::kNone) return;
  if (clock.now() >= undo.deadline || !IsConnectedLocked()) {
    EndStartupUndoLocked();
    return;
  }
  if (undo.phase == Phase::kEchoes && undo.echoes_left <= 0) {
    if (!undo.acted) {
      EndStartupUndoLocked();
      return;
    }
    undo.phase = Phase::kProof;
  }
  if (undo.phase != Phase::kProof) return;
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
  if (undo.proof_state.empty()) return;
  const std::string at = undo.proof_state;
  if (at == "Idle") {
    // At rest: what the lines switched on is switched off, each answered.
    undo.phase = Phase::kOutputsOff;
    undo.lines_unsent = 0;
    for (const char* line : {"M5\n", "M9\n"}) {
      if (QueueBlockingCommandLocked(line)) ++undo.lines_unsent;
    }
    if (undo.lines_unsent == 0) EndStartupUndoLocked();
    return;
  }
  if (at == "Alarm" || at == "Sleep" || undo.resets >= 1) {
    EndStartupUndoLocked();
    return;
  }
  // In motion (or held, or homing): a reset while it runs stops it, and GRBL
  // then comes up in alarm and runs no start-up line.
  ResetMachineLocked("log.probe_cancelled_reset", undo.resets + 1);
}

void CncController::Impl::AwaitStartupUndoLocked(std::unique_lock<std::mutex>& lock) {
  if (!io_thread.joinable()) return;
  startup_undo_cv.wait_for(lock, kStartupUndoWait, [this] {
    return startup_undo.phase == StartupUndo::Phase::kNone || !IsConnectedLocked();
  });
}
