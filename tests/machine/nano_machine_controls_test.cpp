/*
 * Tests the NanoMachineControls facade over a MachineRig whose state each test sets by hand. Every
 * availability flag must equal its CncController rule in each rig state. Controls the controller
 * refuses must write nothing to the port and, apart from set_spindle and frame, emit no events.
 * Other tests cover the set_zero axis whitelist, reset sent as a realtime byte, pause during a
 * tool change, which facade owns the machine's observer, and the result objects the facade
 * exposes.
 */
#include "machine/nano_machine_controls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine_rig.h"

namespace plintera::testing {
namespace {

using driver::JobState;
using driver::NanoAvailability;
using driver::NanoMachineControls;
using namespace std::chrono_literals;

// The flags in their order, paired with the controller rule each must equal.
std::vector<std::pair<bool, bool>> FlagsAndRules(const NanoAvailability& a, const CncController& c) {
  return {{a.load, c.CanLoadGCode()},
          {a.jog, c.CanJog()},
          {a.jogCancel, c.CanJogCancel()},
          {a.home, c.CanHome()},
          {a.unlock, c.CanUnlock()},
          {a.reset, c.CanSoftReset()},
          {a.setZero, c.CanSetZero()},
          {a.probe, c.CanZProbe()},
          {a.mdi, c.CanSendMDICommand()},
          {a.laser, c.CanLaserControl()},
          {a.spindle, c.CanSpindleControl()},
          {a.config, c.CanMachineConfiguration()},
          {a.start, c.CanStartJob()},
          {a.pause, c.CanPauseJob()},
          {a.resume, c.CanResumeJob()},
          {a.stop, c.CanStopJob()},
          {a.frame, c.CanFrame()}};
}

TEST(NanoMachineControls, EachFlagIsItsControllerRule) {
  // The struct's size must equal the 17 pairs below, so adding a field to NanoAvailability breaks
  // the build here until this list and the count are updated.
  static_assert(sizeof(NanoAvailability) == 17);
  // "connecting" is connected with no status report and no capabilities known. The other states
  // also set those and feed one report carrying the state word.
  const std::vector<std::pair<std::string, std::function<void(MachineRig&)>>> states = {
      {"disconnected", [](MachineRig&) {}},
      {"connecting", [](MachineRig& r) { r.Connect(); }},
      {"idle", [](MachineRig& r) { r.ConnectIn("Idle"); }},
      {"alarm", [](MachineRig& r) { r.ConnectIn("Alarm"); }},
      {"jog", [](MachineRig& r) { r.ConnectIn("Jog"); }},
      {"hold", [](MachineRig& r) { r.ConnectIn("Hold:0"); }},
  };
  for (const auto& [name, enter] : states) {
    SCOPED_TRACE(name);
    MachineRig rig;
    NanoMachineControls controls(rig.machine);
    // The facade is built before the state is entered, so its availability reflects changes made
    // after construction.
    enter(rig);
    const auto pairs = FlagsAndRules(controls.availability(), rig.controller());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // Tracing i + 1 gives the flag's 1-based position in the FlagsAndRules list.
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(pairs[i].first, pairs[i].second);
    }
  }
}

TEST(NanoMachineControls, SetZeroTakesOnlyTheWhitelistedAxes) {
  struct Case {
    const char* axes;
    bool accepted;
  };
  // Only the exact uppercase words are taken: lowercase, padding, the empty string and unlisted
  // combinations such as "XYZ" or "YZ" are refused.
  const Case cases[] = {{"ALL", true}, {"XY", true},  {"X", true},    {"Y", true},
                        {"Z", true},   {"x", false},  {"all", false}, {"XYZ", false},
                        {"YZ", false}, {" X", false}, {"X ", false},  {"", false}};
  MachineRig rig;
  NanoMachineControls controls(rig.machine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axes);
    // While disconnected, even whitelisted axes are refused.
    EXPECT_FALSE(controls.set_zero(c.axes, rig.now()));  // CanSetZero false while disconnected
  }
  rig.ConnectIn();
  ASSERT_TRUE(rig.controller().CanSetZero());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axes);
    rig.machine.drain_events();
    // Draining first and moving the clock 1 s means any event seen below comes from this call's
    // own sampling, not from an earlier one or a repeat.
    rig.clock.Advance(1s);
    EXPECT_EQ(controls.set_zero(c.axes, rig.now()), c.accepted);
    EXPECT_EQ(!rig.machine.drain_events().empty(), c.accepted);  // sampled only when accepted
    // The accepted line only reaches the port once the I/O step runs.
    rig.controller().RunIoStepForTest();
    std::vector<std::string> writes;  // without the status polls
    for (const auto& w : rig.port->Writes()) {
      if (w != "?") writes.push_back(w);
    }
    rig.port->ClearWrites();
    if (!c.accepted) {
      EXPECT_TRUE(writes.empty());
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    // An rfind starting at position 0 tests for the prefix only; the axis words after it are not
    // checked.
    EXPECT_EQ(writes[0].rfind("G10 P0 L20 ", 0), 0u) << writes[0];
    // Answering the line leaves nothing outstanding, so the next case starts from the same state.
    rig.Feed("ok\n");
  }
}

TEST(NanoMachineControls, RealtimeResetIsSoftReset) {
  MachineRig rig;
  NanoMachineControls controls(rig.machine);
  // While disconnected, the reset byte and soft_reset are both refused, nothing is written and the
  // job stays idle.
  EXPECT_FALSE(controls.realtime(0x18, rig.now()));
  EXPECT_FALSE(controls.soft_reset(rig.now()));
  EXPECT_TRUE(rig.port->Writes().empty());
  EXPECT_EQ(rig.machine.snapshot().job, JobState::idle);
  rig.ConnectIn();
  ASSERT_TRUE(rig.controller().CanSoftReset());
  // Once connected, byte 0x18 acts as a soft reset: the job ends as stopped with no error text.
  EXPECT_TRUE(controls.realtime(0x18, rig.now()));
  EXPECT_EQ(rig.machine.snapshot().job, JobState::stopped);
  EXPECT_EQ(rig.machine.snapshot().error, "");
  // Other bytes go through send_realtime and its gating.
  EXPECT_TRUE(controls.realtime('?', rig.now()));
  rig.controller().Disconnect();
  EXPECT_FALSE(controls.realtime('?', rig.now()));
  EXPECT_FALSE(controls.jog_cancel());
}

// Runs with the rig never connected, so every control is refused.
TEST(NanoMachineControls, RefusedControlsSendNothingAndDoNotSample) {
  MachineRig rig;
  NanoMachineControls controls(rig.machine);
  const auto now = rig.now();
  EXPECT_FALSE(controls.jog(1, 0, 0, 100, now));
  EXPECT_FALSE(controls.home(now));
  EXPECT_FALSE(controls.unlock(now));  // no exception: the facade tests first
  EXPECT_FALSE(controls.start(now));
  EXPECT_FALSE(controls.pause());
  EXPECT_FALSE(controls.resume(now));
  EXPECT_FALSE(controls.stop(now));
  EXPECT_FALSE(controls.mdi("G0 X1", now));
  EXPECT_FALSE(controls.set_laser(true, 10, now));
  EXPECT_FALSE(controls.z_probe(1.0f, 10.0f, now));
  EXPECT_FALSE(controls.read_configuration(now));
  EXPECT_FALSE(controls.write_configuration({{100, "250"}}, now));
  EXPECT_TRUE(rig.machine.drain_events().empty());
  EXPECT_TRUE(rig.port->Writes().empty());
  // set_spindle and frame always sample, accepted or not.
  EXPECT_FALSE(controls.set_spindle(true, 1000, now));
  EXPECT_FALSE(rig.machine.drain_events().empty());
  // Without the time step, frame's sample would match the one set_spindle just made, and the
  // repeat would be held back.
  rig.clock.Advance(1s);  // an unchanged status line repeats after 200 ms
  EXPECT_FALSE(controls.frame(rig.now()));
  EXPECT_FALSE(rig.machine.drain_events().empty());
}

TEST(NanoMachineControls, MdiDuringAJobIsRefused) {
  MachineRig rig;
  NanoMachineControls controls(rig.machine);
  rig.ConnectIn("Run");
  // In Run, MDI is refused, and the availability flag agrees with the controller rule.
  EXPECT_FALSE(controls.mdi("G0 X1", rig.now()));
  EXPECT_EQ(controls.availability().mdi, rig.controller().CanSendMDICommand());
}

TEST(NanoMachineControls, PauseDuringAToolChangeWaitFailsTheToolChange) {
  MachineRig rig;
  NanoMachineControls controls(rig.machine);
  rig.ConnectIn();
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    // Queued directly under the state mutex, so start has a program without loading a file.
    rig.s().queue.Append("G0 X1");
  }
  ASSERT_TRUE(controls.start(rig.now()));
  rig.Feed("<Run|MPos:0.000,0.000,0.000|FS:0,0>\n");
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().tool_change.state = 4;  // the cycle runs
  }
  rig.machine.drain_events();
  rig.clock.Advance(1s);
  ASSERT_TRUE(controls.availability().pause);
  // Pause is refused even though the flag offers it, and the controller's tool-change state is
  // expected to move from 4 to 7.
  EXPECT_FALSE(controls.pause());
  EXPECT_EQ(rig.controller().GetToolChangeStatus().state, 7);
  EXPECT_NE(rig.machine.snapshot().job, JobState::paused);
  EXPECT_FALSE(rig.machine.drain_events().empty());  // still sampled
}

TEST(NanoMachineControls, ObserverBelongsToTheNewestFacade) {
  MachineRig rig;
  // Any call to this observer fails the test, which proves the facade replaced it.
  rig.machine.observer = [](const driver::MachineEvent&) { FAIL() << "replaced observer ran"; };
  auto first = std::make_unique<NanoMachineControls>(rig.machine);
  ASSERT_TRUE(static_cast<bool>(rig.machine.observer));
  {
    NanoMachineControls second(rig.machine);
    rig.tick();
  }
  // Destroying the newest facade clears the observer rather than giving it back to the first
  // facade.
  EXPECT_FALSE(static_cast<bool>(rig.machine.observer));
  first.reset();
  EXPECT_FALSE(static_cast<bool>(rig.machine.observer));
  rig.tick();  // events reach no observer
}

TEST(NanoMachineControls, ResultsStartReady) {
  MachineRig rig;
  NanoMachineControls controls(rig.machine);
  const auto& probe = controls.probe_result();
  EXPECT_EQ(probe.state, 0);
  EXPECT_EQ(probe.operation, "probe");
  EXPECT_EQ(probe.message, "");
  EXPECT_TRUE(probe.settings.empty());
  EXPECT_EQ(probe.completed + probe.total, 0u);
  EXPECT_EQ(controls.frame_result().operation, "frame");
  EXPECT_EQ(controls.frame_result().state, 0);
  EXPECT_EQ(controls.configuration_result().operation, "");
  // The same object comes back on every call, so a reference kept by a caller stays valid.
  EXPECT_EQ(&controls.probe_result(), &probe);
}

TEST(NanoMachineControls, ConfigurationResultMirrorsTheController) {
  MachineRig rig;
  NanoMachineControls controls(rig.machine);
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    // The controller fields are set directly. The result is expected to pass on state, message and
    // total, to show this operation number as an empty name, and to show the negative count as 0.
    rig.s().config.state = 3;
    rig.s().config.operation = 7;
    rig.s().config.message = "failed";
    rig.s().config.completed = -2;
    rig.s().config.total = 5;
  }
  const auto& result = controls.configuration_result();
  EXPECT_EQ(result.state, 3);
  EXPECT_EQ(result.operation, "");
  EXPECT_EQ(result.message, "failed");
  EXPECT_EQ(result.completed, 0u);
  EXPECT_EQ(result.total, 5u);
}

TEST(NanoMachineControls, EmptySettingsAreRefusedWithoutARefresh) {
  MachineRig rig;
  NanoMachineControls controls(rig.machine);
  rig.ConnectIn();
  EXPECT_FALSE(controls.write_configuration({}, rig.now()));
  // The empty settings are refused before any sampling, unlike set_spindle and frame, which sample
  // even when refused.
  EXPECT_TRUE(rig.machine.drain_events().empty());
}

}  // namespace
}  // namespace plintera::testing
