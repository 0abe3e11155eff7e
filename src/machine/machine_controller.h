// MachineController: the one machine and job session of a run. It owns the
// native adapter (and through it the CncController) and keeps the snapshot,
// an ordered event log of the newest 1,024 events and one observer. Sampling
// steps run in tick, begin_session and at the end of every operation that
// acts on the machine, so the snapshot and the events reflect an operation
// before it returns. No thread and no lock: the owner calls every member from
// its one loop thread; the observer runs synchronously inside the step.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/cnc_controller.h"
#include "gcode/checkpoint_text.h"
#include "machine/machine_types.h"
#include "machine/session_options.h"
#include "platform/clock.h"

namespace plintera::driver {

class NativeNanoController;

// A realtime byte; the enumerator's value is the byte sent.
enum class RealtimeCommand : std::uint8_t {
  status = '?',
  feed_hold = '!',
  cycle_start = '~',
  soft_reset = 0x18,
  jog_cancel = 0x85,
  feed_100 = 0x90,
  feed_plus_10 = 0x91,
  feed_minus_10 = 0x92,
  feed_plus_1 = 0x93,
  feed_minus_1 = 0x94,
  rapid_100 = 0x95,
  rapid_50 = 0x96,
  rapid_25 = 0x97,
  spindle_100 = 0x99,
  spindle_plus_10 = 0x9A,
  spindle_minus_10 = 0x9B,
  spindle_plus_1 = 0x9C,
  spindle_minus_1 = 0x9D,
  spindle_stop = 0x9E,
  flood_toggle = 0xA0,
  mist_toggle = 0xA1,
};

class MachineController {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kEventCapacity = 1024;

  struct Options {
    // The controller's port factory and clock (tests: a fake device, a
    // manual clock).
    CncController::Options controller;
    // Time of the operations that take no `now`; null: the controller's
    // clock, or the process's steady clock.
    const platform::Clock* clock = nullptr;
  };

  // Builds the adapter and its CncController, whose I/O thread starts at
  // once (not connected).
  MachineController();
  explicit MachineController(Options options);
  // Destroys the adapter and the controller (threads joined) last.
  ~MachineController();
  MachineController(const MachineController&) = delete;
  MachineController& operator=(const MachineController&) = delete;

  // Sees every event when it is appended; a copy runs, so it may replace
  // itself. Empty at construction; the operation facade installs its own.
  std::function<void(const MachineEvent&)> observer;

  void tick(TimePoint now);
  // Called right after the serial port was opened; no event of its own.
  void begin_session(TimePoint now);
  // One sampling step at `now`.
  void sample_native(TimePoint now);
  // Appends one event stamped with the current sampling step's time; beyond
  // 1,024 events the oldest is dropped.
  void event(std::string_view kind, std::string_view text, std::int32_t value);
  // Moves the whole log out, oldest first; numbering continues.
  std::vector<MachineEvent> drain_events();
  const MachineSnapshot& snapshot() const { return snapshot_; }
  // Never null.
  CncController* native() const;

  // Queries; none of them samples.
  bool connected() const;
  bool active() const;
  // Connected, the state known, and the connection's start-up query over
  // before the last sampling step read the state: the machine takes work.
  bool fresh_status(TimePoint now) const;
  // The start-up query is under way now (not sampled). It moves nothing.
  bool startup_query_pending() const;
  // The report units were known when the last sampling step read the state,
  // but no report read in them had come: the snapshot's status line shows
  // no position yet, and one with positions follows with the next report.
  bool positions_pending() const;
  bool has_manual_operation() const;
  bool feed_override_supported() const;
  bool spindle_override_supported() const;
  // The spindle (or laser) turns: the latest status report's speed is above
  // zero. GRBL reports the speed in every report and reports 0 after M5 and
  // while the spindle-stop override holds it off. A report asked for before
  // a spindle stop toggle or a cycle start written since took effect shows
  // nothing of now: false until one asked for after it comes
  // (CncController::SpindleShownTurning).
  bool spindle_turning() const;
  // The latest report showing the accessories, asked for after the latest
  // coolant toggle took effect, shows `output` ('F' flood, 'M' mist) on.
  bool coolant_shown_on(char output) const;
  // CncController::LaserModeKnownOff.
  bool laser_mode_known_off() const;
  // A line that may move the machine or switch an output on has no status
  // report after its reply yet: the latest report may show the machine as it
  // was before the line ran (CncController::LastReportPrecedesAction).
  bool report_precedes_action() const;
  // CncController::LastReportPrecedesStateChange.
  bool report_precedes_state_change() const;
  // The spindle, laser or coolant may be on, by the latest report or by the
  // lines the driver wrote since the firmware last restarted
  // (CncController::OutputsMayBeOn).
  bool outputs_on() const;
  // The firmware restarted after the driver's reset, and what its stored
  // start-up lines do is still being undone (not sampled): the controller
  // keeps writing to the port until the undo ends, even after a disconnect.
  bool undoing_startup_lines() const;
  // The firmware rests in the hold the controller took in place of a reset
  // while its stored start-up lines ran (CncController::HoldsStoredLines).
  bool holds_stored_lines() const;
  // The job is halted in the feed hold the controller wrote after a line the
  // firmware refused, from that write on (CncController::HeldAfterRefusedLine).
  bool held_after_refused_line() const;
  bool unlocking() const;
  bool pause_blocked_by_tool_change() const { return false; }
  // The positions of the machine's latest status report in this session:
  // none before its first report, and the last reported ones while the
  // controller knows none (after a firmware restart, before the next report).
  std::optional<std::array<double, 3>> work_position() const;
  std::optional<std::array<double, 3>> machine_position() const;

  // Operations. stop, reset, checkpoint_finished and disconnected always act.
  void stop(TimePoint now);
  void reset(TimePoint now);
  // False when the controller refuses, or the link dropped, or the feed hold
  // failed a tool change (the job is then not marked paused). A jog is
  // cancelled (CncController::CanPauseJob, PauseJob).
  bool pause();
  bool resume(TimePoint now);
  // False, with nothing sent, when not connected, an override byte is not
  // supported by the firmware, or the controller refuses the byte (a "~"
  // to a halted stream or a blocked tool change, a "!" during a homing
  // cycle, any byte during a release). A cycle start while the job is
  // paused is that job's resume: resume(now), with its answer.
  bool send_realtime(RealtimeCommand command, TimePoint now);
  bool cancel_jog();
  // Throws std::logic_error "Native controller cannot unlock in its current
  // state" when the controller refuses; nothing is sent then.
  void unlock(TimePoint now);
  // The adapter's result; its exceptions pass through unsampled.
  bool load_program_file(const std::filesystem::path& path);
  // The same with the file already read (see NativeNanoController::load_file).
  bool load_program_file(const std::filesystem::path& path,
                         std::shared_ptr<CncController::ReadProgram> program);
  // `begun_under`: the stop count (stop_generation) read when the start was
  // asked for; the start is refused once a stop came since. `restated`: a
  // line sent with its motion word (CncController::StartJobAtLine).
  bool start_loaded_program(TimePoint now, std::int32_t start_line,
                            std::optional<std::uint64_t> begun_under = std::nullopt,
                            const MotionRestatement& restated = MotionRestatement());
  // CncController::GetStopGeneration.
  std::uint64_t stop_generation() const;
  void checkpoint_finished(TimePoint now);
  // `reason` is not used. With `link_lost` the job state is left to the
  // sampling step, which fails a job that was active.
  void disconnected(std::string_view reason, bool link_lost);

  // Operations this machine does not offer: each throws std::logic_error at
  // once and changes nothing.
  [[noreturn]] Checkpoint capture_checkpoint(const std::string& device_id, TimePoint now,
                                             std::int32_t confirmed_tool) const;
  [[noreturn]] void deploy_probe(TimePoint now);
  [[noreturn]] void retract_probe(TimePoint now);
  [[noreturn]] void probe_point(const ProbeRequest& request, TimePoint now);
  [[noreturn]] void scan_level(const LevelScanPlan& plan, TimePoint now);
  [[noreturn]] void execute_to_checkpoint(const std::vector<std::string>& lines, std::uint64_t next_line,
                                          TimePoint now);
  [[noreturn]] void resume_checkpoint(const Checkpoint& checkpoint, const std::vector<std::string>& lines,
                                      const std::string& device_id, double safe_z, TimePoint now,
                                      bool reference_confirmed, std::int32_t tool);

 private:
  TimePoint current_time() const;
  // Takes the controller's positions when they come from a status report.
  void remember_positions() const;

  const platform::Clock* clock_;
  // Destroyed after everything but the clock pointer: it owns the controller.
  std::unique_ptr<NativeNanoController> adapter_;
  MachineSnapshot snapshot_;
  std::deque<MachineEvent> events_;
  std::uint64_t sequence_ = 0;
  TimePoint sample_time_{};
  mutable std::optional<std::array<double, 3>> work_position_;
  mutable std::optional<std::array<double, 3>> machine_position_;
};

}  // namespace plintera::driver
