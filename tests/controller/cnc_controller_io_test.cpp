#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <thread>

#include "controller/i18n.h"
#include "controller_fixture.h"

namespace {

using plintera::testing::ControllerRig;
using plintera::testing::ScriptedSerialPort;
using Strings = std::vector<std::string>;

// "G1 X", a digit and a comment that fills the line: the window counts every
// byte, GRBL 1.1's line buffer only the five it keeps. The feed is added
// when sent.
std::string Line(std::size_t length_with_feed, char fill = '1') {
  const std::string head = "G1 X" + std::string(1, fill) + " (";
  return head + std::string(length_with_feed - head.size() - 2, fill) + ")";
}

// --- connection ---------------------------------------------------------------

TEST(CncControllerConnect, WakesTheFirmwareAndCountsNothing) {
  ControllerRig rig;
  ASSERT_TRUE(rig.controller.Connect("/dev/ttyUSB0", 115200));
  EXPECT_EQ(rig.TakeWrites(), Strings{"\r\n\r\n"});
  EXPECT_TRUE(rig.controller.IsConnected());
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
  const GrblState state = rig.controller.GetState();
  EXPECT_EQ(state.status, "Connecting");
  EXPECT_EQ(state.feed_override, 100);
  EXPECT_EQ(state.rapid_override, 100);
  EXPECT_EQ(state.spindle_override, 100);
  EXPECT_EQ(rig.port->getPort(), "/dev/ttyUSB0");
  EXPECT_EQ(rig.port->getBaudrate(), 115200u);
  const serial::Timeout t = rig.port->LastTimeout();
  EXPECT_EQ(t.inter_byte_timeout, 0xFFFFFFFFu);
  EXPECT_EQ(t.read_timeout_constant, 50u);
  EXPECT_EQ(t.read_timeout_multiplier, 0u);
  EXPECT_EQ(t.write_timeout_constant, 50u);
  EXPECT_EQ(t.write_timeout_multiplier, 0u);
  EXPECT_TRUE(rig.controller.GetLogEntries().empty());
}

TEST(CncControllerConnect, ReconnectResetsJobButKeepsTheProgram) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G1 X1", "G1 X2"});
  rig.Step();
  ASSERT_EQ(rig.controller.GetRxBufferFill(), 12);
  rig.QueueMotion("$J=G91 X1 F100\n");
  ASSERT_TRUE(rig.controller.Connect("/dev/ttyUSB1", 9600));
  EXPECT_EQ(rig.port->CloseCount(), 1);
  EXPECT_EQ(rig.port->OpenCount(), 2);
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
  EXPECT_FALSE(rig.s().job_running);
  EXPECT_TRUE(rig.s().motion_queue.empty());
  EXPECT_TRUE(rig.s().sent_commands.empty());
  EXPECT_EQ(rig.controller.GetQueue().size(), 2u);
  EXPECT_EQ(rig.controller.GetState().status, "Connecting");
}

TEST(CncControllerConnect, FailingOpenLogsLossThenFailure) {
  ControllerRig rig;
  rig.port->FailNext(ScriptedSerialPort::Operation::kOpen,
                     [] { throw serial::IOException("No such file or directory"); });
  EXPECT_FALSE(rig.controller.Connect("/dev/ttyUSB9", 115200));
  EXPECT_FALSE(rig.controller.IsConnected());
  EXPECT_TRUE(rig.s().stream_error);
  EXPECT_EQ(rig.Log(), (Strings{"<< Serial connection lost: No such file or directory",
                                "<< Connection failed: No such file or directory"}));

  // An open that throws nothing but leaves the port closed: false, no entry.
  rig.port->SetOpenLeavesClosed(true);
  EXPECT_FALSE(rig.controller.Connect("/dev/ttyUSB9", 115200));
  EXPECT_EQ(rig.Log().size(), 2u);
}

TEST(CncControllerConnect, ShortWakeWriteFailsTheConnect) {
  ControllerRig rig;
  rig.port->LimitNextWrite(2);
  EXPECT_FALSE(rig.controller.Connect("/dev/ttyUSB0", 115200));
  EXPECT_FALSE(rig.controller.IsConnected());
  EXPECT_EQ(rig.Log(), (Strings{"<< Serial connection lost: Incomplete command serial write",
                                "<< Connection failed: Incomplete command serial write"}));
}

TEST(CncControllerConnect, DisconnectFailsAProbeAndIdlesAFrame) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.s().probe.state = 1;
  rig.s().probe_pending = 3;
  rig.s().frame_state = 1;
  rig.s().frame_pending = 2;
  rig.s().config.state = 1;
  rig.controller.Disconnect();
  EXPECT_FALSE(rig.controller.IsConnected());
  EXPECT_EQ(rig.controller.GetState().status, "Disconnected");
  EXPECT_EQ(rig.s().probe.state, 3);
  EXPECT_EQ(rig.s().probe.message, "Disconnected while Z probing.");
  EXPECT_EQ(rig.s().probe_pending, 0);
  EXPECT_EQ(rig.s().frame_state, 0);
  EXPECT_EQ(rig.s().config.state, 3);
  EXPECT_EQ(rig.s().config.message, "Device disconnected while reading configuration.");
  EXPECT_EQ(rig.s().capabilities.version_major, -1);
  EXPECT_TRUE(rig.controller.GetLogEntries().empty());
  rig.controller.Disconnect();  // closed port: still no throw, no entry
  EXPECT_TRUE(rig.controller.GetLogEntries().empty());
}

TEST(CncControllerConnect, IsConnectedAnswersWhileTheMutexIsHeld) {
  ControllerRig rig;
  rig.Connect();
  std::lock_guard<std::mutex> held(rig.s().state_mutex);
  bool answer = false;
  std::thread reader([&] { answer = rig.controller.IsConnected(); });
  reader.join();
  EXPECT_TRUE(answer);
}

// --- status poll and detailed logging -------------------------------------------

TEST(CncControllerIo, PollsStatusAfterMoreThan200Milliseconds) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.clock.Advance(std::chrono::milliseconds(200));
  rig.Step();
  EXPECT_TRUE(rig.TakeWrites().empty());
  rig.clock.Advance(std::chrono::milliseconds(1));
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), Strings{"?"});
  rig.Step();
  EXPECT_TRUE(rig.TakeWrites().empty());
  rig.port->Feed("<Idle|MPos:0,0,0>\n");
  rig.Step();
  EXPECT_TRUE(rig.Log().empty());  // "?" and reports are logged only in detail

  rig.controller.SetDetailedLoggingEnabled(true);
  rig.clock.Advance(std::chrono::milliseconds(201));
  rig.port->Feed("<Idle|MPos:0,0,0>\n");
  rig.Step();
  EXPECT_EQ(rig.Log(), (Strings{">> ?", "<< <Idle|MPos:0,0,0>"}));
}

// A request GRBL lost (a garbled byte, a restart it never told) is asked
// again a poll's time later, whatever else GRBL keeps sending meanwhile; a
// report only half received is waited for.
TEST(CncControllerIo, ALostStatusRequestIsAskedAgainWhileOtherLinesCome) {
  for (const bool partial_report : {false, true}) {
    SCOPED_TRACE(partial_report ? "a report half received" : "other lines only");
    ControllerRig rig;
    rig.ConnectIdle();
    rig.Ask();
    EXPECT_EQ(rig.TakeWrites(), Strings{"?"});
    if (partial_report) rig.Feed("<Idle|MPos:0.000,");
    std::size_t asked = 0;
    for (int step = 0; step < 3; ++step) {
      rig.clock.Advance(std::chrono::milliseconds(100));
      rig.Feed(partial_report ? "0.000" : "[MSG:Caution: Unlocked]\n");
      for (const auto& write : rig.TakeWrites()) asked += write == "?" ? 1 : 0;
    }
    EXPECT_EQ(asked, partial_report ? 0u : 1u);
  }
}

// The bound of the I/O thread's wait on the port: at rest (nothing queued,
// written or running) the next status poll, since every other reason for a
// step wakes it; while anything is under way at most the connected period, so
// that the time-outs tested in a step stay precise.
TEST(CncControllerIo, WaitsForThePollAtRestAndForTheConnectedPeriodWhileWorkIsUnderWay) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> setup;
    milliseconds bound;
  };
  const Case cases[] = {
      {"at rest, right after the poll", [](ControllerRig&) {}, milliseconds(201)},
      {"at rest, 150 ms later", [](ControllerRig& r) { r.clock.Advance(milliseconds(150)); },
       milliseconds(51)},
      {"at rest, the poll due", [](ControllerRig& r) { r.clock.Advance(milliseconds(300)); },
       milliseconds(0)},
      {"a line awaiting its reply",
       [](ControllerRig& r) {
         r.QueueBlocking("$#\n");
         r.Step();
       },
       milliseconds(5)},
      {"a jog queued", [](ControllerRig& r) { r.QueueMotion("$J=G91X1F100\n"); }, milliseconds(5)},
      {"a job whose lines are all answered, finishing",
       [](ControllerRig& r) {
         r.StartJob({"G1 X1"});
         r.Step();
         r.Feed("ok\n");
       },
       milliseconds(5)},
      {"the wake-up not yet answered", [](ControllerRig& r) { r.s().wake_replies = 2; }, milliseconds(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.ConnectIdle();
    c.setup(rig);
    rig.port->wake();  // the wait returns at once; its time-out is what is looked at
    rig.s().WaitForPort();
    EXPECT_EQ(rig.port->LastWaitTimeOut(), c.bound);
  }
}

TEST(CncControllerIo, ElapsedTimeFollowsTheRunningJob) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G4 P10"});
  rig.clock.Advance(std::chrono::milliseconds(1500));
  rig.Step();
  EXPECT_DOUBLE_EQ(rig.controller.GetElapsedSeconds(), 1.5);
}

// --- reading and dispatch ---------------------------------------------------------

TEST(CncControllerIo, LineEndingsAndEmptyLines) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.QueueMotion("G0 X1\n");
  rig.QueueMotion("G0 X2\n");
  rig.Step();
  ASSERT_EQ(rig.controller.GetRxBufferFill(), 12);
  rig.port->Feed("\r\n\n");
  rig.Step();
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 12);
  rig.port->Feed("o");
  rig.Step();
  rig.port->Feed("k\r\nok\n");
  rig.Step();
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
  EXPECT_EQ(rig.Log(), (Strings{">> G0 X1", ">> G0 X2", "<< ok", "<< ok"}));
}

TEST(CncControllerIo, MessagesBeforeOkBecomeTheResponse) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.QueueBlocking("$G\n");
  rig.Step();
  rig.Feed(
      "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\n[MSG:Caution: Unlocked]\n[MSG:'$H'|'$X' to unlock]\nok\n");
  EXPECT_EQ(rig.Log(),
            (Strings{">> $G", "<< [MSG:'$H'|'$X' to unlock]",
                     "<< [GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\n[MSG:Caution: Unlocked]\nok"}));
  // With nothing in flight the same lines are logged at once.
  rig.Feed("[GC:G0]\n$0=10\n");
  const auto log = rig.Log();
  EXPECT_EQ(Strings(log.end() - 2, log.end()), (Strings{"<< [GC:G0]", "<< $0=10"}));
}

TEST(CncControllerIo, ResponseWithoutCommandAndUnderflow) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.Feed("ok\n");
  EXPECT_EQ(rig.Log(), (Strings{"<< ok", "<< Protocol warning: response without pending command: ok"}));

  rig.QueueMotion("G0 X1\n");
  rig.Step();
  rig.s().rx_in_flight = 2;  // counts out of step
  rig.Feed("error:20\n");
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
  EXPECT_EQ(rig.LastLog(), "<< Protocol warning: RX byte counter underflow, reset to 0.");
}

TEST(CncControllerIo, TheWakeUpRepliesAndBytesLeftBeforeTheConnection) {
  ControllerRig rig;
  rig.port->Feed("[MSG:left by an earlier session]\nerror:9\n");
  rig.Connect();
  // GRBL answers each empty line of the wake-up. Those answers are to the
  // driver's own bytes: they never reach the log, where they would read as
  // replies. A fifth "ok" answers nothing.
  rig.Feed("ok\nok\nok\nok\n");
  EXPECT_EQ(rig.Log(), Strings{});
  rig.Feed("ok\n");
  EXPECT_EQ(rig.Log(), (Strings{"<< ok", "<< Protocol warning: response without pending command: ok"}));
}

// A reset empties the firmware's buffer, but a reply already on its way
// crosses the reset byte. Until the banner, a reply with no line waiting
// answers a line the reset dropped: it is neither a reply nor a warning.
TEST(CncControllerIo, RepliesCrossingAResetAreTheDroppedLines) {
  for (const std::string crossing : {"ok", "error:9"}) {
    SCOPED_TRACE(crossing);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.QueueMotion("G0 X1\n");
    rig.Step();
    rig.controller.SoftReset();
    const auto before = rig.Log().size();
    rig.Feed(crossing + "\n\r\nGrbl 1.1h ['$' for help]\n");
    const auto log = rig.Log();
    EXPECT_EQ(Strings(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
              Strings{"<< Grbl 1.1h ['$' for help]"});
    // After the banner a stray reply is reported as before.
    rig.Feed("ok\n");
    EXPECT_EQ(rig.LastLog(), "<< Protocol warning: response without pending command: ok");
  }
}

// GRBL answers a status request in real time, so the first report can come
// before the last answers to the wake-up, and the firmware information
// request goes out in between: those answers are still the wake-up's, and
// the request keeps waiting for its own.
TEST(CncControllerIo, WakeUpAnswersAfterTheFirstReportAreStillTheWakeUps) {
  ControllerRig rig;
  rig.Connect();
  rig.Feed("ok\nok\n<Idle|MPos:0.000,0.000,0.000|FS:0,0>\n");
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), Strings{"$I\n"});
  rig.Feed("ok\nok\n");
  rig.Feed("[VER:1.1h.20190825:]\n[OPT:V,15,128]\n");
  EXPECT_EQ(rig.s().sent_commands.size(), 1u);
  rig.Feed("ok\n");
  EXPECT_EQ(rig.s().sent_commands.size(), 1u);  // the units read went next
  EXPECT_TRUE(rig.controller.GetGrblCapabilities().options_known);
  rig.Feed("$13=0\nok\n");
  EXPECT_EQ(rig.s().sent_commands.size(), 1u);  // the start-up lines' read went next
  rig.Feed("$N0=\n$N1=\nok\n");
  EXPECT_TRUE(rig.s().sent_commands.empty());
  // Only the requests and their own replies are in the log.
  EXPECT_EQ(rig.Log(), (Strings{">> $I", "<< [VER:1.1h.20190825:]\n[OPT:V,15,128]\nok", ">> $$",
                                "<< $13=0\nok", ">> $N", "<< $N0=\n$N1=\nok"}));
  // Once all have come, a stray "ok" is reported as before.
  rig.Feed("ok\n");
  EXPECT_EQ(rig.LastLog(), "<< Protocol warning: response without pending command: ok");
}

TEST(CncControllerIo, OverLongLinesAreDroppedWithAnEntry) {
  ControllerRig rig;
  rig.ConnectIdle();
  const std::string warning = "<< Protocol warning: received line longer than 4096 bytes dropped.";
  // An unfinished line that outgrows the bound is dropped with its tail.
  rig.Feed(std::string(3000, 'x'));
  rig.Feed(std::string(3000, 'y'));
  EXPECT_LE(rig.s().received.Buffered(), 4096u);
  EXPECT_EQ(rig.LastLog(), warning);
  rig.Feed(std::string(5000, 'z'));
  rig.Feed("tail\n[MSG:after]\n");
  EXPECT_EQ(rig.Log(), (Strings{warning, "<< [MSG:after]"}));
  EXPECT_EQ(rig.s().received.Buffered(), 0u);
  // A complete over-long line in one chunk is dropped the same way.
  rig.Feed(std::string(5000, 'w') + "\n[MSG:next]\n");
  const auto log = rig.Log();
  EXPECT_EQ(Strings(log.end() - 2, log.end()), (Strings{warning, "<< [MSG:next]"}));
}

TEST(CncControllerIo, PartialTextOfAnEarlierGenerationIsDiscarded) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.Feed("[MSG:be");
  rig.controller.Connect("/dev/ttyUSB0", 115200);
  rig.Feed("fore]\n");
  EXPECT_EQ(rig.LastLog(), "<< fore]");
}

// --- streaming and the receive window ------------------------------------------

TEST(CncControllerStreaming, ProgramLinesFillTheWindow) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({Line(40), Line(40, '2'), Line(50)});
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), (Strings{Line(40) + "\n", Line(40, '2') + "\n"}));
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 80);
  rig.Step();
  EXPECT_TRUE(rig.TakeWrites().empty());
  rig.Feed("ok\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{Line(50) + "\n"});
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 90);
  EXPECT_EQ(rig.controller.GetSentLines(), 3);
  EXPECT_EQ(rig.controller.GetProcessedLines(), 1);
  const auto queue = rig.controller.GetQueue();
  EXPECT_EQ(queue[0].status, "Processed");
  EXPECT_EQ(queue[0].response, "ok");
  EXPECT_EQ(queue[1].status, "Sent");
  const auto log = rig.controller.GetLogEntries();
  EXPECT_EQ(log[0].text.substr(11), ">> " + Line(40));
  EXPECT_EQ(log[0].line, 0);
  EXPECT_EQ(log[2].text.substr(11), "<< ok");
  EXPECT_EQ(log[2].line, 0);
}

TEST(CncControllerStreaming, FullWindowLineGoesOnlyWhenNothingIsInFlight) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G0 X1", Line(127)});
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), Strings{"G0 X1\n"});
  rig.Feed("ok\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{Line(127) + "\n"});
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 127);
}

TEST(CncControllerStreaming, WindowNeverExceededOverARandomProgram) {
  ControllerRig rig;
  rig.ConnectIdle();
  std::mt19937 random(20240607);
  std::uniform_int_distribution<int> length(1, 126);
  Strings program;
  for (int i = 0; i < 2000; ++i) {
    const int n = length(random);
    // Long lines are mostly comment, which GRBL 1.1's line buffer does not keep.
    program.push_back(n < 9 ? std::string(static_cast<std::size_t>(n), 'M')
                            : "G1 X7 (" + std::string(n - 8, '7') + ")");
  }
  // Replace lines that the policy would single-step; they are tested apart.
  for (auto& line : program) {
    if (CncStreamingPolicy::RequiresSingleStep(line) || CncStreamingPolicy::IsProgramEndCommand(line))
      line = "G0";
  }
  rig.StartJob(program);

  // The device: bytes of written, unanswered lines; answered in random bursts.
  std::deque<std::size_t> device;
  std::size_t in_device = 0;
  std::size_t lines_written = 0;
  std::uniform_int_distribution<int> answers(0, 4);
  for (int step = 0; step < 20000 && lines_written < program.size(); ++step) {
    rig.Step();
    for (const auto& w : rig.TakeWrites()) {
      ASSERT_EQ(w, program[lines_written] + "\n");
      ++lines_written;
      device.push_back(w.size());
      in_device += w.size();
      ASSERT_LE(in_device, 127u) << "character-counting violation at line " << lines_written;
    }
    ASSERT_EQ(static_cast<std::size_t>(rig.controller.GetRxBufferFill()), in_device);
    std::string reply;
    for (int n = answers(random); n > 0 && !device.empty(); --n) {
      in_device -= device.front();
      device.pop_front();
      reply += "ok\n";
    }
    rig.port->Feed(reply);
  }
  EXPECT_EQ(lines_written, program.size());
}

TEST(CncControllerStreaming, SingleStepLinesGoAlone) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G0 X1", "G10 L20 P0 Z0", "G0 X2", "G0 X3"});
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), Strings{"G0 X1\n"});
  rig.Feed("ok\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"G10 L20 P0 Z0\n"});
  rig.Step();
  EXPECT_TRUE(rig.TakeWrites().empty());
  rig.Feed("ok\n");
  EXPECT_EQ(rig.TakeWrites(), (Strings{"G0 X2\n", "G0 X3\n"}));
}

TEST(CncControllerStreaming, BlockingLinesGoAloneAndFirst) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.QueueMotion("G0 X1\n");
  rig.Step();
  rig.TakeWrites();
  rig.QueueBlocking("$H\n");
  rig.QueueBlocking("G4 P0\n");
  rig.QueueMotion("G0 X2\n");
  rig.Step();
  EXPECT_TRUE(rig.TakeWrites().empty());  // waits for an empty FIFO
  rig.Feed("ok\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"$H\n"});  // one blocking line per step
  rig.Step();
  EXPECT_TRUE(rig.TakeWrites().empty());  // nothing while it is the oldest
  rig.Feed("ok\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"G4 P0\n"});
  rig.Feed("ok\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"G0 X2\n"});
  EXPECT_EQ(rig.Log(), (Strings{">> G0 X1", "<< ok", ">> $H", "<< ok", ">> G4 P0", "<< ok", ">> G0 X2"}));
}

TEST(CncControllerStreaming, BlockingLinesWaitForTheJob) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G0 X1"});
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), Strings{"G0 X1\n"});
  rig.QueueBlocking("$G\n");
  rig.Feed("ok\n");
  EXPECT_TRUE(rig.TakeWrites().empty());  // job_running: blocking lines wait
}

TEST(CncControllerStreaming, QueueRefusesLinesThatCarryRealtimeBytes) {
  ControllerRig rig;
  rig.ConnectIdle();
  std::lock_guard<std::mutex> lock(rig.s().state_mutex);
  EXPECT_FALSE(rig.s().QueueBlockingCommandLocked("G1 X1?\n"));
  EXPECT_FALSE(rig.s().QueueBlockingCommandLocked("$X\x18\n"));
  EXPECT_FALSE(rig.s().QueueBlockingCommandLocked("G0 X1\nG0 X2\n"));
  EXPECT_TRUE(rig.s().blocking_queue.empty());
  EXPECT_TRUE(rig.s().QueueBlockingCommandLocked("G0 X1\n"));
}

TEST(CncControllerStreaming, ProgramEndStopsSendingAndTheJobCompletes) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G0 X1", "M30", "G0 X9"});
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), (Strings{"G0 X1\n", "M30\n"}));
  rig.Feed("ok\nok\n");
  EXPECT_TRUE(rig.TakeWrites().empty());
  EXPECT_TRUE(rig.s().job_finishing);
  EXPECT_FALSE(rig.s().job_completed);
  rig.clock.Advance(std::chrono::milliseconds(2500));
  rig.Feed("<Idle|MPos:0,0,0>\n");
  EXPECT_TRUE(rig.s().job_completed);
  EXPECT_FALSE(rig.s().job_running);
  EXPECT_DOUBLE_EQ(rig.s().completion_seconds, 2.5);
}

// --- errors, alarms and resets ------------------------------------------------------

TEST(CncControllerReplies, ErrorOnAProgramLineHaltsWithFeedHold) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G0 X1", "G1 X1 F0", "G0 X3"});
  rig.Step();
  rig.TakeWrites();
  rig.Feed("ok\nerror:22\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"!"});
  EXPECT_FALSE(rig.s().job_running);
  EXPECT_FALSE(rig.s().job_paused);
  EXPECT_TRUE(rig.s().stream_error);
  const auto queue = rig.controller.GetQueue();
  EXPECT_EQ(queue[1].status, "Error");
  EXPECT_EQ(queue[1].response, "error:22");
  EXPECT_EQ(rig.controller.GetProcessedLines(), 2);
  const auto log = rig.Log();
  EXPECT_EQ(Strings(log.end() - 3, log.end()),
            (Strings{"<< error:22", ">> !",
                     "<< Stream stopped on GRBL error at queued line 2: error:22 [G1 X1 F0]"}));
}

TEST(CncControllerReplies, ErrorOnABlockingLineEmptiesTheBlockingQueue) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.s().probe.state = 1;
  rig.s().probe_pending = 2;
  rig.QueueBlocking("G38.2 Z-30.000 F100\n");
  rig.QueueBlocking("G0 Z1\n");
  rig.Step();
  rig.Feed("error:9\n");
  EXPECT_TRUE(rig.s().blocking_queue.empty());
  EXPECT_EQ(rig.s().probe.state, 3);
  EXPECT_EQ(rig.s().probe.message, "GRBL rejected a Z probe command: error:9");
  EXPECT_EQ(rig.LastLog(), "<< Blocking command failed: error:9");
}

TEST(CncControllerReplies, ProbeCompletesAfterItsLinesAndIdle) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.s().probe.state = 1;
  rig.s().probe_pending = 2;
  rig.QueueBlocking("G38.2 Z-30.000 F100\n");
  rig.QueueBlocking("G0 Z5\n");
  rig.Step();
  rig.Feed("[PRB:0.000,0.000,-12.000:1]\nok\n");
  rig.Feed("ok\n");
  EXPECT_TRUE(rig.s().probe_all_acknowledged);
  rig.Feed("<Idle|MPos:0,0,0>\n");
  EXPECT_EQ(rig.s().probe.state, 2);
  EXPECT_EQ(rig.s().probe.message, "Z probing completed.");
  EXPECT_TRUE(rig.s().probe_completed);
}

// GRBL answers a status request it took while a line was planned with the
// state before the line runs, before or after the line's "ok", and starts
// the line right after that "ok": only a report that answers a request
// written after the reply to the last line that may move the machine or
// switch an output on, received with nothing else in flight, shows what
// that line did.
TEST(CncControllerReplies, OnlyAReportAfterTheReplyShowsWhatALineDid) {
  struct Case {
    const char* line;
    bool motion_queue;
    bool acts;
  } cases[] = {
      {"$J=G91 X50 F300\n", true, true}, {"G1 X50 F300\n", false, true},
      {"M3 S800\n", false, true},        {"$G\n", false, false},
      {"G90\n", false, false},
  };
  const std::string idle = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ControllerRig rig;
    rig.ConnectIdle();
    if (c.motion_queue) {
      rig.QueueMotion(c.line);
    } else {
      rig.QueueBlocking(c.line);
    }
    EXPECT_EQ(rig.controller.LastReportPrecedesAction(), c.acts);  // queued
    rig.Step();
    ASSERT_EQ(rig.controller.GetRxBufferFill(), static_cast<int>(std::string(c.line).size()));
    rig.Ask();
    rig.Feed(idle);  // taken before the line ran
    EXPECT_EQ(rig.controller.LastReportPrecedesAction(), c.acts);
    rig.Ask();  // written before the reply came, answered after it
    rig.Feed("ok\n");
    EXPECT_EQ(rig.controller.LastReportPrecedesAction(), c.acts);
    rig.Feed(idle);
    EXPECT_EQ(rig.controller.LastReportPrecedesAction(), c.acts);
    rig.Ask();
    rig.Feed(idle);
    EXPECT_FALSE(rig.controller.LastReportPrecedesAction());
  }

  // A report that comes while a later line is still in flight may have been
  // taken before that line, with the moves planned but not started.
  ControllerRig rig;
  rig.ConnectIdle();
  rig.QueueMotion("G0 X10\n");
  rig.QueueMotion("G90\n");
  rig.Step();
  rig.Feed("ok\n");
  rig.Ask();
  rig.Feed(idle);
  EXPECT_TRUE(rig.controller.LastReportPrecedesAction());
  rig.Feed("ok\n");
  EXPECT_TRUE(rig.controller.LastReportPrecedesAction());
  rig.Ask();
  rig.Feed(idle);
  EXPECT_FALSE(rig.controller.LastReportPrecedesAction());
  // The reset stops whatever the lines set going.
  rig.QueueMotion("G0 X20\n");
  rig.Step();
  rig.Feed("ok\n");
  ASSERT_TRUE(rig.controller.LastReportPrecedesAction());
  rig.controller.SoftReset();
  EXPECT_FALSE(rig.controller.LastReportPrecedesAction());
}

// Reports answer the status requests in the order written, whoever wrote
// them, and GRBL answers the requests that reach it between two of its
// passes with one report: one request goes out at a time, and an ask made
// while it is in flight goes out when its report comes, so that report
// answers what was written before it. A restart drops the request in
// flight; a report left over from before it proves nothing. A cycle start or a safety door byte is shown
// only by a report asked for after the request written right behind it
// (GRBL serves that request first in the same pass).
TEST(CncControllerReplies, ReportsAnswerTheRequestsInTheOrderWritten) {
  const std::string idle = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\n";
  {
    SCOPED_TRACE("two asks before the reply");
    ControllerRig rig;
    rig.ConnectIdle();
    rig.QueueMotion("G1 X50 F300\n");
    rig.Step();
    rig.Ask();
    rig.TakeWrites();
    rig.Ask();  // goes out once the first is answered
    EXPECT_TRUE(rig.TakeWrites().empty());
    rig.Feed("ok\n");
    rig.Feed(idle);  // the first request's, written before the reply
    EXPECT_TRUE(rig.controller.LastReportPrecedesAction());
    EXPECT_EQ(rig.TakeWrites(), Strings{"?"});
    rig.Ask();
    rig.Feed(idle);  // the second request's, written after the reply
    EXPECT_FALSE(rig.controller.LastReportPrecedesAction());
  }
  {
    SCOPED_TRACE("a report asked for before a restart");
    ControllerRig rig;
    rig.ConnectIdle();
    rig.Ask();
    rig.Feed("\r\nGrbl 1.1h ['$' for help]\n");
    rig.Feed(idle);
    rig.QueueMotion("G1 X50 F300\n");
    rig.Step();
    rig.Feed("ok\n");
    rig.Feed(idle);  // the request from before the restart
    EXPECT_TRUE(rig.controller.LastReportPrecedesAction());
    rig.Ask();
    rig.Feed(idle);
    EXPECT_FALSE(rig.controller.LastReportPrecedesAction());
  }
  // Requests whose answers a restart or a closed port swallowed: counting
  // goes on from the requests written since, or a later report would be
  // taken for the answer to an older request and never prove rest.
  for (const bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "requests lost with the port" : "requests lost in a restart");
    ControllerRig rig;
    rig.ConnectIdle();
    rig.Ask();
    rig.Ask();
    rig.Ask();
    rig.Feed(idle);
    if (reconnect) {
      rig.controller.Disconnect();
      rig.ConnectIdle();
    } else {
      rig.Feed("\r\nGrbl 1.1h ['$' for help]\n");
      rig.Feed(idle);
    }
    rig.Ask();
    rig.QueueMotion("G1 X50 F300\n");
    rig.Step();
    // Asked before the line: served before its reply, with the state
    // before the line.
    rig.Feed(idle);
    rig.Feed("ok\n");
    EXPECT_TRUE(rig.controller.LastReportPrecedesAction());
    rig.Ask();
    rig.Feed(idle);
    EXPECT_FALSE(rig.controller.LastReportPrecedesAction());
  }
  for (const unsigned char byte : {static_cast<unsigned char>('~'), static_cast<unsigned char>(0x84)}) {
    SCOPED_TRACE(byte == '~' ? "cycle start" : "safety door");
    ControllerRig rig;
    rig.ConnectIdle();
    rig.controller.SendRealtimeCmd(byte);
    EXPECT_TRUE(rig.controller.LastReportPrecedesAction());
    rig.Ask();
    rig.Feed(idle);
    EXPECT_TRUE(rig.controller.LastReportPrecedesAction());
    rig.Ask();
    rig.Feed(idle);
    EXPECT_FALSE(rig.controller.LastReportPrecedesAction());
  }
}

// GRBL answers status requests in the order written, one report for all
// it read in one pass, and serves that report before a feed hold read in
// the same pass. A request asked again after GRBL fell silent leaves the
// one before it owed: a report that comes then is taken for the oldest
// request still owed, so a report served before the page's hold is never
// counted as asked after it, however GRBL splits its reports. An ask made
// while a request is owed goes out with the next request, which may still
// be served before a hold written in between.
TEST(CncControllerReplies, AReportIsTakenForTheOldestRequestStillOwed) {
  using namespace std::chrono_literals;
  const std::string on = "|MPos:0.000,0.000,0.000|FS:0,1000|Ov:100,100,100|A:SF>\n";
  enum class Answers { kOneEach, kOneForAll, kAskedBehindTheHold };
  const struct {
    const char* name;
    Answers answers;
  } cases[] = {
      {"a report for each request", Answers::kOneEach},
      {"one report for every request", Answers::kOneForAll},
      {"an ask made behind the hold", Answers::kAskedBehindTheHold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.Ask();
    rig.Feed("<Idle" + on);
    ASSERT_TRUE(rig.controller.CanSwitchOutputsOff());
    rig.TakeWrites();
    const auto shows_the_hold = [&] {
      EXPECT_EQ(rig.controller.GetState().status.substr(0, 4), "Hold");
      EXPECT_TRUE(rig.controller.LastReportPrecedesStateChange());
      EXPECT_FALSE(rig.controller.CanSwitchOutputsOff());
    };
    if (c.answers == Answers::kAskedBehindTheHold) {
      rig.Ask();
      ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
      rig.Ask();  // owed a report: goes out with the next request
      EXPECT_EQ(rig.TakeWrites(), (Strings{"?", "!"}));
      rig.Feed("<Idle" + on);
      shows_the_hold();
      EXPECT_EQ(rig.TakeWrites(), Strings{"?"});
      rig.Feed("<Idle" + on);  // read in the same pass as the hold
      shows_the_hold();
      continue;
    }
    // GRBL falls silent: the request is asked again a poll's time later,
    // the page holds, and the request is asked again once more a second
    // later.
    rig.Ask();
    rig.clock.Advance(201ms);
    rig.Step();
    ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
    rig.clock.Advance(201ms);
    rig.Step();
    EXPECT_EQ(rig.TakeWrites(), (Strings{"?", "?", "!"}));
    rig.clock.Advance(800ms);
    rig.Step();
    EXPECT_EQ(rig.TakeWrites(), Strings{"?"});
    // GRBL reads them all at once: the first report is the state before
    // the hold, and so is a second one where GRBL serves a pass between.
    rig.Feed("<Idle" + on);
    shows_the_hold();
    rig.Ask();  // the driver's next poll
    if (c.answers == Answers::kOneEach) {
      rig.Feed("<Idle" + on);
      shows_the_hold();
      rig.Feed("<Hold:0" + on);
    } else {
      // No more reports: the requests owed are asked for again, the report
      // taken for the oldest of them.
      rig.clock.Advance(201ms);
      rig.Step();
      rig.Feed("<Hold:0" + on);
    }
    shows_the_hold();
    // The request the poll asked for goes out once none is owed, and shows
    // the hold.
    const Strings writes = rig.TakeWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), "?");
    rig.Feed("<Hold:0" + on);
    if (c.answers == Answers::kOneForAll) {
      // The report GRBL served for two requests was taken for the first:
      // the next one is taken for the request written right behind the
      // hold, and one asked again after it shows the hold.
      shows_the_hold();
      rig.clock.Advance(201ms);
      rig.Step();
      EXPECT_EQ(rig.TakeWrites(), Strings{"?"});
      rig.Feed("<Hold:0" + on);
    }
    EXPECT_FALSE(rig.controller.LastReportPrecedesStateChange());
  }
}

// However long GRBL takes between the reports of the requests it owes (a
// stalled link, a slow host), a report is never taken for a request it may
// not have served yet: only the reply to a line written after a request
// ends it, as GRBL serves every request it has read before it takes a
// complete line.
TEST(CncControllerReplies, ARequestOwedEndsOnlyAtTheReplyToALineWrittenAfterIt) {
  using namespace std::chrono_literals;
  const std::string on = "|MPos:0.000,0.000,0.000|FS:0,1000|Ov:100,100,100|A:SF>\n";
  const auto shows_the_hold = [](ControllerRig& rig) {
    EXPECT_EQ(rig.controller.GetState().status.substr(0, 4), "Hold");
    EXPECT_TRUE(rig.controller.LastReportPrecedesStateChange());
    EXPECT_FALSE(rig.controller.CanSwitchOutputsOff());
  };
  // GRBL falls silent with a request owed: it is asked again.
  const auto asked_again = [&](ControllerRig& rig) {
    rig.ConnectIdle();
    rig.Ask();
    rig.Feed("<Idle" + on);
    rig.Ask();
    rig.clock.Advance(201ms);
    rig.Step();
  };
  {
    SCOPED_TRACE("reports a poll's time apart");
    ControllerRig rig;
    asked_again(rig);
    // The page holds, and the request is asked again once more a second
    // later.
    ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
    rig.clock.Advance(1001ms);
    rig.Step();
    rig.TakeWrites();
    // GRBL serves the three requests one pass at a time, more than a poll's
    // time apart: the last of them read in the same pass as the hold.
    for (int report = 0; report < 3; ++report) {
      SCOPED_TRACE(report);
      rig.Feed("<Idle" + on);
      shows_the_hold(rig);
      rig.clock.Advance(201ms);
      rig.Step();
      shows_the_hold(rig);
    }
    rig.Feed("<Hold:0" + on);
    EXPECT_FALSE(rig.controller.LastReportPrecedesStateChange());
  }
  {
    SCOPED_TRACE("a line's reply ends a request served with another's report");
    ControllerRig rig;
    asked_again(rig);
    rig.Feed("<Idle" + on);  // one report for both requests
    rig.QueueBlocking("G90\n");
    rig.Step();
    rig.TakeWrites();
    // The reply ends the request GRBL served with the report before: the
    // poll's request goes out at once, and every later request is answered
    // by its own report.
    rig.Feed("ok\n");
    EXPECT_EQ(rig.TakeWrites(), Strings{"?"});
    rig.Feed("<Idle" + on);
    ASSERT_TRUE(rig.controller.SendRealtimeCmd('!'));
    rig.Ask();
    EXPECT_EQ(rig.TakeWrites(), (Strings{"!", "?"}));
    rig.Feed("<Idle" + on);  // read in the same pass as the hold
    shows_the_hold(rig);
    rig.Ask();
    EXPECT_EQ(rig.TakeWrites(), Strings{"?"});
    rig.Feed("<Hold:0" + on);
    EXPECT_FALSE(rig.controller.LastReportPrecedesStateChange());
  }
}

// GRBL runs its stored start-up lines after a restart and after a homing
// cycle and tells so (">line:ok"): such a line counts as one the driver
// wrote and had answered at that moment. One that GRBL refused did nothing.
TEST(CncControllerReplies, AStartUpLineTheFirmwareRanCountsAsALine) {
  const std::string idle = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\n";
  ControllerRig rig;
  rig.ConnectIdle();
  rig.Feed(">G0 X5:error:9\n");
  EXPECT_FALSE(rig.controller.LastReportPrecedesAction());
  rig.Feed(">G0 X5 M8:ok\n");
  EXPECT_TRUE(rig.controller.LastReportPrecedesAction());
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
  rig.Ask();
  rig.Feed(idle);
  EXPECT_FALSE(rig.controller.LastReportPrecedesAction());
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());  // the report carries no accessories
}

// A line of the checkpoint channel (a resume's safe height, its entry moves)
// is written through the same path as every other line: it is marked with
// what it may do and switches the outputs like any other.
TEST(CncControllerReplies, ACheckpointLineCountsLikeAnyOtherLine) {
  const std::string idle = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\n";
  ControllerRig rig;
  rig.ConnectIdle();
  ASSERT_TRUE(rig.controller.BeginCheckpoint(false));
  ASSERT_TRUE(rig.controller.SendCheckpointCommand("G0 Z5"));
  EXPECT_TRUE(rig.controller.LastReportPrecedesAction());
  rig.Feed("ok\n");
  EXPECT_TRUE(rig.controller.LastReportPrecedesAction());
  rig.Ask();
  rig.Feed(idle);
  EXPECT_FALSE(rig.controller.LastReportPrecedesAction());
  ASSERT_TRUE(rig.controller.SendCheckpointCommand("M8"));
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
  rig.Feed("ok\n");
  ASSERT_TRUE(rig.controller.SendCheckpointCommand("M9"));
  rig.Feed("ok\n");
  EXPECT_FALSE(rig.controller.OutputsMayBeOn());
}

// The spindle (laser) and the coolant are on when the latest report shows
// them, and from the moment the driver writes the line that switches them on,
// until a line switches them off or the firmware restarts.
TEST(CncControllerReplies, OutputsAreOnByTheLatestReportOrTheDriversOwnLines) {
  ControllerRig rig;
  rig.ConnectIdle();
  EXPECT_FALSE(rig.controller.OutputsMayBeOn());
  rig.QueueBlocking("M3 S800\n");
  EXPECT_FALSE(rig.controller.OutputsMayBeOn());
  rig.Step();
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());  // written, no report yet
  rig.Feed("ok\n");
  rig.Feed("<Idle|MPos:0,0,0|FS:0,800|Ov:100,100,100|A:S>\n");
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
  rig.QueueBlocking("M5\n");
  rig.Step();
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());  // written, not yet answered
  rig.Feed("ok\n");
  EXPECT_FALSE(rig.controller.OutputsMayBeOn());  // answered after every report that showed it on
  rig.Feed("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n");
  EXPECT_FALSE(rig.controller.OutputsMayBeOn());

  // Coolant another program switched on shows in the report alone.
  rig.Feed("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100|A:F>\n");
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
  rig.Feed("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n");
  EXPECT_FALSE(rig.controller.OutputsMayBeOn());

  // A report without the accessory field does not undo the driver's M8.
  rig.QueueBlocking("M8\n");
  rig.Step();
  rig.Feed("ok\n");
  rig.Feed("<Idle|MPos:0,0,0|FS:0,0>\n");
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
  rig.controller.SoftReset();
  EXPECT_FALSE(rig.controller.OutputsMayBeOn());
}

// GRBL reports a spindle running counterclockwise (a laser in M4) as "C",
// and a build without a variable spindle prints no speed: the accessory
// field alone shows an output on.
TEST(CncControllerReplies, TheAccessoryFieldAloneShowsAnOutputOn) {
  const struct {
    const char* report;
    bool on;
  } cases[] = {
      {"<Idle|MPos:0,0,0|F:0|Ov:100,100,100|A:C>\n", true},
      {"<Idle|MPos:0,0,0|F:0|Ov:100,100,100|A:S>\n", true},
      {"<Idle|MPos:0,0,0|F:0|Ov:100,100,100|A:F>\n", true},
      {"<Idle|MPos:0,0,0|F:0|Ov:100,100,100|A:M>\n", true},
      {"<Idle|MPos:0,0,0|F:0|Ov:100,100,100>\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.Feed(c.report);
    EXPECT_EQ(rig.controller.OutputsMayBeOn(), c.on);
  }
}

// GRBL runs nothing of a line it answers with an error ("M3 M4 S1000" and
// "M8 M7 M9" are error:21, any G-code line in an alarm error:9): the line
// switched nothing on, while what an answered line switched on before or
// after it stays on, and a line that switched an output off in between
// keeps it off.
TEST(CncControllerReplies, ARefusedLineSwitchesNothingOn) {
  const struct {
    const char* name;
    std::vector<std::string> lines;  // written in this order, all in flight
    std::vector<const char*> replies;
    bool on;
  } cases[] = {
      {"spindle refused", {"M3 M4 S1000\n"}, {"error:21\n"}, false},
      {"spindle refused in an alarm", {"M3 S1000\n"}, {"error:9\n"}, false},
      {"coolant refused", {"M8 M7 M9\n"}, {"error:21\n"}, false},
      {"answered, then one refused", {"M8\n", "M8 M7 M9\n"}, {"ok\n", "error:21\n"}, true},
      {"refused, then one answered", {"M3 M4 S1\n", "M3 S800\n"}, {"error:21\n", "ok\n"}, true},
      {"two refused", {"M3 M4 S1\n", "M3 M4 S2\n"}, {"error:21\n", "error:21\n"}, false},
      {"switched off in between", {"M8\n", "M9\n", "M8 M7 M9\n"}, {"ok\n", "ok\n", "error:21\n"}, false},
      {"spindle answered, coolant refused", {"M3 S800\n", "M8 M7 M9\n"}, {"ok\n", "error:21\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.ConnectIdle();
    for (const auto& line : c.lines) rig.QueueMotion(line);
    for (std::size_t i = 0; i < c.lines.size(); ++i) rig.Step();
    ASSERT_EQ(rig.s().sent_commands.size(), c.lines.size());
    EXPECT_TRUE(rig.controller.OutputsMayBeOn());
    for (const char* reply : c.replies) rig.Feed(reply);
    EXPECT_EQ(rig.controller.OutputsMayBeOn(), c.on);
  }
}

// GRBL switches the coolant before it answers the line, and only a line or
// a toggle switches it off again: a report asked for after an M8's reply
// that shows no coolant shows it off. GRBL reports a laser in M4, or in M3
// at rest in laser mode, dark while it is in force: a spindle line stays
// marked until a line switches it off.
TEST(CncControllerReplies, AReportAfterTheReplyShowsTheCoolantOffButNotTheSpindle) {
  const std::string dark = "<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n";
  ControllerRig rig;
  rig.ConnectIdle();
  rig.QueueBlocking("M8\n");
  rig.Step();
  rig.Ask();
  rig.Feed(dark);  // asked before the reply: the line may not have run
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
  rig.Feed("ok\n");
  rig.Feed(dark);  // asked for by nobody since the reply
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
  rig.Ask();
  rig.Feed(dark);
  EXPECT_FALSE(rig.controller.OutputsMayBeOn());

  for (const char* line : {"M3 S0\n", "M4 S1000\n"}) {
    SCOPED_TRACE(line);
    ControllerRig laser;
    laser.ConnectIdle();
    laser.QueueBlocking(line);
    laser.Step();
    laser.Feed("ok\n");
    laser.Ask();
    laser.Feed(dark);
    EXPECT_TRUE(laser.controller.OutputsMayBeOn());
  }
}

// A cycle start resumes a hold or a closed door, and the resume switches
// back on the spindle and the coolant the hold switched off: the coolant
// stays marked once a spindle-off line has cleared the spindle.
TEST(CncControllerReplies, ACycleStartMayRestoreTheCoolantAsWellAsTheSpindle) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.controller.SendRealtimeCmd('~');
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
  rig.QueueBlocking("M5\n");
  rig.Step();
  rig.Feed("ok\n");
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
  rig.QueueBlocking("M9\n");
  rig.Step();
  rig.Feed("ok\n");
  EXPECT_FALSE(rig.controller.OutputsMayBeOn());
}

// The driver's own M5, M9, M2 and M30, once answered "ok", switch off what
// older reports showed on and what the driver wrote before them, each only
// its own outputs; a report after the reply that shows an output on counts
// again, and a line that failed switches nothing off.
TEST(CncControllerReplies, ASwitchingOffLineClearsWhatCameBeforeIt) {
  const std::string both_on = "<Run|MPos:0,0,0|FS:300,800|Ov:100,100,100|A:SF>\n";
  const struct {
    const char* line;
    bool spindle_left;
    bool coolant_left;
  } cases[] = {
      {"M5\n", false, true},
      {"M9\n", true, false},
      {"M2\n", false, false},
      {"M30\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (const bool by_report : {true, false}) {
      SCOPED_TRACE(by_report ? "shown by a report" : "switched on by the driver's lines");
      ControllerRig rig;
      rig.ConnectIdle();
      if (by_report) {
        rig.Feed(both_on);
      } else {
        rig.QueueBlocking("M3 S800 M8\n");
        rig.Step();
        rig.Feed("ok\n");
      }
      rig.QueueBlocking(c.line);
      rig.Step();
      rig.Feed("ok\n");
      EXPECT_EQ(rig.controller.OutputsMayBeOn(), c.spindle_left || c.coolant_left);
      // A report with the work offset and without the accessories changes
      // nothing.
      rig.Ask();
      rig.Feed("<Idle|MPos:0,0,0|FS:0,0|WCO:0,0,0>\n");
      EXPECT_EQ(rig.controller.OutputsMayBeOn(), c.spindle_left || c.coolant_left);
    }
  }

  ControllerRig rig;
  rig.ConnectIdle();
  rig.Feed(both_on);
  rig.QueueBlocking("M30\n");
  rig.Step();
  rig.Feed("ok\n");
  ASSERT_FALSE(rig.controller.OutputsMayBeOn());
  rig.Feed("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100|A:F>\n");  // on again
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
  rig.QueueBlocking("M9\n");
  rig.Step();
  rig.Feed("error:20\n");
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
  // A line written after the switching-off line keeps its mark.
  rig.QueueMotion("M9\n");
  rig.QueueMotion("M8\n");
  rig.Step();
  rig.Feed("ok\n");
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
  rig.Feed("ok\n");
  EXPECT_TRUE(rig.controller.OutputsMayBeOn());
}

// Realtime bytes that can switch an output on mark it from the moment they
// are written: the coolant toggles, the spindle stop toggle (its second
// press restores the spindle in a hold) and the cycle start (a resume
// restores what the hold, the override or the safety door switched off).
// Only a report asked for after the byte took effect, carrying the
// accessories and showing the output off outside a safety door cycle, or
// the driver's own switching-off line, clears the mark. Overrides, a hold,
// a jog cancel and the safety door switch nothing on.
TEST(CncControllerReplies, RealtimeBytesThatMaySwitchAnOutputOnMarkIt) {
  const struct {
    const char* name;
    unsigned char byte;
    const char* clearing_line;
  } cases[] = {
      {"flood toggle", 0xA0, "M9\n"},
      {"mist toggle", 0xA1, "M9\n"},
      {"spindle stop toggle", 0x9E, "M5\n"},
      {"cycle start", '~', "M2\n"},
  };
  const std::string off = "<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.s().capabilities.variable_spindle = true;  // the spindle override bytes go out
    rig.controller.SendRealtimeCmd(c.byte);
    EXPECT_TRUE(rig.controller.OutputsMayBeOn());
    rig.Ask();
    rig.Feed(off);  // may have been served before the byte took effect
    EXPECT_TRUE(rig.controller.OutputsMayBeOn());
    rig.Ask();
    rig.Feed("<Door:3|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n");  // a door cycle restores one by one
    EXPECT_TRUE(rig.controller.OutputsMayBeOn());
    rig.Ask();
    rig.Feed("<Idle|MPos:0,0,0|FS:0,0|WCO:0,0,0>\n");  // no accessories field
    EXPECT_TRUE(rig.controller.OutputsMayBeOn());
    rig.Ask();
    rig.Feed(off);
    EXPECT_FALSE(rig.controller.OutputsMayBeOn());

    rig.controller.SendRealtimeCmd(c.byte);
    rig.QueueBlocking(c.clearing_line);
    rig.Step();
    rig.Feed("ok\n");
    EXPECT_FALSE(rig.controller.OutputsMayBeOn());
  }
  ControllerRig rig;
  rig.ConnectIdle();
  rig.s().capabilities.variable_spindle = true;
  for (const unsigned char byte : {0x90, 0x91, 0x94, 0x95, 0x97, 0x99, 0x9A, 0x9D, 0x85, 0x84, 0x21}) {
    rig.controller.SendRealtimeCmd(byte);
    EXPECT_FALSE(rig.controller.OutputsMayBeOn()) << static_cast<int>(byte);
  }
}

TEST(CncControllerReplies, AlarmWhileStreamingPausesAndHalts) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G1 X10 F100", "G1 X20", "G1 X30"});
  rig.Step();
  rig.TakeWrites();
  rig.Feed("ALARM:2\n");
  EXPECT_FALSE(rig.s().job_running);
  EXPECT_TRUE(rig.s().job_paused);
  EXPECT_TRUE(rig.s().stream_error);
  EXPECT_EQ(rig.controller.GetState().status, "Alarm");
  EXPECT_EQ(rig.LastLog(), "<< ALARM:2");
  // Lines in flight are still answered and counted; nothing more is sent.
  rig.Feed("ok\nok\nok\n");
  EXPECT_EQ(rig.controller.GetProcessedLines(), 3);
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
  EXPECT_TRUE(rig.TakeWrites().empty());
}

TEST(CncControllerReplies, AlarmReportPausesAJobWithLinesLeft) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({Line(100), Line(100)});
  rig.Step();
  rig.TakeWrites();
  rig.Feed("<Alarm|MPos:0,0,0>\n");
  EXPECT_TRUE(rig.s().job_paused);
  EXPECT_TRUE(rig.s().stream_error);
  EXPECT_EQ(rig.LastLog(), "<< Auto-paused: Machine is in ALARM state.");

  // A job whose last line is already sent is not paused this way.
  ControllerRig done;
  done.ConnectIdle();
  done.StartJob({"G0 X1"});
  done.Step();
  done.Feed("<Alarm|MPos:0,0,0>\n");
  EXPECT_TRUE(done.s().job_running);
  EXPECT_FALSE(done.s().stream_error);
}

// An alarm with no job still sets the halt; the halt stops program lines
// only, so the unlock that clears the alarm reaches the machine.
TEST(CncControllerReplies, UnlockReachesTheMachineAfterAnAlarmWithoutJob) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.s().probe.state = 1;
  rig.s().probe_pending = 1;
  rig.QueueBlocking("G38.2 Z-30.000 F100\n");
  rig.Step();
  rig.TakeWrites();
  rig.Feed("ALARM:5\n");
  EXPECT_EQ(rig.s().probe.state, 3);
  EXPECT_EQ(rig.s().probe.message, "Z probing stopped with ALARM:5");
  EXPECT_TRUE(rig.s().sent_commands.empty());
  rig.Feed("<Alarm|MPos:0,0,-12>\n");
  ASSERT_TRUE(rig.controller.CanUnlock());
  rig.QueueBlocking("$X\n");
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), Strings{"$X\n"});
  rig.Feed("[MSG:Caution: Unlocked]\nok\n");
  EXPECT_TRUE(rig.s().sent_commands.empty());
  EXPECT_EQ(rig.LastLog(), "<< [MSG:Caution: Unlocked]\nok");
}

TEST(CncControllerReplies, BannerMidJobEmptiesFifoAndWindow) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G1 X10 F100", "G1 X20", "G1 X30"});
  rig.s().probe.state = 1;
  rig.Step();
  rig.TakeWrites();
  ASSERT_GT(rig.controller.GetRxBufferFill(), 0);
  rig.Feed("Grbl 1.1h ['$' for help]\n");
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
  EXPECT_TRUE(rig.s().sent_commands.empty());
  EXPECT_FALSE(rig.s().job_running);
  EXPECT_FALSE(rig.s().job_completed);
  EXPECT_FALSE(rig.s().stream_error);
  EXPECT_EQ(rig.s().probe.message, "Controller reset while Z probing.");
  EXPECT_EQ(rig.controller.GetState().status, "Connecting");
  EXPECT_EQ(rig.LastLog(), "<< Grbl 1.1h ['$' for help]");
  // A late "ok" finds nothing in flight.
  rig.Feed("ok\n");
  EXPECT_EQ(rig.LastLog(), "<< Protocol warning: response without pending command: ok");
}

TEST(CncControllerReplies, OnlyALineBeginningWithTheNameIsAReset) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.StartJob({"G1 X10 F100"});
  rig.Step();
  rig.Feed("[MSG:Grbl reset pending]\n");
  EXPECT_TRUE(rig.s().job_running);
  EXPECT_EQ(rig.s().sent_commands.size(), 1u);
  rig.Feed("[MSG:GRBL]\nok\n");
  EXPECT_EQ(rig.LastLog(), "<< [MSG:Grbl reset pending]\n[MSG:GRBL]\nok");
  rig.Feed("GRBL 1.1 reset\n");
  EXPECT_FALSE(rig.s().job_running);
}

// The start-up query counts as under way from the connection on, before the
// first report makes it due, so that no state read in between passes for one
// taken after it; a machine that first reports Alarm is not held by it.
TEST(CncControllerIo, TheStartUpQueryIsPendingFromTheConnectionUntilItsReply) {
  ControllerRig rig;
  rig.Connect();
  EXPECT_TRUE(rig.controller.StartupQueryPending());  // no report yet
  rig.Feed("ok\nok\nok\nok\n<Idle|MPos:0,0,0>\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"$I\n"});
  EXPECT_TRUE(rig.controller.StartupQueryPending());
  rig.Feed("[VER:1.1h.20190825:]\n[OPT:V,15,128]\nok\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"$$\n"});  // the report units ($13)
  EXPECT_TRUE(rig.controller.StartupQueryPending());
  rig.Feed("$13=0\nok\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"$N\n"});  // the stored start-up lines
  EXPECT_TRUE(rig.controller.StartupQueryPending());
  rig.Feed("$N0=\n$N1=\nok\n");
  EXPECT_FALSE(rig.controller.StartupQueryPending());

  // A machine met in Alarm prints its settings too: the units read goes to
  // it at once, "$I" waits for Idle.
  ControllerRig alarm;
  alarm.Connect();
  alarm.Feed("ok\nok\nok\nok\n<Alarm|MPos:0,0,0>\n");
  EXPECT_EQ(alarm.TakeWrites(), Strings{"$$\n"});
  EXPECT_TRUE(alarm.controller.StartupQueryPending());
  alarm.Feed("$13=0\nok\n");
  EXPECT_EQ(alarm.TakeWrites(), Strings{"$N\n"});  // printed in Alarm too
  alarm.Feed("$N0=\n$N1=\nok\n");
  EXPECT_FALSE(alarm.controller.StartupQueryPending());
}

TEST(CncControllerIo, FirmwareInformationIsRequestedOnce) {
  ControllerRig rig;
  rig.Connect();
  rig.Feed("Grbl 1.1h ['$' for help]\n");
  EXPECT_TRUE(rig.TakeWrites().empty());  // not Idle yet
  rig.Feed("<Idle|MPos:0,0,0>\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"$I\n"});
  rig.Feed("[VER:1.1h.20190825:]\nerror:3\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"$$\n"});
  rig.Feed("$13=0\nok\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"$N\n"});
  rig.Feed("$N0=\n$N1=\nok\n");
  rig.Feed("<Idle|MPos:0,0,0>\n");
  rig.Feed("<Idle|MPos:0,0,0>\n");
  EXPECT_TRUE(rig.TakeWrites().empty());
  EXPECT_FALSE(rig.s().capabilities.options_known);
  // A firmware reset does not ask again; a new connection does.
  rig.Feed("Grbl 1.1h ['$' for help]\n<Idle|MPos:0,0,0>\n");
  EXPECT_TRUE(rig.TakeWrites().empty());
  rig.Connect();
  rig.Feed("ok\nok\nok\nok\n<Idle|MPos:0,0,0>\n");  // the wake-up answered first
  EXPECT_EQ(rig.TakeWrites(), Strings{"$I\n"});
  rig.Feed("[VER:1.1h.20190825:]\n[OPT:V,15,128]\nok\n");
  EXPECT_TRUE(rig.s().capabilities.variable_spindle);
  EXPECT_EQ(rig.Log().back(), ">> $$");
  EXPECT_EQ(rig.Log().end()[-2], "<< [VER:1.1h.20190825:]\n[OPT:V,15,128]\nok");
}

// GRBL's $13=1 reports lengths in inches. The connection reads the setting
// with its start-up queries and every report after that is taken in
// millimetres: positions, offsets, feeds, the "$#" parameters, and what
// the log and the checkpoint channel keep of them. The driver follows the
// setting when a line written to the machine changes it.
TEST(CncControllerIo, ReportsInInchesAreTakenInMillimetres) {
  ControllerRig rig;
  rig.Connect();
  rig.Feed("ok\nok\nok\nok\n<Idle|MPos:1.0000,0.0000,0.0000|FS:0.0,0>\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"$I\n"});
  rig.Feed("[VER:1.1h.20190825:]\n[OPT:V,15,128]\nok\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"$$\n"});
  EXPECT_TRUE(rig.controller.StartupQueryPending());
  rig.Feed("$0=10\n$12=0.002\n$13=1\n$20=0\n$132=200.000\nok\n");
  // The connection's own read logs the one setting it uses.
  EXPECT_EQ(rig.Log().end()[-2], "<< $13=1\nok");
  EXPECT_EQ(rig.TakeWrites(), Strings{"$N\n"});
  rig.Feed("$N0=\n$N1=\nok\n");
  EXPECT_FALSE(rig.controller.StartupQueryPending());

  rig.Feed("<Idle|MPos:1.0000,-0.5000,2.0000|FS:39.4,12000|WCO:0.1000,0.0000,-0.0394>\n");
  GrblState state = rig.controller.GetState();
  EXPECT_FLOAT_EQ(state.mpos_x, 25.4f);
  EXPECT_FLOAT_EQ(state.mpos_y, -12.7f);
  EXPECT_FLOAT_EQ(state.mpos_z, 50.8f);
  EXPECT_FLOAT_EQ(state.wco_x, 2.54f);
  EXPECT_FLOAT_EQ(state.wco_z, -1.001f);
  EXPECT_FLOAT_EQ(state.wpos_x, 22.86f);
  EXPECT_EQ(state.feed, 1001);
  EXPECT_EQ(state.spindle, 12000);
  EXPECT_EQ(state.reported_position, (std::vector<double>{25.4, -12.7, 50.8}));

  ASSERT_TRUE(rig.controller.BeginCheckpoint(false));
  ASSERT_TRUE(rig.controller.SendCheckpointCommand("$#"));
  rig.Feed(
      "[G54:0.1000,0.0000,0.0000]\n[G92:0.3543,0.0000,0.0000]\n[TLO:-0.0787]\n"
      "[PRB:1.0000,-0.5000,-0.8000:1]\nok\n<Idle|WPos:0.9000,-0.5000,2.0394>\n");
  CheckpointChannel channel = rig.controller.GetCheckpointChannel();
  EXPECT_EQ(channel.replies, (Strings{"[G54:2.540,0.000,0.000]", "[G92:8.999,0.000,0.000]", "[TLO:-1.999]",
                                      "[PRB:25.400,-12.700,-20.320:1]", "ok"}));
  EXPECT_EQ(channel.last_status, "<Idle|WPos:22.860,-12.700,51.801>");
  ASSERT_TRUE(rig.controller.SendCheckpointCommand("$G"));
  rig.Feed("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F39.4 S0]\nok\n");
  EXPECT_EQ(rig.controller.GetCheckpointChannel().replies,
            (Strings{"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F1001 S0]", "ok"}));
  rig.controller.EndCheckpoint();

  // Every line that writes the setting is followed once the machine took it:
  // a manual line, a configuration write, and a restore of the defaults,
  // after which the setting is read again.
  const auto x_after = [&rig](const std::string& report) {
    rig.Feed(report);
    return rig.controller.GetState().mpos_x;
  };
  rig.TakeWrites();
  rig.controller.SendMDICommand("$13=0");
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), Strings{"$13=0\n"});
  EXPECT_FLOAT_EQ(x_after("<Idle|MPos:2.0000,0,0>\n"), 50.8f);  // not yet taken
  rig.Feed("ok\n");
  EXPECT_FLOAT_EQ(x_after("<Idle|MPos:25.400,0,0>\n"), 25.4f);
  rig.controller.SendMDICommand("$13 = 2");
  rig.Step();
  rig.Feed("error:8\n");  // refused: nothing changes
  EXPECT_FLOAT_EQ(x_after("<Idle|MPos:25.400,0,0>\n"), 25.4f);
  rig.controller.WriteMachineConfiguration({{13, "1"}});
  rig.Step();
  rig.Feed("ok\n");
  EXPECT_FLOAT_EQ(x_after("<Idle|MPos:1.0000,0,0>\n"), 25.4f);
  rig.TakeWrites();
  rig.controller.SendMDICommand("$RST=$");
  rig.Step();
  rig.Feed("ok\n<Idle|MPos:25.400,0,0>\n");
  EXPECT_EQ(rig.TakeWrites(), (Strings{"$RST=$\n", "$$\n"}));
  EXPECT_TRUE(rig.controller.StartupQueryPending());
  rig.Feed("$13=0\nok\n");
  EXPECT_EQ(rig.TakeWrites(), Strings{"$N\n"});  // a restore may change the start-up lines too
  rig.Feed("$N0=\n$N1=\nok\n");
  EXPECT_FLOAT_EQ(x_after("<Idle|MPos:25.400,0,0>\n"), 25.4f);
  // A configuration read tells the setting too.
  rig.controller.RequestMachineConfiguration();
  rig.Step();
  rig.Feed("$13=1\nok\n");
  EXPECT_EQ(rig.controller.GetMachineConfigurationResult().state, 2);
  EXPECT_FLOAT_EQ(x_after("<Idle|MPos:1.0000,0,0>\n"), 25.4f);
  // A new connection reads it again; until then reports are taken as they come.
  rig.Connect();
  rig.s().wake_replies = 0;
  EXPECT_FLOAT_EQ(x_after("<Idle|MPos:25.400,0,0>\n"), 25.4f);
  EXPECT_EQ(rig.TakeWrites(), Strings{"$I\n"});
}

// --- a failing link -------------------------------------------------------------------

TEST(CncControllerLink, FailuresMarkTheControllerDisconnected) {
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> fault;
    std::string entry;
  } cases[] = {
      {"link dropped", [](ControllerRig& r) { r.port->DropLink("Input/output error"); },
       "<< Serial connection lost: Input/output error"},
      {"short write", [](ControllerRig& r) { r.port->LimitNextWrite(3); },
       "<< Serial connection lost: Incomplete command serial write"},
      {"closed under us",
       [](ControllerRig& r) {
         r.port->CloseFromDevice();
         r.clock.Advance(std::chrono::milliseconds(250));
       },
       "<< Serial connection lost: serial port is no longer open"},
      {"unknown exception",
       [](ControllerRig& r) {
         r.port->FailNext(ScriptedSerialPort::Operation::kAvailable, [] { throw 42; });
       },
       "<< Serial connection lost: unknown exception in serial I/O thread"},
      {"short realtime write",
       [](ControllerRig& r) {
         r.port->LimitNextWrite(0);
         r.clock.Advance(std::chrono::milliseconds(250));
       },
       "<< Serial connection lost: Incomplete realtime serial write"},
      {"realtime write throws something else",
       [](ControllerRig& r) {
         r.port->FailNext(ScriptedSerialPort::Operation::kWrite, [] { throw 7; });
         r.clock.Advance(std::chrono::milliseconds(250));
       },
       "<< Serial connection lost: unknown serial write error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.ConnectIdle();
    rig.StartJob({"G1 X10 F100", "G1 X20"});
    rig.s().frame_state = 1;
    rig.s().config.state = 1;
    c.fault(rig);
    rig.Step();
    EXPECT_FALSE(rig.controller.IsConnected());
    EXPECT_EQ(rig.controller.GetState().status, "Disconnected");
    EXPECT_FALSE(rig.s().job_running);
    EXPECT_TRUE(rig.s().stream_error);
    EXPECT_EQ(rig.s().frame_state, 3);
    EXPECT_EQ(rig.s().config.message, "Serial connection lost while reading configuration.");
    EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
    EXPECT_FALSE(rig.port->isOpen());
    EXPECT_EQ(rig.LastLog(), c.entry);
    EXPECT_FALSE(rig.controller.RunIoStepForTest());  // idles from now on
  }
}

TEST(CncControllerLink, ProbeLostWithTheLink) {
  ControllerRig rig;
  rig.ConnectIdle();
  rig.s().probe.state = 1;
  rig.port->DropLink("gone");
  rig.Step();
  EXPECT_EQ(rig.s().probe.message, "Serial connection lost while Z probing: gone");
}

// --- the thread -------------------------------------------------------------------------

// A restart (the firmware's banner) drops the start-up "$I" in flight and
// the units read queued behind it. The units read is due again once the
// machine reports a state that takes it: Idle, or Alarm, in which GRBL
// prints its settings too. "$I" is not asked again.
TEST(CncControllerIo, AUnitsReadARestartDroppedIsWrittenAgain) {
  for (const std::string state : {"Idle", "Alarm"}) {
    SCOPED_TRACE(state);
    ControllerRig rig;
    rig.Connect();
    rig.Feed("ok\nok\nok\nok\n<Idle|MPos:1.0000,0.5000,0.0000|FS:0.0,0>\n");
    ASSERT_EQ(rig.TakeWrites(), Strings{"$I\n"});  // "$$" waits behind it
    rig.Feed("Grbl 1.1h ['$' for help]\n");
    EXPECT_TRUE(rig.controller.StartupQueryPending());
    rig.Feed("<" + state + "|MPos:1.0000,0.5000,0.0000|FS:0.0,0>\n");
    EXPECT_EQ(rig.TakeWrites(), Strings{"$$\n"});
    EXPECT_TRUE(rig.controller.StartupQueryPending());
    EXPECT_FALSE(rig.controller.GetState().lengths_known);  // read before the units were known
    rig.Feed("$0=10\n$13=1\nok\n");
    EXPECT_EQ(rig.TakeWrites(), Strings{"$N\n"});
    rig.Feed("$N0=\n$N1=\nok\n");
    EXPECT_FALSE(rig.controller.StartupQueryPending());
    EXPECT_TRUE(rig.controller.ReportUnitsKnown());
    rig.Feed("<" + state + "|MPos:1.0000,0.5000,0.0000|FS:0.0,0>\n");
    const GrblState taken = rig.controller.GetState();
    EXPECT_TRUE(taken.lengths_known);
    EXPECT_FALSE(taken.wco_known);
    EXPECT_FLOAT_EQ(taken.mpos_x, 25.4f);
    EXPECT_FLOAT_EQ(taken.mpos_y, 12.7f);
  }
}

// GRBL's reset empties its receive buffer, prints its banner and answers
// the empty lines of the wake-up that it read after the reset: all of them
// when the banner was on its way as the driver opened the port, none when
// the reset dropped them. Either way no answer is taken for a stray reply,
// and the start-up "$I" gets its own.
TEST(CncControllerIo, WakeUpRepliesAfterARestartBanner) {
  struct Case {
    std::string before_report;  // wake-up answers before the first report
    std::string with_query;     // wake-up answers after "$I" went out
  };
  const std::vector<Case> cases = {
      {"ok\nok\nok\nok\n", ""},
      {"ok\n", "ok\nok\nok\n"},
      {"", "ok\nok\nok\nok\n"},
      {"", ""},  // the reset dropped them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before_report + "|" + c.with_query);
    ControllerRig rig;
    rig.Connect();
    rig.Feed("Grbl 1.1h ['$' for help]\n" + c.before_report + "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\n");
    ASSERT_EQ(rig.TakeWrites(), Strings{"$I\n"});
    rig.Feed(c.with_query + "[VER:1.1h.20190825:]\n[OPT:V,15,128]\nok\n");
    EXPECT_EQ(rig.TakeWrites(), Strings{"$$\n"});
    rig.Feed("$13=0\nok\n");
    EXPECT_EQ(rig.TakeWrites(), Strings{"$N\n"});
    rig.Feed("$N0=\n$N1=\nok\n");
    EXPECT_FALSE(rig.controller.StartupQueryPending());
    // A manual line's "ok" is its own.
    rig.controller.SendMDICommand("G4 P0.1");
    rig.Step();
    EXPECT_EQ(rig.TakeWrites(), Strings{"G4 P0.1\n"});
    rig.Feed("ok\n");
    EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
    const auto log = rig.Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "<< [VER:1.1h.20190825:]\n[OPT:V,15,128]\nok"), log.end());
    for (const auto& row : log) EXPECT_EQ(row.find("without pending command"), std::string::npos) << row;
  }
}

TEST(CncControllerThread, StreamsOnItsOwnAndStopsPromptly) {
  auto port = std::make_shared<ScriptedSerialPort>();
  port->SetResponder([device = port.get()](const std::string& written) {
    if (written == "?") device->Feed("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100>\n");
    if (written == "$I\n") device->Feed("[VER:1.1h.20190825:]\n[OPT:V,15,128]\nok\n");
    if (written == "$$\n") device->Feed("$13=0\nok\n");
  });
  const auto start = std::chrono::steady_clock::now();
  {
    CncController controller(CncController::Options{ScriptedSerialPort::Factory(port), nullptr, true});
    ASSERT_TRUE(controller.Connect("/dev/ttyUSB0", 115200));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!controller.GetGrblCapabilities().options_known && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(controller.GetGrblCapabilities().variable_spindle);
    EXPECT_EQ(controller.GetState().status, "Idle");
    EXPECT_EQ(port->Writes().front(), "\r\n\r\n");
  }
  EXPECT_FALSE(port->isOpen());  // the destructor closes the port
  // A hang check, not a speed goal: the destructor wakes the sleeping thread.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(CncControllerThread, WaitsOnThePortAndWakesForRepliesAndQueuedLines) {
  // The port's waits end only on arriving bytes, wake() or close(): never by
  // their time-out. A controller that slept instead would never reach it.
  auto port = std::make_shared<ScriptedSerialPort>();
  port->SetWaitsIgnoreTimeOut(true);
  plintera::testing::ManualClock clock;
  CncController controller(CncController::Options{ScriptedSerialPort::Factory(port), &clock, true});
  auto& s = CncControllerTestPeer::impl(controller);
  ASSERT_TRUE(controller.Connect("/dev/ttyUSB0", 115200));
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    plintera::testing::MarkConnectionRead(s);  // every "ok" below answers a line
  }
  const auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return port->WaitCount() > 0; })) << "the I/O thread never waited on the port";

  // An unasked report arrives: the wait ends and the report is read.
  port->Feed("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\n");
  ASSERT_TRUE(wait_for([&] { return controller.GetState().status == "Idle"; }));

  // A job started by another thread is sent without any reply to wake on.
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    s.queue.clear();
    for (const char* command : {"G1 X1", "G1 X2", "G1 X3"}) s.queue.Append(command);
    s.BeginJobLocked();
  }
  ASSERT_TRUE(wait_for([&] { return port->Written().find("G1 X3\n") != std::string::npos; }));

  // Each reply wakes the thread as it arrives.
  for (int answered = 1; answered <= 3; ++answered) {
    port->Feed("ok\n");
    ASSERT_TRUE(wait_for([&] { return controller.GetProcessedLines() == answered; })) << answered;
  }

  // So does a jog queued by another thread.
  controller.SendRealtimeCmd('?');
  port->ClearWrites();
  port->Feed("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\n");
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    return s.job_completed && !s.job_running;
  }));
  controller.Jog(1.0f, 0.0f, 0.0f, 500);
  ASSERT_TRUE(wait_for([&] { return port->Written().find("$J=") != std::string::npos; })) << port->Written();
}

TEST(CncControllerThread, DestroyingAnIdleControllerReturnsWithinOneSleep) {
  auto port = std::make_shared<ScriptedSerialPort>();
  CncController::Options options{ScriptedSerialPort::Factory(port), nullptr, true};
  auto controller = std::make_unique<CncController>(options);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  controller.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(CncControllerThread, DefaultPortIsTheTermiosSerial) {
  CncController controller;
  EXPECT_FALSE(controller.Connect("/dev/null", 115200));
  EXPECT_FALSE(controller.IsConnected());
  const auto log = controller.GetLogEntries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].text.substr(11, 21), "<< Connection failed:");
}

class ListedPorts final : public serial::SerialEnumerator {
 public:
  std::vector<serial::PortInfo> list_ports() const override {
    return {{"/dev/ttyACM0", "Arduino", ""}, {"/dev/ttyUSB0", "CH340", "USB\\VID_1A86&PID_7523"}};
  }
  std::vector<serial::UsbDeviceInfo> list_usb_devices() const override { return {}; }
};

TEST(CncControllerThread, AvailablePortsComeFromTheEnumerator) {
  ListedPorts ports;
  CncController::Options options{ScriptedSerialPort::Factory(std::make_shared<ScriptedSerialPort>()), nullptr,
                                 false, &ports};
  CncController controller(options);
  EXPECT_EQ(controller.GetAvailablePorts(), (Strings{"/dev/ttyACM0", "/dev/ttyUSB0"}));
}

}  // namespace
