// A CncController without its I/O thread, on a scripted serial port and a
// manual clock: tests drive the loop one step at a time and look at the
// controller's internal state through the test peer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/cnc_controller.h"
#include "controller/cnc_controller_impl.h"
#include "support/manual_clock.h"
#include "support/scripted_serial_port.h"

class CncControllerTestPeer {
 public:
  static CncController::Impl& impl(CncController& controller) { return *controller.impl_; }
};

namespace plintera::testing {

// Marks the firmware, its report units and its start-up lines (none) as
// read, so that no start-up query ("$I", "$$", "$N") interferes, and the
// wake-up as answered, so that every "ok" fed later answers a line the test
// sent. The caller holds the state mutex where the I/O thread runs.
inline void MarkConnectionRead(CncController::Impl& s) {
  s.wake_replies = 0;
  s.capabilities.version_major = 1;
  s.capabilities.version_minor = 1;
  s.capabilities.options_known = true;
  s.report_units_known = true;
  s.startup_lines_known = s.startup_read_asked = true;
}

class ControllerRig {
 public:
  ControllerRig()
      : port(std::make_shared<ScriptedSerialPort>()),
        controller(CncController::Options{ScriptedSerialPort::Factory(port), &clock, false}) {}

  CncController::Impl& s() { return CncControllerTestPeer::impl(controller); }

  // Connects and forgets the wake-up bytes.
  void Connect() {
    ASSERT_TRUE(controller.Connect("/dev/ttyUSB0", 115200));
    port->ClearWrites();
  }
  // Connects, reports Idle and marks the firmware, its report units and its
  // start-up lines (none) as read, so that no start-up query ("$I", "$$",
  // "$N") interferes, and its wake-up as answered, so that every "ok" fed
  // later answers a line the test sent.
  void ConnectIdle() {
    Connect();
    MarkConnectionRead(s());
    Feed("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\n");
  }
  void Step() { controller.RunIoStepForTest(); }
  // Writes one status request, as any writer of the driver does.
  void Ask() { controller.SendRealtimeCmd('?'); }
  void Feed(const std::string& bytes) {
    port->Feed(bytes);
    Step();
  }
  // Loads program lines (prepared commands) and starts a job, under the mutex.
  void StartJob(const std::vector<std::string>& commands) {
    std::lock_guard<std::mutex> lock(s().state_mutex);
    s().queue.clear();
    for (const auto& command : commands) s().queue.Append(command);
    s().BeginJobLocked();
  }
  void QueueBlocking(const std::string& line) {
    std::lock_guard<std::mutex> lock(s().state_mutex);
    ASSERT_TRUE(s().QueueBlockingCommandLocked(line));
  }
  void QueueMotion(const std::string& line) {
    std::lock_guard<std::mutex> lock(s().state_mutex);
    s().motion_queue.push_back(line);
  }
  // Log messages without their time stamps, e.g. ">> G1 X1", "<< ok".
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    for (const auto& e : controller.GetLogEntries()) out.push_back(e.text.substr(11));
    return out;
  }
  std::string LastLog() const {
    const auto log = Log();
    return log.empty() ? std::string() : log.back();
  }
  // Writes since the last call, as one entry per write call.
  std::vector<std::string> TakeWrites() {
    auto writes = port->Writes();
    port->ClearWrites();
    return writes;
  }

  ManualClock clock;
  std::shared_ptr<ScriptedSerialPort> port;
  CncController controller;
};

}  // namespace plintera::testing
