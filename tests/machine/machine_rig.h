// A MachineController over a CncController without its I/O thread, on a
// scripted serial port: tests feed the device's bytes, run the controller's
// loop one step at a time, write the controller's log directly, and pass the
// sampling times by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/controller_fixture.h"
#include "machine/machine_controller.h"
#include "support/manual_clock.h"
#include "support/scripted_serial_port.h"

namespace plintera::testing {

class MachineRig {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  MachineRig()
      : port(std::make_shared<ScriptedSerialPort>()),
        machine(driver::MachineController::Options{
            CncController::Options{ScriptedSerialPort::Factory(port), &clock, false}, &clock}) {}

  CncController& controller() { return *machine.native(); }
  CncController::Impl& s() { return CncControllerTestPeer::impl(controller()); }

  TimePoint now() const { return clock.now(); }
  // Advances the test clock and samples.
  void tick(std::chrono::nanoseconds by = std::chrono::milliseconds(60)) {
    clock.Advance(by);
    machine.tick(clock.now());
  }
  // Connected, the wake-up's empty lines already answered, so that every
  // "ok" fed later answers a line the controller sent.
  void Connect() {
    ASSERT_TRUE(controller().Connect("/dev/ttyUSB0", 115200));
    port->ClearWrites();
    std::lock_guard<std::mutex> lock(s().state_mutex);
    s().wake_replies = 0;
  }
  // Connected, firmware and report units known (overrides supported, mm),
  // machine in `state`.
  void ConnectIn(const std::string& state = "Idle") {
    Connect();
    {
      std::lock_guard<std::mutex> lock(s().state_mutex);
      s().capabilities.version_major = 1;
      s().capabilities.version_minor = 1;
      s().capabilities.options_known = true;
      s().capabilities.overrides_reported = true;
      s().report_units_known = true;
      s().startup_lines_known = s().startup_read_asked = true;
    }
    Feed("<" + state + "|MPos:0.000,0.000,0.000|FS:0,0>\n");
  }
  void Feed(const std::string& bytes) {
    port->Feed(bytes);
    controller().RunIoStepForTest();
  }
  // Writes one entry into the controller's log as the controller would.
  void Log(const std::string& message, bool sent, int line = -1) {
    std::lock_guard<std::mutex> lock(s().state_mutex);
    s().log.Add(message, sent, line);
  }
  std::vector<std::string> Kinds(const std::vector<driver::MachineEvent>& events) const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }

  ManualClock clock;
  std::shared_ptr<ScriptedSerialPort> port;
  driver::MachineController machine;
};

}  // namespace plintera::testing
