// A scriptable GRBL 1.1 device on a pseudo-terminal: the oracle of every
// machine test. The driver opens `slave_path()` like any serial port; the fake
// runs its own thread on the master end, checks the 127-byte receive window on
// every byte, takes realtime bytes anywhere in the stream, answers lines through
// a table of handlers that tests extend, and records everything it received.
// It reads each line as GRBL 1.1h does, through the driver's GrblBlock reader,
// and answers, moves and switches its outputs as the firmware does (its defaults
// are a machine with homing and no mist coolant).
// It keeps GRBL's order (Options::status_order): a "?" pending when a
// complete line arrives is answered with the state before that line runs,
// before or after the line's reply, and a planned move starts only once its
// line is answered. In a feed hold (and at an open door) it reads no line,
// not even an empty one, until the cycle start, as GRBL waits in its
// suspend loop.
// All public methods are thread-safe. Handlers run on the fake's thread with
// its lock held and must use only the `Device` they are given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plintera::testing {

class FakeGrbl {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::nanoseconds;
  class Device;

  // The firmware the fake plays: banner, "$I" answer and status format.
  enum class Firmware { kGrbl11h, kGrbl11f, kGrbl09j };

  // How a probe cycle (G38.2 to G38.5) ends when no probe surface is set.
  enum class ProbeOutcome {
    kTouch,             // contact at the programmed target: [PRB:...:1]
    kNoContact,         // travel ends without contact: ALARM:5 (G38.2/G38.4)
    kAlreadyTriggered,  // probe closed before the move: ALARM:4 (G38.2/G38.4)
  };

  // How the tool magazine runs a tool-change line ("$KNIFE_REPL=#n",
  // "$KNIFE_RELEASE") once set_tool_magazine installed it. Without a
  // magazine these lines answer "error:2" as GRBL answers any "$" command
  // it does not know.
  enum class ToolChangeCycle {
    kOkBefore,  // "ok" at once; TC:1 a quarter cycle later until the cycle ends
    kOkDuring,  // TC:1 at once; "ok" half-way; TC:0 when the cycle ends
    kOkAfter,   // TC:1 for the whole cycle, TC:0, "ok" a quarter cycle later
    kNeverTc,   // reports carry no TC field at all; the line answers "ok"
    kNeverTc1,  // "ok" at once; the reports stay at TC:0
    kError,     // "error:3"; the reports stay at TC:0
    kAlarm,     // TC:1 at once; half-way ALARM:1 (state Alarm, TC:0), no answer
    kBanner,    // TC:1 at once; half-way a firmware reset with its banner
  };

  // GRBL plans a complete motion line, answers it and only then starts it
  // (its automatic cycle start runs once the line is answered). A "?" it
  // takes while the line is planned is answered with the state before the
  // line runs: before the line's reply, or after it with the move starting
  // right behind the report. A jog starts itself before its reply.
  enum class StatusOrder {
    kReportBeforeReply,
    kReportAfterReply,
  };

  struct Options {
    Firmware firmware = Firmware::kGrbl11h;
    StatusOrder status_order = StatusOrder::kReportBeforeReply;
    int axes = 3;                      // 3 to 6 reported axes (X Y Z A B C)
    std::size_t receive_window = 127;  // usable bytes of the receive ring
    std::size_t planner_blocks = 15;   // moves the planner holds before "ok" waits
    Duration move_time{0};             // time each move (G0 to G3, jog, probe) takes
    Duration homing_time{0};           // time "$H" spends in state Home
    Duration hold_decel_time{0};       // time in Hold:1 before Hold:0
    Duration answer_delay{0};          // processing time of every non-empty line
    // From the reply of a restore ("$RST=") or of leaving check mode to the
    // banner of the restart that follows (the GRBL 1.1h core: 31-32 ms).
    Duration self_restart_time = std::chrono::milliseconds(30);
    // From a reset byte (0x18) to the banner: a board slow to come up (the
    // GRBL 1.1h core on a loaded host takes seconds). GRBL reads nothing
    // before it is up: what arrives meanwhile is recorded and dropped.
    Duration reset_time{0};
    int wco_every = 10;  // WCO in every Nth status report (the first included)
    // Ov in every Nth status report and in the first after a change; as in
    // GRBL, a report that carries WCO puts a due Ov off to the next one
    // (unless WCO is asked for in every report).
    int ov_every = 10;
    bool report_buffer = false;         // add "Bf:planner,rx" to status reports
    bool answer_empty_lines = true;     // an empty line (CR or LF alone) is answered "ok"
    Duration empty_line_delay{0};       // processing time of every empty line (a slow wake-up)
    bool strict_gcode = true;           // unknown words and modal errors answer "error:N"
    bool mist_coolant = false;          // M7 and 0xA1 work (a build option GRBL 1.1h ships without)
    bool homing_lock_at_start = false;  // start (and reset) in Alarm as with $22=1 on power-up
    // >0: lines with more characters answer "error:11"; GRBL's own limit of
    // 79 characters (after blanks and comments) holds anyway.
    std::size_t line_buffer_size = 0;
    std::uint32_t required_baud = 0;   // >0: answer only while the slave runs at this speed
    std::uint32_t link_baud = 0;       // >0: read and write no faster than baud/10 bytes/s
    std::string line_ending = "\r\n";  // ends every line the fake writes
    // Settling after a move: each of the first `idle_creep_reports` Idle
    // status reports after the motion ended moves X by `idle_creep_mm`. The
    // parser's position stays the target of the last move, which the next
    // move starts from.
    double idle_creep_mm = 0.0;
    int idle_creep_reports = 0;
    // Settings whose build default differs from the table's (the values the
    // machine starts with and a restore, "$RST=$" or "$RST=*", puts back).
    std::map<int, double> setting_defaults;
  };

  // One realtime byte as received: `offset` in the received stream, `line`
  // the number of complete lines received before it, `column` the bytes of
  // the unfinished line before it (column > 0: it arrived mid-line).
  struct RealtimeByte {
    unsigned char byte = 0;
    std::uint64_t offset = 0;
    std::size_t line = 0;
    std::size_t column = 0;
  };

  // One status report as the fake answered a "?": the time it was put on the
  // link and its text (without the line ending).
  struct TimedReport {
    Clock::time_point at;
    std::string text;
  };

  // What the fake does with one line. `lines` go out before `answer`; `done`
  // runs (and may send further lines) just before them. `delay` is the time the
  // line takes before it is answered, shown as `busy_state` in status reports.
  // `retry` asks to call the handler again later (the line waits, for example
  // for planner room); `immediate` answers even while answers are held.
  struct Reply {
    std::vector<std::string> lines;
    std::string answer = "ok";
    Duration delay{0};
    std::string busy_state;
    std::function<void(Device&)> done;
    bool retry = false;
    bool immediate = false;

    static Reply ok() { return Reply{}; }
    static Reply error(int code);
    static Reply wait() {
      Reply r;
      r.retry = true;
      return r;
    }
  };

  // The machine as a handler sees it (fake's thread, lock held).
  class Device {
   public:
    virtual ~Device() = default;
    virtual std::string state() const = 0;
    virtual void set_state(const std::string& state) = 0;
    virtual void send(const std::string& line) = 0;  // one output line, line ending added
    virtual void alarm(int code) = 0;                // "ALARM:n", state Alarm, motion dropped
    virtual std::vector<double> machine_position() const = 0;
    virtual void set_machine_position(const std::vector<double>& position) = 0;
    virtual std::vector<double> work_offset() const = 0;  // active WCS + G92 + tool offset on Z
    virtual bool motion_pending() const = 0;              // planner not empty
    virtual bool planner_full() const = 0;
    virtual std::map<int, std::string> settings() const = 0;
    virtual void set_setting(int number, const std::string& value) = 0;
    virtual void set_tool_change_field(std::optional<int> value) = 0;
    // Runs `action` (fake's thread, lock held) once `delay` has passed,
    // unless a reset comes first.
    virtual void after(Duration delay, std::function<void(Device&)> action) = 0;
    // Runs a line through the built-in handlers (for overrides that add to them).
    virtual Reply builtin(const std::string& line) = 0;
  };

  // `line` is the normalized line: blanks and comments removed, letters upper case.
  using Matcher = std::function<bool(const std::string& line)>;
  using Handler = std::function<Reply(Device& device, const std::string& line)>;

  explicit FakeGrbl(Options options);
  FakeGrbl();
  ~FakeGrbl();  // stops the thread, closes the pty
  FakeGrbl(const FakeGrbl&) = delete;
  FakeGrbl& operator=(const FakeGrbl&) = delete;

  const std::string& slave_path() const;

  // Handlers added later are consulted first; the built-in table comes last.
  // `prefix` matches normalized lines that begin with it ("" matches all).
  void add_handler(const std::string& prefix, Handler handler);
  void add_handler(Matcher matcher, Handler handler);

  // --- Scripting -----------------------------------------------------------
  void hold_answers(bool hold);  // hold: lines wait unprocessed until released
  void release_answers(std::size_t count = 1);
  // hold: status requests wait unanswered; released, one report answers them.
  // GRBL serves a waiting request before a feed hold, a cycle start, a
  // safety door or a jog cancel taken in the same pass: once one of these
  // comes while a request waits, that report shows the state before it.
  void hold_reports(bool hold);
  // Reports held: the requests waiting now get their one report, later ones
  // wait on. False when none was waiting.
  bool answer_held_reports();
  void set_silent(bool silent);  // process and send nothing (reads and records go on)
  // The next `count` status requests are lost on the way, as on a link that
  // drops bytes: recorded as received, never served. Lines and the other
  // realtime bytes go through.
  void drop_status_requests(std::size_t count);
  // hold: a restart of the firmware's own ("$RST=", leaving check mode)
  // stays under way, its banner unsent and what arrives kept unread, until
  // released (and at least Options::self_restart_time after it began).
  void hold_restarts(bool hold);
  void set_answer_delay(Duration delay);
  void set_move_time(Duration time);
  // As set_move_time, and the moves already planned take `time` too, from
  // now: the one under way for the rest of its way (the machine's speed
  // changed). A test lets a move run until what it waits for reaches the
  // device, then lets it end.
  void retime_moves(Duration time);
  void set_link_baud(std::uint32_t baud);      // 0: unthrottled
  void set_required_baud(std::uint32_t baud);  // 0: any speed
  void set_probe(ProbeOutcome outcome, std::optional<double> surface_machine_z = std::nullopt);
  void set_state(const std::string& state);  // e.g. "Door:1", "Sleep", "Alarm"
  void set_machine_position(const std::vector<double>& position);
  void set_tool_change_field(std::optional<int> value);  // "TC:n" in reports; nullopt: none
  void set_setting(int number, const std::string& value);
  // Stores start-up line `index` (0 or 1) as an earlier session left it,
  // without running it; `block` normalized ("M8", "G91G1X0.2F300").
  void set_startup_line(int index, const std::string& block);
  // Installs the tool magazine: reports carry TC:0 from now on (no TC field
  // for kNeverTc) and tool-change lines run `cycle` taking `cycle_time`.
  void set_tool_magazine(ToolChangeCycle cycle, Duration cycle_time);
  void trigger_alarm(int code);  // as the firmware raises it; 1 and 2 wait for a reset
  void reset();                  // a device-side reset: clears the ring, prints the banner
  // The banner of a reset that happened before the driver opened the port
  // and was still on its way (in a USB bridge) goes out right in front of
  // the answer to the next "?", so the driver reads it only after the open,
  // before any report. Unlike reset() the machine does not restart again:
  // its state stays, and in Alarm the unlock message follows the banner.
  void send_banner_before_next_report();
  // The same banner in front of whatever the fake answers next: a line, an
  // empty line or a "?". The reset happened before the driver's next bytes
  // came (the ring was emptied before them), so all of them are answered,
  // after the banner, as GRBL answers the wake-up of a driver that opened
  // the port while the banner was on its way.
  void send_banner_before_next_answer();
  // Checkpoint commands ("$RCP..."): `command` (normalized) is answered with
  // `lines`, then `answer` ("ok", "error:N"; empty: silence, the line is taken
  // and never answered). Unscripted, "$RCP=SAVE" stores the work position and
  // answers "[RCP:OK]", "$RCP*" answers the stored position (the current one
  // before any save) as "[RCP:WPOS:x,y,z]", other "$RCP" lines "error:3".
  void script_checkpoint(const std::string& command, std::vector<std::string> lines,
                         std::string answer = "ok");
  void send_raw(const std::string& bytes);  // arbitrary bytes (garbage) to the driver
  void send_line(const std::string& line);  // one line plus the line ending
  void drop_link();                         // closes the master end: the driver sees the link go

  // --- Observation ---------------------------------------------------------
  std::vector<std::string> lines() const;                         // complete lines, in order, as received
  std::vector<std::string> lines_since(std::size_t first) const;  // lines()[first...]
  std::vector<RealtimeByte> realtime() const;
  std::string received() const;                 // every byte taken from the link
  std::string sent() const;                     // every byte written to the link
  std::vector<std::string> violations() const;  // character-counting violations
  void on_violation(std::function<void(const std::string&)> callback);
  std::string state() const;
  std::vector<double> machine_position() const;
  std::string parser_state() const;             // what "$G" would answer now ("[GC:...]")
  std::map<int, std::string> settings() const;  // what "$$" would print now, by number
  std::size_t in_flight() const;                // unanswered bytes in the receive ring
  std::size_t max_in_flight() const;            // highest value seen
  std::size_t ring_ran_empty() const;           // times the ring emptied after an answer
  std::size_t status_reports() const;
  std::size_t status_requests_dropped() const;     // lost by drop_status_requests
  std::vector<TimedReport> timed_reports() const;  // every status report answered, in order
  std::size_t wrong_baud_bytes() const;            // bytes ignored while the speed did not match
  std::uint32_t slave_baud() const;                // the slave's current termios speed
  bool link_dropped() const;
  // The active work coordinate system's offset plus the G92 offset, plus on
  // Z the tool length offset (G43.1): what status reports give as WCO.
  std::vector<double> work_offset() const;

  // Waits until `predicate(*this)` holds (checked after every event) or the
  // time-out passes; returns the last result. The predicate may call the
  // observers above.
  bool wait_for(const std::function<bool(const FakeGrbl&)>& predicate, Duration timeout) const;
  bool wait_for_line(const std::string& line, Duration timeout) const;  // received exactly
  bool wait_for_lines(std::size_t count, Duration timeout) const;
  bool wait_for_realtime(unsigned char byte, Duration timeout) const;
  bool wait_for_sent(const std::string& text, Duration timeout) const;  // output contains it
  bool wait_for_state(const std::string& state, Duration timeout) const;

  // The status report the fake would send now; does not count as a report.
  std::string status_report() const;
  // The outputs lit now as the "A:" field shows them ("S" or "C", "F",
  // "M"; empty: none), whether or not the next report carries that field.
  std::string accessories() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::testing
