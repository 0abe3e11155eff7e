// Reply pairing across a lost link: a line in flight when the link went away
// is never answered, so the first reply on the new link names the new line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine_rig.h"

namespace plintera::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Acks(const std::vector<driver::MachineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == "ack" || e.kind == "error-reply") out.push_back(e.text);
  }
  return out;
}

TEST(ReplyPairing, LineInFlightWhenTheLinkWasLostIsForgotten) {
  MachineRig rig;
  rig.ConnectIn();
  rig.tick();
  rig.controller().SendMDICommand("G0 X1");
  rig.controller().RunIoStepForTest();  // writes "G0 X1"; its reply never comes
  rig.tick();
  rig.port->DropLink("read failed");
  rig.controller().RunIoStepForTest();
  ASSERT_FALSE(rig.controller().IsConnected());
  rig.tick(1ms);
  rig.machine.drain_events();

  // The machine kept its state over the reconnect: no start-up banner.
  rig.ConnectIn();
  rig.tick(1ms);
  rig.controller().SendMDICommand("G0 X2");
  rig.controller().RunIoStepForTest();
  rig.Feed("ok\n");
  rig.tick();
  EXPECT_EQ(Acks(rig.machine.drain_events()), std::vector<std::string>{"ok -> G0 X2"});
}

}  // namespace
}  // namespace plintera::testing
