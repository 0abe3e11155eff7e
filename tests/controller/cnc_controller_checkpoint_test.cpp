// The checkpoint capture channel on a scripted port: when it may begin, that
// the controller's own sending stops, the status ring, reply capture, the
// two ways of ending, and write failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controller_fixture.h"

namespace {

using plintera::testing::ControllerRig;
using plintera::testing::ScriptedSerialPort;
using Strings = std::vector<std::string>;

constexpr const char* kIdle = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\n";

Strings TwentyMoves() {
  Strings lines;
  for (int i = 1; i <= 20; ++i) lines.push_back("G1 X" + std::to_string(i) + " F1000");
  return lines;
}

TEST(CheckpointChannel, BeginConditions) {
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> setup;
    bool during_job;
    bool begins;
  } cases[] = {
      {"idle, outside a job", [](ControllerRig&) {}, false, true},
      {"idle, no job to capture", [](ControllerRig&) {}, true, false},
      {"not connected", [](ControllerRig& r) { r.controller.Disconnect(); }, false, false},
      {"job running", [](ControllerRig& r) { r.StartJob(TwentyMoves()); }, true, true},
      {"job running, outside-job begin", [](ControllerRig& r) { r.StartJob(TwentyMoves()); }, false, false},
      {"job paused",
       [](ControllerRig& r) {
         r.StartJob(TwentyMoves());
         r.controller.PauseJob();
       },
       true, false},
      {"line in flight",
       [](ControllerRig& r) {
         r.QueueBlocking("$G\n");
         r.Step();
       },
       false, false},
      {"machine in Hold", [](ControllerRig& r) { r.Feed("<Hold:0|MPos:0,0,0>\n"); }, false, false},
      {"stream halted",
       [](ControllerRig& r) {
         r.StartJob(TwentyMoves());
         r.s().stream_error = true;
       },
       true, false},
      {"tool-change gate active",
       [](ControllerRig& r) {
         r.StartJob(TwentyMoves());
         r.s().tool_change.state = 4;
       },
       true, false},
      {"TC:1 reported", [](ControllerRig& r) { r.Feed("<Idle|MPos:0,0,0|TC:1>\n"); }, false, false},
      {"already active", [](ControllerRig& r) { ASSERT_TRUE(r.controller.BeginCheckpoint(false)); }, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig r;
    r.ConnectIdle();
    // Known outside laser mode: a capture mid-job writes no beam-off line.
    r.s().laser_mode = 0;
    c.setup(r);
    const auto entries = r.Log().size();
    EXPECT_EQ(r.controller.BeginCheckpoint(c.during_job), c.begins);
    EXPECT_EQ(r.controller.GetCheckpointChannel().active,
              c.begins || std::string(c.name) == "already active");
    EXPECT_EQ(r.Log().size(), entries);  // refusals are not logged
  }
}

TEST(CheckpointChannel, MidJobCaptureStopsTheStreamAndEndStopsTheJob) {
  ControllerRig rig;
  rig.ConnectIdle();
  // Known outside laser mode: the capture writes nothing of its own.
  rig.s().laser_mode = 0;
  rig.StartJob(TwentyMoves());
  rig.Step();
  const int sent = rig.controller.GetSentLines();
  ASSERT_GT(sent, 3);
  ASSERT_LT(sent, 20);
  rig.TakeWrites();
  ASSERT_TRUE(rig.controller.BeginCheckpoint(true));
  // Every line in flight is answered; none follows.
  for (int i = 0; i < sent; ++i) rig.Feed("ok\n");
  rig.Feed(kIdle);
  rig.Step();
  EXPECT_TRUE(rig.TakeWrites().empty());
  CheckpointChannel channel = rig.controller.GetCheckpointChannel();
  EXPECT_TRUE(channel.active);
  EXPECT_FALSE(channel.all_lines_sent);
  EXPECT_TRUE(channel.nothing_in_flight);
  EXPECT_FALSE(channel.interrupted);
  EXPECT_EQ(channel.sent_lines, sent);
  EXPECT_EQ(channel.processed_lines, sent);
  EXPECT_EQ(channel.total_lines, 20);
  EXPECT_TRUE(rig.s().job_running);
  EXPECT_FALSE(rig.s().job_finishing);
  // Pause and manual operations are refused while the channel is active.
  rig.controller.PauseJob();
  EXPECT_EQ(rig.LastLog(), "<< Cannot pause: machine is not running.");

  rig.QueueMotion("G0 X0\n");
  rig.QueueBlocking("$G\n");
  rig.controller.EndCheckpoint();
  EXPECT_FALSE(rig.controller.GetCheckpointChannel().active);
  EXPECT_FALSE(rig.s().job_running || rig.s().job_paused || rig.s().job_finishing || rig.s().job_completed);
  EXPECT_TRUE(rig.s().motion_queue.empty() && rig.s().blocking_queue.empty());
  rig.Step();
  EXPECT_TRUE(rig.TakeWrites().empty());
  const auto queue = rig.controller.GetQueue();
  EXPECT_EQ(queue[static_cast<std::size_t>(sent) - 1].status, "Processed");
  EXPECT_EQ(queue[static_cast<std::size_t>(sent)].status, "Pending");
}

// In laser mode a capture begun with the receive window too full for its
// "M5" owes that line until the window has room. The I/O thread takes the
// replies that make room before its send pass writes the line: a query of
// the capture's in between would reach GRBL with the laser still lit.
TEST(CheckpointChannel, NoQueryGoesBetweenTheRepliesAndTheOwedBeamOff) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.s().laser_mode = 1;
  Strings job;
  for (int i = 10; i < 40; ++i) job.push_back("G1 X" + std::to_string(i) + ".000 Y10.000 F60.0");
  rig.StartJob(job);
  rig.Step();
  const int sent = rig.controller.GetSentLines();
  ASSERT_GT(rig.controller.GetRxBufferFill(), 127 - 3);
  rig.TakeWrites();
  ASSERT_TRUE(rig.controller.BeginCheckpoint(true));
  EXPECT_TRUE(rig.TakeWrites().empty());
  // Every line in flight answered, the send pass not yet run.
  std::string replies;
  for (int i = 0; i < sent; ++i) replies += "ok\n";
  rig.s().TakeLines(replies);
  ASSERT_EQ(rig.controller.GetRxBufferFill(), 0);
  EXPECT_FALSE(rig.controller.GetCheckpointChannel().nothing_in_flight);
  EXPECT_FALSE(rig.controller.SendCheckpointCommand("$G"));
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), Strings{"M5\n"});
  rig.Feed("ok\n");
  EXPECT_TRUE(rig.controller.GetCheckpointChannel().nothing_in_flight);
  EXPECT_TRUE(rig.controller.SendCheckpointCommand("$G"));
  EXPECT_EQ(rig.TakeWrites(), Strings{"$G\n"});
}

TEST(CheckpointChannel, AllLinesSentLetsTheJobFinish) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G1 X1 F100", "G1 X2"});
  rig.Step();
  ASSERT_EQ(rig.controller.GetSentLines(), 2);
  ASSERT_TRUE(rig.controller.BeginCheckpoint(true));
  EXPECT_TRUE(rig.controller.GetCheckpointChannel().all_lines_sent);
  rig.controller.EndCheckpoint();
  EXPECT_TRUE(rig.s().job_running);
  rig.Feed("ok\nok\n");
  rig.Ask();
  rig.Feed(kIdle);
  double seconds = 0;
  EXPECT_TRUE(rig.controller.ConsumeJobCompletion(seconds));

  // Begun before the answers, the channel lets the job finish too.
  rig.StartJob({"G1 X3"});
  rig.Step();
  ASSERT_TRUE(rig.controller.BeginCheckpoint(true));
  rig.Feed("ok\n");
  rig.Ask();
  rig.Feed(kIdle);
  EXPECT_TRUE(rig.controller.ConsumeJobCompletion(seconds));
}

TEST(CheckpointChannel, StatusRingKeepsTheLast64Reports) {
  ControllerRig rig;
  rig.ConnectIdle();  // one report before the channel: not recorded
  rig.Feed("<Hold:0|MPos:0,0,0>\n");
  rig.Feed(kIdle);
  ASSERT_TRUE(rig.controller.BeginCheckpoint(false));
  EXPECT_FALSE(rig.controller.GetCheckpointChannel().interrupted);  // the Hold came before
  const std::uint64_t before = rig.controller.GetCheckpointChannel().status_sequence;
  EXPECT_EQ(before, 3u);
  for (int i = 1; i <= 70; ++i) {
    rig.clock.Advance(std::chrono::milliseconds(1));
    rig.Feed("<Idle|MPos:" + std::to_string(i) + ",0,0>\n");
  }
  const CheckpointChannel channel = rig.controller.GetCheckpointChannel();
  EXPECT_EQ(channel.status_sequence, before + 70);
  ASSERT_EQ(channel.statuses.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(channel.statuses[i].sequence, before + 7 + i);
    EXPECT_EQ(channel.statuses[i].line, "<Idle|MPos:" + std::to_string(i + 7) + ",0,0>");
  }
  EXPECT_EQ(channel.last_status, "<Idle|MPos:70,0,0>");
  EXPECT_EQ(channel.last_status_time, rig.clock.now());
  EXPECT_FALSE(channel.interrupted);

  // A job start resets the channel and the sequence.
  rig.controller.EndCheckpoint();
  EXPECT_EQ(rig.controller.GetCheckpointChannel().statuses.size(), 64u);  // still readable
  rig.StartJob({"G1 X1"});
  const CheckpointChannel reset = rig.controller.GetCheckpointChannel();
  EXPECT_EQ(reset.status_sequence, 0u);
  EXPECT_TRUE(reset.statuses.empty());
  EXPECT_TRUE(reset.last_status.empty());
}

TEST(CheckpointChannel, LinesThatInterruptTheCapture) {
  struct Case {
    std::string line;
    bool interrupts;
  } cases[] = {
      {"<Alarm|MPos:0,0,0>", true},       {"<Hold:1|MPos:0,0,0>", true}, {"<Door:0|MPos:0,0,0>", true},
      {"<Check|MPos:0,0,0>", true},       {"<Sleep|MPos:0,0,0>", true},  {"ALARM:3", true},
      {"Grbl 1.1h ['$' for help]", true}, {"GRBL 1.1f", true},           {"<Run|MPos:0,0,0>", false},
      {"<Jog|MPos:0,0,0>", false},        {"[MSG:Grbl ready]", false},   {"[MSG:Check Door]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ControllerRig r;
    r.ConnectIdle();
    ASSERT_TRUE(r.controller.BeginCheckpoint(false));
    r.Feed(c.line + "\n");
    r.Feed(kIdle);
    EXPECT_EQ(r.controller.GetCheckpointChannel().interrupted, c.interrupts);
  }
  // A lost link interrupts and the channel stays active until it is ended.
  ControllerRig r;
  r.ConnectIdle();
  ASSERT_TRUE(r.controller.BeginCheckpoint(false));
  r.controller.Disconnect();
  const CheckpointChannel channel = r.controller.GetCheckpointChannel();
  EXPECT_TRUE(channel.active);
  EXPECT_TRUE(channel.interrupted);
  EXPECT_FALSE(channel.connected);
}

TEST(CheckpointChannel, CommandRepliesAreCaptured) {
  struct Case {
    std::string device;  // what the device sends after the command
    Strings replies;
    bool failed;
  } cases[] = {
      {"[RCP:OK]\n[RCP:WPOS:1.000,2.000,-3.500]\n<Idle|MPos:0,0,0>\nok\n",
       {"[RCP:OK]", "[RCP:WPOS:1.000,2.000,-3.500]", "ok"},
       false},
      {"[RCP:ERR:busy]\nerror:3\n", {"[RCP:ERR:busy]", "error:3"}, true},
      {"ok\n", {"ok"}, false},
      // Only-logged lines never join the replies.
      {"[MSG:'$H'|'$X' to unlock]\nOK\nok\n", {"OK", "ok"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    ControllerRig r;
    r.ConnectIdle();
    ASSERT_TRUE(r.controller.BeginCheckpoint(false));
    ASSERT_TRUE(r.controller.SendCheckpointCommand("$RCP=SAVE"));
    EXPECT_EQ(r.TakeWrites(), Strings{"$RCP=SAVE\n"});
    EXPECT_EQ(r.controller.GetRxBufferFill(), 10);
    EXPECT_EQ(r.LastLog(), ">> $RCP=SAVE");
    EXPECT_FALSE(r.controller.SendCheckpointCommand("$RCP*"));  // one at a time
    CheckpointChannel channel = r.controller.GetCheckpointChannel();
    EXPECT_FALSE(channel.command_finished);
    EXPECT_FALSE(channel.nothing_in_flight);
    r.Feed(c.device);
    channel = r.controller.GetCheckpointChannel();
    EXPECT_TRUE(channel.command_finished);
    EXPECT_EQ(channel.command_failed, c.failed);
    EXPECT_EQ(channel.replies, c.replies);
    EXPECT_TRUE(channel.nothing_in_flight);
    EXPECT_EQ(r.controller.GetRxBufferFill(), 0);
    // The next command clears the capture.
    ASSERT_TRUE(r.controller.SendCheckpointCommand("$RCP*"));
    channel = r.controller.GetCheckpointChannel();
    EXPECT_FALSE(channel.command_finished);
    EXPECT_TRUE(channel.replies.empty());
  }
}

TEST(CheckpointChannel, CommandLinesThatAreRefused) {
  const std::string longest(126, 'G');
  struct Case {
    std::string line;
    bool sent;
  } cases[] = {
      {"", false},         {std::string(127, 'G'), false},
      {longest, true},     {"$RCP\n", false},
      {"$RCP\nG0", false}, {"$RCP\r", false},
      {"$RCP?", false},    {"$RCP!", false},
      {"$RCP~", false},    {"$RCP\x18", false},
      {"$RCP\xA0", false}, {"$RCP\x01", false},
      {"$RCP=SAVE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    ControllerRig r;
    r.ConnectIdle();
    ASSERT_TRUE(r.controller.BeginCheckpoint(false));
    EXPECT_EQ(r.controller.SendCheckpointCommand(c.line), c.sent);
    EXPECT_EQ(r.port->Written(), c.sent ? c.line + "\n" : "");
  }
  // Not without an active channel, nor with a line in flight.
  ControllerRig r;
  r.ConnectIdle();
  EXPECT_FALSE(r.controller.SendCheckpointCommand("$RCP*"));
  r.StartJob(TwentyMoves());
  r.Step();
  ASSERT_TRUE(r.controller.BeginCheckpoint(true));
  r.TakeWrites();
  EXPECT_FALSE(r.controller.SendCheckpointCommand("$RCP*"));
  EXPECT_TRUE(r.port->Written().empty());
}

// A failed or short write may leave part of the line in the firmware's
// buffer: the link counts as lost, the channel as interrupted.
TEST(CheckpointChannel, FailedCommandWriteEndsInTheSerialFailure) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSerialPort&)> fault;
    std::string reason;
  } cases[] = {
      {"short write", [](ScriptedSerialPort& p) { p.LimitNextWrite(4); }, "Incomplete command serial write"},
      {"throwing write",
       [](ScriptedSerialPort& p) {
         p.FailNext(ScriptedSerialPort::Operation::kWrite,
                    [] { throw serial::IOException("Input/output error"); });
       },
       "Input/output error"},
      {"unknown exception",
       [](ScriptedSerialPort& p) { p.FailNext(ScriptedSerialPort::Operation::kWrite, [] { throw 42; }); },
       "unknown serial write error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig r;
    r.ConnectIdle();
    ASSERT_TRUE(r.controller.BeginCheckpoint(false));
    c.fault(*r.port);
    EXPECT_FALSE(r.controller.SendCheckpointCommand("$RCP=SAVE"));
    EXPECT_FALSE(r.controller.IsConnected());
    EXPECT_EQ(r.LastLog(), "<< Serial connection lost: " + c.reason);
    const CheckpointChannel channel = r.controller.GetCheckpointChannel();
    EXPECT_TRUE(channel.active);
    EXPECT_TRUE(channel.interrupted);
    EXPECT_FALSE(channel.connected);
    EXPECT_TRUE(channel.nothing_in_flight);
    EXPECT_EQ(r.controller.GetRxBufferFill(), 0);
  }
}

}  // namespace
