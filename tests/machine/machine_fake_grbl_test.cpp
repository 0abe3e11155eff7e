// The machine session against the fake GRBL device on a pseudo-terminal,
// driven through the operation facade the way the serve loop drives it: the
// controller's own I/O thread talks to the device in real time while the
// session's `now` comes from a test clock advanced 5 ms per pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine_controller.h"
#include "machine/nano_machine_controls.h"
#include "machine/native_nano_controller.h"
#include "support/fake_grbl.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeGrbl;
using plintera::testing::ManualClock;

class MachineSession : public ::testing::Test {
 protected:
  explicit MachineSession(FakeGrbl::Options options = {})
      : fake(options), machine(MachineController::Options{{}, &clock}), controls(machine) {}

  plintera::testing::TempFolder folder_;

  // One pass of the owner's loop: advance, tick, drain.
  void pass() {
    clock.Advance(5ms);
    machine.tick(clock.now());
    for (auto& e : machine.drain_events()) events.push_back(std::move(e));
    std::this_thread::sleep_for(1ms);
  }
  template <typename Predicate>
  bool run_until(Predicate done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) pass();
    return done();
  }
  // Connects and waits for the first fresh status.
  void connect() {
    fake.set_silent(true);
    ASSERT_TRUE(machine.native()->Connect(fake.slave_path(), 115200));
    controls.set_connection_info(fake.slave_path(), 115200);
    machine.begin_session(clock.now());
    EXPECT_EQ(machine.snapshot().connection, 1);
    EXPECT_FALSE(machine.fresh_status(clock.now()));
    fake.set_silent(false);
    // The status line shows positions from the first report read after
    // the units read.
    ASSERT_TRUE(run_until([&] { return machine.fresh_status(clock.now()) && !machine.positions_pending(); }));
    EXPECT_EQ(machine.snapshot().connection, 2);
  }
  std::filesystem::path program(int lines) {
    std::string text;
    for (int i = 1; i <= lines; ++i) text += "G1 X" + std::to_string(i) + " F3000\n";
    const auto path = folder_.path() / "job.nc";
    plintera::testing::TempFolder::write(path, text);
    return path;
  }
  std::vector<MachineEvent> of_kind(const std::string& kind) const {
    std::vector<MachineEvent> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                 [&](const MachineEvent& e) { return e.kind == kind; });
    return out;
  }

  ManualClock clock;
  FakeGrbl fake;
  MachineController machine;
  NanoMachineControls controls;
  std::vector<MachineEvent> events;
};

TEST_F(MachineSession, ConnectsThroughConnecting) {
  connect();
  const auto status = of_kind("status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().text.rfind("<Idle|MPos:", 0), 0u);
  // Sequence numbers rise by one across drains.
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, events[i - 1].sequence + 1);
}

FakeGrbl::Options slow_wake_up() {
  FakeGrbl::Options options;
  options.empty_line_delay = 100ms;
  return options;
}

// A device that takes 100 ms for each empty line of the wake-up answers the
// last of them after its first status report, when the firmware information
// request is already out; a reset later on restarts the firmware. Neither
// the wake-up's answers nor anything around the restart may pass for a reply
// to a line, or reach the page as a message.
class SlowWakeUpSession : public MachineSession {
 protected:
  SlowWakeUpSession() : MachineSession(slow_wake_up()) {}
};

TEST_F(SlowWakeUpSession, AnswersStayOutOfTheEventsAfterConnectAndReset) {
  const auto information_acknowledged = [&] {
    return std::any_of(events.begin(), events.end(), [](const MachineEvent& e) {
      return e.kind == "ack" && e.text.find("[VER:") != std::string::npos && e.text.ends_with(" -> $I");
    });
  };
  const auto expect_quiet = [&] {
    for (const auto& e : events) {
      SCOPED_TRACE(e.kind + " " + e.text);
      if (e.kind == "ack" || e.kind == "error-reply") {
        EXPECT_NE(e.text.rfind("ok -> ", 0), 0u);
      }
      EXPECT_NE(e.kind, "unsolicited-reply");
      if (e.kind == "message") {
        EXPECT_NE(e.text, "ok");
        EXPECT_EQ(e.text.find("Protocol warning"), std::string::npos);
      }
    }
  };
  // A fresh status comes only once the information request is answered.
  connect();
  EXPECT_TRUE(run_until(information_acknowledged));
  // The four answers went out before the information request's reply.
  const std::string wire = fake.sent();
  const auto version = wire.find("[VER:");
  std::size_t answers = 0;
  for (auto at = wire.find("ok\r\n"); at < version; at = wire.find("ok\r\n", at + 1)) ++answers;
  EXPECT_EQ(answers, 4u);
  expect_quiet();

  events.clear();
  ASSERT_TRUE(controls.soft_reset(clock.now()));
  ASSERT_TRUE(run_until([&] { return !of_kind("startup").empty() && machine.fresh_status(clock.now()); }));
  ASSERT_TRUE(run_until([&] { return machine.native()->GetRxBufferFill() == 0; }));
  expect_quiet();
}

TEST_F(MachineSession, FullJobPairsEveryLineWithItsReply) {
  connect();
  ASSERT_TRUE(run_until([&] { return controls.availability().load; }));
  ASSERT_TRUE(controls.load_program_file(program(40)));
  ASSERT_TRUE(run_until([&] { return controls.availability().start; }));
  events.clear();
  ASSERT_TRUE(controls.start(clock.now()));
  EXPECT_EQ(machine.snapshot().job, JobState::running);
  ASSERT_TRUE(run_until([&] { return machine.snapshot().job == JobState::complete; }));
  std::vector<std::string> sent, answered;
  for (const auto& e : events) {
    if (e.kind == "tx" && e.value >= 0) sent.push_back(e.text);
    if (e.kind == "ack" && e.text.find(" F3000") != std::string::npos) {
      answered.push_back(e.text.substr(e.text.find(" -> ") + 4));
    }
  }
  ASSERT_EQ(sent.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(sent[i], "G1 X" + std::to_string(i + 1) + " F3000");
  EXPECT_EQ(answered, sent);
  EXPECT_EQ(of_kind("completed").size(), 1u);
  EXPECT_TRUE(of_kind("fault").empty());
  EXPECT_EQ(machine.snapshot().acknowledged, 40u);
}

TEST_F(MachineSession, LinkLostDuringAJobFailsItOnce) {
  fake.set_move_time(50ms);
  connect();
  ASSERT_TRUE(run_until([&] { return controls.availability().load; }));
  ASSERT_TRUE(controls.load_program_file(program(200)));
  ASSERT_TRUE(run_until([&] { return controls.availability().start; }));
  ASSERT_TRUE(controls.start(clock.now()));
  ASSERT_TRUE(run_until([&] { return machine.snapshot().acknowledged >= 2; }));
  events.clear();
  fake.drop_link();
  ASSERT_TRUE(run_until([&] { return machine.snapshot().connection == 0; }));
  for (int i = 0; i < 20; ++i) pass();
  EXPECT_EQ(of_kind("fault").size(), 1u);
  EXPECT_EQ(machine.snapshot().job, JobState::failed);
  EXPECT_FALSE(machine.snapshot().error.empty());
}

// A device that refuses a setting at once answers before the owner's thread
// has looked at the result: the write was still started, and its failure is
// the device's, not a refusal of the request.
TEST_F(MachineSession, ASettingTheDeviceRefusesAtOnceIsAStartedWriteThatFails) {
  fake.add_handler("$110=", [](FakeGrbl::Device&, const std::string&) { return FakeGrbl::Reply::error(9); });
  connect();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(run_until([&] { return controls.availability().config; }));
    ASSERT_TRUE(controls.write_configuration({{110, "500"}}, clock.now())) << "write " << i;
    ASSERT_TRUE(run_until([&] { return controls.configuration_result().state == 3; }));
    EXPECT_NE(controls.configuration_result().message.find("error:9"), std::string::npos)
        << controls.configuration_result().message;
  }
  // A setting the driver itself finds invalid is refused before anything is sent.
  EXPECT_FALSE(controls.write_configuration({{110, "not a number"}}, clock.now()));
}

class AlarmSession : public MachineSession {
 protected:
  AlarmSession() : MachineSession(alarmed()) {}
  // Unlocks once the machine allows it and follows the phase to its end.
  void unlock_until_done() {
    connect();
    ASSERT_TRUE(run_until([&] { return controls.availability().unlock; }));
    ASSERT_TRUE(controls.unlock(clock.now()));
    EXPECT_EQ(machine.snapshot().unlock_phase, 4);
    ASSERT_TRUE(run_until([&] { return machine.snapshot().unlock_phase != 4; }));
  }
  static FakeGrbl::Options alarmed() {
    FakeGrbl::Options options;
    options.homing_lock_at_start = true;
    return options;
  }
};

TEST_F(AlarmSession, StartRefusedInAlarmIsReadBack) {
  fake.set_silent(true);
  NativeNanoController adapter;
  CncController& c = *adapter.native();
  ASSERT_TRUE(c.Connect(fake.slave_path(), 115200));
  fake.set_silent(false);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The units read goes to an alarmed machine too; the load waits for it.
  while ((c.GetState().status != "Alarm" || c.StartupQueryPending()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(adapter.load_file(program(3)));
  EXPECT_FALSE(adapter.start_job(0));
  MachineSnapshot snapshot;
  adapter.sample(snapshot, clock.now(), [](std::string_view, std::string_view, std::int32_t) {});
  EXPECT_EQ(snapshot.job, JobState::failed);
  EXPECT_EQ(snapshot.error, "Cannot start: machine is Alarm, not Idle.");
}

TEST_F(AlarmSession, UnlockPhasesFourThenSix) {
  unlock_until_done();
  EXPECT_EQ(machine.snapshot().unlock_phase, 6);
}

TEST_F(AlarmSession, UnlockPhasesFourThenSevenOnError) {
  fake.add_handler("$X", [](FakeGrbl::Device&, const std::string&) { return FakeGrbl::Reply::error(9); });
  unlock_until_done();
  EXPECT_EQ(machine.snapshot().unlock_phase, 7);
  EXPECT_EQ(machine.snapshot().error, "error:9");
}

// A probe that finds no surface ends in Alarm with the laser and the flood
// the user switched on still on. The facade refuses their switch-off while
// GRBL refuses the lines, and after the unlock lets it through to the
// controller; its availability flags stay those of a halted job, but for
// the manual line, offered for the lines that switch the outputs off.
TEST_F(MachineSession, OutputsAProbeAlarmLeftOnGoOffThroughTheFacadeAfterTheUnlock) {
  fake.set_setting(32, "1");
  fake.set_probe(FakeGrbl::ProbeOutcome::kNoContact);
  fake.set_machine_position({-30.0, -20.0, -1.0});
  connect();
  const auto device_shows = [&](const char* word) {
    return fake.parser_state().find(word) != std::string::npos;
  };
  ASSERT_TRUE(run_until([&] { return controls.availability().laser; }));
  ASSERT_TRUE(controls.set_laser(true, 500, clock.now()));
  ASSERT_TRUE(run_until([&] { return controls.laser_enabled() && controls.availability().mdi; }));
  ASSERT_TRUE(controls.mdi("M8", clock.now()));
  ASSERT_TRUE(run_until([&] { return device_shows(" M8 ") && controls.availability().probe; }));
  controls.z_probe(15.0f, 5.0f, clock.now());
  ASSERT_TRUE(run_until(
      [&] { return machine.native()->GetState().status == "Alarm" && controls.availability().unlock; }));

  EXPECT_FALSE(controls.set_laser(false, 0, clock.now()));
  EXPECT_FALSE(controls.mdi("M9", clock.now()));
  EXPECT_TRUE(controls.laser_enabled());

  ASSERT_TRUE(controls.unlock(clock.now()));
  ASSERT_TRUE(run_until([&] {
    return machine.snapshot().unlock_phase == 6 && machine.native()->GetState().status == "Idle" &&
           controls.availability().home;
  }));
  EXPECT_TRUE(controls.availability().mdi);
  EXPECT_FALSE(controls.availability().laser);
  EXPECT_TRUE(controls.set_laser(false, 0, clock.now()));
  ASSERT_TRUE(run_until([&] { return !controls.laser_enabled() && controls.availability().home; }));
  EXPECT_TRUE(controls.mdi("M9", clock.now()));
  EXPECT_FALSE(controls.mdi("G0 X1", clock.now()));
  ASSERT_TRUE(run_until([&] { return device_shows(" M5 ") && device_shows(" M9 "); })) << fake.parser_state();
  EXPECT_TRUE(fake.violations().empty());
}

}  // namespace
}  // namespace plintera::driver
