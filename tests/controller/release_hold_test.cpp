// What the driver writes on its own at a machine that rests but does not
// read lines (a dwell typed or stored, lines that fill the receive window),
// at a restart of the firmware during the release, and at a stop while the
// firmware runs its stored start-up lines. The device here answers as the
// GRBL 1.1h core does in each of these cases: a dwell reports Idle and keeps
// the lines behind it unread; "!" at rest holds at once and suspends the
// dwell; in the hold 0x9E switches a running spindle off, a coolant toggle
// its coolant; in laser mode the hold itself puts the laser out and 0x9E
// lights it again; a reset answers with its banner and runs the stored lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_device_rig.h"
#include "support/manual_clock.h"
#include "support/scripted_serial_port.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::ManualClock;
using plintera::testing::ScriptedSerialPort;
using plintera::testing::WaitFor;

class Device {
 public:
  explicit Device(ScriptedSerialPort& port) : port_(port) {}

  struct Machine {
    std::string state = "Idle";
    int speed = 0;         // S in force
    bool spindle = false;  // M3 or M4 in force
    bool lit = true;       // the spindle output is on while in force (not a stop)
    bool flood = false;
    bool laser_mode = false;
    bool dwell = false;   // lines behind a dwell wait unread
    bool silent = false;  // answers nothing
    // GRBL's order: a status request and a hold that reach it together are
    // served at the same point, the report first (with the state before the
    // hold).
    bool report_before_hold = false;
    // GRBL's passes: a status request waits for the next one (Pass), and
    // the requests that reach it before that pass get one report.
    bool passes = false;
    // Falls silent as it takes a hold (a stalled bridge right then).
    bool silent_once_held = false;
    std::string stored;  // the stored start-up line, run after a reset
  };

  void Set(const Machine& machine) {
    std::lock_guard<std::mutex> lock(mutex_);
    m_ = machine;
  }
  Machine Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return m_;
  }
  std::size_t MostInWindow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }
  std::size_t Resets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
  }
  // Status requests taken, answered or not. The port counts a byte as
  // written before the device takes it.
  std::size_t RequestsTaken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_taken_;
  }
  void Report() { port_.Feed(Status()); }
  // One pass of GRBL's: the requests read since the last one get a report.
  void Pass() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!request_pending_) return;
    request_pending_ = false;
    ServeRequestLocked();
  }

  // Every write of the driver's, in the order GRBL takes it.
  void Take(const std::string& written) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const char ch : written) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '?') ++requests_taken_;
      if (c == '?' || c == '!' || c == 0x18 || c >= 0x80) {
        Realtime(c);
        continue;
      }
      if (c == '\r') continue;
      line_ += ch;
      if (c != '\n') continue;
      // The connection's wake-up (empty lines) plays no part here.
      if (line_ != "\n") received_.push_back(line_);
      line_.clear();
      std::size_t bytes = 0;
      for (const auto& held : received_) bytes += held.size();
      most_ = std::max(most_, bytes);
    }
    Run();
  }

 private:
  std::string StatusLocked() const {
    const bool on = m_.spindle && m_.lit;
    std::string accessories;
    if (on) accessories += "S";
    if (m_.flood) accessories += "F";
    return "<" + m_.state + "|MPos:0.000,0.000,0.000|FS:0," + std::to_string(on ? m_.speed : 0) +
           "|Ov:100,100,100" + (accessories.empty() ? "" : "|A:" + accessories) + ">\r\n";
  }
  std::string Status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return StatusLocked();
  }
  void Realtime(unsigned char c) {
    if (m_.silent) return;
    if (c == '?') {
      if (m_.passes) {
        request_pending_ = true;
      } else {
        ServeRequestLocked();
      }
    } else if (c == '!' && m_.state == "Idle") {
      if (m_.report_before_hold) {
        hold_pending_ = true;
      } else {
        Hold();
      }
    } else if (c == 0x9E && m_.state == "Hold:0" && m_.spindle) {
      m_.lit = !m_.lit;
      if (m_.lit) port_.Feed("[MSG:Restoring spindle]\r\n");
    } else if (c == 0xA0 && (m_.state == "Idle" || m_.state == "Hold:0")) {
      m_.flood = !m_.flood;
    } else if (c == 0x18) {
      ++resets_;
      received_.clear();
      m_.state = "Idle";
      m_.spindle = m_.flood = m_.dwell = false;
      m_.lit = true;
      port_.Feed("\r\nGrbl 1.1h ['$' for help]\r\n");
      if (!m_.stored.empty()) {
        // The stored line switches the spindle on and dwells: its echo
        // comes once the dwell ends.
        m_.spindle = true;
        m_.speed = 1000;
        m_.dwell = true;
      }
    }
  }
  void ServeRequestLocked() {
    port_.Feed(StatusLocked());
    if (hold_pending_) Hold();
  }
  void Hold() {
    hold_pending_ = false;
    m_.state = "Hold:0";
    if (m_.silent_once_held) m_.silent = true;
    if (m_.laser_mode && m_.spindle) m_.lit = false;  // the hold puts the laser out
  }
  void Run() {
    while (!received_.empty() && !m_.dwell && !m_.silent && m_.state == "Idle") {
      const std::string line = received_.front();
      received_.pop_front();
      if (line == "M5\n") m_.spindle = false;
      if (line == "M9\n") m_.flood = false;
      if (line.rfind("G4P", 0) == 0 && line != "G4P0\n") {
        received_.push_front(line);
        m_.dwell = true;
        return;
      }
      port_.Feed("ok\r\n");
    }
  }

  ScriptedSerialPort& port_;
  mutable std::mutex mutex_;
  Machine m_;
  std::deque<std::string> received_;
  std::string line_;
  std::size_t most_ = 0;
  std::size_t resets_ = 0;
  std::size_t requests_taken_ = 0;
  bool hold_pending_ = false;
  bool request_pending_ = false;
};

// The controller with its own I/O thread and a manual clock, connected to
// the device at rest with the queries of a connection answered.
struct Rig {
  explicit Rig(const Device::Machine& machine, int laser_mode = 0)
      : port(std::make_shared<ScriptedSerialPort>()),
        device(*port),
        controller(CncController::Options{ScriptedSerialPort::Factory(port), &clock, true}) {
    Device::Machine quiet = machine;
    quiet.silent = true;  // until the connection's state is set
    device.Set(quiet);
    port->SetResponder([this](const std::string& written) { device.Take(written); });
    auto& s = CncControllerTestPeer::impl(controller);
    EXPECT_TRUE(controller.Connect("/dev/ttyUSB0", 115200));
    {
      std::lock_guard<std::mutex> lock(s.state_mutex);
      plintera::testing::MarkConnectionRead(s);
      s.laser_mode = laser_mode;
      if (!machine.stored.empty()) s.startup_lines = {machine.stored};
    }
    device.Set(machine);
    device.Report();
    EXPECT_TRUE(WaitFor([&] { return controller.GetState().status == "Idle"; }, 10s));
  }
  // Lines the machine was given earlier, written as the driver writes them.
  void Written(const std::vector<std::string>& lines) {
    auto& s = CncControllerTestPeer::impl(controller);
    std::lock_guard<std::mutex> lock(s.state_mutex);
    const std::int32_t before = s.rx_in_flight;
    s.WriteLinesNowLocked(lines);
    std::int32_t bytes = 0;
    for (const auto& line : lines) bytes += static_cast<std::int32_t>(line.size());
    ASSERT_EQ(s.rx_in_flight, before + bytes);
  }
  std::size_t Count(unsigned char byte, std::size_t from = 0) const {
    const std::string written = port->Written();
    return static_cast<std::size_t>(std::count(written.begin() + static_cast<std::ptrdiff_t>(from),
                                               written.end(), static_cast<char>(byte)));
  }
  // Moves the clock once the step that wrote what the test saw is over:
  // the off lines and the bound they get are set under one hold of the
  // state mutex, and the device sees the lines before the bound is set.
  void AdvanceAfterTheStep(std::chrono::nanoseconds by) {
    { std::lock_guard<std::mutex> lock(CncControllerTestPeer::impl(controller).state_mutex); }
    clock.Advance(by);
  }
  bool Released() {
    return WaitFor([&] { return !controller.IsReleasing(); }, 10s);
  }
  // Two more of the driver's steps: one at least ran wholly on the clock as
  // it stands now.
  bool TwoMoreSteps() {
    const int waits = port->WaitCount();
    return WaitFor([&] { return port->WaitCount() >= waits + 2; }, 10s);
  }
  // The owner's reset: GRBL comes up and runs the stored line, its dwell
  // reported Idle with the spindle on.
  void ResetIntoTheStoredDwell() {
    controller.SoftReset();
    ASSERT_TRUE(WaitFor([&] { return device.Resets() == 1; }, 10s));
    device.Report();
    ASSERT_TRUE(WaitFor([&] { return controller.GetState().status == "Idle"; }, 10s));
    ASSERT_TRUE(controller.SpindleShownOn());
  }
  // The driver says GRBL holds its stored lines with their outputs off only
  // on a report asked for after the hold's toggles: status polls, one by
  // one, until it does (at most ten).
  bool ToldHeldInTheStoredLines() {
    for (int poll = 0; poll < 10 && !controller.HoldsStoredLines(); ++poll) {
      const std::size_t asked = device.RequestsTaken();
      AdvanceAfterTheStep(250ms);
      if (!WaitFor([&] { return device.RequestsTaken() > asked; }, 10s) || !TwoMoreSteps()) return false;
    }
    return controller.HoldsStoredLines();
  }
  // The release check's first bound, 1 s on the injected clock from the
  // step that asked: no reset (written after `before`) just before it, one at it.
  void ExpectTheResetAtTheFirstBound(std::size_t before) {
    AdvanceAfterTheStep(900ms);
    ASSERT_TRUE(TwoMoreSteps());
    EXPECT_EQ(Count(0x18, before), 0u);
    AdvanceAfterTheStep(100ms);
    EXPECT_TRUE(WaitFor([&] { return Count(0x18, before) == 1; }, 10s)) << port->Written().substr(before);
  }

  ManualClock clock;
  std::shared_ptr<ScriptedSerialPort> port;
  Device device;
  CncController controller;
};

Device::Machine SpindleAndFlood() {
  Device::Machine machine;
  machine.spindle = machine.flood = true;
  machine.speed = 1000;
  return machine;
}

// GRBL restarts while the release waits for its report: requests count anew
// from the banner, and the check asks again at once instead of waiting out
// its bound. The restart switched everything off: nothing more is written.
TEST(ReleaseHold, ARestartDuringTheCheckIsAskedAgain) {
  Device::Machine machine = SpindleAndFlood();
  machine.silent = true;  // the first request goes unanswered
  Rig rig(machine);
  const std::size_t before = rig.port->Written().size();
  const std::size_t taken = rig.device.RequestsTaken();
  rig.controller.Disconnect();
  // Only once the silent device has taken it does the request stay
  // unanswered: a device that answers by then would serve it.
  ASSERT_TRUE(WaitFor([&] { return rig.device.RequestsTaken() == taken + 1; }, 10s));
  ASSERT_EQ(rig.Count('?', before), 1u);
  machine = Device::Machine{};
  machine.passes = true;  // the new request waits for the device's pass
  rig.device.Set(machine);
  const std::size_t banner = rig.port->Written().size();
  rig.port->Feed("\r\nGrbl 1.1h ['$' for help]\r\n");
  ASSERT_TRUE(WaitFor([&] { return rig.device.RequestsTaken() == taken + 2; }, 10s));
  EXPECT_EQ(rig.Count('?', banner), 1u);
  // Its report decides the release, not the restart alone.
  EXPECT_TRUE(rig.controller.IsReleasing());
  rig.device.Pass();
  EXPECT_TRUE(rig.Released()) << rig.port->Written().substr(before);
  EXPECT_EQ(rig.port->Written().find("M5", banner), std::string::npos);
  EXPECT_EQ(rig.Count(0x18), 0u);
}

// A restart during the release check keeps the check's bounds: GRBL silent
// after its banner as before it, last seen at rest, is asked on past the
// first bound up to the quiet one, as without the restart; the check does
// not end at once on bounds it lost.
TEST(ReleaseHold, ARestartDuringTheCheckKeepsItsBounds) {
  Device::Machine machine = SpindleAndFlood();
  machine.silent = true;
  Rig rig(machine);
  const std::size_t before = rig.port->Written().size();
  const std::size_t taken = rig.device.RequestsTaken();
  rig.controller.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return rig.device.RequestsTaken() == taken + 1; }, 10s));
  rig.port->Feed("\r\nGrbl 1.1h ['$' for help]\r\n");
  // Asked again after the banner, and still unanswered.
  ASSERT_TRUE(WaitFor([&] { return rig.device.RequestsTaken() == taken + 2; }, 10s));
  rig.AdvanceAfterTheStep(1500ms);
  ASSERT_TRUE(rig.TwoMoreSteps());
  EXPECT_TRUE(rig.controller.IsReleasing());
  // The quiet bound, counted from the release.
  rig.AdvanceAfterTheStep(3500ms);
  EXPECT_TRUE(rig.Released());
  EXPECT_EQ(rig.Count(0x18, before), 0u);
}

// A line in flight that may move runs once the dwell ahead of it is over,
// with nobody there, whatever else it switches on: the release resets.
// A line that only switches an output on gets the off lines behind it.
TEST(ReleaseHold, ALineBehindADwellThatMayMoveIsStoppedByTheReset) {
  const struct {
    const char* line;
    bool moves;
  } cases[] = {
      {"G1X10M3S1000\n", true},  {"X10M8\n", true},          {"G2X10I5M3S100\n", true},
      {"G28M8\n", true},         {"G38.2Z-5F100M8\n", true}, {"G0Y1M4S10\n", true},
      {"$J=G91X10F100\n", true}, {"M3S1000\n", false},       {"G4P0M8\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Device::Machine machine;
    machine.dwell = true;  // a typed "G4P60" runs
    Rig rig(machine);
    rig.Written({"G4P60\n", c.line});
    const std::size_t before = rig.port->Written().size();
    rig.controller.Disconnect();
    if (c.moves) {
      ASSERT_TRUE(rig.Released());
      EXPECT_EQ(rig.Count(0x18, before), 1u);
      EXPECT_EQ(rig.port->Written().find("M5", before), std::string::npos);
    } else {
      // The off lines go out behind the dwell on the report at rest.
      ASSERT_TRUE(
          WaitFor([&] { return rig.port->Written().find("M5\n", before) != std::string::npos; }, 10s));
      rig.AdvanceAfterTheStep(1s);
      ASSERT_TRUE(rig.Released());
      EXPECT_EQ(rig.Count(0x18, before), 0u);
      EXPECT_EQ(rig.Count('!', before), 1u);
    }
  }
}

// A dwell that outlasts the release's check keeps the lines behind it
// (the off lines among them) unread: the release holds the machine, which
// stops the dwell where it is, and switches off in the hold what the
// device's next reports show on. In laser mode the hold itself puts the
// laser out and the spindle stop would light it again: none goes out, with
// the laser mode known or not.
TEST(ReleaseHold, ADwellThatOutlastsTheCheckIsHeldAndSwitchedOff) {
  const struct {
    const char* name;
    bool laser;  // the device runs in laser mode
    int known;   // the driver's view of $32: 0, 1, -1 (not read)
    bool spindle_stop;
  } cases[] = {
      {"spindle", false, 0, true},
      {"spindle, laser mode not read", false, -1, true},
      {"laser", true, 1, false},
      {"laser, laser mode not read", true, -1, false},
  };
  for (const auto& c : cases)
    for (const bool report_first : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(report_first ? "the report before the hold" : "the hold first");
      Device::Machine machine = SpindleAndFlood();
      machine.laser_mode = c.laser;
      machine.dwell = true;
      machine.report_before_hold = report_first;
      Rig rig(machine, c.known);
      rig.Written({"G4P60\n"});
      const std::size_t before = rig.port->Written().size();
      rig.controller.Disconnect();
      ASSERT_TRUE(
          WaitFor([&] { return rig.port->Written().find("M5\n", before) != std::string::npos; }, 10s));
      rig.AdvanceAfterTheStep(1s);
      ASSERT_TRUE(rig.Released()) << rig.port->Written().substr(before);
      const Device::Machine after = rig.device.Get();
      EXPECT_EQ(after.state, "Hold:0");
      EXPECT_FALSE(after.spindle && after.lit);
      EXPECT_FALSE(after.flood);
      EXPECT_EQ(rig.Count(0x9E, before), c.spindle_stop ? 1u : 0u);
      EXPECT_EQ(rig.Count(0x18), 0u);
      EXPECT_LE(rig.device.MostInWindow(), 127u);
    }
}

// GRBL serves the status requests that reached it since its last pass with
// one report: requests written close together (the poll, a page's own, a
// check's) may share a report. Every report still counts as the answer to
// the latest request it may answer, so a release decides on the reports that
// follow: at rest it switches off with lines, in a typed dwell it holds and
// switches off in the hold, within the check's bounds.
TEST(ReleaseHold, RequestsThatShareAReportLeaveTheReleaseItsReports) {
  for (const bool dwell : {false, true}) {
    SCOPED_TRACE(dwell ? "in a typed dwell" : "at rest");
    Device::Machine machine = SpindleAndFlood();
    machine.passes = true;
    machine.dwell = dwell;
    Rig rig(machine);
    if (dwell) rig.Written({"G4P60\n"});
    // Three requests before GRBL's next pass.
    for (int i = 0; i < 3; ++i) rig.controller.SendRealtimeCmd('?');
    const std::uint64_t reports = rig.controller.GetStatusReportCount();
    rig.device.Pass();
    ASSERT_TRUE(WaitFor([&] { return rig.controller.GetStatusReportCount() > reports; }, 10s));

    const std::size_t before = rig.port->Written().size();
    rig.controller.Disconnect();
    const auto passing = [&](const std::function<bool()>& done) {
      return WaitFor(
          [&] {
            rig.device.Pass();
            return done();
          },
          10s);
    };
    if (dwell) {
      // The off lines wait behind the dwell until the check's bound.
      ASSERT_TRUE(passing([&] { return rig.port->Written().find("M5\n", before) != std::string::npos; }));
      rig.AdvanceAfterTheStep(1s);
    }
    ASSERT_TRUE(passing([&] { return !rig.controller.IsReleasing(); })) << rig.port->Written().substr(before);
    const Device::Machine after = rig.device.Get();
    EXPECT_EQ(after.state, dwell ? "Hold:0" : "Idle");
    EXPECT_FALSE(after.spindle && after.lit);
    EXPECT_FALSE(after.flood);
    EXPECT_EQ(rig.Count(0x18), 0u);
  }
}

// A report that comes only after the check's first bound (GRBL silent
// meanwhile, as behind a stalled bridge) decides the off lines late: back,
// GRBL may take its time over them, and they get time of their own before a
// dwell is suspected. They are waited for, not held.
TEST(ReleaseHold, OffLinesDecidedOnALateReportAreWaitedFor) {
  Device::Machine machine;
  machine.flood = true;
  machine.silent = true;
  Rig rig(machine);
  const std::size_t before = rig.port->Written().size();
  const std::size_t taken = rig.device.RequestsTaken();
  rig.controller.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return rig.device.RequestsTaken() == taken + 1; }, 10s));
  // Past the first bound with no report: last seen at rest, it asks on.
  rig.AdvanceAfterTheStep(1500ms);
  // Back, GRBL answers; the lines it takes wait until the test lets it
  // answer them, with the clock standing.
  machine.silent = false;
  machine.dwell = true;
  rig.device.Set(machine);
  rig.device.Report();
  ASSERT_TRUE(WaitFor([&] { return rig.port->Written().find("M9\n", before) != std::string::npos; }, 10s));
  // Two more steps of the driver's with the lines unanswered.
  ASSERT_TRUE(rig.TwoMoreSteps());
  ASSERT_EQ(rig.Count('!', before), 0u) << rig.port->Written().substr(before);
  machine.dwell = false;
  rig.device.Set(machine);
  rig.device.Take("");
  ASSERT_TRUE(rig.Released()) << rig.port->Written().substr(before);
  EXPECT_EQ(rig.Count('!', before), 0u) << rig.port->Written().substr(before);
  EXPECT_EQ(rig.Count(0x18), 0u);
  const Device::Machine after = rig.device.Get();
  EXPECT_EQ(after.state, "Idle");
  EXPECT_FALSE(after.flood);
}

// With the receive window full and no report in time, the off lines go
// out only as far as the window has room: GRBL drops what overflows it.
TEST(ReleaseHold, OffLinesNeverOverflowTheReceiveWindow) {
  Device::Machine machine = SpindleAndFlood();
  machine.dwell = true;
  machine.silent = true;
  Rig rig(machine);
  std::vector<std::string> lines = {"G4P60\n"};
  while (lines.size() < 25) lines.emplace_back("G4P1\n");  // 126 bytes
  rig.Written(lines);
  const std::size_t before = rig.port->Written().size();
  rig.controller.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return rig.Count('?', before) >= 1; }, 10s));
  // Last seen at rest, the machine is asked on to the check's quiet bound.
  rig.AdvanceAfterTheStep(5s);
  ASSERT_TRUE(rig.Released());
  EXPECT_LE(rig.device.MostInWindow(), 127u) << rig.port->Written().substr(before);
}

// A stop while the stored start-up lines dwell at rest: a reset would run
// them again from their start. Each stop holds the dwell and switches off
// what the hold shows on; none resets, not even a second one in that hold.
TEST(ReleaseHold, AStopDuringTheStoredLinesHoldsInsteadOfResetting) {
  const struct {
    const char* name;
    void (*stop)(CncController&);
  } stops[] = {
      {"stop", [](CncController& c) { c.StopJob(); }},
      {"soft reset", [](CncController& c) { c.SoftReset(); }},
      {"realtime reset", [](CncController& c) { c.SendRealtimeCmd(0x18); }},
      {"off lines", [](CncController& c) { c.SwitchOutputsOff(); }},
  };
  for (const auto& stop : stops)
    for (const bool report_first : {false, true}) {
      SCOPED_TRACE(stop.name);
      SCOPED_TRACE(report_first ? "the report before the hold" : "the hold first");
      Device::Machine machine;
      machine.stored = "M3S1000G4P40";
      machine.report_before_hold = report_first;
      Rig rig(machine);
      rig.ResetIntoTheStoredDwell();
      if (::testing::Test::HasFatalFailure()) return;
      const std::size_t before = rig.port->Written().size();
      stop.stop(rig.controller);
      ASSERT_TRUE(WaitFor([&] { return rig.Count(0x9E, before) == 1; }, 10s))
          << rig.port->Written().substr(before);
      // The hold's check ends once the device has taken what it wrote.
      ASSERT_TRUE(rig.ToldHeldInTheStoredLines());
      EXPECT_EQ(rig.device.Resets(), 1u);
      const Device::Machine after = rig.device.Get();
      EXPECT_EQ(after.state, "Hold:0");
      EXPECT_FALSE(after.spindle && after.lit);

      // A second stop in that hold, on a report that shows it dark, finds
      // nothing on: a reset would only run the stored line again.
      rig.device.Report();
      ASSERT_TRUE(WaitFor([&] { return !rig.controller.SpindleShownOn(); }, 10s));
      stop.stop(rig.controller);
      ASSERT_TRUE(rig.ToldHeldInTheStoredLines());
      EXPECT_EQ(rig.device.Resets(), 1u);
      EXPECT_EQ(rig.Count(0x9E, before), 1u);
      EXPECT_EQ(rig.device.Get().state, "Hold:0");
      EXPECT_FALSE(rig.device.Get().spindle && rig.device.Get().lit);
      // The controller's end finishes the undo of the stored lines at its
      // bound, on the injected clock.
      rig.clock.Advance(5s);
    }
}

// A new connection while the release holds the stored dwell of the
// driver's reset and its check still waits for GRBL's report (a slow link):
// the connection ends that wait at its bound, and the hold stays the
// driver's. No reset (it would run the lines again): the new connection
// takes the hold over and switches off in it what its reports show on.
TEST(ReleaseHold, ANewConnectionTakesOverTheStoredDwellTheReleaseHolds) {
  Device::Machine machine;
  machine.stored = "M3S1000G4P40";
  Rig rig(machine);
  rig.ResetIntoTheStoredDwell();
  if (::testing::Test::HasFatalFailure()) return;
  Device::Machine slow = rig.device.Get();
  slow.passes = true;
  rig.device.Set(slow);
  rig.controller.Disconnect();
  ASSERT_TRUE(rig.controller.Connect("/dev/ttyUSB0", 115200));
  EXPECT_EQ(rig.device.Get().state, "Hold:0");
  EXPECT_EQ(rig.device.Resets(), 1u);

  Device::Machine back = rig.device.Get();
  back.passes = false;
  rig.device.Set(back);
  rig.device.Report();
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status == "Hold:0"; }, 10s));
  EXPECT_TRUE(rig.ToldHeldInTheStoredLines());
  EXPECT_FALSE(rig.device.Get().spindle && rig.device.Get().lit);
  EXPECT_EQ(rig.device.Resets(), 1u);
  EXPECT_EQ(rig.device.Get().state, "Hold:0");
}

// A release that gets no report in time, of a machine that may move: last
// seen running or jogging, a move written since the last report (answered
// or still in flight), or stored start-up lines still to run with a move
// among them (GRBL reports Idle in their dwell). A silent GRBL proves no
// rest, and what moves runs on with nobody there: the reset goes out at the
// check's first bound (1 s), not at the quiet one a machine last seen at
// rest is asked on to.
TEST(ReleaseHold, NoReportInTimeResetsWhatMayMoveAtTheFirstBound) {
  enum class Moving { kRun, kJog, kMoveAnswered, kMoveInFlight, kStoredMove };
  const struct {
    const char* name;
    Moving moving;
  } cases[] = {
      {"last seen running", Moving::kRun},
      {"last seen jogging", Moving::kJog},
      {"a move answered since the last report", Moving::kMoveAnswered},
      {"a move in flight", Moving::kMoveInFlight},
      {"stored lines with a move still to run", Moving::kStoredMove},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device::Machine machine;
    Rig rig(machine);
    switch (c.moving) {
      case Moving::kRun:
      case Moving::kJog:
        machine.state = c.moving == Moving::kRun ? "Run" : "Jog";
        rig.device.Set(machine);
        rig.device.Report();
        ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status == machine.state; }, 10s));
        break;
      case Moving::kMoveAnswered:
        // Requests wait for a pass of the device's that never comes: no
        // report shows the move.
        machine.passes = true;
        rig.device.Set(machine);
        rig.Written({"G0X5\n"});
        ASSERT_TRUE(WaitFor([&] { return rig.controller.GetRxBufferFill() == 0; }, 10s));
        break;
      case Moving::kMoveInFlight:
        machine.silent = true;
        rig.device.Set(machine);
        rig.Written({"G0X5\n"});
        break;
      case Moving::kStoredMove: {
        auto& s = CncControllerTestPeer::impl(rig.controller);
        {
          std::lock_guard<std::mutex> lock(s.state_mutex);
          s.startup_lines = {"G4P30", "G0X5"};
        }
        // GRBL restarted on its own and dwells in the first line.
        machine.dwell = true;
        rig.device.Set(machine);
        rig.port->Feed("\r\nGrbl 1.1h ['$' for help]\r\n");
        rig.device.Report();
        ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status == "Idle"; }, 10s));
        break;
      }
    }
    machine.silent = true;
    rig.device.Set(machine);
    const std::size_t before = rig.port->Written().size();
    const std::size_t taken = rig.device.RequestsTaken();
    rig.controller.Disconnect();
    ASSERT_TRUE(WaitFor([&] { return rig.device.RequestsTaken() == taken + 1; }, 10s));
    rig.ExpectTheResetAtTheFirstBound(before);
    if (c.moving == Moving::kStoredMove) {
      // No banner follows the reset: GRBL runs its stored lines once it is
      // up, so the port is kept as long as the driver's end would wait,
      // counted from the step that wrote the reset.
      rig.AdvanceAfterTheStep(59s);
      ASSERT_TRUE(rig.TwoMoreSteps());
      EXPECT_TRUE(rig.controller.IsReleasing());
      rig.AdvanceAfterTheStep(1s);
    } else {
      // Whatever the restart's undo may still follow (start-up lines the
      // connection had not read yet) ends by its bound.
      rig.AdvanceAfterTheStep(60s);
    }
    EXPECT_TRUE(rig.Released());
  }
}

// A release while GRBL runs stored start-up lines with a move still to run
// (a restart of its own ran them): the reports say Idle in their dwell, the
// move comes at its end with nobody there, and a reset at rest would only
// run the lines again. The release holds the dwell where it is and resets
// nothing, however the move reads (GRBL runs a stored "$J=" line as a jog).
// Where GRBL falls silent right after the hold, nothing shows the hold
// taken before the dwell's end: the move may run, and the reset goes out at
// the check's first bound instead of asking on while it might.
TEST(ReleaseHold, AReleaseInAStoredDwellWithAMoveStillToRunHoldsIt) {
  for (const bool silent : {false, true})
    for (const char* move : {"G0X5", "$J=G91X5F100"}) {
      SCOPED_TRACE(move);
      SCOPED_TRACE(silent ? "silent once held" : "answering");
      Device::Machine machine;
      Rig rig(machine);
      auto& s = CncControllerTestPeer::impl(rig.controller);
      {
        std::lock_guard<std::mutex> lock(s.state_mutex);
        s.startup_lines = {"G4P30", move};
      }
      machine.dwell = true;
      machine.silent_once_held = silent;
      rig.device.Set(machine);
      rig.port->Feed("\r\nGrbl 1.1h ['$' for help]\r\n");
      rig.device.Report();
      ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status == "Idle"; }, 10s));
      const std::size_t before = rig.port->Written().size();
      rig.controller.Disconnect();
      ASSERT_TRUE(WaitFor([&] { return rig.Count('!', before) == 1; }, 10s))
          << rig.port->Written().substr(before);
      if (silent) {
        // The hold check's request, unanswered.
        const std::size_t held = rig.port->Written().size();
        ASSERT_TRUE(WaitFor([&] { return rig.Count('?', held) >= 1; }, 10s));
        rig.ExpectTheResetAtTheFirstBound(before);
        // The reset's banner never comes from a silent device: the port is
        // kept as long as the driver's end would wait.
        rig.AdvanceAfterTheStep(60s);
        EXPECT_TRUE(rig.Released());
        continue;
      }
      ASSERT_TRUE(rig.Released()) << rig.port->Written().substr(before);
      EXPECT_EQ(rig.Count(0x18), 0u);
      EXPECT_EQ(rig.device.Get().state, "Hold:0");
    }
}

// A stop while the stored start-up lines run, with a move written behind
// them that no report shows yet: GRBL keeps the move and runs it once the
// lines are over, or at the cycle start that ends a hold; only the reset
// drops it. The stop resets, whether or not a report showed the lines'
// dwell with its output on yet, and no hold goes out before the reset.
TEST(ReleaseHold, AStopWithAMoveBehindTheStoredLinesResets) {
  for (const bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "the dwell reported" : "nothing reported since the banner");
    Device::Machine machine;
    machine.stored = "M3S1000G4P40";
    Rig rig(machine);
    auto& s = CncControllerTestPeer::impl(rig.controller);
    rig.controller.SoftReset();
    ASSERT_TRUE(WaitFor([&] { return rig.device.Resets() == 1; }, 10s));
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(s.state_mutex);
          return !s.restart_pending;
        },
        10s));
    if (reported) {
      rig.device.Report();
      ASSERT_TRUE(WaitFor([&] { return rig.controller.SpindleShownOn(); }, 10s));
    }
    // Behind the dwell: unanswered.
    rig.Written({"G0X5\n"});
    const std::size_t before = rig.port->Written().size();
    ASSERT_TRUE(rig.controller.CanStopJob());
    rig.controller.StopJob();
    ASSERT_TRUE(WaitFor([&] { return rig.device.Resets() == 2; }, 10s)) << rig.port->Written().substr(before);
    const std::string after = rig.port->Written().substr(before);
    EXPECT_LT(after.find('\x18'), after.find('!')) << after;
    // The undo of the lines the reset runs again ends at its bound, on the
    // injected clock, counted from the banner.
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(s.state_mutex);
          return !s.restart_pending;
        },
        10s));
    EXPECT_TRUE(WaitFor(
        [&] {
          rig.clock.Advance(100ms);
          return !rig.controller.IsUndoingStartupLines();
        },
        10s));
  }
}

}  // namespace
