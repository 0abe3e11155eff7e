// NanoMachineControls: the operation set through which the command line and
// the WebSocket gateway drive the machine. Every rule is the CncController's
// own; operations that change the job state go through the MachineController
// so its snapshot and events follow. A refusal is `false`, after which
// nothing was sent. One thread (the owner's); the facade must stay at one
// address, since the controller's observer refers to it, and must be
// destroyed before its controller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/machine_configuration.h"
#include "machine/machine_controller.h"
#include "machine/machine_types.h"

namespace plintera::driver {

// The 17 availability flags, each exactly one CncController rule, in order;
// `mdi` also holds where only lines that switch outputs off are taken and
// something may be on (CncController::CanSwitchOutputsOff).
struct NanoAvailability {
  bool load = false;
  bool jog = false;
  bool jogCancel = false;
  bool home = false;
  bool unlock = false;
  bool reset = false;
  bool setZero = false;
  bool probe = false;
  bool mdi = false;
  bool laser = false;
  bool spindle = false;
  bool config = false;
  bool start = false;
  bool pause = false;
  bool resume = false;
  bool stop = false;
  bool frame = false;
};

// The last known state of a probe, frame or configuration operation.
struct NanoOperationResult {
  std::int32_t state = 0;  // 0 ready, 1 running, 2 success, 3 failed
  std::string operation;   // "probe", "frame", "read", "write" or empty
  std::string content;     // exported configuration text
  std::string message;
  std::vector<GrblMachineSetting> settings;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};

class NanoMachineControls {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Installs the controller's single observer, replacing any earlier one.
  explicit NanoMachineControls(MachineController& controller);
  // Leaves the controller without an observer.
  ~NanoMachineControls();
  NanoMachineControls(const NanoMachineControls&) = delete;
  NanoMachineControls& operator=(const NanoMachineControls&) = delete;

  NanoAvailability availability() const;
  bool jog(float x, float y, float z, std::int32_t feed, TimePoint now);
  bool jog_cancel();
  bool home(TimePoint now);
  bool unlock(TimePoint now);
  // `begun_under`: see MachineController::start_loaded_program.
  bool start(TimePoint now, std::optional<std::uint64_t> begun_under = std::nullopt);
  bool pause();
  bool resume(TimePoint now);
  bool stop(TimePoint now);
  bool soft_reset(TimePoint now);
  // 0x18 is soft_reset; any other byte goes to MachineController::send_realtime.
  bool realtime(unsigned char byte, TimePoint now);
  bool mdi(std::string_view text, TimePoint now);
  // `axes` exactly "ALL", "XY", "X", "Y" or "Z" (valid_zero_axes).
  bool set_zero(std::string_view axes, TimePoint now);
  static bool valid_zero_axes(std::string_view axes);
  bool set_laser(bool on, std::int32_t power, TimePoint now);
  bool set_spindle(bool on, std::int32_t speed, TimePoint now);
  bool load_program_file(const std::filesystem::path& path);
  // The same with the file already read (see NativeNanoController::load_file).
  bool load_program_file(const std::filesystem::path& path,
                         std::shared_ptr<CncController::ReadProgram> program);
  void set_connection_info(std::string port, std::int32_t baud_rate);
  void disconnected();
  // The driver's own laser or spindle, or the one spindle output as the
  // reports show it on (CncController::LaserShownOn, SpindleShownOn), by
  // whatever switched it on.
  bool laser_enabled() const;
  bool spindle_enabled() const;
  bool probe_calibrated() const;

  // Operation results: caches rebuilt from the controller by every refresh.
  // The references stay valid for the facade's life.
  void refresh_native_outputs() const;
  const NanoOperationResult& probe_result() const;
  const NanoOperationResult& frame_result() const;
  const NanoOperationResult& configuration_result() const;
  // Called for every machine event; refreshes the results.
  void observe(const MachineEvent& event, TimePoint now);
  // true unless the refreshed result is failed (3); false when refused.
  bool z_probe(float plate_thickness, float max_travel, TimePoint now);
  bool frame(TimePoint now);
  bool read_configuration(TimePoint now);
  bool write_configuration(const std::vector<GrblMachineSetting>& settings, TimePoint now);

 private:
  CncController& native() const { return *controller_.native(); }

  MachineController& controller_;
  mutable NanoOperationResult probe_;
  mutable NanoOperationResult frame_;
  mutable NanoOperationResult configuration_;
};

}  // namespace plintera::driver
