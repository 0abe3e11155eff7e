// The controller with its own I/O thread against the fake GRBL device on a
// pseudo-terminal, shared by the tests that need a real link.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller_fixture.h"
#include "support/fake_grbl.h"

namespace plintera::testing {

// Polls `done` every 2 ms until it holds or the time-out passes.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

// How many times the device read the realtime byte `byte`.
inline std::size_t RealtimeCount(const FakeGrbl& fake, unsigned char byte) {
  const auto bytes = fake.realtime();
  return static_cast<std::size_t>(std::count_if(
      bytes.begin(), bytes.end(), [byte](const FakeGrbl::RealtimeByte& r) { return r.byte == byte; }));
}

// The lines the device read after the first reset it read.
inline std::vector<std::string> LinesAfterFirstReset(const FakeGrbl& fake) {
  for (const auto& r : fake.realtime()) {
    if (r.byte == 0x18) return fake.lines_since(r.line);
  }
  return {};
}

// Any output the device has on now: an accessory, or a spindle speed above
// zero in its report.
inline bool AnythingOn(const FakeGrbl& fake) {
  const std::string report = fake.status_report();
  const auto fs = report.find("|FS:");
  const auto comma = report.find(',', fs);
  const bool turning =
      fs != std::string::npos && comma != std::string::npos && std::stod(report.substr(comma + 1)) > 0.0;
  return turning || !fake.accessories().empty();
}

class FakeDeviceRig {
 public:
  explicit FakeDeviceRig(FakeGrbl::Options options = {}) : fake(options) {}
  // The controller's I/O thread runs on `clock` (it must outlive the rig).
  FakeDeviceRig(FakeGrbl::Options options, const plintera::platform::Clock* clock)
      : fake(options), controller(CncController::Options{{}, clock, true}) {}

  CncController::Impl& s() { return CncControllerTestPeer::impl(controller); }

  // Connects and waits until the machine reports Idle and "$I" was answered.
  void ConnectIdle() {
    ASSERT_TRUE(controller.Connect(fake.slave_path(), 115200));
    ASSERT_TRUE(WaitFor([&] {
      return controller.GetGrblCapabilities().options_known && controller.GetState().status == "Idle" &&
             !controller.StartupQueryPending() && controller.GetRxBufferFill() == 0;
    }));
  }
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
  template <typename T>
  T Locked(T (*read)(CncController::Impl&)) {
    std::lock_guard<std::mutex> lock(s().state_mutex);
    return read(s());
  }
  bool JobCompleted() {
    return Locked<bool>([](CncController::Impl& i) { return i.job_completed; });
  }
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    for (const auto& e : controller.GetLogEntries()) out.push_back(e.text.substr(11));
    return out;
  }
  bool Logged(const std::string& text) const {
    const auto log = Log();
    return std::find(log.begin(), log.end(), text) != log.end();
  }
  std::size_t Count(const std::string& line) const {
    const auto lines = fake.lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  FakeGrbl fake;
  CncController controller;
};

}  // namespace plintera::testing
