// The stop and off controls, and the release, decide on what GRBL may be
// doing now. A report read before the reply to the last line written says
// nothing about now, nor does a silent link: the controls then take the
// machine as moving with every output on, and each acts with what GRBL acts
// on in every state it may be in, while a machine at rest is left as it was.
// Each row runs against the fake device with its reports fresh, held back
// until the control has gone (the reply came, the next report not yet), or
// cut off past the release check's first bound (GRBL silent, as behind a
// stalled bridge or a starved driver).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fake_device_rig.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::WaitFor;

enum class Last { kJog, kRun, kSpindle, kFlood, kSpindleHold, kFloodHold, kLaserLit, kSpindleJog, kFloodJog };
enum class Fresh { kFresh, kUnreported, kSilent };
enum class Control { kPause, kHold, kCancel, kUnSpindle, kUnLaser, kCoolantOff, kRelease };

const char* Name(Last last) {
  switch (last) {
    case Last::kJog:
      return "jogging";
    case Last::kRun:
      return "moving";
    case Last::kSpindle:
      return "spindle on at rest";
    case Last::kFlood:
      return "flood on at rest";
    case Last::kSpindleHold:
      return "spindle on in a hold";
    case Last::kFloodHold:
      return "flood on in a hold";
    case Last::kLaserLit:
      return "laser lit at rest (laser mode, M3 in G1)";
    case Last::kSpindleJog:
      return "spindle on while jogging";
    case Last::kFloodJog:
      return "flood on while jogging";
  }
  return "";
}

const char* Name(Fresh fresh) {
  switch (fresh) {
    case Fresh::kFresh:
      return "fresh report";
    case Fresh::kUnreported:
      return "reply not yet followed by a report";
    case Fresh::kSilent:
      return "GRBL silent past the check's bound";
  }
  return "";
}

const char* Name(Control control) {
  switch (control) {
    case Control::kPause:
      return "pause";
    case Control::kHold:
      return "realtime hold";
    case Control::kCancel:
      return "cancel";
    case Control::kUnSpindle:
      return "spindle off";
    case Control::kUnLaser:
      return "laser off";
    case Control::kCoolantOff:
      return "coolant off (M9)";
    case Control::kRelease:
      return "release";
  }
  return "";
}

FakeGrbl::Options Machine() {
  FakeGrbl::Options options;
  options.ov_every = 1;  // every report shows the accessories
  options.move_time = 600s;
  return options;
}

// What the device has on now (a report that carries WCO: has no A: field).
bool SpindleOn(const FakeGrbl& fake) {
  return fake.accessories().find_first_of("SC") != std::string::npos;
}

bool FloodOn(const FakeGrbl& fake) {
  return fake.accessories().find('F') != std::string::npos;
}

bool AnythingOnNow(const FakeGrbl& fake) {
  return SpindleOn(fake) || FloodOn(fake);
}

std::size_t Count(const FakeGrbl& fake, unsigned char byte) {
  return plintera::testing::RealtimeCount(fake, byte);
}

void Type(FakeDeviceRig& rig, const std::string& line) {
  ASSERT_TRUE(WaitFor([&] { return rig.controller.CanSendMDICommand(); })) << line;
  rig.controller.SendMDICommand(line);
  ASSERT_TRUE(rig.fake.wait_for_line(line, 10s));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetRxBufferFill() == 0; }));
}

// Writes a line that moves as GRBL orders its answers: a status request
// that reaches it while the line waits to be planned is answered with the
// state before it (Idle), and the line's "ok" comes after. With `stale` the
// reports are then held back: the latest one the driver has is that Idle.
void Move(FakeDeviceRig& rig, Last last, bool stale) {
  rig.fake.hold_answers(true);
  const std::uint64_t reports = rig.controller.GetStatusReportCount();
  if (last == Last::kJog) {
    ASSERT_TRUE(WaitFor([&] { return rig.controller.CanJog(); }));
    rig.controller.Jog(50.0f, 0.0f, 0.0f, 100);
  } else {
    ASSERT_TRUE(WaitFor([&] { return rig.controller.CanSendMDICommand(); }));
    rig.controller.SendMDICommand("G91G1X50F100");
  }
  ASSERT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return f.in_flight() > 0; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetStatusReportCount() > reports + 1; }));
  ASSERT_EQ(rig.controller.GetState().status, "Idle");
  if (stale) rig.fake.hold_reports(true);
  rig.fake.hold_answers(false);
  ASSERT_TRUE(rig.fake.wait_for_state(last == Last::kJog ? "Jog" : "Run", 10s));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetRxBufferFill() == 0; }));
}

// Brings the machine to `last`; the last line (or the hold) goes out with
// the reports held back unless `fresh` says otherwise.
void Enter(FakeDeviceRig& rig, Last last, Fresh fresh) {
  const bool hold = last == Last::kSpindleHold || last == Last::kFloodHold;
  if (last == Last::kSpindle || last == Last::kSpindleHold || last == Last::kSpindleJog) Type(rig, "M3S1000");
  if (last == Last::kLaserLit) {
    Type(rig, "G1F100");
    Type(rig, "M3S400");
  }
  if (last == Last::kFlood || last == Last::kFloodHold || last == Last::kFloodJog) Type(rig, "M8");
  if (::testing::Test::HasFatalFailure()) return;
  const bool moving =
      last == Last::kJog || last == Last::kRun || last == Last::kSpindleJog || last == Last::kFloodJog;
  if (fresh != Fresh::kFresh && !moving) rig.fake.hold_reports(true);
  switch (last) {
    case Last::kJog:
    case Last::kRun:
      Move(rig, last, fresh != Fresh::kFresh);
      break;
    case Last::kSpindleJog:
    case Last::kFloodJog:
      Move(rig, Last::kJog, fresh != Fresh::kFresh);
      break;
    default:
      if (hold) {
        ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
        ASSERT_TRUE(rig.fake.wait_for_state("Hold:0", 10s));
      }
      break;
  }
  if (fresh == Fresh::kFresh) {
    // A report asked for after everything answered and written.
    ASSERT_TRUE(WaitFor([&] { return !rig.controller.LastReportPrecedesAction(); }));
    const std::uint64_t reports = rig.controller.GetStatusReportCount();
    ASSERT_TRUE(WaitFor([&] { return rig.controller.GetStatusReportCount() > reports + 1; }));
  }
  if (fresh == Fresh::kSilent) rig.fake.set_silent(true);
}

struct Row {
  Control control;
  Last last;
  // What GRBL is left in, and how it got there.
  const char* state;
  bool reset;
};

// Every control on every state it acts in; each runs with every freshness.
const Row kRows[] = {
    // A jog the jog cancel ends (a hold that came after it would keep the
    // idle machine from reading lines); a cycle is held.
    {Control::kPause, Last::kJog, "Idle", false},
    {Control::kHold, Last::kJog, "Idle", false},
    {Control::kPause, Last::kRun, "Hold:0", false},
    {Control::kHold, Last::kRun, "Hold:0", false},
    // A stop resets what moves.
    {Control::kCancel, Last::kJog, "Alarm", true},
    {Control::kCancel, Last::kRun, "Alarm", true},
    // The off switches act in a hold with what GRBL takes there, and at rest
    // with their lines.
    {Control::kUnSpindle, Last::kSpindle, "Idle", false},
    {Control::kUnSpindle, Last::kSpindleHold, "Hold:0", false},
    {Control::kUnLaser, Last::kSpindle, "Idle", false},
    {Control::kUnLaser, Last::kSpindleHold, "Hold:0", false},
    {Control::kUnLaser, Last::kLaserLit, "Idle", false},
    {Control::kUnSpindle, Last::kLaserLit, "Idle", false},
    // GRBL takes no line while it jogs: the jog is cancelled first.
    {Control::kUnSpindle, Last::kSpindleJog, "Idle", false},
    {Control::kUnLaser, Last::kSpindleJog, "Idle", false},
    {Control::kCoolantOff, Last::kFlood, "Idle", false},
    {Control::kCoolantOff, Last::kFloodHold, "Hold:0", false},
    {Control::kCoolantOff, Last::kFloodJog, "Idle", false},
    // The release resets what moves or may move, and switches off the rest.
    {Control::kRelease, Last::kJog, "Alarm", true},
    {Control::kRelease, Last::kRun, "Alarm", true},
    {Control::kRelease, Last::kSpindle, "Idle", false},
    {Control::kRelease, Last::kFlood, "Idle", false},
    {Control::kRelease, Last::kSpindleHold, "Hold:0", false},
    {Control::kRelease, Last::kFloodHold, "Hold:0", false},
    {Control::kRelease, Last::kLaserLit, "Idle", false},
};

void Act(FakeDeviceRig& rig, Control control) {
  switch (control) {
    case Control::kPause:
      ASSERT_TRUE(rig.controller.CanPauseJob());
      rig.controller.PauseJob();
      return;
    case Control::kHold:
      ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
      return;
    case Control::kCancel:
      ASSERT_TRUE(rig.controller.CanStopJob());
      rig.controller.StopJob();
      return;
    case Control::kUnSpindle:
      ASSERT_TRUE(rig.controller.SetSpindleEnabled(false, 0));
      return;
    case Control::kUnLaser:
      ASSERT_TRUE(rig.controller.CanLaserOff());
      rig.controller.SetLaserEnabled(false, 0);
      return;
    case Control::kCoolantOff:
      ASSERT_TRUE(rig.controller.CanSendMDILine("M9"));
      rig.controller.SendMDICommand("M9");
      return;
    case Control::kRelease:
      rig.controller.Disconnect();
      return;
  }
}

TEST(StaleView, EveryControlActsOnWhatGrblMayBeDoingNow) {
  for (const Row& row : kRows) {
    for (const Fresh fresh : {Fresh::kFresh, Fresh::kUnreported, Fresh::kSilent}) {
      SCOPED_TRACE(std::string(Name(row.control)) + ", " + Name(row.last) + ", " + Name(fresh));
      FakeDeviceRig rig(Machine());
      if (row.last == Last::kLaserLit) rig.fake.set_setting(32, "1");
      rig.ConnectIdle();
      Enter(rig, row.last, fresh);
      if (::testing::Test::HasFatalFailure()) return;
      const std::size_t requests = Count(rig.fake, '?');

      Act(rig, row.control);
      if (::testing::Test::HasFatalFailure()) return;
      if (fresh == Fresh::kSilent) {
        // Silent past the release check's first bound: the driver asks again
        // a poll's time later and then every second, so three more requests
        // span more than a second. A release decided by then has let the
        // port go.
        ASSERT_TRUE(WaitFor([&] {
          return Count(rig.fake, '?') >= requests + 3 ||
                 (row.control == Control::kRelease && !rig.controller.IsReleasing());
        }));
        // Back, GRBL answers at once: the time of their own that lines
        // decided on a late report get is shown on the test's own clock
        // (ReleaseHold), where no loaded host can take it up.
        rig.fake.set_silent(false);
      }
      rig.fake.hold_reports(false);
      if (row.control == Control::kRelease) {
        ASSERT_TRUE(WaitFor([&] { return !rig.controller.IsReleasing(); }));
      }

      EXPECT_TRUE(rig.fake.wait_for_state(row.state, 30s)) << rig.fake.status_report();
      const bool spindle_off = row.control == Control::kUnSpindle || row.control == Control::kUnLaser ||
                               row.control == Control::kRelease || row.control == Control::kCancel;
      const bool flood_off = row.control == Control::kCoolantOff || row.control == Control::kRelease ||
                             row.control == Control::kCancel;
      if (spindle_off) {
        EXPECT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return !SpindleOn(f); }, 30s))
            << rig.fake.status_report();
      }
      if (flood_off) {
        EXPECT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return !FloodOn(f); }, 30s))
            << rig.fake.status_report();
      }
      EXPECT_EQ(Count(rig.fake, 0x18), row.reset ? 1u : 0u);
      // Outside a job the off switch ends with the output off: the resume
      // restores a spindle the hold's spindle stop held off, and then GRBL
      // reads the line that switches it off for good.
      const bool held_off_switch = (row.control == Control::kUnSpindle || row.control == Control::kUnLaser ||
                                    row.control == Control::kCoolantOff) &&
                                   std::string(row.state) == "Hold:0";
      if (held_off_switch) {
        ASSERT_TRUE(rig.controller.SendRealtimeCmd('~'));
        EXPECT_TRUE(rig.fake.wait_for_state("Idle", 30s)) << rig.fake.status_report();
        EXPECT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return !SpindleOn(f) && !FloodOn(f); }, 30s))
            << rig.fake.status_report();
      }
      // The move did not go on: its position stands once GRBL rests.
      if (row.last == Last::kJog || row.last == Last::kRun || row.last == Last::kSpindleJog ||
          row.last == Last::kFloodJog) {
        const std::vector<double> stopped = rig.fake.machine_position();
        EXPECT_LT(stopped[0], 50.0);
      }
      EXPECT_TRUE(rig.fake.violations().empty());
    }
  }
}

// The driver's clock, ten times as fast as real time: its polls and the
// requests it asks again while GRBL is silent come ten times as often, so
// that a device loses many requests in little time.
class FastClock final : public plintera::platform::Clock {
 public:
  plintera::platform::TimePoint now() const override {
    return start_ + (plintera::platform::SteadyClock::now() - start_) * 10;
  }

 private:
  const plintera::platform::TimePoint start_ = plintera::platform::SteadyClock::now();
};

// Status requests GRBL lost (or answered together with others) before a
// decision that waits for its answer to a byte of the driver's cost that
// decision nothing once GRBL answers again. The jog's owed off line reads
// the report read after GRBL's reply to an empty line written behind the
// cancel; the release in a hold reads the reports that showed the hold
// complete, as the page's switch there does. The device loses 3, 7 or 10
// requests (the driver keeps asking while they go unanswered), then the
// control comes: it decides within two of the device's reports.
TEST(StaleView, LostRequestsCostADecisionNothingOnceGrblAnswers) {
  const struct {
    Control control;
    Last last;
    const char* state;
    const char* decision;  // what the device takes when the control decides
  } rows[] = {
      {Control::kUnSpindle, Last::kSpindleJog, "Idle", "M5\n"},
      {Control::kUnLaser, Last::kSpindleJog, "Idle", "M5\n"},
      {Control::kCoolantOff, Last::kFloodJog, "Idle", "M9\n"},
      {Control::kRelease, Last::kSpindleHold, "Hold:0", "\x9e"},
      {Control::kRelease, Last::kFloodHold, "Hold:0", "\xa0"},
  };
  for (const auto& row : rows) {
    for (const std::size_t lost : {3u, 7u, 10u}) {
      SCOPED_TRACE(std::string(Name(row.control)) + ", " + Name(row.last) + ", " + std::to_string(lost) +
                   " requests lost");
      FastClock clock;
      FakeDeviceRig rig(Machine(), &clock);
      rig.ConnectIdle();
      Enter(rig, row.last, Fresh::kFresh);
      if (::testing::Test::HasFatalFailure()) return;
      rig.fake.drop_status_requests(lost);
      ASSERT_TRUE(
          rig.fake.wait_for([&](const FakeGrbl& f) { return f.status_requests_dropped() == lost; }, 30s));
      const std::size_t answering = rig.fake.received().size();

      Act(rig, row.control);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(rig.fake.wait_for(
          [&](const FakeGrbl& f) { return f.received().find(row.decision, answering) != std::string::npos; },
          30s));
      const std::size_t decided = rig.fake.received().find(row.decision, answering);
      const auto bytes = rig.fake.realtime();
      const auto reports = std::count_if(bytes.begin(), bytes.end(), [&](const FakeGrbl::RealtimeByte& r) {
        return r.byte == '?' && r.offset >= answering && r.offset < decided;
      });
      EXPECT_LE(reports, 2) << rig.fake.received().substr(answering);

      if (row.control == Control::kRelease) {
        ASSERT_TRUE(WaitFor([&] { return !rig.controller.IsReleasing(); }));
      }
      EXPECT_TRUE(rig.fake.wait_for_state(row.state, 30s)) << rig.fake.status_report();
      EXPECT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return !AnythingOnNow(f); }, 30s))
          << rig.fake.status_report();
      EXPECT_EQ(Count(rig.fake, 0x18), 0u);
      EXPECT_LT(rig.fake.machine_position()[0], 50.0);
      EXPECT_TRUE(rig.fake.violations().empty());
    }
  }
}

// A stop that comes while GRBL restarts after the driver's reset, before
// anything shows what its stored start-up lines do, acts on them: a stored
// dwell with the spindle on is held with the spindle off, where a second
// reset would only run the lines again.
TEST(StaleView, AStopRightAfterAResetHoldsTheStoredLines) {
  FakeDeviceRig rig(Machine());
  rig.fake.set_startup_line(0, "M3S1000G4P1000");
  rig.ConnectIdle();
  const std::size_t banners = rig.fake.sent().size();
  rig.controller.SoftReset();
  // At once: GRBL's banner has not come, nothing shows what the lines do.
  ASSERT_TRUE(rig.controller.CanStopJob());
  rig.controller.StopJob();

  EXPECT_TRUE(rig.fake.wait_for_state("Hold:0", 30s)) << rig.fake.status_report();
  EXPECT_TRUE(rig.fake.wait_for([](const FakeGrbl& f) { return !SpindleOn(f); }, 30s))
      << rig.fake.status_report();
  EXPECT_EQ(Count(rig.fake, 0x18), 1u);
  // The stored line is still in its dwell: it never finished.
  EXPECT_EQ(rig.fake.sent().find(">M3S1000G4P1000:ok", banners), std::string::npos);
}

}  // namespace
