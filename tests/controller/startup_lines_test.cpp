// The firmware's stored start-up lines against the fake GRBL device: GRBL
// runs them when it stores them, after every restart that does not come up
// in alarm and after homing. A reset the driver writes to stop the machine
// must not leave it running what those lines switch on or move.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_device_rig.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::WaitFor;

// Every report carries the accessories, so a status report shows the
// outputs; moves take a minute, so a start-up move still runs when looked at.
FakeGrbl::Options SlowMachine() {
  FakeGrbl::Options options;
  options.ov_every = 1;
  options.move_time = 60s;
  return options;
}

std::size_t Resets(const FakeGrbl& fake) {
  const auto bytes = fake.realtime();
  return static_cast<std::size_t>(std::count_if(
      bytes.begin(), bytes.end(), [](const FakeGrbl::RealtimeByte& r) { return r.byte == 0x18; }));
}

// The lines the device received after its first reset byte.
std::vector<std::string> LinesAfterFirstReset(const FakeGrbl& fake) {
  for (const auto& r : fake.realtime()) {
    if (r.byte == 0x18) return fake.lines_since(r.line);
  }
  return {};
}

bool Received(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// After the driver's reset the restarted firmware runs its start-up lines;
// the driver undoes what they did before it lets the port go: outputs off
// with M5 and M9, a move stopped by a second reset while it runs (GRBL then
// comes up in alarm and runs nothing).
TEST(StartupLines, TheDriversResetUndoesWhatTheStartupLinesDid) {
  const struct {
    const char* name;
    std::vector<std::string> stored;
    bool moves;
  } cases[] = {
      {"coolant", {"M8"}, false},
      {"spindle", {"M3S1000"}, false},
      {"spindle and coolant on two lines", {"M8", "M3S1000"}, false},
      {"move", {"G91G1X0.2F300"}, true},
      {"move with the spindle", {"", "G91G1X5F300M3S1000"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceRig rig(SlowMachine());
    for (std::size_t i = 0; i < c.stored.size(); ++i)
      rig.fake.set_startup_line(static_cast<int>(i), c.stored[i]);
    rig.ConnectIdle();
    ASSERT_EQ(rig.Count("$N"), 1u);

    rig.controller.SoftReset();
    rig.controller.Disconnect();  // waits for the undo

    const std::string report = rig.fake.status_report();
    EXPECT_EQ(report.find("A:"), std::string::npos) << report;
    const auto after = LinesAfterFirstReset(rig.fake);
    if (c.moves) {
      EXPECT_EQ(Resets(rig.fake), 2u);
      EXPECT_EQ(rig.fake.state(), "Alarm");
      EXPECT_LT(rig.fake.machine_position()[0], 0.2);
      EXPECT_TRUE(after.empty()) << after.front();
    } else {
      EXPECT_EQ(Resets(rig.fake), 1u);
      EXPECT_EQ(rig.fake.state(), "Idle");
      EXPECT_EQ(after, (std::vector<std::string>{"M5", "M9"}));
      EXPECT_NE(rig.fake.sent().rfind("ok"), std::string::npos);
    }
    EXPECT_TRUE(rig.fake.violations().empty());
  }
}

// A machine whose start-up lines switch nothing on and move nothing (none
// stored, or modes only) gets the reset alone: not one byte more, and the
// port goes at once.
TEST(StartupLines, LinesThatDoNothingAddNothingToAReset) {
  for (const std::vector<std::string>& stored :
       {std::vector<std::string>{}, std::vector<std::string>{"G54", "G21G90"}}) {
    SCOPED_TRACE(stored.empty() ? "none" : stored.front());
    FakeDeviceRig rig(SlowMachine());
    for (std::size_t i = 0; i < stored.size(); ++i) rig.fake.set_startup_line(static_cast<int>(i), stored[i]);
    rig.ConnectIdle();
    const std::size_t received = rig.fake.received().size();
    const auto start = std::chrono::steady_clock::now();
    rig.controller.SoftReset();
    rig.controller.Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // a hang check, not a speed goal
    ASSERT_TRUE(rig.fake.wait_for_realtime(0x18, 10s));
    std::string after = rig.fake.received().substr(received);
    std::erase(after, '?');  // the status poll goes on
    EXPECT_EQ(after, "\x18");
  }
}

// Storing a start-up line runs its block: the write switches the coolant on
// like M8 does, and the driver reads the lines again, so that its next reset
// undoes the stored line too. A restore that keeps the lines runs them with
// its own restart; one that clears them leaves a reset nothing to undo.
TEST(StartupLines, WritesAndRestoresChangeWhatAResetUndoes) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    bool undone;
  } cases[] = {
      {"a start-up line written", {"$N0=M8"}, true},
      {"restore of the settings", {"$N0=M8", "$RST=$"}, true},
      {"restore of everything", {"$N0=M8", "$RST=*"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceRig rig(SlowMachine());
    rig.ConnectIdle();
    for (const auto& line : c.lines) {
      const std::size_t reads = rig.Count("$N");
      rig.controller.SendMDICommand(line);
      ASSERT_TRUE(rig.fake.wait_for_line(line, 10s));
      ASSERT_TRUE(WaitFor([&] { return rig.Count("$N") > reads && !rig.controller.StartupQueryPending(); }));
      if (line == "$N0=M8") {
        EXPECT_TRUE(rig.controller.OutputsMayBeOn());
      }
    }
    ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status == "Idle"; }));

    const std::size_t before = rig.fake.lines().size();
    rig.controller.SoftReset();
    rig.controller.Disconnect();
    const auto after = rig.fake.lines_since(before);
    EXPECT_EQ(Received(after, "M9"), c.undone);
    const std::string report = rig.fake.status_report();
    EXPECT_EQ(report.find("A:"), std::string::npos) << report;
  }
}

// The command line lets the port go by destroying the controller: a reset
// written just before is undone all the same.
TEST(StartupLines, DestroyingTheControllerAfterAResetWaitsForTheUndo) {
  FakeGrbl fake(SlowMachine());
  fake.set_startup_line(0, "M3S1000");
  {
    auto rig = std::make_unique<CncController>();
    ASSERT_TRUE(rig->Connect(fake.slave_path(), 115200));
    ASSERT_TRUE(WaitFor([&] {
      return rig->GetState().status == "Idle" && !rig->StartupQueryPending() && rig->GetRxBufferFill() == 0;
    }));
    rig->SoftReset();
  }
  EXPECT_TRUE(Received(LinesAfterFirstReset(fake), "M5"));
  const std::string report = fake.status_report();
  EXPECT_EQ(report.find("A:"), std::string::npos) << report;
}

}  // namespace
