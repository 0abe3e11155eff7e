// What keeps a machine let go by its driver from being left with an output
// on or running a stored line, against the fake GRBL device: a switching-off
// line GRBL refuses is written again, a stored dwell running after the
// driver's reset is held where it is, and the undo of the stored lines holds
// the port (and so keeps a new connect out) no longer than its bounds, on
// the injected clock, however the device answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fake_device_rig.h"
#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::ManualClock;
using plintera::testing::WaitFor;

// Every report carries the accessories.
FakeGrbl::Options Machine() {
  FakeGrbl::Options options;
  options.ov_every = 1;
  return options;
}

std::size_t Count(const FakeGrbl& fake, unsigned char byte) {
  return plintera::testing::RealtimeCount(fake, byte);
}

std::size_t Lines(const FakeGrbl& fake, const std::string& line) {
  const auto lines = fake.lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

bool SpindleOff(const FakeGrbl& fake) {
  const std::string report = fake.status_report();
  return report.find("|A:") == std::string::npos && report.find("|FS:0,0") != std::string::npos;
}

// The controller on the injected clock: it polls, and its bounds run out,
// only as the test moves the clock.
struct ClockRig {
  explicit ClockRig(FakeGrbl::Options options) : fake(options) {}

  void ConnectIdle() {
    ASSERT_TRUE(controller.Connect(fake.slave_path(), 115200));
    ASSERT_TRUE(WaitFor([&] {
      clock.Advance(50ms);
      return controller.GetGrblCapabilities().options_known && controller.GetState().status == "Idle" &&
             !controller.StartupQueryPending() && controller.GetRxBufferFill() == 0 &&
             controller.LaserModeKnownOff();
    }));
  }
  // Moves the clock one poll on and waits for the device's report to it.
  void Poll() {
    const std::size_t reports = fake.status_reports();
    const std::uint64_t read = controller.GetStatusReportCount();
    clock.Advance(250ms);
    ASSERT_TRUE(fake.wait_for([&](const FakeGrbl& f) { return f.status_reports() > reports; }, 10s));
    // The report is read (or the port let go).
    ASSERT_TRUE(
        WaitFor([&] { return controller.GetStatusReportCount() > read || !controller.IsReleasing(); }, 10s));
  }

  void StartJob(const std::vector<std::string>& commands) {
    CncController::Impl& s = CncControllerTestPeer::impl(controller);
    std::lock_guard<std::mutex> lock(s.state_mutex);
    s.queue.clear();
    for (const auto& command : commands) s.queue.Append(command);
    s.BeginJobLocked();
  }

  FakeGrbl fake;
  ManualClock clock;
  CncController controller{CncController::Options{{}, &clock}};
};

// GRBL runs nothing of a line it answers with an error (a line the link
// garbled): an "M5" or "M9" the driver wrote on its own to switch off what
// is on, and that comes back refused, is written again. At rest the release
// decides again on a new report; after the driver's reset the undo of the
// stored lines queues the line again. Either way the spindle is off when
// the port goes, with no reset at rest (it would run the stored line).
TEST(ReleaseGuards, AnOffLineTheDeviceRefusesIsWrittenAgain) {
  const struct {
    const char* name;
    const char* stored;  // the stored start-up line
    bool reset_first;    // released during the undo after the driver's reset
  } cases[] = {
      {"released at rest, spindle typed", "M3S1000G4P40", false},
      {"released during the undo of a stored spindle", "M3S1000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceRig rig(Machine());
    rig.fake.set_startup_line(0, c.stored);
    bool refused = false;
    rig.fake.add_handler([&refused](const std::string& line) { return line == "M5" && !refused; },
                         [&refused](FakeGrbl::Device&, const std::string&) {
                           refused = true;
                           return FakeGrbl::Reply::error(1);
                         });
    rig.ConnectIdle();
    if (c.reset_first) {
      rig.controller.SoftReset();
    } else {
      rig.controller.SendMDICommand("M3S1000");
      ASSERT_TRUE(rig.fake.wait_for_line("M3S1000", 10s));
      ASSERT_TRUE(WaitFor([&] { return rig.controller.SpindleShownOn(); }));
    }

    rig.controller.Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !rig.controller.IsReleasing(); }));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return SpindleOff(f); }, 10s))
        << rig.fake.status_report();
    EXPECT_EQ(Lines(rig.fake, "M5"), 2u);
    EXPECT_EQ(Count(rig.fake, 0x18), c.reset_first ? 1u : 0u);
    EXPECT_EQ(rig.fake.state(), "Idle");
    EXPECT_TRUE(rig.fake.violations().empty());
  }
}

// A stored dwell that runs after the driver's reset holds every line
// written behind it, the undo's "M5" included, for its whole time. Released,
// nobody is left to see what it does: the undo holds the dwell where it is.
// - A dwell a report shows with the spindle on is held as soon as a report
//   asked for after the undo's own line shows it, well inside the undo's
//   bounds, and the spindle stop goes out with the hold.
// - A dwell that shows nothing on yet (its spindle line comes after it) is
//   held when the undo ends at its bound, so that the spindle line does not
//   run once the dwell is over, with nobody there; with nothing shown on in
//   the hold, no spindle stop goes out.
TEST(ReleaseGuards, AStoredDwellAfterAReleaseIsHeld) {
  const struct {
    const char* name;
    std::vector<std::string> stored;
    std::chrono::milliseconds held_within;  // of the injected clock, from the reset
    std::size_t spindle_stops;
  } cases[] = {
      {"spindle on through the dwell", {"M3S1000G4P40"}, 1500ms, 1},
      {"dwell, then the spindle", {"G4P40", "M3S1000"}, 3250ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockRig rig(Machine());
    for (std::size_t i = 0; i < c.stored.size(); ++i)
      rig.fake.set_startup_line(static_cast<int>(i), c.stored[i]);
    rig.ConnectIdle();
    if (::testing::Test::HasFatalFailure()) return;

    rig.controller.SoftReset();
    rig.controller.Disconnect();
    auto waited = 0ms;
    while (Count(rig.fake, '!') == 0 && waited < c.held_within && rig.controller.IsReleasing()) {
      rig.Poll();
      if (::testing::Test::HasFatalFailure()) return;
      waited += 250ms;
    }
    ASSERT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return f.state() == "Hold:0"; }, 10s))
        << rig.fake.state() << " after " << waited.count() << " ms";
    EXPECT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return SpindleOff(f); }, 10s))
        << rig.fake.status_report();
    // No stored line after the dwell ran, and the reset was the only one.
    EXPECT_EQ(rig.fake.sent().find(">" + c.stored.back() + ":ok", rig.fake.sent().rfind("Grbl")),
              std::string::npos);
    EXPECT_EQ(Count(rig.fake, 0x18), 1u);
    EXPECT_EQ(Count(rig.fake, 0x9E), c.spindle_stops);
    EXPECT_TRUE(rig.fake.violations().empty());
  }
}

// While the undo of the stored lines runs, the released machine keeps its
// port, and a new connect waits for it (the page is told to connect again).
// That time has two bounds on the injected clock: a device that says
// nothing at all after the reset (no banner: GRBL slow to come up, or its
// link stalled) is waited for as long as the driver's end waits, 60 s after
// the reset, since it runs the lines that switch an output on once it is up,
// and is written nothing, as GRBL drops what it reads before it is up (a new
// connection ends that wait sooner); one that goes on reporting while its
// stored lines never let a line through (a dwell showing nothing on) is let
// go 3 s after the reset, with the line that switches off what they may
// switch on. Just before its bound the release still holds the port; at it,
// the port goes and a connect is taken at once.
TEST(ReleaseGuards, TheUndoHoldsTheReleasedPortNoLongerThanItsBounds) {
  const struct {
    const char* name;
    bool silent;
    std::chrono::milliseconds bound;
  } cases[] = {
      {"the device says nothing", true, 60000ms},
      {"the device reports, its dwell takes no line", false, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockRig rig(Machine());
    rig.fake.set_startup_line(0, "G4P40");
    rig.fake.set_startup_line(1, "M8");
    rig.ConnectIdle();
    if (::testing::Test::HasFatalFailure()) return;
    // Every report the device wrote is read before the reset: a line read
    // after it, however late its reader ran, counts as heard from the
    // restarted firmware and moves the bound on.
    rig.Poll();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(
        WaitFor([&] { return rig.controller.GetStatusReportCount() == rig.fake.status_reports(); }, 10s));
    if (c.silent) rig.fake.set_silent(true);

    rig.controller.SoftReset();
    rig.controller.Disconnect();
    ASSERT_TRUE(rig.controller.IsReleasing());
    auto waited = 0ms;
    while (waited + 250ms < c.bound) {
      if (c.silent) {
        rig.clock.Advance(250ms);
        ASSERT_TRUE(rig.fake.wait_for([&](const FakeGrbl& f) { return Count(f, '?') > 0; }, 10s));
      } else {
        rig.Poll();
        if (::testing::Test::HasFatalFailure()) return;
      }
      waited += 250ms;
    }
    rig.clock.Advance(c.bound - waited - 1ms);
    // Every step the I/O thread takes on the clock as it stands now.
    const std::size_t received = rig.fake.received().size();
    ASSERT_TRUE(rig.fake.wait_for([&](const FakeGrbl& f) { return f.received().size() > received; }, 10s));
    EXPECT_TRUE(rig.controller.IsReleasing()) << "let go before its bound";

    rig.clock.Advance(1ms);
    EXPECT_TRUE(WaitFor([&] { return !rig.controller.IsReleasing(); }, 10s)) << "held past its bound";
    if (c.silent) {
      EXPECT_TRUE(plintera::testing::LinesAfterFirstReset(rig.fake).empty());
    } else {
      // The coolant the stored lines may switch on goes off behind the dwell.
      EXPECT_TRUE(rig.fake.wait_for_line("M9", 10s));
    }
    rig.fake.set_silent(false);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.controller.Connect(rig.fake.slave_path(), 115200));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  }
}

// A board slow to come up after the driver's reset (the GRBL 1.1h core on a
// loaded host: seconds) reads nothing before its banner, and drops what it
// reads meanwhile. The release's undo writes no line until the banner,
// however far its bound of silence has run: a line written before it (the
// off line of a stored spindle) would be lost, and the spindle left on.
TEST(ReleaseGuards, NoLineGoesOutBetweenTheResetAndALateBanner) {
  FakeGrbl::Options options = Machine();
  options.reset_time = 300ms;
  ClockRig rig(options);
  rig.fake.set_startup_line(0, "M3S1000G4P40");
  rig.ConnectIdle();
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t sent = rig.fake.sent().size();
  rig.controller.SoftReset();
  rig.controller.Disconnect();
  ASSERT_TRUE(rig.controller.IsReleasing());
  // Past the undo's bound of silence (2 s) at once, the banner still to come.
  rig.clock.Advance(3s);
  ASSERT_TRUE(rig.fake.wait_for(
      [&](const FakeGrbl& f) { return f.sent().find("Grbl 1.1h", sent) != std::string::npos; }, 10s));
  EXPECT_TRUE(plintera::testing::LinesAfterFirstReset(rig.fake).empty());
  EXPECT_TRUE(rig.controller.IsReleasing());
  EXPECT_TRUE(rig.fake.violations().empty());
  // The undo's bounds run out as the clock moves on: the port goes.
  for (int second = 0; second < 30 && rig.controller.IsReleasing(); ++second) {
    rig.clock.Advance(1s);
    WaitFor([&] { return !rig.controller.IsReleasing(); }, 200ms);
  }
}

// A coolant toggle (0xA0, 0xA1) is a toggle: sent with that coolant already
// off it switches it on. A job halted on an error reply rests in a hold with
// its flood switched off by its toggle; the release that follows at once
// decides on reports asked for after that toggle (GRBL puts the
// accessories off to the next report when one carries the work offset): the
// accessories last shown (the flood on) are older than the toggle and get no
// second toggle. The flood stays off, the machine held.
TEST(ReleaseGuards, AHaltedJobsFloodSwitchedOffIsNotToggledOnByTheRelease) {
  FakeGrbl::Options options = Machine();
  options.wco_every = 2;  // the work offset in every other report, the accessories in the others
  ClockRig rig(options);
  rig.ConnectIdle();
  if (::testing::Test::HasFatalFailure()) return;
  // "G5" is refused (error:20): the job halts in a feed hold.
  rig.StartJob({"M8", "G1 X1 F100", "G5 X1", "G1 X3 F100"});
  ASSERT_TRUE(rig.fake.wait_for_state("Hold:0", 10s));
  ASSERT_TRUE(WaitFor([&] {
    rig.Poll();
    return rig.controller.CoolantShownOn('F') && rig.controller.GetState().status == "Hold:0";
  }));
  // The next report carries the work offset, so not the accessories.
  if (rig.fake.status_reports() % 2 != 0) rig.Poll();
  ASSERT_TRUE(rig.controller.SendRealtimeCmd(0xA0));
  ASSERT_TRUE(rig.fake.wait_for(
      [](const FakeGrbl& f) { return f.status_report().find("A:F") == std::string::npos; }, 10s));

  rig.controller.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return !rig.controller.IsReleasing(); }, 10s));
  EXPECT_EQ(Count(rig.fake, 0xA0), 1u);
  EXPECT_EQ(Count(rig.fake, 0x18), 0u);
  EXPECT_EQ(rig.fake.state(), "Hold:0");
  EXPECT_EQ(rig.fake.status_report().find("A:F"), std::string::npos) << rig.fake.status_report();
  EXPECT_TRUE(rig.controller.TakeReleasedInHold());
}

}  // namespace
