// Manual operations that end in a machine state the controller does not
// report, found in review; each on a scripted port one I/O step at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "controller_fixture.h"

namespace {

using plintera::testing::ControllerRig;
using Strings = std::vector<std::string>;

// A jog cancelled before the I/O loop wrote its line must not move the
// machine: a "$J=" line written after the cancel byte starts a jog that no
// cancel stops any more.
TEST(ReviewManualOperations, JogCancelledBeforeItsLineWentOutNeverStarts) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.controller.Jog(100.0f, 0.0f, 0.0f, 1000);
  rig.controller.JogCancel();
  for (int i = 0; i < 3; ++i) rig.Step();
  const Strings writes = rig.TakeWrites();
  const auto cancel = std::find(writes.begin(), writes.end(), std::string(1, '\x85'));
  ASSERT_NE(cancel, writes.end());
  const bool jog_after_cancel = std::find(cancel, writes.end(), "$J=G91 X100 F1000\n") != writes.end();
  EXPECT_FALSE(jog_after_cancel) << "the jog line was written after the jog cancel";
}

// GRBL takes a jog cancel only while it jogs, and a jog line starts when
// GRBL reads it, just before its "ok". A cancel that reaches GRBL before it
// has read the line is dropped and the whole jog runs (on the firmware:
// "$J=G91 X3 F300" with 0x85 right behind it moved 3.000 mm, 5 of 5). The
// jog line written before a cancel is cancelled again when its "ok" comes
// (0.080 mm then, 3 of 3); a refused line moved nothing, and a jog asked
// after the cancel runs.
TEST(ReviewManualOperations, AJogLineReadAfterTheCancelIsCancelledWhenItsOkComes) {
  ControllerRig rig;
  rig.ConnectIdle();
  struct Row {
    const char* name;
    std::function<void()> cancel;
    const char* reply;
  };
  const std::vector<Row> rows = {
      {"jog cancel", [&] { rig.controller.JogCancel(); }, "ok\n"},
      {"realtime 0x85", [&] { rig.controller.SendRealtimeCmd(0x85); }, "ok\n"},
      {"realtime hold", [&] { rig.controller.SendRealtimeCmd('!'); }, "ok\n"},
      {"pause", [&] { rig.controller.PauseJob(); }, "ok\n"},
      {"refused line", [&] { rig.controller.JogCancel(); }, "error:15\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rig.controller.Jog(1.0f, 0.0f, 0.0f, 600);
    rig.Step();
    ASSERT_EQ(rig.TakeWrites(), Strings{"$J=G91 X1 F600\n"});
    row.cancel();
    EXPECT_EQ(rig.TakeWrites(), Strings{"\x85"});
    rig.Feed(row.reply);
    const Strings again = std::string(row.reply) == "ok\n" ? Strings{"\x85"} : Strings{};
    EXPECT_EQ(rig.TakeWrites(), again);
    rig.Feed("<Idle|MPos:0,0,0|FS:0,0>\n");
  }
  rig.controller.Jog(1.0f, 0.0f, 0.0f, 600);
  rig.Step();
  ASSERT_EQ(rig.TakeWrites(), Strings{"$J=G91 X1 F600\n"});
  rig.Feed("ok\n");
  EXPECT_TRUE(rig.TakeWrites().empty()) << "a jog asked after the cancel was cancelled";
}

// Switching the spindle off is allowed during a capture outside a job, but
// ending the capture empties the blocking queue: the controller must not
// report the spindle off (and the switch accepted) while its "M5" never
// reaches the machine.
TEST(ReviewManualOperations, SpindleOffDuringACaptureReachesTheMachineOrIsRefused) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.s().spindle_on = true;
  ASSERT_TRUE(rig.controller.BeginCheckpoint(false));
  const bool accepted = rig.controller.SetSpindleEnabled(false, 0);
  rig.Step();
  Strings writes = rig.TakeWrites();
  rig.controller.EndCheckpoint();
  for (int i = 0; i < 3; ++i) {
    rig.Step();
    for (const auto& w : rig.TakeWrites()) writes.push_back(w);
  }
  const bool m5_written = std::find(writes.begin(), writes.end(), "M5\n") != writes.end();
  EXPECT_EQ(m5_written, accepted) << "accepted: " << accepted;
  EXPECT_EQ(rig.controller.IsSpindleEnabled(), !m5_written);
}

}  // namespace
