// The steps the controller writes on its own, against the fake GRBL device
// in every state a job or a user leaves it in: none of them switches on a
// spindle, a laser or a coolant that the job or the user did not switch on,
// and none moves the machine where nobody asked. The steps that stop the
// machine for good (the reset and the outputs' off lines of a release)
// leave every output off and nothing moving.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_device_rig.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeGrbl;
using plintera::testing::WaitFor;

// The output a job or a user switched on, and the accessories a status
// report shows for it while it is lit ("S" clockwise, "C" counter-clockwise,
// "F" flood, "M" mist).
struct Output {
  const char* name;
  bool laser_mode;                 // $32=1: the spindle output is a laser
  std::vector<std::string> lines;  // what switches it on
  const char* shown;               // empty: nothing shows
};

const Output kOutputs[] = {
    {"spindle M3", false, {"M3S1000"}, "S"},
    {"laser M4", true, {"G1F100", "M4S500"}, "C"},
    {"laser M3", true, {"G1F100", "M3S500"}, "S"},
    {"flood M8", false, {"M8"}, "F"},
    {"mist M7", false, {"M7"}, "M"},
    // A speed of zero lights nothing, in either mode.
    {"spindle M3 S0", false, {"M3S0"}, ""},
    {"laser M3 S0", true, {"G1F100", "M3S0"}, ""},
};

enum class State { kIdle, kMoving, kHolding, kHalted };

const char* Name(State state) {
  switch (state) {
    case State::kIdle:
      return "idle";
    case State::kMoving:
      return "moving";
    case State::kHolding:
      return "holding";
    case State::kHalted:
      return "halted";
  }
  return "";
}

// What the device shows of its outputs now: the accessories, plus "s" while
// the spindle (or laser) turns at a speed above zero. GRBL's reports carry
// the accessories only now and then (never in one with the work offset),
// so they are read as the next report that carries them would show them.
std::string Shown(const FakeGrbl& fake) {
  const std::string report = fake.status_report();
  std::string shown = fake.accessories();
  const auto fs = report.find("|FS:");
  const auto comma = report.find(',', fs);
  if (fs != std::string::npos && comma != std::string::npos && std::stod(report.substr(comma + 1)) > 0.0)
    shown += 's';
  return shown;
}

std::string Base(const std::string& state) {
  return state.substr(0, state.find(':'));
}

// What GRBL shows of an output the job or the user switched on, in the
// state the step left the machine in: a completed hold puts a laser out,
// and at rest a laser is lit only in M3 with G1, G2 or G3 selected; every
// other output stays as it was.
std::string Lit(const Output& output, const std::string& state, bool cut_mode,
                const std::string& as_switched) {
  if (output.laser_mode && state == "Hold:0") return "";
  if (output.laser_mode && (*output.shown == 'C' || !cut_mode) && state != "Run") return "";
  return as_switched;
}

// The device, and a controller the test may end, driving one job: the
// output's lines and two long moves along X, the second held unanswered
// (as GRBL holds a line while its planner is full) until the test lets it
// through or has it refused (the job's error).
struct Rig {
  Rig() : fake(Machine()) {
    fake.add_handler([](const std::string& line) { return line == "G1X60F100"; },
                     [this](FakeGrbl::Device& device, const std::string& line) {
                       if (refuse.load()) return FakeGrbl::Reply::error(20);
                       return pass.load() ? device.builtin(line) : FakeGrbl::Reply::wait();
                     });
  }

  static FakeGrbl::Options Machine() {
    FakeGrbl::Options options;
    options.ov_every = 1;  // every report shows the accessories
    options.move_time = 60s;
    options.mist_coolant = true;
    return options;
  }

  CncController& c() { return *controller; }

  void ConnectIdle() {
    ASSERT_TRUE(c().Connect(fake.slave_path(), 115200));
    ASSERT_TRUE(WaitFor([&] {
      return c().GetGrblCapabilities().options_known && c().GetState().status == "Idle" &&
             !c().StartupQueryPending() && c().GetRxBufferFill() == 0;
    }));
  }

  void Enter(const Output& output, State state, bool line_held = false) {
    if (output.laser_mode) fake.set_setting(32, "1");
    ConnectIdle();
    if (state == State::kIdle) {
      for (const auto& line : output.lines) {
        ASSERT_TRUE(WaitFor([&] { return c().CanSendMDICommand(); }));
        c().SendMDICommand(line);
        ASSERT_TRUE(fake.wait_for_line(line, 10s));
      }
      ASSERT_TRUE(WaitFor([&] { return c().CanSendMDICommand(); }));
      return;
    }
    {
      CncController::Impl& s = CncControllerTestPeer::impl(c());
      std::lock_guard<std::mutex> lock(s.state_mutex);
      s.queue.clear();
      for (const auto& line : output.lines) s.queue.Append(line);
      s.queue.Append("G1X50F100");
      s.queue.Append("G1X60F100");
      ASSERT_TRUE(s.BeginJobLocked());
    }
    ASSERT_TRUE(fake.wait_for_line("G1X60F100", 10s));
    ASSERT_TRUE(fake.wait_for_state("Run", 10s));
    if (state == State::kHalted) {
      Halt();
      return;
    }
    if (line_held) return;
    pass.store(true);
    ASSERT_TRUE(WaitFor([&] { return c().GetRxBufferFill() == 0; }));
    if (state == State::kHolding) {
      c().PauseJob();
      ASSERT_TRUE(fake.wait_for_state("Hold:0", 10s));
    }
  }

  // The job's line is refused: the controller holds the machine on its own.
  void Halt() {
    refuse.store(true);
    ASSERT_TRUE(fake.wait_for_realtime('!', 10s));
    ASSERT_TRUE(fake.wait_for_state("Hold:0", 10s));
  }

  std::atomic<bool> refuse{false};
  std::atomic<bool> pass{false};
  FakeGrbl fake;
  std::unique_ptr<CncController> controller = std::make_unique<CncController>();
};

// Whether a step ends with every output off, or only keeps to what was on.
enum class Leaves { kOutputsAsTheyWere, kEverythingOff };

struct Step {
  const char* name;
  std::vector<State> states;  // where the controller writes it
  Leaves leaves;
  std::function<void(Rig&)> run;
  bool line_held = false;  // the job's second move is still unanswered
  // The machine Z the step leaves the machine at, by design; unset: where
  // it was.
  std::optional<double> z = std::nullopt;
  // The step leaves a motion mode other than G1, G2 or G3 selected.
  bool leaves_no_cut_mode = false;
};

// A Z probe the user asked for at rest: the probe moves are the user's; the
// controller's own lines around them select millimetres and incremental
// moves, back off 1 mm, lift 5 mm and select absolute moves again; after a
// failed probe (an alarm) it writes nothing more.
void Probe(Rig& rig, FakeGrbl::ProbeOutcome outcome, const std::vector<std::string>& expected) {
  rig.fake.set_move_time(50ms);
  const bool touches = outcome == FakeGrbl::ProbeOutcome::kTouch;
  rig.fake.set_probe(outcome, touches ? std::optional<double>(-3.0) : std::nullopt);
  const std::size_t first = rig.fake.lines().size();
  rig.c().ZProbe(1.5f, 10.0f);
  const int ends = touches ? 2 : 3;
  ASSERT_TRUE(WaitFor([&] { return rig.c().GetZProbeResult().state == ends; }));
  ASSERT_TRUE(WaitFor([&] { return rig.c().GetRxBufferFill() == 0; }));
  EXPECT_EQ(rig.fake.lines_since(first), expected);
}

const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      // A new session on a machine a session left as it was (its port let
      // go at once, without the release): the wake-up, the status poll and
      // the start-up queries. The controller shows the state the device is
      // really in.
      {"connect again",
       {State::kIdle, State::kMoving, State::kHolding, State::kHalted},
       Leaves::kOutputsAsTheyWere,
       [](Rig& rig) {
         rig.c().LetGoAtNextDisconnect();
         rig.c().Disconnect();
         ASSERT_TRUE(rig.c().Connect(rig.fake.slave_path(), 115200));
         ASSERT_TRUE(WaitFor([&] {
           return Base(rig.c().GetState().status) == Base(rig.fake.state()) &&
                  rig.c().GetState().status != "Connecting";
         }));
       }},
      // The stop of a job and the reset of a release.
      {"reset",
       {State::kIdle, State::kMoving, State::kHolding, State::kHalted},
       Leaves::kEverythingOff,
       [](Rig& rig) {
         rig.c().SoftReset();
         ASSERT_TRUE(rig.fake.wait_for_realtime(0x18, 10s));
         ASSERT_TRUE(WaitFor([&] {
           return !rig.c().IsUndoingStartupLines() && rig.c().GetState().status != "Connecting" &&
                  rig.c().GetRxBufferFill() == 0;
         }));
       }},
      // The release: a reset only where the machine moves; lines at rest; in
      // a hold at rest the spindle stop (outside laser mode) and the coolant
      // toggles for what is shown on.
      {"release",
       {State::kIdle, State::kMoving, State::kHolding, State::kHalted},
       Leaves::kEverythingOff,
       [](Rig& rig) {
         rig.c().Disconnect();
         ASSERT_TRUE(WaitFor([&] { return !rig.c().IsReleasing(); }));
         // The release's last bytes (a reset) go out just before the port
         // does; the device reads them a moment later.
         rig.fake.wait_for([](const FakeGrbl& f) { return Shown(f).empty() && Base(f.state()) != "Run"; },
                           10s);
       }},
      // The release of a machine at rest: lines, no reset.
      {"outputs off",
       {State::kIdle},
       Leaves::kEverythingOff,
       [](Rig& rig) {
         ASSERT_TRUE(rig.c().SwitchOutputsOff());
         ASSERT_TRUE(WaitFor([&] { return rig.c().GetRxBufferFill() == 0; }));
       }},
      // The hold the controller writes when a job's line is refused.
      {"halt on an error", {State::kMoving}, Leaves::kOutputsAsTheyWere, [](Rig& rig) { rig.Halt(); }, true},
      // A tool-change line the device refuses: the controller holds the
      // machine. The line goes out only at a stable standstill, so the
      // hold comes at rest.
      {"tool change refused",
       {State::kIdle},
       Leaves::kOutputsAsTheyWere,
       [](Rig& rig) {
         rig.fake.set_tool_magazine(FakeGrbl::ToolChangeCycle::kError, 300ms);
         {
           CncController::Impl& s = CncControllerTestPeer::impl(rig.c());
           std::lock_guard<std::mutex> lock(s.state_mutex);
           s.queue.clear();
           s.queue.Append("$KNIFE_RELEASE");
           ASSERT_TRUE(s.BeginJobLocked());
         }
         ASSERT_TRUE(WaitFor([&] { return rig.c().GetToolChangeStatus().state == 7; }));
         ASSERT_TRUE(rig.fake.wait_for_realtime('!', 10s));
         ASSERT_TRUE(rig.fake.wait_for_state("Hold:0", 10s));
       }},
      {"probe",
       {State::kIdle},
       Leaves::kOutputsAsTheyWere,
       [](Rig& rig) {
         Probe(rig, FakeGrbl::ProbeOutcome::kTouch,
               {"G21", "G91", "G38.2 Z-10.000 F100", "G0 Z1", "G38.2 Z-2 F10", "G10 P0 L20 Z1.500", "G0 Z5",
                "G90"});
       },
       false,
       2.0,
       true},
      {"probe without contact",
       {State::kIdle},
       Leaves::kOutputsAsTheyWere,
       [](Rig& rig) {
         Probe(rig, FakeGrbl::ProbeOutcome::kNoContact, {"G21", "G91", "G38.2 Z-10.000 F100"});
       },
       false,
       -10.0,
       true},
      // The controller's end: the port closes, the device goes on as it was.
      {"controller end",
       {State::kIdle, State::kMoving, State::kHolding, State::kHalted},
       Leaves::kOutputsAsTheyWere,
       [](Rig& rig) {
         const std::size_t received = rig.fake.received().size();
         rig.controller.reset();
         std::string after = rig.fake.received().substr(received);
         std::erase(after, '?');
         EXPECT_EQ(after, "");
       }},
  };
  return steps;
}

class OwnSteps : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OwnSteps, SwitchOnNothingTheJobOrTheUserDidNotAndMoveNothing) {
  const Step& step = Steps()[GetParam()];
  for (const State state : step.states) {
    for (const Output& output : kOutputs) {
      SCOPED_TRACE(std::string(step.name) + ", " + Name(state) + ", " + output.name);
      Rig rig;
      rig.Enter(output, state, step.line_held);
      if (::testing::Test::HasFatalFailure()) return;
      const std::vector<double> before = rig.fake.machine_position();
      step.run(rig);
      if (::testing::Test::HasFatalFailure()) return;

      const std::string shown = Shown(rig.fake);
      const std::string allowed =
          std::string(output.shown) + (*output.shown == 'S' || *output.shown == 'C' ? "s" : "");
      if (step.leaves == Leaves::kEverythingOff) {
        EXPECT_EQ(shown, "") << rig.fake.status_report() << " A:" << rig.fake.accessories();
        EXPECT_NE(Base(rig.fake.state()), "Run");
      } else {
        EXPECT_EQ(shown, Lit(output, rig.fake.state(), !step.leaves_no_cut_mode, allowed))
            << rig.fake.status_report() << " A:" << rig.fake.accessories();
      }
      const std::vector<double> now = rig.fake.machine_position();
      // Only the job's own moves, only while it was moving.
      EXPECT_LE(now[0], 60.0);
      if (state != State::kMoving) {
        EXPECT_NE(Base(rig.fake.state()), "Run");
        EXPECT_DOUBLE_EQ(now[0], before[0]);
      }
      EXPECT_DOUBLE_EQ(now[1], 0.0);
      EXPECT_NEAR(now[2], step.z.value_or(0.0), 1e-9);
      EXPECT_TRUE(rig.fake.violations().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, OwnSteps, ::testing::Range<std::size_t>(0, Steps().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = Steps()[info.param].name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
