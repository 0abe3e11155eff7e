// Jobs and the checkpoint capture channel end to end: the controller with
// its I/O thread against the fake GRBL device, which checks the 127-byte
// window on every byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "fake_device_rig.h"
#include "program_files.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::ProgramFiles;
using plintera::testing::WaitFor;
using Strings = std::vector<std::string>;

// Ranks a status so the loop can check that a line only moves forward: Pending 0, Sent 1,
// Processed 2; "Error" or anything else gets 99, which fails the ASSERT_LE(now, 2) check.
int Rank(const std::string& status) {
  if (status == "Pending") return 0;
  if (status == "Sent") return 1;
  if (status == "Processed") return 2;
  return 99;  // "Error" or anything unexpected
}

// Straight moves and arcs of 10 to 25 bytes. Each arc is a half circle from
// where the line before it ended, as GRBL refuses an arc whose end is off
// its circle (error:33).
Strings MixedProgram(int lines) {
  Strings program{"G21 G90 G17", "G1 F3000"};
  // The two setup lines count toward the total, so the loop only adds moves until the program
  // holds the requested number of lines. At i = 4 the arc is "G2 X5 Y3 I1 J0": it starts where "G1
  // X3 Y3" ended, so its centre is X4 Y3 and X5 Y3 lies on its radius-1 circle.
  for (int i = 0; static_cast<int>(program.size()) < lines; ++i) {
    if (i % 5 == 4) {
      program.push_back((i % 2 == 0 ? "G2 X" : "G3 X") + std::to_string((i - 1) % 40 + 2) + " Y" +
                        std::to_string((i - 1) % 17) + " I1 J0");
    } else {
      program.push_back("G1 X" + std::to_string(i % 40) + " Y" + std::to_string(i % 17));
    }
  }
  return program;
}

TEST(JobsFakeGrbl, FullJobStatusesCompletionAndRemainingTime) {
  FakeGrbl::Options options;
  options.strict_gcode = false;
  // A 1 ms move time keeps 300 lines well inside the 30 s deadline.
  options.move_time = 1ms;
  FakeDeviceRig rig(options);
  ProgramFiles files;
  const Strings program = MixedProgram(300);
  rig.controller.LoadGCode(files.Write("job.nc", ProgramFiles::Join(program)));
  ASSERT_EQ(rig.controller.GetQueue().size(), program.size());
  // Taken before anything runs, this is the starting value that the remaining time may only fall
  // from.
  const double total = rig.controller.GetEstimatedRemainingSeconds();
  ASSERT_GT(total, 0.0);
  rig.ConnectIdle();
  rig.controller.StartJob();

  // Holds the highest status each line has reached so far; 0 means Pending.
  std::vector<int> rank(program.size(), 0);
  double last_remaining = total;
  int completions = 0;
  double seconds = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Stays at max until the first completion. The loop then ends at that time or at the deadline,
  // whichever comes first.
  auto settle_until = std::chrono::steady_clock::time_point::max();
  while (std::chrono::steady_clock::now() < std::min(deadline, settle_until)) {
    const auto queue = rig.controller.GetQueue();
    ASSERT_EQ(queue.size(), program.size());
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const int now = Rank(queue[i].status);
      ASSERT_LE(now, 2) << "line " << i << " " << queue[i].response;
      ASSERT_GE(now, rank[i]) << "line " << i << " went back";
      rank[i] = now;
    }
    const double remaining = rig.controller.GetEstimatedRemainingSeconds();
    ASSERT_GE(remaining, 0.0);
    // The remaining time never rises between polls; 1e-9 allows for floating-point rounding.
    ASSERT_LE(remaining, last_remaining + 1e-9);
    last_remaining = remaining;
    // completions is only incremented when a completion is consumed, and only the first one sets
    // the settle window.
    if (rig.controller.ConsumeJobCompletion(seconds) && ++completions == 1) {
      settle_until = std::chrono::steady_clock::now() + 300ms;  // a second completion would show here
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(completions, 1);
  EXPECT_GT(seconds, 0.0);
  for (std::size_t i = 0; i < rank.size(); ++i) EXPECT_EQ(rank[i], 2) << "line " << i;
  EXPECT_EQ(rig.controller.GetProcessedLines(), static_cast<int>(program.size()));
  EXPECT_EQ(rig.controller.GetEstimatedRemainingSeconds(), 0.0);
  EXPECT_TRUE(rig.fake.violations().empty());
  EXPECT_LE(rig.fake.max_in_flight(), 127u);
  // Every program line arrived unchanged and in order.
  const auto lines = rig.fake.lines();
  // The fake also records lines sent before the job, so the program is compared with the tail of
  // what it received.
  ASSERT_GE(lines.size(), program.size());
  for (std::size_t i = 0; i < program.size(); ++i)
    ASSERT_EQ(lines[lines.size() - program.size() + i], program[i]) << "line " << i;
}

TEST(JobsFakeGrbl, StopJobWritesSoftResetMidJob) {
  FakeGrbl::Options options;
  options.move_time = 20ms;
  FakeDeviceRig rig(options);
  ProgramFiles files;
  rig.controller.LoadGCode(files.Write("job.nc", ProgramFiles::Join(MixedProgram(200))));
  rig.ConnectIdle();
  rig.controller.StartJob();
  ASSERT_TRUE(rig.fake.wait_for_state("Run", 5s));
  rig.controller.StopJob();
  // 0x18 is the Ctrl+X soft-reset byte, matching the ">> Ctrl+X" log entry checked below.
  ASSERT_TRUE(rig.fake.wait_for_realtime(0x18, 5s));
  // The fake answers the reset with this banner, so the controller has read the reply before the
  // state is checked.
  ASSERT_TRUE(WaitFor([&] { return rig.Logged("<< Grbl 1.1h ['$' for help]"); }));
  EXPECT_TRUE(rig.Logged(">> Ctrl+X"));
  // Locked reads the controller's internal state under its lock; stopping must clear both the
  // running flag and the error flag.
  EXPECT_FALSE(rig.Locked<bool>([](CncController::Impl& i) { return i.job_running || i.stream_error; }));
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
  EXPECT_TRUE(rig.fake.violations().empty());
}

TEST(JobsFakeGrbl, CheckpointCaptureMidJobAndCommands) {
  FakeGrbl::Options options;
  options.move_time = 5ms;
  FakeDeviceRig rig(options);
  rig.fake.script_checkpoint("$RCP=SAVE", {"[RCP:OK]", "[MSG:saved]"});
  // Scripted with no replies, so the command below gets no answer at all.
  rig.fake.script_checkpoint("$RCP=HANG", {}, "");
  ProgramFiles files;
  rig.controller.LoadGCode(files.Write("job.nc", ProgramFiles::Join(MixedProgram(400))));
  rig.ConnectIdle();
  rig.controller.StartJob();
  // Waiting for more than 20 processed lines makes sure the capture starts in the middle of the
  // job.
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetProcessedLines() > 20; }));
  ASSERT_TRUE(rig.controller.BeginCheckpoint(true));
  ASSERT_TRUE(WaitFor([&] {
    const CheckpointChannel c = rig.controller.GetCheckpointChannel();
    // The capture is ready once no line is awaiting an answer, at least one status has arrived,
    // and the latest status starts with "<Idle".
    return c.nothing_in_flight && c.status_sequence > 0 && c.last_status.rfind("<Idle", 0) == 0;
  }));
  const std::size_t received = rig.fake.lines().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.fake.lines().size(), received);  // no program line while the capture holds
  CheckpointChannel channel = rig.controller.GetCheckpointChannel();
  // Equal counts show that every line sent before the capture was answered; fewer than 400 shows
  // the job stopped part-way through.
  EXPECT_EQ(channel.sent_lines, channel.processed_lines);
  EXPECT_LT(channel.sent_lines, 400);
  EXPECT_FALSE(channel.interrupted);
  ASSERT_GE(channel.statuses.size(), 2u);
  // Each sequence number is one more than the last, so no status report was lost.
  for (std::size_t i = 1; i < channel.statuses.size(); ++i)
    EXPECT_EQ(channel.statuses[i].sequence, channel.statuses[i - 1].sequence + 1);

  ASSERT_TRUE(rig.controller.SendCheckpointCommand("$RCP=SAVE"));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetCheckpointChannel().command_finished; }));
  channel = rig.controller.GetCheckpointChannel();
  // The firmware's closing "ok" is stored after the scripted replies.
  EXPECT_EQ(channel.replies, (Strings{"[RCP:OK]", "[MSG:saved]", "ok"}));
  EXPECT_FALSE(channel.command_failed);

  ASSERT_TRUE(rig.controller.SendCheckpointCommand("$RCP*"));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetCheckpointChannel().command_finished; }));
  channel = rig.controller.GetCheckpointChannel();
  ASSERT_EQ(channel.replies.size(), 2u);
  EXPECT_EQ(channel.replies[0].rfind("[RCP:WPOS:", 0), 0u) << channel.replies[0];

  ASSERT_TRUE(rig.controller.SendCheckpointCommand("$RCP=NOPE"));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetCheckpointChannel().command_finished; }));
  // A command the fake has no script for gets only "error:3", and the command is marked as failed.
  EXPECT_EQ(rig.controller.GetCheckpointChannel().replies, Strings{"error:3"});
  EXPECT_TRUE(rig.controller.GetCheckpointChannel().command_failed);

  // A firmware that stays silent: the command never finishes.
  ASSERT_TRUE(rig.controller.SendCheckpointCommand("$RCP=HANG"));
  ASSERT_TRUE(rig.fake.wait_for_line("$RCP=HANG", 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(rig.controller.GetCheckpointChannel().command_finished);
  // A second command is refused while the first one is still waiting for its answer.
  EXPECT_FALSE(rig.controller.SendCheckpointCommand("$RCP*"));

  rig.controller.EndCheckpoint();
  // Ending the capture does not restart the job.
  EXPECT_FALSE(rig.Locked<bool>([](CncController::Impl& i) { return i.job_running; }));
  const auto queue = rig.controller.GetQueue();
  // channel comes from the snapshot above, where sent equalled processed, so this index is the
  // first line never sent, and it is still Pending.
  EXPECT_EQ(queue[static_cast<std::size_t>(channel.sent_lines)].status, "Pending");
  EXPECT_TRUE(rig.fake.violations().empty());
}

}  // namespace
