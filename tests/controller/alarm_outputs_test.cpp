// What an alarm leaves switched on, against the fake device: the controller's
// spindle and laser flags (what the page shows) must follow the outputs the
// firmware really keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "fake_device_rig.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::WaitFor;

enum class Output { kSpindle, kLaser };

struct AlarmCase {
  const char* name;
  int code;
  // A failed probe raises its alarm itself; the others come as the firmware
  // raises them (limits, a homing cycle, a reset in motion).
  bool probe;
  bool outputs_kept;
};

const AlarmCase kAlarms[] = {
    {"hard limit", 1, false, false},           {"soft limit", 2, false, false},
    {"abort during a cycle", 3, false, false}, {"probe closed before its move", 4, true, true},
    {"probe found nothing", 5, true, true},    {"homing pull-off", 8, false, false},
    {"homing approach", 9, false, false},
};

std::string Accessories(const std::string& report) {
  const std::size_t at = report.find("|A:");
  if (at == std::string::npos) return "";
  return report.substr(at + 3, report.find_first_of("|>", at + 3) - at - 3);
}

TEST(AlarmOutputs, FlagsFollowWhatTheAlarmLeavesOn) {
  for (const Output output : {Output::kSpindle, Output::kLaser}) {
    for (const AlarmCase& c : kAlarms) {
      const bool spindle = output == Output::kSpindle;
      SCOPED_TRACE(std::string(c.name) + (spindle ? ", spindle" : ", laser"));
      FakeGrbl::Options options;
      options.ov_every = 1;  // every report shows the accessories
      FakeDeviceRig rig(options);
      rig.ConnectIdle();
      if (spindle) {
        ASSERT_TRUE(rig.controller.SetSpindleEnabled(true, 1000));
      } else {
        rig.controller.SetLaserEnabled(true, 500);
      }
      ASSERT_TRUE(WaitFor([&] {
        return (spindle ? rig.controller.IsSpindleEnabled() : rig.controller.IsLaserEnabled()) &&
               rig.controller.GetRxBufferFill() == 0 && rig.controller.CanSendMDICommand();
      }));
      rig.controller.SendMDICommand("M8");
      ASSERT_TRUE(rig.fake.wait_for_line("M8", 5s));
      const std::string on = spindle ? "SF" : "CF";
      ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().accessories == on; }));

      if (c.probe) {
        rig.fake.set_probe(c.code == 4 ? FakeGrbl::ProbeOutcome::kAlreadyTriggered
                                       : FakeGrbl::ProbeOutcome::kNoContact);
        rig.controller.ZProbe(15.0f, 20.0f);
      } else {
        rig.fake.trigger_alarm(c.code);
      }
      const std::string alarm = "<< ALARM:" + std::to_string(c.code);
      ASSERT_TRUE(WaitFor([&] { return rig.Logged(alarm); }));

      // The device's outputs, and the controller's reading of them.
      const std::string left_on = c.outputs_kept ? on : "";
      EXPECT_EQ(Accessories(rig.fake.status_report()), left_on) << rig.fake.status_report();
      const std::size_t seen = rig.fake.status_reports();
      ASSERT_TRUE(rig.fake.wait_for([&](const FakeGrbl& f) { return f.status_reports() > seen + 1; }, 30s));
      // The controller reads what it is judged by: every report the device
      // answered so far, the two after the alarm among them.
      const std::uint64_t answered = rig.fake.status_reports();
      ASSERT_TRUE(WaitFor([&] { return rig.controller.GetStatusReportCount() >= answered; }));
      EXPECT_EQ(rig.controller.GetState().accessories, left_on);
      EXPECT_EQ(rig.controller.GetState().status, "Alarm");
      EXPECT_EQ(rig.controller.IsSpindleEnabled(), spindle && c.outputs_kept);
      EXPECT_EQ(rig.controller.IsLaserEnabled(), !spindle && c.outputs_kept);
      if (!c.outputs_kept) continue;

      // GRBL refuses M5 in the alarm: switching the spindle off by a line is
      // refused and the flag keeps telling the truth. The stop resets the
      // firmware, which switches everything off.
      EXPECT_FALSE(rig.controller.SetSpindleEnabled(false, 0));
      EXPECT_EQ(rig.controller.IsSpindleEnabled(), spindle);
      ASSERT_TRUE(rig.controller.CanStopJob());
      rig.controller.StopJob();
      ASSERT_TRUE(rig.fake.wait_for_realtime(0x18, 5s));
      EXPECT_EQ(Accessories(rig.fake.status_report()), "");
      EXPECT_FALSE(rig.controller.IsSpindleEnabled());
      EXPECT_FALSE(rig.controller.IsLaserEnabled());
      EXPECT_EQ(rig.Count("M5"), 0u);
    }
  }
}

}  // namespace
