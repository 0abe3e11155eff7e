// Each off switch is a stop for its output: it acts wherever GRBL may have
// that output on, in the way GRBL takes it in that state ("M5" and "M9"
// where GRBL reads lines, the spindle stop and the coolant toggles in a
// complete hold, the jog cancel first while it jogs), and a switch taken
// stays owed until it has acted, however long GRBL is silent.
//
// The device's bytes are fed in the order GRBL 1.1h sends them: a request
// read in the same pass as a realtime byte is answered before the byte
// acts, and a request GRBL read with others is answered with their report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "controller/i18n.h"
#include "controller_fixture.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::ControllerRig;

std::size_t Count(const std::string& written, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = written.find(what); at != std::string::npos; at = written.find(what, at + 1)) ++count;
  return count;
}

std::size_t Count(const std::string& written, unsigned char byte) {
  return Count(written, std::string(1, static_cast<char>(byte)));
}

std::string Joined(const std::vector<std::string>& writes) {
  std::string all;
  for (const auto& write : writes) all += write;
  return all;
}

// A firmware that takes the override bytes (GRBL 1.1 with a variable spindle).
void ConnectWithOverrides(ControllerRig& rig) {
  rig.ConnectIdle();
  rig.s().capabilities.variable_spindle = true;
}

// The driver's steps while GRBL sends nothing, 100 ms apart.
void StepSilently(ControllerRig& rig, int steps) {
  for (int step = 0; step < steps; ++step) {
    rig.clock.Advance(100ms);
    rig.Step();
  }
}

// GRBL in a hold answers each request with its own report, the spindle and
// the flood on until both toggles have gone out (`written` gathers what the
// driver wrote); `steps` 50 ms apart, or until the port is let go.
void AnswerInTheHold(ControllerRig& rig, std::string& written, int steps) {
  const std::string on = "<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n";
  const std::string off = "<Hold:0|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n";
  const auto answer = [&] {
    for (const std::string& write : rig.TakeWrites()) {
      written += write;
      if (write == "?" && rig.port->isOpen()) {
        rig.Feed(Count(written, 0x9E) + Count(written, 0xA0) == 2 ? off : on);
      }
    }
  };
  answer();
  for (int step = 0; step < steps && rig.port->isOpen(); ++step) {
    rig.clock.Advance(50ms);
    rig.Step();
    answer();
  }
}

// The user's hold at rest with the spindle and the flood on, shown complete
// by `complete_reports` reports (the first answers the request GRBL may
// read in the hold's own pass), then GRBL silent for 0.3 s with a request
// owed.
void HoldWithSpindleAndFloodThenStall(ControllerRig& rig, int complete_reports) {
  rig.Ask();
  rig.Feed("<Idle|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n");
  ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
  for (int i = 0; i < complete_reports; ++i) {
    rig.Ask();
    rig.Feed("<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n");
  }
  rig.TakeWrites();
  rig.Ask();
  StepSilently(rig, 3);
}

// The laser is the spindle output, and "M5" puts out both: the laser's off
// switch acts wherever the output shows on, also where no laser action of
// the driver's lit it (in laser mode GRBL lights the beam at rest on M3 in
// a G1 motion mode).
TEST(OffSwitches, TheLaserOffSwitchActsWhereverTheOutputShowsOn) {
  const struct {
    const char* name;
    const char* report;
  } cases[] = {
      {"laser lit at rest by a typed M3", "<Idle|MPos:0,0,0|FS:0,400|Ov:100,100,100|A:S>\n"},
      {"speed shown, no accessories in the report", "<Idle|MPos:0,0,0|FS:0,400>\n"},
      {"spindle turning at rest", "<Idle|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:S>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.Ask();
    rig.Feed(c.report);
    rig.TakeWrites();
    ASSERT_TRUE(rig.controller.CanLaserOff());
    rig.controller.SetLaserEnabled(false, 0);
    rig.Step();
    EXPECT_EQ(Count(Joined(rig.TakeWrites()), "M5\n"), 1u);
    rig.Feed("ok\n");
    rig.Ask();
    rig.Feed("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n");
    EXPECT_FALSE(rig.controller.SpindleShownOn());
  }
}

// GRBL takes no G-code line while it jogs (error:9): each off switch ends the
// jog with the jog cancel first, and its line goes out once a report served
// after the cancel shows the jog over; the report GRBL serves in the
// cancel's own pass still shows the jog. An empty line behind the cancel is
// answered once the jog has stopped: its reply asks for the report that
// decides, also where a request is still owed that GRBL answered together
// with an earlier one before the reply.
TEST(OffSwitches, AnOffSwitchEndsAJogBeforeItsLine) {
  enum class Switch { kUnSpindle, kUnLaser, kTypedM5, kTypedM9 };
  const struct {
    const char* name;
    const char* on;  // the line that switched the output on
    bool by_driver;  // switched on by the driver's spindle control
    Switch off;
    const char* line;
    const char* accessories;
  } cases[] = {
      {"spindle control, the driver's spindle", "M3 S1000", true, Switch::kUnSpindle, "M5\n", "S"},
      {"spindle control, a typed spindle", "M3S1000", false, Switch::kUnSpindle, "M5\n", "S"},
      {"laser control, a typed laser", "M3S400", false, Switch::kUnLaser, "M5\n", "S"},
      {"typed M5", "M3S1000", false, Switch::kTypedM5, "M5\n", "S"},
      {"typed M9", "M8", false, Switch::kTypedM9, "M9\n", "F"},
  };
  for (const auto& c : cases)
    for (const bool owed_at_reply : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(owed_at_reply ? "a request owed at the reply" : "nothing owed at the reply");
      ControllerRig rig;
      rig.ConnectIdle();
      if (c.by_driver) {
        ASSERT_TRUE(rig.controller.SetSpindleEnabled(true, 1000));
      } else {
        rig.controller.SendMDICommand(c.on);
      }
      rig.Step();
      rig.Feed("ok\n");
      const std::string shown = std::string("|Ov:100,100,100|A:") + c.accessories + ">\n";
      rig.Ask();
      rig.Feed("<Idle|MPos:0,0,0|FS:0,1000" + shown);
      rig.controller.Jog(50.0f, 0.0f, 0.0f, 100);
      rig.Step();
      rig.Feed("ok\n");
      rig.Ask();
      rig.Feed("<Jog|MPos:1,0,0|FS:100,1000" + shown);
      rig.TakeWrites();

      switch (c.off) {
        case Switch::kUnSpindle:
          ASSERT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
          break;
        case Switch::kUnLaser:
          ASSERT_TRUE(rig.controller.CanLaserOff());
          rig.controller.SetLaserEnabled(false, 0);
          break;
        case Switch::kTypedM5:
        case Switch::kTypedM9:
          ASSERT_TRUE(rig.controller.CanSendMDILine(c.line));
          rig.controller.SendMDICommand(std::string(c.line, 2));
          break;
      }
      rig.Step();
      std::string written = Joined(rig.TakeWrites());
      EXPECT_EQ(Count(written, 0x85), 1u);
      EXPECT_EQ(Count(written, "\n"), 1u);
      EXPECT_EQ(Count(written, c.line), 0u);
      // Served in the cancel's pass: still jogging. Where the request was
      // asked again meanwhile, GRBL answered both with that one report.
      rig.Ask();
      if (owed_at_reply) StepSilently(rig, 3);
      rig.Feed("<Jog|MPos:2,0,0|FS:100,1000" + shown);
      EXPECT_EQ(Count(Joined(rig.TakeWrites()), c.line), 0u);
      rig.Feed("ok\n");
      EXPECT_EQ(Count(Joined(rig.TakeWrites()), '?'), 1u);
      rig.Feed("<Idle|MPos:2.5,0,0|FS:0,1000" + shown);
      rig.Step();
      written = Joined(rig.TakeWrites());
      EXPECT_EQ(Count(written, c.line), 1u);
      rig.Feed("ok\n");
      EXPECT_EQ(rig.LastLog().find("error"), std::string::npos) << rig.LastLog();
    }
}

// The off switch in a hold was answered as taken: it stays owed for as long
// as GRBL is silent, however long, and acts once GRBL answers again (GRBL
// answers every request it read in the stall with one report, and each
// later one with its own). Where the reports before the stall showed the
// hold complete with the outputs on, nothing but a byte written since could
// change that: the switch acts on them at once.
TEST(OffSwitches, TheOffSwitchInAHoldStaysOwedThroughAnySilence) {
  const std::string on = "<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n";
  const std::string off = "<Hold:0|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n";
  const struct {
    const char* name;
    // Reports showing the hold complete before the stall; the first answers
    // the request GRBL may have read in the hold's own pass.
    int complete_reports;
    int silence;  // tenths of a second
  } cases[] = {
      {"hold not yet shown, 7 s", 0, 70},
      {"hold not yet shown, 25 s", 0, 250},
      {"hold shown complete, 7 s", 3, 70},
      {"hold shown complete, 25 s", 3, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    ConnectWithOverrides(rig);
    HoldWithSpindleAndFloodThenStall(rig, c.complete_reports);
    ASSERT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
    rig.controller.SendMDICommand("M9");
    StepSilently(rig, c.silence);
    std::string written = Joined(rig.TakeWrites());
    const bool shown = c.complete_reports > 0;
    // Decided on the reports before the stall, or asked on, a second apart.
    EXPECT_EQ(Count(written, 0x9E), shown ? 1u : 0u);
    EXPECT_EQ(Count(written, 0xA0), shown ? 1u : 0u);
    EXPECT_LE(Count(written, '?'), static_cast<std::size_t>(c.silence / 10 + 2));
    // Back: one report for the stall's requests, then one each.
    rig.Feed(shown ? off : on);
    AnswerInTheHold(rig, written, 60);
    EXPECT_EQ(Count(written, 0x9E), 1u);
    EXPECT_EQ(Count(written, 0xA0), 1u);
  }
}

// Requests GRBL answered together (or lost) leave every later report taken
// a request early until a line's reply, and in a hold no line is answered.
// A hold the reports show complete, with nothing written since, decides the
// switch at once, however many requests are still owed: where they were
// answered together in the hold, and where right behind the hold's own
// byte, before anything showed it (the reports before it showed no hold, so
// a report showing one was served after it).
TEST(OffSwitches, RequestsAnsweredTogetherDoNotDelayTheSwitch) {
  const std::string on = "<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n";
  for (const bool before_shown : {false, true}) {
    for (const int folded : {3, 7}) {
      SCOPED_TRACE(std::string(before_shown ? "right behind the hold, " : "in the hold shown, ") +
                   std::to_string(folded));
      ControllerRig rig;
      ConnectWithOverrides(rig);
      rig.Ask();
      rig.Feed("<Idle|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n");
      ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
      if (!before_shown) {
        rig.Ask();
        rig.Feed(on);
      }
      // GRBL reads `folded` requests in one pass: one report.
      rig.Ask();
      StepSilently(rig, folded * 10 - 5);
      rig.Feed(on);
      rig.Ask();
      rig.Step();
      rig.Feed(on);
      rig.TakeWrites();
      ASSERT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
      rig.controller.SendMDICommand("M9");
      rig.Step();
      const std::string written = Joined(rig.TakeWrites());
      EXPECT_EQ(Count(written, 0x9E), 1u);
      EXPECT_EQ(Count(written, 0xA0), 1u);
    }
  }
}

// The release of a machine the user holds at rest with the spindle and the
// flood on, GRBL silent from just before it: GRBL then answers the stall's
// requests with one report (served in the pass that took the hold, if it was
// still to come: the state before it) and each later one with its own.
// Reports that showed the hold complete decide at once; otherwise the
// release's bound counts from GRBL's latest report, and a machine last seen
// at rest in a hold is asked on however long GRBL is silent: it moves
// nothing, and a reset would lose the held work. The spindle stop and the
// flood toggle go out, and nothing resets the machine.
TEST(OffSwitches, AReleaseAfterAStallInAHoldSwitchesOffWithoutAReset) {
  const std::string on = "<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n";
  const struct {
    const char* name;
    int complete_reports;  // reports showing the hold complete before the stall
    bool hold_again;       // the page's "!" again (GRBL takes it as nothing there)
    int silence;           // tenths of a second after the release
  } cases[] = {
      {"hold not yet shown, 3.7 s", 0, false, 37},
      {"hold shown once, 8 s", 1, false, 80},
      {"hold shown complete, 8 s", 3, false, 80},
      {"hold shown complete, held again, 8 s", 3, true, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    ConnectWithOverrides(rig);
    HoldWithSpindleAndFloodThenStall(rig, c.complete_reports);
    if (c.hold_again) {
      ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
    }
    {
      std::lock_guard<std::mutex> lock(rig.s().state_mutex);
      rig.s().releasing.store(true);
      rig.s().BeginReleaseCheckLocked();
    }
    StepSilently(rig, c.silence);
    std::string written = Joined(rig.TakeWrites());
    // Decided at once on the reports that showed the hold complete.
    if (c.complete_reports >= 2) {
      EXPECT_EQ(Count(written, 0x9E), 1u);
      EXPECT_EQ(Count(written, 0xA0), 1u);
    }
    rig.Feed(c.complete_reports == 0 ? "<Idle|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n" : on);
    AnswerInTheHold(rig, written, 160);
    EXPECT_EQ(Count(written, 0x18), 0u);
    EXPECT_EQ(Count(written, 0x9E), 1u);
    EXPECT_EQ(Count(written, 0xA0), 1u);
    EXPECT_FALSE(rig.port->isOpen());
  }
}

// A coolant toggle flips what GRBL holds, and GRBL shows its coolant only in
// reports that carry the accessories: right after a toggle it prints them in
// the next report, or in the one after where that report carries the work
// offset. The release in a hold decides on a report served after the page's
// own flood toggle, but the accessories it knows are from before it: the
// flood they show is the one that toggle switched off, and another toggle
// would switch it on again with nobody there. None goes out.
TEST(OffSwitches, TheReleaseTogglesNoCoolantOnAccessoriesShownBeforeTheLatestToggle) {
  ControllerRig rig;
  ConnectWithOverrides(rig);
  rig.Ask();
  rig.Feed("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100|A:F>\n");
  ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
  for (int i = 0; i < 2; ++i) {
    rig.Ask();
    rig.Feed("<Hold:0|MPos:0,0,0|FS:0,0|Ov:100,100,100|A:F>\n");
  }
  // The page's toggle switches the flood off. The report GRBL serves in the
  // toggle's own pass comes first, then one with the work offset.
  ASSERT_TRUE(rig.controller.SendRealtimeCmd(0xA0));
  rig.Ask();
  rig.Feed("<Hold:0|MPos:0,0,0|FS:0,0>\n");
  rig.Ask();
  rig.Feed("<Hold:0|MPos:0,0,0|FS:0,0|WCO:0,0,0>\n");
  rig.TakeWrites();
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().releasing.store(true);
    rig.s().BeginReleaseCheckLocked();
  }
  StepSilently(rig, 5);
  const std::string written = Joined(rig.TakeWrites());
  EXPECT_EQ(Count(written, 0xA0), 0u);
  EXPECT_EQ(Count(written, 0x18), 0u);
  EXPECT_FALSE(rig.port->isOpen());
}

// An off switch with nothing on leaves a jog alone: a jog line switches no
// output, and GRBL answers a line written into its jog error:9. Whether the
// jog's line is still in flight or answered with no report since, the
// switches are refused and nothing is written.
TEST(OffSwitches, AnOffSwitchWithNothingOnLeavesAJogAlone) {
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "the jog answered, no report since" : "the jog in flight");
    ControllerRig rig;
    rig.ConnectIdle();
    rig.controller.Jog(20.0f, 0.0f, 0.0f, 100);
    rig.Step();
    if (answered) {
      rig.Feed("ok\n");
    } else {
      rig.Ask();
      rig.Feed("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n");  // served before the jog line
    }
    rig.TakeWrites();
    EXPECT_FALSE(rig.controller.SetSpindleEnabled(false, 0));
    EXPECT_FALSE(rig.controller.CanLaserOff());
    EXPECT_FALSE(rig.controller.CanLaserControl());
    EXPECT_FALSE(rig.controller.CanSpindleControl());
    EXPECT_FALSE(rig.controller.CanSendMDILine("M5"));
    EXPECT_FALSE(rig.controller.CanSendMDILine("M9"));
    rig.controller.SetLaserEnabled(false, 0);
    rig.controller.SetLaserEnabled(true, 10);
    rig.controller.SendMDICommand("M9");
    rig.Step();
    if (!answered) rig.Feed("ok\n");
    const std::string written = Joined(rig.TakeWrites());
    EXPECT_EQ(Count(written, 0x85), 0u);
    EXPECT_EQ(Count(written, "M5"), 0u);
    EXPECT_EQ(Count(written, "M4"), 0u);
    EXPECT_EQ(Count(written, "M9"), 0u);
  }
}

// A bound decides only on what GRBL sent by then: a report the port holds
// unread when the driver gets to its check late (a starved host) is read
// first, and a machine it shows at rest is not reset.
TEST(OffSwitches, ABoundWaitsForWhatThePortHoldsUnread) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.Ask();
  rig.Feed("<Run|MPos:1,0,0|FS:100,0>\n");
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().releasing.store(true);
    rig.s().BeginReleaseCheckLocked();
  }
  rig.Step();  // the check asks
  rig.clock.Advance(1500ms);
  rig.port->Feed("<Idle|MPos:2,0,0|FS:0,0>\n");
  {
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().ReleaseStepLocked();
  }
  EXPECT_EQ(Count(rig.port->Written(), 0x18), 0u);
  rig.Step();
  EXPECT_EQ(Count(rig.port->Written(), 0x18), 0u);
  EXPECT_FALSE(rig.port->isOpen());
}

// An off switch taken and owed (in a hold no report has shown complete yet)
// that the link's loss keeps from ever acting is told.
TEST(OffSwitches, AnOwedSwitchLostWithTheLinkIsTold) {
  ControllerRig rig;
  ConnectWithOverrides(rig);
  ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
  rig.Ask();
  rig.Feed("<Hold:1|MPos:0,0,0|FS:50,1000|Ov:100,100,100|A:S>\n");
  ASSERT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
  StepSilently(rig, 3);
  rig.port->DropLink("Input/output error");
  StepSilently(rig, 3);
  const auto log = rig.Log();
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& entry) {
                           return entry.find(I18n::T("log.off_switch_lost")) != std::string::npos;
                         }),
            log.end());
}

}  // namespace

namespace {

// Where the view does not know whether a jog still runs (its "ok" came, no
// report since; GRBL may have ended it already), the jog cancel stays
// offered, and a pause or a hold ends it with the jog cancel, which does
// nothing at rest, never with the feed hold, which would leave a machine
// already at rest held and reading no line.
TEST(OffSwitches, AJogNoReportShowsIsEndedWithTheJogCancel) {
  const struct {
    const char* name;
    void (*act)(CncController&);
  } cases[] = {
      {"jog cancel",
       [](CncController& c) {
         EXPECT_TRUE(c.CanJogCancel());
         c.SendRealtimeCmd(0x85);
       }},
      {"pause",
       [](CncController& c) {
         EXPECT_TRUE(c.CanPauseJob());
         c.PauseJob();
       }},
      {"realtime hold", [](CncController& c) { EXPECT_TRUE(c.SendRealtimeCmd('!')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.controller.Jog(1.0f, 0.0f, 0.0f, 1000);
    rig.Step();
    rig.Feed("ok\n");
    rig.TakeWrites();
    c.act(rig.controller);
    rig.Step();
    const std::string written = Joined(rig.TakeWrites());
    EXPECT_EQ(Count(written, 0x85), 1u);
    EXPECT_EQ(Count(written, '!'), 0u);
  }
}

// The spindle's off switch in a hold stops the spindle and nothing else: a
// coolant toggle would switch the flood off for good (the resume does not
// bring it back). And a paused job at rest takes no "M5": its resume would
// cut on with the spindle off.
TEST(OffSwitches, TheSpindleSwitchTouchesOnlyTheSpindleAndNoPausedJob) {
  {
    SCOPED_TRACE("a hold with the spindle and the flood on");
    ControllerRig rig;
    ConnectWithOverrides(rig);
    ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
    for (int i = 0; i < 3; ++i) {
      rig.Ask();
      rig.Feed("<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n");
    }
    rig.TakeWrites();
    ASSERT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
    rig.Step();
    const std::string written = Joined(rig.TakeWrites());
    EXPECT_EQ(Count(written, 0x9E), 1u);
    EXPECT_EQ(Count(written, 0xA0), 0u);
  }
  {
    SCOPED_TRACE("a paused job at rest");
    ControllerRig rig;
    rig.ConnectIdle();
    // Paused at rest with the job's lines still to come.
    rig.StartJob({"G1 X10 F100", "G1 X20 F100"});
    {
      std::lock_guard<std::mutex> lock(rig.s().state_mutex);
      rig.s().job_running = false;
      rig.s().job_paused = true;
    }
    rig.Ask();
    rig.Feed("<Idle|MPos:10,0,0|FS:0,1000|Ov:100,100,100|A:S>\n");
    rig.TakeWrites();
    EXPECT_FALSE(rig.controller.SetSpindleEnabled(false, 0));
    EXPECT_FALSE(rig.controller.CanLaserOff());
    EXPECT_FALSE(rig.controller.CanSendMDILine("M5"));
    rig.Step();
    EXPECT_EQ(Count(Joined(rig.TakeWrites()), "M5"), 0u);
  }
}

// Every realtime byte that changes GRBL's state (the feed hold, the cycle
// start, the safety door, the jog cancel) leaves the latest report showing
// the state before it, until a report asked for after the request GRBL may
// serve in the byte's own pass.
TEST(OffSwitches, EveryStateChangingByteLeavesTheReportsBeforeIt) {
  for (const unsigned char byte : {static_cast<unsigned char>('!'), static_cast<unsigned char>('~'),
                                   static_cast<unsigned char>(0x84), static_cast<unsigned char>(0x85)}) {
    SCOPED_TRACE(static_cast<int>(byte));
    ControllerRig rig;
    rig.ConnectIdle();
    rig.Ask();
    rig.Feed("<Idle|MPos:0,0,0|FS:0,0>\n");
    ASSERT_FALSE(rig.controller.LastReportPrecedesStateChange());
    {
      std::lock_guard<std::mutex> lock(rig.s().state_mutex);
      ASSERT_TRUE(rig.s().SendRealtimeCmdLocked(byte));
    }
    EXPECT_TRUE(rig.controller.LastReportPrecedesStateChange());
    rig.Ask();
    rig.Feed("<Idle|MPos:0,0,0|FS:0,0>\n");  // served in the byte's pass
    EXPECT_TRUE(rig.controller.LastReportPrecedesStateChange());
    rig.Ask();
    rig.Feed("<Idle|MPos:0,0,0|FS:0,0>\n");
    EXPECT_FALSE(rig.controller.LastReportPrecedesStateChange());
  }
}

// A cycle start ends what the view knew of the hold before it: the hold
// the reports showed complete, the hold a report could show by its content
// alone (the reports before the feed hold showed none), and the hold the
// view took on the driver's own feed hold.
// - Resumed and held again at once: the new hold is complete only once a
//   report asked for after its own feed hold shows it. In laser mode GRBL
//   puts the beam out in the pass after the one whose report first shows
//   the hold complete, and a spindle stop then lights it again: the off
//   switch decides on the report after that one, which shows the beam out,
//   and sends nothing. A report served in the resume's own pass (the old
//   hold) shows nothing of the new one.
// - The page's pause, then its resume: a report GRBL served before the
//   pause took effect, read after the resume, shows the job running, and
//   no resume is offered.
TEST(OffSwitches, ACycleStartEndsWhatTheViewKnewOfTheHold) {
  {
    SCOPED_TRACE("held again right after the resume");
    const std::string dark = "<Hold:0|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n";
    const std::string lit = "<Hold:0|MPos:0,0,0|FS:0,800|Ov:100,100,100|A:S>\n";
    ControllerRig rig;
    ConnectWithOverrides(rig);
    rig.Ask();
    rig.Feed("<Run|MPos:0,0,0|FS:500,800|Ov:100,100,100|A:S>\n");
    ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
    for (int i = 0; i < 2; ++i) {
      rig.Ask();
      rig.Feed(dark);
    }
    ASSERT_TRUE(rig.controller.SendRealtimeCmd('~'));
    rig.Ask();
    rig.Feed(dark);  // served in the resume's own pass
    ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
    rig.TakeWrites();
    ASSERT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
    std::string written;
    int answered = 0;
    for (int step = 0; step < 10; ++step) {
      rig.clock.Advance(50ms);
      rig.Step();
      for (const std::string& write : rig.TakeWrites()) {
        written += write;
        if (write == "?") rig.Feed(answered++ == 0 ? lit : dark);
      }
    }
    EXPECT_GE(answered, 2);
    EXPECT_EQ(Count(written, 0x9E), 0u) << written;
  }
  {
    SCOPED_TRACE("the page's pause, then its resume");
    ControllerRig rig;
    rig.ConnectIdle();
    rig.StartJob({"G1 X10 F100", "G1 X20 F100", "G1 X30 F100"});
    rig.Step();
    rig.Ask();
    rig.Feed("<Run|MPos:0,0,0|FS:100,0>\n");
    rig.controller.PauseJob();
    ASSERT_EQ(rig.controller.GetState().status, "Hold");
    rig.controller.ResumeJob();
    rig.Ask();
    rig.Feed("<Run|MPos:1,0,0|FS:100,0>\n");  // served in the pause's own pass
    EXPECT_EQ(rig.controller.GetState().status, "Run");
    EXPECT_FALSE(rig.controller.CanResumeJob());
  }
}

// GRBL answers "$H" only once its homing cycle is over, and holds no homing
// cycle: a report served before it read the line (Idle) leaves the cycle
// possibly running, and neither a pause nor the realtime hold is taken
// (either would hold the machine once the cycle ended).
TEST(OffSwitches, NoHoldWhileAHomingLineIsUnanswered) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.controller.Home();
  rig.Step();
  rig.Ask();
  rig.Feed("<Idle|MPos:0,0,0|FS:0,0>\n");
  rig.TakeWrites();
  EXPECT_FALSE(rig.controller.CanPauseJob());
  rig.controller.PauseJob();
  EXPECT_FALSE(rig.controller.SendRealtimeCmd('!'));
  rig.Step();
  EXPECT_EQ(Count(Joined(rig.TakeWrites()), '!'), 0u);
}

// A restart ends the hold GRBL was in: the hold the view took on the
// driver's "!" does not outlive it, and a report after the banner shows the
// machine as it is.
TEST(OffSwitches, ARestartEndsTheHoldTheViewTook) {
  ControllerRig rig;
  rig.ConnectIdle();
  ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
  ASSERT_EQ(rig.controller.GetState().status.substr(0, 4), "Hold");
  rig.controller.SoftReset();
  rig.Feed("\r\nGrbl 1.1h ['$' for help]\r\n");
  rig.Ask();
  rig.Feed("<Idle|MPos:0,0,0|FS:0,0>\n");
  EXPECT_EQ(rig.controller.GetState().status, "Idle");
  EXPECT_TRUE(rig.controller.CanSendMDICommand());
}

// Types an off line where the controller takes it.
bool TypeIfTaken(ControllerRig& rig, const char* line) {
  if (!rig.controller.CanSendMDILine(line)) return false;
  rig.controller.SendMDICommand(line);
  return true;
}

// A typed line that switches the spindle on (M3 S1000) has switched it by
// its "ok"; a report asked for before that "ok" shows the state before the
// line. The spindle's off switch right after the "ok" acts, with no report
// since, or with only that one.
TEST(OffSwitches, AnOffSwitchRightAfterATypedLinesReplyActs) {
  for (const bool early_report : {false, true}) {
    SCOPED_TRACE(early_report ? "a report asked before the reply" : "no report since the reply");
    ControllerRig rig;
    rig.ConnectIdle();
    rig.Ask();
    rig.Feed("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n");
    ASSERT_TRUE(rig.controller.CanSendMDILine("M3 S1000"));
    rig.controller.SendMDICommand("M3 S1000");
    rig.Step();
    if (early_report) rig.Ask();
    rig.Feed("ok\n");
    if (early_report) rig.Feed("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n");
    rig.TakeWrites();
    EXPECT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
    rig.Step();
    EXPECT_EQ(Count(Joined(rig.TakeWrites()), "M5\n"), 1u);
  }
}

// Right after the driver's reset GRBL comes up and runs its stored lines
// before it reads a line or a report shows them: what they switch on may
// already be on, and the undo of the reset switches it off with M5 and M9
// once they end. An off switch there, before GRBL's banner or after it, is
// taken: the dwell that keeps the lines going is held once a report shows
// an output on, as a stop holds it, and since the M5 and M9 waiting behind
// the dwell never run while it is held, the hold switches off everything
// they would, whichever switch asked (a stop first, or a second switch,
// changes nothing). No reset: it would run the lines again.
TEST(OffSwitches, AnOffSwitchRightAfterTheResetHoldsTheStoredDwell) {
  const std::string banner = "\r\nGrbl 1.1h ['$' for help]\r\n";
  const struct {
    const char* name;
    bool (*act)(plintera::testing::ControllerRig&);
  } cases[] = {
      {"unSpindle", [](ControllerRig& r) { return r.controller.SetSpindleEnabled(false, 0); }},
      {"unLaser",
       [](ControllerRig& r) {
         if (!r.controller.CanLaserOff()) return false;
         r.controller.SetLaserEnabled(false, 0);
         return true;
       }},
      {"typed M5", [](ControllerRig& r) { return TypeIfTaken(r, "M5"); }},
      {"typed M9", [](ControllerRig& r) { return TypeIfTaken(r, "M9"); }},
      {"a stop, then typed M9",
       [](ControllerRig& r) {
         if (!r.controller.CanStopJob()) return false;
         r.controller.StopJob();
         return TypeIfTaken(r, "M9");
       }},
      {"unSpindle, then typed M9",
       [](ControllerRig& r) { return r.controller.SetSpindleEnabled(false, 0) && TypeIfTaken(r, "M9"); }},
  };
  for (const auto& c : cases)
    for (const bool before_banner : {true, false}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(before_banner ? "before the banner" : "after the banner");
      ControllerRig rig;
      ConnectWithOverrides(rig);
      rig.s().startup_lines = {"M3S1000M8G4P40"};
      rig.controller.SoftReset();
      rig.TakeWrites();
      if (before_banner) {
        ASSERT_TRUE(c.act(rig));
      }
      rig.Feed(banner);
      if (!before_banner) {
        ASSERT_TRUE(c.act(rig));
      }
      // GRBL dwells in the stored line: Idle, spindle and flood on; then
      // held, until each toggle shows.
      std::string written;
      bool spindle = true;
      bool flood = true;
      for (int round = 0; round < 20; ++round) {
        const bool held = Count(written, '!') > 0;
        spindle = spindle && Count(written, 0x9E) == 0;
        flood = flood && Count(written, 0xA0) == 0;
        const std::string a = std::string(spindle ? "S" : "") + (flood ? "F" : "");
        rig.Ask();
        rig.Feed(std::string(held ? "<Hold:0" : "<Idle") + "|MPos:0,0,0|FS:0," + (spindle ? "1000" : "0") +
                 "|Ov:100,100,100" + (a.empty() ? "" : "|A:" + a) + ">\r\n");
        rig.clock.Advance(100ms);
        rig.Step();
        written += Joined(rig.TakeWrites());
      }
      EXPECT_EQ(Count(written, '!'), 1u) << written;
      EXPECT_EQ(Count(written, 0x9E), 1u) << written;
      EXPECT_EQ(Count(written, 0xA0), 1u) << written;
      EXPECT_EQ(Count(written, 0x18), 0u) << written;
    }
}

// Before the connection's first report nothing shows what GRBL has on (a
// spindle another program left running): an off switch is taken and owed,
// and that report shows where GRBL takes it: the line at rest, the spindle
// stop in a hold, the jog ended first.
TEST(OffSwitches, AnOffSwitchBeforeTheFirstReportIsOwedToIt) {
  const struct {
    const char* name;
    const char* first;  // the connection's first report
    const char* then;   // the next one
    const char* acted;  // what the driver wrote after the first report
  } cases[] = {
      {"at rest", "<Idle|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:S>", "", "M5\n"},
      {"held", "<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:S>",
       "<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:S>", "\x9e"},
      {"jogging", "<Jog|MPos:0,0,0|FS:100,1000|Ov:100,100,100|A:S>", "<Idle|MPos:1,0,0|FS:0,1000>", "M5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.Connect();
    plintera::testing::MarkConnectionRead(rig.s());
    rig.s().capabilities.variable_spindle = true;
    ASSERT_EQ(rig.controller.GetState().status, "Connecting");
    ASSERT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
    rig.Step();
    EXPECT_EQ(Count(Joined(rig.TakeWrites()), "M5"), 0u) << "written before GRBL showed where it is";
    std::string written;
    rig.Ask();
    rig.Feed(std::string(c.first) + "\r\n");
    written += Joined(rig.TakeWrites());
    if (std::string(c.name) == "jogging") {
      EXPECT_EQ(Count(written, 0x85), 1u) << written;
    }
    for (int round = 0; round < 6 && Count(written, c.acted) == 0; ++round) {
      rig.Ask();
      rig.Feed(std::string(*c.then ? c.then : c.first) + "\r\n");
      rig.clock.Advance(100ms);
      rig.Step();
      written += Joined(rig.TakeWrites());
    }
    EXPECT_EQ(Count(written, c.acted), 1u) << written;
    EXPECT_EQ(Count(written, 0x18), 0u) << written;
  }
}

// GRBL shows its coolant only in the reports that carry the accessories
// (every ten to twenty, and at once after a change). A hold found at
// connect with the flood on shows only the spindle at first: the page's
// coolant switch, taken before the first report or after a few, waits for
// a report that shows the accessories, then toggles the flood once.
TEST(OffSwitches, TheCoolantSwitchInAHoldWaitsForTheAccessoriesToShow) {
  for (const bool before_the_first_report : {true, false}) {
    SCOPED_TRACE(before_the_first_report ? "before the first report" : "after three reports");
    ControllerRig rig;
    rig.Connect();
    plintera::testing::MarkConnectionRead(rig.s());
    rig.s().capabilities.variable_spindle = true;
    const auto switch_off = [&] {
      ASSERT_TRUE(rig.controller.CanSendMDILine("M9"));
      rig.controller.SendMDICommand("M9");
    };
    if (before_the_first_report) switch_off();
    std::string written;
    for (int round = 0; round < 8; ++round) {
      if (!before_the_first_report && round == 3) switch_off();
      const bool flood_shown = round == 5;
      rig.Ask();
      rig.Feed(flood_shown ? "<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\r\n"
                           : "<Hold:0|MPos:0,0,0|FS:0,1000>\r\n");
      rig.clock.Advance(100ms);
      rig.Step();
      written += Joined(rig.TakeWrites());
      if (round < 5) {
        EXPECT_EQ(Count(written, 0xA0), 0u) << round;
      }
    }
    EXPECT_EQ(Count(written, 0xA0), 1u) << written;
    EXPECT_EQ(Count(written, 0x9E), 0u) << written;
  }
}

}  // namespace
