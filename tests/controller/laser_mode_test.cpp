// What the controller knows of GRBL's laser mode ($32), against the fake
// GRBL device, and the checkpoint capture's beam-off line that depends on
// it. The driver sends the spindle stop toggle (0x9E) in a hold only with
// the laser mode known off (in laser mode the toggle relights a laser the
// hold put out), and a capture in laser mode puts the beam out before it
// queries anything: a mode read wrongly as off, or remembered across a
// restore of the settings, lights a laser at rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fake_device_rig.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::WaitFor;

// Whether the device's laser (spindle) output is lit in its report now.
bool Lit(const FakeGrbl& fake) {
  const std::string report = fake.status_report();
  return report.find("|A:S") != std::string::npos || report.find("|A:C") != std::string::npos ||
         report.find("|FS:0,0") == std::string::npos;
}

// The start-up banners the device printed.
std::size_t Banners(const FakeGrbl& fake) {
  const std::string sent = fake.sent();
  std::size_t n = 0;
  for (std::size_t at = sent.find("Grbl 1.1h"); at != std::string::npos; at = sent.find("Grbl 1.1h", at + 1))
    ++n;
  return n;
}

// GRBL reads "$<number>=<value>" as numbers: the setting is the number's
// whole part, and a switch such as $32 is on when the value's whole part,
// taken as one byte, is not 0. Figures of the GRBL 1.1h core, each answered
// "ok", then "$$": "$32=2" -> $32=1, "$32=1.0" -> 1, "$32=0.5" -> 0,
// "$32=257" -> 1, "$32=256" -> 0, "$32.9=1" -> 1, "$032=1" -> 1,
// "$32=+1" -> 1. A value the driver reads differently from GRBL, or whose
// outcome the firmware's conversion decides, leaves the mode not known:
// never known off while GRBL may be in laser mode.
TEST(LaserMode, AnAcceptedSettingWriteIsReadAsGrblReadsIt) {
  const struct {
    const char* line;
    const char* grbl;  // $32 as "$$" prints it afterwards (the core's figure)
    bool known_off;    // LaserModeKnownOff afterwards
  } cases[] = {
      {"$32=1", "1", false},  {"$32=0", "0", true},    {"$32=2", "1", false},   {"$32=1.0", "1", false},
      {"$32=0.5", "0", true}, {"$32=257", "1", false}, {"$32=256", "0", false}, {"$32.9=1", "1", false},
      {"$032=1", "1", false}, {"$32=+1", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeDeviceRig rig;
    rig.ConnectIdle();
    ASSERT_TRUE(rig.controller.LaserModeKnownOff());
    rig.controller.SendMDICommand(c.line);
    ASSERT_TRUE(rig.fake.wait_for_line(c.line, 10s));
    ASSERT_TRUE(WaitFor([&] { return rig.controller.GetRxBufferFill() == 0; }));
    EXPECT_EQ(rig.fake.settings().at(32), c.grbl);
    EXPECT_EQ(rig.controller.LaserModeKnownOff(), c.known_off);
  }
}

// A restore of the settings ("$RST=$", "$RST=*") puts $32 back to the
// build's default (the core, whose default is 0: "$32=1", then each of
// them answers "[MSG:Restoring defaults]", "ok" and restarts, and "$$"
// shows $32=0); "$RST=#" clears the offsets only and keeps $32. The driver
// forgets what it knew until it has read "$$" again: here the build's
// default is laser mode on, the machine was switched off it, and the
// driver's new read is held back until the test lets it go.
TEST(LaserMode, ARestoreOfTheSettingsForgetsItUntilReadAgain) {
  const struct {
    const char* line;
    bool restores;  // $32 goes back to the build's default
  } cases[] = {
      {"$RST=$", true},
      {"$RST=*", true},
      {"$RST=#", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeGrbl::Options options;
    options.setting_defaults[32] = 1.0;
    FakeDeviceRig rig(options);
    rig.fake.set_setting(32, "0");
    std::atomic<bool> hold_read{false};
    rig.fake.add_handler("$$", [&hold_read](FakeGrbl::Device& device, const std::string& line) {
      return hold_read.load() ? FakeGrbl::Reply::wait() : device.builtin(line);
    });
    rig.ConnectIdle();
    ASSERT_TRUE(rig.controller.LaserModeKnownOff());
    const std::size_t reads = rig.Count("$$");
    const std::size_t banners = Banners(rig.fake);
    hold_read = true;
    rig.controller.SendMDICommand(c.line);
    ASSERT_TRUE(rig.fake.wait_for_line(c.line, 10s));
    // The restore's reply and the restart's banner come.
    ASSERT_TRUE(rig.fake.wait_for([&](const FakeGrbl& f) { return Banners(f) > banners; }, 10s));
    if (c.restores) {
      // The controller asks for the settings again; until they come, the
      // mode is not known.
      ASSERT_TRUE(WaitFor([&] { return rig.Count("$$") > reads; }));
      EXPECT_FALSE(rig.controller.LaserModeKnownOff());
      hold_read = false;
      ASSERT_TRUE(WaitFor([&] { return !rig.controller.StartupQueryPending(); }));
      EXPECT_EQ(rig.fake.settings().at(32), "1");
      EXPECT_FALSE(rig.controller.LaserModeKnownOff());
    } else {
      ASSERT_TRUE(WaitFor([&] {
        return rig.controller.GetState().status == "Idle" && rig.controller.GetRxBufferFill() == 0 &&
               !rig.controller.StartupQueryPending();
      }));
      EXPECT_EQ(rig.Count("$$"), reads);
      EXPECT_EQ(rig.fake.settings().at(32), "0");
      EXPECT_TRUE(rig.controller.LaserModeKnownOff());
    }
  }
}

// A job in laser mode and M3 with G1 selected keeps the laser lit at rest:
// a capture begun mid-job writes "M5" before anything else, and its
// queries go out only once that line is answered (GRBL answers it once
// the moves before it have run, with the laser out). Rows: the receive
// window has no room for it when the capture begins (every line of the job
// is 25 bytes, five fill 125 of the 127), so it waits for the first reply;
// and a laser mode the driver could not read (its "$$" refused), which may
// be on. Either way the machine rests dark and "$G" follows the "M5".
TEST(LaserSave, TheBeamGoesOutBeforeTheCaptureWritesAnythingElse) {
  const struct {
    const char* name;
    bool settings_read;
  } cases[] = {
      {"window full", true},
      {"laser mode not known", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGrbl::Options options;
    options.planner_blocks = 2;
    options.move_time = 150ms;
    FakeDeviceRig rig(options);
    rig.fake.set_setting(32, "1");
    if (!c.settings_read) {
      rig.fake.add_handler("$$",
                           [](FakeGrbl::Device&, const std::string&) { return FakeGrbl::Reply::error(3); });
    }
    rig.ConnectIdle();
    ASSERT_FALSE(rig.controller.LaserModeKnownOff());
    std::vector<std::string> job = {"G1 X1.00 Y1 F600 M3 S500"};
    for (int i = 10; i < 40; ++i) job.push_back("G1 X" + std::to_string(i) + ".000 Y10.000 F60.0");
    for (const auto& line : job) ASSERT_EQ(line.size() + 1, 25u) << line;
    rig.fake.hold_answers(true);
    rig.StartJob(job);
    ASSERT_TRUE(WaitFor([&] { return rig.controller.GetRxBufferFill() == 125; }));
    ASSERT_TRUE(rig.fake.wait_for_line(job[4], 10s));
    const std::size_t first = rig.fake.lines().size();
    ASSERT_TRUE(rig.controller.BeginCheckpoint(true));
    EXPECT_FALSE(rig.controller.GetCheckpointChannel().nothing_in_flight);
    // Nothing of the capture's own goes before the beam-off line.
    EXPECT_FALSE(rig.controller.SendCheckpointCommand("$G"));
    rig.fake.hold_answers(false);
    ASSERT_TRUE(WaitFor([&] { return rig.controller.GetCheckpointChannel().nothing_in_flight; }));
    ASSERT_TRUE(rig.fake.wait_for_state("Idle", 10s));
    EXPECT_FALSE(Lit(rig.fake)) << rig.fake.status_report();
    ASSERT_TRUE(rig.controller.SendCheckpointCommand("$G"));
    ASSERT_TRUE(WaitFor([&] { return rig.controller.GetCheckpointChannel().command_finished; }));
    // Everything written since the capture began.
    EXPECT_EQ(rig.fake.lines_since(first), (std::vector<std::string>{"M5", "$G"}));
    EXPECT_FALSE(Lit(rig.fake)) << rig.fake.status_report();
    rig.controller.EndCheckpoint();
    EXPECT_EQ(rig.fake.violations(), std::vector<std::string>{});
  }
}

}  // namespace
