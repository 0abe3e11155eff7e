// A stop between two lines of an operation: a reset the driver writes or a
// restart of the firmware. The device receives no further line of the
// operation, the operation reports that it failed, and a job start asked for
// before the stop is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_device_rig.h"
#include "program_files.h"

namespace plintera::testing {
namespace {

using namespace std::chrono_literals;

enum class Stop { kSoftReset, kFirmwareRestart };

const char* name_of(Stop stop) {
  return stop == Stop::kSoftReset ? "soft reset" : "firmware restart";
}

class OperationStopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(rig_.ConnectIdle()); }

  std::vector<std::size_t> ResetLines() const {
    std::vector<std::size_t> lines;
    for (const auto& byte : rig_.fake.realtime()) {
      if (byte.byte == 0x18) lines.push_back(byte.line);
    }
    return lines;
  }

  // Stops the machine while the lines from `first` on wait for their
  // answers; returns the number of lines the device had received before the
  // stop. Returns once the controller has taken the stop in.
  std::size_t StopMachine(Stop stop, std::size_t first) {
    const std::uint64_t before = rig_.controller.GetStopGeneration();
    std::size_t received = 0;
    if (stop == Stop::kSoftReset) {
      const std::size_t resets = ResetLines().size();
      rig_.controller.SoftReset();
      EXPECT_TRUE(WaitFor([&] { return ResetLines().size() > resets; }));
      received = ResetLines().empty() ? 0 : ResetLines().back();
    } else {
      // Bytes the driver wrote before the restart are still on their way: the
      // device takes them before it restarts, so the restart follows every
      // line the controller counts as sent.
      EXPECT_TRUE(WaitFor([&] {
        int bytes = 0;
        for (const std::string& line : rig_.fake.lines_since(first))
          bytes += static_cast<int>(line.size()) + 1;
        return bytes == rig_.controller.GetRxBufferFill();
      }));
      received = rig_.fake.lines().size();
      rig_.fake.reset();
    }
    EXPECT_TRUE(WaitFor([&] { return rig_.controller.GetStopGeneration() > before; }));
    return received;
  }

  // Waits until the machine reports again with nothing in flight, then
  // returns the lines the device received from `first` on.
  std::vector<std::string> LinesAfter(std::size_t first) {
    EXPECT_TRUE(WaitFor([&] {
      const std::string status = rig_.controller.GetState().status;
      return (status == "Idle" || status.rfind("Alarm", 0) == 0) && rig_.controller.GetRxBufferFill() == 0 &&
             !rig_.controller.StartupQueryPending();
    }));
    return rig_.fake.lines_since(first);
  }

  FakeDeviceRig rig_;
  ProgramFiles files_;
};

// Each operation is held at its first line (the device answers nothing), the
// stop comes, and the device answers again.
TEST_F(OperationStopTest, NoLineOfAnOperationFollowsAStop) {
  struct Case {
    const char* name;
    std::function<void(CncController&, ProgramFiles&)> prepare;  // before the device holds its answers
    std::function<void(CncController&)> begin;
    std::function<bool(CncController&)> failed;
  };
  const auto nothing = [](CncController&, ProgramFiles&) {};
  const Case cases[] = {
      {"probe", nothing, [](CncController& c) { c.ZProbe(1.5f, 10.0f); },
       [](CncController& c) { return c.GetZProbeResult().state == 3; }},
      {"frame",
       [](CncController& c, ProgramFiles& files) {
         c.LoadGCode(files.Write("frame.nc", "G0 X1 Y1\nG1 X5 Y4 F300\n"));
         ASSERT_TRUE(WaitFor([&] { return c.CanFrame(); }));
       },
       [](CncController& c) { ASSERT_TRUE(c.Frame()); },
       [](CncController& c) { return c.GetFrameResult() == 3; }},
      {"configuration write", nothing,
       [](CncController& c) {
         c.WriteMachineConfiguration({{110, "500"}, {111, "500"}, {112, "400"}});
       },
       [](CncController& c) { return c.GetMachineConfigurationResult().state == 3; }},
      {"job start behind the laser-off line",
       [](CncController& c, ProgramFiles& files) {
         c.LoadGCode(files.Write("job.nc", "G1 X1 F300\nG1 X2\nG1 X3\n"));
         // The start finds the laser on: it waits for the reply to its "M5".
         c.SetLaserEnabled(true, 10);
         ASSERT_TRUE(WaitFor([&] { return c.IsLaserEnabled() && c.CanStartJob(); }));
       },
       [](CncController& c) { c.StartJob(); }, [](CncController& c) { return c.GetSentLines() == 0; }},
  };
  for (const Case& c : cases) {
    for (const Stop stop : {Stop::kSoftReset, Stop::kFirmwareRestart}) {
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(stop));
      ASSERT_NO_FATAL_FAILURE(c.prepare(rig_.controller, files_));
      ASSERT_TRUE(WaitFor([&] { return rig_.controller.GetRxBufferFill() == 0; }));
      const std::size_t before = rig_.fake.lines().size();
      rig_.fake.hold_answers(true);
      ASSERT_NO_FATAL_FAILURE(c.begin(rig_.controller));
      ASSERT_TRUE(rig_.fake.wait_for_lines(before + 1, 10s));
      const std::string first = rig_.fake.lines()[before];
      const std::size_t stopped_at = StopMachine(stop, before);
      rig_.fake.hold_answers(false);
      EXPECT_GE(stopped_at, before + 1);
      for (const std::string& line : LinesAfter(stopped_at)) {
        EXPECT_TRUE(line == "$I" || line == "$$" || line.rfind("$N", 0) == 0) << first << " then " << line;
      }
      EXPECT_TRUE(c.failed(rig_.controller));
      if (rig_.controller.GetState().status.rfind("Alarm", 0) == 0) rig_.controller.Unlock();
      ASSERT_TRUE(WaitFor([&] { return rig_.controller.GetState().status == "Idle"; }));
      ASSERT_TRUE(WaitFor([&] { return rig_.controller.GetRxBufferFill() == 0; }));
    }
  }
  EXPECT_EQ(rig_.fake.violations(), std::vector<std::string>{});
}

// A start that an operation asks for after a step of its own (the program
// loaded, the machine brought back to the cut) names the stop count it
// began under: a reset or a restart in between refuses the start.
TEST_F(OperationStopTest, AJobStartAskedForBeforeAStopIsRefused) {
  rig_.controller.LoadGCode(files_.Write("job.nc", "G1 X1 F300\nG1 X2\n"));
  for (const Stop stop : {Stop::kSoftReset, Stop::kFirmwareRestart}) {
    SCOPED_TRACE(name_of(stop));
    const std::uint64_t begun_under = rig_.controller.GetStopGeneration();
    const std::size_t stopped_at = StopMachine(stop, rig_.fake.lines().size());
    ASSERT_TRUE(WaitFor([&] { return rig_.controller.CanStartJob(); }));
    const std::uint64_t log_mark = rig_.controller.GetLastLogSequence();
    rig_.controller.StartJob(begun_under);
    EXPECT_FALSE(rig_.controller.StartJobAtLine(1, begun_under));
    EXPECT_EQ(LinesAfter(stopped_at), std::vector<std::string>{});
    bool refused = false;
    for (const auto& entry : rig_.controller.GetLogEntries()) {
      refused |= entry.sequence > log_mark &&
                 entry.text.find(
                     "Cannot start: the machine was reset or restarted after the start was asked "
                     "for.") != std::string::npos;
    }
    EXPECT_TRUE(refused);
  }
  // Asked for under the current count, the start goes ahead.
  rig_.controller.StartJob(rig_.controller.GetStopGeneration());
  EXPECT_TRUE(rig_.fake.wait_for_line("G1 X2", 10s));
}

// The checkpoint mode begun before a stop writes no further line of its
// operation after it (a raise, a move back to the cut), whatever its
// caller's own steps still try; a mode begun after the stop writes again.
TEST_F(OperationStopTest, ACheckpointModeBegunBeforeAStopSendsNothingAfterIt) {
  for (const Stop stop : {Stop::kSoftReset, Stop::kFirmwareRestart}) {
    SCOPED_TRACE(name_of(stop));
    LinesAfter(0);  // at rest, nothing in flight
    ASSERT_TRUE(rig_.controller.BeginCheckpoint(false));
    const std::size_t stopped_at = StopMachine(stop, rig_.fake.lines().size());
    ASSERT_TRUE(WaitFor([&] { return rig_.controller.GetRxBufferFill() == 0; }));
    EXPECT_FALSE(rig_.controller.SendCheckpointCommand("G0 Z5"));
    EXPECT_TRUE(rig_.controller.GetCheckpointChannel().stopped);
    for (const std::string& line : LinesAfter(stopped_at)) EXPECT_NE(line, "G0 Z5");
    rig_.controller.EndCheckpoint();
  }
  LinesAfter(0);
  ASSERT_TRUE(rig_.controller.BeginCheckpoint(false));
  EXPECT_TRUE(rig_.controller.SendCheckpointCommand("G0 Z5"));
  EXPECT_TRUE(rig_.fake.wait_for_line("G0 Z5", 10s));
  rig_.controller.EndCheckpoint();
}

}  // namespace
}  // namespace plintera::testing
