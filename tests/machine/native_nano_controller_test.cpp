#include "machine/native_nano_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "machine_rig.h"

namespace plintera::testing {
namespace {

using driver::JobState;
using namespace std::chrono_literals;

// Coordinates are millimetres with three decimals, as GRBL reports them: a
// report's "11.999" is read into a float and must come out as it went in,
// not as that float's nearest nine digits ("11.9989996").
TEST(StatusLine, CoordinatesHaveThreeDecimalsAsGrblWritesThem) {
  struct Case {
    float x, y, z;
    int has_tc;  // -1 none, 0 or 1
    std::string expected;
  };
  const Case cases[] = {
      {11.999f, 5.999f, 0.0f, -1,
       "<Idle|MPos:11.999,5.999,0.000|WCO:1.500,0.000,-2.250|FS:120,8000|Ov:110,50,90>"},
      {10.123f, 0.0f, -5.0f, -1,
       "<Idle|MPos:10.123,0.000,-5.000|WCO:1.500,0.000,-2.250|FS:120,8000|Ov:110,50,90>"},
      // Negative zero has no sign; a negative that rounds to zero keeps it.
      {-0.0f, 123456789.0f, -0.0004f, 1,
       "<Idle|MPos:0.000,123456792.000,-0.000|WCO:1.500,0.000,-2.250|FS:120,8000|Ov:110,50,90|TC:1>"},
      // Rounded, not cut: the floats nearest these lie just past the half.
      {0.0005f, 0.25f, -1234.5675f, 0,
       "<Idle|MPos:0.001,0.250,-1234.568|WCO:1.500,0.000,-2.250|FS:120,8000|Ov:110,50,90|TC:0>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    GrblState state;
    state.status = "Idle";
    state.mpos_x = c.x;
    state.mpos_y = c.y;
    state.mpos_z = c.z;
    state.wco_x = 1.5f;
    state.wco_y = -0.0f;
    state.wco_z = -2.25f;
    state.feed = 120;
    state.spindle = 8000;
    state.feed_override = 110;
    state.rapid_override = 50;
    state.spindle_override = 90;
    state.has_tool_change = c.has_tc >= 0;
    state.tool_change = c.has_tc == 1;
    state.lengths_known = state.wco_known = true;
    EXPECT_EQ(driver::compose_status_line(state), c.expected);
  }
}

// Only what a report gave in known units is shown: no position or feed
// before the report units are known, no work offset no report carried in
// them, and the work position a report gave while its offset is unknown.
TEST(StatusLine, ShowsOnlyWhatIsKnownInMillimetres) {
  struct Case {
    bool lengths_known;
    bool wco_known;
    std::string basis;
    std::string expected;
  };
  const Case cases[] = {
      {false, false, "MPos", "<Idle|Ov:100,100,100>"},
      {true, false, "MPos", "<Idle|MPos:5.000,6.000,7.000|FS:300,0|Ov:100,100,100>"},
      {true, false, "WPos", "<Idle|WPos:4.000,5.000,6.000|FS:300,0|Ov:100,100,100>"},
      {true, true, "WPos", "<Idle|MPos:5.000,6.000,7.000|WCO:1.000,1.000,1.000|FS:300,0|Ov:100,100,100>"},
      {false, true, "MPos", "<Idle|WCO:1.000,1.000,1.000|Ov:100,100,100>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    GrblState state;
    state.status = "Idle";
    state.position_basis = c.basis;
    state.mpos_x = 5.0f;
    state.mpos_y = 6.0f;
    state.mpos_z = 7.0f;
    state.wpos_x = 4.0f;
    state.wpos_y = 5.0f;
    state.wpos_z = 6.0f;
    state.wco_x = state.wco_y = state.wco_z = 1.0f;
    state.feed = 300;
    state.lengths_known = c.lengths_known;
    state.wco_known = c.wco_known;
    EXPECT_EQ(driver::compose_status_line(state), c.expected);
  }
}

TEST(NativeSampling, StatusReportWithoutPositionKeepsItsOffset) {
  MachineRig rig;
  rig.Connect();
  rig.Feed("<Idle|WPos:1.000,2.000,3.000|FS:0,0|WCO:4.000,5.000,6.000>\n");
  rig.tick();
  auto status = rig.machine.snapshot().status;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->position->basis, driver::CoordinateBasis::work);
  EXPECT_EQ(status->position->values, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(*status->work_offset, (std::vector<double>{4, 5, 6}));
  EXPECT_FALSE(status->tool_change.has_value());
  rig.Feed("<Idle|FS:0,0|TC:1>\n");
  rig.tick();
  status = rig.machine.snapshot().status;
  EXPECT_FALSE(status->position.has_value());
  EXPECT_EQ(*status->work_offset, (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(status->tool_change, true);
}

TEST(NativeSampling, StatusIsComposedWhileThePortIsClosed) {
  MachineRig rig;
  rig.tick();
  auto events = rig.machine.drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "status");
  EXPECT_EQ(events[0].time, rig.now());
  EXPECT_EQ(events[0].value, -1);
  EXPECT_TRUE(rig.machine.snapshot().status.has_value());
  EXPECT_EQ(rig.machine.snapshot().connection, 0);
}

TEST(NativeSampling, FirstFailedQueueLineFailsTheJobOnce) {
  MachineRig rig;
  rig.ConnectIn();
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    for (int i = 0; i < 4; ++i) rig.s().queue.Append("G0 X1");
  }
  ASSERT_TRUE(rig.machine.start_loaded_program(rig.now(), 0));
  rig.machine.drain_events();
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    for (int i : {1, 3}) {
      rig.s().queue.SetStatus(i, ProgramLines::Status::kError);
      rig.s().queue.SetResponse(i, "error:" + std::to_string(20 + i));
      rig.s().NoteLineErrorLocked(i);
    }
    rig.s().processed_lines = 2;
  }
  rig.tick();
  std::vector<std::string> faults;
  for (const auto& e : rig.machine.drain_events()) {
    if (e.kind == "fault") faults.push_back(e.text);
  }
  EXPECT_EQ(faults, (std::vector<std::string>{"error:21"}));
  EXPECT_EQ(rig.machine.snapshot().job, JobState::failed);
  EXPECT_EQ(rig.machine.snapshot().error, "error:21");
  EXPECT_EQ(rig.machine.snapshot().total, 4u);
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().processed_lines = 3;
  }
  rig.tick();
  for (const auto& e : rig.machine.drain_events()) EXPECT_NE(e.kind, "fault");
}

// GRBL answers the lines after an alarm with error:9 (locked out). When the
// alarm and that reply arrive between two log reads, the job still fails
// with the alarm, which came first on the line.
TEST(NativeSampling, AlarmBeforeTheFailedLineNamesTheFailure) {
  MachineRig rig;
  rig.ConnectIn();
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    for (const char* line : {"G1 X1 F600", "G38.2 Z-5 F100", "G1 X2 F600"}) rig.s().queue.Append(line);
  }
  ASSERT_TRUE(rig.machine.start_loaded_program(rig.now(), 0));
  rig.tick();
  rig.machine.drain_events();
  rig.Log("ALARM:5", false);
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().queue.SetStatus(2, ProgramLines::Status::kError);
    rig.s().queue.SetResponse(2, "error:9");
    rig.s().NoteLineErrorLocked(2);
    rig.s().processed_lines = 3;
  }
  rig.Log("error:9", false, 2);
  rig.tick(1ms);  // well inside the log's read interval
  std::vector<std::string> faults;
  for (const auto& e : rig.machine.drain_events()) {
    if (e.kind == "fault") faults.push_back(e.text);
  }
  EXPECT_EQ(faults, (std::vector<std::string>{"ALARM:5"}));
  EXPECT_EQ(rig.machine.snapshot().job, JobState::failed);
  EXPECT_EQ(rig.machine.snapshot().error, "ALARM:5");
}

TEST(NativeSampling, StopForgetsTheErrorAndOldFaultsKeepTheStoppedState) {
  MachineRig rig;
  rig.ConnectIn();
  rig.tick();
  rig.Log("ALARM:1", false);
  rig.machine.stop(rig.now() + 1ms);
  EXPECT_EQ(rig.machine.snapshot().job, JobState::stopped);
  EXPECT_EQ(rig.machine.snapshot().error, "");
  rig.tick();
  const auto events = rig.machine.drain_events();
  EXPECT_NE(std::find_if(events.begin(), events.end(), [](const auto& e) { return e.kind == "fault"; }),
            events.end());
  EXPECT_EQ(rig.machine.snapshot().job, JobState::stopped);
  EXPECT_EQ(rig.machine.snapshot().error, "");
}

TEST(NativeSampling, CountsAndPendingBytes) {
  MachineRig rig;
  rig.ConnectIn();
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().sent_lines = -3;
    rig.s().processed_lines = 7;
    rig.s().rx_in_flight = 12;
  }
  rig.tick();
  EXPECT_EQ(rig.machine.snapshot().sent, 0u);
  EXPECT_EQ(rig.machine.snapshot().acknowledged, 7u);
  EXPECT_EQ(rig.machine.snapshot().pending_bytes, 12u);
  EXPECT_TRUE(rig.machine.has_manual_operation());
}

}  // namespace
}  // namespace plintera::testing
