/*
 * Tests the reply parsers and the idle waiter used while draining a checkpoint. The field function
 * pulls an XYZ triple from after a named label in a status report. The parser_modal function
 * overlays the words of a GC report onto a modal JSON object. CheckpointIdleWaiter is reset
 * against a channel snapshot and then sampled with a clock. It returns a work position once four
 * steady Idle reports in a row are seen, and it throws on unsafe states, silence or a lost link.
 */
#include "checkpoint/checkpoint_replies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "gcode/refusal.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using checkpoint::Xyz;
using testing::refusal;
using TimePoint = platform::TimePoint;

// Label matching ignores case. A fourth number is ignored, while fewer than three numbers or
// trailing junk gives nullopt. A label that ends a longer word, such as XMPos, is skipped. A
// malformed earlier match falls through to a later one, and a space after the colon is rejected.
TEST(StatusFieldTest, ReadsThreeNumbersOfANamedField) {
  struct Case {
    const char* report;
    const char* name;
    std::optional<Xyz> expected;
  };
  const Case cases[] = {
      {"<Idle|WPos:1.5,-2,.25|FS:0,0>", "WPos", Xyz{1.5, -2, 0.25}},
      {"<Idle|wpos:1.5,-2,.25|FS:0,0>", "WPos", Xyz{1.5, -2, 0.25}},
      {"<Idle|MPos:1,2,3,4|FS:0,0>", "MPos", Xyz{1, 2, 3}},
      {"<Idle|MPos:1,2|FS:0,0>", "MPos", std::nullopt},
      {"<Idle|MPos:1,2,3x|FS:0,0>", "MPos", std::nullopt},
      {"<Idle|MPos:+1.,2e2,-3E-1>", "MPos", Xyz{1, 200, -0.3}},
      {"<Idle|MPos:1,2,3e>", "MPos", std::nullopt},
      {"MPos:1,2,3", "MPos", Xyz{1, 2, 3}},
      {"<Idle|XMPos:1,2,3|MPos:4,5,6>", "MPos", Xyz{4, 5, 6}},
      {"<Idle|MPos:a,b,c|MPos:4,5,6>", "MPos", Xyz{4, 5, 6}},
      {"<Idle|MPos: 1,2,3>", "MPos", std::nullopt},
      {"<Idle|WCO:0.000,-10.000,5.5>", "WCO", Xyz{0, -10, 5.5}},
      {"", "MPos", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(checkpoint::field(c.report, c.name), c.expected);
  }
  // An overflowing exponent is not turned into nullopt: the std::out_of_range from std::stod
  // escapes.
  EXPECT_EQ(refusal<std::out_of_range>([] { checkpoint::field("<Idle|MPos:1e999,2,3>", "MPos"); }), "stod");
  // A long line is scanned, not backtracked.
  const std::string long_report = "<Idle|" + std::string(200000, '|') + "MPos:1,2,3>";
  EXPECT_EQ(checkpoint::field(long_report, "MPos"), (Xyz{1, 2, 3}));
}

TEST(ParserModalTest, OverlaysTheFirstModalReport) {
  nlohmann::json modal = checkpoint::default_modal_state();
  // Only the first GC report counts, so the later G21 does not replace G20. Lowercase words are
  // accepted.
  checkpoint::parser_modal(modal, {"ok", "[gc:g1 g55 g17 g20 g91 g93 m4 m8 t2 f250.5 s9000]", "[GC:G21]"});
  EXPECT_EQ(modal, (nlohmann::json{{"motion", "G1"},
                                   {"units", "G20"},
                                   {"distanceMode", "G91"},
                                   {"workCoord", "G55"},
                                   {"plane", "G17"},
                                   {"feedMode", "G93"},
                                   {"spindle", "M4"},
                                   {"coolant", "M8"},
                                   {"feed", 250.5},
                                   {"spindleSpeed", 9000.0}}));

  nlohmann::json unchanged = checkpoint::default_modal_state();
  // A reply with no GC report leaves the state unchanged.
  checkpoint::parser_modal(unchanged, {"ok", "[G54:0,0,0]"});
  EXPECT_EQ(unchanged, checkpoint::default_modal_state());

  nlohmann::json fresh;
  // Starting from empty JSON, only the modes named in the report are added. No units, distance
  // mode or feed mode appear, and G43.1 and T0 add no member.
  checkpoint::parser_modal(fresh, {"[GC:G0 G59.1 G18 G38.2 G43.1 M5 M9 T0 F0 S0]"});
  // Of two motion words the later stands.
  EXPECT_EQ(fresh, (nlohmann::json{{"motion", "G38.2"},
                                   {"workCoord", "G59.1"},
                                   {"plane", "G18"},
                                   {"spindle", "M5"},
                                   {"coolant", "M9"},
                                   {"feed", 0.0},
                                   {"spindleSpeed", 0.0}}));

  const struct {
    const char* word;
    bool work;
  } words[] = {{"G54", true},    {"G59", true}, {"G59.3", true}, {"G53", false},
               {"G59.4", false}, {"G5", false}, {"G54.", false}, {"G540", false}};
  // Work systems are G54 to G59 and G59.1 to G59.3. G53, G59.4, a bare trailing dot or an extra
  // digit do not qualify.
  for (const auto& w : words) EXPECT_EQ(checkpoint::is_work_coordinate_word(w.word), w.work) << w.word;

  nlohmann::json bad = checkpoint::default_modal_state();
  // A malformed F value surfaces as std::invalid_argument from std::stod.
  EXPECT_EQ(refusal<std::invalid_argument>([&] { checkpoint::parser_modal(bad, {"[GC:G0 FX]"}); }), "stod");
}

// A channel snapshot carrying the reports given so far.
class IdleWaiterTest : public ::testing::Test {
 protected:
  // The sequence starts at 40, so the first report here gets 41. The reset marks this point, so
  // reports recorded before it never count.
  IdleWaiterTest() {
    channel_.connected = true;
    channel_.status_sequence = 40;
    waiter_.reset(channel_, now_);
  }

  // Adds one report to the snapshot's history, as the controller records it.
  void report(const std::string& line) {
    ++channel_.status_sequence;
    channel_.last_status = line;
    channel_.statuses.push_back({channel_.status_sequence, line});
    // This keeps the history to the latest 64 entries by dropping the oldest.
    if (channel_.statuses.size() > 64) channel_.statuses.erase(channel_.statuses.begin());
  }

  // The clock advances before sampling, so the gaps between samples drive the silence and
  // stability time-outs.
  std::optional<Xyz> sample(std::chrono::nanoseconds after = 0ns) {
    now_ += after;
    return waiter_.sample(channel_, now_);
  }

  static std::string idle(double x, const char* extra = "") {
    // Y and Z stay at 2 and 3, so only X and the extra fields vary between reports.
    return "<Idle|MPos:" + std::to_string(x) + ",2.000,3.000|FS:0,0" + extra + ">";
  }

  CheckpointChannel channel_;
  CheckpointIdleWaiter waiter_;
  TimePoint now_ = TimePoint(1000s);
};

TEST_F(IdleWaiterTest, FourthSteadyIdleReportGivesTheWorkPosition) {
  for (int i = 0; i < 3; ++i) {
    report(idle(1.0, "|WCO:1.000,1.000,1.000"));
    EXPECT_FALSE(sample(10ms)) << i;
  }
  report(idle(1.0, "|WCO:1.000,1.000,1.000"));
  // The work position is MPos minus WCO: (1,2,3) − (1,1,1) = (0,1,2).
  EXPECT_EQ(sample(10ms), (Xyz{0, 1, 2}));
}

// X creeps through 1.000, 1.005, 1.010 and 1.015 without breaking the streak, and the last
// report's position is returned.
TEST_F(IdleWaiterTest, CreepWithinTheToleranceStaysStable) {
  for (int i = 0; i < 3; ++i) {
    report(idle(1.0 + 0.005 * i, "|WCO:0,0,0"));
    EXPECT_FALSE(sample(10ms));
  }
  report(idle(1.015, "|WCO:0,0,0"));
  EXPECT_EQ(sample(10ms), (Xyz{1.015, 2, 3}));
}

TEST_F(IdleWaiterTest, ReportsThatBreakTheStreakStartTheCountAgain) {
  for (const char* breaker : {"<Run|MPos:1,2,3>", "<Jog|MPos:1,2,3>", "<Home|MPos:1,2,3>", "<Idle|FS:0,0>",
                              "<Idle|MPos:1.02,2,3|WCO:0,0,0>"}) {
    SCOPED_TRACE(breaker);
    for (int i = 0; i < 3; ++i) report(idle(1.0, "|WCO:0,0,0"));
    report(breaker);
    EXPECT_FALSE(sample(10ms));
    for (int i = 0; i < 3; ++i) {
      report(idle(1.0, "|WCO:0,0,0"));
      EXPECT_FALSE(sample(10ms)) << i;
    }
    report(idle(1.0, "|WCO:0,0,0"));
    EXPECT_TRUE(sample(10ms));
    // Resetting between breakers keeps the previous success from carrying over.
    waiter_.reset(channel_, now_);
  }
}

TEST_F(IdleWaiterTest, ReportsWithoutOffsetWaitForOneThatHasIt) {
  for (int i = 0; i < 6; ++i) {
    report(idle(1.0));
    EXPECT_FALSE(sample(1s)) << i;
  }
  report(idle(1.0, "|WCO:0.5,0.5,0.5"));
  // The result is (1,2,3) − 0.5 on each axis = (0.5,1.5,2.5).
  EXPECT_EQ(sample(1s), (Xyz{0.5, 1.5, 2.5}));
}

TEST_F(IdleWaiterTest, StabilityWithoutAWorkPositionFailsAfterSixtySeconds) {
  for (int i = 0; i < 3; ++i) report(idle(1.0));
  EXPECT_FALSE(sample(1s));
  for (int i = 0; i < 6; ++i) {
    report(idle(1.0));
    EXPECT_FALSE(sample(9s));
  }
  report(idle(1.0));
  EXPECT_FALSE(sample(6s - 1ns));  // just under 60 s since the streak held
  report(idle(1.0));
  // One more nanosecond brings the clock to 1061 s, which is 60 s after the first sample at 1001
  // s. The wait then throws instead of returning nullopt.
  EXPECT_EQ(refusal<std::runtime_error>([&] { sample(1ns); }),
            "Stable Idle has no complete fresh work position");
}

TEST_F(IdleWaiterTest, BothPositionsTrackMachineAndReturnWork) {
  for (int i = 0; i < 4; ++i) report("<Idle|MPos:5,5,5|WPos:1,1,1|FS:0,0>");
  // With both positions present, WPos is returned directly and no WCO is needed.
  EXPECT_EQ(sample(), (Xyz{1, 1, 1}));
}

TEST_F(IdleWaiterTest, WorkBasisAloneIsTrackedToo) {
  for (int i = 0; i < 3; ++i) report("<Idle|WPos:4,5,6|FS:0,0>");
  // Three reports in the work basis are not enough; the fourth completes the streak.
  EXPECT_FALSE(sample());
  report("<Idle|WPos:4,5,6|FS:0,0>");
  EXPECT_EQ(sample(), (Xyz{4, 5, 6}));
}

TEST_F(IdleWaiterTest, ASequenceGapResetsTheStreak) {
  for (int i = 0; i < 3; ++i) report(idle(1.0, "|WCO:0,0,0"));
  EXPECT_FALSE(sample());
  // Bumping the sequence with no history entry leaves a hole, which the waiter counts as a missed
  // report.
  ++channel_.status_sequence;  // one report missed
  report(idle(1.0, "|WCO:0,0,0"));
  // After the gap the count restarts at this report, so three more reports are needed.
  EXPECT_FALSE(sample());
  for (int i = 0; i < 2; ++i) report(idle(1.0, "|WCO:0,0,0"));
  EXPECT_FALSE(sample());
  report(idle(1.0, "|WCO:0,0,0"));
  EXPECT_TRUE(sample());
}

TEST_F(IdleWaiterTest, UnsafeAndUnknownStatesFail) {
  const std::pair<const char*, const char*> cases[] = {
      {"<Hold:0|MPos:1,2,3>", "Unsafe drain state: Hold"},
      {"<Alarm|MPos:1,2,3>", "Unsafe drain state: Alarm"},
      {"<Door:1|MPos:1,2,3>", "Unsafe drain state: Door"},
      {"<Check|MPos:1,2,3>", "Unsafe drain state: Check"},
      {"<Sleep|MPos:1,2,3>", "Unsafe drain state: Sleep"},
      {"<Disconnected>", "Unsafe drain state: Disconnected"},
      {"<Tool|MPos:1,2,3>", "Unexpected controller state while draining: Tool"},
      {"<", "Unexpected controller state while draining: "},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    // Each case resets first, so only its own two reports are seen.
    waiter_.reset(channel_, now_);
    // An unsafe report in the history fails even when later ones are Idle.
    report(line);
    report(idle(1.0));
    // The message uses the state name before any ':' suffix, as with Hold:0 and Door:1. An unknown
    // or empty name gets the other message.
    EXPECT_EQ(refusal<std::runtime_error>([&] { sample(); }), message);
  }
}

TEST_F(IdleWaiterTest, SilenceAndLostLinkFail) {
  // With no report at all, 9 s after the reset is still within the 10 s limit.
  EXPECT_FALSE(sample(9s));
  report(idle(1.0));
  EXPECT_FALSE(sample(9s));  // a report every 9 s keeps the wait alive
  EXPECT_FALSE(sample(1s));
  // The report was first seen at the sample 18 s after the reset. Adding 1 s and then 9 s makes 10
  // s with no fresh report.
  EXPECT_EQ(refusal<std::runtime_error>([&] { sample(9s); }), "No fresh status for 10000ms while draining");

  waiter_.reset(channel_, now_);
  // An interrupted link and a lost connection each fail with the same message.
  channel_.interrupted = true;
  EXPECT_EQ(refusal<std::runtime_error>([&] { sample(); }),
            "Controller disconnected or failed while draining");
  channel_.interrupted = false;
  channel_.connected = false;
  EXPECT_EQ(refusal<std::runtime_error>([&] { sample(); }),
            "Controller disconnected or failed while draining");
}

TEST_F(IdleWaiterTest, ReportsBeforeTheResetNeverCount) {
  for (int i = 0; i < 3; ++i) report(idle(1.0, "|WCO:0,0,0"));
  waiter_.reset(channel_, now_);
  report(idle(1.0, "|WCO:0,0,0"));
  // Only the single report added after the reset counts.
  EXPECT_FALSE(sample());
  // Without a history the latest report alone is consumed.
  channel_.statuses.clear();
  for (int i = 0; i < 3; ++i) {
    ++channel_.status_sequence;
    // With an empty history, each sequence bump makes last_status count as one new report. One
    // report was already counted, so the third bump is the fourth report and completes the streak.
    EXPECT_EQ(sample().has_value(), i == 2) << i;
  }
}

}  // namespace
}  // namespace plintera::driver
