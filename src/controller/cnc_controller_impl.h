// The state of CncController and its operations that run with the state
// mutex held (names ending in Locked). Shared by the controller's source files
// and its tests; nothing else includes it. A Locked operation never takes the
// mutex and never calls a public operation of CncController.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "controller/cnc_controller.h"
#include "controller/controller_log.h"
#include "controller/grbl_line_splitter.h"
#include "controller/machine_configuration.h"
#include "controller/program_lines.h"
#include "controller/tool_change_barrier.h"

// GRBL's serial receive buffer: a line may be written only while the bytes
// of all unanswered lines plus its own stay within it.
constexpr int kGrblRxWindow = 127;

// One line written to the machine and not yet answered.
struct SentCommand {
  std::int32_t bytes = 0;  // written length, line feed included
  bool job_line = false;
  bool blocking = false;
  std::int32_t index = -1;           // program line index, or -1
  std::vector<std::string> replies;  // non-status lines received while it was oldest
  std::string text;                  // as written, with its line feed
  bool config_read = false;
  bool config_write = false;
  bool units_read = false;    // the connection's read of the report units ("$$")
  bool startup_read = false;  // a read of the stored start-up lines ("$N")
  bool startup_undo = false;  // a line of the start-up lines' undo (UndoStartupLinesLocked)
  bool release_off = false;   // an "M5" or "M9" of the release at rest (ReleaseStepLocked)
  bool frame_line = false;
  bool tool_change = false;
  bool acts = false;  // may move the machine or switch an output on (GrblLineEffect)
  // A jog line written before a jog cancel: GRBL keeps the lines in its
  // receive buffer, so one it reads after the cancel starts a jog of its own.
  bool jog_cancelled = false;
  // An empty line of the driver's own (WriteSyncLineLocked): GRBL changes
  // nothing on it, and its reply stays out of the log.
  bool sync = false;
  std::uint64_t sequence = 0;  // its write sequence number
  // The output marks' lines (CncController::Impl::OutputMark::line) that
  // this line replaced when it was written to switch the spindle or the
  // coolant on; an error reply, after which GRBL ran nothing of it, puts
  // them back. 0 when it did not replace one, or once a switching-off line
  // answered since cleared it.
  std::uint64_t spindle_mark_before = 0;
  std::uint64_t coolant_mark_before = 0;
};

// The checkpoint capture channel's members.
struct CheckpointState {
  bool active = false;
  bool interrupted = false;
  bool all_lines_sent = false;        // begun during a job whose lines were all sent
  std::uint64_t stop_generation = 0;  // Impl::stop_generation when the mode began
  std::uint64_t status_sequence = 0;
  std::string last_status;
  std::deque<std::pair<std::uint64_t, std::string>> statuses;
  plintera::platform::TimePoint last_status_time{};
  bool command_finished = false;
  bool command_failed = false;
  std::vector<std::string> replies;
  bool command_pending = false;
  // A capture begun in laser mode during a job puts the laser out with an
  // "M5" written behind the lines in flight: GRBL runs it as soon as they
  // have, so the laser goes out as the machine comes to rest. Owed while the
  // receive window has no room for it; the drain is not over before it is
  // answered.
  bool beam_off_owed = false;
  bool beam_off_written = false;
};

struct CncController::Impl {
  explicit Impl(Options options);

  // --- guarded by state_mutex unless noted -------------------------------
  bool has_bounds = false;
  float min_x = 0.0f, max_x = 0.0f, min_y = 0.0f, max_y = 0.0f;
  std::unique_ptr<serial::SerialPort> serial;
  std::atomic<bool> connected{false};  // written under the mutex, read without
  std::atomic<bool> running{true};     // cleared only by the destructor
  // Counts the link's openings and closings (not a firmware restart: the
  // lines after its banner are the restarted firmware's own, kept whole).
  std::uint64_t connection_generation = 0;
  // Counts the stops the machine saw: every reset byte written, every
  // firmware restart banner, every opening, closing and loss of the link.
  // Each ends everything the driver had queued or in flight, and a step of
  // an operation begun under an earlier count is never written after it.
  std::uint64_t stop_generation = 0;
  std::thread io_thread;
  mutable std::mutex state_mutex;
  GrblState state;

  ToolChangeBarrier tool_change;
  std::string tool_change_line;
  std::int32_t tool_change_index = -1;
  bool tool_change_failure_handled = false;
  bool tool_change_completion_logged = false;

  ControllerLog log;
  bool detailed_logging = false;

  ProgramLines queue;
  std::deque<std::string> motion_queue;
  std::deque<std::string> blocking_queue;
  std::deque<SentCommand> sent_commands;
  std::int32_t next_line = 0;
  // The line written with its motion word in front (StartJobAtLine);
  // every job start clears it.
  MotionRestatement restated;
  std::int32_t rx_in_flight = 0;
  std::int32_t sent_lines = 0;
  std::int32_t processed_lines = 0;
  plintera::platform::TimePoint job_start{};
  double elapsed_seconds = 0.0;
  double total_estimated_seconds = 0.0;

  CheckpointState checkpoint;

  // The lowest queue index marked "Error" since the last full scan; may name
  // a line whose status was reset since (GetJobSummary checks it).
  std::int32_t first_error_hint = -1;

  bool job_running = false;
  bool job_paused = false;
  bool job_finishing = false;
  bool program_end_sent = false;
  bool stream_error = false;
  // The driver wrote the feed hold that halts the job after a line the
  // firmware refused, and no stop, alarm or program load came since
  // (HeldAfterRefusedLine).
  bool refused_line_hold = false;
  bool job_completed = false;
  double completion_seconds = 0.0;

  ZProbeResult probe;
  std::int32_t probe_pending = 0;
  bool probe_all_acknowledged = false;
  bool probe_completed = false;
  // The probe block's "G91" was accepted and no "G90" since: the block ended
  // early (an alarm), and the firmware keeps G91 through the alarm, "$X" and
  // "$H". The "G90" is written right behind the line that leaves the alarm;
  // only its "ok" settles it, or a reset (the parser's defaults). A new
  // connection keeps it: opening the port does not reset the board.
  bool probe_g90_owed = false;

  std::int32_t frame_state = 0;  // 0 idle, 1 running, 2 completed, 3 failed
  std::int32_t frame_pending = 0;
  bool frame_all_acknowledged = false;

  bool laser_on = false;
  bool spindle_on = false;
  bool start_after_laser_off = false;
  bool config_read_pending = false;
  MachineConfigurationResult config;

  std::string port_name;
  std::int32_t baud_rate = 0;
  GrblCapabilities capabilities;
  bool info_requested = false;
  // GRBL's $13 as last read or written on this connection: with it set the
  // firmware reports lengths in inches, and every received line is taken
  // in millimetres (DispatchLineLocked) before anything reads it. Until the
  // connection's start-up read answers, reports are taken as they come.
  bool inch_reports = false;
  bool report_units_known = false;
  // Steps per millimetre of X, Y and Z ($100-$102) as the firmware last
  // printed or took them on this connection; 0 where not known.
  std::array<double, 3> steps_per_mm{};
  bool units_read_pending = false;  // the read's "$$" is queued, not yet written
  // GRBL's $32 (laser mode) as last read or written on this connection: -1
  // not known, 0 off, 1 on. In laser mode GRBL switches the laser off by
  // itself in every hold, and the spindle stop toggle then lights it again,
  // at rest; with M3 it keeps the laser lit at rest in G1, G2 and G3.
  int laser_mode = -1;
  // Replies still expected to the wake-up's empty lines; cleared by an
  // "error:" reply and by the reply to a command.
  static constexpr std::string_view kWakeUp = "\r\n\r\n";
  static constexpr int kWakeUpLineEnds = 4;
  int wake_replies = 0;
  // A firmware restart came while wake-up replies were expected. GRBL's
  // reset empties its receive buffer and answers, after its banner, only
  // the line ends it read since: those of a wake-up that reached it after
  // the reset (the banner of an earlier session's reset still on its way)
  // all come, those it read before never do. wake_replies is then at most
  // what comes (WakeReplyLocked).
  bool wake_replies_uncertain = false;
  // A reset the driver sent has not yet been followed by the firmware's
  // banner: the firmware dropped every line it held, so a reply arriving
  // meanwhile with no line waiting answers one of those.
  bool restart_pending = false;
  // Status reports parsed since the controller was made.
  std::uint64_t status_reports = 0;
  // Status requests asked for (each wants a report taken after it), and the
  // asks the latest report answers, since the link opened or the firmware
  // last restarted: a report numbered n was taken after ask n reached the
  // firmware. A report with no request in flight (one asked before a
  // restart) is numbered 0 and proves nothing.
  std::uint64_t status_requests = 0;
  std::uint64_t status_answers = 0;
  // GRBL serves every request it has read at its next pass with one report,
  // and the reports come in the order of the requests. So one request at a
  // time goes out; the asks made while one is owed go with the next, written
  // when its report comes. A request asked again (StatusRequestLostLocked)
  // leaves the ones before it owed: a report is taken for the oldest request
  // still owed, never for a later one, which would count a report GRBL
  // served before a byte written between them as asked after it. GRBL
  // serves every request it has read before it takes a complete line, so
  // the reply to a line ends every request written before that line
  // (DropServedRequestsLocked); nothing else does, however long GRBL waits
  // between two reports.
  // status_owed: each owed request's number (the report is taken for it)
  // and its write sequence, oldest first; status_owed_extra more taken for
  // the last of them, the latest written at status_extra_written;
  // status_owed_since: the latest request written or report taken while
  // requests were owed; status_asked_unheard: a request was asked again and
  // no report has come since.
  struct OwedRequest {
    std::uint64_t number = 0;
    std::uint64_t written = 0;
  };
  std::deque<OwedRequest> status_owed;
  std::uint64_t status_owed_extra = 0;
  std::uint64_t status_extra_written = 0;
  plintera::platform::TimePoint status_owed_since{};
  bool status_asked_unheard = false;
  // Every line and realtime byte written gets the next number: a line that
  // switches an output off clears only what was written before it.
  std::uint64_t write_sequence = 0;
  // A line or a realtime byte that may move the machine or switch an output
  // on took effect, and no report has come since that was asked for after
  // it (numbered above rest_unproven_through) with nothing in flight: the
  // latest report may not show what it did.
  bool acted_unreported = false;
  // Of those actions, the ones that may move: a jog (GRBL ends it on the jog
  // cancel) and anything else (a cycle: only a hold or a reset stops it).
  // Cleared with acted_unreported.
  bool jog_unreported = false;
  bool cycle_unreported = false;
  // Of those actions, one that may have switched an output (anything but
  // a jog): the off switches take an output as possibly on until a report
  // shows it. Cleared with acted_unreported.
  bool output_acted_unreported = false;
  // A report numbered above it shows the effect of the latest realtime byte
  // that changes the state ("!", "~", 0x84, 0x85), written as
  // `state_change_written` (StateChangeShownLocked).
  std::uint64_t state_change_shown_after = 0;
  std::uint64_t state_change_written = 0;
  // The write sequence of the latest line the firmware answered (it answers
  // lines in order), and its value when the latest report was read. GRBL
  // takes a complete line only at a realtime checkpoint, where it serves
  // every status request and acts on every realtime byte it received before
  // the line's end, and replies after that: a report read after the reply
  // was served after every byte written before the line, however many
  // requests GRBL lost or answered together before (ReportAfterByteLocked).
  std::uint64_t replied_through = 0;
  std::uint64_t latest_report_replied = 0;
  // The latest empty line written to learn that (WriteSyncLineLocked).
  std::uint64_t sync_written = 0;
  // The hold the view took on the driver's "!" from Idle or Run: GRBL holds
  // there, and serves a request it took before the byte (or in the same
  // pass) first, with the state before the hold. A report numbered up to it
  // showing Idle or Run leaves the view in the hold; a later one decides.
  // 0: no such hold (a report past it came, or a cycle start, a safety door,
  // a jog cancel or a reset was written since).
  std::uint64_t hold_marked_through = 0;
  // The state of the latest status report, as GRBL printed it (state.status
  // also takes the driver's own guesses, such as "Run" for a manual line);
  // empty before the first report of the link or the firmware's restart.
  std::string reported_status;
  std::uint64_t rest_unproven_through = 0;
  // An output the driver may have switched on: the write sequence number of
  // the latest write that could (0: none since the output was last known
  // off). A line's mark goes with a later switching-off line's reply, and
  // with an error reply to the line itself (GRBL runs nothing of a line it
  // refuses; the mark of the line before it comes back). The coolant line's
  // mark also goes with a report asked for after the line's reply (numbered
  // above `line_shown_after`) that shows the coolant off outside a safety
  // door cycle: GRBL switches it before that reply, and only a toggle or a
  // line switches it off again. The spindle line's mark stays: a laser in
  // M4, or in M3 at rest in laser mode, is reported dark while it is in
  // force, and the driver switches it off by the mark. A realtime byte's
  // mark goes with a report asked for after it took effect (numbered above
  // `unproven_through`) that carries the accessories and shows the output
  // off outside a safety door cycle.
  struct OutputMark {
    static constexpr std::uint64_t kUnanswered = ~std::uint64_t{0};
    std::uint64_t line = 0;
    std::uint64_t line_shown_after = 0;  // kUnanswered until the line's reply
    std::uint64_t realtime = 0;
    std::uint64_t unproven_through = 0;
  };
  OutputMark spindle_mark;
  OutputMark coolant_mark;
  // What the reports received showed on: the spindle speed of the latest
  // report, and the accessories of the latest report that carried them
  // ("Ov:"). A switching-off line's reply clears them, as its "ok" comes
  // after every report of the time before it ran.
  bool reported_spindle_speed = false;
  bool reported_spindle_on = false;
  bool reported_coolant_on = false;
  // The accessories of the latest report that carried them, its request
  // number, and the number a report must exceed to show the effect of the
  // latest coolant toggle (0xA0, 0xA1) written. A line's "ok" that switches
  // the coolant updates its letters ("F", "M"): GRBL switches the coolant
  // before it answers the line, so no report read after that reply shows
  // the coolant as it was before it.
  std::string accessories_reported;
  std::uint64_t accessories_report = 0;
  std::uint64_t coolant_toggle_shown_after = 0;
  // The request number of the latest report that carried the spindle speed
  // ("FS:"), and the number a report must exceed to show the effect of the
  // latest spindle stop toggle (0x9E) written. Each toggle flips what GRBL
  // holds, so the next one is decided only on a report above it.
  std::uint64_t speed_report = 0;
  // The request number of the latest report (0: it answered no request).
  std::uint64_t latest_report = 0;
  // The latest reports show the hold complete ("Hold:0") since the first of
  // them, the report counted `hold_complete_report` (status_reports), which
  // was asked for after the latest byte that changes the state. GRBL serves
  // one report a pass and sends them in that order: a report read after it
  // was served in a later pass, whatever request it is taken for. Cleared
  // by a report of any other state and by a byte that changes it.
  bool hold_complete_seen = false;
  std::uint64_t hold_complete_report = 0;
  // The latest byte that changes GRBL's state is a feed hold, written while
  // the latest report, asked for after every earlier such byte, showed no
  // hold: a report showing a hold was served after it, whatever request it
  // is taken for (GRBL holds on nothing else the driver writes at rest).
  bool hold_shown_by_content = false;
  // Off lines owed behind a jog (GRBL takes no G-code line while it jogs):
  // the jog cancel went out, and each line is queued once a report asked
  // for after the cancel shows the jog over (OffLinesAfterJogLocked).
  std::vector<std::string> off_after_jog;
  // Those lines were taken before the connection's first report: that
  // report shows where GRBL takes them (OffLinesAfterJogLocked).
  bool off_before_report = false;
  std::uint64_t spindle_toggle_shown_after = 0;
  // The firmware's stored start-up lines as its "$N" read printed them. GRBL
  // runs them after every restart that does not come up in alarm (a reset,
  // the end of check mode, a restore) and after a homing cycle. Read with
  // the connection's start-up queries and again after a line that changes
  // them; until that read answers, a written block that acts counts as
  // stored (startup_write_acts).
  std::vector<std::string> startup_lines;
  bool startup_lines_known = false;
  bool startup_read_asked = false;    // the read is queued, sent or done since the last change
  bool startup_read_pending = false;  // the read's "$N" is queued, not yet written
  bool startup_write_acts = false;
  // Undoing what the start-up lines did after a reset the driver sent
  // (UndoStartupLinesLocked). From the banner on it follows GRBL's own
  // reports and echoes: motion seen gets a second reset (GRBL comes up in
  // alarm and runs nothing), an output seen on gets "M5" or "M9" (GRBL reads
  // them once the start-up lines have run). It ends when the lines have run,
  // a report asked for after that shows the state and every line of its own
  // is answered; or, when GRBL has been silent for a while, by writing what
  // is still needed.
  struct StartupUndo {
    enum class Phase { kNone, kBanner, kFollowing };
    Phase phase = Phase::kNone;
    plintera::platform::TimePoint deadline{};  // moved on by every line GRBL sends
    plintera::platform::TimePoint reset_at{};  // when the reset it follows went out
    int echoes_left = -1;                      // stored lines still to echo; -1: not known
    std::uint64_t banner_sequence = 0;         // write_sequence when the banner came
    bool lines_run = false;                    // every start-up line has run
    bool motion_seen = false;                  // a report showed Run, Jog or Home
    bool spindle_seen = false;                 // an echo or a report showed the spindle on
    bool coolant_seen = false;                 // the same for the coolant
    bool proof_asked = false;                  // the request for the proving report went out
    std::uint64_t proof_after = 0;             // a report numbered above it shows the state after the lines
    std::string proof_state;                   // that report's state; empty until it came
    std::vector<std::string> queued;           // lines of its own queued, not yet written
    int in_flight = 0;                         // lines of its own written, not yet answered
    bool spindle_off_written = false;
    bool coolant_off_written = false;
    int resets = 0;                         // resets the undo itself sent
    plintera::platform::TimePoint limit{};  // the undo ends by then, however much GRBL sends
    // The latest report after the banner: its number and what it showed on
    // (accessories only from a report that carries them).
    std::uint64_t last_report = 0;
    bool spindle_shown = false;
    std::string accessories_shown;
    // A report asked for once the undo's own lines were written showed an
    // output on while the stored lines had not all run: a dwell in them
    // holds those lines back, and only a feed hold with the spindle stop and
    // coolant toggles stops what they switched on (HoldStoredLinesLocked).
    std::uint64_t dwell_check_after = 0;
    bool dwell_check = false;
    bool held = false;
    // The owner stopped the machine, or switched an output off, while the
    // lines may still run: a dwell in them is held as for a release
    // (MayHoldStoredDwellLocked). That hold is the undo's: it switches off
    // everything the undo would once the lines end, whichever control asked.
    bool stop_asked = false;
  };
  StartupUndo startup_undo;
  // The release of a machine nothing of the driver's is known to move
  // (Disconnect): the port is held until a report asked for after
  // everything the driver wrote and answered shows GRBL's state, and the
  // release does what that state needs (ReleaseStepLocked): a reset only
  // where GRBL moves or a line in flight will move it; at rest "M5" and
  // "M9" and their replies; in a hold at rest the spindle stop (outside
  // laser mode) and the coolant toggles for what is shown on.
  struct ReleaseCheck {
    enum class Phase { kNone, kAsking, kLines };
    Phase phase = Phase::kNone;
    std::uint64_t asked = 0;   // the request its report must answer; 0: none written yet
    std::string state;         // the full state of that report ("Idle", "Hold:0"); empty until it came
    std::string last_state;    // the state of the latest report, fresh or not
    bool heard = false;        // a report came during the check, fresh or not
    std::uint64_t report = 0;  // the request number of the report `state` came with
    bool spindle_shown = false;
    bool replies_due = false;  // lines were still unanswered when it came
    int lines_left = 0;        // its "M5" and "M9" not yet answered "ok"
    plintera::platform::TimePoint limit{};
    // How long it asks on when no report came by `limit` and the machine
    // was last known at rest (ReleaseStepLocked).
    plintera::platform::TimePoint quiet_limit{};
    // The check wrote "!" (GRBL at rest reads no line: a dwell ahead, or
    // lines that do not fit the window), and decides in that hold.
    bool held = false;
    // A report showed the hold at rest before the request of the one that
    // decides in it (GRBL in laser mode puts the laser out as it enters it).
    bool hold_settled = false;
    // The page's off switch in a hold it did not write: the check switches
    // off, in that hold, what its report shows on of the outputs named
    // here, and does nothing else (no reset, no lines) in any other state.
    bool outputs_only = false;
    bool spindle = true;
    bool coolant = true;
  };
  ReleaseCheck release_check;
  // GRBL runs its stored start-up lines since its last banner: echoes still
  // due (-1: not known how many) and no line of the driver's answered since
  // (GRBL reads none while they run). A reset would run them again.
  bool stored_lines_running = false;
  int stored_echoes_left = -1;
  std::uint64_t stored_lines_banner_sequence = 0;
  // An echo since the banner said GRBL refused its line (">...:error:N"):
  // what the lines switched on is no longer known from their words.
  bool stored_echo_refused = false;
  // A release left GRBL held in a dwell of its stored lines (the undo's
  // hold, or a stop's): the port, the lines as read, the echoes still due
  // then, and the coolant letters left on (none once the release's check
  // switched them off; not known where a new connection cut that check
  // short). GRBL reads no line in that hold, so a new connection's read of
  // the lines waits behind it: the connection to that port whose first
  // report shows the hold takes it over (TakeOverReleasedHoldLocked).
  struct ReleasedStoredHold {
    std::string port;
    std::vector<std::string> lines;
    bool lines_known = false;
    int echoes_left = -1;
    std::optional<std::string> coolant;
  };
  std::optional<ReleasedStoredHold> released_stored_hold;
  // This connection's hold of the stored lines is the one a release left:
  // a stop keeps it held, and the user's own reset resets. What it has on
  // (coolant letters) as the release left it, where known.
  bool stored_hold_taken_over = false;
  std::optional<std::string> taken_over_coolant;
  // A release left GRBL in a hold at rest (the owner's hold, or the hold of
  // a dwell in the stored lines), with what its reports showed on switched
  // off: the next connection is told.
  bool released_in_hold = false;
  // The latest hold check switched off in the hold what the reports showed
  // on (SwitchOffInHold); cleared as the next one begins and at a restart.
  bool hold_switched_off = false;
  // The next Disconnect lets the port go at once (LetGoAtNextDisconnect).
  bool release_at_once = false;
  // Notified whenever the undo or the release check ends (Connect and the
  // destructor wait for them).
  std::condition_variable startup_undo_cv;
  // Disconnect came while the undo ran: the callers see the machine
  // disconnected, and the I/O thread keeps the port until the undo ends.
  std::atomic<bool> releasing{false};
  // Set by the controller's end: nobody is left at the machine.
  std::atomic<bool> closing{false};
  // GRBL announced a restart of its own ("$RST=", leaving check mode) in the
  // reply to a line: until its banner (or the deadline), no line is written,
  // as GRBL would answer it after the banner.
  bool announced_restart = false;
  plintera::platform::TimePoint announced_restart_deadline{};
  // The first program line that keeps more characters than GRBL 1.1's line
  // buffer holds, or -1; set at load, whatever the firmware.
  std::int32_t first_over_line_buffer = -1;

  // --- not shared: owned by the I/O loop (or the test driving it) ---------
  const plintera::platform::Clock& clock;
  const serial::SerialEnumerator* enumerator;
  plintera::platform::TimePoint last_poll;
  GrblLineSplitter received;             // text not yet ended by a line feed
  std::uint64_t partial_generation = 0;  // the connection the received text belongs to

  // Sleeps of the I/O thread end early when the destructor clears `running`.
  std::mutex sleep_mutex;
  std::condition_variable sleep_cv;

  // --- core and connection ------------------------------------------------
  static GrblState InitialState();
  long long SteadyMillis() const;
  void AddLog(const std::string& message, bool sent, int line);
  bool IsConnectedLocked() const;
  void HandleSerialFailureLocked(const std::string& reason);
  void WriteCommandLocked(const std::string& line);
  bool SendRealtimeCmdLocked(unsigned char byte);
  // Status requests owed a report past GRBL's answer time, with no line
  // half read: asked again (IoStep).
  void StatusRequestLostLocked();
  // The one reading of whether GRBL has answered a byte of the driver's:
  // the latest report was served after GRBL took the byte written as
  // `written`, whose own pass may serve the requests numbered up to
  // `shown_after` first, with the state before it. So it was when it was
  // taken for a later request, or read after the reply to a line written
  // after the byte (replied_through). Every decision that waits for a
  // report served after a byte of its own reads it, or a report that shows
  // by its content what only that byte brought (hold_shown_by_content).
  bool ReportAfterByteLocked(std::uint64_t written, std::uint64_t shown_after) const;
  // The latest report was served after the latest byte that changes the
  // state (none written: after any byte the report answers).
  bool StateChangeShownLocked() const;
  // Writes an empty line where GRBL reads lines (GRBL answers it "ok" in
  // every state it reads lines in, a jog and an alarm included): its reply
  // comes after GRBL has served every request and acted on every realtime
  // byte written before it. Nothing when the receive window has no room or
  // a reset's banner is still to come. True when written.
  bool WriteSyncLineLocked();
  void DropServedRequestsLocked(std::uint64_t line_sequence);
  void ClearPendingCommandsLocked();
  // A stop (see stop_generation) went out or came: counts it and drops every
  // line queued or in flight, so that nothing begun before it is written.
  void NoteStopLocked();
  bool HasPendingCommandsLocked() const;
  // Appends a line (ending in "\n") to the blocking queue; false, and nothing
  // queued, when the port is closed or the line is not streamable.
  bool QueueBlockingCommandLocked(const std::string& line);
  // A running Z probe (state 1) fails with `message`; its counter and both
  // flags are cleared.
  void FailZProbeLocked(const std::string& message);
  // A running configuration read or write fails with `message` and no text.
  void FailConfigurationLocked(const std::string& message);

  // --- the I/O loop -------------------------------------------------------
  void IoThread();
  bool IoStep();  // one step without its sleep; false when not connected
  void SleepFor(std::chrono::milliseconds duration);
  void WaitForPort();
  // Nothing queued, written, running or awaited: the I/O thread has no step
  // to take before the machine's bytes, a queued line or the status poll.
  bool AtRestLocked() const;
  // A line was queued or a job may stream: the I/O thread's wait ends now.
  void WakeIoLocked() { serial->wake(); }
  void TakeLines(const std::string& chunk);
  void DropOverLongLineLocked();
  void DispatchLineLocked(const std::string& line);
  // Whether an "ok" received now answers one of the wake-up's empty lines.
  bool WakeReplyLocked() const;
  void ParseStatusReport(const std::string& line);
  void AnswerOldestLocked(const std::string& line);
  void AlarmReactionLocked(const std::string& line);
  void FirmwareResetReactionLocked(const std::string& line);
  // Queues the connection's start-up queries that are due: "$I" for the firmware's
  // version and options, "$$" for the report units ($13), "$N" for the start-up lines.
  void RequestFirmwareInfoLocked();
  // Version or build options not yet read from the firmware's "$I".
  bool FirmwareUnknownLocked() const;
  // The machine may take a start-up query now: idle, nothing pending, no
  // job and no capture.
  bool StartupQueryAllowedLocked() const;
  // Whether RequestFirmwareInfoLocked would queue "$I" now.
  bool FirmwareInfoDueLocked() const;
  // Whether RequestFirmwareInfoLocked would queue the units read now.
  bool UnitsReadDueLocked() const;
  // The units read is queued or awaits its reply.
  bool UnitsReadUnderWayLocked() const;
  bool StartupQueryPendingLocked() const;
  // --- start-up lines (cnc_controller_startup.cpp) -------------------------
  // What a line written now may do: CncStreamingPolicy::EffectOf with the
  // stored start-up lines added where the firmware runs them after the line
  // (unknown lines: it acts).
  GrblLineEffect EffectOfLineLocked(const std::string& line) const;
  // The stored start-up lines (or one written since the last read) may move
  // the machine or switch an output on.
  bool StartupLinesActLocked() const;
  // What GRBL may do when it runs one stored start-up line ("$N" read, or
  // echoed ">block:ok"): its G-code parser reads a block beginning with "$"
  // as a jog from its fourth character on, and a block it cannot split into
  // words may be anything to a firmware that reads more.
  static GrblLineEffect StoredLineEffect(const std::string& stored);
  // GRBL runs its stored lines since its last banner, and one not run yet
  // may move (or they are not known): GRBL reports Idle in their dwells and
  // before each line starts, and a move they plan comes with no line of the
  // driver's to show it.
  bool StoredLinesMayMoveLocked() const;
  // What the stored start-up lines may switch on as they run; lines not read
  // (or written since the read) may switch on anything.
  struct StoredOutputs {
    bool spindle = false;
    bool coolant = false;
  };
  StoredOutputs StoredLinesSwitchOnLocked() const;
  // The outputs the off lines queued or written and not yet answered
  // switch off.
  StoredOutputs OffLinesOwedLocked() const;
  // The coolant letters ("F", "M") GRBL has on while it runs (or holds) its
  // stored lines, known without a report that carries the accessories: what
  // the lines echoed and the one running (it switches the coolant before
  // it dwells) switched on, or what a release left in a hold this
  // connection took over. False where not known: a coolant toggle written
  // since the banner, lines not read or refused.
  bool StoredCoolantLocked(std::string& letters) const;
  // The outputs of a hold of the stored lines are shown off: the spindle in
  // a report asked for after its latest stop, the coolant in one carrying
  // the accessories after its latest toggle (or known off from the lines).
  bool HeldOutputsShownOffLocked() const;
  // The connection's first report shows the hold a release left
  // (released_stored_hold): it becomes this connection's own.
  void TakeOverReleasedHoldLocked();
  // Whether RequestFirmwareInfoLocked would queue the start-up lines' read now.
  bool StartupReadDueLocked() const;
  bool StartupReadUnderWayLocked() const;
  // A start-up line write that acts was written: it runs its block and is
  // stored, and counts as stored until the next read.
  void NoteStartupWriteLocked(const std::string& line, const GrblLineEffect& effect);
  // Follows the stored lines from an answered line: the read's lines, a
  // start-up line write, a restore.
  void TrackStartupLinesLocked(const SentCommand& command, bool ok);
  // Called by every reset the driver writes: arms the undo when the stored
  // lines act, ends any other. `resets`: resets the undo itself has sent.
  void ArmStartupUndoLocked(int resets);
  void EndStartupUndoLocked();
  // The undo's hooks in the dispatch of received lines.
  void StartupUndoHeardLocked();  // any line from the firmware
  void StartupUndoBannerLocked();
  void StartupUndoEchoLocked(const GrblLineEffect& effect, bool ran);
  void StartupUndoAlarmMessageLocked();
  void StartupUndoReportLocked(std::uint64_t number, const std::string& line);
  void StartupUndoLineSentLocked(SentCommand& sent);
  void StartupUndoAnsweredLocked(const SentCommand& command, bool ok);
  // The one step of the undo that writes (a status request, the second
  // reset, "M5" and "M9") and ends it at its deadline; run in each send phase.
  void UndoStartupLinesLocked();
  // Ends the undo at once, writing first the "M5" and "M9" that may still be
  // needed (GRBL runs them once it takes lines again).
  void FinishStartupUndoLocked();
  // Holds the stored lines in their dwell with "!" and switches off, in
  // that hold, what a report asked for once the hold settled shows on
  // (SwitchOffInHoldLocked): 0x9E for a spindle shown turning (in laser mode
  // the hold puts the laser out itself, and such a report shows it dark),
  // 0xA0 and 0xA1 for flood and mist shown on (toggles). GRBL then stays in
  // Hold:0 with the outputs off until a resume or a reset.
  void HoldStoredLinesLocked();
  // A stop (a stop of the job, a reset, the off lines) that comes while GRBL
  // runs its stored start-up lines at rest, reported Idle or held there:
  // held, and what GRBL takes in that hold switches off what is shown on.
  // True when it acted so; a reset would only run the lines again. A hold
  // of the driver's already under way decides for it too. After the
  // driver's reset the hold is the undo's and switches off everything it
  // would once the lines end; otherwise what `spindle` and `coolant` name
  // (a switch names its own output), with the outputs of off lines written
  // before (GRBL would run them only once the lines end).
  bool HoldRunningStoredLinesLocked(bool spindle = true, bool coolant = true);
  // The user's reset while GRBL runs its stored lines: held as a stop is
  // (true), except in a hold a release left, which the reset ends (the undo
  // then follows the lines it runs again, as after any reset).
  bool StoredLinesHoldTakesResetLocked();
  // GRBL sent bytes the I/O loop has not read yet (a driver starved between
  // its read and its checks): no bound decides before they are read.
  bool InputUnreadLocked() const;
  // Whether the undo runs with nobody left to use the machine (a release or
  // the controller's end): only then may it hold a dwell of the stored lines.
  bool NobodyAtTheMachineLocked() const;
  // The undo may hold a dwell of the stored lines: nobody is at the
  // machine, or its owner asked for a stop.
  bool MayHoldStoredDwellLocked() const;
  // The undo follows stored lines that act and may not have run yet (a
  // reset of the driver's is on its way or just came): a stop acts on them.
  bool StoredLinesMayRunLocked() const;
  // A stop while those lines may run: held where a dwell keeps them, as
  // the undo finds it (a reset would only run them again). True when so.
  bool StopStoredLinesLocked();
  // The release check's start (Disconnect), its hooks and its one step
  // (run in each send phase).
  void BeginReleaseCheckLocked();
  void ReleaseReportLocked(std::uint64_t number, const std::string& line);
  void ReleaseAnsweredLocked(const SentCommand& command, bool ok);
  void ReleaseStepLocked();
  // Ends the release check at once: "M5" and "M9" written past the queue
  // when outputs may be on and none went out yet, and the port let go
  // unless the undo holds it.
  void FinishReleaseCheckLocked();
  // Decides on the report the check asked for.
  void DecideReleaseLocked();
  // The check has no report yet, and the last state known moved or a line
  // or byte that moves went out since: a reset is the only stop.
  bool ReleaseLastSeenMovingLocked() const;
  // GRBL rests and reads no line in time (a dwell, or the off lines do not
  // fit the window): "!" holds it, and the check decides in the hold.
  void HoldForReleaseLocked();
  // In a hold at rest, on a report asked for after one that showed it: the
  // spindle stop for a spindle or laser shown on, a coolant toggle for each
  // coolant shown on. True once decided.
  bool SwitchOffInHoldLocked();
  // Starts the check that decides, on GRBL's reports, what a hold the
  // driver wrote at rest still needs (with or without a release).
  void BeginHoldCheckLocked();
  // The view takes the hold a "!" just written starts (hold_marked_through).
  void MarkHoldLocked();
  // The off switch for the spindle (or laser) or the coolant while GRBL
  // holds: it reads no line there, so what it takes in the hold switches
  // off what a report asked for now shows on (SwitchOffInHold); GRBL's
  // cycle start brings a stopped spindle back, not a toggled coolant, so
  // outside a job `off_line` ("M5", "M9") is queued too: GRBL reads it once
  // the moves it holds have run, and the output ends off. A job's stream
  // takes no such line (a paused job would cut on without its spindle); its
  // resume restores the spindle instead, and a checkpoint operation held
  // here ends through its failure path, whose own "M5" and "M9" follow the
  // cycle start. True when GRBL holds and the switch is taken (a check
  // already under way switches off everything shown).
  bool SwitchOffHeldOutputsLocked(bool spindle, bool coolant, const std::string& off_line);
  // The spindle output may be on: shown on, marked by a write, or an action
  // no report shows yet.
  bool SpindleMayBeOnLocked() const;
  // A line written and not answered may move the machine.
  bool MoveInFlightLocked() const;
  // The view's second answer: an output (spindle, laser, coolant) may be on
  // now: shown on, switched on by the driver's own action or marked by a
  // write, or an action took effect that no report shows yet.
  bool MayBeOnLocked() const;
  // The view's first answer: GRBL may be moving now. The reports show a
  // move, a job streams, or something the driver wrote may have started one
  // that no report since shows (a report asked for before the reply to the
  // last line written says nothing about now).
  bool MayMoveLocked() const;
  // A move may have started that no report shows yet (the unknown part of
  // MayMoveLocked).
  bool MoveUnshownLocked() const;
  // What may move is a jog and nothing else: the jog cancel ends it, and
  // does nothing at rest, where a hold would keep GRBL from reading lines.
  bool OnlyAJogMayMoveLocked() const;
  // Notes what an action that took effect may move (acted_unreported's kind).
  void NoteMoveUnshownLocked(const std::string& line);
  // Writes `lines` (short ones, each ending in "\n") at once, past the
  // queue, each while the receive window has room for it; a queued copy of
  // one written is dropped. Returns how many went out, in order. Throws
  // when a write fails.
  std::size_t WriteLinesNowLocked(const std::vector<std::string>& lines);
  // Writes `line` at once (the window has room for it) and keeps it as in
  // flight; the caller marks what it is. Throws when the write fails.
  SentCommand& WriteLinePastTheQueueLocked(const std::string& line);
  // The port is open and either connected or held for the undo.
  bool PortHeldLocked() const;
  // Blocks the caller (mutex released while it waits) until the undo is
  // over, at most kStartupUndoWait; then finishes it.
  // With `exiting` (the controller's end) the wait is long: the undo ends by
  // its own bound, 2 s without a line from the firmware. A new connection
  // to the same port (`next_port`) takes over a hold of the stored lines
  // the release's check has not decided in yet (CompleteReleaseLocked).
  void AwaitStartupUndoLocked(std::unique_lock<std::mutex>& lock, bool exiting = false,
                              const std::string& next_port = {});
  // The undo of a released machine ended: the port goes. A hold of the
  // stored lines it leaves is kept for the next connection
  // (released_stored_hold); with `check_owed` a new connection cut the
  // hold's check short, and takes it over.
  void CompleteReleaseLocked(bool check_owed = false);
  // Follows $13 from a line the machine answered with "ok": a setting
  // write, a settings read ("$$") or a restore of the default settings.
  void TrackReportUnitsLocked(const SentCommand& command);
  // Takes $100-$102 from a settings line ("$101=250.000") the firmware
  // printed or took.
  void NoteStepsPerMmLocked(const std::string& line);
  // The firmware restarted (its reset stops motion and switches the outputs
  // off) or the link is gone: no line of the driver's is pending any more.
  void ForgetEffectsLocked();
  // Writes `sent.text` (a line) and marks it with what it may do: every
  // line the driver writes goes through here, and so does the mark of the
  // outputs it may switch on. Throws when the write fails.
  void WriteLineLocked(SentCommand& sent);
  // Marks what a realtime byte just written may do: "?" counts a status
  // request; "~" and the safety door may start motion; "~", the coolant
  // toggles and the spindle stop toggle may switch an output on.
  void NoteRealtimeEffectLocked(unsigned char byte);
  // A start-up line the firmware reports it ran (">line:ok") counts as a
  // line of the driver's, written and answered now.
  void NoteStartupBlockLocked(const std::string& line);
  // A line that switches outputs off was answered "ok": what was written
  // before it and what earlier reports showed is off.
  void ClearOutputsLocked(const SentCommand& command);
  // A line GRBL ran ("ok", or a start-up line's echo): the coolant letters
  // known take what its M7, M8, M9 or program end switched.
  void NoteCoolantLineLocked(const std::string& line);
  // The reply to `command` ("ok" or an error) and the output marks it set.
  void AnswerOutputMarksLocked(const SentCommand& command, bool ok);
  // Follows what one status report shows: rest after an action, and the
  // outputs.
  void NoteStatusReportLocked(const std::string& line);
  // --- the machine as the reports show it ----------------------------------
  // The spindle output (a spindle or a laser) is on by the latest report: its
  // speed above zero, or the accessories S or C. An answered switching-off
  // line clears it until a later report shows it on again.
  bool SpindleOutputShownLocked() const;
  // That output turns counter-clockwise ("C", M4): the laser's direction,
  // the one the laser action switches on. Otherwise it counts as the spindle.
  bool LaserShownLocked() const;
  bool SpindleShownLocked() const { return SpindleOutputShownLocked() && !LaserShownLocked(); }
  // The spindle, laser or coolant may be on (OutputsMayBeOn).
  bool OutputsMayBeOnLocked() const;
  // Something the driver wrote may still move the machine or switch an
  // output on without a report since that shows it (LastReportPrecedesAction).
  bool ReportPrecedesActionLocked() const;
  // A line that only switches outputs off runs at once and takes no program
  // line's place: the machine is Idle with nothing pending, and no job
  // streams or waits paused to resume (a halted one cannot resume).
  bool OffLineAtRestLocked() const;
  void SendLoopLocked();
  bool SendBlockingLineLocked();
  bool SendMotionLineLocked();
  bool SendProgramLineLocked();
  bool WindowAllows(std::size_t length) const;

  // --- job summary --------------------------------------------------------
  // Every place that marks a queue line "Error" calls this.
  void NoteLineErrorLocked(std::int32_t index);
  // The first "Error" line, or -1; scans the queue only when the hint went
  // stale (the statuses were reset since it was set).
  std::int32_t FirstErrorLocked();

  // --- jobs ---------------------------------------------------------------
  // Starts the job at line 0; refused (false, the program halted at that
  // line) when a line from `first_line` on is longer than the firmware
  // takes.
  bool BeginJobLocked(std::int32_t first_line = 0);
  void BeginJobFinishingLocked();
  // ResumeJob with the mutex held; true when the job or the machine resumed.
  bool ResumeJobLocked();
  // Drops the jog lines not yet written and writes the jog cancel byte.
  bool CancelJogLocked();
  // An off switch while a jog may move: the jog is cancelled and `line`
  // owed until a report shows it over. False when no jog may move.
  bool SwitchOffAfterJogLocked(const std::string& line);
  // An off switch while GRBL runs its stored start-up lines at rest (a dwell
  // keeps every line waiting): held as a stop holds them
  // (HoldRunningStoredLinesLocked), and `off_line` follows for the resume.
  // False when no stored line runs.
  bool HoldStoredDwellForOffLocked(bool spindle, bool coolant, const std::string& off_line);
  // Nothing but a jog may move, outside a job: an off line waits for its end.
  bool OffWaitsForJogLocked() const;
  // An off switch of `spindle` or `coolant` taken where no report shows yet
  // what GRBL does: right after the driver's reset while stored start-up
  // lines that switch that output on may run (the undo holds their dwell
  // once a report shows it on, as a stop does), or before the connection's
  // first report (its line is owed until that report).
  bool OffOwedLocked(bool spindle, bool coolant) const;
  // The stored start-up lines may still run after the driver's reset, with
  // no move unshown, and switch `spindle` or `coolant` on.
  bool StoredLinesMaySwitchOnLocked(bool spindle, bool coolant) const;
  // Takes that switch; false where OffOwedLocked is.
  bool OweOffLocked(bool spindle, bool coolant, const std::string& line);
  // Queues (or takes in a hold) the off lines owed behind a jog once a
  // report asked for after the cancel shows GRBL no longer jogging.
  void OffLinesAfterJogLocked();
  // The spindle's off switch (the laser's too: one output, one "M5"):
  // whether it is taken now, and taking it. True when it acts.
  bool SpindleOffTakenLocked() const;
  bool SwitchSpindleOffLocked();
  // The latest report decides a check in a hold: it shows the hold complete
  // after a report that showed it complete, and was asked for after every
  // byte written since that changes the state or toggles an output. Fills
  // the check's report from it; false when a report must be asked for.
  bool TakeSettledHoldFromViewLocked();
  void CompleteJobLocked();
  double SecondsSinceJobStart() const;
  // Why a program line can never be written (too long for the window, or a
  // byte GRBL acts on wherever it appears), as its response text; null when
  // it can be sent.
  static const char* UnsendableProgramLineReason(const std::string& command);
  // Marks program line `index` "Error" with `reason`, halts the job stream
  // and logs the halt; no line of the program is sent after it.
  void HaltOnUnsendableLineLocked(std::int32_t index, const char* reason);
  // The firmware reported GRBL 1.1, whose line buffer takes at most
  // GrblLineRules::kMaxKeptCharacters characters a line.
  bool FirmwareLineBufferKnownLocked() const;
  // The first program line from `first_line` on that the firmware's line
  // buffer cannot take, or -1 (always -1 while that buffer is unknown).
  std::int32_t LineOverFirmwareBufferLocked(std::int32_t first_line) const;
  // Why program line `command` can never be written now: the static reasons
  // above, or a line longer than the firmware's line buffer; null when none.
  const char* ProgramLineRefusalLocked(const std::string& command) const;
  // LoadGCode refuses while a capture, a job or anything pending is in the way.
  bool LoadRefusedLocked() const;
  // Writes the soft-reset byte and, only when it went out, ends everything in
  // flight; a running probe fails with the text of `probe_key`. Every reset
  // the driver writes goes through here and arms the start-up lines' undo;
  // `undo_resets` counts the resets the undo itself has sent.
  void ResetMachineLocked(const char* probe_key, int undo_resets = 0);

  // --- checkpoint capture channel ------------------------------------------
  static constexpr std::size_t kCheckpointStatusLimit = 64;
  void CaptureCheckpointStatusLocked(const std::string& line);  // every status report
  void CheckpointLineLocked(const std::string& line);           // any line while active
  void CaptureCheckpointReplyLocked(const std::string& line);   // final reply while a command is pending
  // Writes the capture's owed "M5" once the window has room for it.
  void WriteCheckpointBeamOffLocked();

  // --- tool-change gate ----------------------------------------------------
  // Asked before a tool-change line is written (job_index -1 for a blocking
  // line); true: write it now.
  bool PrepareToolChangeLocked(const std::string& line, int job_index);
  // Applies the gate's time-outs and turns its failure or completion into
  // controller actions, each exactly once.
  void CheckToolChangeLocked();
  // Fails the tool change, stops the job and holds the machine.
  void FailToolChangeLocked(const std::string& message);

  // --- manual operations and configuration --------------------------------
  // The "ok" to the configuration read: builds and parses the text.
  void BuildConfigurationTextLocked(const SentCommand& command);
  // The laser flag follows acknowledged laser-on and laser-off lines.
  void TrackLaserLocked(const SentCommand& command, bool ok);

  // --- availability -------------------------------------------------------
  static std::string BaseStatus(const std::string& status);
  bool IsIdleLocked() const;
  bool IsCheckLocked() const;
  bool IsAlarmLocked() const;
  bool IsRunLocked() const;
  bool IsHoldLocked() const;
  bool IsDoorLocked() const;
  bool IsHomeLocked() const;
  bool IsJogLocked() const;
  bool ToolChangeBlocksResumeLocked() const;
  bool CanSetZeroLocked() const;
  bool CanStartJobLocked() const;
  bool CanFrameLocked() const;
  bool CanSpindleControlLocked() const;
  bool CanLaserControlLocked() const;
  // A job halted for good (stream_error) and a machine at rest: lines that
  // only switch outputs off may go out.
  bool HaltedAtRestLocked() const;
  // The laser-off line: the switching rule, or wherever the spindle's off
  // switch acts (the laser is the spindle output).
  bool CanLaserOffLocked() const;
  bool CanSwitchOutputsOffLocked() const;
  bool CanJogLocked() const;
  bool CanSendMDICommandLocked() const;
  // `prepared` (GCodeParser::PrepareCommand) may go out as a manual line:
  // the manual-line rule, or a halted job at rest and an output-off line.
  bool CanSendMDILineLocked(const std::string& prepared) const;
  // `prepared` only switches outputs off and GRBL holds (a checkpoint
  // operation's hold included): it goes as what GRBL takes in the hold
  // (SwitchOffHeldOutputsLocked), not as a line.
  bool HeldOffLineLocked(const std::string& prepared) const;
  // GRBL reads a line that only switches outputs off now or right behind
  // the manual lines it runs (at Idle, or in Run outside a job: GRBL runs it
  // once the move before it has), and it takes no program line's place.
  bool OffLineTakenLocked() const;
  bool CanHomeLocked() const;
  bool CanJogCancelLocked() const;
  // A homing cycle may run: shown, or its "$H" not yet answered. GRBL holds
  // no homing cycle (a hold written meanwhile would hold the machine once
  // the cycle ends).
  bool HomingMayRunLocked() const;
  bool CanPauseJobLocked() const;
  bool CanResumeJobLocked() const;
  bool CanStopJobLocked() const;
  bool CanStopMotionLocked() const;
  bool CanLoadGCodeLocked() const;
  bool CanSoftResetLocked() const;
};
