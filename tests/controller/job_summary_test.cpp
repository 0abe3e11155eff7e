#include <gtest/gtest.h>

#include <chrono>

#include "controller/controller_fixture.h"

namespace plintera::testing {
namespace {

TEST(CncControllerJobSummary, FollowsTheQueueWithoutCopyingIt) {
  ControllerRig rig;
  rig.ConnectIdle();
  auto summary = rig.controller.GetJobSummary();
  EXPECT_EQ(summary.queue_size, 0u);
  EXPECT_EQ(summary.first_error_index, -1);

  rig.StartJob({"G0 X1", "G1 X1 F0", "G0 X3", "G1 X2 F0"});
  rig.Step();
  rig.Feed("ok\nerror:22\n");
  summary = rig.controller.GetJobSummary();
  EXPECT_EQ(summary.queue_size, 4u);
  EXPECT_EQ(summary.sent_lines, rig.controller.GetSentLines());
  EXPECT_EQ(summary.processed_lines, 2);
  EXPECT_EQ(summary.first_error_index, 1);
  EXPECT_EQ(summary.first_error_reply, "error:22");
}

TEST(CncControllerJobSummary, UnsendableLineCounts) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G0 X1", "G1 X" + std::string(140, '1')});
  rig.Step();
  rig.Feed("ok\n");
  rig.Step();
  const auto summary = rig.controller.GetJobSummary();
  EXPECT_EQ(summary.first_error_index, 1);
  EXPECT_EQ(summary.first_error_reply, rig.controller.GetQueue()[1].response);
  EXPECT_FALSE(summary.first_error_reply.empty());
}

TEST(CncControllerJobSummary, StaleMarkAfterRestartIsRescanned) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G0 X1", "G1 X1 F0", "G0 X3"});
  rig.Step();
  rig.Feed("ok\nerror:22\n");
  ASSERT_EQ(rig.controller.GetJobSummary().first_error_index, 1);

  // A new run resets every status: the old failure no longer counts.
  rig.StartJob({"G0 X1", "G1 X1 F0", "G0 X3"});
  EXPECT_EQ(rig.controller.GetJobSummary().first_error_index, -1);

  // A failure marked while the remembered index is stale is still found, and
  // an earlier line failing later takes over.
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().first_error_hint = 0;  // as if line 0 failed in an earlier run
    rig.s().queue.SetStatus(2, ProgramLines::Status::kError);
    rig.s().queue.SetResponse(2, "error:9");
    rig.s().NoteLineErrorLocked(2);
  }
  auto summary = rig.controller.GetJobSummary();
  EXPECT_EQ(summary.first_error_index, 2);
  EXPECT_EQ(summary.first_error_reply, "error:9");
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().queue.SetStatus(1, ProgramLines::Status::kError);
    rig.s().NoteLineErrorLocked(1);
  }
  EXPECT_EQ(rig.controller.GetJobSummary().first_error_index, 1);
}

// A tool change that fails after its line went out (here: a feed hold while
// the machine changes tools) marks that line "Error"; the summary must name
// it, or the machine layer never learns why the job stopped.
TEST(CncControllerJobSummary, FailedToolChangeLineCounts) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G0 X1", "$KNIFE_REPL=#2", "G0 X2"});
  rig.Step();
  rig.Feed("ok\n");
  // Three still Idle reports over more than 600 ms let the tool-change line out.
  for (int i = 0; i < 3; ++i) {
    rig.clock.Advance(std::chrono::milliseconds(300));
    rig.Feed("<Idle|MPos:0.000,0.000,0.000|FS:0,0|TC:0>\n");
  }
  ASSERT_EQ(rig.controller.GetToolChangeStatus().state, 3);
  ASSERT_EQ(rig.controller.GetJobSummary().first_error_index, -1);

  rig.controller.PauseJob();
  ASSERT_EQ(rig.controller.GetQueue()[1].status, "Error");
  const auto summary = rig.controller.GetJobSummary();
  EXPECT_EQ(summary.first_error_index, 1);
  EXPECT_EQ(summary.first_error_reply, "Tool change was interrupted by feed hold");
}

}  // namespace
}  // namespace plintera::testing
