#include "cli/session.h"

#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cli/console.h"
#include "cli/file_actions.h"
#include "cli/program.h"
#include "controller/gcode_parser.h"
#include "controller/grbl_parsers.h"
#include "controller/i18n.h"
#include "diagnostics/diagnostics_environment.h"
#include "diagnostics/serial_flight.h"
#include "gcode/prepared_program.h"
#include "platform/console.h"
#include "platform/serial.h"

namespace plintera::driver {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPassInterval = std::chrono::milliseconds(5);

bool is_jog_line(std::string_view line) {
  return line.starts_with("$J=");
}

// The rows of the controller's log that show `line` written to the machine.
std::size_t written_rows(const std::vector<ControllerLogEntry>& entries, std::string_view line) {
  std::size_t count = 0;
  for (const auto& entry : entries) {
    const std::string_view text = entry.text;  // "[HH:MM:SS] " then ">> " and the line, or "<< "
    const auto sent = text.find(">> ");
    const auto received = text.find("<< ");
    if (sent != std::string_view::npos && (received == std::string_view::npos || sent < received) &&
        text.substr(sent + 3) == line) {
      ++count;
    }
  }
  return count;
}

// The controller may still refuse a manual line after the facade's test
// passed (a tool-magazine line outside Idle); it says so only in its log,
// so the line counts as sent only when no refusal was logged meanwhile.
bool send_manual_line(MachineController& controller, NanoMachineControls& controls, std::string_view line,
                      Clock::time_point now) {
  const CncController& native = *controller.native();
  const std::uint64_t before = native.GetLastLogSequence();
  if (!controls.mdi(line, now)) return false;
  const std::string_view refusal = I18n::T("log.mdi_skipped");
  for (const auto& entry : native.GetLogEntries()) {
    const std::string_view text = entry.text;  // "[HH:MM:SS] " and the message
    if (entry.sequence > before && text.size() >= refusal.size() &&
        text.substr(text.size() - refusal.size()) == refusal) {
      return false;
    }
  }
  return true;
}

// The console's commands reach the session's facade and controller.
class SessionMachine final : public ConsoleMachine {
 public:
  // `jogged`, when given, is set once a jog was handed to the controller.
  SessionMachine(MachineController& controller, NanoMachineControls& controls, bool* jogged)
      : controller_(controller), controls_(controls), jogged_(jogged) {}

  bool active() const override { return controller_.active(); }
  void stop_job(TimePoint now) override { controller_.stop(now); }
  bool realtime(unsigned char byte, TimePoint now) override { return controls_.realtime(byte, now); }
  bool home(TimePoint now) override { return controls_.home(now); }
  bool unlock(TimePoint now) override { return controls_.unlock(now); }
  bool set_spindle(bool on, std::int32_t rpm, TimePoint now) override {
    return controls_.set_spindle(on, rpm, now);
  }
  bool jog(float x, float y, float z, std::int32_t feed, TimePoint now) override {
    controls_.require_whole_steps(x, y, z);
    const bool accepted = controls_.jog(x, y, z, feed, now);
    if (accepted && jogged_ != nullptr) *jogged_ = true;
    return accepted;
  }
  bool jog_cancel() override { return controls_.jog_cancel(); }
  bool pause() override { return controls_.pause(); }
  bool resume(TimePoint now) override { return controls_.resume(now); }
  bool stop(TimePoint now) override { return controls_.stop(now); }
  bool soft_reset(TimePoint now) override { return controls_.soft_reset(now); }
  // The console's run loads and then starts: a reset or a restart while the
  // program loads stops the run too.
  bool load_program_file(const std::filesystem::path& path) override {
    check_regular_file(path.string());
    run_begun_under_ = controller_.stop_generation();
    return controls_.load_program_file(path);
  }
  bool start(TimePoint now) override { return controls_.start(now, run_begun_under_); }
  bool mdi(std::string_view line, TimePoint now) override {
    const bool accepted = send_manual_line(controller_, controls_, line, now);
    if (accepted && jogged_ != nullptr && is_jog_line(line)) *jogged_ = true;
    return accepted;
  }
  void deploy_probe(TimePoint now) override { controller_.deploy_probe(now); }
  void retract_probe(TimePoint now) override { controller_.retract_probe(now); }
  void scan_level(const LevelScanPlan& plan, TimePoint now) override { controller_.scan_level(plan, now); }
  void execute_to_checkpoint(const std::vector<std::string>& lines, std::uint64_t next_line,
                             TimePoint now) override {
    controller_.execute_to_checkpoint(lines, next_line, now);
  }
  void capture_checkpoint(const std::string& device_id, std::optional<std::int32_t> tool,
                          TimePoint now) override {
    controller_.capture_checkpoint(device_id, now, tool.value_or(-1));
  }
  void resume_checkpoint(const Checkpoint& checkpoint, const std::vector<std::string>& lines,
                         const std::string& device_id, double safe_z, std::int32_t tool,
                         TimePoint now) override {
    controller_.resume_checkpoint(checkpoint, lines, device_id, safe_z, now, true, tool);
  }

 private:
  MachineController& controller_;
  NanoMachineControls& controls_;
  bool* jogged_;
  std::optional<std::uint64_t> run_begun_under_;  // the stop count when the run's load began
};

class TerminalKeys final : public KeySource {
 public:
  std::size_t read(unsigned char* buffer, std::size_t size) override { return input_.read(buffer, size); }

 private:
  platform::TerminalKeyInput input_;
};

// Ends the diagnostics session on every path out of run_machine.
struct DiagnosticsSession {
  DiagnosticsSession() = default;
  DiagnosticsSession(const DiagnosticsSession&) = delete;
  DiagnosticsSession& operator=(const DiagnosticsSession&) = delete;
  ~DiagnosticsSession() { serial_flight::shutdown(); }
};

constexpr std::string_view kRealtimeBytes("!?~\x18", 4);
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kEmptyProgram = "Program must contain at least one executable command";
// How long a wait goes on before the session says what it waits for.
constexpr auto kNoReplyNotice = std::chrono::milliseconds(1500);
constexpr auto kBlockedNotice = std::chrono::seconds(1);
// How long the clean-up watches for the alarm its reset may raise.
constexpr auto kResetAlarmWatch = std::chrono::seconds(1);

// A program line as shown in a message: every byte outside printable ASCII
// as "<0xNN>", so a line of a binary file never reaches the terminal raw.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      shown += "<0x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0x0F];
      shown += '>';
    } else {
      shown += c;
    }
  }
  return shown;
}

bool starts_with_byte_order_mark(const std::string& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  char head[3] = {};
  in.read(head, sizeof head);
  return in.gcount() == 3 && std::string_view(head, 3) == kByteOrderMark;
}

// The state name of a status report without its sub-state ("Hold:0" -> "Hold").
std::string state_name(const MachineSnapshot& snapshot) {
  if (!snapshot.status) return "";
  const std::string& state = snapshot.status->state;
  return state.substr(0, state.find(':'));
}

// What a user does to get a machine in `state` ready for a job; empty for a
// state that clears by itself.
std::string_view blocked_state_hint(std::string_view state) {
  if (state == "Alarm") return "unlock it with --command '$X'";
  if (state == "Hold")
    return "clear the hold with 'reset' in the console, then unlock it with --command '$X'";
  if (state == "Door")
    return "close the door, then clear it with 'reset' in the console and unlock it with --command '$X'";
  if (state == "Sleep") return "wake it with 'reset' in the console, then unlock it with --command '$X'";
  return "";
}

// The reason the controller logged for the last failed open, or "".
std::string connection_failure(const CncController& native) {
  const std::string_view prefix = "Connection failed: ";
  const auto entries = native.GetLogEntries();
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    const auto at = entry->text.find(prefix);
    if (at == std::string::npos) continue;
    std::string reason = entry->text.substr(at + prefix.size());
    if (reason.ends_with(" is in use")) reason += " by another program";
    return reason;
  }
  return "";
}

// One run_machine call: preparation, the 5 ms loop and the exit code.
class Session {
 public:
  explicit Session(const Options& options) : options_(options), print_status_(options.mode != Mode::status) {}

  int run() {
    DiagnosticsSession diagnostics;
    const auto environment = serial_flight::process_environment();
    const auto mode = serial_flight::diagnostics_mode(environment);
    const auto folder = serial_flight::diagnostics_log_folder(environment);
    serial_flight::start_diagnostics(folder, mode.recorder, mode.faults);
    serial_flight::Scope stage("cli.session");
    serial_flight::note("driver_version", kDriverVersion);
    serial_flight::note("startup", "CLI; original-nano synchronous serial; observer only");
    std::cout << serial_flight::diagnostics_line() << '\n';

    const std::string command = check_mode();
    if (options_.mode == Mode::command) command_line_ = command;
    const auto baud = static_cast<std::int32_t>(options_.baud);  // at most kMaxBaudRate (parse_options)

    platform::InterruptHandler interrupt_handler;
    std::cout << std::unitbuf;
    std::optional<TerminalKeys> keys;
    if (options_.mode == Mode::console) keys.emplace();
    MachineController controller;
    NanoMachineControls controls(controller);
    controls.set_connection_info(options_.port, baud);
    if (options_.mode == Mode::run) check_loaded_program(controller, controls);
    std::cout << "Connecting " << options_.port << " at " << options_.baud
              << " (original dero-dar controller and serial library)\n";
    platform::check_serial_terminal_path(options_.port);
    if (!controller.native()->Connect(options_.port, baud)) {
      const std::string reason = connection_failure(*controller.native());
      throw std::runtime_error("dero-dar could not open the serial port" +
                               (reason.empty() ? std::string() : "\n" + reason));
    }
    start_ = Clock::now();
    controller.begin_session(start_);

    try {
      return loop(controller, controls, command, keys ? &*keys : nullptr);
    } catch (const std::exception& e) {
      cleanup(controller, controls);
      std::cout.flush();
      std::cerr << "Machine connection/operation failed: " << e.what() << '\n' << std::flush;
      return 1;
    }
  }

 private:
  // The checks of each mode before anything is opened; returns the one
  // prepared line of --command.
  std::string check_mode() const {
    switch (options_.mode) {
      case Mode::scan_level:
        throw std::invalid_argument(
            "Level scanning is not part of the dero-dar controller; this native control mode does not "
            "implement it");
      case Mode::run:
        read_file(options_.file);
        break;
      case Mode::command: {
        const auto lines = normalize_gcode(options_.command, kGrblReceiveWindow);
        if (lines.size() != 1)
          throw std::invalid_argument("--command requires exactly one executable command");
        return lines.front();
      }
      case Mode::console:
        if (!platform::stdin_is_terminal()) {
          throw std::invalid_argument(
              "Interactive control requires a console; use --status, --command or --run for scripts");
        }
        break;
      default:
        break;
    }
    return "";
  }

  // Refuses, before anything is opened, a program the controller could not
  // run whole; each refusal names the line and the reason on its own line.
  void check_loaded_program(MachineController& controller, NanoMachineControls& controls) const {
    const bool loaded = controls.load_program_file(std::filesystem::path(options_.file));
    if (controller.native()->GetJobSummary().queue_size == 0) throw std::invalid_argument(kEmptyProgram);
    if (!loaded) throw std::logic_error("Unable to load the machining program");
    // The program is read where it lies: a copy would double the memory of
    // a large program.
    std::string command;
    const std::int64_t index = controller.native()->FindProgramLineWithAnyOf(kRealtimeBytes, command);
    if (index >= 0) {
      const auto at = command.find_first_of(kRealtimeBytes);
      const std::string byte = command[at] == '\x18' ? "0x18" : std::string("'") + command[at] + "'";
      throw std::invalid_argument("G-code contains a realtime control byte\nThe byte " + byte +
                                  " is at queued line " + std::to_string(index + 1) + ": " +
                                  printable(command));
    }
    // A line the controller can never send halts the load there, leaving the
    // program unstartable; but connecting clears that halt, and starting then
    // would run the lines before it and stop part-way through the work.
    const auto summary = controller.native()->GetJobSummary();
    if (summary.first_error_index >= 0) {
      std::string cause;
      if (summary.first_error_index == 0 && starts_with_byte_order_mark(options_.file)) {
        cause = "The file starts with a UTF-8 byte-order mark; save it without one";
      } else {
        cause = halted_line(controller, "load", summary);
      }
      throw std::logic_error("Unable to load the machining program\n" + cause);
    }
  }

  // Stops an operation this process started and that is still running.
  void cleanup(MachineController& controller, NanoMachineControls& controls) {
    serial_flight::Scope stage("cli.cleanup");
    // A jog this process started is cancelled too: it is motion the user
    // leaves behind. The firmware ignores the jog cancel byte outside a jog,
    // so it goes whether or not a status report has shown the jog yet.
    if (controller.native()->IsConnected() && owned_ && jogged_) {
      controls.jog_cancel();
      jogged_ = false;
    }
    // A job the firmware failed is held where it stopped, spindle as it was:
    // it is stopped like one still running.
    const bool halted = controller.snapshot().job == JobState::failed;
    if (!(controller.native()->IsConnected() && owned_ && (controller.active() || halted))) return;
    const auto now = Clock::now();
    if (!controls.stop(now) && controller.active()) controller.stop(now);
    owned_ = false;
    print(controller);
    // The stop is a reset; one that cut motion short leaves GRBL in alarm,
    // which the next session would otherwise meet without a word.
    const auto watch_end = Clock::now() + kResetAlarmWatch;
    for (auto at = Clock::now(); at < watch_end && controller.native()->IsConnected(); at = Clock::now()) {
      controller.tick(at);
      print(controller);
      if (controller.native()->GetState().status.starts_with("Alarm")) {
        std::cout << "The machine is now in alarm after the reset; unlock it with --command '$X'\n";
        return;
      }
      std::this_thread::sleep_for(kPassInterval);
    }
  }

  // Says once, after a moment, why a session that cannot go on yet still
  // waits: no reply at all, or (--run) a machine state that blocks a start.
  void notice_wait(MachineController& controller, NanoMachineControls& controls, Clock::time_point now) {
    const MachineSnapshot& snapshot = controller.snapshot();
    if (snapshot.connection != 2) {
      if (!no_reply_said_ && now - start_ >= kNoReplyNotice) {
        no_reply_said_ = true;
        std::cout << "No reply from " << options_.port << " at " << options_.baud << " baud yet\n";
      }
      return;
    }
    const std::string state = state_name(snapshot);
    const std::string_view hint = blocked_state_hint(state);
    if (options_.mode != Mode::run || hint.empty() || controls.availability().start) {
      blocked_state_.clear();
      return;
    }
    if (state != blocked_state_) {
      blocked_state_ = state;
      blocked_since_ = now;
    }
    if (state != said_state_ && now - blocked_since_ >= kBlockedNotice) {
      said_state_ = state;
      std::cout << "Waiting: the machine is in " << state << "; " << hint << '\n';
    }
  }

  int loop(MachineController& controller, NanoMachineControls& controls, const std::string& command,
           KeySource* keys) {
    std::optional<ConsoleInput> console;
    if (keys != nullptr) console.emplace(*keys, std::cout, std::cerr);
    bool started = false;
    bool was_active = controller.active();
    for (;;) {
      const auto now = Clock::now();
      if (platform::interrupted()) {
        std::cout << "Interrupted\n";
        cleanup(controller, controls);
        return 130;
      }
      if (options_.timeout && now - start_ >= *options_.timeout) {
        if (options_.status_limit) {
          throw std::runtime_error("Status limit of " + std::to_string(options_.timeout->count()) +
                                   " s exceeded; --timeout sets another limit");
        }
        throw std::runtime_error("Configured CLI timeout exceeded");
      }
      serial_flight::service_pulse(1);
      // Read before the tick: the state the tick samples came from at least
      // this many reports.
      const std::uint64_t reports = controller.native()->GetStatusReportCount();
      {
        serial_flight::Scope stage("cli.controller_tick",
                                   serial_flight::Scope::Record::kWhenSomethingHappens);
        controller.tick(now);
      }
      print(controller);
      if (!started) notice_wait(controller, controls, now);
      const MachineSnapshot& snapshot = controller.snapshot();

      if (console) {
        const bool going_on = console->pass(
            snapshot.connection == 2,
            [&](std::string_view line) {
              return dispatch_console(line, controller, controls, print_status_, owned_, &jogged_);
            },
            [&] { print(controller); });
        if (!going_on) {  // "quit" or "exit"
          cleanup(controller, controls);
          return 0;
        }
        const bool active = controller.active();
        if (was_active && !active) {
          print_snapshot(controller.snapshot(), std::cout);
          if (controller.snapshot().job == JobState::complete) owned_ = false;
        }
        was_active = active;
      } else {
        // A job the firmware dropped (a reset on the machine's side) can never
        // complete, so a run ends there instead of waiting for it.
        const bool dropped = started && options_.mode == Mode::run && snapshot.job == JobState::stopped;
        if (snapshot.connection == 0 || snapshot.job == JobState::failed || dropped) {
          const std::string error =
              snapshot.error.empty() && dropped ? "Job stopped before it completed" : snapshot.error;
          const std::string cause = snapshot.job == JobState::failed ? failed_line(controller) : "";
          cleanup(controller, controls);
          std::cout.flush();
          std::cerr << "Machine operation failed: " << error << '\n' << cause << std::flush;
          return 1;
        }
        if (!started && snapshot.connection == 2 && controller.fresh_status(now)) {
          if (options_.mode == Mode::status) {
            // Printed now, not at the first status event: that one shows the
            // placeholder of a connection that has not heard the machine yet.
            // Once the report units are known, the next report gives the
            // positions in them; before, the line shows none.
            if (!controller.positions_pending()) {
              print_snapshot(snapshot, std::cout);
              return 0;
            }
          } else if (controller.native()->GetRxBufferFill() == 0) {
            started = send_action(controller, controls, command, now);
          }
        }
        if (started && options_.mode == Mode::command && line_dropped(controller)) {
          // A start-up banner came before the line went out, and the
          // controller forgot the line with everything else it had queued:
          // it goes out once the machine is ready again.
          started = false;
          own_tx_ = 0;
        }
        if (started) {
          // The firmware's reply decides a command: "error:" is a refusal, and
          // "ok" (printed) plus a machine at rest again is its end.
          if (reply_ == false) throw std::runtime_error(reply_text_);
          const MachineSnapshot& current = controller.snapshot();
          const bool complete = current.job == JobState::complete;
          // A command ends with the machine's state after its reply (an
          // unlock leaves the alarm only then), so with a report parsed
          // after the reply was seen.
          const bool command_taken =
              options_.mode == Mode::command && reply_ == true && reports > reports_at_reply_ &&
              controller.native()->GetRxBufferFill() == 0 && controller.native()->CanSendMDICommand() &&
              !controller.positions_pending();
          if (complete || command_taken) {
            owned_ = false;
            print_snapshot(current, std::cout);
            return 0;
          }
        }
      }
      std::this_thread::sleep_for(kPassInterval);
    }
  }

  // Where queued line `index` lies in the program file: "line N of the
  // file" (the file's own count, blank and comment lines included) and the
  // file's text of that line; the queued line and its text when the file no
  // longer has it.
  std::pair<std::string, std::string> file_line(MachineController& controller, std::size_t index) const {
    std::ifstream in(std::filesystem::path(options_.file), std::ios::binary);
    std::string text;
    const std::size_t number = GCodeParser::SourceLine(in, true, true, index, text);
    if (number != 0) return {"line " + std::to_string(number) + " of the file", text};
    const auto queue = controller.native()->GetQueue();
    return {"queued line " + std::to_string(index + 1), index < queue.size() ? queue[index].command : ""};
  }

  // "The controller halted the <what> at line N of the file: <reason>\n
  // Line N: <text>" for the line at which the controller halted the program.
  std::string halted_line(MachineController& controller, std::string_view what,
                          const CncController::JobSummary& summary) const {
    const auto [where, text] = file_line(controller, static_cast<std::size_t>(summary.first_error_index));
    std::string label = where.substr(0, where.find(" of the file"));
    label[0] = static_cast<char>(label[0] - 'a' + 'A');
    return "The controller halted the " + std::string(what) + " at " + where + ": " +
           summary.first_error_reply + "\n" + label + ": " + printable(text);
  }

  // For a job failed at a program line: the firmware's refusal, with the
  // file's line, its text and what the firmware's error code means; or the
  // line at which the controller halted the program. "" when no line failed.
  std::string failed_line(MachineController& controller) const {
    const auto summary = controller.native()->GetJobSummary();
    if (summary.first_error_index < 0) return "";
    const std::string& reply = summary.first_error_reply;
    const std::string_view code = std::string_view(reply).substr(reply.rfind('\n') + 1);
    if (!code.starts_with("error:")) return halted_line(controller, "program", summary) + '\n';
    const auto [where, text] = file_line(controller, static_cast<std::size_t>(summary.first_error_index));
    std::string out = "The firmware refused " + where + ": " + printable(text) + '\n';
    const std::string_view meaning = GrblLineRules::ErrorMeaning(code);
    if (!meaning.empty()) out += std::string(code) + ": " + std::string(meaning) + '\n';
    return out;
  }

  // Sends the scripted action once the machine can take it; false while the
  // session waits for a start.
  bool send_action(MachineController& controller, NanoMachineControls& controls, const std::string& command,
                   Clock::time_point now) {
    if (options_.mode == Mode::command) {
      // The connection writes lines of its own (its start-up "$I"), whose
      // rows may become events only after this line was handed over: the
      // session's line is the next one written with its text.
      own_tx_ = written_rows(controller.native()->GetLogEntries(), command) + 1;
      banner_before_send_ = false;
      bool accepted = false;
      if (command == "$H") {
        accepted = controls.home(now);
      } else if (command == "$X") {
        accepted = controls.unlock(now);
      } else {
        accepted = send_manual_line(controller, controls, command, now);
      }
      if (!accepted) throw std::logic_error("Manual command is unavailable in the current machine state");
      jogged_ = is_jog_line(command);
    } else if (options_.mode == Mode::run) {
      if (!controls.availability().start) return false;
      if (!controls.start(now)) {
        // The start itself may halt the program at a line the firmware
        // cannot take; that line is the reason.
        const auto summary = controller.native()->GetJobSummary();
        if (summary.first_error_index >= 0) {
          throw std::logic_error("Unable to start the machining program\n" +
                                 halted_line(controller, "program", summary));
        }
        throw std::logic_error("Program cannot start in the current machine state");
      }
    } else {
      return false;
    }
    owned_ = true;
    print(controller);
    return true;
  }

  // Prints the pending events; in --command mode it also notes the reply to
  // the line that was sent, which decides how the session ends. The events
  // are in the order the controller logged them, so the session's own line
  // is known by its place: what came before it went out (a start-up banner,
  // the reply to the connection's own "$I") is none of the command's. After
  // it, the first reply is its reply, and an alarm or a firmware restart
  // before that reply (a failed homing cycle, for one) ends the command:
  // its reply will never come.
  void print(MachineController& controller) {
    print_events(controller, print_status_, std::cout, [this, &controller](const MachineEvent& event) {
      if (command_line_.empty()) return;
      if (event.kind == "tx" && event.text == command_line_) {
        ++tx_seen_;
        return;
      }
      if (own_tx_ == 0 || reply_.has_value()) return;
      if (tx_seen_ < own_tx_) {
        if (event.kind == "startup") banner_before_send_ = true;
        return;
      }
      if (event.kind == "fault" || event.kind == "startup") {
        reply_ = false;
        reply_text_ = "The machine stopped the command: " + event.text;
        return;
      }
      if (event.kind != "ack" && event.kind != "error-reply") return;
      reply_ = event.kind == "ack";
      reply_text_ = "The machine refused the command: " + event.text;
      reports_at_reply_ = controller.native()->GetStatusReportCount();
    });
  }

  // Whether a start-up banner that came before the session's line went out
  // made the controller drop the line: nothing is pending any more and the
  // log shows the line never written. Asked before the log is read, so a
  // line written and answered meanwhile is in the rows read.
  bool line_dropped(MachineController& controller) const {
    if (!banner_before_send_ || reply_.has_value() || tx_seen_ >= own_tx_) return false;
    const CncController& native = *controller.native();
    if (!native.CanSendMDICommand()) return false;
    return written_rows(native.GetLogEntries(), command_line_) < own_tx_;
  }

  const Options& options_;
  bool print_status_;
  bool owned_ = false;
  Clock::time_point start_{};
  bool jogged_ = false;       // a jog was started by this process
  std::string command_line_;  // --command: the one prepared line
  // --command: the session's own line is the own_tx_-th "tx" event with its
  // text (0: not handed over yet); tx_seen_ counts those events so far.
  std::size_t own_tx_ = 0;
  std::size_t tx_seen_ = 0;
  bool banner_before_send_ = false;     // a start-up banner came before the line went out
  std::optional<bool> reply_;           // --command: true for "ok", false for an "error:" reply
  std::uint64_t reports_at_reply_ = 0;  // status reports parsed when the reply was seen
  std::string reply_text_;              // the failure text when reply_ is false
  bool no_reply_said_ = false;
  std::string blocked_state_;  // the state that blocks a start now, "" when none
  Clock::time_point blocked_since_{};
  std::string said_state_;  // the blocking state last named in a "Waiting:" line
};

}  // namespace

void print_snapshot(const MachineSnapshot& snapshot, std::ostream& out) {
  if (!snapshot.status_line.empty()) out << snapshot.status_line << '\n';
  out << "Job " << job_state_name(snapshot.job) << ": acknowledged " << snapshot.acknowledged << '/'
      << snapshot.total << ", sent " << snapshot.sent << ", pending bytes " << snapshot.pending_bytes << '\n';
  if (!snapshot.error.empty()) out << "Error: " << snapshot.error << '\n';
}

void print_events(MachineController& controller, bool& print_status, std::ostream& out,
                  const std::function<void(const MachineEvent&)>& observe) {
  for (const auto& event : controller.drain_events()) {
    if (observe) observe(event);
    if (event.kind == "status") {
      // Before the machine's first report the snapshot is the connection's
      // placeholder, not the machine: it waits for a report.
      if (print_status && controller.snapshot().connection == 2) {
        print_snapshot(controller.snapshot(), out);
        print_status = false;
      }
      continue;
    }
    out << '[' << event.kind << "] " << event.text << '\n';
  }
}

bool dispatch_console(std::string_view line, MachineController& controller, NanoMachineControls& controls,
                      bool& print_status, bool& owned, bool* jogged) {
  SessionMachine machine(controller, controls, jogged);
  return dispatch_console(line, machine, print_status, owned, std::cout);
}

int run_machine(const Options& options) {
  return Session(options).run();
}

}  // namespace plintera::driver
