// The CncController's manual operations, tool-change gate status and
// configuration operations, as the machine layer calls them. Each call forwards to the controller member of
// that name; while a member is not yet part of the controller the call does
// what a controller refusing it would do (nothing, false, or an idle
// result), and kMissing names it. Internal to src/machine/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller/cnc_controller.h"
#include "controller/machine_configuration.h"
#include "controller/tool_change_barrier.h"

namespace plintera::driver::native_calls {

// The probe result as the machine layer reads it.
struct ProbeState {
  std::int32_t state = 0;  // 0 idle, 1 running, 2 completed, 3 failed
  std::string message;
};

#define PLINTERA_NATIVE_CALL(name, result, fallback, member_call, ...)                          \
  template <typename C = CncController>                                                         \
  result name(C& c __VA_OPT__(, ) __VA_ARGS__) {                                                \
    if constexpr (requires { c.member_call; }) {                                                \
      return static_cast<result>(c.member_call);                                                \
    } else {                                                                                    \
      return fallback;                                                                          \
    }                                                                                           \
  }

PLINTERA_NATIVE_CALL(unlock, void, void(), Unlock())
PLINTERA_NATIVE_CALL(jog, void, void(), Jog(x, y, z, feed), float x, float y, float z, int feed)
PLINTERA_NATIVE_CALL(home, void, void(), Home())
PLINTERA_NATIVE_CALL(set_zero, void, void(), SetZero(axes), const std::string& axes)
PLINTERA_NATIVE_CALL(z_probe, void, void(), ZProbe(plate, travel), float plate, float travel)
PLINTERA_NATIVE_CALL(frame, bool, false, Frame())
PLINTERA_NATIVE_CALL(send_mdi, void, void(), SendMDICommand(text), const std::string& text)
PLINTERA_NATIVE_CALL(set_laser, void, void(), SetLaserEnabled(on, power), bool on, int power)
PLINTERA_NATIVE_CALL(set_spindle, bool, false, SetSpindleEnabled(on, speed), bool on, int speed)
PLINTERA_NATIVE_CALL(laser_enabled, bool, false, IsLaserEnabled())
PLINTERA_NATIVE_CALL(spindle_enabled, bool, false, IsSpindleEnabled())
PLINTERA_NATIVE_CALL(probe_calibrated, bool, false, HasZProbeCalibration())
PLINTERA_NATIVE_CALL(frame_result, std::int32_t, 0, GetFrameResult())
PLINTERA_NATIVE_CALL(request_configuration, void, void(), RequestMachineConfiguration())
PLINTERA_NATIVE_CALL(write_configuration, void, void(), WriteMachineConfiguration(settings),
                     const std::vector<GrblMachineSetting>& settings)
PLINTERA_NATIVE_CALL(tool_change_status, ToolChangeStatus, ToolChangeStatus{}, GetToolChangeStatus())
PLINTERA_NATIVE_CALL(configuration_result, MachineConfigurationResult, MachineConfigurationResult{},
                     GetMachineConfigurationResult())

#undef PLINTERA_NATIVE_CALL

template <typename C = CncController>
ProbeState probe_result(C& c) {
  if constexpr (requires { c.GetZProbeResult(); }) {
    const auto result = c.GetZProbeResult();
    return {result.state, result.message};
  } else {
    return {};
  }
}

// True while any forwarded member is not part of the controller yet.
template <typename C = CncController>
constexpr bool missing(C* c = nullptr) {
  return !requires(std::string s, std::vector<GrblMachineSetting> v) {
    c->Unlock();
    c->Jog(0.0f, 0.0f, 0.0f, 0);
    c->Home();
    c->SetZero(s);
    c->ZProbe(0.0f, 0.0f);
    c->Frame();
    c->SendMDICommand(s);
    c->SetLaserEnabled(true, 0);
    c->SetSpindleEnabled(true, 0);
    c->IsLaserEnabled();
    c->IsSpindleEnabled();
    c->HasZProbeCalibration();
    c->GetFrameResult();
    c->RequestMachineConfiguration();
    c->WriteMachineConfiguration(v);
    c->GetToolChangeStatus();
    c->GetMachineConfigurationResult();
    c->GetZProbeResult();
  };
}

}  // namespace plintera::driver::native_calls
