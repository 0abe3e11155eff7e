// GRBL serves a status request before a feed hold it takes in the same
// pass, so the report of a request written before the "!" (or right behind
// it) still shows Idle while GRBL holds at rest, where it reads no line
// until a cycle start. Each off switch and stop that decides on the view in
// that window acts with what GRBL takes in its hold, and the output goes off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "fake_device_rig.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::WaitFor;

std::size_t Count(const FakeGrbl& fake, unsigned char byte) {
  return plintera::testing::RealtimeCount(fake, byte);
}

bool SpindleOn(const FakeGrbl& fake) {
  return fake.accessories().find_first_of("SC") != std::string::npos;
}

bool FloodOn(const FakeGrbl& fake) {
  return fake.accessories().find('F') != std::string::npos;
}

void Type(FakeDeviceRig& rig, const std::string& line) {
  ASSERT_TRUE(WaitFor([&] { return rig.controller.CanSendMDICommand(); })) << line;
  rig.controller.SendMDICommand(line);
  ASSERT_TRUE(rig.fake.wait_for_line(line, 10s));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetRxBufferFill() == 0; }));
}

// Who writes the hold: the page, or the driver on a job line GRBL refused
// (the lines behind it must not run on).
enum class Hold { kPage, kHalt };

struct Row {
  const char* name;
  Hold hold;
  std::function<void(FakeDeviceRig&)> act;
  bool spindle_off;
  bool flood_off;
};

TEST(HoldReportOrder, OffSwitchesAndStopsTakeTheHoldAReportServedFirstDoesNotShow) {
  const Row rows[] = {
      {"stop availability", Hold::kPage,
       [](FakeDeviceRig& rig) {
         EXPECT_TRUE(rig.controller.CanStopMotion());
         EXPECT_FALSE(rig.controller.CanSwitchOutputsOff());
         rig.controller.StopJob();
       },
       true, true},
      {"spindle off", Hold::kPage,
       [](FakeDeviceRig& rig) { EXPECT_TRUE(rig.controller.SetSpindleEnabled(false, 0)); }, true, false},
      {"typed M5", Hold::kPage,
       [](FakeDeviceRig& rig) {
         ASSERT_TRUE(rig.controller.CanSendMDILine("M5"));
         rig.controller.SendMDICommand("M5");
       },
       true, false},
      {"typed M9", Hold::kPage,
       [](FakeDeviceRig& rig) {
         ASSERT_TRUE(rig.controller.CanSendMDILine("M9"));
         rig.controller.SendMDICommand("M9");
       },
       false, true},
      {"release", Hold::kPage, [](FakeDeviceRig& rig) { rig.controller.Disconnect(); }, true, true},
      {"halted job: switch-off availability", Hold::kHalt,
       [](FakeDeviceRig& rig) {
         EXPECT_FALSE(rig.controller.CanSwitchOutputsOff());
         rig.controller.StopJob();
       },
       true, true},
      {"halted job: spindle off", Hold::kHalt,
       [](FakeDeviceRig& rig) { EXPECT_TRUE(rig.controller.SetSpindleEnabled(false, 0)); }, true, false},
      {"halted job: typed M9", Hold::kHalt,
       [](FakeDeviceRig& rig) {
         ASSERT_TRUE(rig.controller.CanSendMDILine("M9"));
         rig.controller.SendMDICommand("M9");
       },
       false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeGrbl::Options options;
    options.ov_every = 1;  // every report shows the accessories
    FakeDeviceRig rig(options);
    rig.ConnectIdle();
    if (row.hold == Hold::kPage) {
      Type(rig, "M3S1000");
      Type(rig, "M8");
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(WaitFor([&] { return !rig.controller.LastReportPrecedesAction(); }));
      const std::uint64_t fresh = rig.controller.GetStatusReportCount();
      ASSERT_TRUE(WaitFor([&] { return rig.controller.GetStatusReportCount() > fresh + 1; }));
    }

    // A request reaches GRBL, then the hold: the report goes first.
    rig.fake.hold_reports(true);
    const std::size_t asked = Count(rig.fake, '?');
    ASSERT_TRUE(rig.fake.wait_for([&](const FakeGrbl& f) { return Count(f, '?') > asked; }, 10s));
    if (row.hold == Hold::kPage) {
      ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
    } else {
      rig.StartJob({"M3S1000", "M8", "G1X10"});  // no feed rate: error:22
    }
    ASSERT_TRUE(rig.fake.wait_for_state("Hold:0", 10s));
    const std::uint64_t before = rig.controller.GetStatusReportCount();
    ASSERT_TRUE(rig.fake.answer_held_reports());
    ASSERT_TRUE(WaitFor([&] { return rig.controller.GetStatusReportCount() > before; }));
    ASSERT_NE(rig.fake.timed_reports().back().text.find("<Idle|"), std::string::npos);

    // GRBL holds, whatever that report says.
    EXPECT_EQ(rig.controller.GetState().status.substr(0, 4), "Hold");
    row.act(rig);
    if (::testing::Test::HasFatalFailure()) return;
    rig.fake.hold_reports(false);
    if (row.spindle_off) {
      EXPECT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return !SpindleOn(f); }, 10s))
          << rig.fake.status_report();
    }
    if (row.flood_off) {
      EXPECT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return !FloodOn(f); }, 10s))
          << rig.fake.status_report();
    }
    EXPECT_TRUE(rig.fake.violations().empty());
  }
}

// GRBL silent across the hold (a busy host, a stalled link): the driver asks
// again for the report it lacks, GRBL reads every request and the hold in
// one pass and serves its one report first. However many requests were
// asked again, that report says nothing of the hold.
TEST(HoldReportOrder, ARequestAskedAgainDoesNotMakeTheReportServedFirstShowTheHold) {
  FakeGrbl::Options options;
  options.ov_every = 1;
  FakeDeviceRig rig(options);
  rig.ConnectIdle();
  Type(rig, "M3S1000");
  Type(rig, "M8");
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return !rig.controller.LastReportPrecedesAction(); }));

  rig.fake.hold_reports(true);
  const std::size_t asked = Count(rig.fake, '?');
  ASSERT_TRUE(rig.fake.wait_for([&](const FakeGrbl& f) { return Count(f, '?') > asked; }, 10s));
  ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
  ASSERT_TRUE(rig.fake.wait_for_state("Hold:0", 10s));
  // Asked again twice behind the hold.
  ASSERT_TRUE(rig.fake.wait_for([&](const FakeGrbl& f) { return Count(f, '?') > asked + 2; }, 10s));
  const std::uint64_t before = rig.controller.GetStatusReportCount();
  ASSERT_TRUE(rig.fake.answer_held_reports());
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetStatusReportCount() > before; }));
  ASSERT_NE(rig.fake.timed_reports().back().text.find("<Idle|"), std::string::npos);

  EXPECT_EQ(rig.controller.GetState().status.substr(0, 4), "Hold");
  EXPECT_FALSE(rig.controller.CanSwitchOutputsOff());
  EXPECT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
  rig.fake.hold_reports(false);
  EXPECT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return !SpindleOn(f); }, 10s))
      << rig.fake.status_report();
  EXPECT_TRUE(rig.fake.violations().empty());
}

}  // namespace
