/*
 * Checks the controller's availability rules against states built by hand rather than reached
 * through real traffic. Each case starts a fresh rig, connects it or not, may feed one status
 * report, then overwrites the shared state fields under the state mutex. Answers() reads the
 * seventeen Can* rules into a string of '1' and '0' that is compared with the case's expected
 * string. A second test checks how BaseStatus cuts a status word at its first colon.
 */
#include <gtest/gtest.h>

#include <string>

#include "controller_fixture.h"

namespace {

using plintera::testing::ControllerRig;

// The defaults describe a connected Idle machine with no job, nothing loaded and nothing switched
// on, so each case names only the fields that differ through designated initializers.
struct StateCase {
  const char* name;
  bool connect = true;
  const char* status = "Idle";
  // halted is written to stream_error, and pending puts one motion line on the motion queue.
  bool job = false, paused = false, halted = false, pending = false;
  bool program = false, bounds = false, laser = false, spindle = false;
  bool checkpoint = false;
  int gate = 0;            // tool-change gate state
  bool report_tc = false;  // last report carried TC:1
  // A status report parsed before the state is set: what GRBL shows on.
  const char* report = nullptr;
  // One character per rule, in the order of Answers(): '1' allowed.
  const char* expected = "";
};

// Index i of the result is rule i in this array, the same order as the column header inside the
// test. For example, "disconnected" expects "00000000000000010": only index 15, CanLoadGCode, is
// allowed.
std::string Answers(const CncController& c) {
  const bool rules[] = {c.CanSetZero(),      c.CanZProbe(),    c.CanMachineConfiguration(),
                        c.CanStartJob(),     c.CanFrame(),     c.CanSpindleControl(),
                        c.CanLaserControl(), c.CanJog(),       c.CanSendMDICommand(),
                        c.CanHome(),         c.CanUnlock(),    c.CanJogCancel(),
                        c.CanPauseJob(),     c.CanResumeJob(), c.CanStopJob(),
                        c.CanLoadGCode(),    c.CanSoftReset()};
  std::string out;
  // Exactly one character per rule, in array order, so the expected strings must stay seventeen
  // characters long.
  for (const bool r : rules) out.push_back(r ? '1' : '0');
  return out;
}

TEST(CncControllerAvailability, RulesOverConstructedStates) {
  //                                   SetZero ZProbe Config Start Frame Spindle Laser Jog MDI
  //                                   Home Unlock JogCancel Pause Resume Stop Load SoftReset
  const StateCase setups[] = {
      {.name = "disconnected", .connect = false, .expected = "00000000000000010"},
      {.name = "disconnected with a paused job",
       .connect = false,
       .paused = true,
       .expected = "00000000000000000"},
      {.name = "connecting", .status = "Connecting", .expected = "00000000000000011"},
      {.name = "idle, nothing loaded", .expected = "11100111111000011"},
      {.name = "idle, program with bounds", .program = true, .bounds = true, .expected = "11111111111000011"},
      {.name = "idle, program without bounds", .program = true, .expected = "11110111111000011"},
      {.name = "alarm after a job alarm",
       .status = "Alarm",
       .paused = true,
       .halted = true,
       .program = true,
       .expected = "00000000011000101"},
      {.name = "alarm without job", .status = "Alarm", .expected = "00000000111000011"},
      {.name = "hold with a paused job", .status = "Hold:1", .paused = true, .expected = "00000000000001101"},
      {.name = "hold, laser on", .status = "Hold:0", .laser = true, .expected = "00000010000001101"},
      // Nothing moves, but a stop switches off what is on.
      {.name = "idle, spindle on", .spindle = true, .expected = "11100001111000111"},
      {.name = "idle, laser on", .laser = true, .expected = "11100011111000111"},
      // What GRBL reports on counts as on, whoever switched it on.
      {.name = "idle, spindle shown on",
       .report = "<Idle|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:S>",
       .expected = "11100001111000111"},
      {.name = "idle, spindle speed shown",
       .report = "<Idle|MPos:0,0,0|FS:0,1000>",
       .expected = "11100001111000111"},
      {.name = "idle, laser shown on",
       .report = "<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100|A:C>",
       .expected = "11100011111000111"},
      {.name = "idle, flood shown on",
       .report = "<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100|A:F>",
       .expected = "11100111111000111"},
      // A pause cancels a jog.
      {.name = "jogging", .status = "Jog", .expected = "00000001000110101"},
      {.name = "running job", .status = "Run", .job = true, .program = true, .expected = "00000000000010101"},
      {.name = "run without job", .status = "Run", .expected = "00000000000010101"},
      {.name = "idle with a queued line", .pending = true, .expected = "00000000000000101"},
      {.name = "tool change running",
       .job = true,
       .program = true,
       .gate = 4,
       .expected = "00000000000010101"},
      {.name = "tool change failed", .gate = 7, .expected = "00000000000000101"},
      {.name = "paused between lines", .paused = true, .program = true, .expected = "00000000011001101"},
      {.name = "paused, report TC:1", .paused = true, .report_tc = true, .expected = "00000000000000101"},
      {.name = "checkpoint active",
       .program = true,
       .bounds = true,
       .checkpoint = true,
       .expected = "00000000000000001"},
      {.name = "check mode", .status = "Check", .expected = "00000000100000011"},
      {.name = "door", .status = "Door:1", .expected = "00000000000001101"},
      {.name = "homing", .status = "Home", .expected = "00000000000000101"},
      {.name = "trailing blank is not Idle", .status = "Idle ", .expected = "00000000000000011"},
      {.name = "lower case is not Idle", .status = "idle", .expected = "00000000000000011"},
      {.name = "halted without job", .halted = true, .program = true, .expected = "00000000011000111"},
      {.name = "halted in hold", .status = "Hold:0", .halted = true, .expected = "00000000000000101"},
  };
  // A new rig per case keeps queues, flags and parsed reports from one case out of the next.
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.name);
    ControllerRig rig;
    if (setup.connect) rig.ConnectIdle();
    // The report is parsed before the state block, so status and the TC fields written below
    // override what it set. Only the rest of what it parsed, such as the A: accessories or the FS
    // spindle speed, can change the answers.
    if (setup.report) rig.Feed(std::string(setup.report) + "\n");
    auto& s = rig.s();
    {
      // Every field below is written while holding state_mutex.
      std::lock_guard<std::mutex> lock(s.state_mutex);
      // Status is compared as given: "Idle " and "idle" are not treated as Idle, as the last cases
      // show.
      s.state.status = setup.status;
      s.job_running = setup.job;
      s.job_paused = setup.paused;
      s.stream_error = setup.halted;
      if (setup.pending) s.motion_queue.push_back("G0 X1\n");
      if (setup.program) {
        // Three empty lines make the queue non-empty, and that counts as a loaded program. Their
        // content does not matter here.
        for (int i = 0; i < 3; ++i) s.queue.Append("");
      }
      // With a program, whether bounds are known decides CanFrame: the "with bounds" and "without
      // bounds" cases differ only at index 4.
      s.has_bounds = setup.bounds;
      s.laser_on = setup.laser;
      s.spindle_on = setup.spindle;
      s.checkpoint.active = setup.checkpoint;
      s.tool_change.state = setup.gate;
      // Both fields are set so the state reads as if the last report carried TC:1.
      s.state.has_tool_change = setup.report_tc;
      s.state.tool_change = setup.report_tc;
    }
    EXPECT_EQ(Answers(rig.controller), setup.expected);
  }
}

// BaseStatus keeps the text before the first colon and ignores anything after it. A status with no
// colon, or an empty one, comes back unchanged.
TEST(CncControllerAvailability, BaseStatusStopsAtTheFirstColon) {
  EXPECT_EQ(CncController::Impl::BaseStatus("Hold:0"), "Hold");
  EXPECT_EQ(CncController::Impl::BaseStatus("Door:1:x"), "Door");
  EXPECT_EQ(CncController::Impl::BaseStatus("Idle"), "Idle");
  EXPECT_EQ(CncController::Impl::BaseStatus(""), "");
}

}  // namespace
