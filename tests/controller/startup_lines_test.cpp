// The firmware's stored start-up lines against the fake GRBL device: GRBL
// runs them when it stores them, after every restart that does not come up
// in alarm and after homing. A reset the driver writes to stop the machine
// must not leave it running what those lines switch on or move.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_device_rig.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::ControllerRig;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::LinesAfterFirstReset;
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

bool Received(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Disconnects and waits until the port is let go (the undo ends first).
void Release(CncController& controller) {
  controller.Disconnect();
  EXPECT_FALSE(controller.IsConnected());
  ASSERT_TRUE(WaitFor([&] { return !controller.IsReleasing(); }));
}

// The undo may write its last bytes just before it lets the port go; the
// device reads them a moment later. Waits (at most 10 s) until the device
// shows `done`; the checks that follow say what it shows.
void AwaitDevice(const FakeGrbl& fake, const std::function<bool(const FakeGrbl&)>& done) {
  fake.wait_for(done, std::chrono::seconds(10));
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
    std::vector<std::string> off;  // what the undo writes after the reset
  } cases[] = {
      {"coolant", {"M8"}, false, {"M9"}},
      {"spindle", {"M3S1000"}, false, {"M5"}},
      {"spindle and coolant on two lines", {"M8", "M3S1000"}, false, {"M5", "M9"}},
      {"move", {"G91G1X0.2F300"}, true, {}},
      {"move with the spindle", {"", "G91G1X5F300M3S1000"}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceRig rig(SlowMachine());
    for (std::size_t i = 0; i < c.stored.size(); ++i)
      rig.fake.set_startup_line(static_cast<int>(i), c.stored[i]);
    rig.ConnectIdle();
    ASSERT_EQ(rig.Count("$N"), 1u);

    rig.controller.SoftReset();
    Release(rig.controller);
    AwaitDevice(rig.fake, [&](const FakeGrbl& f) {
      return f.status_report().find("A:") == std::string::npos &&
             (c.moves ? Resets(f) == 2u && f.state() == "Alarm" : LinesAfterFirstReset(f) == c.off);
    });

    const std::string report = rig.fake.status_report();
    EXPECT_EQ(report.find("A:"), std::string::npos) << report;
    if (c.moves) {
      EXPECT_EQ(Resets(rig.fake), 2u);
      EXPECT_EQ(rig.fake.state(), "Alarm");
      EXPECT_LT(rig.fake.machine_position()[0], 0.2);
      // Nothing after the second reset.
      const auto realtime = rig.fake.realtime();
      const auto second = std::find_if(realtime.rbegin(), realtime.rend(),
                                       [](const FakeGrbl::RealtimeByte& r) { return r.byte == 0x18; });
      ASSERT_NE(second, realtime.rend());
      EXPECT_TRUE(rig.fake.lines_since(second->line).empty());
    } else {
      EXPECT_EQ(Resets(rig.fake), 1u);
      EXPECT_EQ(rig.fake.state(), "Idle");
      EXPECT_EQ(LinesAfterFirstReset(rig.fake), c.off);
      EXPECT_NE(rig.fake.sent().rfind("ok"), std::string::npos);
    }
    EXPECT_TRUE(rig.fake.violations().empty());
  }
}

// With a page still connected, a reset's stored dwell is not held: GRBL
// would leave the hold only by a resume, which brings the stored spindle
// back, or by a reset, which runs the lines again. The dwell runs out, the
// undo's M5 follows it, and the machine is left Idle with nothing on.
TEST(StartupLines, ADwellAfterAResetWithThePageConnectedRunsOutUnheld) {
  FakeDeviceRig rig(SlowMachine());
  rig.fake.set_startup_line(0, "M3S1000");
  rig.fake.set_startup_line(1, "G4P1");
  rig.ConnectIdle();

  rig.controller.SoftReset();
  ASSERT_TRUE(WaitFor([&] { return rig.fake.sent().rfind(">G4P1:ok") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return !rig.controller.IsUndoingStartupLines(); }));
  const auto bytes = rig.fake.realtime();
  EXPECT_EQ(std::count_if(bytes.begin(), bytes.end(),
                          [](const FakeGrbl::RealtimeByte& r) { return r.byte == '!'; }),
            0);
  EXPECT_EQ(LinesAfterFirstReset(rig.fake), (std::vector<std::string>{"M5"}));
  EXPECT_EQ(rig.fake.state(), "Idle");
  const std::string report = rig.fake.status_report();
  EXPECT_EQ(report.find("A:"), std::string::npos) << report;
  EXPECT_NE(report.find("FS:0,0"), std::string::npos) << report;
  EXPECT_TRUE(rig.controller.IsConnected());
  EXPECT_TRUE(rig.fake.violations().empty());
}

// A clock that runs eight times as fast as the steady clock: the undo's
// bound of 2 s of silence passes in 250 ms, the status poll comes every
// 25 ms, while the device's dwells and moves take their real time.
class FastClock final : public plintera::platform::Clock {
 public:
  plintera::platform::TimePoint now() const override {
    return plintera::platform::TimePoint(8 * (std::chrono::steady_clock::now() - start_));
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

struct FastRig {
  explicit FastRig(FakeGrbl::Options options) : fake(options) {}
  void ConnectIdle() {
    ASSERT_TRUE(controller.Connect(fake.slave_path(), 115200));
    ASSERT_TRUE(WaitFor([&] {
      return controller.GetState().status == "Idle" && !controller.StartupQueryPending() &&
             controller.GetRxBufferFill() == 0;
    }));
  }
  FakeGrbl fake;
  FastClock clock;
  CncController controller{CncController::Options{{}, &clock}};
};

// GRBL takes as long as its stored lines take: a dwell holds the next line
// (and every line written meanwhile) for its whole time while the reports
// say Idle with the spindle on, and a coolant line waits for the move before
// it. A reset would only run the lines again, so the undo stops a dwell
// where it is: a feed hold, in which GRBL takes the spindle stop and the
// coolant toggles; the machine stays in Hold:0 with everything off (M5 and
// M9 wait behind the dwell) and the port goes within the undo's bound, long
// before the dwell would end. A move it saw gets the second reset before
// the coolant comes on. In laser mode a hold puts the laser out by itself
// and the spindle stop toggle would light it again, at rest: an M3 laser
// dwelling dark (G0 after the reset) is held with the hold alone, and stays
// dark.
TEST(StartupLines, UndoneHoweverLongTheStoredLinesTake) {
  const struct {
    const char* name;
    std::vector<std::string> stored;
    std::chrono::milliseconds move_time;
    bool moves;
    std::vector<std::string> off;  // what the undo writes after the reset
    bool laser = false;
  } cases[] = {
      {"spindle, then a dwell", {"M3S1000", "G4P40"}, 0ms, false, {"M5"}},
      {"spindle and dwell on one line", {"M3S1000G4P40"}, 0ms, false, {"M5"}},
      {"spindle and coolant, then a dwell", {"M3S1000M8", "G4P40"}, 0ms, false, {"M5", "M9"}},
      {"a slow move, then the coolant", {"G91G1X3F60", "M8"}, 1000ms, true, {}},
      {"laser M3 dwelling dark", {"M3S400G4P40"}, 0ms, false, {"M5"}, true},
      {"laser M3 and air assist dwelling", {"M3S400M8G4P40"}, 0ms, false, {"M9", "M5"}, true},
  };
  // The dwells run on the steady clock, which the undo's bound of 3 s also
  // uses; the move on the fast one.
  const auto check = [](const auto& c, auto& rig) {
    for (std::size_t i = 0; i < c.stored.size(); ++i)
      rig.fake.set_startup_line(static_cast<int>(i), c.stored[i]);
    if (c.laser) rig.fake.set_setting(32, "1");
    rig.ConnectIdle();

    const auto reset_at = std::chrono::steady_clock::now();
    rig.controller.SoftReset();
    Release(rig.controller);
    AwaitDevice(rig.fake, [&](const FakeGrbl& f) {
      const std::string shown = f.status_report();
      return shown.find("A:") == std::string::npos && shown.find("FS:0,0") != std::string::npos &&
             (c.moves ? Resets(f) == 2u && f.state() == "Alarm"
                      : f.state() == "Hold:0" && LinesAfterFirstReset(f) == c.off);
    });
    const std::string report = rig.fake.status_report();
    EXPECT_EQ(report.find("A:"), std::string::npos) << report;
    EXPECT_NE(report.find("FS:0,0"), std::string::npos) << report;
    if (c.moves) {
      EXPECT_EQ(Resets(rig.fake), 2u);
      EXPECT_EQ(rig.fake.state(), "Alarm");
      EXPECT_LT(rig.fake.machine_position()[0], 3.0);
    } else {
      EXPECT_LT(std::chrono::steady_clock::now() - reset_at, 20s);
      EXPECT_EQ(Resets(rig.fake), 1u);
      EXPECT_EQ(rig.fake.state(), "Hold:0");
      const std::string sent = rig.fake.sent();
      EXPECT_EQ(sent.find(">" + c.stored.back() + ":ok", sent.rfind("Grbl")), std::string::npos);
      EXPECT_EQ(LinesAfterFirstReset(rig.fake), c.off);
      const auto bytes = rig.fake.realtime();
      EXPECT_EQ(std::count_if(bytes.begin(), bytes.end(),
                              [](const FakeGrbl::RealtimeByte& r) { return r.byte == 0x9E; }),
                c.laser ? 0 : 1);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGrbl::Options options = SlowMachine();
    options.move_time = c.move_time;
    if (c.moves) {
      FastRig rig(options);
      check(c, rig);
    } else {
      FakeDeviceRig rig(options);
      check(c, rig);
    }
  }
}

// A release leaves a stored dwell held (Hold:0) with its spindle stopped.
// The next session's connect switches nothing back on: GRBL reads no line
// in the hold (the wake-up waits), the controller shows the hold, and only
// the owner's cycle start brings the stored spindle back for the rest of
// the dwell, as GRBL says.
TEST(StartupLines, AReturningOwnerFindsTheHeldDwellAsTheReleaseLeftIt) {
  FakeDeviceRig rig(SlowMachine());
  rig.fake.set_startup_line(0, "M3S1000");
  rig.fake.set_startup_line(1, "G4P40");
  rig.ConnectIdle();
  rig.controller.SoftReset();
  Release(rig.controller);
  const auto spindle_off = [](const FakeGrbl& f) {
    const std::string report = f.status_report();
    return report.find("|A:") == std::string::npos && report.find("|FS:0,0") != std::string::npos;
  };
  // The hold and the spindle stop were written before the port closed; the
  // device reads them a moment later.
  AwaitDevice(rig.fake, [&](const FakeGrbl& f) { return f.state() == "Hold:0" && spindle_off(f); });
  ASSERT_EQ(rig.fake.state(), "Hold:0");
  ASSERT_TRUE(spindle_off(rig.fake)) << rig.fake.status_report();

  const std::size_t received = rig.fake.received().size();
  const std::size_t reports = rig.fake.status_reports();
  ASSERT_TRUE(rig.controller.Connect(rig.fake.slave_path(), 115200));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status.starts_with("Hold"); }))
      << rig.controller.GetState().status;
  ASSERT_TRUE(rig.fake.wait_for([&](const FakeGrbl& f) { return f.status_reports() > reports + 2; }, 10s));
  EXPECT_EQ(rig.fake.state(), "Hold:0");
  EXPECT_TRUE(spindle_off(rig.fake)) << rig.fake.status_report();
  std::string written = rig.fake.received().substr(received);
  std::erase(written, '?');
  EXPECT_EQ(written.find_first_of("~\x9e"), std::string::npos);

  ASSERT_TRUE(rig.controller.SendRealtimeCmd('~'));
  EXPECT_TRUE(rig.fake.wait_for_sent("[MSG:Restoring spindle]", 10s));
  EXPECT_TRUE(rig.fake.wait_for([&](const FakeGrbl& f) { return !spindle_off(f); }, 10s));
  EXPECT_EQ(rig.fake.state(), "Idle");
}

// GRBL reads nothing before it is up after a reset, and its banner says it
// is: a device that sends nothing after the reset (no banner, no report)
// is written no line, up to the bound of the undo's wait for the banner,
// where the port goes.
TEST(StartupLines, ADeviceSilentAfterTheResetIsWrittenNoLine) {
  FastRig rig(SlowMachine());
  rig.fake.set_startup_line(0, "M8");
  rig.ConnectIdle();
  rig.fake.set_silent(true);
  rig.controller.SoftReset();
  Release(rig.controller);
  EXPECT_TRUE(LinesAfterFirstReset(rig.fake).empty());
}

// Lines the driver has not read (the read refused, or not answered yet when
// the reset went out) may do anything: restarts that run them ("$C" leaving
// check mode, a restore) and the driver's own reset are undone all the same.
TEST(StartupLines, LinesNotYetReadCountAsActing) {
  const struct {
    const char* name;
    std::vector<std::string> lines;  // written by a page
    bool read_refused;
    bool read_held;  // the read after the last line is never answered
  } cases[] = {
      {"check mode left, read refused", {"$C", "$C"}, true, false},
      {"restore, read refused", {"$RST=$"}, true, false},
      {"start-up line written, its read not answered", {"$N0=M8"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceRig rig(SlowMachine());
    rig.fake.set_startup_line(0, "M8");
    bool hold = false;
    rig.fake.add_handler([](const std::string& line) { return line == "$N"; },
                         [&](FakeGrbl::Device& device, const std::string& line) {
                           if (c.read_refused) return FakeGrbl::Reply::error(3);
                           if (hold) {
                             hold = false;  // the restarted firmware answers the next read
                             FakeGrbl::Reply r;
                             r.delay = 1h;
                             return r;
                           }
                           return device.builtin(line);
                         });
    rig.ConnectIdle();
    for (const auto& line : c.lines) {
      const std::size_t reads = rig.Count("$N");
      const std::size_t before = rig.fake.lines().size();
      hold = c.read_held;
      rig.controller.SendMDICommand(line);
      ASSERT_TRUE(rig.fake.wait_for_line(line, 10s));
      if (c.read_held) {
        ASSERT_TRUE(WaitFor([&] { return rig.Count("$N") > reads; }));
      } else {
        ASSERT_TRUE(WaitFor([&] {
          return rig.fake.lines().size() > before && rig.controller.GetRxBufferFill() == 0 &&
                 !rig.controller.StartupQueryPending() && rig.controller.GetState().status != "Connecting";
        }));
      }
    }
    const auto coolant_on = [](const FakeGrbl& f) {
      return f.status_report().find("A:F") != std::string::npos;
    };
    ASSERT_TRUE(rig.fake.wait_for(coolant_on, 10s));
    rig.controller.SoftReset();
    Release(rig.controller);
    const std::string report = rig.fake.status_report();
    EXPECT_EQ(report.find("A:"), std::string::npos) << report;
  }
}

// The undo's "M5" queued behind its read of the stored lines is dropped when
// the read is refused (an error reply empties the queue); it is queued
// again, so the spindle the stored lines switched on goes off: before the
// port is let go on a release, and with the page still connected (where
// the undo would otherwise wait for its dropped line for good).
TEST(StartupLines, AnUndoLineDroppedByAnErrorReplyIsWrittenAgain) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "page connected");
    FakeDeviceRig rig(SlowMachine());
    // The spindle's echo comes a dwell before the refusal: the undo's
    // "M5" is queued behind the read by then.
    rig.fake.set_startup_line(0, "M3S1000");
    rig.fake.set_startup_line(1, "G4P1");
    rig.fake.add_handler([](const std::string& line) { return line == "$N"; },
                         [](FakeGrbl::Device&, const std::string&) { return FakeGrbl::Reply::error(3); });
    rig.ConnectIdle();
    rig.controller.SoftReset();
    if (release) {
      Release(rig.controller);
      AwaitDevice(rig.fake, [](const FakeGrbl& f) {
        return Received(LinesAfterFirstReset(f), "M5") && f.status_report().find("A:") == std::string::npos;
      });
    } else {
      ASSERT_TRUE(WaitFor([&] { return !rig.controller.IsUndoingStartupLines(); }, 20s));
      ASSERT_TRUE(rig.fake.wait_for_line("M5", 10s));
      ASSERT_TRUE(WaitFor([&] { return rig.controller.GetRxBufferFill() == 0; }));
    }
    const std::vector<std::string> after = LinesAfterFirstReset(rig.fake);
    EXPECT_TRUE(Received(after, "M5"));
    // Released, the dwell is held with its spindle stopped, and the "M5"
    // waits behind it; connected, the dwell ran out and the "M5" ran.
    if (!release) {
      EXPECT_NE(rig.fake.parser_state().find(" M5"), std::string::npos) << rig.fake.parser_state();
    }
    const std::string report = rig.fake.status_report();
    EXPECT_EQ(report.find("A:"), std::string::npos) << report;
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
    Release(rig.controller);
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
    Release(rig.controller);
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

// GRBL answers a status request it took before a planned start-up move ran
// with Idle, and may send that report after the move's echo: only a report
// that answers a request written after the echo shows whether the move
// runs. An earlier one is no proof of rest.
TEST(StartupLines, OnlyAReportAskedAfterTheLinesRanProvesRest) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.s().startup_lines = {"G91G1X5F300"};
  rig.controller.SoftReset();
  rig.Feed("\r\nGrbl 1.1h ['$' for help]\r\n");
  rig.Ask();  // taken while the start-up line runs
  rig.TakeWrites();
  rig.Feed(">G91G1X5F300:ok\r\n");
  // The proof's request waits for the answer to the one in flight.
  ASSERT_TRUE(rig.TakeWrites().empty());
  rig.Feed("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");  // answers the earlier one
  ASSERT_EQ(rig.TakeWrites(), (std::vector<std::string>{"?"}));
  rig.Step();
  EXPECT_TRUE(rig.TakeWrites().empty());
  rig.Feed("<Run|MPos:0.100,0.000,0.000|FS:300,0>\r\n");
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), (std::vector<std::string>{"\x18"}));
}

// Writes `request` to an idle machine and feeds `lines` and an "ok".
void AnswerRequest(ControllerRig& rig, const std::string& request, const std::vector<std::string>& lines) {
  rig.QueueBlocking(request + "\n");
  rig.Step();
  std::string reply;
  for (const auto& line : lines) reply += line + "\r\n";
  rig.Feed(reply + "ok\r\n");
}

// Each query's reply has its own lines, printed before its "ok"; a reply
// whose lines are another query's answers a line GRBL took before its
// restart (it keeps what arrives after its reset and answers it after its
// banner), and the query still waits for its own.
TEST(StartupLines, RepliesPairWithTheirRequestsByTheirLines) {
  const struct {
    const char* request;
    std::vector<std::string> stale;
    std::vector<std::string> own;
  } cases[] = {
      {"$N", {"$0=10", "$1=25"}, {"$N0=M8", "$N1="}},
      {"$$", {"$N0=M8", "$N1="}, {"$0=10", "$1=25"}},
      {"$#", {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"}, {"[G54:0.000,0.000,0.000]", "[TLO:0.000]"}},
      {"$G", {"[G54:0.000,0.000,0.000]"}, {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"}},
      {"$I", {"$0=10"}, {"[VER:1.1h.20190830:]", "[OPT:V,15,128]"}},
      {"G0X1", {"$0=10"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " after " + c.stale[0]);
    ControllerRig rig;
    rig.ConnectIdle();
    AnswerRequest(rig, c.request, c.stale);
    ASSERT_EQ(rig.s().sent_commands.size(), 1u);
    EXPECT_TRUE(rig.s().sent_commands.front().replies.empty());
    std::string own;
    for (const auto& line : c.own) own += line + "\r\n";
    rig.Feed(own + "ok\r\n");
    EXPECT_TRUE(rig.s().sent_commands.empty());
    std::string expected;
    for (const auto& line : c.own) expected += line + "\n";
    EXPECT_EQ(rig.LastLog(), "<< " + expected + "ok");
  }
}

// Replies that carry no query's lines, or lines a query's shape allows,
// answer the oldest line as they come: a probe's position, a message, an
// older firmware's build line.
TEST(StartupLines, RepliesOfOtherShapesAnswerAsTheyCome) {
  const struct {
    const char* request;
    std::vector<std::string> lines;
  } cases[] = {
      {"G38.2Z-5F100", {"[PRB:0.000,0.000,-1.000:1]"}},
      {"M30", {"[MSG:Pgm End]"}},
      {"$I", {"[0.9j.20160303:]"}},
      {"$G", {"[G0 G54 G17 G21 G90 G94 M0 M5 M9 T0 F0. S0.]"}},
      {"$C", {"[MSG:Enabled]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ControllerRig rig;
    rig.ConnectIdle();
    AnswerRequest(rig, c.request, c.lines);
    EXPECT_TRUE(rig.s().sent_commands.empty());
  }
}

// GRBL restarts by itself after the "ok" of a restore and of leaving check
// mode; a line written before its banner would be answered after it (the
// settings read after "$RST=$" was answered twice, and the second listing
// taken for the start-up lines). Nothing is written until the banner.
TEST(StartupLines, NothingIsWrittenBetweenARestartAnnouncedAndItsBanner) {
  for (const char* message : {"[MSG:Restoring defaults]", "[MSG:Disabled]"}) {
    SCOPED_TRACE(message);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.QueueBlocking("$RST=$\n");
    rig.Step();
    rig.TakeWrites();
    rig.s().report_units_known = false;  // the restore's defaults are to be read again
    rig.Feed(std::string(message) + "\r\nok\r\n");
    rig.Step();
    EXPECT_TRUE(rig.TakeWrites().empty());
    rig.Feed("\r\nGrbl 1.1h ['$' for help]\r\n<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
    rig.Step();
    EXPECT_EQ(rig.TakeWrites(), (std::vector<std::string>{"$$\n"}));
  }
}

// Drives the driver's steps 100 ms apart up to `until` after the reset, GRBL
// sending nothing but `bytes` at `at` (skipped when empty).
void StepSilentlyUntil(ControllerRig& rig, std::chrono::milliseconds& now, std::chrono::milliseconds until,
                       const std::string& bytes = "", std::chrono::milliseconds at = 0ms) {
  for (; now < until; now += 100ms) {
    rig.clock.Advance(100ms);
    if (!bytes.empty() && now + 100ms == at) rig.port->Feed(bytes);
    rig.Step();
  }
}

// Feeds GRBL's banner and then its stored line "M3S1000G4P1" dwelling with
// the spindle on, its echo and a report after it; returns what the driver
// wrote meanwhile.
std::string RunTheStoredSpindleLine(ControllerRig& rig) {
  std::string written;
  const auto take = [&] {
    for (const auto& write : rig.TakeWrites()) written += write;
  };
  take();
  rig.Feed("\r\nGrbl 1.1h ['$' for help]\r\n");
  for (int i = 0; i < 3; ++i) {
    rig.clock.Advance(100ms);
    rig.Ask();
    rig.Feed("<Idle|MPos:0.000,0.000,0.000|FS:0,1000|Ov:100,100,100|A:S>\r\n");
    take();
  }
  rig.Feed(">M3S1000G4P1:ok\r\n");
  for (int i = 0; i < 4; ++i) {
    rig.clock.Advance(100ms);
    rig.Ask();
    rig.Feed("<Idle|MPos:0.000,0.000,0.000|FS:0,1000|Ov:100,100,100|A:S>\r\n");
    take();
  }
  return written;
}

// A board (or a loaded host, or a stalled bridge) may keep GRBL's banner
// seconds away after the driver's reset. With a page there the undo waits
// for it 5 s from the reset, and every line GRBL sends meanwhile (the echo
// of a stored line the reset cut short) gives it the silence bound again:
// a banner later than that bound still finds the undo following the lines
// it runs, and the spindle they switch on goes off with the undo's M5 once
// they end. Without a banner the undo ends at its bound, writing nothing.
TEST(StartupLines, WithAPageThereTheUndoWaitsForALateBanner) {
  const struct {
    const char* name;
    std::chrono::milliseconds banner;
    std::string before;  // a line GRBL sends before its banner, and when
    std::chrono::milliseconds before_at;
  } cases[] = {
      {"banner at 3.5 s", 3500ms, "", 0ms},
      {"banner at 6 s, a cut-short echo at 4.5 s", 6000ms, ">M3S1000G4P40:ok\r\n", 4500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.s().startup_lines = {"M3S1000G4P1"};
    rig.controller.SoftReset();
    rig.TakeWrites();
    std::chrono::milliseconds now = 0ms;
    StepSilentlyUntil(rig, now, c.banner, c.before, c.before_at);
    ASSERT_TRUE(rig.controller.IsUndoingStartupLines()) << "the undo ended before the banner";
    const std::string written = RunTheStoredSpindleLine(rig);
    EXPECT_NE(written.find("M5\n"), std::string::npos) << written;
    EXPECT_EQ(written.find('\x18'), std::string::npos) << written;
  }
}

// A bound decides only on what GRBL sent by then: a banner the port holds
// unread when the driver gets to the undo's bound late (a starved host) is
// read first, and the undo then follows the lines it announces.
TEST(StartupLines, TheUndoBoundWaitsForWhatThePortHoldsUnread) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.s().startup_lines = {"M3S1000G4P1"};
  rig.controller.SoftReset();
  rig.Step();
  rig.TakeWrites();
  rig.clock.Advance(5500ms);
  rig.port->Feed("\r\nGrbl 1.1h ['$' for help]\r\n");
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().UndoStartupLinesLocked();
  }
  ASSERT_TRUE(rig.controller.IsUndoingStartupLines());
  rig.Step();
  const std::string written = RunTheStoredSpindleLine(rig);
  EXPECT_NE(written.find("M5\n"), std::string::npos) << written;
}
}  // namespace
