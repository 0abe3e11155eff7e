/*
 * Exercises ToolChangeBarrier and its StableIdle detector with hand-built status reports and
 * synthetic millisecond clocks. Helper functions build GrblState reports. The StableIdle tests
 * feed series of these reports and check every Observe result. The gate tests walk the barrier
 * through its numbered states: idle (0), waiting for earlier lines (1), waiting for standstill
 * (2), sent (3), running (4), standing still (5), and then completed (6) or failed (7). The order
 * of calls matters: BeforeSend opens the gate, CommandSent records the write only once standstill
 * is proven, Observe and CommandAcknowledged advance it, and CheckTimeout, Observe or
 * CommandAcknowledged can fail it on a limit.
 */
#include "controller/tool_change_barrier.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// Marks a report without a TC field. Report turns this value into has_tool_change false, 1 into
// TC:1, and any other value into TC:0.
constexpr int kNoTc = -1;

GrblState Report(const std::string& status, int tc, std::vector<double> position = {0, 0, 0},
                 const std::string& basis = "MPos") {
  GrblState report;
  report.status = status;
  report.has_tool_change = tc != kNoTc;
  report.tool_change = tc == 1;
  report.position_basis = basis;
  report.reported_position = std::move(position);
  return report;
}

// An Idle report with TC:0 in MPos, the kind of report the detector counts toward standstill.
GrblState Still(std::vector<double> position = {0, 0, 0}) {
  return Report("Idle", 0, std::move(position));
}

// Each case is a series of reports on one detector. Stability needs three qualifying reports, the
// latest at least 600 ms after the first, with every axis within 0.01 of the first report's
// position. For example, 0, 300 and 599 are not enough, but 600 is. In the drift case, 0.02 at 600
// is off from the report at 0, so the series restarts there and becomes stable at 1200.
TEST(StableIdle, SeriesTable) {
  struct Step {
    GrblState report;
    long long now;
    bool stable;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"three reports spanning 600 ms",
       {{Still(), 0, false}, {Still(), 300, false}, {Still(), 600, true}, {Still(), 900, true}}},
      {"599 ms is not enough",
       {{Still(), 0, false}, {Still(), 300, false}, {Still(), 599, false}, {Still(), 600, true}}},
      {"two reports a second apart are not enough",
       {{Still(), 0, false}, {Still(), 1000, false}, {Still(), 2000, true}}},
      {"0.02 mm restarts the series",
       {{Still({1, 1, 1}), 0, false},
        {Still({1, 1, 1.02}), 300, false},
        {Still({1, 1, 1.02}), 600, false},
        {Still({1, 1, 1.02}), 900, true}}},
      {"0.01 mm does not",
       {{Still({1, 1, 1}), 0, false},
        {Still({1.01, 1, 1}), 300, false},
        {Still({1, 0.99, 1.01}), 600, true}}},
      {"drift is measured against the first report",
       {{Still({0, 0, 0}), 0, false},
        {Still({0.01, 0, 0}), 300, false},
        {Still({0.02, 0, 0}), 600, false},
        {Still({0.02, 0, 0}), 900, false},
        {Still({0.02, 0, 0}), 1200, true}}},
      {"Idle with a substate qualifies",
       {{Report("Idle:0", 0), 0, false},
        {Report("Idle:0", 0), 300, false},
        {Report("Idle:0", 0), 600, true}}},
      {"a Run report resets",
       {{Still(), 0, false},
        {Still(), 300, false},
        {Report("Run", 0), 400, false},
        {Still(), 600, false},
        {Still(), 900, false},
        {Still(), 1200, true}}},
      {"no TC field never qualifies",
       {{Report("Idle", kNoTc), 0, false},
        {Report("Idle", kNoTc), 300, false},
        {Report("Idle", kNoTc), 600, false},
        {Report("Idle", kNoTc), 900, false}}},
      {"TC:1 never qualifies",
       {{Report("Idle", 1), 0, false}, {Report("Idle", 1), 300, false}, {Report("Idle", 1), 600, false}}},
      {"a change of basis restarts",
       {{Still(), 0, false}, {Still(), 300, false}, {Report("Idle", 0, {0, 0, 0}, "WPos"), 600, false}}},
      {"an empty or unknown basis never qualifies",
       {{Report("Idle", 0, {0, 0, 0}, ""), 0, false}, {Report("Idle", 0, {0, 0, 0}, "mpos"), 300, false}}},
      {"a change of axis count restarts",
       {{Still(), 0, false},
        {Still(), 300, false},
        {Still({0, 0, 0, 0}), 600, false},
        {Still({0, 0, 0, 0}), 900, false},
        {Still({0, 0, 0, 0}), 1200, true}}},
      {"fewer than three axes never qualify",
       {{Still({0, 0}), 0, false}, {Still({0, 0}), 300, false}, {Still({0, 0}), 600, false}}},
      {"a non-finite position resets",
       {{Still(), 0, false},
        {Still(), 300, false},
        {Still({0, std::numeric_limits<double>::quiet_NaN(), 0}), 600, false},
        {Still(), 900, false}}},
      {"a series started in the future restarts",
       {{Still(), 1000, false}, {Still(), 0, false}, {Still(), 300, false}, {Still(), 600, true}}},
  };
  // Each case gets a fresh detector, so no series carries over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolChangeBarrier::StableIdle idle;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // Observe's return value and the stable field must always agree.
      EXPECT_EQ(idle.Observe(c.steps[i].report, c.steps[i].now), c.steps[i].stable);
      EXPECT_EQ(idle.stable, c.steps[i].stable);
      // Count stays capped at 3 while a stable series continues, as at 900 in the first case.
      EXPECT_LE(idle.count, 3);
    }
  }
}

// The series starts at 0, so since is 0 both before and after Reset. The check only shows that
// Reset leaves it at zero.
TEST(StableIdle, ResetClearsTheSeries) {
  ToolChangeBarrier::StableIdle idle;
  idle.Observe(Still({1, 2, 3}), 0);
  idle.Observe(Still({1, 2, 3}), 300);
  idle.Observe(Still({1, 2, 3}), 700);
  ASSERT_TRUE(idle.stable);
  EXPECT_EQ(idle.count, 3);
  EXPECT_EQ(idle.since, 0);
  EXPECT_EQ(idle.basis, "MPos");
  idle.Reset();
  EXPECT_EQ(idle.count, 0);
  EXPECT_EQ(idle.since, 0);
  EXPECT_EQ(idle.basis, "");
  EXPECT_TRUE(idle.positions.empty());
  EXPECT_FALSE(idle.stable);
}

// From idle to a written line: the wait starts at t, three still reports
// follow at t + 100, t + 400 and t + 700, and the line goes out at t + 700.
void SendLine(ToolChangeBarrier& gate, long long t) {
  // With nothing in flight, BeforeSend skips state 1, goes straight to waiting for standstill, and
  // refuses the line because no report has proven stillness yet.
  ASSERT_FALSE(gate.BeforeSend(false, t));
  ASSERT_EQ(gate.state, 2);
  gate.Observe(Still(), t + 100);
  gate.Observe(Still(), t + 400);
  // Two reports 300 ms apart are not yet a series of three.
  ASSERT_FALSE(gate.BeforeSend(false, t + 400));
  gate.Observe(Still(), t + 700);
  ASSERT_TRUE(gate.BeforeSend(false, t + 700));
  // CommandSent moves on only because the detector is stable here, and it stamps sent_at with the
  // write time.
  gate.CommandSent(t + 700);
  ASSERT_EQ(gate.state, 3);
  ASSERT_EQ(gate.sent_at, t + 700);
}

// A gate driven through its states with synthetic milliseconds.
class ToolChangeGate : public testing::Test {
 protected:
  void SendAt(long long t) { SendLine(gate, t); }
  // Still reports every 300 ms from t on, until the detector is stable.
  void StandStill(long long t) {
    // Reports at t, t + 300 and t + 600 are the fewest that satisfy the detector's 600 ms span.
    for (int i = 0; i < 3; ++i) gate.Observe(Still(), t + 300 * i);
  }

  ToolChangeBarrier gate;
};

TEST_F(ToolChangeGate, WaitsForEarlierLinesThenForStandstill) {
  // A line still in flight parks the gate in state 1, where reports are noted but not counted
  // toward standstill.
  EXPECT_FALSE(gate.BeforeSend(true, 0));
  EXPECT_EQ(gate.state, 1);
  gate.Observe(Still(), 100);  // state 1 only notes the report
  EXPECT_EQ(gate.state, 1);
  EXPECT_EQ(gate.idle.count, 0);
  // Entering state 2 restarts both the status and TC clocks at 200, so the report at 100 does not
  // age them.
  EXPECT_FALSE(gate.BeforeSend(false, 200));
  EXPECT_EQ(gate.state, 2);
  EXPECT_EQ(gate.last_status, 200);
  EXPECT_EQ(gate.last_tc, 200);

  gate.Observe(Still(), 1200);
  gate.Observe(Still(), 2200);
  EXPECT_FALSE(gate.BeforeSend(false, 2200));  // two reports a second apart
  gate.Observe(Still(), 3200);
  EXPECT_FALSE(gate.BeforeSend(true, 3200));  // a line went out meanwhile
  EXPECT_EQ(gate.state, 1);
  // Re-entering state 2 starts a new series, so the reports from 1200 to 3200 no longer count.
  EXPECT_FALSE(gate.BeforeSend(false, 3300));
  EXPECT_EQ(gate.state, 2);
  EXPECT_FALSE(gate.idle.stable);

  // Reports at 3400, 3700 and 4000 span 600 ms and make the detector stable.
  StandStill(3400);
  EXPECT_TRUE(gate.BeforeSend(false, 4000));
  EXPECT_EQ(gate.state, 2);                    // only the write moves it on
  EXPECT_TRUE(gate.BeforeSend(false, 7000));   // last report 3000 ms old
  EXPECT_FALSE(gate.BeforeSend(false, 7001));  // 3001 ms old: prove it again
  EXPECT_EQ(gate.state, 2);
  EXPECT_FALSE(gate.idle.stable);
  gate.CommandSent(7001);  // not proven still: nothing happens
  EXPECT_EQ(gate.state, 2);
}

TEST_F(ToolChangeGate, CommandSentOnlyFromAStableWait) {
  // CommandSent on an idle gate is ignored.
  gate.CommandSent(0);
  EXPECT_EQ(gate.state, 0);
  SendAt(0);
  EXPECT_FALSE(gate.acknowledged);
  // The write restarts both feedback clocks at 700 and clears the detector, so standstill after
  // the cycle must be proven from fresh reports.
  EXPECT_EQ(gate.last_status, 700);
  EXPECT_EQ(gate.last_tc, 700);
  EXPECT_EQ(gate.idle.count, 0);
  // Once the line is sent, BeforeSend refuses further lines whether or not another is in flight,
  // and leaves the state alone.
  for (const bool in_flight : {false, true}) EXPECT_FALSE(gate.BeforeSend(in_flight, 800));
  EXPECT_EQ(gate.state, 3);
}

// The line's "ok" may arrive before TC:1, while TC:1 is reported, or after
// the machine stands still again; each ends completed.
TEST_F(ToolChangeGate, OkBeforeDuringAndAfterTheCycle) {
  enum When { kBeforeTc1, kDuringTc1, kAfterStandstill };
  // Each pass resets the same gate, so the three orders also check that Reset leaves nothing
  // behind.
  for (const When when : {kBeforeTc1, kDuringTc1, kAfterStandstill}) {
    SCOPED_TRACE(when);
    gate.Reset();
    SendAt(1000);  // written at 1700
    if (when == kBeforeTc1) {
      gate.CommandAcknowledged(true, 1800);
      EXPECT_EQ(gate.state, 3);
      EXPECT_TRUE(gate.acknowledged);
      gate.Observe(Report("Idle", 0), 1900);  // still waiting for TC:1
      EXPECT_EQ(gate.state, 3);
    }
    // TC:1 moves sent (3) to running (4) whether or not the ok came first.
    gate.Observe(Report("Idle", 1), 2000);
    EXPECT_EQ(gate.state, 4);
    gate.Observe(Report("Run", 1), 2500);
    if (when == kDuringTc1) {
      gate.CommandAcknowledged(true, 2600);
      EXPECT_EQ(gate.state, 4);
      EXPECT_TRUE(gate.acknowledged);
    }
    // Reports at 3000, 3300 and 3600 form a fresh stable series. If the ok already arrived, the
    // gate completes at 3600; otherwise it waits in state 5.
    gate.Observe(Report("Idle", 0), 3000);
    EXPECT_EQ(gate.state, 4);
    gate.Observe(Report("Idle", 0), 3300);
    EXPECT_EQ(gate.state, 4);
    gate.Observe(Report("Idle", 0), 3600);
    if (when == kAfterStandstill) {
      EXPECT_EQ(gate.state, 5);
      gate.Observe(Report("Idle", 0), 3900);
      EXPECT_EQ(gate.state, 5);
      EXPECT_TRUE(gate.IsAwaitingCompletion());
      // An ok while standing still finishes the cycle.
      gate.CommandAcknowledged(true, 4000);
    }
    EXPECT_EQ(gate.state, 6);
    EXPECT_EQ(gate.message, "");
    EXPECT_FALSE(gate.IsActive());
    EXPECT_FALSE(gate.IsAwaitingCompletion());
    gate.Observe(Report("Alarm", 0), 4100);  // a completed gate ignores reports
    gate.CheckTimeout(100000);
    EXPECT_EQ(gate.state, 6);
  }
}

TEST_F(ToolChangeGate, MovementAfterStandstillFallsBackToRunning) {
  SendAt(0);
  gate.Observe(Report("Idle", 1), 800);
  StandStill(900);
  EXPECT_EQ(gate.state, 5);
  // A Run report breaks standstill and returns state 5 to running.
  gate.Observe(Report("Run", 0), 1600);
  EXPECT_EQ(gate.state, 4);
  gate.Observe(Report("Idle", 1), 1700);  // a second cycle report
  EXPECT_EQ(gate.state, 4);
  // The TC:1 report at 1700 broke the series, so 1800, 2100 and 2400 must prove standstill again.
  StandStill(1800);
  EXPECT_EQ(gate.state, 5);
  // A report without a TC field cannot prove standstill: back to running.
  gate.Observe(Report("Idle", kNoTc), 2500);
  EXPECT_EQ(gate.state, 4);
}

TEST_F(ToolChangeGate, TimeoutsAndFailures) {
  struct Case {
    const char* name;
    // Drives a fresh gate; returns the time at which it must still be alive,
    // the failure follows one millisecond later.
    long long (*drive)(ToolChangeBarrier&);
    const char* message;
  } cases[] = {
      {"waiting silently",
       [](ToolChangeBarrier& g) -> long long {
         // Nothing is reported after the gate opens at 1000, so the 5000 ms status limit lasts
         // through 6000.
         g.BeforeSend(false, 1000);
         return 6000;
       },
       "Tool-change status feedback timed out"},
      {"waiting, reports never carry TC",
       [](ToolChangeBarrier& g) -> long long {
         g.BeforeSend(false, 1000);
         // These reports keep the status clock fresh but never carry TC, so the TC clock started
         // at 1000 runs out after 6000 and BeforeSend still refuses the line.
         for (long long t = 1500; t <= 6000; t += 500) g.Observe(Report("Idle", kNoTc), t);
         EXPECT_EQ(g.state, 2);
         EXPECT_FALSE(g.BeforeSend(false, 6000));
         return 6000;
       },
       "Tool-change TC feedback timed out"},
      {"sent, machine silent",
       [](ToolChangeBarrier& g) -> long long {
         SendLine(g, 0);  // written at 700
         // The write at 700 restarts the status clock, which stays alive through 5700.
         return 5700;
       },
       "Tool-change status feedback timed out"},
      {"sent, TC:1 never reported",
       [](ToolChangeBarrier& g) -> long long {
         SendLine(g, 0);  // written at 700
         int n = 0;       // TC:0 and reports without a TC field, alternating
         // TC:0 reports keep the TC clock fresh, so only the 15000 ms limit for TC:1 after the
         // write at 700 can fail the gate.
         for (long long t = 1700; t <= 15700; t += 1000) g.Observe(Report("Idle", n++ % 2 ? kNoTc : 0), t);
         EXPECT_EQ(g.state, 3);
         return 15700;
       },
       "Tool change did not start: no TC:1 report received"},
      {"running, TC fields stop",
       [](ToolChangeBarrier& g) -> long long {
         SendLine(g, 0);  // written at 700
         g.Observe(Report("Run", 1), 1000);
         // In state 4, reports without TC keep the status clock alive but let the TC clock from
         // 1000 run out after 6000.
         for (long long t = 2000; t <= 6000; t += 1000) g.Observe(Report("Run", kNoTc), t);
         EXPECT_EQ(g.state, 4);
         return 6000;
       },
       "Tool-change TC feedback timed out"},
      {"running, machine silent",
       [](ToolChangeBarrier& g) -> long long {
         SendLine(g, 0);  // written at 700
         g.Observe(Report("Run", 1), 1000);
         // The last report is at 1000, so the status limit runs out after 6000.
         return 6000;
       },
       "Tool-change status feedback timed out"},
      {"standing still without ok, machine silent",
       [](ToolChangeBarrier& g) -> long long {
         SendLine(g, 0);  // written at 700
         g.Observe(Report("Run", 1), 1000);
         for (long long t : {1100, 1400, 1700}) g.Observe(Still(), t);
         EXPECT_EQ(g.state, 5);
         g.CheckTimeout(1700 + 4000);  // no TC limit in state 5
         EXPECT_EQ(g.state, 5);
         // The last report is at 1700, so the status limit alone gives 6700.
         return 6700;
       },
       "Tool-change status feedback timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolChangeBarrier g;
    const long long alive_until = c.drive(g);
    // The gate must survive the returned time exactly and fail one millisecond later. This means a
    // limit trips only when elapsed time exceeds it.
    ASSERT_NE(g.state, 7) << g.message;
    g.CheckTimeout(alive_until);
    ASSERT_NE(g.state, 7) << g.message;
    g.CheckTimeout(alive_until + 1);
    EXPECT_EQ(g.state, 7);
    EXPECT_EQ(g.message, c.message);
    EXPECT_TRUE(g.IsActive());
    EXPECT_FALSE(g.IsAwaitingCompletion());
    // A failed gate clears the detector, stays active but not awaiting completion, and keeps
    // refusing lines.
    EXPECT_EQ(g.idle.count, 0);
    EXPECT_FALSE(g.BeforeSend(false, alive_until + 2));
    EXPECT_EQ(g.state, 7);
  }
}

// Every entry point applies the limits, not only CheckTimeout.
TEST_F(ToolChangeGate, LimitsApplyWheneverTheGateIsTold) {
  SendAt(0);  // sent at 700
  gate.Observe(Report("Run", 1), 1000);
  gate.CommandAcknowledged(true, 6001);  // 5001 ms after the last report
  EXPECT_EQ(gate.message, "Tool-change status feedback timed out");

  gate.Reset();
  SendAt(0);
  // A report without TC at 5000 refreshes only the status clock.
  gate.Observe(Report("Idle", kNoTc), 5000);
  gate.CommandAcknowledged(true, 5701);  // TC last seen at 700
  EXPECT_EQ(gate.state, 3);              // state 3 has no TC limit; the ok is remembered
  EXPECT_TRUE(gate.acknowledged);
  gate.Observe(Report("Idle", kNoTc), 15700);  // 10000 ms after 5000: too late
  EXPECT_EQ(gate.message, "Tool-change status feedback timed out");

  gate.Reset();
  SendAt(0);
  // Idle TC:0 reports every second keep both clocks fresh. That leaves the 15000 ms TC:1 start
  // limit after the write at 700 to trip at 15701.
  for (long long t = 1000; t <= 15000; t += 1000) gate.Observe(Report("Idle", 0), t);
  gate.CommandAcknowledged(true, 15701);
  EXPECT_EQ(gate.message, "Tool change did not start: no TC:1 report received");

  gate.Reset();
  SendAt(0);
  gate.Observe(Report("Run", 1), 1000);
  gate.Observe(Report("Run", kNoTc), 5000);
  // TC was last seen at 1000. 5001 ms later the TC limit trips, even though the status clock was
  // refreshed at 5000.
  gate.CommandAcknowledged(true, 6001);
  EXPECT_EQ(gate.message, "Tool-change TC feedback timed out");

  gate.Reset();
  SendAt(0);
  gate.Observe(Report("Run", 1), 1000);
  gate.Observe(Report("Run", 1), 6001);  // checked before the report counts
  EXPECT_EQ(gate.message, "Tool-change status feedback timed out");
}

TEST_F(ToolChangeGate, RejectionAlarmAndFirstReasonStays) {
  SendAt(0);
  // A rejected ok fails the gate at once from state 3.
  gate.CommandAcknowledged(false, 800);
  EXPECT_EQ(gate.state, 7);
  EXPECT_EQ(gate.message, "Tool-change command was rejected by the controller");
  // Later failures, explicit or from an alarm, keep the first message.
  gate.Fail("Tool change was interrupted by feed hold");
  gate.Observe(Report("Alarm", 0), 900);
  EXPECT_EQ(gate.message, "Tool-change command was rejected by the controller");

  for (const int tc : {kNoTc, 0, 1}) {
    for (const bool in_flight : {true, false}) {  // state 1 and state 2
      gate.Reset();
      gate.BeforeSend(in_flight, 0);
      // An alarm status, even with a substate and any TC value, fails the gate while it is still
      // waiting to send.
      gate.Observe(Report("Alarm:1", tc), 100);
      EXPECT_EQ(gate.state, 7);
      EXPECT_EQ(gate.message, "Alarm during tool change");
    }
  }
  gate.Reset();
  SendAt(0);
  gate.Observe(Report("Run", 1), 800);
  // An alarm while running fails the gate in the same way.
  gate.Observe(Report("Alarm", 1), 900);
  EXPECT_EQ(gate.message, "Alarm during tool change");

  gate.Reset();
  // Fail works from idle as well, and an empty reason is replaced by a generic message.
  gate.Fail("");
  EXPECT_EQ(gate.state, 7);
  EXPECT_EQ(gate.message, "Tool change failed");
}

TEST_F(ToolChangeGate, IdleGateIgnoresEverythingButBeforeSend) {
  // In state 0, reports, acknowledgements and timeouts all leave the gate untouched.
  gate.Observe(Report("Alarm", 1), 0);
  gate.CommandAcknowledged(false, 0);
  gate.CommandAcknowledged(true, 0);
  gate.CheckTimeout(1'000'000);
  EXPECT_EQ(gate.state, 0);
  EXPECT_FALSE(gate.IsActive());
  // Acknowledgements before the line was written are not the line's.
  gate.BeforeSend(false, 0);
  gate.CommandAcknowledged(false, 10);
  EXPECT_EQ(gate.state, 2);
  EXPECT_TRUE(gate.IsActive());
  EXPECT_FALSE(gate.IsAwaitingCompletion());
}

TEST_F(ToolChangeGate, TimesLaterThanNowNeverExpire) {
  gate.BeforeSend(false, 50'000);
  // A check at a time before the gate opened sees negative elapsed time and does not expire.
  gate.CheckTimeout(0);
  EXPECT_EQ(gate.state, 2);
  // Extreme clock values do not overflow into a false expiry or a miss.
  const long long max = std::numeric_limits<long long>::max();
  const long long min = std::numeric_limits<long long>::min();
  gate.Reset();
  gate.BeforeSend(false, min);
  // The span from min to max exceeds any limit and must fail, not wrap to a negative difference.
  gate.CheckTimeout(max);
  EXPECT_EQ(gate.message, "Tool-change status feedback timed out");
  gate.Reset();
  gate.BeforeSend(false, max);
  // The reverse span is negative, so nothing expires.
  gate.CheckTimeout(min);
  EXPECT_EQ(gate.state, 2);
}

TEST_F(ToolChangeGate, ResetReturnsToIdle) {
  SendAt(0);
  gate.CommandAcknowledged(true, 800);
  // Fail after completion is not the point here. Reset must clear the message and every clock
  // whatever state it starts from.
  gate.Fail("x");
  gate.Reset();
  EXPECT_EQ(gate.state, 0);
  EXPECT_FALSE(gate.acknowledged);
  EXPECT_EQ(gate.sent_at, 0);
  EXPECT_EQ(gate.last_status, 0);
  EXPECT_EQ(gate.last_tc, 0);
  EXPECT_EQ(gate.message, "");
  EXPECT_EQ(gate.idle.count, 0);
}

}  // namespace
