// Manual operations that end in a machine state the controller does not
// report, found in review; each on a scripted port one I/O step at a time.
#include <gtest/gtest.h>

#include <algorithm>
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
