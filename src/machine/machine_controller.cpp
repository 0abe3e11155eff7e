/*
 * Implements MachineController by forwarding queries and operations to the CncController reached
 * through the adapter, and job changes (stop, pause, resume, unlock, load, start) to the adapter
 * itself. Every operation that acts on the machine ends with sample_native. There the adapter
 * refreshes snapshot_ and reports events through a callback into event, which numbers them, keeps
 * the newest kEventCapacity and calls the observer. Cached positions are refreshed from the
 * controller on each position query. Operations this machine lacks throw std::logic_error.
 */
#include "machine/machine_controller.h"

#include <iterator>
#include <stdexcept>
#include <utility>

#include "diagnostics/serial_flight.h"
#include "machine/native_nano_controller.h"

namespace plintera::driver {

MachineController::MachineController() : MachineController(Options{}) {}

// clock_ is declared before adapter_, so it is initialised first and reads
// options.controller.clock before the controller options are moved into the adapter.
MachineController::MachineController(Options options)
    : clock_(options.clock != nullptr              ? options.clock
             : options.controller.clock != nullptr ? options.controller.clock
                                                   : &platform::steady_clock()),
      adapter_(std::make_unique<NativeNanoController>(std::move(options.controller))) {}

MachineController::~MachineController() {
  // The observer may refer to objects that are gone by now.
  observer = nullptr;
}

MachineController::TimePoint MachineController::current_time() const {
  return clock_->now();
}

CncController* MachineController::native() const {
  return adapter_->native();
}

void MachineController::tick(TimePoint now) {
  sample_native(now);
}

// The caches are reset first, so the next position query starts with no position, and
// remember_positions fills them only from a report of this session.
void MachineController::begin_session(TimePoint now) {
  // Positions of an earlier session are not this machine's.
  work_position_.reset();
  machine_position_.reset();
  sample_native(now);
}

void MachineController::sample_native(TimePoint now) {
  serial_flight::Scope scope("MachineController::sample_native");
  // Set before the adapter samples, so every event emitted during this step carries `now` as its
  // time.
  sample_time_ = now;
  adapter_->sample(snapshot_, now, [this](std::string_view kind, std::string_view text, std::int32_t value) {
    event(kind, text, value);
  });
}

void MachineController::event(std::string_view kind, std::string_view text, std::int32_t value) {
  // Example: with 1,024 events held, the next one drops the oldest. sequence_ still increments, so
  // numbers keep rising across drops and drains.
  if (events_.size() >= kEventCapacity) events_.pop_front();
  ++sequence_;
  events_.push_back(MachineEvent{std::string(kind), std::string(text), sequence_, sample_time_, value});
  if (observer) {
    // A copy: the observer may replace the member while it runs.
    const auto call = observer;
    call(events_.back());
  }
}

std::vector<MachineEvent> MachineController::drain_events() {
  // The strings are moved out before the clear; the deque is left empty while sequence_ keeps its
  // count.
  std::vector<MachineEvent> out(std::make_move_iterator(events_.begin()),
                                std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

std::uint64_t MachineController::stop_generation() const {
  return native()->GetStopGeneration();
}

bool MachineController::connected() const {
  return native()->IsConnected();
}

bool MachineController::active() const {
  return job_state_active(snapshot_.job);
}

bool MachineController::fresh_status(TimePoint /*now*/) const {
  // `now` is not used: the answer comes from the live link state, the sampled connection code and
  // the adapter's start-up query flag.
  return native()->IsConnected() && snapshot_.connection == 2 && !adapter_->startup_query_pending();
}

bool MachineController::startup_query_pending() const {
  // Unlike fresh_status, this asks the controller itself, not the adapter's sampled view.
  return native()->StartupQueryPending();
}

bool MachineController::positions_pending() const {
  return adapter_->positions_pending();
}

bool MachineController::has_manual_operation() const {
  return adapter_->has_manual_operation();
}

bool MachineController::feed_override_supported() const {
  return native()->GetGrblCapabilities().FeedOverride() == 1;
}

bool MachineController::spindle_override_supported() const {
  return native()->GetGrblCapabilities().SpindleOverride() == 1;
}

bool MachineController::spindle_turning() const {
  return native()->SpindleShownTurning();
}

bool MachineController::coolant_shown_on(char output) const {
  return native()->CoolantShownOn(output);
}

bool MachineController::laser_mode_known_off() const {
  return native()->LaserModeKnownOff();
}

bool MachineController::report_precedes_action() const {
  return native()->LastReportPrecedesAction();
}

bool MachineController::report_precedes_state_change() const {
  return native()->LastReportPrecedesStateChange();
}

bool MachineController::outputs_on() const {
  return native()->OutputsMayBeOn();
}

bool MachineController::undoing_startup_lines() const {
  return native()->IsUndoingStartupLines();
}

bool MachineController::holds_stored_lines() const {
  return native()->HoldsStoredLines();
}

bool MachineController::held_after_refused_line() const {
  return native()->HeldAfterRefusedLine();
}

bool MachineController::unlocking() const {
  // Phases 1 through 5 inclusive count as unlocking; 0 and any value above 5 do not.
  return snapshot_.unlock_phase >= 1 && snapshot_.unlock_phase <= 5;
}

void MachineController::remember_positions() const {
  // After a firmware restart (or before the first report) the controller's
  // positions are its zero defaults, which the machine never reported.
  const GrblState state = native()->GetState();
  // The caches keep their values, so a query after a firmware restart still returns the last
  // reported positions. The method is const because only the mutable caches change.
  if (state.reported_position.empty()) return;
  work_position_ = std::array<double, 3>{state.wpos_x, state.wpos_y, state.wpos_z};
  machine_position_ = std::array<double, 3>{state.mpos_x, state.mpos_y, state.mpos_z};
}

std::optional<std::array<double, 3>> MachineController::work_position() const {
  remember_positions();
  return work_position_;
}

std::optional<std::array<double, 3>> MachineController::machine_position() const {
  remember_positions();
  return machine_position_;
}

void MachineController::stop(TimePoint now) {
  serial_flight::Scope scope("MachineController::stop");
  native()->StopJob();
  // Checked after StopJob: the adapter learns of the stop only while the link is still up.
  if (connected()) adapter_->job_stopped();
  sample_native(now);
}

void MachineController::reset(TimePoint now) {
  serial_flight::Scope scope("MachineController::reset");
  native()->SoftReset();
  if (connected()) adapter_->job_stopped();
  sample_native(now);
}

bool MachineController::pause() {
  serial_flight::Scope scope("MachineController::pause");
  CncController& controller = *native();
  // When the controller refuses, nothing is written and no sampling step runs.
  if (!controller.CanPauseJob()) return false;
  controller.PauseJob();
  // The link may be down after PauseJob; the job is then not marked paused, though the step still
  // samples.
  if (!connected()) {
    sample_native(current_time());
    return false;
  }
  // A feed hold while the gate awaits the end of a tool change fails it.
  if (controller.GetToolChangeStatus().state == 7) {
    sample_native(current_time());
    return false;
  }
  adapter_->job_paused(true);
  sample_native(current_time());
  return true;
}

bool MachineController::resume(TimePoint now) {
  serial_flight::Scope scope("MachineController::resume");
  CncController& controller = *native();
  if (!controller.CanResumeJob()) return false;
  controller.ResumeJob();
  // The adapter is told even if the link dropped during ResumeJob.
  adapter_->job_paused(false);
  sample_native(now);
  return true;
}

bool MachineController::send_realtime(RealtimeCommand command, TimePoint now) {
  CncController& controller = *native();
  if (!connected()) return false;
  const auto byte = static_cast<unsigned char>(command);
  // A cycle start while the job is paused resumes the job with it; the
  // capture channel keeps the job paused while it owns the machine.
  if (command == RealtimeCommand::cycle_start && snapshot_.job == JobState::paused &&
      !controller.GetCheckpointChannel().active) {
    return resume(now);
  }
  const GrblCapabilities capabilities = controller.GetGrblCapabilities();
  // 0x90 to 0x94 are the feed overrides, and 0x99 to 0x9E the spindle overrides including spindle
  // stop; the rapid overrides 0x95 to 0x97 are not gated. Example: spindle_stop (0x9E) returns
  // false unless SpindleOverride() is 1.
  if (byte >= 0x90 && byte <= 0x94 && capabilities.FeedOverride() != 1) return false;
  if (byte >= 0x99 && byte <= 0x9E && capabilities.SpindleOverride() != 1) return false;
  const bool written = controller.SendRealtimeCmd(byte);
  // A soft reset ends the job in the adapter only if the link survived the write. The write's
  // result is returned after sampling, even when it is false.
  if (byte == 0x18 && connected()) adapter_->job_stopped();
  sample_native(now);
  return written;
}

bool MachineController::cancel_jog() {
  // No sampling step runs, so the jog cancel's effects show at the next tick or operation.
  if (!connected()) return false;
  native()->JogCancel();
  return true;
}

void MachineController::unlock(TimePoint now) {
  CncController& controller = *native();
  if (!controller.CanUnlock()) throw std::logic_error("Native controller cannot unlock in its current state");
  // The adapter learns of the unlock before the controller writes it.
  adapter_->unlocking_requested();
  controller.Unlock();
  sample_native(now);
}

bool MachineController::load_program_file(const std::filesystem::path& path) {
  return load_program_file(path, nullptr);
}

bool MachineController::load_program_file(const std::filesystem::path& path,
                                          std::shared_ptr<CncController::ReadProgram> program) {
  serial_flight::Scope scope("MachineController::load_program_file");
  // Sampled at current_time(), because this overload takes no `now`; an exception from the adapter
  // skips the sampling step.
  const bool result = adapter_->load_file(path, std::move(program));
  sample_native(current_time());
  return result;
}

bool MachineController::start_loaded_program(TimePoint now, std::int32_t start_line,
                                             std::optional<std::uint64_t> begun_under,
                                             const MotionRestatement& restated) {
  serial_flight::Scope scope("MachineController::start_loaded_program");
  // A start the controller refuses returns false with no sampling step.
  if (!native()->CanStartJob()) return false;
  const bool result = adapter_->start_job(start_line, begun_under, restated);
  sample_native(now);
  return result;
}

void MachineController::checkpoint_finished(TimePoint now) {
  // The adapter always marks the job stopped, whatever the link state.
  adapter_->job_stopped();
  sample_native(now);
}

void MachineController::disconnected(std::string_view /*reason*/, bool link_lost) {
  // Disconnect is called only while connected, so a repeated call only samples.
  if (connected()) native()->Disconnect();
  if (!link_lost) adapter_->job_stopped();
  sample_native(current_time());
}

Checkpoint MachineController::capture_checkpoint(const std::string&, TimePoint, std::int32_t) const {
  throw std::logic_error("Checkpoint capture is not an original nano controller operation");
}

void MachineController::deploy_probe(TimePoint) {
  throw std::logic_error("Probe deployment is not an original nano controller operation");
}

void MachineController::retract_probe(TimePoint) {
  throw std::logic_error("Probe retraction is not an original nano controller operation");
}

void MachineController::probe_point(const ProbeRequest&, TimePoint) {
  throw std::logic_error("Use the original nano ZProbe operation");
}

void MachineController::scan_level(const LevelScanPlan&, TimePoint) {
  throw std::logic_error("Level scanning is not an original nano controller operation");
}

void MachineController::execute_to_checkpoint(const std::vector<std::string>&, std::uint64_t, TimePoint) {
  throw std::logic_error("Checkpoint streaming is not an original nano controller operation");
}

void MachineController::resume_checkpoint(const Checkpoint&, const std::vector<std::string>&,
                                          const std::string&, double, TimePoint, bool, std::int32_t) {
  throw std::logic_error("Checkpoint resume is not an original nano controller operation");
}

}  // namespace plintera::driver
