// The serial I/O loop: status poll, reading and dispatching the firmware's
// lines, and streaming with GRBL character counting. The loop holds the state
// mutex one phase at a time so that callers are never locked out for longer
// than one phase.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "controller/cnc_controller_impl.h"
#include "controller/gcode_words.h"
#include "controller/i18n.h"

namespace {

// GRBL answers "?" with one report; polling about five times a second keeps
// the state fresh without crowding the link.
constexpr auto kPollInterval = std::chrono::nanoseconds(200'999'999);
constexpr auto kStatusRequestLost = kPollInterval;
// While GRBL stays silent after a request asked again, the next goes out a
// second later: a stalled GRBL (or link) may answer every request it then
// reads with one report, and each request so answered keeps the reports
// after it taken one request early until a line's reply.
constexpr auto kStatusRequestRepeat = std::chrono::seconds(1);
constexpr auto kConnectedSleep = std::chrono::milliseconds(5);
constexpr auto kIdleSleep = std::chrono::milliseconds(100);

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool IsFinalReply(const std::string& line) {
  return line == "ok" || StartsWith(line, "error:");
}

// GRBL raises every alarm but a failed probe's through its reset routine,
// which switches the spindle (the laser) and the coolant off at once. A probe
// that closes before its move (ALARM:4) or finds nothing (ALARM:5) only ends
// its own move: what was switched on stays on, and in the alarm GRBL refuses
// M5 and M9 (error:9), so only a reset or an unlock lets it go off.
bool AlarmStopsOutputs(const std::string& line) {
  return line != "ALARM:4" && line != "ALARM:5";
}

// The start-up banner ("Grbl 1.1h ['$' for help]") announces a firmware
// reset. Only a line that begins with it counts: the name inside another
// message is no reset.
bool IsBanner(const std::string& line) {
  return StartsWith(line, "Grbl") || StartsWith(line, "GRBL");
}

// The value of a "$13=<value>" line (report inches), as a "$$" reply prints
// it or a setting write sends it; false for any other line.
bool ReportUnitsSetting(const std::string& line, std::string& value) {
  GrblMachineSetting setting;
  if (!ParseGrblSettingLine(line, setting) || setting.number != 13) return false;
  value = setting.value;
  return true;
}

// A number as GRBL reads one (an optional sign, digits, at most one point)
// starting at `at`: the whole part of its magnitude, capped at 1000, and
// where it ends; false when no digit comes.
bool ReadGrblWholePart(const std::string& text, std::size_t& at, int& whole) {
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  bool digits = false;
  bool point = false;
  whole = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c >= '0' && c <= '9') {
      digits = true;
      if (!point) whole = std::min(whole * 10 + (c - '0'), 1000);
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  return digits;
}

// What an accepted line that begins with "$" and a number tells of GRBL's
// laser mode ($32), given GRBL's own reading of "$<number>=<value>": the
// setting is the number's whole part, and laser mode is on when the value's
// whole part is not 0 ("$32=2" and "$32=1.5" switch it on, "$32=0.5" off).
// 1 or 0; -1 when the line writes $32 in a form read here differently from
// GRBL, or one whose outcome the firmware's conversion decides (a value of
// 256 or more); `written` false when the line writes no setting or another one.
int LaserModeOfSettingWrite(const std::string& compact, bool& written) {
  written = false;
  if (compact.size() < 2 || compact[0] != '$') return -1;
  std::size_t at = 1;
  int number = 0;
  if (!ReadGrblWholePart(compact, at, number)) return -1;
  if (at >= compact.size() || compact[at] != '=') return -1;
  if (number != 32) return -1;
  written = true;
  int value = 0;
  ++at;
  if (!ReadGrblWholePart(compact, at, value) || at != compact.size() || value > 255) return -1;
  return value != 0 ? 1 : 0;
}

std::string WithoutLineFeed(const std::string& line) {
  return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

// The lines GRBL prints before the "ok" of a query, each query its own.
enum class ReplyShape { kNone, kStartupLines, kSettings, kParameters, kParserState, kBuildInfo };

ReplyShape ShapeOfRequest(const std::string& text) {
  std::string compact;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > ' ')
      compact += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  if (compact == "$N") return ReplyShape::kStartupLines;
  if (compact == "$$") return ReplyShape::kSettings;
  if (compact == "$#") return ReplyShape::kParameters;
  if (compact == "$G") return ReplyShape::kParserState;
  if (compact == "$I") return ReplyShape::kBuildInfo;
  return ReplyShape::kNone;
}

// "$N0=G54" answers "$N"; "$0=10" answers "$$"; "[G54:...]", "[G28:...]",
// "[G92:...]" and "[TLO:...]" answer "$#" ("[PRB:...]" also ends a probe
// line); "[GC:...]" answers "$G"; "[VER:...]" and "[OPT:...]" answer "$I".
ReplyShape ShapeOfReplyLine(const std::string& line) {
  if (line.size() > 2 && line[0] == '$' && line[1] == 'N' && line[2] >= '0' && line[2] <= '9')
    return ReplyShape::kStartupLines;
  if (line.size() > 1 && line[0] == '$' && line[1] >= '0' && line[1] <= '9') return ReplyShape::kSettings;
  for (const char* prefix :
       {"[G54:", "[G55:", "[G56:", "[G57:", "[G58:", "[G59:", "[G28:", "[G30:", "[G92:", "[TLO:"}) {
    if (StartsWith(line, prefix)) return ReplyShape::kParameters;
  }
  if (StartsWith(line, "[GC:")) return ReplyShape::kParserState;
  if (StartsWith(line, "[VER:") || StartsWith(line, "[OPT:")) return ReplyShape::kBuildInfo;
  return ReplyShape::kNone;
}

// Whether the lines received before an "ok" can answer `command`: none of
// them is of another query's shape. Such an "ok" answers a line GRBL took
// before, one the driver no longer waits for.
bool RepliesAnswer(const SentCommand& command) {
  const ReplyShape expected = ShapeOfRequest(command.text);
  return std::none_of(command.replies.begin(), command.replies.end(), [expected](const std::string& reply) {
    const ReplyShape shape = ShapeOfReplyLine(reply);
    return shape != ReplyShape::kNone && shape != expected;
  });
}

// GRBL restarts by itself after the "ok" of a restore ("$RST=") and of
// leaving check mode ("$C"), and says so before that "ok".
bool AnnouncesRestart(const SentCommand& command) {
  return std::any_of(command.replies.begin(), command.replies.end(), [](const std::string& reply) {
    return reply == "[MSG:Restoring defaults]" || reply == "[MSG:Disabled]";
  });
}

// While the port is held for the start-up lines' undo of a released
// machine, what the firmware sends is the undo's alone: callers go on seeing
// the machine disconnected.
class ReleasedStateKept {
 public:
  explicit ReleasedStateKept(CncController::Impl& s) : s_(s), kept_(s.releasing.load()) {
    if (kept_) state_ = s.state;
  }
  ~ReleasedStateKept() {
    if (kept_) s_.state = state_;
  }
  ReleasedStateKept(const ReleasedStateKept&) = delete;
  ReleasedStateKept& operator=(const ReleasedStateKept&) = delete;

 private:
  CncController::Impl& s_;
  bool kept_;
  GrblState state_;
};

}  // namespace

bool CncController::RunIoStepForTest() {
  return impl_->IoStep();
}

void CncController::Impl::SleepFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(sleep_mutex);
  sleep_cv.wait_for(lock, duration, [this] { return !running.load(); });
}

void CncController::Impl::IoThread() {
  last_poll = clock.now();
  while (running.load()) {
    if (IoStep()) {
      WaitForPort();
    } else {
      SleepFor(kIdleSleep);
    }
  }
}

// While connected, a step follows as soon as the machine's bytes arrive or
// another thread queues a line (WakeIoLocked), and at the latest at the next
// status poll. While anything is under way (a line queued or unanswered, a
// job, a tool change, a probe, a frame, a capture) it also follows after the
// connected period, so that the time-outs tested in a step keep their
// precision; a machine at rest has none of those, and its thread wakes only
// for the poll.
void CncController::Impl::WaitForPort() {
  const auto until_poll =
      std::chrono::ceil<std::chrono::milliseconds>(last_poll + kPollInterval - clock.now());
  bool at_rest = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    at_rest = AtRestLocked();
  }
  const auto bound =
      std::clamp(until_poll, std::chrono::milliseconds(0),
                 at_rest ? std::chrono::ceil<std::chrono::milliseconds>(kPollInterval) : kConnectedSleep);
  serial->waitReadable(bound);
}

bool CncController::Impl::AtRestLocked() const {
  return !HasPendingCommandsLocked() && !job_running && !job_paused && !job_finishing && !checkpoint.active &&
         probe.state != 1 && frame_state != 1 && config.state != 1 && !config_read_pending &&
         wake_replies == 0 && !FirmwareInfoDueLocked() && !UnitsReadDueLocked() && !StartupReadDueLocked() &&
         startup_undo.phase == StartupUndo::Phase::kNone && release_check.phase == ReleaseCheck::Phase::kNone;
}

bool CncController::Impl::IoStep() {
  if (!connected.load() && !releasing.load()) return false;
  try {
    const auto now = clock.now();
    if (now - last_poll > kPollInterval) {
      {
        std::lock_guard<std::mutex> lock(state_mutex);
        SendRealtimeCmdLocked('?');
      }
      {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (job_running || (job_paused && !stream_error)) elapsed_seconds = SecondsSinceJobStart();
      }
      last_poll = now;
    }

    std::string chunk;
    {
      std::lock_guard<std::mutex> lock(state_mutex);
      if (connection_generation != partial_generation) {
        received.Clear();
        partial_generation = connection_generation;
      }
      if (serial->isOpen() && serial->available() != 0) chunk = serial->read(serial->available());
    }
    if (!chunk.empty()) TakeLines(chunk);

    std::lock_guard<std::mutex> lock(state_mutex);
    const ReleasedStateKept kept(*this);
    if (serial->isOpen()) {
      // GRBL answers a request at its next pass (tens of milliseconds, even
      // in a dwell or a hold), unless it lost the byte (a restart, a garbled
      // byte, an EEPROM write) or serves it only with a later byte: one
      // unanswered a poll's time, with no line half received (the read
      // above took all the port held), is asked again, however many other
      // lines GRBL sends meanwhile, as every check needs a report within
      // its own bound.
      const auto lost_after = status_asked_unheard ? kStatusRequestRepeat : kStatusRequestLost;
      if (!status_owed.empty() && received.Buffered() == 0 && clock.now() - status_owed_since > lost_after) {
        StatusRequestLostLocked();
      }
      if (status_owed.empty() && status_requests > status_answers) SendRealtimeCmdLocked('?');
      const bool released = releasing.load();
      if (!released) CheckToolChangeLocked();
      UndoStartupLinesLocked();
      ReleaseStepLocked();
      OffLinesAfterJogLocked();
      if (!released) RequestFirmwareInfoLocked();
      SendLoopLocked();
    } else if (releasing.load()) {
      // The port closed under the release (the device went): nothing more
      // reaches GRBL, and the release ends with the link.
      release_check = ReleaseCheck{};
      EndStartupUndoLocked();
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(state_mutex);
    HandleSerialFailureLocked(e.what());
  } catch (...) {
    std::lock_guard<std::mutex> lock(state_mutex);
    HandleSerialFailureLocked(I18n::T("log.serial_io_unknown"));
  }
  return true;
}

// Takes complete lines off the received text and dispatches each under the
// mutex; lines of an earlier connection never join lines of a later one.
void CncController::Impl::TakeLines(const std::string& chunk) {
  received.Append(chunk);
  std::string line;
  while (true) {
    const GrblLineSplitter::Event event = received.Next(line);
    if (event == GrblLineSplitter::Event::kNone) return;
    std::lock_guard<std::mutex> lock(state_mutex);
    if (connection_generation != partial_generation || (!connected.load() && !releasing.load())) {
      received.Clear();
      return;
    }
    const ReleasedStateKept kept(*this);
    if (event == GrblLineSplitter::Event::kDropped) {
      DropOverLongLineLocked();
    } else {
      DispatchLineLocked(line);
    }
  }
}

void CncController::Impl::DropOverLongLineLocked() {
  AddLog("Protocol warning: received line longer than " + std::to_string(GrblLineSplitter::kMaxLine) +
             " bytes dropped.",
         false, -1);
}

void CncController::Impl::DispatchLineLocked(const std::string& received_line) {
  // With $13 set, the firmware's lengths and rates arrive in inches; from
  // here on, for the state, the log, the checkpoint channel and every reply,
  // they are millimetres as with $13=0.
  const std::string line = inch_reports ? GrblReportUnits::InchesToMillimetres(received_line) : received_line;
  StartupUndoHeardLocked();
  GrblCapabilityParser::ApplyLine(line, capabilities);
  const bool status_line = StartsWith(line, "<");
  if (status_line) CaptureCheckpointStatusLocked(line);
  if (checkpoint.active) CheckpointLineLocked(line);
  if (checkpoint.command_pending && IsFinalReply(line)) CaptureCheckpointReplyLocked(line);

  if (status_line) {
    if (detailed_logging) AddLog(line, false, -1);
    ParseStatusReport(line);
    return;
  }
  if (IsFinalReply(line)) {
    // GRBL answers the wake-up's empty lines in order, before any line sent
    // after them, while a status report is answered in real time and can
    // come in between: until all have come, an "ok" is the wake-up's. It
    // answers bytes of the driver's own and stays out of the log, where it
    // would read as the reply to a line sent meanwhile.
    if (line == "ok" && WakeReplyLocked()) {
      --wake_replies;
      return;
    }
    // A reply that crossed the reset byte answers a line the reset dropped.
    if (restart_pending && sent_commands.empty()) return;
    if (!sent_commands.empty() && line == "ok" && !RepliesAnswer(sent_commands.front())) {
      // The answer to a line written before a restart (GRBL keeps what it
      // receives after its reset and answers it after its banner): the
      // oldest line still waits for its own.
      std::vector<std::string>& stale = sent_commands.front().replies;
      for (const auto& reply : stale) AddLog(reply, false, -1);
      stale.clear();
      AddLog(line, false, -1);
      AddLog(Tf("log.response_without_command", line), false, -1);
    } else if (sent_commands.empty()) {
      AddLog(line, false, -1);
      AddLog(Tf("log.response_without_command", line), false, -1);
    } else {
      wake_replies = 0;
      AnswerOldestLocked(line);
    }
    return;
  }
  if (StartsWith(line, "ALARM:")) {
    AlarmReactionLocked(line);
    return;
  }
  if (IsBanner(line)) {
    FirmwareResetReactionLocked(line);
    return;
  }
  if (StartsWith(line, ">")) NoteStartupBlockLocked(line);
  if (line.find("'$H'|'$X' to unlock") != std::string::npos) {
    // Up in alarm: GRBL runs none of its stored lines.
    stored_lines_running = false;
    StartupUndoAlarmMessageLocked();
  }
  const bool always_logged = line.find("Reset to continue") != std::string::npos ||
                             line.find("'$H'|'$X' to unlock") != std::string::npos ||
                             line.find("ALARM: Soft limit") != std::string::npos ||
                             line.find("ALARM: Hard limit") != std::string::npos ||
                             line.find("Check Door") != std::string::npos;
  if (always_logged || sent_commands.empty()) {
    AddLog(line, false, -1);
  } else {
    sent_commands.front().replies.push_back(line);
  }
}

bool CncController::Impl::WakeReplyLocked() const {
  if (wake_replies <= 0) return false;
  if (!wake_replies_uncertain || sent_commands.empty()) return true;
  // After a restart the wake-up's replies may never come. They would come
  // before the reply to any line written after them, so an "ok" is theirs
  // only where a line's own "ok" cannot be: a query answers its lines
  // ("[VER:...]", "$13=1", "[GC:...]") before its "ok".
  const SentCommand& oldest = sent_commands.front();
  const bool lines_first = oldest.units_read || oldest.config_read || oldest.startup_read ||
                           oldest.text == "$I\n" || oldest.text == "$$\n" || oldest.text == "$#\n" ||
                           oldest.text == "$G\n";
  return lines_first && oldest.replies.empty();
}

void CncController::Impl::ParseStatusReport(const std::string& line) {
  const std::uint64_t answers = status_owed.empty() ? 0 : status_owed.front().number;
  if (!GrblStatusParser::IsStatusReport(line) || !GrblStatusParser::Apply(line, state)) return;
  // A report read before the start-up read of $13 answered may be in
  // inches: its values stay unknown to whoever shows them as millimetres.
  if (!state.reported_position.empty()) state.lengths_known = report_units_known;
  if (line.find("WCO:") != std::string::npos) state.wco_known = report_units_known;
  ++status_reports;
  const bool first_report = reported_status.empty();
  reported_status = state.status;
  if (first_report) TakeOverReleasedHoldLocked();
  // The driver's hold stands against a report GRBL served before it: the
  // off switches and the stops act with what GRBL takes in its hold, where
  // it reads no line.
  if (hold_marked_through != 0) {
    if (answers > hold_marked_through) {
      hold_marked_through = 0;
    } else if (IsIdleLocked() || IsRunLocked()) {
      state.status = "Hold";
    }
  }
  NoteStatusReportLocked(line);
  tool_change.Observe(state, SteadyMillis());
  CheckToolChangeLocked();
  if (job_running && sent_commands.empty() &&
      (program_end_sent || next_line >= static_cast<std::int32_t>(queue.size()))) {
    BeginJobFinishingLocked();
  }
  // A report asked for before the last line's reply may show Idle with
  // that line's move about to start: only one asked for after it ends the job.
  if (job_finishing && (IsIdleLocked() || IsCheckLocked()) && !stream_error && !acted_unreported)
    CompleteJobLocked();
  if (probe_all_acknowledged && IsIdleLocked() && probe.state == 1) {
    probe.state = 2;
    probe.message = I18n::T("log.probe_completed");
    probe_all_acknowledged = false;
    probe_completed = true;
  }
  if (frame_all_acknowledged && IsIdleLocked() && frame_state == 1) {
    frame_state = 2;
    frame_pending = 0;
    frame_all_acknowledged = false;
  }
}

void CncController::Impl::AnswerOldestLocked(const std::string& line) {
  const SentCommand command = sent_commands.front();
  const bool ok = line == "ok";
  std::string response;
  for (const auto& reply : command.replies) {
    // The connection's own settings read logs only the setting it reads.
    std::string units;
    if (command.units_read && !ReportUnitsSetting(reply, units)) continue;
    response += reply + "\n";
  }
  response += line;
  // Of an empty line of the driver's own, only what GRBL printed before
  // its reply is logged.
  if (!command.sync) {
    AddLog(response, false, command.job_line ? command.index : -1);
  } else if (!command.replies.empty()) {
    AddLog(response.substr(0, response.size() - line.size() - 1), false, -1);
  }

  if (command.bytes > rx_in_flight) {
    rx_in_flight = 0;
    AddLog(I18n::T("log.rx_underflow"), false, -1);
  } else {
    rx_in_flight -= command.bytes;
  }
  sent_commands.pop_front();
  replied_through = command.sequence;
  DropServedRequestsLocked(command.sequence);
  if (ok && AnnouncesRestart(command)) {
    // Its own restart follows: a line written before its banner would be
    // answered after it, or lost.
    announced_restart = true;
    announced_restart_deadline = clock.now() + std::chrono::seconds(2);
  }
  if (command.acts) {
    // Only a report asked for from now on shows what the line did: GRBL
    // answers a request it took while the line was planned with the state
    // before the line runs, before or after the reply, and starts the line
    // right after it.
    acted_unreported = true;
    // A jog switches no output.
    if (GrblBlock::Read(command.text).kind() != GrblLineKind::kJog) output_acted_unreported = true;
    rest_unproven_through = std::max(rest_unproven_through, status_requests);
    NoteMoveUnshownLocked(command.text);
  }
  // A jog that started after its cancel, from GRBL's receive buffer.
  if (ok && command.jog_cancelled) SendRealtimeCmdLocked(0x85);
  // The empty line's reply came once GRBL had acted on what was written
  // before it: a report asked for now is read after it. Requests still owed
  // were written after the line and may have been served before the reply
  // with reports taken for older ones: this one goes out beside them.
  if (command.sync) {
    if (status_owed.empty()) {
      SendRealtimeCmdLocked('?');
    } else {
      StatusRequestLostLocked();
    }
  }
  AnswerOutputMarksLocked(command, ok);
  if (ok) ClearOutputsLocked(command);

  if (command.units_read) report_units_known = true;  // an error ends the read too
  if (ok) TrackReportUnitsLocked(command);
  TrackStartupLinesLocked(command, ok);
  if (command.sequence > stored_lines_banner_sequence) stored_lines_running = false;
  StartupUndoAnsweredLocked(command, ok);
  ReleaseAnsweredLocked(command, ok);
  if (command.config_read) {
    config_read_pending = false;
    if (!ok) {
      FailConfigurationLocked(response);
    } else {
      BuildConfigurationTextLocked(command);
    }
  }
  if (command.config_write) {
    ++config.completed;
    if (!ok) {
      if (!config.message.empty()) config.message += "\n";
      config.message += command.text.substr(0, command.text.find('\n')) + ": " + response;
    }
    if (config.completed >= config.total) config.state = config.message.empty() ? 2 : 3;
  }
  TrackLaserLocked(command, ok);

  if (command.job_line && command.index >= 0 && command.index < static_cast<std::int32_t>(queue.size())) {
    const auto program_line = static_cast<std::size_t>(command.index);
    queue.SetStatus(program_line, ok ? ProgramLines::Status::kProcessed : ProgramLines::Status::kError);
    queue.SetResponse(program_line, response);
    ++processed_lines;
    if (!ok) NoteLineErrorLocked(command.index);
    if (!ok) {
      job_finishing = job_running = job_paused = false;
      stream_error = true;
      // Hold the machine so the lines already in its buffer do not run on
      // past the failed one; a tool change handles its own hold. GRBL holds
      // from Idle or Run, as on the page's hold.
      const bool holds = IsIdleLocked() || IsRunLocked();
      if (!tool_change.IsActive() && SendRealtimeCmdLocked('!')) {
        refused_line_hold = true;
        if (holds) MarkHoldLocked();
      }
      char text[512];
      std::snprintf(text, sizeof text, I18n::T("log.stream_error_line"), command.index + 1, line.c_str());
      AddLog(std::string(text) + " [" + std::string(queue.Text(program_line)) + "]", false, -1);
    }
  } else if (command.blocking && !command.config_write) {
    if (ok) {
      if (probe.state == 1 && command.text == "G91\n") probe_g90_owed = true;
      if (command.text == "G90\n") probe_g90_owed = false;
      if (probe.state == 1) {
        if (probe_pending > 0) --probe_pending;
        if (probe_pending == 0) probe_all_acknowledged = true;
      }
    } else {
      blocking_queue.clear();
      units_read_pending = false;  // a dropped units read becomes due again
      if (startup_read_pending) startup_read_pending = startup_read_asked = false;
      FailZProbeLocked(Tf("log.probe_rejected", line));
      AddLog(Tf("log.blocking_command_failed", line), false, -1);
    }
  } else if (command.frame_line) {
    if (ok) {
      if (frame_state == 1) {
        if (frame_pending > 0) --frame_pending;
        if (frame_pending == 0) frame_all_acknowledged = true;
      }
    } else {
      motion_queue.clear();
      if (frame_state == 1) frame_state = 3;
      frame_pending = 0;
      frame_all_acknowledged = false;
    }
  }

  if (command.tool_change) {
    tool_change.CommandAcknowledged(ok, SteadyMillis());
    CheckToolChangeLocked();
  } else if (!ok && tool_change.IsActive()) {
    FailToolChangeLocked(line);
  }

  if (ok && job_running && sent_commands.empty() &&
      (program_end_sent || next_line >= static_cast<std::int32_t>(queue.size()))) {
    BeginJobFinishingLocked();
  }
}

void CncController::Impl::AlarmReactionLocked(const std::string& line) {
  AddLog(line, false, -1);
  stored_lines_running = false;
  if (tool_change.IsActive()) FailToolChangeLocked(line);
  if (probe.state == 1 || frame_state == 1 || config.state == 1) {
    ClearPendingCommandsLocked();
    config_read_pending = false;
    FailZProbeLocked(Tf("log.probe_stopped", line));
    if (frame_state == 1) frame_state = 3;
    FailConfigurationLocked(line);
  }
  frame_pending = 0;
  frame_all_acknowledged = false;
  start_after_laser_off = false;
  if (AlarmStopsOutputs(line)) laser_on = spindle_on = false;
  state.status = "Alarm";
  job_finishing = job_running = refused_line_hold = false;
  job_paused = stream_error = true;
}

void CncController::Impl::FirmwareResetReactionLocked(const std::string& line) {
  // The wake-up's replies that were still expected may come after the
  // banner, or never (wake_replies_uncertain).
  if (wake_replies > 0) wake_replies_uncertain = true;
  restart_pending = false;
  announced_restart = false;
  const bool gate_was_active = tool_change.IsActive();
  const std::string kept_line = tool_change_line;
  const std::int32_t kept_index = tool_change_index;
  FailZProbeLocked(I18n::T("log.probe_controller_reset"));
  if (frame_state == 1) frame_state = 3;
  frame_pending = 0;
  frame_all_acknowledged = false;
  NoteStopLocked();
  config_read_pending = false;
  FailConfigurationLocked(I18n::T("log.config_export_reset"));
  laser_on = spindle_on = start_after_laser_off = false;
  ForgetEffectsLocked();
  released_stored_hold.reset();
  stored_lines_running = PortHeldLocked() && StartupLinesActLocked();
  stored_lines_banner_sequence = write_sequence;
  stored_echo_refused = false;
  stored_echoes_left = -1;
  if (startup_lines_known && !startup_write_acts) {
    stored_echoes_left = static_cast<int>(std::count_if(
        startup_lines.begin(), startup_lines.end(), [](const std::string& line) { return !line.empty(); }));
  }
  StartupUndoBannerLocked();
  job_running = job_paused = job_finishing = program_end_sent = job_completed = false;
  stream_error = gate_was_active;
  probe_completed = probe_g90_owed = false;
  state = InitialState();
  state.status = "Connecting";
  if (gate_was_active) {
    tool_change.Fail("Controller reset during tool change");
    tool_change_line = kept_line;
    tool_change_failure_handled = true;
    if (kept_index >= 0 && kept_index < static_cast<std::int32_t>(queue.size())) {
      queue.SetStatus(static_cast<std::size_t>(kept_index), ProgramLines::Status::kError);
      queue.SetResponse(static_cast<std::size_t>(kept_index), tool_change.message);
      NoteLineErrorLocked(kept_index);
    }
    tool_change_index = kept_index;
    AddLog(Tf("log.tool_change_failed", tool_change.message), false, -1);
  }
  AddLog(line, false, -1);
}

bool CncController::Impl::StartupQueryAllowedLocked() const {
  return !checkpoint.active && !job_running && !job_paused && IsIdleLocked() && !HasPendingCommandsLocked();
}

bool CncController::Impl::FirmwareInfoDueLocked() const {
  return !info_requested && FirmwareUnknownLocked() && StartupQueryAllowedLocked();
}

bool CncController::Impl::UnitsReadDueLocked() const {
  // GRBL prints its settings in Alarm too (only a cycle or a hold refuses
  // "$$"), and a machine met in Alarm must not show inches as millimetres
  // until it is unlocked.
  const bool at_rest = IsIdleLocked() || IsAlarmLocked();
  return !report_units_known && !UnitsReadUnderWayLocked() && !checkpoint.active && !job_running &&
         !job_paused && at_rest && !HasPendingCommandsLocked();
}

bool CncController::Impl::UnitsReadUnderWayLocked() const {
  return units_read_pending || std::any_of(sent_commands.begin(), sent_commands.end(),
                                           [](const SentCommand& command) { return command.units_read; });
}

bool CncController::Impl::StartupQueryPendingLocked() const {
  if (!IsConnectedLocked()) return false;
  if (FirmwareInfoDueLocked() || UnitsReadDueLocked() || UnitsReadUnderWayLocked()) return true;
  if (StartupReadDueLocked() || StartupReadUnderWayLocked()) return true;
  // Before the first report the queries are still to come: a state read
  // meanwhile must not count as taken after them.
  if (state.status == "Connecting" &&
      ((!info_requested && FirmwareUnknownLocked()) || !report_units_known || !startup_read_asked)) {
    return true;
  }
  if (!info_requested) return false;
  const auto is_query = [](const std::string& line) { return line == "$I\n"; };
  return std::any_of(blocking_queue.begin(), blocking_queue.end(), is_query) ||
         std::any_of(sent_commands.begin(), sent_commands.end(),
                     [&](const SentCommand& command) { return is_query(command.text); });
}

bool CncController::Impl::FirmwareUnknownLocked() const {
  return capabilities.version_major < 0 || capabilities.version_minor < 0 || !capabilities.options_known;
}

void CncController::Impl::RequestFirmwareInfoLocked() {
  // All are decided before any is queued: a queued line is pending.
  const bool info = FirmwareInfoDueLocked();
  const bool units = UnitsReadDueLocked();
  const bool startup = StartupReadDueLocked();
  if (info) {
    info_requested = true;
    QueueBlockingCommandLocked("$I\n");
  }
  if (units && QueueBlockingCommandLocked("$$\n")) units_read_pending = true;
  if (startup && QueueBlockingCommandLocked("$N\n")) startup_read_pending = startup_read_asked = true;
}

void CncController::Impl::TrackReportUnitsLocked(const SentCommand& command) {
  const std::size_t first = command.text.find_first_not_of(" \t");
  if (first == std::string::npos || command.text[first] != '$') return;
  std::string compact;
  for (const char c : command.text) {
    // GRBL drops blanks and control characters and reads letters in upper case.
    if (static_cast<unsigned char>(c) > ' ')
      compact += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  // "$32=<value>", as a write sends it (the "ok" says GRBL took it) or a
  // "$$" reply prints it ("0" or "1").
  const auto laser_setting = [this](const std::string& line) {
    bool written = false;
    const int mode = LaserModeOfSettingWrite(line, written);
    if (written) laser_mode = mode;
    return written;
  };
  NoteStepsPerMmLocked(compact);
  std::string value;
  if (ReportUnitsSetting(compact, value)) {
    if (GrblReportUnits::ReportsInches(value, inch_reports)) report_units_known = true;
    return;
  }
  if (laser_setting(compact)) return;
  if (compact == "$$") {
    for (const auto& reply : command.replies) {
      NoteStepsPerMmLocked(reply);
      if (ReportUnitsSetting(reply, value) && GrblReportUnits::ReportsInches(value, inch_reports)) {
        report_units_known = true;
      }
      laser_setting(reply);
    }
    return;
  }
  // "$RST=$" and "$RST=*" restore the settings' build defaults: read again.
  if (compact == "$RST=$" || compact == "$RST=*") {
    report_units_known = false;
    laser_mode = -1;
    steps_per_mm = {};
  }
}

void CncController::Impl::NoteStepsPerMmLocked(const std::string& line) {
  GrblMachineSetting setting;
  if (!ParseGrblSettingLine(line, setting) || setting.number < 100 || setting.number > 102) return;
  double value = 0.0;
  const char* first = setting.value.data();
  const char* last = first + setting.value.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // GRBL refuses a steps setting of 0 or less; anything unreadable stays unknown.
  steps_per_mm[static_cast<std::size_t>(setting.number - 100)] =
      error == std::errc() && end == last && std::isfinite(value) && value > 0.0 ? value : 0.0;
}

void CncController::Impl::WriteLineLocked(SentCommand& sent) {
  WriteCommandLocked(sent.text);
  sent.sequence = ++write_sequence;
  const GrblLineEffect effect = EffectOfLineLocked(sent.text);
  sent.acts = effect.acts;
  NoteStartupWriteLocked(sent.text, effect);
  // Marked when written: the firmware may run the line before its reply
  // comes, or the reply may never come.
  const auto mark = [&](OutputMark& output, std::uint64_t& before) {
    before = output.line;
    output.line = sent.sequence;
    output.line_shown_after = OutputMark::kUnanswered;
  };
  if (effect.spindle_on) mark(spindle_mark, sent.spindle_mark_before);
  if (effect.coolant_on) mark(coolant_mark, sent.coolant_mark_before);
}

void CncController::Impl::NoteRealtimeEffectLocked(unsigned char byte) {
  const std::uint64_t sequence = ++write_sequence;
  if (byte == '?') {
    ++status_requests;
    return;
  }
  // GRBL serves a status request before the other realtime flags of the
  // same pass, so the request written right behind the byte may still be
  // answered with the state before it: only a later one shows its effect.
  const std::uint64_t shown_after = status_requests + 1;
  // GRBL takes a feed hold in a hold it has completed as nothing: the
  // reports showing that hold still show it.
  const bool held_complete = hold_complete_seen;
  if (byte == '!' && !held_complete) {
    const std::string at = BaseStatus(reported_status);
    hold_shown_by_content = StateChangeShownLocked() && !at.empty() && at != "Hold" && at != "Door";
  } else if (byte == '~' || byte == 0x84 || byte == 0x85 || byte == 0x18) {
    hold_shown_by_content = false;
  }
  if (byte == '!' || byte == '~' || byte == 0x84 || byte == 0x85) {
    state_change_shown_after = shown_after;
    state_change_written = sequence;
  }
  if (byte == '~' || byte == 0x84 || byte == 0x85 || byte == 0x18) hold_marked_through = 0;
  if ((byte == '!' && !held_complete) || byte == '~' || byte == 0x84 || byte == 0x85 || byte == 0x18) {
    hold_complete_seen = false;
  }
  const auto mark = [&](OutputMark& output) {
    output.realtime = sequence;
    output.unproven_through = std::max(output.unproven_through, shown_after);
  };
  switch (byte) {
    case '~':
      // A cycle start runs planned blocks and resumes a hold or a closed
      // safety door; the resume restores a spindle and coolant the hold or
      // the door switched off (or the spindle stop override held off).
      mark(spindle_mark);
      mark(coolant_mark);
      [[fallthrough]];
    case 0x84:
      // The safety door parks the machine where parking is built in.
      acted_unreported = output_acted_unreported = cycle_unreported = true;
      rest_unproven_through = std::max(rest_unproven_through, shown_after);
      return;
    case 0x9E:
      // The spindle stop override toggles: in a hold whose spindle it
      // stopped, it switches the spindle back on.
      mark(spindle_mark);
      spindle_toggle_shown_after = shown_after;
      return;
    case 0xA0:  // flood coolant toggle
    case 0xA1:  // mist coolant toggle
      mark(coolant_mark);
      coolant_toggle_shown_after = shown_after;
      return;
    default:
      // A reset, a hold, a jog cancel and the feed, rapid and spindle speed
      // overrides switch nothing on and start nothing.
      return;
  }
}

void CncController::Impl::NoteStartupBlockLocked(const std::string& line) {
  // ">G0 X10 M8:ok": GRBL ran one of its start-up lines after a restart or
  // a homing cycle, as if the driver had written it and had its reply now.
  // ">G0 X10:error:22" and ">:error:7" (a corrupt line) ran nothing.
  const std::size_t ok = line.rfind(":ok");
  const bool ran = ok != std::string::npos && ok + 3 == line.size();
  const GrblLineEffect effect = ran ? StoredLineEffect(line.substr(1, ok - 1)) : GrblLineEffect{};
  StartupUndoEchoLocked(effect, ran);
  if (stored_echoes_left > 0 && --stored_echoes_left == 0) stored_lines_running = false;
  if (!ran) stored_echo_refused = true;
  if (!ran) return;
  NoteCoolantLineLocked(line.substr(1, ok - 1));
  const std::uint64_t sequence = ++write_sequence;
  if (effect.acts) {
    acted_unreported = output_acted_unreported = true;
    rest_unproven_through = std::max(rest_unproven_through, status_requests);
    if (effect.moves) cycle_unreported = true;
  }
  // The line ran before its echo: a report asked for from now on shows it.
  const auto mark = [&](OutputMark& output) {
    output.line = sequence;
    output.line_shown_after = status_requests;
  };
  if (effect.spindle_on) mark(spindle_mark);
  if (effect.coolant_on) mark(coolant_mark);
}

void CncController::Impl::AnswerOutputMarksLocked(const SentCommand& command, bool ok) {
  const auto answer = [&](OutputMark& output, std::uint64_t SentCommand::*before) {
    if (!ok) {
      // Refused, the line switched nothing on: a line written later that
      // replaced its mark replaced the one before it.
      for (auto& later : sent_commands) {
        if (later.*before == command.sequence) later.*before = command.*before;
      }
    }
    if (output.line != command.sequence) return;
    // GRBL switches the output before it answers the line; refused, the
    // mark is again the one it replaced, a write answered before this
    // reply. Either way a report asked for from now on shows it.
    if (!ok) output.line = command.*before;
    output.line_shown_after = status_requests;
  };
  answer(spindle_mark, &SentCommand::spindle_mark_before);
  answer(coolant_mark, &SentCommand::coolant_mark_before);
}

void CncController::Impl::ClearOutputsLocked(const SentCommand& command) {
  const GrblLineEffect effect = CncStreamingPolicy::EffectOf(command.text);
  const auto clear = [&](OutputMark& output, std::uint64_t SentCommand::*before) {
    if (output.line < command.sequence) output.line = 0;
    if (output.realtime < command.sequence) output.realtime = 0;
    // A line still in flight that is refused later puts back no mark this
    // line switched off.
    for (auto& later : sent_commands) {
      if (later.*before < command.sequence) later.*before = 0;
    }
  };
  if (effect.spindle_off) {
    clear(spindle_mark, &SentCommand::spindle_mark_before);
    reported_spindle_speed = reported_spindle_on = false;
  }
  if (effect.coolant_off) {
    clear(coolant_mark, &SentCommand::coolant_mark_before);
    reported_coolant_on = false;
  }
  NoteCoolantLineLocked(command.text);
}

void CncController::Impl::NoteCoolantLineLocked(const std::string& line) {
  // GRBL switches the coolant a line names (after the moves before it) and
  // only then answers the line; a report it serves in between comes before
  // the reply. So from the reply on, the letters a report showed before it
  // are no longer what GRBL has on: a coolant toggle decided on them would
  // switch on what the line switched off.
  // In check mode GRBL answers the line without switching anything.
  const GrblLineEffect effect = CncStreamingPolicy::EffectOf(line);
  if ((!effect.coolant_on && !effect.coolant_off) || IsCheckLocked()) return;
  std::erase_if(accessories_reported, [](char letter) { return letter == 'F' || letter == 'M'; });
  if (effect.coolant_off) return;
  const GrblBlock block = GrblBlock::Read(line);
  if (block.HasM(8)) accessories_reported += 'F';
  if (block.HasM(7)) accessories_reported += 'M';
}

void CncController::Impl::StatusRequestLostLocked() {
  // The numbers kept for requests owed at once: the ones asked beyond them
  // share the latest kept (a report of theirs proves no more than it).
  constexpr std::size_t kOwedKept = 8;
  // GRBL may have lost a request (a restart, a garbled byte, an EEPROM
  // write), served several with one report, or be slow to serve them: no
  // wait tells these apart. Asked again beside the ones owed, whose reports
  // still come first; the reply to the next line ends what GRBL served.
  // A write that fails ends the link, and with it every request owed.
  std::deque<OwedRequest> owed = std::exchange(status_owed, {});
  if (!SendRealtimeCmdLocked('?')) return;
  const OwedRequest written = status_owed.back();
  status_asked_unheard = true;
  if (owed.size() < kOwedKept) {
    owed.push_back(written);
  } else {
    ++status_owed_extra;
    status_extra_written = written.written;
  }
  status_owed = std::move(owed);
}

void CncController::Impl::DropServedRequestsLocked(std::uint64_t line_sequence) {
  // GRBL takes a complete line only after serving every request it has
  // read, so each request written before the line has had its report (or
  // was lost) by the line's reply, and the driver read those reports first.
  // One still owed was served with a report taken for an earlier request.
  while (!status_owed.empty() && status_owed.front().written < line_sequence) {
    if (status_owed.size() == 1 && status_owed_extra > 0) {
      if (status_extra_written > line_sequence) break;
      status_owed_extra = 0;
    }
    status_owed.pop_front();
  }
}

bool CncController::Impl::ReportAfterByteLocked(std::uint64_t written, std::uint64_t shown_after) const {
  return latest_report > shown_after || latest_report_replied > written;
}

bool CncController::Impl::StateChangeShownLocked() const {
  return ReportAfterByteLocked(state_change_written, state_change_shown_after);
}

bool CncController::Impl::WriteSyncLineLocked() {
  static const std::string kEmpty = "\n";
  if (restart_pending || !WindowAllows(kEmpty.size())) return false;
  SentCommand& sent = WriteLinePastTheQueueLocked(kEmpty);
  sent.sync = true;
  sync_written = sent.sequence;
  return true;
}

void CncController::Impl::NoteStatusReportLocked(const std::string& line) {
  // The report answers the oldest request owed, and with it every ask made
  // before that request was written; asks made since go out once the lines
  // read with it are taken (IoStep), so that no report read with it counts
  // as theirs.
  std::uint64_t number = 0;
  if (!status_owed.empty()) {
    number = status_owed.front().number;
    if (status_owed.size() == 1 && status_owed_extra > 0) {
      --status_owed_extra;
    } else {
      status_owed.pop_front();
    }
    status_answers = number;
    status_owed_since = clock.now();
    status_asked_unheard = false;
  }
  latest_report = number;
  latest_report_replied = replied_through;
  if (reported_status != "Hold:0") {
    hold_complete_seen = false;
  } else if (!hold_complete_seen && (StateChangeShownLocked() || hold_shown_by_content)) {
    hold_complete_seen = true;
    hold_complete_report = status_reports;
  }
  StartupUndoReportLocked(number, line);
  ReleaseReportLocked(number, line);
  // With nothing in flight and a request written after the last action took
  // effect, the firmware had run (or started) everything the driver wrote.
  if (number > rest_unproven_through && sent_commands.empty()) {
    acted_unreported = output_acted_unreported = jog_unreported = cycle_unreported = false;
  }
  if (line.find("|FS:") != std::string::npos) {
    reported_spindle_speed = state.spindle > 0;
    speed_report = number;
  }
  if (line.find("|Ov:") == std::string::npos) return;
  reported_spindle_on = state.accessories.find_first_of("SC") != std::string::npos;
  reported_coolant_on = state.accessories.find_first_of("FM") != std::string::npos;
  accessories_reported = state.accessories;
  accessories_report = number;
  // A door cycle restores the spindle first and the coolant seconds later.
  if (BaseStatus(state.status) == "Door") return;
  const auto shown_off = [&](OutputMark& output, bool on) {
    if (!on && number > output.unproven_through) output.realtime = 0;
  };
  shown_off(spindle_mark, reported_spindle_on || reported_spindle_speed);
  shown_off(coolant_mark, reported_coolant_on);
  if (!reported_coolant_on && number > coolant_mark.line_shown_after) coolant_mark.line = 0;
}

bool CncController::Impl::WindowAllows(std::size_t length) const {
  return static_cast<std::size_t>(rx_in_flight) + length <= static_cast<std::size_t>(kGrblRxWindow);
}

// Each pass writes at most one line; a pass that returns false ends the phase.
void CncController::Impl::SendLoopLocked() {
  if (announced_restart) {
    if (clock.now() < announced_restart_deadline) return;
    announced_restart = false;
  }
  while (true) {
    if (checkpoint.active && !checkpoint.all_lines_sent) {
      WriteCheckpointBeamOffLocked();
      return;
    }
    // A halt (stream_error) stops only the program: it is tested with the
    // program lines below, so that unlock and homing lines still reach an
    // alarmed machine.
    if (tool_change.IsAwaitingCompletion() || tool_change.state == 7) return;
    if (state.has_tool_change && state.tool_change && !tool_change.IsActive()) return;
    if (!sent_commands.empty()) {
      for (const auto& sent : sent_commands) {
        if (CncStreamingPolicy::RequiresSingleStep(sent.text)) return;
      }
      if (!blocking_queue.empty() || sent_commands.front().blocking) return;
    }
    if (!blocking_queue.empty()) {
      SendBlockingLineLocked();
      return;
    }
    const bool next = !motion_queue.empty() ? SendMotionLineLocked() : SendProgramLineLocked();
    if (!next) return;
  }
}

bool CncController::Impl::SendBlockingLineLocked() {
  if (job_running || rx_in_flight != 0) return false;
  const std::string line = blocking_queue.front();
  const bool is_tool_change = CncStreamingPolicy::IsToolChangeCommand(line);
  if (is_tool_change && !PrepareToolChangeLocked(line, -1)) return false;
  SentCommand sent;
  sent.bytes = static_cast<std::int32_t>(line.size());
  sent.blocking = true;
  sent.text = line;
  WriteLineLocked(sent);
  rx_in_flight += static_cast<std::int32_t>(line.size());
  if (units_read_pending && line == "$$\n") {
    sent.units_read = true;
    units_read_pending = false;
  } else if (config_read_pending && line == "$$\n") {
    sent.config_read = true;
    config_read_pending = false;
  }
  if (startup_read_pending && line == "$N\n") {
    sent.startup_read = true;
    startup_read_pending = false;
  }
  StartupUndoLineSentLocked(sent);
  sent.config_write = config.state == 1 && config.operation == 2 && line.size() > 3 && line[0] == '$' &&
                      line.find('=') != std::string::npos;
  sent.tool_change = is_tool_change;
  sent_commands.push_back(std::move(sent));
  blocking_queue.pop_front();
  AddLog(WithoutLineFeed(line), true, -1);
  if (is_tool_change) {
    tool_change.CommandSent(SteadyMillis());
    probe_completed = false;
    AddLog(Tf("log.tool_change_sent", WithoutLineFeed(line)), false, -1);
  }
  return false;
}

bool CncController::Impl::SendMotionLineLocked() {
  const std::string line = motion_queue.front();
  if (CncStreamingPolicy::RequiresSingleStep(line) && !sent_commands.empty()) return false;
  if (!WindowAllows(line.size())) return false;
  SentCommand sent;
  sent.bytes = static_cast<std::int32_t>(line.size());
  sent.text = line;
  sent.frame_line = frame_state == 1;
  WriteLineLocked(sent);
  rx_in_flight += static_cast<std::int32_t>(line.size());
  sent_commands.push_back(std::move(sent));
  motion_queue.pop_front();
  AddLog(WithoutLineFeed(line), true, -1);
  return true;
}

bool CncController::Impl::SendProgramLineLocked() {
  if (!job_running) return false;
  const auto total = static_cast<std::int32_t>(queue.size());
  if (job_finishing || program_end_sent || stream_error || next_line >= total) {
    if (!job_finishing && sent_commands.empty() && (program_end_sent || next_line >= total)) {
      BeginJobFinishingLocked();
    }
    return false;
  }
  if (state.status == "Alarm") {
    stream_error = true;
    job_running = false;
    job_paused = true;
    AddLog(I18n::T("log.auto_paused_alarm"), false, -1);
    return false;
  }
  std::string command(queue.Text(static_cast<std::size_t>(next_line)));
  if (next_line == restated.index) command = restated.motion + " " + command;
  // A program loaded while disconnected keeps its unsendable line after a
  // connect clears the halt; it must still never reach the firmware.
  if (const char* reason = ProgramLineRefusalLocked(command)) {
    HaltOnUnsendableLineLocked(next_line, reason);
    return false;
  }
  const std::string line = command + "\n";
  if (CncStreamingPolicy::RequiresSingleStep(line) && !sent_commands.empty()) return false;
  const bool is_tool_change = CncStreamingPolicy::IsToolChangeCommand(line);
  if (is_tool_change && !PrepareToolChangeLocked(line, next_line)) return false;
  if (!WindowAllows(line.size())) return false;
  SentCommand sent;
  sent.bytes = static_cast<std::int32_t>(line.size());
  sent.job_line = true;
  sent.index = next_line;
  sent.text = line;
  sent.tool_change = is_tool_change;
  WriteLineLocked(sent);
  rx_in_flight += static_cast<std::int32_t>(line.size());
  sent_commands.push_back(std::move(sent));
  queue.SetStatus(static_cast<std::size_t>(next_line), ProgramLines::Status::kSent);
  AddLog(command, true, next_line);
  if (CncStreamingPolicy::IsProgramEndCommand(command)) program_end_sent = true;
  ++next_line;
  ++sent_lines;
  if (is_tool_change) {
    tool_change.CommandSent(SteadyMillis());
    probe_completed = false;
    AddLog(Tf("log.tool_change_sent", command), false, -1);
    return false;
  }
  return true;
}
