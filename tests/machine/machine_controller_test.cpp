/*
 * Tests MachineController through a MachineRig, which pairs it with the native controller, a fake
 * serial port and a test clock that `tick` advances. Each tick reads the controller's log, at most
 * every 50 ms unless the link changes, and samples the controller into a snapshot. The resulting
 * events go to the observer one by one and into a bounded queue that drain_events empties. The
 * connection state goes 0, then 1 after begin_session, then 2 after the first status report. Job
 * state comes from sampling and from log rows, so link loss, completion and unlock each show up as
 * snapshot changes plus events in a fixed order.
 */
#include "machine/machine_controller.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/native_nano_controller.h"
#include "machine_rig.h"

namespace plintera::testing {
namespace {

using driver::JobState;
using driver::MachineEvent;
using driver::RealtimeCommand;
using namespace std::chrono_literals;

// Before any connection there is no status, no unlock, no events and no position; the job reads
// "idle" and the native controller already exists.
TEST(MachineController, FreshController) {
  MachineRig rig;
  auto& m = rig.machine;
  EXPECT_FALSE(m.connected());
  EXPECT_FALSE(m.active());
  EXPECT_FALSE(m.fresh_status(rig.now()));
  EXPECT_FALSE(m.unlocking());
  EXPECT_FALSE(m.pause_blocked_by_tool_change());
  EXPECT_TRUE(m.drain_events().empty());
  EXPECT_STREQ(driver::job_state_name(m.snapshot().job), "idle");
  EXPECT_NE(m.native(), nullptr);
  // Nothing reported yet: no position.
  EXPECT_FALSE(m.work_position().has_value());
  EXPECT_FALSE(m.machine_position().has_value());
}

// The observer sees all 1030 events, but the queue keeps only the newest 1024. The first one
// drained is therefore sequence 1030 - 1024 + 1 = 7, whose text is "6" because i starts at 0.
// Numbering carries on after a drain, so the next event is 1031.
TEST(MachineController, EventLogKeepsTheNewest1024AndNumbersAcrossDrains) {
  MachineRig rig;
  std::vector<std::uint64_t> observed;
  rig.machine.observer = [&](const MachineEvent& e) { observed.push_back(e.sequence); };
  for (int i = 0; i < 1030; ++i) rig.machine.event("message", std::to_string(i), i);
  EXPECT_EQ(observed.size(), 1030u);
  auto events = rig.machine.drain_events();
  ASSERT_EQ(events.size(), 1024u);
  EXPECT_EQ(events.front().sequence, 7u);
  EXPECT_EQ(events.front().text, "6");
  EXPECT_EQ(events.back().sequence, 1030u);
  EXPECT_TRUE(rig.machine.drain_events().empty());
  rig.machine.event("message", "next", -1);
  EXPECT_EQ(rig.machine.drain_events().at(0).sequence, 1031u);
}

// An observer that replaces itself during its own call runs once; the replacement takes effect
// from the next event.
TEST(MachineController, ObserverMayReplaceItself) {
  MachineRig rig;
  int first = 0, second = 0;
  rig.machine.observer = [&](const MachineEvent&) {
    ++first;
    rig.machine.observer = [&](const MachineEvent&) { ++second; };
  };
  rig.machine.event("message", "a", -1);
  rig.machine.event("message", "b", -1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

// The tick first fills the queue so that `before` is not zero. Each refused call must throw
// logic_error with its exact message, and afterwards only the "mark" event may be queued, the
// status line must be unchanged and the port must have no writes.
TEST(MachineController, RefusedOperationsThrowAndChangeNothing) {
  MachineRig rig;
  rig.tick();
  auto& m = rig.machine;
  const auto now = rig.now();
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { (void)m.capture_checkpoint("dev", now, -1); },
       "Checkpoint capture is not an original nano controller operation"},
      {[&] { m.deploy_probe(now); }, "Probe deployment is not an original nano controller operation"},
      {[&] { m.retract_probe(now); }, "Probe retraction is not an original nano controller operation"},
      {[&] { m.probe_point(driver::ProbeRequest{}, now); }, "Use the original nano ZProbe operation"},
      {[&] { m.scan_level(driver::LevelScanPlan{}, now); },
       "Level scanning is not an original nano controller operation"},
      {[&] { m.execute_to_checkpoint({"G0 X1"}, 1, now); },
       "Checkpoint streaming is not an original nano controller operation"},
      {[&] { m.resume_checkpoint(driver::Checkpoint{}, {"G0 X1"}, "dev", 5.0, now, true, 1); },
       "Checkpoint resume is not an original nano controller operation"},
  };
  // Draining here empties the queue, so the later count sees only what follows.
  const auto before = m.drain_events().size();
  EXPECT_GT(before, 0u);
  const auto snapshot_line = m.snapshot().status_line;
  rig.machine.event("message", "mark", -1);
  for (const auto& [call, message] : cases) {
    SCOPED_TRACE(message);
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  const auto events = m.drain_events();
  ASSERT_EQ(events.size(), 1u);  // only the mark: no event, no sampling
  EXPECT_EQ(m.snapshot().status_line, snapshot_line);
  EXPECT_TRUE(rig.port->Writes().empty());
}

// Unlocking without a connection throws, emits nothing and leaves unlock_phase at 0.
TEST(MachineController, UnlockRefusedWhileDisconnected) {
  MachineRig rig;
  try {
    rig.machine.unlock(rig.now());
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Native controller cannot unlock in its current state");
  }
  EXPECT_TRUE(rig.machine.drain_events().empty());
  EXPECT_EQ(rig.machine.snapshot().unlock_phase, 0);
}

// begin_session sets connection 1, and the first status report moves it to 2. fresh_status stays
// false until the "$I", "$$" and "$N" queries have all been answered.
TEST(MachineController, SessionMovesFromConnectingToConnected) {
  MachineRig rig;
  rig.Connect();
  rig.machine.begin_session(rig.now());
  EXPECT_EQ(rig.machine.snapshot().connection, 1);
  EXPECT_FALSE(rig.machine.fresh_status(rig.now()));
  rig.Feed("<Idle|MPos:10.123,0.000,-5.000|FS:0,0|WCO:0.000,0.000,0.000>\n");
  rig.tick();
  EXPECT_EQ(rig.machine.snapshot().connection, 2);
  // The start-up queries of the firmware's build info, its report units and
  // its start-up lines run first: until their replies, the machine takes nothing else.
  EXPECT_NE(rig.port->Written().find("$I\n"), std::string::npos);
  EXPECT_FALSE(rig.machine.fresh_status(rig.now()));
  rig.Feed("[VER:1.1h.20190825:]\n[OPT:V,15,128]\nok\n");
  rig.tick();
  EXPECT_NE(rig.port->Written().find("$$\n"), std::string::npos);
  EXPECT_FALSE(rig.machine.fresh_status(rig.now()));
  rig.Feed("$13=0\nok\n");
  rig.tick();
  EXPECT_NE(rig.port->Written().find("$N\n"), std::string::npos);  // the stored start-up lines
  EXPECT_FALSE(rig.machine.fresh_status(rig.now()));
  rig.Feed("$N0=\n$N1=\nok\n");
  rig.tick();
  EXPECT_TRUE(rig.machine.fresh_status(rig.now()));
  // The report came before the units were known: the line shows no
  // position until one read in them comes.
  EXPECT_TRUE(rig.machine.positions_pending());
  // Until then the status line holds only the overrides.
  EXPECT_EQ(rig.machine.snapshot().status_line, "<Idle|Ov:100,100,100>");
  rig.Feed("<Idle|MPos:10.123,0.000,-5.000|FS:0,0|WCO:0.000,0.000,0.000>\n");
  rig.tick();
  EXPECT_FALSE(rig.machine.positions_pending());
  EXPECT_EQ(rig.machine.snapshot().status_line,
            "<Idle|MPos:10.123,0.000,-5.000|WCO:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>");
  ASSERT_TRUE(rig.machine.snapshot().status.has_value());
  // The report gave MPos, so the stored position is in machine coordinates.
  EXPECT_EQ(rig.machine.snapshot().status->position->basis, driver::CoordinateBasis::machine);
  rig.controller().Disconnect();
  rig.tick();
  EXPECT_EQ(rig.machine.snapshot().connection, 0);
}

// A firmware restart makes the controller forget its report; the positions
// stay the last ones the machine reported, and none exist before the first.
TEST(MachineController, PositionsAreOnlyThoseTheMachineReported) {
  using Triple = std::optional<std::array<double, 3>>;
  // The work position is MPos minus WCO: 5 - 1 = 4, 6 - 1 = 5, 7 - 1 = 6. After the alarm and
  // banner the connection drops back to 1, but the positions keep their last reported values until
  // the next report changes them (5.5 - 1 = 4.5).
  MachineRig rig;
  rig.Connect();
  rig.machine.begin_session(rig.now());
  EXPECT_EQ(rig.machine.machine_position(), Triple());
  EXPECT_EQ(rig.machine.work_position(), Triple());
  rig.Feed("<Idle|MPos:5.000,6.000,7.000|FS:0,0|WCO:1.000,1.000,1.000>\n");
  rig.tick();
  EXPECT_EQ(rig.machine.machine_position(), Triple({5, 6, 7}));
  EXPECT_EQ(rig.machine.work_position(), Triple({4, 5, 6}));
  rig.Feed("ALARM:3\nGrbl 1.1h ['$' for help]\n");
  rig.tick();
  EXPECT_EQ(rig.machine.snapshot().connection, 1);
  EXPECT_EQ(rig.machine.machine_position(), Triple({5, 6, 7}));
  EXPECT_EQ(rig.machine.work_position(), Triple({4, 5, 6}));
  rig.Feed("<Alarm|MPos:5.500,6.000,7.000|FS:0,0|WCO:1.000,1.000,1.000>\n");
  rig.tick();
  EXPECT_EQ(rig.machine.machine_position(), Triple({5.5, 6, 7}));
  EXPECT_EQ(rig.machine.work_position(), Triple({4.5, 5, 6}));
  // A new session knows no position until the machine reports one.
  rig.controller().Disconnect();
  rig.Connect();
  rig.machine.begin_session(rig.now());
  // After a reconnect and a new session, no position exists until a new report arrives.
  EXPECT_EQ(rig.machine.machine_position(), Triple());
}

// With no change, a status event comes once 200 ms have passed: none at 199,999,999 ns and one at
// exactly 200 ms. A changed report emits one 1 ms later, and a `now` that went backwards still
// yields one.
TEST(MachineController, StatusEventsOnChangeAndEvery200ms) {
  MachineRig rig;
  rig.ConnectIn();
  rig.tick();
  rig.machine.drain_events();
  auto status_events = [&] {
    int n = 0;
    for (const auto& e : rig.machine.drain_events()) n += e.kind == "status";
    return n;
  };
  rig.tick(199'999'999ns);
  EXPECT_EQ(status_events(), 0);
  rig.tick(1ns);
  EXPECT_EQ(status_events(), 1);
  rig.Feed("<Run|MPos:1.000,0.000,0.000|FS:100,0>\n");
  rig.tick(1ms);
  EXPECT_EQ(status_events(), 1);
  rig.machine.tick(rig.now() - 1ms);  // a `now` earlier than the last event's
  EXPECT_EQ(status_events(), 1);
}

// send_realtime refuses while disconnected. With the firmware still unknown, override commands are
// refused with no write and no sampling events. After the full connect, overrides are supported
// and a sent command samples, which queues events.
TEST(MachineController, SendRealtimeGating) {
  MachineRig rig;
  EXPECT_FALSE(rig.machine.send_realtime(RealtimeCommand::status, rig.now()));
  rig.Connect();  // firmware unknown: overrides not confirmed
  rig.port->ClearWrites();
  EXPECT_FALSE(rig.machine.send_realtime(RealtimeCommand::feed_plus_10, rig.now()));
  EXPECT_FALSE(rig.machine.send_realtime(RealtimeCommand::spindle_plus_10, rig.now()));
  EXPECT_TRUE(rig.machine.drain_events().empty());  // no sampling
  EXPECT_TRUE(rig.port->Writes().empty());
  EXPECT_FALSE(rig.machine.feed_override_supported());
  rig.ConnectIn();
  EXPECT_TRUE(rig.machine.feed_override_supported());
  EXPECT_TRUE(rig.machine.send_realtime(RealtimeCommand::feed_plus_10, rig.now()));
  EXPECT_FALSE(rig.machine.drain_events().empty());
  // The soft-reset byte ends the job view at the same sampling step.
  EXPECT_TRUE(rig.machine.send_realtime(RealtimeCommand::soft_reset, rig.now()));
  EXPECT_EQ(rig.machine.snapshot().job, JobState::stopped);
}

// Loads two program lines straight into the controller's queue.
void LoadQueue(MachineRig& rig) {
  // Appends under the controller's state mutex, which guards the queue it reads.
  std::lock_guard<std::mutex> lock(rig.s().state_mutex);
  for (const char* text : {"G0 X1", "G0 X2"}) rig.s().queue.Append(text);
}

// Dropping the link mid-job fails the job with "Native controller disconnected", emits exactly one
// fault, and later ticks add none.
TEST(MachineController, LinkLostDuringJobFailsItOnce) {
  MachineRig rig;
  rig.ConnectIn();
  LoadQueue(rig);
  ASSERT_TRUE(rig.machine.start_loaded_program(rig.now(), 0));
  EXPECT_EQ(rig.machine.snapshot().job, JobState::running);
  EXPECT_TRUE(rig.machine.active());
  rig.machine.drain_events();
  rig.controller().Disconnect();
  rig.tick(1ms);  // the link change forces a log read within 50 ms
  EXPECT_EQ(rig.machine.snapshot().job, JobState::failed);
  EXPECT_EQ(rig.machine.snapshot().error, "Native controller disconnected");
  int faults = 0;
  for (const auto& e : rig.machine.drain_events()) faults += e.kind == "fault";
  EXPECT_EQ(faults, 1);
  rig.tick();
  for (const auto& e : rig.machine.drain_events()) EXPECT_NE(e.kind, "fault");
}

// The end of a job is published after the replies to its lines, even when
// the completion comes between two reads of the controller's log.
TEST(MachineController, CompletionFollowsTheRepliesToTheLastLines) {
  // The lines are written before the replies are fed, so both "ok" rows pair with them. The acks
  // must appear before the "completed" event even though the final report arrives in the same
  // short tick.
  MachineRig rig;
  rig.ConnectIn();
  LoadQueue(rig);
  ASSERT_TRUE(rig.machine.start_loaded_program(rig.now(), 0));
  rig.controller().RunIoStepForTest();  // writes both lines
  rig.tick(1ms);
  rig.machine.drain_events();
  rig.Feed("ok\nok\n");
  rig.controller().SendRealtimeCmd('?');  // the report that shows the last move done
  rig.Feed("<Idle|MPos:2.000,0.000,0.000|FS:0,0>\n");
  rig.tick(1ms);  // within 50 ms of the last log read
  EXPECT_EQ(rig.machine.snapshot().job, JobState::complete);
  std::vector<std::string> seen;
  for (const auto& e : rig.machine.drain_events()) {
    if (e.kind == "ack" || e.kind == "completed") seen.push_back(e.kind + " " + e.text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ack ok -> G0 X1", "ack ok -> G0 X2",
                                            "completed Native controller confirmed job completion"}));
}

// One I/O step after the port drops leaves the controller disconnected. The log's "Serial
// connection lost: " row is read before the link change is handled, so that text is the single
// fault and the snapshot error.
TEST(MachineController, LostLinkMessageFailsTheJobBeforeTheLinkStep) {
  MachineRig rig;
  rig.ConnectIn();
  LoadQueue(rig);
  ASSERT_TRUE(rig.machine.start_loaded_program(rig.now(), 0));
  rig.machine.drain_events();
  rig.port->DropLink("read failed");
  rig.controller().RunIoStepForTest();
  ASSERT_FALSE(rig.controller().IsConnected());
  rig.tick(1ms);
  const auto events = rig.machine.drain_events();
  std::vector<std::string> faults;
  for (const auto& e : events) {
    if (e.kind == "fault") faults.push_back(e.text);
  }
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].rfind("Serial connection lost: ", 0), 0u);
  EXPECT_EQ(rig.machine.snapshot().error, faults[0]);
  EXPECT_EQ(rig.machine.snapshot().job, JobState::failed);
}

// disconnected with true closes the controller's link, and the job ends as failed with connection
// 0.
TEST(MachineController, DisconnectedWithLinkLostLeavesTheJobToSampling) {
  MachineRig rig;
  rig.ConnectIn();
  LoadQueue(rig);
  ASSERT_TRUE(rig.machine.start_loaded_program(rig.now(), 0));
  rig.machine.disconnected("Machine transport disconnected", true);
  EXPECT_FALSE(rig.controller().IsConnected());
  EXPECT_EQ(rig.machine.snapshot().job, JobState::failed);
  EXPECT_EQ(rig.machine.snapshot().connection, 0);
}

// The unlock phase is 4 while "$X" waits for its reply, 6 after "ok", and 7 after an error, which
// also becomes the snapshot error; unlocking() is false once the reply is in.
TEST(MachineController, UnlockPhasesFollowTheReply) {
  for (const std::string reply : {"ok", "error:9"}) {
    SCOPED_TRACE(reply);
    MachineRig rig;
    rig.ConnectIn("Alarm");
    rig.tick();
    rig.machine.unlock(rig.now());
    EXPECT_EQ(rig.machine.snapshot().unlock_phase, 4);
    EXPECT_TRUE(rig.machine.unlocking());
    rig.controller().RunIoStepForTest();  // writes "$X"
    rig.Feed(reply + "\n");
    rig.tick();
    EXPECT_EQ(rig.machine.snapshot().unlock_phase, reply == "ok" ? 6 : 7);
    EXPECT_EQ(rig.machine.snapshot().error, reply == "ok" ? "" : reply);
    EXPECT_FALSE(rig.machine.unlocking());
  }
}

// A log row added right after a read appears only once 50 ms have passed: it is absent at
// 49,999,999 ns and present after 1 ns more.
TEST(MachineController, LogReadAtMostEvery50msUnlessTheLinkChanges) {
  MachineRig rig;
  rig.ConnectIn();
  rig.tick();
  rig.machine.drain_events();
  rig.Log("[MSG:one]", false);
  rig.tick(49'999'999ns);
  for (const auto& e : rig.machine.drain_events()) EXPECT_NE(e.kind, "message");
  rig.tick(1ns);
  auto events = rig.machine.drain_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, "message");
  EXPECT_EQ(events[0].text, "[MSG:one]");
}

// stop while disconnected still samples, so events are queued, but leaves the job idle; once
// connected, stop marks it stopped.
TEST(MachineController, StopWhileDisconnectedLeavesTheJobState) {
  MachineRig rig;
  rig.machine.stop(rig.now());
  EXPECT_EQ(rig.machine.snapshot().job, JobState::idle);
  EXPECT_FALSE(rig.machine.drain_events().empty());  // sampled
  rig.ConnectIn();
  rig.machine.stop(rig.now());
  EXPECT_EQ(rig.machine.snapshot().job, JobState::stopped);
}

// disconnected with false on a closed link marks the job stopped and the connection 0 without
// closing the port.
TEST(MachineController, RequestedDisconnectWhileClosedStopsTheJobView) {
  MachineRig rig;
  rig.machine.disconnected("Disconnected by user", false);  // not connected: no disconnect call
  EXPECT_EQ(rig.machine.snapshot().job, JobState::stopped);
  EXPECT_EQ(rig.machine.snapshot().connection, 0);
  EXPECT_EQ(rig.port->CloseCount(), 0);
}

}  // namespace
}  // namespace plintera::testing
