// Stops and releases while GRBL runs its stored start-up lines, against the
// fake device, which runs them as GRBL 1.1h does: one at a time after every
// restart that does not come up in alarm, each echoed ">block:ok" once it
// ran, a dwell holding the next line (and every line written meanwhile) for
// its whole time while the reports say Idle, the accessories ("A:") only in
// a report that carries the overrides. What a line will do is known only
// from its words: a stop or a release takes whatever the lines may still do
// as done, and acts on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "fake_device_rig.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::AnythingOn;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::WaitFor;

std::size_t Count(const FakeGrbl& fake, unsigned char byte) {
  return plintera::testing::RealtimeCount(fake, byte);
}

FakeGrbl::Options Machine(int ov_every) {
  FakeGrbl::Options options;
  options.ov_every = ov_every;
  options.move_time = 600s;
  return options;
}

constexpr const char* kBanner = "\r\nGrbl 1.1h ['$' for help]\r\n";

// How GRBL comes to run its stored lines.
enum class Restart { kDriversReset, kCheckModeLeft, kDevicesOwnReset };

const char* Name(Restart restart) {
  switch (restart) {
    case Restart::kDriversReset:
      return "the driver's reset";
    case Restart::kCheckModeLeft:
      return "check mode left";
    case Restart::kDevicesOwnReset:
      return "the device's own reset";
  }
  return "";
}

// Restarts GRBL and waits until the driver has read a report of the
// restarted firmware (a dwell in the stored lines reports Idle).
void RestartAndRunStoredLines(FakeDeviceRig& rig, Restart restart) {
  const std::size_t sent = rig.fake.sent().size();
  switch (restart) {
    case Restart::kDriversReset:
      rig.controller.SoftReset();
      break;
    case Restart::kCheckModeLeft:
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(WaitFor([&] { return rig.controller.CanSendMDICommand(); }));
        const std::size_t lines = rig.fake.lines().size();
        rig.controller.SendMDICommand("$C");
        ASSERT_TRUE(rig.fake.wait_for([&](const FakeGrbl& f) { return f.lines().size() > lines; }, 10s));
      }
      break;
    case Restart::kDevicesOwnReset:
      rig.fake.reset();
      break;
  }
  ASSERT_TRUE(rig.fake.wait_for(
      [&](const FakeGrbl& f) { return f.sent().find("Grbl 1.1h", sent) != std::string::npos; }, 10s));
  if (restart == Restart::kDriversReset) return;  // released at once, the undo under way
  const std::size_t reports = rig.fake.status_reports();
  ASSERT_TRUE(rig.fake.wait_for([&](const FakeGrbl& f) { return f.status_reports() > reports + 1; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status == "Idle"; }));
}

// A release while GRBL runs stored lines that move behind a dwell: GRBL
// reports Idle for the whole dwell, and a move planned after it runs with
// nobody there unless the release stops it. It is held (or reset where it
// already moves), whatever restart ran the lines, and however the line
// that moves reads: GRBL runs a stored block beginning with "$" as a jog
// from its fourth character on.
TEST(StoredLinesStop, AReleaseDuringTheStoredLinesStopsTheMoveTheyPlan) {
  const std::vector<std::vector<std::string>> stored_sets = {
      {"G4P30", "G0X5"},
      {"M8G4P30", "G0X5"},
      {"G4P30", "$I=G91X5F100"},
  };
  for (const Restart restart : {Restart::kDriversReset, Restart::kCheckModeLeft, Restart::kDevicesOwnReset}) {
    for (const auto& stored : stored_sets) {
      SCOPED_TRACE(std::string(Name(restart)) + ": " + stored[0] + ", " + stored[1]);
      FakeDeviceRig rig(Machine(1));
      for (std::size_t i = 0; i < stored.size(); ++i)
        rig.fake.set_startup_line(static_cast<int>(i), stored[i]);
      rig.ConnectIdle();
      RestartAndRunStoredLines(rig, restart);
      if (::testing::Test::HasFatalFailure()) return;

      rig.controller.Disconnect();
      ASSERT_TRUE(WaitFor([&] { return !rig.controller.IsReleasing(); }));
      EXPECT_TRUE(rig.fake.wait_for(
          [](const FakeGrbl& f) { return (f.state() == "Hold:0" || f.state() == "Alarm") && !AnythingOn(f); },
          10s))
          << rig.fake.state() << " " << rig.fake.status_report();
      EXPECT_LT(rig.fake.machine_position()[0], 5.0);
      EXPECT_TRUE(rig.fake.violations().empty());
    }
  }
}

// The owner's stop while GRBL runs stored lines that move behind a dwell,
// with nothing on: the reports say Idle, yet the move comes at the dwell's
// end. The stop is offered and holds the dwell (a reset would run the lines
// again); the move waits for the owner's resume.
TEST(StoredLinesStop, AStopDuringTheStoredLinesHoldsTheMoveTheyPlan) {
  const std::vector<std::vector<std::string>> stored_sets = {
      {"G4P30", "G0X5"},
      {"G4P30", "$I=G91X5F100"},
  };
  for (const Restart restart : {Restart::kCheckModeLeft, Restart::kDevicesOwnReset}) {
    for (const auto& stored : stored_sets) {
      SCOPED_TRACE(std::string(Name(restart)) + ": " + stored[0] + ", " + stored[1]);
      FakeDeviceRig rig(Machine(1));
      for (std::size_t i = 0; i < stored.size(); ++i)
        rig.fake.set_startup_line(static_cast<int>(i), stored[i]);
      rig.ConnectIdle();
      RestartAndRunStoredLines(rig, restart);
      if (::testing::Test::HasFatalFailure()) return;
      const std::size_t resets = Count(rig.fake, 0x18);

      ASSERT_TRUE(rig.controller.CanStopJob());
      rig.controller.StopJob();
      EXPECT_TRUE(rig.fake.wait_for_state("Hold:0", 10s)) << rig.fake.status_report();
      EXPECT_EQ(Count(rig.fake, 0x18), resets);
      EXPECT_LT(rig.fake.machine_position()[0], 5.0);
      EXPECT_TRUE(rig.fake.violations().empty());
    }
  }
}

std::size_t Echoes(const FakeGrbl& fake, const std::string& block) {
  const std::string sent = fake.sent();
  const std::string echo = ">" + block + ":ok";
  std::size_t count = 0;
  for (auto at = sent.find(echo); at != std::string::npos; at = sent.find(echo, at + 1)) ++count;
  return count;
}

// A clock at half the steady clock's pace: the undo's bound of 2 s without
// a line from GRBL lasts 4 s, longer than the stored dwell it waits through
// with the reports held back.
class HalfSpeedClock final : public plintera::platform::Clock {
 public:
  plintera::platform::TimePoint now() const override {
    return plintera::platform::TimePoint((std::chrono::steady_clock::now() - start_) / 2);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The owner's stop while the undo of the driver's reset is still under way
// (its "M5" answered, the report that proves rest not come yet): the stop
// resets, GRBL runs its stored lines again, and their dwell is held with
// the spindle stopped as for a stop before the lines ran, not left to run
// its whole time with the spindle on.
TEST(StoredLinesStop, TheOwnersStopDuringTheUndoHoldsTheLinesItRunsAgain) {
  FakeGrbl fake(Machine(1));
  fake.set_startup_line(0, "M3S1000G4P3");
  HalfSpeedClock clock;
  CncController controller{CncController::Options{{}, &clock}};
  ASSERT_TRUE(controller.Connect(fake.slave_path(), 115200));
  ASSERT_TRUE(WaitFor([&] {
    return controller.GetState().status == "Idle" && !controller.StartupQueryPending() &&
           controller.GetRxBufferFill() == 0;
  }));
  fake.hold_reports(true);
  controller.SoftReset();
  ASSERT_TRUE(fake.wait_for([](const FakeGrbl& f) { return Echoes(f, "M3S1000G4P3") == 1; }, 20s));
  ASSERT_TRUE(fake.wait_for_line("M5", 10s));
  ASSERT_TRUE(WaitFor([&] { return controller.GetRxBufferFill() == 0; }));
  ASSERT_TRUE(controller.IsUndoingStartupLines());

  ASSERT_TRUE(controller.CanStopJob());
  controller.StopJob();
  fake.hold_reports(false);

  EXPECT_TRUE(fake.wait_for([](const FakeGrbl& f) { return f.state() == "Hold:0" && !AnythingOn(f); }, 20s))
      << fake.state() << " " << fake.status_report();
  EXPECT_EQ(Count(fake, 0x18), 2u);
  // The second run is held in its dwell: it never finished.
  EXPECT_EQ(Echoes(fake, "M3S1000G4P3"), 1u);
  EXPECT_TRUE(fake.violations().empty());
}

// A release, or the driver's end, while the undo of the driver's reset
// follows stored lines whose last one moves: GRBL starts the move right
// after that line's echo, before any report shows it. The undo's end must
// not let the port go on what it saw: the move is reset.
TEST(StoredLinesStop, AReleaseRightAfterAStoredMoveIsEchoedResetsIt) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "the last page leaves" : "the driver ends");
    FakeGrbl fake(Machine(1));
    fake.set_startup_line(0, "M8G4P1");
    fake.set_startup_line(1, "G91G0X5");
    auto controller = std::make_unique<CncController>();
    ASSERT_TRUE(controller->Connect(fake.slave_path(), 115200));
    ASSERT_TRUE(WaitFor([&] {
      return controller->GetState().status == "Idle" && !controller->StartupQueryPending() &&
             controller->GetRxBufferFill() == 0;
    }));
    controller->SoftReset();
    // No report after the move's echo reaches the driver.
    ASSERT_TRUE(fake.wait_for([](const FakeGrbl& f) { return Echoes(f, "M8G4P1") == 1; }, 20s));
    fake.hold_reports(true);
    ASSERT_TRUE(fake.wait_for([](const FakeGrbl& f) { return Echoes(f, "G91G0X5") == 1; }, 20s));
    if (released) {
      controller->Disconnect();
      ASSERT_TRUE(WaitFor([&] { return !controller->IsReleasing(); }, 30s));
    } else {
      controller.reset();
    }
    EXPECT_EQ(Count(fake, 0x18), 2u);
    EXPECT_TRUE(fake.wait_for([](const FakeGrbl& f) { return f.state() == "Alarm"; }, 10s)) << fake.state();
    EXPECT_LT(fake.machine_position()[0], 5.0);
    EXPECT_TRUE(fake.violations().empty());
  }
}

using plintera::testing::ControllerRig;

std::string Shown(const std::vector<std::string>& writes) {
  std::string out;
  for (const auto& w : writes) out += w == "\x9e" ? "<9E>" : w == "\xa0" ? "<A0>" : w;
  return out;
}

// GRBL restarts (the driver's reset, or its own) and dwells in its stored
// line `stored`, reported `idle` twice; what the driver wrote is taken.
void DwellInTheStoredLine(ControllerRig& rig, const char* stored, bool drivers_reset, const char* idle) {
  rig.ConnectIdle();
  rig.s().startup_lines = {stored};
  if (drivers_reset) rig.controller.SoftReset();
  rig.Feed(kBanner);
  for (int i = 0; i < 2; ++i) {
    rig.Ask();
    rig.Feed(std::string(idle) + "\r\n");
  }
  rig.TakeWrites();
}

// A stop while a stored dwell runs, with only part of what it switched on
// shown: the flood in a report that carries the accessories, or only the
// spindle's speed in a report that carries none. Each stop holds the dwell
// (a reset would run the lines again) and switches off in the hold what is
// shown; the hold counts as one with the outputs off only once its check
// wrote what switches them off.
TEST(StoredLinesStop, AStopInAStoredDwellActsOnWhateverShowsOn) {
  const struct {
    const char* name;
    const char* stored;
    const char* idle;     // the reports of the dwell
    const char* held;     // the reports of its hold
    const char* off;      // what the hold's check writes
    const char* cleared;  // the report GRBL serves after it
  } views[] = {
      {"flood shown", "M8G4P40", "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100|A:F>",
       "<Hold:0|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100|A:F>", "<A0>",
       "<Hold:0|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>"},
      {"spindle speed shown", "M3S1000G4P40", "<Idle|MPos:0.000,0.000,0.000|FS:0,1000>",
       "<Hold:0|MPos:0.000,0.000,0.000|FS:0,1000>", "<9E>", "<Hold:0|MPos:0.000,0.000,0.000|FS:0,0>"},
  };
  const struct {
    const char* name;
    void (*stop)(CncController&);
  } stops[] = {
      {"stop", [](CncController& c) { c.StopJob(); }},
      {"soft reset", [](CncController& c) { c.SoftReset(); }},
      {"realtime reset", [](CncController& c) { c.SendRealtimeCmd(0x18); }},
      {"off lines", [](CncController& c) { c.SwitchOutputsOff(); }},
  };
  for (const auto& view : views)
    for (const auto& stop : stops)
      for (const bool drivers_reset : {true, false}) {
        SCOPED_TRACE(std::string(view.name) + ", " + stop.name +
                     (drivers_reset ? ", after the driver's reset" : ", after the device's own"));
        ControllerRig rig;
        DwellInTheStoredLine(rig, view.stored, drivers_reset, view.idle);
        ASSERT_TRUE(rig.controller.CanStopJob());
        stop.stop(rig.controller);
        rig.Step();
        const auto hold = rig.TakeWrites();
        ASSERT_FALSE(hold.empty());
        EXPECT_EQ(hold.front(), "!");
        // The hold shows; its check asks again before it writes anything.
        std::string written;
        for (int round = 0; round < 4 && written.find('<') == std::string::npos; ++round) {
          EXPECT_FALSE(rig.controller.HoldsStoredLines()) << written;
          rig.Feed(std::string(view.held) + "\r\n");
          rig.Step();
          written += Shown(rig.TakeWrites());
        }
        std::erase(written, '?');
        EXPECT_EQ(written, view.off);
        // Said to the pages only once a report asked for after the check's
        // toggle shows the outputs off.
        EXPECT_FALSE(rig.controller.HoldsStoredLines());
        for (int round = 0; round < 4 && !rig.controller.HoldsStoredLines(); ++round) {
          rig.Ask();
          rig.Feed(std::string(view.cleared) + "\r\n");
        }
        EXPECT_TRUE(rig.controller.HoldsStoredLines());
      }
}

// An off switch while a stored dwell runs with its output on: GRBL reads no
// line before the dwell ends (seconds), so the switch holds the dwell, as a
// stop does, and switches its own output off in that hold; its line follows
// for the resume. After the driver's reset that hold is the undo's: what
// the undo's own M5 and M9 would switch off once the lines end goes off in
// it too (the lines GRBL runs of itself after its own restart keep what the
// switch does not name).
TEST(StoredLinesStop, AnOffSwitchInAStoredDwellHoldsItAndSwitchesOff) {
  const struct {
    const char* name;
    const char* stored;
    const char* idle;
    const char* held;
    const char* off;
    const char* line;
    void (*act)(CncController&);
  } cases[] = {
      {"spindle control", "M3S1000G4P40", "<Idle|MPos:0.000,0.000,0.000|FS:0,1000|Ov:100,100,100|A:S>",
       "<Hold:0|MPos:0.000,0.000,0.000|FS:0,1000|Ov:100,100,100|A:S>", "<9E>", "M5\n",
       [](CncController& c) { EXPECT_TRUE(c.SetSpindleEnabled(false, 0)); }},
      {"laser control", "M3S1000G4P40", "<Idle|MPos:0.000,0.000,0.000|FS:0,1000|Ov:100,100,100|A:S>",
       "<Hold:0|MPos:0.000,0.000,0.000|FS:0,1000|Ov:100,100,100|A:S>", "<9E>", "M5\n",
       [](CncController& c) {
         EXPECT_TRUE(c.CanLaserOff());
         c.SetLaserEnabled(false, 0);
       }},
      {"typed M9", "M3S1000M8G4P40", "<Idle|MPos:0.000,0.000,0.000|FS:0,1000|Ov:100,100,100|A:SF>",
       "<Hold:0|MPos:0.000,0.000,0.000|FS:0,1000|Ov:100,100,100|A:SF>", "<A0>", "M9\n",
       [](CncController& c) {
         EXPECT_TRUE(c.CanSendMDILine("M9"));
         c.SendMDICommand("M9");
       }},
  };
  for (const auto& c : cases)
    for (const bool drivers_reset : {true, false}) {
      SCOPED_TRACE(std::string(c.name) +
                   (drivers_reset ? ", after the driver's reset" : ", after the device's own"));
      ControllerRig rig;
      DwellInTheStoredLine(rig, c.stored, drivers_reset, c.idle);
      c.act(rig.controller);
      rig.Step();
      const auto hold = rig.TakeWrites();
      ASSERT_FALSE(hold.empty());
      EXPECT_EQ(hold.front(), "!");
      std::string written = Shown(hold);
      for (int round = 0; round < 4 && written.find('<') == std::string::npos; ++round) {
        rig.Feed(std::string(c.held) + "\r\n");
        rig.Step();
        written += Shown(rig.TakeWrites());
      }
      std::erase(written, '?');
      // The hold's toggles (the undo's outputs too after the driver's reset),
      // and the line GRBL reads after the resume.
      const bool both = drivers_reset && std::string(c.stored).find("M8") != std::string::npos;
      EXPECT_EQ(std::count(written.begin(), written.end(), '<'), both ? 2 : 1) << written;
      EXPECT_NE(written.find(c.off), std::string::npos) << written;
      EXPECT_EQ(std::count(written.begin(), written.end(), '!'), 1) << written;
      const auto& queued = rig.s().blocking_queue;
      EXPECT_TRUE(written.find(c.line) != std::string::npos ||
                  std::find(queued.begin(), queued.end(), c.line) != queued.end())
          << written;
    }
}
// GRBL shows its coolant only in the reports that carry the accessories
// (every ten to twenty, and after a change), and the hold's check may come
// before one of them: the driver knows what its stored lines switched on,
// from the lines it read and their echoes. Its check toggles a flood the
// dwelling line switched on at once, and never one a later line will
// switch on (the toggle would switch it on); reports without the
// accessories otherwise.
TEST(StoredLinesStop, TheHoldTakesTheCoolantFromTheStoredLines) {
  const struct {
    const char* name;
    std::vector<std::string> stored;
    bool drivers_reset;
    void (*act)(CncController&);
    std::size_t toggles;  // 0xA0 written
    bool spindle;         // the hold's check stops the spindle too
  } cases[] = {
      {"a stop, the flood on the dwelling line",
       {"M3S1000M8G4P40"},
       true,
       [](CncController& c) { c.StopJob(); },
       1,
       true},
      {"a stop, the flood on the next line",
       {"M3S1000G4P40", "M8"},
       true,
       [](CncController& c) { c.StopJob(); },
       0,
       true},
      {"typed M9 after the device's own restart",
       {"M3S1000M8G4P40"},
       false,
       [](CncController& c) { c.SendMDICommand("M9"); },
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.s().startup_lines = c.stored;
    if (c.drivers_reset) rig.controller.SoftReset();
    rig.Feed(kBanner);
    for (int i = 0; i < 2; ++i) {
      rig.Ask();
      rig.Feed("<Idle|MPos:0.000,0.000,0.000|FS:0,1000>\r\n");
    }
    rig.TakeWrites();
    c.act(rig.controller);
    rig.Step();
    std::string written = Shown(rig.TakeWrites());
    // Held; decided in the hold on reports without the accessories.
    for (int round = 0; round < 4; ++round) {
      rig.Ask();
      rig.Feed("<Hold:0|MPos:0.000,0.000,0.000|FS:0,1000>\r\n");
      written += Shown(rig.TakeWrites());
    }
    EXPECT_EQ(written.find("<9E>") != std::string::npos, c.spindle) << written;
    std::size_t floods = 0;
    for (auto at = written.find("<A0>"); at != std::string::npos; at = written.find("<A0>", at + 1)) ++floods;
    EXPECT_EQ(floods, c.toggles) << written;
  }
}

// A stop right after the driver's reset, before anything shows what the
// stored lines do: the undo holds a dwell once a report shows an output on
// in it. Until that hold has gone out, the reports (Idle in the dwell) show
// the machine before the stop, and no answer is read from them.
TEST(StoredLinesStop, AStopNotYetTakenByTheUndoLeavesTheReportsBeforeIt) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.s().startup_lines = {"M3S1000G4P40"};
  rig.controller.SoftReset();
  ASSERT_TRUE(rig.controller.CanStopJob());
  rig.controller.StopJob();
  rig.Feed(kBanner);
  rig.Ask();
  rig.Feed("<Idle|MPos:0.000,0.000,0.000|FS:0,1000>\r\n");
  rig.Ask();
  rig.Feed("<Idle|MPos:0.000,0.000,0.000|FS:0,1000>\r\n");
  EXPECT_TRUE(rig.controller.LastReportPrecedesStateChange());
  for (int round = 0; round < 4 && rig.controller.LastReportPrecedesStateChange(); ++round) {
    rig.Step();
    rig.Ask();
    rig.Feed("<Hold:0|MPos:0.000,0.000,0.000|FS:0,1000>\r\n");
  }
  EXPECT_NE(rig.port->Written().find('!'), std::string::npos) << rig.port->Written();
  EXPECT_FALSE(rig.controller.LastReportPrecedesStateChange());
}

// What the stored lines switch on.
struct StoredOutputs {
  const char* name;
  const char* line;
  bool spindle;
  bool flood;
  bool laser_mode = false;  // $32=1: the hold puts the laser out itself
  // A second stored line, still to run when the first one's dwell is held.
  const char* next = nullptr;
};

constexpr StoredOutputs kStoredOutputs[] = {
    {"stored spindle", "M3S1000G4P40", true, false},
    {"stored flood", "M8G4P40", false, true},
    {"stored spindle and flood", "M3S1000M8G4P40", true, true},
    {"stored laser and air assist, laser mode", "M3S400M8G4P40", true, true, true},
    // The flood of the line after the dwell is not on in its hold: a toggle
    // there would switch it on.
    {"stored spindle dwelling, the flood on the next line", "M3S1000G4P40", true, false, false, "M8"},
};

// A control a page may use while the stored lines run, and the outputs it
// names; a stop acts whatever the lines switch on, a switch where they
// switch on one of its outputs (the second switch where they switch on
// both).
struct StoredLinesControl {
  const char* name;
  bool spindle;
  bool flood;
  void (*act)(CncController&);
  bool stop = false;

  bool Applies(const StoredOutputs& stored) const {
    if (stop) return true;
    if (spindle && flood) return stored.spindle && stored.flood;
    return (spindle && stored.spindle) || (flood && stored.flood);
  }
};

void SwitchSpindleOff(CncController& c) {
  EXPECT_TRUE(c.SetSpindleEnabled(false, 0));
}

void TypeOffLine(CncController& c, const char* line) {
  EXPECT_TRUE(c.CanSendMDILine(line)) << line;
  c.SendMDICommand(line);
}

const StoredLinesControl kStoredLinesControls[] = {
    {"unSpindle", true, false, SwitchSpindleOff},
    {"unLaser", true, false,
     [](CncController& c) {
       EXPECT_TRUE(c.CanLaserOff());
       c.SetLaserEnabled(false, 0);
     }},
    {"typed M5", true, false, [](CncController& c) { TypeOffLine(c, "M5"); }},
    {"typed M9 (the coolant switch)", false, true, [](CncController& c) { TypeOffLine(c, "M9"); }},
    {"outputs off (a page's stop at rest)", true, true,
     [](CncController& c) { EXPECT_TRUE(c.SwitchOutputsOff()); }, true},
    {"cancel", true, true,
     [](CncController& c) {
       EXPECT_TRUE(c.CanStopJob());
       c.StopJob();
     },
     true},
    {"unSpindle, then the coolant switch", true, true,
     [](CncController& c) {
       SwitchSpindleOff(c);
       TypeOffLine(c, "M9");
     }},
};

std::size_t BannersIn(const std::string& sent) {
  std::size_t count = 0;
  for (auto at = sent.find("Grbl 1.1h"); at != std::string::npos; at = sent.find("Grbl 1.1h", at + 1))
    ++count;
  return count;
}

// Waits until GRBL ends held in its stored lines with nothing on and the
// driver takes it as such; a driver that says so (the pages are told "with
// what they switched on off") while the device still has an output on is
// caught on the way.
void ExpectHeldWithNothingOn(FakeDeviceRig& rig) {
  bool told_while_on = false;
  const bool held = WaitFor(
      [&] {
        const bool told = rig.controller.HoldsStoredLines();
        if (told && AnythingOn(rig.fake)) told_while_on = true;
        return told && rig.fake.state() == "Hold:0" && !AnythingOn(rig.fake);
      },
      30s);
  EXPECT_TRUE(held) << rig.fake.state() << " " << rig.fake.status_report() << " told "
                    << rig.controller.HoldsStoredLines();
  EXPECT_FALSE(told_while_on);
}

// The stored lines after the driver's reset are the undo's: GRBL runs them
// before it reads a line, and a dwell in them keeps the undo's own M5 and M9
// waiting. An off switch or a stop there, before GRBL's banner or after it
// (reports showing what the lines switched on), holds the dwell, and in
// that hold everything the undo would switch off once the lines end goes
// off, whichever control asked for it: the other stored output is not left
// on behind a hold that keeps its off line from ever running. The spindle
// goes off with GRBL's spindle stop (0x9E), except in laser mode, where the
// hold puts the laser out itself and the stop would light it again; the
// flood with one toggle. No second reset (it would run the lines again),
// and the pages are told the machine is held with what the lines switched
// on off only once GRBL shows it. The coolant shows in GRBL's reports only
// every so many, and not before the hold's check decides: the driver knows
// what its stored lines switched on.
TEST(StoredLinesStop, AnyStopOrSwitchAfterTheDriversResetSwitchesOffWhatTheLinesSwitchedOn) {
  for (const StoredOutputs& stored : kStoredOutputs)
    for (const StoredLinesControl& control : kStoredLinesControls)
      for (const bool before_banner : {true, false}) {
        if (!control.Applies(stored)) continue;
        SCOPED_TRACE(std::string(stored.name) + ", " + control.name +
                     (before_banner ? ", before the banner" : ", after the banner"));
        FakeGrbl::Options options = Machine(10);
        // A board that takes its time to come up: the control goes before
        // its banner.
        if (before_banner) options.reset_time = 1500ms;
        FakeDeviceRig rig(options);
        rig.fake.set_startup_line(0, stored.line);
        if (stored.next != nullptr) rig.fake.set_startup_line(1, stored.next);
        if (stored.laser_mode) rig.fake.set_setting(32, "1");
        rig.ConnectIdle();
        const std::size_t banners = BannersIn(rig.fake.sent());
        const std::size_t reports = rig.fake.status_reports();
        rig.controller.SoftReset();
        if (!before_banner) {
          // Up, the line dwelling with what it switched on, the driver
          // reading the restarted firmware's reports.
          ASSERT_TRUE(rig.fake.wait_for(
              [&](const FakeGrbl& f) {
                return BannersIn(f.sent()) > banners && f.status_reports() > reports + 2;
              },
              10s));
          ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status == "Idle"; }));
          ASSERT_TRUE(AnythingOn(rig.fake));
        }
        control.act(rig.controller);
        if (before_banner) {
          ASSERT_EQ(BannersIn(rig.fake.sent()), banners) << "the control came after the banner";
        }
        ExpectHeldWithNothingOn(rig);
        EXPECT_EQ(Count(rig.fake, 0x18), 1u);
        EXPECT_EQ(Count(rig.fake, '!'), 1u);
        // In laser mode the spindle stop would light the laser again.
        EXPECT_LE(Count(rig.fake, 0x9E), stored.laser_mode ? 0u : 1u);
        EXPECT_LE(Count(rig.fake, 0xA0), 1u);
        EXPECT_EQ(Echoes(rig.fake, stored.line), 0u);
        EXPECT_TRUE(rig.fake.violations().empty());
      }
}

// A release holds the stored dwell of the driver's last reset with what it
// switched on off; the owner's next connection finds GRBL there, where it
// reads no line (the connection's read of the stored lines waits behind the
// hold). The machine stays the driver's held dwell: a stop (the cancel, a
// page's stop at rest, an off switch) keeps it held with everything off,
// never a reset (which would run the lines again); the user's own reset
// resets, and the undo follows the lines it runs as after any reset the
// driver writes. The same whether the owner comes back once the release is
// over or while it is still under way (the connect waits for it).
TEST(StoredLinesStop, AReturningOwnersStopKeepsTheReleasedDwellHeld) {
  const struct {
    const char* name;
    void (*act)(CncController&);
    bool resets;
  } controls[] = {
      {"cancel",
       [](CncController& c) {
         EXPECT_TRUE(c.CanStopJob());
         c.StopJob();
       },
       false},
      {"outputs off (a page's stop at rest)", [](CncController& c) { c.SwitchOutputsOff(); }, false},
      {"unSpindle", [](CncController& c) { c.SetSpindleEnabled(false, 0); }, false},
      {"typed M9", [](CncController& c) { c.SendMDICommand("M9"); }, false},
      {"softReset", [](CncController& c) { c.SoftReset(); }, true},
  };
  for (const auto& control : controls)
    for (const bool while_releasing : {false, true}) {
      SCOPED_TRACE(std::string(control.name) + (while_releasing ? ", back while released" : ", back after"));
      FakeDeviceRig rig(Machine(10));
      rig.fake.set_startup_line(0, "M3S1000M8G4P40");
      rig.ConnectIdle();
      rig.controller.SoftReset();
      ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status == "Idle"; }));
      rig.controller.Disconnect();
      if (!while_releasing) {
        ASSERT_TRUE(WaitFor([&] { return !rig.controller.IsReleasing(); }));
        ASSERT_TRUE(
            rig.fake.wait_for([](const FakeGrbl& f) { return f.state() == "Hold:0" && !AnythingOn(f); }, 10s))
            << rig.fake.status_report();
      }
      ASSERT_TRUE(rig.controller.Connect(rig.fake.slave_path(), 115200));
      ASSERT_TRUE(
          rig.fake.wait_for([](const FakeGrbl& f) { return f.state() == "Hold:0" && !AnythingOn(f); }, 10s))
          << rig.fake.status_report();
      ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status == "Hold:0"; }))
          << rig.controller.GetState().status;
      ASSERT_EQ(Count(rig.fake, 0x18), 1u);

      control.act(rig.controller);
      if (!control.resets) {
        if (std::string(control.name) == "cancel") ExpectHeldWithNothingOn(rig);
        const std::size_t reports = rig.fake.status_reports();
        ASSERT_TRUE(
            rig.fake.wait_for([&](const FakeGrbl& f) { return f.status_reports() > reports + 3; }, 10s));
        EXPECT_EQ(rig.fake.state(), "Hold:0");
        EXPECT_FALSE(AnythingOn(rig.fake)) << rig.fake.status_report();
        EXPECT_EQ(Count(rig.fake, 0x18), 1u);
      } else {
        // GRBL runs the line again; the undo follows it, and a stop in its
        // dwell holds it with everything off.
        ASSERT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return Count(f, 0x18) == 2; }, 10s));
        EXPECT_TRUE(rig.controller.IsUndoingStartupLines());
        ASSERT_TRUE(
            rig.fake.wait_for([](const FakeGrbl& f) { return f.state() == "Idle" && AnythingOn(f); }, 10s))
            << rig.fake.status_report();
        ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status == "Idle"; }));
        ASSERT_TRUE(rig.controller.CanStopJob());
        rig.controller.StopJob();
        ExpectHeldWithNothingOn(rig);
        EXPECT_EQ(Count(rig.fake, 0x18), 2u);
      }
      EXPECT_TRUE(rig.fake.violations().empty());
    }
}
}  // namespace
