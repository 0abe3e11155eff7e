// What GRBL takes in a hold to switch an output off toggles it: the spindle
// stop (0x9E) stops a spindle and, sent again, restores it; a coolant toggle
// (0xA0, 0xA1) switches a coolant off and, sent again (or sent with it
// off), on. Every such byte is decided on what GRBL has on now: a report
// asked for after the latest toggle written, whoever wrote it, and no
// older than the reply to the latest line that switched that output (GRBL
// switches before it answers). And a report asked for before a line's reply
// never undoes the mark of what that line switched on; a reset ends the
// off switch's check of a hold GRBL is no longer in.
//
// The device's bytes are fed in the order GRBL 1.1h sends them: a request
// it reads together with a toggle is answered before the toggle acts (its
// status report comes first in a pass), a line's switch comes before its
// "ok", and a report asked for before that "ok" shows the state before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controller_fixture.h"

namespace {

using plintera::testing::ControllerRig;

std::size_t Count(const std::string& written, unsigned char byte) {
  return static_cast<std::size_t>(std::count(written.begin(), written.end(), static_cast<char>(byte)));
}

// A firmware that takes the override bytes (GRBL 1.1 with a variable spindle).
void ConnectWithOverrides(ControllerRig& rig) {
  rig.ConnectIdle();
  rig.s().capabilities.variable_spindle = true;
}

// The driver's steps while GRBL sends nothing, 100 ms apart.
void StepSilently(ControllerRig& rig, int steps) {
  using namespace std::chrono_literals;
  for (int step = 0; step < steps; ++step) {
    rig.clock.Advance(100ms);
    rig.Step();
  }
}

// GRBL in a hold with the spindle and the flood on answers each request
// with its own report, showing what the toggles written so far left on,
// for up to the off switch's quiet bound (5 s); returns what was written.
std::string AnswerEveryRequestInTheHold(ControllerRig& rig) {
  using namespace std::chrono_literals;
  std::string written;
  for (int step = 0; step < 100 && (Count(written, 0x9E) == 0 || Count(written, 0xA0) == 0); ++step) {
    rig.clock.Advance(50ms);
    rig.Step();
    for (const std::string& write : rig.TakeWrites()) {
      written += write;
      if (write != "?") continue;
      const bool spindle = Count(written, 0x9E) == 0;
      const bool flood = Count(written, 0xA0) == 0;
      const std::string accessories = std::string(spindle ? "S" : "") + (flood ? "F" : "");
      rig.Feed(std::string("<Hold:0|MPos:0,0,0|FS:0,") + (spindle ? "1000" : "0") + "|Ov:100,100,100" +
               (accessories.empty() ? "" : "|A:" + accessories) + ">\n");
    }
  }
  return written;
}

constexpr const char* kHoldSpindle = "<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:S>\n";
constexpr const char* kHoldStopped = "<Hold:0|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n";

// A job halted on an error reply: the driver writes "!", and GRBL runs the
// line behind the refused one before it takes the hold. That line's "ok" is
// GRBL's word on the coolant; the report that follows carries the work
// offset, so not the accessories (GRBL puts them off to the next report).
// A toggle decided on the accessories shown before that line's reply would
// switch on the flood the line switched off.
TEST(HoldToggles, ACoolantToggleIsDecidedOnWhatTheLastCoolantLineLeft) {
  const struct {
    const char* name;
    const char* before;  // the accessories shown before the job
    const char* line;    // the job line GRBL runs behind the refused one
    bool flood;          // the flood a toggle would switch off
  } cases[] = {
      {"flood shown on, M9 answered", "|A:F", "M9", false},
      {"flood shown on, program end answered", "|A:F", "M2", false},
      {"flood shown off, M8 answered", "", "M8", true},
      {"flood shown on, a line without coolant answered", "|A:F", "G4 P0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.Ask();
    rig.Feed(std::string("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100") + c.before + ">\n");
    rig.StartJob({"G5 X1", c.line});
    rig.Step();
    rig.Feed("error:20\n");
    ASSERT_EQ(Count(rig.port->Written(), '!'), 1u);
    rig.Feed("ok\n");
    rig.Ask();
    rig.Feed("<Hold:0|MPos:0,0,0|FS:0,0|WCO:0,0,0>\n");
    EXPECT_EQ(rig.controller.CoolantShownOn('F'), c.flood);
  }
}

// The off switch's check decides in the hold on a report asked for after
// the spindle stop another writer sent meanwhile (the page's own byte, the
// stop of an abandoned job's spindle): the request GRBL reads together with
// that byte is answered with the spindle still on, and a second stop would
// restore it. Once a report shows the spindle stopped, nothing more goes out.
TEST(HoldToggles, TheHoldsSpindleStopIsDecidedAfterTheLatestStopWritten) {
  ControllerRig rig;
  ConnectWithOverrides(rig);
  rig.Ask();
  rig.Feed(kHoldSpindle);
  ASSERT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
  rig.Step();              // the check asks
  rig.Feed(kHoldSpindle);  // the hold at rest shown: asked again
  ASSERT_TRUE(rig.controller.SendRealtimeCmd(0x9E));
  rig.Step();              // the check's request, read with the stop
  rig.Feed(kHoldSpindle);  // answered before the stop acts
  for (int i = 0; i < 2; ++i) {
    rig.Step();
    rig.Feed(kHoldStopped);
  }
  EXPECT_EQ(Count(rig.port->Written(), 0x9E), 1u);
}

// The page's off switch while the hold still slows the machine down
// (Hold:1): GRBL in laser mode puts the beam out only as the hold completes,
// and a spindle stop it takes before that lights the beam again at rest
// (the GRBL 1.1h core: Hold:0 with FS:0,800 and A:S). The switch decides on
// a report asked for after one that showed the hold complete: with the
// laser, nothing then shows on; with a spindle, it stops it once.
TEST(HoldToggles, TheOffSwitchDecidesOnlyOnceTheHoldIsComplete) {
  const std::string slowing = "<Hold:1|MPos:0,0,0|FS:54,800|Ov:100,100,100|A:S>\n";
  for (const bool laser : {true, false}) {
    SCOPED_TRACE(laser ? "laser" : "spindle");
    ControllerRig rig;
    ConnectWithOverrides(rig);
    rig.Ask();
    rig.Feed(slowing);
    ASSERT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
    for (int report = 0; report < 3; ++report) {
      rig.Step();
      rig.Feed(slowing);
    }
    EXPECT_EQ(Count(rig.port->Written(), 0x9E), 0u);
    const std::string complete = laser ? "<Hold:0|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n"
                                       : "<Hold:0|MPos:0,0,0|FS:0,800|Ov:100,100,100|A:S>\n";
    for (int report = 0; report < 3; ++report) {
      rig.Step();
      rig.Feed(Count(rig.port->Written(), 0x9E) == 0 ? complete : kHoldStopped);
    }
    EXPECT_EQ(Count(rig.port->Written(), 0x9E), laser ? 0u : 1u);
  }
}

// The spindle stop the check sent: until a report asked for after it shows
// the spindle, the latest report (the spindle turning) says nothing about
// it, and the stop of a held job's spindle that another writer decides on
// it must not go out.
TEST(HoldToggles, TheSpindleShownTurningWaitsForAReportAfterTheStop) {
  ControllerRig rig;
  ConnectWithOverrides(rig);
  rig.Ask();
  rig.Feed(kHoldSpindle);
  EXPECT_TRUE(rig.controller.SpindleShownTurning());
  ASSERT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
  for (int i = 0; i < 2; ++i) {
    rig.Step();  // the check asks, and asks again once the hold is shown
    rig.Feed(kHoldSpindle);
  }
  ASSERT_EQ(Count(rig.port->Written(), 0x9E), 1u);
  EXPECT_FALSE(rig.controller.SpindleShownTurning());
  // GRBL serves a request it reads together with the stop before the stop.
  rig.Ask();
  rig.Feed(kHoldSpindle);
  EXPECT_FALSE(rig.controller.SpindleShownTurning());
  rig.Ask();
  rig.Feed(kHoldStopped);
  EXPECT_FALSE(rig.controller.SpindleShownTurning());
  // A report asked for after the stop took effect counts again.
  rig.Ask();
  rig.Feed(kHoldSpindle);
  EXPECT_TRUE(rig.controller.SpindleShownTurning());
}

// The driver marks an output on as it writes the line that switches it on.
// GRBL answers a request it reads before it runs the line at once, with the
// state before it (the GRBL 1.1h core: "A:" without F before the "ok" to
// M8): such a report, read before the reply or after it, leaves the mark.
// A request written before the line is served before its reply; one
// written behind it may be served on either side of the reply.
TEST(HoldToggles, AReportAskedBeforeTheLinesReplyLeavesItsMark) {
  const std::string off = "<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n";
  for (const char* line : {"M8\n", "M7\n", "M3 S1000\n"}) {
    for (const bool report_first : {true, false}) {
      SCOPED_TRACE(std::string(line) + (report_first ? "report, then ok" : "ok, then report"));
      ControllerRig rig;
      rig.ConnectIdle();
      if (report_first) rig.Ask();
      rig.QueueBlocking(line);
      rig.Step();
      if (!report_first) rig.Ask();
      rig.Feed(report_first ? off : "ok\n");
      rig.Feed(report_first ? "ok\n" : off);
      EXPECT_TRUE(rig.controller.OutputsMayBeOn());
    }
  }
}

// The off switch in a hold, whose check still waits for its report, then
// a reset: GRBL restarts out of that hold with its outputs off, and a
// coolant toggle it reads afterwards switches the coolant on (the GRBL 1.1h
// core: 0xA0 at Idle after the reset shows A:F). The check ends with the
// reset; the report GRBL served before it, read afterwards, decides nothing.
TEST(HoldToggles, AResetEndsTheOffSwitchsCheckOfTheHold) {
  enum class Reset { kSoftReset, kRealtimeByte, kStop, kRestartBanner };
  const struct {
    const char* name;
    Reset reset;
  } cases[] = {
      {"soft reset", Reset::kSoftReset},
      {"realtime 0x18", Reset::kRealtimeByte},
      {"stop", Reset::kStop},
      {"restart banner", Reset::kRestartBanner},
  };
  const std::string flood_held = "<Hold:0|MPos:0,0,0|FS:0,0|Ov:100,100,100|A:F>\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    ConnectWithOverrides(rig);
    rig.Ask();
    rig.Feed(flood_held);
    rig.controller.SendMDICommand("M9");
    rig.Step();  // the check asks
    ASSERT_NE(rig.s().release_check.phase, CncController::Impl::ReleaseCheck::Phase::kNone);
    switch (c.reset) {
      case Reset::kSoftReset:
        rig.controller.SoftReset();
        break;
      case Reset::kRealtimeByte:
        ASSERT_TRUE(rig.controller.SendRealtimeCmd(0x18));
        break;
      case Reset::kStop:
        ASSERT_TRUE(rig.controller.CanStopJob());
        rig.controller.StopJob();
        break;
      case Reset::kRestartBanner:
        rig.Feed("\r\nGrbl 1.1h ['$' for help]\r\n");
        break;
    }
    EXPECT_EQ(rig.s().release_check.phase, CncController::Impl::ReleaseCheck::Phase::kNone);
    rig.Feed(flood_held);  // served before the reset
    rig.Feed(flood_held);
    rig.Feed("\r\nGrbl 1.1h ['$' for help]\r\n");
    rig.Ask();
    rig.Feed("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n");
    EXPECT_EQ(Count(rig.port->Written(), 0xA0), 0u);
  }
}

// GRBL (or its link) stalls for seconds with the spindle and the flood on;
// the page holds and switches both off; GRBL then answers every request it
// read in the stall with one report, and each later request with its own.
// While GRBL stays silent the driver asks again a second apart, so that few
// requests are left owed that way, each keeping the reports after it taken
// one request early; the off switch, which resets nothing, asks on until a
// report asked after the hold shows what is on, within its quiet bound,
// also where a move went out that no report showed yet.
TEST(HoldToggles, AfterAStallTheOffSwitchInTheHoldActsOnceGrblAnswersAgain) {
  const std::string on = "|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n";
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "a move answered, not shown yet" : "at rest");
    ControllerRig rig;
    ConnectWithOverrides(rig);
    rig.Ask();
    rig.Feed("<Idle" + on);
    if (moved) {
      rig.QueueBlocking("G1X1F100\n");
      rig.Step();
      rig.Feed("ok\n");
    }
    rig.TakeWrites();
    rig.Ask();
    StepSilently(rig, 60);  // 6 s without a byte from GRBL
    const std::vector<std::string> stalled = rig.TakeWrites();
    EXPECT_LE(std::count(stalled.begin(), stalled.end(), "?"), 7);
    ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
    rig.controller.SendMDICommand("M5");
    rig.controller.SendMDICommand("M9");
    rig.Step();
    rig.Feed((moved ? "<Run" : "<Idle") + on);  // served before the hold
    const std::string written = AnswerEveryRequestInTheHold(rig);
    EXPECT_EQ(Count(written, 0x9E), 1u);
    EXPECT_EQ(Count(written, 0xA0), 1u);
  }
}

// A firmware built without a variable spindle reports no speed ("F:"
// where GRBL with one reports "FS:"): its accessories alone show the
// spindle on, and the hold's off switch stops it as it stops a spindle its
// speed shows, whether the reports before the switch showed the hold
// complete or the switch's own requests show it.
TEST(HoldToggles, ASpindleShownOnlyByTheAccessoriesIsStopped) {
  using namespace std::chrono_literals;
  const std::string on = "<Hold:0|MPos:0,0,0|F:0|Ov:100,100,100|A:S>\n";
  const std::string off = "<Hold:0|MPos:0,0,0|F:0|Ov:100,100,100>\n";
  for (const bool shown_before : {true, false}) {
    SCOPED_TRACE(shown_before ? "the hold shown complete before the switch" : "the switch's own reports");
    ControllerRig rig;
    rig.ConnectIdle();
    rig.Ask();
    rig.Feed("<Idle|MPos:0,0,0|F:0|Ov:100,100,100|A:S>\n");
    ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
    for (int i = 0; shown_before && i < 3; ++i) {
      rig.Ask();
      rig.Feed(on);
    }
    rig.TakeWrites();
    ASSERT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
    std::string written;
    for (int step = 0; step < 10; ++step) {
      rig.clock.Advance(50ms);
      rig.Step();
      for (const std::string& write : rig.TakeWrites()) {
        written += write;
        if (write == "?") rig.Feed(Count(written, 0x9E) == 0 ? on : off);
      }
    }
    EXPECT_EQ(Count(written, 0x9E), 1u) << written;
  }
}

// The page's off switch in a hold, made while GRBL (or its link) stalls:
// GRBL comes back well within the switch's quiet bound, answers every
// request it read in the stall with one report and each later one with its
// own. The switch asks on for as long as GRBL answers, and its toggles go
// out once a report asked after it shows what is on.
TEST(HoldToggles, TheOffSwitchInAHoldWaitsOutAStallWhileGrblAnswers) {
  ControllerRig rig;
  ConnectWithOverrides(rig);
  ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
  rig.Ask();
  rig.Feed("<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n");
  rig.Ask();
  rig.Feed("<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n");
  rig.TakeWrites();
  rig.Ask();
  StepSilently(rig, 5);
  rig.controller.SendMDICommand("M5");
  rig.controller.SendMDICommand("M9");
  StepSilently(rig, 40);  // 4.5 s in all
  rig.TakeWrites();
  rig.Feed("<Hold:0|MPos:0,0,0|FS:0,1000|Ov:100,100,100|A:SF>\n");
  const std::string written = AnswerEveryRequestInTheHold(rig);
  EXPECT_EQ(Count(written, 0x9E), 1u);
  EXPECT_EQ(Count(written, 0xA0), 1u);
}

}  // namespace
