// Manual operations on a scripted port (one I/O step at a time) and the Z
// probe against the fake GRBL device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "controller/i18n.h"
#include "controller_fixture.h"
#include "fake_device_rig.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::ControllerRig;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::WaitFor;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const char* const kIdle = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\n";

// Sends everything queued, answering each line "ok", and returns the lines
// written in order.
std::vector<std::string> SendAll(ControllerRig& rig) {
  std::vector<std::string> written;
  for (int i = 0; i < 20; ++i) {
    rig.Step();
    const auto writes = rig.TakeWrites();
    if (writes.empty()) break;
    for (const auto& w : writes) {
      written.push_back(w);
      rig.Feed("ok\n");
    }
  }
  return written;
}

std::size_t LogSize(const ControllerRig& rig) {
  return rig.Log().size();
}

// A connected rig whose machine reported `status`.
void ConnectIn(ControllerRig& rig, const std::string& status) {
  rig.ConnectIdle();
  rig.Feed("<" + status + "|MPos:0.000,0.000,0.000|FS:0,0>\n");
}

// `lines` is exactly `expected`, or, for an empty `expected`, nothing and
// one new log entry, the refusal.
void ExpectLineOrRefusal(const ControllerRig& rig, const std::vector<std::string>& lines,
                         const std::string& expected, std::size_t log_before, const std::string& refusal) {
  if (expected.empty()) {
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(LogSize(rig), log_before + 1);
    EXPECT_EQ(rig.LastLog(), "<< " + refusal);
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{expected});
  }
}

TEST(ManualOperations, JogIsRefusedForInvalidValuesAndBusyMachines) {
  struct Case {
    const char* name;
    float x, y, z;
    int feed;
    const char* status;   // reported state before the jog
    std::string written;  // empty: refused
  };
  const Case cases[] = {
      {"valid", 10.0f, 0.0f, -0.5f, 1000, "Idle", "$J=G91 X10 Z-0.5 F1000\n"},
      {"while jogging", 0.0f, 0.0f, 0.0f, 500, "Jog", "$J=G91 F500\n"},
      {"NaN distance", kNaN, 0.0f, 0.0f, 500, "Idle", ""},
      {"infinite distance", 0.0f, -kInf, 0.0f, 500, "Idle", ""},
      {"zero feed", 1.0f, 0.0f, 0.0f, 0, "Idle", ""},
      {"negative feed", 1.0f, 0.0f, 0.0f, -100, "Idle", ""},
      {"running", 1.0f, 0.0f, 0.0f, 100, "Run", ""},
      {"alarm", 1.0f, 0.0f, 0.0f, 100, "Alarm", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    ConnectIn(rig, c.status);
    const std::size_t before = LogSize(rig);
    rig.controller.Jog(c.x, c.y, c.z, c.feed);
    rig.Step();
    ExpectLineOrRefusal(rig, rig.TakeWrites(), c.written, before,
                        "Jog skipped: machine must be idle and command buffers must be clear.");
    EXPECT_EQ(rig.controller.GetState().status, c.written.empty() ? c.status : "Jog");
  }
}

TEST(ManualOperations, HomeAndUnlockRunInIdleAndAlarm) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.controller.Home();
  EXPECT_EQ(rig.controller.GetState().status, "Home");
  EXPECT_EQ(SendAll(rig), std::vector<std::string>{"$H\n"});
  rig.Feed("<Alarm|MPos:0.000,0.000,0.000|FS:0,0>\n");
  rig.controller.Unlock();
  EXPECT_EQ(rig.controller.GetState().status, "Alarm");
  EXPECT_EQ(SendAll(rig), std::vector<std::string>{"$X\n"});
  rig.Feed("<Run|MPos:0.000,0.000,0.000|FS:0,0>\n");
  rig.controller.Home();
  rig.controller.Unlock();
  EXPECT_TRUE(SendAll(rig).empty());
  const auto log = rig.Log();
  EXPECT_EQ(log[log.size() - 2], "<< Home skipped: machine must be Idle/Alarm with no pending commands.");
  EXPECT_EQ(log.back(), "<< Unlock skipped: machine must be Idle/Alarm with no pending commands.");
}

TEST(ManualOperations, SetZeroTakesOnlyTheFacadeAxesAndClearsTheProbeCalibration) {
  struct Case {
    const char* axes;
    std::string written;  // empty: refused
    bool calibration_kept;
  };
  const Case cases[] = {
      {"ALL", "G10 P0 L20 X0 Y0 Z0\n", false},
      {"XY", "G10 P0 L20 X0 Y0\n", true},
      {"X", "G10 P0 L20 X0\n", true},
      {"Y", "G10 P0 L20 Y0\n", true},
      {"Z", "G10 P0 L20 Z0\n", false},
      {"xy", "", true},
      {"", "", true},
      {"XYZ", "", true},
      {"Z0 M3 S24000\nG0 Z", "", true},
      {"Z ", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axes);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.s().probe_completed = true;
    const std::size_t before = LogSize(rig);
    rig.controller.SetZero(c.axes);
    ExpectLineOrRefusal(rig, SendAll(rig), c.written, before,
                        "Set zero skipped: machine must be idle and command buffers must be clear.");
    EXPECT_EQ(rig.controller.HasZProbeCalibration(), c.calibration_kept);
  }
}

TEST(ManualOperations, SpindleAndLaserSwitching) {
  struct Case {
    const char* name;
    bool spindle_on_before;
    bool laser_on_before;
    std::function<bool(CncController&)> operation;  // returns the operation's result (true for void)
    bool result;
    std::string written;  // empty: nothing
    const char* log;      // the refusal logged, or nullptr
    bool spindle_on_after;
    bool laser_on_after;  // after the machine acknowledged the line
  };
  const auto laser = [](bool on, int power) {
    return [on, power](CncController& c) {
      c.SetLaserEnabled(on, power);
      return true;
    };
  };
  const auto spindle = [](bool on, int rpm) {
    return [on, rpm](CncController& c) { return c.SetSpindleEnabled(on, rpm); };
  };
  const char* spindle_skipped =
      "<< Spindle control skipped: machine must be connected and idle, with laser off and clear command "
      "buffers.";
  const char* laser_skipped =
      "<< Laser control skipped: machine must be connected and idle with clear command buffers.";
  const Case cases[] = {
      {"spindle on, clamped", false, false, spindle(true, 30000), true, "M3 S24000\n", nullptr, true, false},
      {"spindle on, negative", false, false, spindle(true, -3), true, "M3 S0\n", nullptr, true, false},
      {"spindle on twice", true, false, spindle(true, 1000), false, "", spindle_skipped, true, false},
      {"spindle on with laser", false, true, spindle(true, 1000), false, "", spindle_skipped, false, true},
      {"spindle off", true, false, spindle(false, 0), true, "M5\n", nullptr, false, false},
      {"spindle off when off", false, false, spindle(false, 0), false, "", nullptr, false, false},
      {"laser on, clamped", false, false, laser(true, 1500), true, "M4 S1000\n", nullptr, false, true},
      {"laser on, negative", false, false, laser(true, -5), true, "M4 S0\n", nullptr, false, true},
      {"laser off", false, true, laser(false, 0), true, "M5\n", nullptr, false, false},
      {"laser with spindle", true, false, laser(true, 100), true, "", laser_skipped, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.s().spindle_on = c.spindle_on_before;
    rig.s().laser_on = c.laser_on_before;
    const std::size_t before = LogSize(rig);
    EXPECT_EQ(c.operation(rig.controller), c.result);
    const auto written = SendAll(rig);
    EXPECT_EQ(written, c.written.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.written});
    if (c.log != nullptr) {
      EXPECT_EQ(LogSize(rig), before + 1);
      EXPECT_EQ(rig.LastLog(), c.log);
    } else {
      EXPECT_EQ(LogSize(rig), before + 2 * written.size());  // ">> line" and "<< ok"
    }
    EXPECT_EQ(rig.controller.IsSpindleEnabled(), c.spindle_on_after);
    EXPECT_EQ(rig.controller.IsLaserEnabled(), c.laser_on_after);
  }
}

TEST(ManualOperations, LaserFlagFollowsOnlyAcknowledgedLines) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.controller.SetLaserEnabled(true, 300);
  rig.Step();
  EXPECT_FALSE(rig.controller.IsLaserEnabled());  // written, not yet answered
  rig.Feed("error:20\n");
  EXPECT_FALSE(rig.controller.IsLaserEnabled());
  rig.TakeWrites();
  rig.controller.SetLaserEnabled(true, 300);
  SendAll(rig);
  EXPECT_TRUE(rig.controller.IsLaserEnabled());
}

TEST(ManualOperations, JobStartWaitsForTheLaserOffLine) {
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "ok" : "error");
    ControllerRig rig;
    rig.ConnectIdle();
    rig.s().queue.Append("G1 X1 F100");
    rig.s().laser_on = true;
    rig.controller.StartJob();
    EXPECT_FALSE(rig.s().job_running);
    rig.Step();
    EXPECT_EQ(rig.TakeWrites(), std::vector<std::string>{"M5\n"});
    rig.Feed(ok ? "ok\n" : "error:9\n");
    EXPECT_EQ(rig.s().job_running, ok);
    EXPECT_EQ(rig.controller.IsLaserEnabled(), !ok);
    EXPECT_FALSE(rig.s().start_after_laser_off);
    EXPECT_EQ(rig.TakeWrites(), ok ? std::vector<std::string>{"G1 X1 F100\n"} : std::vector<std::string>{});
  }
}

TEST(ManualOperations, MdiStateTextsAndRefusals) {
  struct Case {
    const char* name;
    const char* status;  // reported before
    std::string line;
    std::string written;  // empty: refused
    const char* status_after;
  };
  const Case cases[] = {
      {"home lower case", "Idle", "$h", "$h\n", "Home"},
      {"home after blanks", "Idle", "  $H  ", "$H\n", "Home"},
      {"system command", "Idle", "$$", "$$\n", "Idle"},
      {"motion", "Idle", "G0 X10 ; go", "G0 X10\n", "Run"},
      {"unlock in alarm", "Alarm", "$X", "$X\n", "Alarm"},
      {"motion in check mode", "Check", "G1 X1 F100", "G1 X1 F100\n", "Run"},
      {"tool change in idle", "Idle", "$KNIFE_RELEASE", "$KNIFE_RELEASE\n", "Idle"},
      {"tool change in alarm", "Alarm", "$KNIFE_RELEASE", "", "Alarm"},
      {"comment only", "Idle", "(just a note)", "", "Idle"},
      {"empty", "Idle", "", "", "Idle"},
      {"line feed inside", "Idle", "G0 X1\nG0 X2", "", "Idle"},
      {"status request inside", "Idle", "G0 X1?", "", "Idle"},
      {"feed hold inside", "Idle", "G0 X1 !", "", "Idle"},
      {"cycle start inside", "Idle", "G0 ~X1", "", "Idle"},
      {"soft reset inside", "Idle", std::string("G0 X1\x18"), "", "Idle"},
      {"coolant toggle byte", "Idle", std::string("G0 X1\xA0"), "", "Idle"},
      {"126 characters", "Idle", "G0 X" + std::string(122, '1'), "G0 X" + std::string(122, '1') + "\n",
       "Run"},
      {"127 characters", "Idle", "G0 X" + std::string(123, '1'), "", "Idle"},
      {"busy machine", "Run", "G0 X1", "", "Run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    ConnectIn(rig, c.status);
    const std::size_t before = LogSize(rig);
    rig.controller.SendMDICommand(c.line);
    EXPECT_EQ(rig.controller.GetState().status, c.status_after);
    // Queued, not yet written: a tool-change line waits for the gate.
    ExpectLineOrRefusal(rig, {rig.s().blocking_queue.begin(), rig.s().blocking_queue.end()}, c.written,
                        before, "MDI skipped: machine is busy or command buffers are not clear.");
  }
}

TEST(ManualOperations, MdiIsRefusedWhileAnythingIsPending) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.controller.SendMDICommand("G0 X1");
  rig.Feed(kIdle);
  rig.controller.SendMDICommand("G0 X2");  // the first is not answered yet
  EXPECT_EQ(rig.LastLog(), "<< MDI skipped: machine is busy or command buffers are not clear.");
  EXPECT_EQ(rig.TakeWrites(), std::vector<std::string>{"G0 X1\n"});
}

TEST(ManualOperations, FrameNeedsBoundsAndCompletesOnlyAtIdle) {
  ControllerRig rig;
  rig.ConnectIdle();
  EXPECT_FALSE(rig.controller.Frame());
  EXPECT_EQ(
      rig.LastLog(),
      "<< Frame skipped: machine must be idle, loaded bounds must exist, and command buffers must be clear.");
  EXPECT_EQ(rig.controller.GetFrameResult(), 0);
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().has_bounds = true;
    rig.s().min_x = 0.0f;
    rig.s().max_x = 10.0f;
    rig.s().min_y = -3.0f;
    rig.s().max_y = 12.5f;
  }
  ASSERT_TRUE(rig.controller.Frame());
  EXPECT_EQ(rig.controller.GetState().status, "Run");
  EXPECT_EQ(rig.controller.GetFrameResult(), 1);
  rig.Step();
  // All six go into the window at once: the motion queue is streamed.
  EXPECT_EQ(rig.TakeWrites(),
            (std::vector<std::string>{"G90\n", "G0 X0.000000 Y-3.000000\n", "G0 X10.000000 Y-3.000000\n",
                                      "G0 X10.000000 Y12.500000\n", "G0 X0.000000 Y12.500000\n",
                                      "G0 X0.000000 Y-3.000000\n"}));
  rig.Feed("<Run|MPos:0.000,0.000,0.000|FS:0,0>\n");
  for (int i = 0; i < 6; ++i) rig.Feed("ok\n");
  rig.Feed("<Run|MPos:0.000,0.000,0.000|FS:0,0>\n");
  EXPECT_EQ(rig.controller.GetFrameResult(), 1);
  rig.Feed(kIdle);
  EXPECT_EQ(rig.controller.GetFrameResult(), 2);
}

TEST(ManualOperations, FrameErrorDropsTheRestAndFails) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.s().has_bounds = true;
  rig.s().max_x = 1000.0f;
  rig.s().max_y = 1000.0f;
  ASSERT_TRUE(rig.controller.Frame());
  rig.Step();
  EXPECT_EQ(rig.TakeWrites().size(), 5u);  // the sixth does not fit the window yet
  rig.Feed("error:15\n");
  EXPECT_EQ(rig.controller.GetFrameResult(), 3);
  for (int i = 0; i < 4; ++i) rig.Feed("ok\n");
  EXPECT_TRUE(rig.TakeWrites().empty());
  rig.Feed(kIdle);
  EXPECT_EQ(rig.controller.GetFrameResult(), 3);
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
}

TEST(ManualOperations, ProbeCompletesOnlyAtIdleAfterItsEightLines) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.controller.ZProbe(15.0f, 20.0f);
  EXPECT_EQ(rig.controller.GetState().status, "Run");
  ZProbeResult result = rig.controller.GetZProbeResult();
  EXPECT_EQ(result.state, 1);
  EXPECT_EQ(result.plate_thickness, 15.0f);
  EXPECT_EQ(result.max_travel, 20.0f);
  std::vector<std::string> written;
  for (int i = 0; i < 8; ++i) {
    rig.Step();
    const auto writes = rig.TakeWrites();
    ASSERT_EQ(writes.size(), 1u) << "line " << i;  // one blocking line at a time
    written.push_back(writes[0]);
    rig.Feed("<Run|MPos:0.000,0.000,0.000|FS:0,0>\n");
    rig.Feed("ok\n");
  }
  EXPECT_EQ(written,
            (std::vector<std::string>{"G21\n", "G91\n", "G38.2 Z-20.000 F100\n", "G0 Z1\n", "G38.2 Z-2 F10\n",
                                      "G10 P0 L20 Z15.000\n", "G0 Z5\n", "G90\n"}));
  rig.Feed("<Run|MPos:0.000,0.000,0.000|FS:0,0>\n");
  EXPECT_EQ(rig.controller.GetZProbeResult().state, 1);
  EXPECT_FALSE(rig.controller.HasZProbeCalibration());
  rig.Feed(kIdle);
  result = rig.controller.GetZProbeResult();
  EXPECT_EQ(result.state, 2);
  EXPECT_EQ(result.message, "Z probing completed.");
  EXPECT_TRUE(rig.controller.HasZProbeCalibration());
}

TEST(ManualOperations, InvalidProbeValuesFailTheProbeOnlyOnAnIdleMachine) {
  struct Case {
    float plate, travel;
  };
  const Case cases[] = {{0.0f, 20.0f}, {15.0f, -1.0f}, {kNaN, 20.0f}, {15.0f, kInf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.plate) + " " + std::to_string(c.travel));
    ControllerRig rig;
    rig.ConnectIdle();
    rig.controller.ZProbe(c.plate, c.travel);
    ZProbeResult result = rig.controller.GetZProbeResult();
    EXPECT_EQ(result.state, 3);
    EXPECT_EQ(result.message, "Invalid probe plate thickness or maximum travel.");
    EXPECT_EQ(result.plate_thickness, 0.0f);
    EXPECT_EQ(rig.LastLog(), "<< Invalid probe plate thickness or maximum travel.");
    rig.Step();
    EXPECT_TRUE(rig.TakeWrites().empty());

    rig.Feed("<Run|MPos:0.000,0.000,0.000|FS:0,0>\n");
    rig.controller.ZProbe(c.plate, c.travel);
    EXPECT_EQ(rig.LastLog(), "<< Z-Probe skipped: machine must be idle and command buffers must be clear.");
  }
}

TEST(ManualOperations, ProbeAgainstTheDeviceSendsEightLinesInOrder) {
  FakeGrbl::Options options;
  options.move_time = 30ms;
  FakeDeviceRig rig(options);
  rig.fake.set_probe(FakeGrbl::ProbeOutcome::kTouch, -4.0);
  rig.ConnectIdle();
  const std::size_t before = rig.fake.lines().size();
  rig.controller.ZProbe(19.5f, 30.0f);
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetZProbeResult().state != 1; }));
  EXPECT_EQ(rig.controller.GetZProbeResult().state, 2);
  EXPECT_TRUE(rig.controller.HasZProbeCalibration());
  EXPECT_EQ(rig.controller.GetState().status, "Idle");
  const auto lines = rig.fake.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
            (std::vector<std::string>{"G21", "G91", "G38.2 Z-30.000 F100", "G0 Z1", "G38.2 Z-2 F10",
                                      "G10 P0 L20 Z19.500", "G0 Z5", "G90"}));
  EXPECT_TRUE(rig.fake.violations().empty());
}

TEST(ManualOperations, ProbeErrorOnTheThirdLineStopsTheRest) {
  FakeDeviceRig rig;
  rig.fake.add_handler("G38.2",
                       [](FakeGrbl::Device&, const std::string&) { return FakeGrbl::Reply::error(9); });
  rig.ConnectIdle();
  const std::size_t before = rig.fake.lines().size();
  rig.controller.ZProbe(15.0f, 20.0f);
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetZProbeResult().state != 1; }));
  const ZProbeResult result = rig.controller.GetZProbeResult();
  EXPECT_EQ(result.state, 3);
  EXPECT_EQ(result.message, "GRBL rejected a Z probe command: error:9");
  EXPECT_TRUE(rig.Logged("<< Blocking command failed: error:9"));
  std::this_thread::sleep_for(300ms);
  const auto lines = rig.fake.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
            (std::vector<std::string>{"G21", "G91", "G38.2 Z-20.000 F100"}));
  EXPECT_FALSE(rig.controller.HasZProbeCalibration());
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
}

// A probe that finds no surface (ALARM:5), or whose probe is closed before
// it moves (ALARM:4), ends in Alarm with its "G91" accepted and its closing
// "G90" never run; the firmware keeps G91 through the alarm, "$X" and "$H",
// and only a reset returns it to G90. Whichever way the user leaves the
// alarm, the user's next "G0 X10" lands at X10, not 10 mm further on.
TEST(ManualOperations, AFailedProbeLeavesAbsoluteDistanceAfterTheAlarm) {
  enum class Leave { kUnlock, kHome, kReset, kReconnectThenUnlock };
  struct Case {
    const char* name;
    FakeGrbl::ProbeOutcome outcome;
    const char* alarm;
    Leave leave;
    std::vector<std::string> lines;  // what the driver writes to leave the alarm
  };
  const Case cases[] = {
      {"no contact, $X", FakeGrbl::ProbeOutcome::kNoContact, "<< ALARM:5", Leave::kUnlock, {"$X", "G90"}},
      {"no contact, $H", FakeGrbl::ProbeOutcome::kNoContact, "<< ALARM:5", Leave::kHome, {"$H", "G90"}},
      {"no contact, reset", FakeGrbl::ProbeOutcome::kNoContact, "<< ALARM:5", Leave::kReset, {"$X"}},
      {"closed probe, $X",
       FakeGrbl::ProbeOutcome::kAlreadyTriggered,
       "<< ALARM:4",
       Leave::kUnlock,
       {"$X", "G90"}},
      {"closed probe, $H",
       FakeGrbl::ProbeOutcome::kAlreadyTriggered,
       "<< ALARM:4",
       Leave::kHome,
       {"$H", "G90"}},
      {"closed probe, reset", FakeGrbl::ProbeOutcome::kAlreadyTriggered, "<< ALARM:4", Leave::kReset, {"$X"}},
      // Opening the port does not reset the board: the machine is still in
      // Alarm with G91 when the user comes back. The new connection's "$I"
      // follows once the machine has left the alarm.
      {"no contact, connect again, $X",
       FakeGrbl::ProbeOutcome::kNoContact,
       "<< ALARM:5",
       Leave::kReconnectThenUnlock,
       {"$X", "G90", "$I"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGrbl::Options options;
    options.move_time = 20ms;
    options.homing_time = 20ms;
    FakeDeviceRig rig(options);
    rig.fake.set_setting(22, "1");
    rig.fake.set_probe(c.outcome);
    rig.fake.set_machine_position({-30.0, -20.0, -1.0});
    rig.ConnectIdle();
    rig.controller.ZProbe(15.0f, 5.0f);
    ASSERT_TRUE(WaitFor([&] { return rig.Logged(c.alarm) && rig.controller.GetZProbeResult().state == 3; }));
    EXPECT_NE(rig.fake.parser_state().find(" G91 "), std::string::npos) << rig.fake.parser_state();
    if (c.leave == Leave::kReconnectThenUnlock) {
      rig.controller.Disconnect();
      ASSERT_TRUE(rig.controller.Connect(rig.fake.slave_path(), 115200));
      ASSERT_TRUE(WaitFor([&] {
        return rig.controller.GetState().status == "Alarm" && !rig.controller.StartupQueryPending() &&
               rig.controller.CanUnlock();
      }));
    }
    const std::size_t from = rig.fake.lines().size();
    if (c.leave == Leave::kReset) {
      rig.controller.SoftReset();
      ASSERT_TRUE(WaitFor([&] { return rig.controller.CanUnlock(); }));
      rig.controller.Unlock();
    } else {
      ASSERT_TRUE(WaitFor([&] { return rig.controller.CanUnlock(); }));
      if (c.leave == Leave::kHome) rig.controller.Home();
      if (c.leave != Leave::kHome) rig.controller.Unlock();
    }
    // The alarm leaves the driver refusing the user's lines until a reset or
    // a new connection; the user connects again, and the machine, not reset
    // by that, keeps its modal state.
    // The lines themselves are waited for: a new connection's "$I" goes out
    // on its own once the machine is idle.
    ASSERT_TRUE(WaitFor([&] {
      return rig.controller.GetState().status == "Idle" && rig.controller.GetRxBufferFill() == 0 &&
             rig.controller.CanHome() && rig.fake.lines().size() >= from + c.lines.size();
    }));
    EXPECT_EQ(rig.fake.lines_since(from), c.lines);
    rig.controller.Disconnect();
    rig.ConnectIdle();
    ASSERT_TRUE(WaitFor([&] { return rig.controller.CanSendMDICommand(); }));
    const std::size_t answered = rig.fake.sent().size();
    rig.controller.SendMDICommand("$G");
    ASSERT_TRUE(rig.fake.wait_for_line("$G", 5s));
    ASSERT_TRUE(WaitFor([&] { return rig.controller.CanSendMDICommand(); }));
    const std::string sent = rig.fake.sent();
    const std::size_t report = sent.find("[GC:", answered);
    ASSERT_NE(report, std::string::npos);
    EXPECT_NE(sent.substr(report, sent.find(']', report) - report).find(" G90 "), std::string::npos)
        << sent.substr(report);
    rig.controller.SendMDICommand("G0 X10");
    ASSERT_TRUE(rig.fake.wait_for_line("G0 X10", 5s));
    ASSERT_TRUE(
        WaitFor([&] { return rig.fake.state() == "Idle" && rig.controller.GetState().status == "Idle"; }));
    EXPECT_EQ(rig.fake.machine_position().at(0), 10.0);
    EXPECT_TRUE(rig.fake.violations().empty());
  }
}

}  // namespace

namespace {

// What the user switched on before the alarm, and how it is switched off.
enum class Output { kSpindle, kLaser, kFlood, kMist };

struct OutputCase {
  const char* name;
  Output output;
  const char* on_word;   // in the device's "$G" while the output is on
  const char* off_word;  // there once it is off
  const char* off_line;  // the line the driver writes to switch it off
};

const OutputCase kOutputs[] = {
    {"spindle", Output::kSpindle, " M3 ", " M5 ", "M5"},
    {"laser", Output::kLaser, " M4 ", " M5 ", "M5"},
    {"flood", Output::kFlood, " M8 ", " M9 ", "M9"},
    {"mist", Output::kMist, " M7 ", " M9 ", "M9"},
};

FakeGrbl::Options OutputRigOptions() {
  FakeGrbl::Options options;
  options.move_time = 20ms;
  options.homing_time = 20ms;
  options.ov_every = 1;  // every report shows the accessories
  options.mist_coolant = true;
  return options;
}

void SwitchOn(FakeDeviceRig& rig, Output output) {
  switch (output) {
    case Output::kSpindle:
      ASSERT_TRUE(rig.controller.SetSpindleEnabled(true, 1000));
      break;
    case Output::kLaser:
      rig.controller.SetLaserEnabled(true, 500);
      break;
    case Output::kFlood:
      rig.controller.SendMDICommand("M8");
      break;
    case Output::kMist:
      rig.controller.SendMDICommand("M7");
      break;
  }
}

void SwitchOff(FakeDeviceRig& rig, Output output) {
  switch (output) {
    case Output::kSpindle:
      rig.controller.SetSpindleEnabled(false, 0);
      break;
    case Output::kLaser:
      rig.controller.SetLaserEnabled(false, 0);
      break;
    case Output::kFlood:
    case Output::kMist:
      rig.controller.SendMDICommand("M9");
      break;
  }
}

// The driver's own view of the output: the flag it keeps for the spindle and
// the laser, the latest report's accessories for the coolant.
bool DriverShowsOn(const FakeDeviceRig& rig, Output output) {
  switch (output) {
    case Output::kSpindle:
      return rig.controller.IsSpindleEnabled();
    case Output::kLaser:
      return rig.controller.IsLaserEnabled();
    case Output::kFlood:
      return rig.controller.CoolantShownOn('F');
    case Output::kMist:
      return rig.controller.CoolantShownOn('M');
  }
  return false;
}

bool DeviceShows(const FakeDeviceRig& rig, const char* word) {
  return rig.fake.parser_state().find(word) != std::string::npos;
}

// Switches the output on, then runs a probe that finds no surface: GRBL
// ends it with ALARM:5 and keeps the output on through the alarm.
void OutputOnThroughAProbeAlarm(FakeDeviceRig& rig, const OutputCase& c) {
  rig.fake.set_setting(22, "1");
  if (c.output == Output::kLaser) rig.fake.set_setting(32, "1");
  rig.fake.set_probe(FakeGrbl::ProbeOutcome::kNoContact);
  rig.fake.set_machine_position({-30.0, -20.0, -1.0});
  rig.ConnectIdle();
  SwitchOn(rig, c.output);
  ASSERT_TRUE(WaitFor([&] {
    return DeviceShows(rig, c.on_word) && DriverShowsOn(rig, c.output) && rig.controller.CanZProbe();
  }));
  rig.controller.ZProbe(15.0f, 5.0f);
  ASSERT_TRUE(WaitFor([&] { return rig.Logged("<< ALARM:5") && rig.controller.CanUnlock(); }));
}

// An alarm halts whatever ran and GRBL refuses every G-code line until the
// user unlocks or homes, so there the switch-off is refused and the output
// shows on. Once the machine rests after "$X" or "$H" nothing can stream any
// more, and the switch-off reaches the machine and clears the driver's view.
TEST(ManualOperations, AnOutputLeftOnThroughAnAlarmGoesOffOnceTheMachineIsUnlocked) {
  enum class Leave { kUnlock, kHome };
  for (const Leave leave : {Leave::kUnlock, Leave::kHome}) {
    for (const auto& c : kOutputs) {
      SCOPED_TRACE(std::string(c.name) + (leave == Leave::kUnlock ? ", $X" : ", $H"));
      FakeDeviceRig rig(OutputRigOptions());
      OutputOnThroughAProbeAlarm(rig, c);

      SwitchOff(rig, c.output);
      EXPECT_TRUE(rig.controller.CanUnlock()) << "the refused line was queued";
      EXPECT_EQ(rig.controller.GetState().status, "Alarm");
      EXPECT_TRUE(DeviceShows(rig, c.on_word)) << rig.fake.parser_state();
      EXPECT_TRUE(DriverShowsOn(rig, c.output));

      if (leave == Leave::kHome) rig.controller.Home();
      if (leave == Leave::kUnlock) rig.controller.Unlock();
      ASSERT_TRUE(WaitFor([&] {
        return rig.fake.state() == "Idle" && rig.controller.GetState().status == "Idle" &&
               rig.controller.CanHome();
      }));
      EXPECT_FALSE(rig.controller.CanSendMDICommand());
      EXPECT_TRUE(DeviceShows(rig, c.on_word)) << rig.fake.parser_state();
      EXPECT_TRUE(DriverShowsOn(rig, c.output));

      const std::size_t from = rig.fake.lines().size();
      SwitchOff(rig, c.output);
      ASSERT_TRUE(WaitFor([&] {
        return DeviceShows(rig, c.off_word) && !DriverShowsOn(rig, c.output) && rig.controller.CanHome();
      })) << rig.fake.parser_state();
      EXPECT_EQ(rig.fake.lines_since(from), std::vector<std::string>{c.off_line});
      EXPECT_TRUE(rig.fake.violations().empty());
    }
  }
}

// After the alarm and "$X" the machine rests with a halted job: a manual
// line passes only when it switches outputs off and does nothing else.
TEST(ManualOperations, AHaltedMachineAtRestTakesOnlyLinesThatSwitchOutputsOff) {
  struct Line {
    const char* text;
    bool taken;
  };
  const Line lines[] = {
      {"M5", true},
      {"m9", true},
      {"M5 M9 (both)", true},
      {"G0 X1", false},
      {"M8", false},
      {"M3 S100", false},
      {"M30", false},
      {"M2", false},
      {"G92 X0 M9", false},
      {"G91 M5", false},
      {"$N0=M5", false},
      {"M5.1", false},
      {"$KNIFE_RELEASE", false},
      // A word of value 5 or 9 that is not M5 or M9 moves, spins or
      // changes a mode.
      {"X5", false},
      {"Y9", false},
      {"Z5", false},
      {"G9", false},
      {"S5", false},
      {"F9", false},
      {"T5", false},
      {"M59", false},
      {"M5 X5", false},
  };
  FakeDeviceRig rig(OutputRigOptions());
  OutputOnThroughAProbeAlarm(rig, kOutputs[0]);
  rig.controller.Unlock();
  ASSERT_TRUE(WaitFor([&] {
    return rig.fake.state() == "Idle" && rig.controller.GetState().status == "Idle" &&
           rig.controller.CanHome();
  }));
  const std::string skipped = std::string("<< ") + I18n::T("log.mdi_skipped");
  const auto refusals = [&] {
    const auto log = rig.Log();
    return std::count(log.begin(), log.end(), skipped);
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.text);
    EXPECT_EQ(rig.controller.CanSendMDILine(line.text), line.taken);
    const std::size_t from = rig.fake.lines().size();
    const auto refused_before = refusals();
    rig.controller.SendMDICommand(line.text);
    if (line.taken) {
      ASSERT_TRUE(WaitFor([&] { return rig.fake.lines().size() > from && rig.controller.CanHome(); }));
      EXPECT_EQ(rig.fake.lines_since(from).size(), 1u);
    } else {
      EXPECT_TRUE(rig.controller.CanHome()) << "the refused line was queued";
      EXPECT_EQ(refusals(), refused_before + 1);
    }
  }
  EXPECT_EQ(rig.fake.machine_position().at(0), -30.0);
  EXPECT_FALSE(rig.controller.CanSendMDICommand());
}

// The user may stop the spindle or the laser with a line typed in any form
// GRBL reads as M5: the driver's view follows what the machine acknowledged,
// so the page does not show an output on that the machine switched off.
TEST(ManualOperations, ATypedLineThatStopsTheSpindleClearsTheDriversView) {
  for (const OutputCase& c : {kOutputs[0], kOutputs[1]}) {
    for (const char* line : {"M05", "m5", "M5.0", "M9 M5"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + line);
      FakeDeviceRig rig(OutputRigOptions());
      OutputOnThroughAProbeAlarm(rig, c);
      rig.controller.Unlock();
      ASSERT_TRUE(WaitFor([&] {
        return rig.fake.state() == "Idle" && rig.controller.GetState().status == "Idle" &&
               rig.controller.CanHome();
      }));
      ASSERT_TRUE(rig.controller.CanSendMDILine(line));
      rig.controller.SendMDICommand(line);
      ASSERT_TRUE(WaitFor([&] { return DeviceShows(rig, c.off_word) && rig.controller.CanHome(); }))
          << rig.fake.parser_state();
      EXPECT_FALSE(DriverShowsOn(rig, c.output));
      EXPECT_FALSE(rig.controller.IsSpindleEnabled());
      EXPECT_FALSE(rig.controller.IsLaserEnabled());
    }
  }
}

// A job halted on an error reply is held so the lines buffered behind the
// failed one do not run; GRBL reads no line in the hold and the halted job
// gets no cycle start. The switch-off goes out as what GRBL takes in the
// hold, its spindle stop: the spindle stops, the machine stays held and the
// spindle stays in force (a resume would restore it) until the stop, whose
// reset switches it off. No "M5" waits in the hold.
TEST(ManualOperations, AJobHaltedOnAnErrorReplyStopsItsSpindleInTheHold) {
  FakeDeviceRig rig(OutputRigOptions());
  rig.ConnectIdle();
  ASSERT_TRUE(rig.controller.SetSpindleEnabled(true, 1000));
  ASSERT_TRUE(WaitFor([&] { return DeviceShows(rig, " M3 ") && rig.controller.CanSetZero(); }));
  rig.StartJob({"G1 X1 F100", "G1 X2 F100", "G5 X1", "G1 X3 F100"});
  ASSERT_TRUE(WaitFor([&] {
    return rig.fake.state() == "Hold:0" && rig.controller.GetState().status == "Hold:0" &&
           rig.Locked<bool>([](CncController::Impl& i) { return i.stream_error && !i.job_running; });
  }));

  EXPECT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
  EXPECT_TRUE(rig.fake.wait_for(
      [](const FakeGrbl& f) {
        return f.status_report().find("|FS:0,0") != std::string::npos &&
               f.accessories().find('S') == std::string::npos;
      },
      30s))
      << rig.fake.status_report();
  EXPECT_EQ(rig.fake.state(), "Hold:0");
  EXPECT_TRUE(rig.controller.IsSpindleEnabled());
  EXPECT_TRUE(rig.controller.CanStopJob());
  EXPECT_EQ(rig.Count("M5"), 0u);
  EXPECT_TRUE(DeviceShows(rig, " M3 ")) << rig.fake.parser_state();

  rig.controller.StopJob();
  ASSERT_TRUE(WaitFor([&] { return DeviceShows(rig, " M5 ") && !rig.controller.IsSpindleEnabled(); }));
}

}  // namespace
