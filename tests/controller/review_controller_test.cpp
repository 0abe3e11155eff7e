// Streaming faults found in review, each on a scripted port one I/O step at a
// time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller_fixture.h"

namespace {

using plintera::testing::ControllerRig;
using Strings = std::vector<std::string>;

// A blocking line waits for the job to end while the job's lines wait for
// the blocking queue to empty: switching the spindle off mid-job must not
// queue one, or the stream stops for good (and an "M5" sent between program
// lines would cut on with the spindle stopped). Held, the job takes the
// spindle stop in its hold instead, which the resume undoes.
TEST(ReviewStreaming, SpindleOffDuringAJobNeitherStallsNorEntersTheProgram) {
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    ControllerRig rig;
    rig.ConnectIdle();
    rig.s().spindle_on = true;
    // One line fills most of the window: the others wait for its "ok".
    const Strings program{"G1 X1 (" + std::string(92, '1') + ")", "G1 X2 (" + std::string(92, '2') + ")",
                          "G1 X3 (" + std::string(92, '3') + ")"};
    rig.StartJob(program);
    rig.Step();
    ASSERT_EQ(rig.TakeWrites(), Strings{program[0] + "\n"});
    if (paused) rig.controller.PauseJob();

    EXPECT_EQ(rig.controller.SetSpindleEnabled(false, 0), paused);
    EXPECT_TRUE(rig.controller.IsSpindleEnabled());
    EXPECT_TRUE(rig.s().blocking_queue.empty());
    if (!paused) {
      EXPECT_EQ(rig.LastLog(),
                "<< Spindle control skipped: machine must be connected and idle, with laser off and clear "
                "command buffers.");
    }
    if (paused) {
      rig.Feed("<Hold:0|MPos:1.000,0.000,0.000|FS:0,0>\n");
      rig.controller.ResumeJob();
      // GRBL may answer the request right behind the resume with the state
      // before it.
      rig.Ask();
      rig.Feed("<Hold:0|MPos:1.000,0.000,0.000|FS:0,0>\n");
      rig.Feed("<Run|MPos:1.000,0.000,0.000|FS:100,0>\n");
      rig.TakeWrites();
    }
    // The hold's check asks for reports of its own meanwhile.
    const auto lines = [&rig] {
      Strings written = rig.TakeWrites();
      std::erase(written, "?");
      return written;
    };
    for (std::size_t i = 1; i < program.size(); ++i) {
      rig.Feed("ok\n");
      EXPECT_EQ(lines(), Strings{program[i] + "\n"});
    }
    rig.Feed("ok\n");
    // A report asked for after the last reply ends the job (the check's own
    // request may be the one in flight).
    for (int asks = 0; asks < 3 && !rig.s().job_completed; ++asks) {
      rig.Ask();
      rig.Feed("<Idle|MPos:3.000,0.000,0.000|FS:0,0>\n");
    }
    EXPECT_TRUE(rig.s().job_completed);
    EXPECT_TRUE(lines().empty());
  }
}

}  // namespace
