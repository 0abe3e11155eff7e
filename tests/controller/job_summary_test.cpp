#include <gtest/gtest.h>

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
    rig.s().queue[2].status = "Error";
    rig.s().queue[2].response = "error:9";
    rig.s().NoteLineErrorLocked(2);
  }
  auto summary = rig.controller.GetJobSummary();
  EXPECT_EQ(summary.first_error_index, 2);
  EXPECT_EQ(summary.first_error_reply, "error:9");
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().queue[1].status = "Error";
    rig.s().NoteLineErrorLocked(1);
  }
  EXPECT_EQ(rig.controller.GetJobSummary().first_error_index, 1);
}

}  // namespace
}  // namespace plintera::testing
