// The controller with its own I/O thread against the fake GRBL 1.1 device on
// a pseudo-terminal: the device checks the 127-byte window on every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_device_rig.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::WaitFor;

TEST(CncControllerFakeGrbl, ConnectWakesCountsNothingAndAsksForInformationOnce) {
  FakeDeviceRig rig;
  rig.ConnectIdle();
  // The first four bytes the fake received are the wake-up, written before any query or program
  // line.
  EXPECT_EQ(rig.fake.received().substr(0, 4), "\r\n\r\n");
  EXPECT_EQ(rig.Count("$I"), 1u);
  EXPECT_EQ(rig.controller.GetGrblCapabilities().version_major, 1);
  EXPECT_EQ(rig.controller.GetGrblCapabilities().FeedOverride(), 1);
  // A firmware reset does not ask again.
  rig.fake.reset();
  ASSERT_TRUE(WaitFor([&] { return rig.Logged("<< Grbl 1.1h ['$' for help]"); }));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status == "Idle"; }));
  // This pause leaves the I/O thread time to write a second "$I" if the reset had made it ask
  // again, so the count below can catch a repeat.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.Count("$I"), 1u);
  EXPECT_TRUE(rig.fake.violations().empty());
}

// The fake checks the 127-byte window on each byte it reads. A long run of random-length lines
// exercises every fill level, with the controller's own thread doing all of the timing.
TEST(CncControllerFakeGrbl, LongRandomProgramNeverOverflowsTheWindow) {
  FakeGrbl::Options options;
  // Truncation can leave lines such as "G" or "G1 X" with no value, so the fake runs without
  // strict_gcode.
  options.strict_gcode = false;
  FakeDeviceRig rig(options);
  rig.ConnectIdle();
  // The fixed seed makes the same 600 lines on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> length(1, 126);
  std::uniform_int_distribution<int> digit(0, 9);
  std::vector<std::string> program;
  for (int i = 0; i < 600; ++i) {
    // Blanks fill what GRBL 1.1's 79-character line buffer would not keep.
    std::string line = "G1 X";
    while (line.size() < 40) line.push_back(static_cast<char>('0' + digit(random)));
    while (line.size() < 126) line.push_back(' ');
    // Lengths run from 1 to 126, so with the newline a line takes at most 127 bytes, which is
    // exactly the whole window.
    program.push_back(line.substr(0, static_cast<std::size_t>(length(random))));
  }
  rig.StartJob(program);
  ASSERT_TRUE(WaitFor([&] { return rig.JobCompleted(); }, 60s));
  EXPECT_TRUE(rig.fake.violations().empty());
  // max_in_flight is the highest count of unanswered bytes the fake ever held; 127 is the window.
  EXPECT_LE(rig.fake.max_in_flight(), 127u);
  EXPECT_EQ(rig.controller.GetProcessedLines(), 600);
  // Every program line arrived unchanged, in order, after the connection's own lines.
  const auto lines = rig.fake.lines();
  ASSERT_GE(lines.size(), program.size());
  // Only the last program.size() lines are compared, because the connection's own queries reach
  // the fake before the job.
  std::vector<std::string> tail(lines.end() - static_cast<std::ptrdiff_t>(program.size()), lines.end());
  for (std::size_t i = 0; i < program.size(); ++i) ASSERT_EQ(tail[i], program[i]) << "line " << i;
}

TEST(CncControllerFakeGrbl, SingleStepLineGoesAlone) {
  FakeDeviceRig rig;
  rig.ConnectIdle();
  // Held answers keep every sent line in flight, so what is in the buffer at each step is fixed by
  // the test rather than by timing.
  rig.fake.hold_answers(true);
  const std::size_t before = rig.fake.lines().size();
  rig.StartJob({"G0 X1", "G0 X2", "G10 L20 P0 Z0", "G0 X3"});
  // The two moves go out at once; the G10 is held back until both are answered.
  ASSERT_TRUE(rig.fake.wait_for_lines(before + 2, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.fake.lines().size(), before + 2);  // G10 waits for an empty buffer
  // Releasing exactly the two held replies empties the buffer, which is what the G10 waits for.
  rig.fake.release_answers(2);
  ASSERT_TRUE(rig.fake.wait_for_line("G10 L20 P0 Z0", 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.fake.lines().size(), before + 3);  // and nothing follows it
  // "G10 L20 P0 Z0" plus its newline is 14 bytes, so the G10 alone fills the window.
  EXPECT_EQ(rig.fake.in_flight(), 14u);
  rig.fake.hold_answers(false);
  rig.fake.release_answers(1);
  ASSERT_TRUE(WaitFor([&] { return rig.JobCompleted(); }));
  EXPECT_TRUE(rig.fake.violations().empty());
}

TEST(CncControllerFakeGrbl, SettingAndMessageLinesBecomeTheResponse) {
  FakeDeviceRig rig;
  rig.ConnectIdle();
  rig.QueueBlocking("$G\n");
  // rfind(prefix, 0) == 0 is a starts-with test on the latest log entry.
  ASSERT_TRUE(WaitFor([&] { return !rig.Log().empty() && rig.Log().back().rfind("<< [GC:", 0) == 0; }));
  // The "[GC:...]" line and its "ok" make up one log entry, joined by a newline.
  EXPECT_EQ(rig.Log().back().substr(rig.Log().back().size() - 4), "]\nok");
  rig.QueueBlocking("$$\n");
  ASSERT_TRUE(WaitFor([&] { return !rig.Log().empty() && rig.Log().back().rfind("<< $0=", 0) == 0; }));
  const std::string response = rig.Log().back();
  EXPECT_NE(response.find("\n$1="), std::string::npos);
  EXPECT_EQ(response.substr(response.size() - 3), "\nok");
}

TEST(CncControllerFakeGrbl, ErrorReplyHaltsTheJobWithFeedHold) {
  FakeDeviceRig rig;
  rig.ConnectIdle();
  rig.fake.add_handler("G4P7",
                       [](FakeGrbl::Device&, const std::string&) { return FakeGrbl::Reply::error(22); });
  rig.StartJob({"G0 X1", "G4 P7", "G0 X2"});
  ASSERT_TRUE(WaitFor(
      [&] { return rig.Logged("<< Stream stopped on GRBL error at queued line 2: error:22 [G4 P7]"); }));
  // '!' is the feed-hold realtime byte that the error sends to stop motion already planned.
  EXPECT_TRUE(rig.fake.wait_for_realtime('!', 5s));
  EXPECT_TRUE(rig.Locked<bool>([](CncController::Impl& i) { return i.stream_error && !i.job_running; }));
  EXPECT_EQ(rig.controller.GetQueue()[1].status, "Error");
}

// GRBL may answer a status request it took while the job's last line was
// planned after that line's "ok", with the state before the line runs
// (Idle) and the move starting right behind it: the job ends only on a
// report asked for after its last reply, with the machine at rest.
TEST(CncControllerFakeGrbl, AJobEndsOnlyOnAReportAskedAfterItsLastReply) {
  FakeGrbl::Options options;
  // The fake sends the held request's report after the line's "ok", and each move lasts a second,
  // so that report still shows Idle while the move is just starting.
  options.status_order = FakeGrbl::StatusOrder::kReportAfterReply;
  options.move_time = 1s;
  FakeDeviceRig rig(options);
  rig.ConnectIdle();
  rig.fake.hold_answers(true);
  rig.StartJob({"G1 X5 F100"});
  ASSERT_TRUE(rig.fake.wait_for_line("G1 X5 F100", 5s));
  // A status request reaches the device while the line waits for its reply.
  const auto requests = [&] {
    const auto bytes = rig.fake.realtime();
    return std::count_if(bytes.begin(), bytes.end(),
                         [](const FakeGrbl::RealtimeByte& r) { return r.byte == '?'; });
  };
  const auto before = requests();
  // A new '?' seen while the answer is held was taken before the line's reply, which is the case
  // this test is about.
  ASSERT_TRUE(rig.fake.wait_for([&](const FakeGrbl&) { return requests() > before; }, 5s));
  const auto reports = rig.controller.GetStatusReportCount();
  rig.fake.hold_answers(false);
  rig.fake.release_answers(1);
  // The job must not complete on this report, which shows the state before the move.
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetStatusReportCount() > reports; }));
  ASSERT_TRUE(WaitFor([&] { return rig.JobCompleted(); }, 10s));
  EXPECT_EQ(rig.fake.state(), "Idle");
  // X at 5 shows the move had finished by the time the job completed.
  EXPECT_DOUBLE_EQ(rig.fake.machine_position()[0], 5.0);
}

TEST(CncControllerFakeGrbl, AlarmDuringAJobPausesAndHalts) {
  FakeGrbl::Options options;
  // At 50 ms per move, the 40 moves keep the fake in Run long enough for the alarm to land
  // mid-job.
  options.move_time = 50ms;
  FakeDeviceRig rig(options);
  rig.ConnectIdle();
  std::vector<std::string> program;
  for (int i = 1; i <= 40; ++i) program.push_back("G1 X" + std::to_string(i) + " F1000");
  rig.StartJob(program);
  ASSERT_TRUE(rig.fake.wait_for_state("Run", 5s));
  rig.fake.trigger_alarm(2);
  ASSERT_TRUE(WaitFor([&] { return rig.Logged("<< ALARM:2"); }));
  EXPECT_TRUE(rig.Locked<bool>([](CncController::Impl& i) { return i.job_paused && i.stream_error; }));
  EXPECT_FALSE(rig.Locked<bool>([](CncController::Impl& i) { return i.job_running; }));
  EXPECT_TRUE(rig.fake.violations().empty());
}

TEST(CncControllerFakeGrbl, BannerMidJobEmptiesFifoAndWindow) {
  FakeDeviceRig rig;
  rig.ConnectIdle();
  rig.fake.hold_answers(true);
  rig.StartJob({"G0 X1", "G0 X2", "G0 X3"});
  // Three "G0 X1\n"-sized lines of 6 bytes each give a fill of 18, all unanswered.
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetRxBufferFill() == 18; }));
  rig.fake.reset();
  // The reset banner empties the window even though none of the three lines was answered.
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetRxBufferFill() == 0; }));
  EXPECT_TRUE(
      rig.Locked<bool>([](CncController::Impl& i) { return i.sent_commands.empty() && !i.job_running; }));
  // A reset ends the job without counting it as completed.
  EXPECT_FALSE(rig.JobCompleted());
  EXPECT_TRUE(rig.Logged("<< Grbl 1.1h ['$' for help]"));
}

// An alarm without a job still halts; the unlock that clears it must reach
// the machine and be answered.
TEST(CncControllerFakeGrbl, UnlockAfterAProbeAlarm) {
  FakeDeviceRig rig;
  rig.ConnectIdle();
  rig.fake.set_probe(FakeGrbl::ProbeOutcome::kNoContact);
  {
    // Probe state is set under state_mutex because the controller's I/O thread reads it at the
    // same time.
    std::lock_guard<std::mutex> lock(rig.s().state_mutex);
    rig.s().probe.state = 1;
    rig.s().probe_pending = 1;
  }
  rig.QueueBlocking("G38.2 Z-10 F100\n");
  ASSERT_TRUE(WaitFor([&] { return rig.Logged("<< ALARM:5"); }));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.CanUnlock(); }));
  rig.QueueBlocking("$X\n");
  ASSERT_TRUE(rig.fake.wait_for_line("$X", 5s));
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetState().status == "Idle"; }));
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
  // ALARM:5 during the pending probe leaves probe.state at 3, and the later unlock does not change
  // it.
  EXPECT_EQ(rig.Locked<int>([](CncController::Impl& i) { return i.probe.state; }), 3);
}

TEST(CncControllerFakeGrbl, LinkLossDisconnectsWithoutHanging) {
  FakeDeviceRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G4 P5"});
  // The link drops while the job's dwell is in flight, so the I/O thread loses the port mid-job.
  rig.fake.drop_link();
  ASSERT_TRUE(WaitFor([&] { return !rig.controller.IsConnected(); }));
  const auto log = rig.Log();
  ASSERT_FALSE(log.empty());
  // Only the prefix is checked, since the text after it comes from the port's error.
  EXPECT_EQ(log.back().rfind("<< Serial connection lost: ", 0), 0u) << log.back();
  EXPECT_EQ(rig.controller.GetState().status, "Disconnected");
}

TEST(CncControllerFakeGrbl, DestroyingAConnectedControllerReturnsPromptly) {
  auto rig = std::make_unique<FakeDeviceRig>();
  rig->ConnectIdle();
  rig->StartJob({"G4 P5"});
  const auto start = std::chrono::steady_clock::now();
  // Destroying the rig destroys the connected controller, which must stop its I/O thread while a
  // job is under way.
  rig.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // a hang check, not a speed goal
}

}  // namespace
