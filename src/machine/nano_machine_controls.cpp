/*
 * Carries out machine operations on top of a MachineController and the CncController it owns. Most
 * actions first ask the CncController's own permission query and refuse with false before sending
 * anything. They then call the CncController or the MachineController, and tick the
 * MachineController with the caller's time so its snapshot and events catch up within the same
 * call. Probe, frame and configuration results are cached in mutable members that
 * refresh_native_outputs rebuilds. The observer installed by the constructor rebuilds them on
 * every machine event, and each result getter rebuilds them again before it returns.
 */
#include "machine/nano_machine_controls.h"

#include <string>
#include <utility>

#include "controller/command_builder.h"
#include "diagnostics/serial_flight.h"

namespace plintera::driver {

namespace {

// Passes through only the states 1 (running), 2 and 3; anything else becomes 0, so 3 stays 3 while
// 4 or -1 read as 0.
std::int32_t result_state(std::int32_t controller_state) {
  return controller_state >= 1 && controller_state <= 3 ? controller_state : 0;
}

// Clamps a negative count to 0 before widening, so -1 gives 0 and never wraps to a huge unsigned
// value.
std::uint64_t count(std::int32_t value) {
  return value < 0 ? 0u : static_cast<std::uint64_t>(value);
}

}  // namespace

NanoMachineControls::NanoMachineControls(MachineController& controller) : controller_(controller) {
  // The lambda captures `this`, so the facade must not move while the controller holds it. The
  // event's own time is used as `now`, and the event itself is ignored by observe.
  controller_.observer = [this](const MachineEvent& event) { observe(event, event.time); };
}

NanoMachineControls::~NanoMachineControls() {
  // The function object is moved into a local, and the controller's member is then explicitly
  // emptied. The lambda is destroyed when this local goes out of scope, after the controller no
  // longer refers to it.
  auto installed = std::move(controller_.observer);
  controller_.observer = nullptr;
}

// Each call builds all seventeen flags afresh from the controller's current rules, so pause and
// resume below pay for the whole set.
NanoAvailability NanoMachineControls::availability() const {
  serial_flight::Scope scope("NanoMachineControls::availability");
  const CncController& c = native();
  NanoAvailability a;
  a.load = c.CanLoadGCode();
  a.jog = c.CanJog();
  a.jogCancel = c.CanJogCancel();
  a.home = c.CanHome();
  a.unlock = c.CanUnlock();
  a.reset = c.CanSoftReset();
  a.setZero = c.CanSetZero();
  a.probe = c.CanZProbe();
  // A halted job's machine at rest takes the lines that switch outputs off:
  // offered while something may be on.
  a.mdi = c.CanSendMDICommand() || c.CanSwitchOutputsOff();
  a.laser = c.CanLaserControl();
  a.spindle = c.CanSpindleControl();
  a.config = c.CanMachineConfiguration();
  a.start = c.CanStartJob();
  a.pause = c.CanPauseJob();
  a.resume = c.CanResumeJob();
  a.stop = c.CanStopJob();
  a.frame = c.CanFrame();
  return a;
}

bool NanoMachineControls::jog(float x, float y, float z, std::int32_t feed, TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::jog");
  if (!native().CanJog()) return false;
  // The jog goes straight to the CncController. The tick that follows lets the MachineController
  // record what was sent in this same call.
  native().Jog(x, y, z, feed);
  controller_.tick(now);
  return true;
}

bool NanoMachineControls::jog_cancel() {
  serial_flight::Scope scope("NanoMachineControls::jog_cancel");
  // Refused without a link, before MachineController::cancel_jog is asked.
  if (!controller_.connected()) return false;
  return controller_.cancel_jog();
}

bool NanoMachineControls::home(TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::home");
  if (!native().CanHome()) return false;
  native().Home();
  controller_.tick(now);
  return true;
}

bool NanoMachineControls::unlock(TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::unlock");
  if (!native().CanUnlock()) return false;
  // Unlike home, the unlock is handed to MachineController::unlock rather than to the
  // CncController directly, and no tick follows here.
  controller_.unlock(now);
  return true;
}

bool NanoMachineControls::start(TimePoint now, std::optional<std::uint64_t> begun_under) {
  serial_flight::Scope scope("NanoMachineControls::start");
  return controller_.start_loaded_program(now, 0, begun_under);
}

bool NanoMachineControls::pause() {
  serial_flight::Scope scope("NanoMachineControls::pause");
  if (!availability().pause) return false;
  return controller_.pause();
}

bool NanoMachineControls::resume(TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::resume");
  if (!availability().resume) return false;
  return controller_.resume(now);
}

bool NanoMachineControls::stop(TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::stop");
  if (!native().CanStopJob()) return false;
  controller_.stop(now);
  return true;
}

bool NanoMachineControls::soft_reset(TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::soft_reset");
  if (!native().CanSoftReset()) return false;
  controller_.reset(now);
  return true;
}

bool NanoMachineControls::realtime(unsigned char byte, TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::realtime");
  // Routed through soft_reset so that the CanSoftReset check and MachineController::reset apply.
  // Every other byte is cast to RealtimeCommand and passed on.
  if (byte == 0x18) return soft_reset(now);
  return controller_.send_realtime(static_cast<RealtimeCommand>(byte), now);
}

bool NanoMachineControls::mdi(std::string_view text, TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::mdi");
  // Copied because the CncController checks and sends a std::string. The permission is asked for
  // this exact line, so one line can be accepted where another is refused.
  const std::string line(text);
  if (!native().CanSendMDILine(line)) return false;
  native().SendMDICommand(line);
  controller_.tick(now);
  return true;
}

bool NanoMachineControls::valid_zero_axes(std::string_view axes) {
  // Exact, case-sensitive comparison: "xy" or "X " are refused.
  return axes == "ALL" || axes == "XY" || axes == "X" || axes == "Y" || axes == "Z";
}

bool NanoMachineControls::set_zero(std::string_view axes, TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::set_zero");
  if (!native().CanSetZero()) return false;
  if (!valid_zero_axes(axes)) return false;
  native().SetZero(std::string(axes));
  controller_.tick(now);
  return true;
}

bool NanoMachineControls::set_laser(bool on, std::int32_t power, TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::set_laser");
  // Switching off has its own permission, so turning the laser off can be accepted where turning
  // it on is not.
  if (!(on ? native().CanLaserControl() : native().CanLaserOff())) return false;
  native().SetLaserEnabled(on, power);
  controller_.tick(now);
  return true;
}

bool NanoMachineControls::set_spindle(bool on, std::int32_t speed, TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::set_spindle");
  // No permission check first. The CncController's answer is the result, and the tick runs whether
  // it accepted or not.
  const bool accepted = native().SetSpindleEnabled(on, speed);
  controller_.tick(now);
  return accepted;
}

bool NanoMachineControls::load_program_file(const std::filesystem::path& path) {
  return load_program_file(path, nullptr);
}

bool NanoMachineControls::load_program_file(const std::filesystem::path& path,
                                            std::shared_ptr<CncController::ReadProgram> program) {
  serial_flight::Scope scope("NanoMachineControls::load_program_file");
  const bool loaded = controller_.load_program_file(path, std::move(program));
  // The caches are rebuilt after a load whether it succeeded or not, so the results reflect the
  // controller's state after the attempt.
  refresh_native_outputs();
  return loaded;
}

void NanoMachineControls::set_connection_info(std::string /*port*/, std::int32_t /*baud_rate*/) {
  serial_flight::Scope scope("NanoMachineControls::set_connection_info");
  // Port and baud rate are not used; the call only rebuilds the result caches.
  refresh_native_outputs();
}

void NanoMachineControls::disconnected() {
  refresh_native_outputs();
}

bool NanoMachineControls::laser_enabled() const {
  // True if either the driver switched the laser on itself or the controller's reports show the
  // output on.
  return native().IsLaserEnabled() || native().LaserShownOn();
}

bool NanoMachineControls::spindle_enabled() const {
  return native().IsSpindleEnabled() || native().SpindleShownOn();
}

bool NanoMachineControls::probe_calibrated() const {
  return native().HasZProbeCalibration();
}

void NanoMachineControls::refresh_native_outputs() const {
  serial_flight::Scope scope("NanoMachineControls::refresh_native_outputs");
  const ZProbeResult probe = native().GetZProbeResult();
  // Each cache is reset to its defaults before it is filled, so no field from an earlier operation
  // survives. This is allowed in a const method because the caches are mutable.
  probe_ = NanoOperationResult{};
  probe_.operation = "probe";
  probe_.message = probe.message;
  probe_.state = result_state(probe.state);

  const std::int32_t frame = native().GetFrameResult();
  frame_ = NanoOperationResult{};
  frame_.operation = "frame";
  frame_.state = result_state(frame);

  MachineConfigurationResult config = native().GetMachineConfigurationResult();
  configuration_ = NanoOperationResult{};
  // Operation code 1 reads "read", 2 reads "write", and any other value leaves the text empty.
  configuration_.operation = config.operation == 1 ? "read" : config.operation == 2 ? "write" : "";
  configuration_.content = std::move(config.text);
  configuration_.message = std::move(config.message);
  configuration_.settings = std::move(config.settings);
  configuration_.completed = count(config.completed);
  configuration_.total = count(config.total);
  configuration_.state = result_state(config.state);
}

const NanoOperationResult& NanoMachineControls::probe_result() const {
  // Rebuilt on every call, so the returned reference shows the controller's current result. Its
  // contents change at the next refresh, including the one any machine event triggers.
  refresh_native_outputs();
  return probe_;
}

const NanoOperationResult& NanoMachineControls::frame_result() const {
  refresh_native_outputs();
  return frame_;
}

const NanoOperationResult& NanoMachineControls::configuration_result() const {
  refresh_native_outputs();
  return configuration_;
}

// Runs for every machine event the controller emits, whatever its kind.
void NanoMachineControls::observe(const MachineEvent& /*event*/, TimePoint /*now*/) {
  refresh_native_outputs();
}

bool NanoMachineControls::z_probe(float plate_thickness, float max_travel, TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::z_probe");
  if (!native().CanZProbe()) return false;
  // Whether the probe started is decided here, not read back from its
  // result: a device that fails it at once may have answered already.
  const bool valid = CncCommandBuilder::IsValidZProbeSettings(plate_thickness, max_travel);
  // ZProbe is called whatever `valid` is. The return value reports only the settings check made
  // before it.
  native().ZProbe(plate_thickness, max_travel);
  controller_.tick(now);
  // Refreshed after the tick, so probe_ already shows the operation as the controller now sees it.
  refresh_native_outputs();
  return valid;
}

bool NanoMachineControls::frame(TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::frame");
  // No permission check first; Frame's own acceptance is returned after the tick.
  const bool accepted = native().Frame();
  controller_.tick(now);
  return accepted;
}

bool NanoMachineControls::read_configuration(TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::read_configuration");
  if (!native().CanMachineConfiguration()) return false;
  native().RequestMachineConfiguration();
  controller_.tick(now);
  // The refresh right after the tick lets configuration_result show the request at once.
  refresh_native_outputs();
  return true;
}

bool NanoMachineControls::write_configuration(const std::vector<GrblMachineSetting>& settings,
                                              TimePoint now) {
  serial_flight::Scope scope("NanoMachineControls::write_configuration");
  // An empty list is refused before validation, and nothing is sent.
  if (!native().CanMachineConfiguration() || settings.empty()) return false;
  // As for the probe: a setting the device refuses at once is a write that
  // started and failed, only invalid settings are refused.
  std::string invalid;
  // The settings are written whether or not validation passes; only the validation outcome is
  // returned.
  const bool valid = ValidateGrblSettings(settings, invalid);
  native().WriteMachineConfiguration(settings);
  controller_.tick(now);
  refresh_native_outputs();
  return valid;
}

}  // namespace plintera::driver
