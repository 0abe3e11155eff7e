// The release of a machine (Disconnect with the I/O thread running) against
// the fake GRBL device, in every state a user leaves it in, with and
// without a stored start-up line that switches the spindle on and dwells.
// A reset at rest would bring GRBL up without an alarm and run that line
// with nobody there, so the release asks GRBL for its state first and
// resets only what moves: at rest it writes "M5" and "M9", in a hold at
// rest it sends the stops GRBL takes there (the spindle stop outside laser
// mode, the coolant toggles), and in every case it leaves nothing on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_device_rig.h"
#include "platform/serial_port.h"
#include "support/manual_clock.h"
#include "support/scripted_serial_port.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::AnythingOn;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::WaitFor;

// What a user switched on, and how.
struct Output {
  const char* name;
  bool laser_mode;
  std::vector<std::string> lines;
  const char* stored;  // the stored start-up line of the case with one
};

const Output kOutputs[] = {
    {"flood", false, {"M8"}, "M3S1000G4P40"},
    {"spindle", false, {"M3S1000"}, "M3S1000G4P40"},
    {"spindle and flood", false, {"M3S1000", "M8"}, "M3S1000G4P40"},
    {"laser M3, lit at rest", true, {"G1F100", "M3S400"}, "M3S400G4P10"},
    {"laser M4, dark at rest", true, {"G1F100", "M4S400"}, "M3S400G4P10"},
};

// The state GRBL is in when the release comes.
enum class State { kIdle, kJustAnswered, kUserHold, kTypedDwell, kMoving };

const char* Name(State state) {
  switch (state) {
    case State::kIdle:
      return "idle";
    case State::kJustAnswered:
      return "right after an answered line";
    case State::kUserHold:
      return "the user's hold at rest";
    case State::kTypedDwell:
      return "a typed dwell";
    case State::kMoving:
      return "moving";
  }
  return "";
}

FakeGrbl::Options Machine() {
  FakeGrbl::Options options;
  options.ov_every = 1;  // every report shows the accessories
  options.move_time = 60s;
  return options;
}

std::size_t Count(const FakeGrbl& fake, unsigned char byte) {
  return plintera::testing::RealtimeCount(fake, byte);
}

void Enter(FakeDeviceRig& rig, const Output& output, State state) {
  for (const auto& line : output.lines) {
    ASSERT_TRUE(WaitFor([&] { return rig.controller.CanSendMDICommand(); }));
    rig.controller.SendMDICommand(line);
    ASSERT_TRUE(rig.fake.wait_for_line(line, 10s));
  }
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetRxBufferFill() == 0; }));
  switch (state) {
    case State::kJustAnswered:
      return;  // released at once, before any report asked for after the reply
    case State::kIdle: {
      const std::uint64_t reports = rig.controller.GetStatusReportCount();
      ASSERT_TRUE(WaitFor([&] { return rig.controller.GetStatusReportCount() > reports + 2; }));
      return;
    }
    case State::kUserHold:
      ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
      ASSERT_TRUE(rig.fake.wait_for_state("Hold:0", 10s));
      return;
    case State::kTypedDwell:
      // It outlasts the release's check: the lines behind it stay unread.
      ASSERT_TRUE(WaitFor([&] { return rig.controller.CanSendMDICommand(); }));
      rig.controller.SendMDICommand("G4P5");
      ASSERT_TRUE(rig.fake.wait_for_line("G4P5", 10s));
      return;
    case State::kMoving:
      ASSERT_TRUE(WaitFor([&] { return rig.controller.CanSendMDICommand(); }));
      rig.controller.SendMDICommand("G91G1X50F100");
      ASSERT_TRUE(rig.fake.wait_for_state("Run", 10s));
      return;
  }
}

TEST(ReleaseCheck, ResetsOnlyWhatMovesAndLeavesNothingOnWhateverIsStored) {
  for (const bool stored : {false, true}) {
    for (const State state :
         {State::kIdle, State::kJustAnswered, State::kUserHold, State::kTypedDwell, State::kMoving}) {
      for (const Output& output : kOutputs) {
        SCOPED_TRACE(std::string(output.name) + ", " + Name(state) + (stored ? ", stored line" : ""));
        FakeDeviceRig rig(Machine());
        if (output.laser_mode) rig.fake.set_setting(32, "1");
        if (stored) rig.fake.set_startup_line(0, output.stored);
        rig.ConnectIdle();
        Enter(rig, output, state);
        if (::testing::Test::HasFatalFailure()) return;
        const std::vector<double> before = rig.fake.machine_position();
        const std::size_t banners = rig.fake.sent().size();

        rig.controller.Disconnect();
        EXPECT_FALSE(rig.controller.IsConnected());
        ASSERT_TRUE(WaitFor([&] { return !rig.controller.IsReleasing(); }));
        EXPECT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return !AnythingOn(f); }, 10s))
            << rig.fake.status_report();

        const bool moving = state == State::kMoving;
        // A dwell that keeps the release's lines unread is held.
        const bool held = state == State::kUserHold || state == State::kTypedDwell;
        EXPECT_EQ(Count(rig.fake, 0x18), moving ? 1u : 0u);
        if (moving) {
          EXPECT_EQ(rig.fake.state(), "Alarm");
        } else {
          EXPECT_DOUBLE_EQ(rig.fake.machine_position()[0], before[0]);
          EXPECT_EQ(rig.fake.state(), held ? "Hold:0" : "Idle");
        }
        // In laser mode the hold put the laser out itself: the spindle stop
        // toggle would light it again.
        const bool spindle =
            std::any_of(output.lines.begin(), output.lines.end(), [](const std::string& line) {
              return line.find("M3") != std::string::npos || line.find("M4") != std::string::npos;
            });
        const bool toggled = held && spindle && !output.laser_mode;
        EXPECT_EQ(Count(rig.fake, 0x9E), toggled ? 1u : 0u);
        // No stored line ran after the release.
        EXPECT_EQ(rig.fake.sent().find(">" + std::string(output.stored), banners), std::string::npos);
        EXPECT_TRUE(rig.fake.violations().empty());
      }
    }
  }
}

// The release's lines are answered before the port goes, and one refused
// (an alarm came between the report and the line) is decided again on a
// new report: in alarm GRBL refuses lines, and the reset switches off.
TEST(ReleaseCheck, AnOffLineRefusedIsDecidedAgain) {
  FakeDeviceRig rig(Machine());
  rig.ConnectIdle();
  rig.controller.SendMDICommand("M8");
  ASSERT_TRUE(rig.fake.wait_for_line("M8", 10s));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetRxBufferFill() == 0; }));
  bool refused = false;
  rig.fake.add_handler([&refused](const std::string& line) { return line == "M5" && !refused; },
                       [&refused](FakeGrbl::Device& device, const std::string&) {
                         refused = true;
                         device.alarm(4);
                         return FakeGrbl::Reply::error(9);
                       });
  rig.controller.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return !rig.controller.IsReleasing(); }));
  EXPECT_TRUE(refused);
  EXPECT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return !AnythingOn(f); }, 10s))
      << rig.fake.status_report();
  EXPECT_EQ(Count(rig.fake, 0x18), 1u);
}

}  // namespace

// The device going during the release ends it at once: a port whose link
// fails on a read or a write, or that closes under the driver, is let go,
// and a connect is taken, to whatever port and speed it names. The clock
// never moves here, so the release's own bound plays no part; once moved
// past that bound, a device that never answers holds the port no longer.
TEST(ReleaseCheck, EndsWithTheLinkAndWithinItsBound) {
  using plintera::testing::ManualClock;
  using plintera::testing::ScriptedSerialPort;
  using Op = ScriptedSerialPort::Operation;
  const struct {
    const char* name;
    // Makes the device go once the release asked for its report; null: the
    // device stays and says nothing.
    void (*go)(ScriptedSerialPort& port);
    bool before_the_request;  // the request's own write fails
  } cases[] = {
      {"the link drops", [](ScriptedSerialPort& port) { port.DropLink("Input/output error"); }, false},
      {"the port closes under the driver", [](ScriptedSerialPort& port) { port.CloseFromDevice(); }, false},
      {"the request's write fails",
       [](ScriptedSerialPort& port) {
         port.FailNext(Op::kWrite, [] { throw serial::IOException("Input/output error"); });
       },
       true},
      {"nothing answers", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = std::make_shared<ScriptedSerialPort>();
    ManualClock clock;
    CncController controller(CncController::Options{ScriptedSerialPort::Factory(port), &clock, true});
    auto& s = CncControllerTestPeer::impl(controller);
    ASSERT_TRUE(controller.Connect("/dev/ttyUSB0", 115200));
    {
      std::lock_guard<std::mutex> lock(s.state_mutex);
      plintera::testing::MarkConnectionRead(s);
    }
    // A spindle and flood left on: the release has lines to write.
    port->Feed("<Idle|MPos:0.000,0.000,0.000|FS:0,1000|Ov:100,100,100|A:SF>\n");
    ASSERT_TRUE(WaitFor([&] { return controller.GetState().status == "Idle"; }, 10s));
    ASSERT_TRUE(controller.OutputsMayBeOn());
    const std::size_t written = port->Written().size();
    if (c.before_the_request) c.go(*port);

    controller.Disconnect();
    EXPECT_FALSE(controller.IsConnected());
    if (c.go != nullptr && !c.before_the_request) {
      ASSERT_TRUE(WaitFor([&] { return port->Written().find('?', written) != std::string::npos; }, 10s));
      EXPECT_TRUE(controller.IsReleasing());
      c.go(*port);
    }
    if (c.go == nullptr) {
      ASSERT_TRUE(WaitFor([&] { return port->Written().find('?', written) != std::string::npos; }, 10s));
      EXPECT_TRUE(controller.IsReleasing());
      // Last seen at rest, the machine is asked on past the first bound, up
      // to the quiet one.
      const auto requests = [&] {
        const std::string bytes = port->Written().substr(written);
        return std::count(bytes.begin(), bytes.end(), '?');
      };
      // Counted before the clock moves: the request it brings may go out
      // at once. The clock moves once the step that wrote the first one
      // (and noted when) is over.
      const auto asked = requests();
      { std::lock_guard<std::mutex> lock(s.state_mutex); }
      clock.Advance(1s);
      ASSERT_TRUE(WaitFor([&] { return requests() > asked; }, 10s));
      EXPECT_TRUE(controller.IsReleasing());
      { std::lock_guard<std::mutex> lock(s.state_mutex); }
      clock.Advance(4s);
    }
    const bool ended = WaitFor([&] { return !controller.IsReleasing(); }, 10s);
    EXPECT_TRUE(ended);
    if (!ended) continue;
    EXPECT_FALSE(port->isOpen());
    if (c.go == nullptr) {
      // No report came in time: "M5" and "M9" went out before the port closed.
      EXPECT_NE(port->Written().find("M5\nM9\n", written), std::string::npos) << port->Written();
    }

    // The next connect opens the port it names, at its speed.
    ASSERT_TRUE(controller.Connect("/dev/ttyUSB1", 57600));
    EXPECT_TRUE(controller.IsConnected());
    EXPECT_EQ(port->getPort(), "/dev/ttyUSB1");
    EXPECT_EQ(port->getBaudrate(), 57600u);
  }
}

// A release whose check gets no report in time decides on the last state
// it knew: lines reach an output left on only where GRBL was last seen idle
// with no realtime byte written since. In an alarm GRBL refuses "M5" and
// "M9", and a hold of the page's no report has shown yet may not have
// reached GRBL: there the reset switches everything off. A machine shown at
// rest in a hold moves nothing, and whatever is written acts only once GRBL
// reads again, when it answers too: the check asks on.
TEST(ReleaseCheck, NoReportInTimeSwitchesOffWhereGrblTakesIt) {
  using plintera::testing::ManualClock;
  using plintera::testing::ScriptedSerialPort;
  const struct {
    const char* name;
    const char* last;  // the last report, outputs on
    bool page_holds;   // the page wrote "!" after it
    bool reset;
    bool asks_on;  // still releasing at the quiet bound, nothing but requests written
  } cases[] = {
      {"idle", "<Idle", false, false, false},
      {"the page's hold at rest", "<Idle", true, true, false},
      {"a hold reported", "<Hold:0", false, false, true},
      {"an alarm", "<Alarm", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = std::make_shared<ScriptedSerialPort>();
    ManualClock clock;
    CncController controller(CncController::Options{ScriptedSerialPort::Factory(port), &clock, true});
    auto& s = CncControllerTestPeer::impl(controller);
    ASSERT_TRUE(controller.Connect("/dev/ttyUSB0", 115200));
    {
      std::lock_guard<std::mutex> lock(s.state_mutex);
      plintera::testing::MarkConnectionRead(s);
    }
    const std::string report =
        std::string(c.last) + "|MPos:0.000,0.000,0.000|FS:0,1000|Ov:100,100,100|A:SF>\n";
    ASSERT_TRUE(controller.SendRealtimeCmd('?'));
    port->Feed(report);
    ASSERT_TRUE(WaitFor([&] { return controller.GetStatusReportCount() > 0; }, 10s));
    ASSERT_TRUE(controller.OutputsMayBeOn());
    if (c.page_holds) {
      ASSERT_TRUE(controller.SendRealtimeCmd('!'));
    }
    const std::size_t written = port->Written().size();
    // The clock moves once the I/O thread's step that wrote what the test
    // saw is over: a bound it set there counts from that step.
    const auto advance = [&](std::chrono::nanoseconds by) {
      { std::lock_guard<std::mutex> lock(s.state_mutex); }
      clock.Advance(by);
    };

    controller.Disconnect();
    ASSERT_TRUE(WaitFor([&] { return port->Written().find('?', written) != std::string::npos; }, 10s));
    const auto requests = [&] {
      const std::string bytes = port->Written().substr(written);
      return std::count(bytes.begin(), bytes.end(), '?');
    };
    // Counted before the clock moves: the request it brings may go out at once.
    const auto asked = requests();
    advance(1s);
    ASSERT_TRUE(WaitFor([&] { return requests() > asked; }, 10s));
    advance(4s);
    if (c.asks_on) {
      const auto before = requests();
      advance(1s);
      ASSERT_TRUE(WaitFor([&] { return requests() > before; }, 10s));
      EXPECT_TRUE(controller.IsReleasing());
      std::string after = port->Written().substr(written);
      std::erase(after, '?');
      EXPECT_EQ(after, "");
      // GRBL answers again: the hold's toggles go out, and the port goes.
      for (int round = 0; round < 20 && controller.IsReleasing(); ++round) {
        const auto asked_now = requests();
        port->Feed(report);
        advance(1s);
        WaitFor([&] { return requests() > asked_now || !controller.IsReleasing(); }, 10s);
      }
      ASSERT_TRUE(WaitFor([&] { return !controller.IsReleasing(); }, 10s));
      after = port->Written().substr(written);
      EXPECT_EQ(after.find('\x18'), std::string::npos) << after;
      EXPECT_NE(after.find('\x9e'), std::string::npos) << after;
      EXPECT_NE(after.find('\xa0'), std::string::npos) << after;
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return !controller.IsReleasing(); }, 10s));
    const std::string after = port->Written().substr(written);
    EXPECT_EQ(after.find('\x18') != std::string::npos, c.reset) << after;
    EXPECT_EQ(after.find("M5\nM9\n") != std::string::npos, !c.reset) << after;
  }
}
