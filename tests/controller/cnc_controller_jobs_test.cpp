// Program jobs and realtime control on a scripted port: loading, starting,
// pausing, resuming and stopping, and the gating of realtime bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "controller/i18n.h"
#include "controller_fixture.h"
#include "program_files.h"

namespace {

using plintera::testing::ControllerRig;
using plintera::testing::ProgramFiles;
using plintera::testing::ScriptedSerialPort;
using Strings = std::vector<std::string>;

class JobsTest : public ::testing::Test {
 protected:
  void Load(const Strings& lines) {
    rig.controller.LoadGCode(files.Write("program.nc", ProgramFiles::Join(lines)));
  }
  // Ten moves of 10 mm at 600 mm/min: one second each.
  void LoadTenMoves() {
    Strings lines{"G1 X10 F600"};
    for (int i = 2; i <= 10; ++i) lines.push_back("X" + std::to_string(i * 10));
    Load(lines);
  }
  bool Logged(const std::string& text) const {
    const auto log = rig.Log();
    return std::find(log.begin(), log.end(), text) != log.end();
  }

  ProgramFiles files;
  ControllerRig rig;
};

// --- loading ---------------------------------------------------------------------

TEST_F(JobsTest, LoadPreparesEstimatesAndBoundsWithoutALogEntry) {
  Load({"; header", "", "G0 X5 Y-2 (rapid)", "G1 X15 F600", "%", "  g1 y8  "});
  const auto queue = rig.controller.GetQueue();
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].command, "G0 X5 Y-2");
  EXPECT_EQ(queue[2].command, "g1 y8");
  EXPECT_EQ(queue[2].line, 3);
  for (const auto& line : queue) EXPECT_EQ(line.status, "Pending");
  EXPECT_NEAR(queue[0].estimated_seconds, std::hypot(5.0, 2.0) / 2000.0 * 60.0, 1e-6);
  EXPECT_NEAR(queue[1].estimated_seconds - queue[0].estimated_seconds, 1.0, 1e-6);
  EXPECT_NEAR(rig.controller.GetEstimatedRemainingSeconds(), queue[2].estimated_seconds, 1e-9);
  float min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  ASSERT_TRUE(rig.controller.GetBoundingBox(min_x, max_x, min_y, max_y));
  EXPECT_FLOAT_EQ(max_x, 15.0f);
  EXPECT_FLOAT_EQ(min_y, -2.0f);
  EXPECT_TRUE(rig.Log().empty());
}

// A line that can never be sent is marked and halts the stream at load; the
// check stops at the first one.
TEST_F(JobsTest, UnsendableLinesHaltAtLoad) {
  const std::string too_long = "G1 X" + std::string(123, '1');  // 127 bytes
  const std::string unsendable = "Command contains a realtime or non-ASCII byte.";
  struct Case {
    std::string bad;
    std::string response;
  } cases[] = {
      {too_long, "Command exceeds the 127-byte send window."},
      {"G1 X1 ?", unsendable},
      {"M8 !", unsendable},
      {"G1 X~2", unsendable},
      {"G1 X\x18", unsendable},
      {"M5\xA0", unsendable},  // 0xA0 toggles flood coolant anywhere in the stream
      {"G1\x01X2", unsendable},
      {"G1 X1\rY2", unsendable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bad));
    ControllerRig fresh;
    fresh.controller.LoadGCode(files.Write(
        "bad.nc", ProgramFiles::Join({"G1 X1", "G1 X2", c.bad, "G1 X" + std::string(122, '2'), c.bad})));
    const auto queue = fresh.controller.GetQueue();
    ASSERT_EQ(queue.size(), 5u);
    EXPECT_EQ(queue[1].status, "Pending");
    EXPECT_EQ(queue[2].status, "Error");
    EXPECT_EQ(queue[2].response, c.response);
    EXPECT_EQ(queue[4].status, "Pending");
    EXPECT_EQ(fresh.Log(), Strings{"<< Stream stopped on GRBL error at queued line 3: " + c.response});
    EXPECT_EQ(fresh.controller.GetEstimatedRemainingSeconds(), 0.0);
    float v = 0;
    EXPECT_FALSE(fresh.controller.GetBoundingBox(v, v, v, v));
    // Loaded while disconnected: the connect clears the halt, but the line
    // still never reaches the firmware; the stream halts in front of it.
    fresh.ConnectIdle();
    fresh.controller.StartJob();
    fresh.Step();
    EXPECT_EQ(fresh.TakeWrites(), (Strings{"G1 X1\n", "G1 X2\n"}));
    EXPECT_EQ(fresh.LastLog(), "<< Stream stopped on GRBL error at queued line 3: " + c.response);
    EXPECT_FALSE(fresh.s().job_running);
    EXPECT_EQ(fresh.controller.GetQueue()[2].status, "Error");
    fresh.Feed("ok\nok\n");
    EXPECT_TRUE(fresh.TakeWrites().empty());
    fresh.controller.StartJob();
    EXPECT_EQ(fresh.LastLog(),
              "<< Cannot start: stream is in error state. Stop/reset or reload G-code first.");
    EXPECT_FALSE(fresh.controller.StartJobAtLine(0));
    // Loaded while connected, the program cannot start at all.
    fresh.controller.LoadGCode(files.Path("bad.nc"));
    fresh.controller.StartJob();
    EXPECT_EQ(fresh.LastLog(),
              "<< Cannot start: stream is in error state. Stop/reset or reload G-code first.");
    EXPECT_TRUE(fresh.TakeWrites().empty());
  }
  // 126 bytes fit the window with the line feed; bytes inside comments are gone.
  Load({"G1 X" + std::string(122, '1'), "G1 X2 (Größe ~ ? !)"});
  const auto queue = rig.controller.GetQueue();
  EXPECT_EQ(queue[0].status, "Pending");
  EXPECT_EQ(queue[1].command, "G1 X2");
  EXPECT_FALSE(rig.s().stream_error);
}

// GRBL 1.1 refuses a line that keeps more than 79 characters once blanks
// and comments are dropped (error:11), after the lines before it ran. Once
// the firmware reported 1.1, such a program is halted at that line before
// anything of it is sent: at load, at the start, or at the latest in front
// of the line. Other firmware is not held to that buffer.
TEST_F(JobsTest, LinesOverGrbl11LineBufferHaltBeforeAnythingMoves) {
  const std::string reason =
      "Command keeps more than 79 characters without blanks and comments; GRBL 1.1 refuses it (error:11).";
  const std::string halted = "<< Stream stopped on GRBL error at queued line 3: " + reason;
  // "G1X", the digits and "F600": 80 characters kept of 82 sent.
  const std::string over = "G1 X" + std::string(73, '1') + " F600";
  const std::string at_limit = "G1 X" + std::string(72, '1') + " F600";
  const std::string path =
      files.Write("long.nc", ProgramFiles::Join({"G21", "G0 Z5", over + " (finish)", "G0 Z10"}));
  const auto firmware = [](ControllerRig& r, int major, int minor) {
    r.s().capabilities.version_major = major;
    r.s().capabilities.version_minor = minor;
  };

  {
    SCOPED_TRACE("loaded while 1.1 is known");
    ControllerRig r;
    r.ConnectIdle();
    r.controller.LoadGCode(path);
    EXPECT_EQ(r.controller.GetQueue()[2].status, "Error");
    EXPECT_EQ(r.controller.GetQueue()[2].response, reason);
    EXPECT_EQ(r.LastLog(), halted);
    r.controller.StartJob();
    EXPECT_TRUE(r.TakeWrites().empty());
  }
  {
    SCOPED_TRACE("loaded before the firmware spoke, started after");
    ControllerRig r;
    r.controller.LoadGCode(path);
    EXPECT_FALSE(r.s().stream_error);
    r.ConnectIdle();
    r.controller.StartJob();
    EXPECT_FALSE(r.s().job_running);
    EXPECT_EQ(r.controller.GetQueue()[2].status, "Error");
    const auto log = r.Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], halted);
    EXPECT_EQ(log.back(), "<< Cannot start: stream is in error state. Stop/reset or reload G-code first.");
    r.Step();
    EXPECT_TRUE(r.TakeWrites().empty());
    EXPECT_FALSE(r.controller.StartJobAtLine(1));
  }
  {
    SCOPED_TRACE("started part-way: only the lines it sends count");
    ControllerRig r;
    r.controller.LoadGCode(path);
    r.ConnectIdle();
    EXPECT_TRUE(r.controller.StartJobAtLine(3));
    r.Step();
    EXPECT_EQ(r.TakeWrites(), Strings{"G0 Z10\n"});
  }
  {
    SCOPED_TRACE("started part-way in front of a later line over the buffer");
    ControllerRig r;
    r.controller.LoadGCode(
        files.Write("twice.nc", ProgramFiles::Join({"G21", "G0 Z5", over, "G0 Z10", over, "G0 Z15"})));
    r.ConnectIdle();
    EXPECT_FALSE(r.controller.StartJobAtLine(3));
    EXPECT_FALSE(r.s().job_running);
    r.Step();
    EXPECT_TRUE(r.TakeWrites().empty());
    EXPECT_EQ(r.controller.GetQueue()[4].status, "Error");
    EXPECT_EQ(r.LastLog(), "<< Stream stopped on GRBL error at queued line 5: " + reason);
  }
  {
    SCOPED_TRACE("the firmware spoke only after the start");
    ControllerRig r;
    r.controller.LoadGCode(path);
    r.ConnectIdle();
    firmware(r, -1, -1);
    r.controller.StartJob();
    ASSERT_TRUE(r.s().job_running);
    firmware(r, 1, 1);
    r.Step();
    EXPECT_EQ(r.TakeWrites(), (Strings{"G21\n", "G0 Z5\n"}));
    EXPECT_EQ(r.LastLog(), halted);
    EXPECT_FALSE(r.s().job_running);
  }
  for (const auto& [major, minor] : {std::pair{0, 9}, std::pair{-1, -1}}) {
    SCOPED_TRACE("firmware " + std::to_string(major) + "." + std::to_string(minor));
    ControllerRig r;
    r.ConnectIdle();
    firmware(r, major, minor);
    r.controller.LoadGCode(path);
    r.controller.StartJob();
    r.Step();
    EXPECT_EQ(r.TakeWrites(), (Strings{"G21\n", "G0 Z5\n", over + "\n", "G0 Z10\n"}));
  }
  {
    SCOPED_TRACE("79 characters are taken");
    ControllerRig r;
    r.ConnectIdle();
    r.controller.LoadGCode(files.Write("limit.nc", ProgramFiles::Join({at_limit})));
    r.controller.StartJob();
    r.Step();
    EXPECT_EQ(r.TakeWrites(), Strings{at_limit + "\n"});
  }
}

TEST_F(JobsTest, MissingFileLeavesAnEmptyQueue) {
  LoadTenMoves();
  const std::string missing = files.Path("missing.nc");
  rig.controller.LoadGCode(missing);
  EXPECT_TRUE(rig.controller.GetQueue().empty());
  EXPECT_EQ(rig.controller.GetEstimatedRemainingSeconds(), 0.0);
  EXPECT_EQ(rig.Log(), Strings{"<< Failed to open file: " + missing});
  rig.ConnectIdle();
  rig.controller.StartJob();
  EXPECT_EQ(rig.LastLog(), "<< Cannot start: no G-code loaded.");
}

TEST_F(JobsTest, LoadIsRefusedWhileBusy) {
  const std::string path = files.Write("p.nc", "G1 X1\n");
  const std::string skipped = "<< Load skipped: wait until the machine and command buffers are idle.";
  const std::function<void(ControllerRig&)> busy[] = {
      [](ControllerRig& r) { r.StartJob({"G1 X5"}); },
      [](ControllerRig& r) { r.s().job_paused = true; },
      [](ControllerRig& r) { r.QueueBlocking("$H\n"); },
      [](ControllerRig& r) { r.s().checkpoint.active = true; },
      [](ControllerRig& r) { r.Feed("<Run|MPos:0,0,0>\n"); },
  };
  for (std::size_t i = 0; i < std::size(busy); ++i) {
    SCOPED_TRACE(i);
    ControllerRig r;
    r.ConnectIdle();
    busy[i](r);
    const auto before = r.controller.GetQueue().size();
    r.controller.LoadGCode(path);
    EXPECT_EQ(r.LastLog(), skipped);
    EXPECT_EQ(r.controller.GetQueue().size(), before);
  }
}

// The file is read without the state mutex; a job that starts meanwhile
// makes the load refuse before anything is replaced.
TEST_F(JobsTest, LoadReadsOutsideTheLockAndChecksAgain) {
  rig.ConnectIdle();
  const std::string fifo = files.Path("slow.nc");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread loader([&] { rig.controller.LoadGCode(fifo); });
  const int writer = ::open(fifo.c_str(), O_WRONLY);  // waits for the loader to open it
  ASSERT_GE(writer, 0);
  // The loader is reading: the I/O loop and the callers still get the mutex.
  rig.Feed("<Idle|MPos:1,0,0>\n");
  EXPECT_EQ(rig.controller.GetState().mpos_x, 1.0f);
  rig.StartJob({"G1 X5"});
  const std::string text = "G1 X1\nG1 X2\n";
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);
  loader.join();
  EXPECT_EQ(rig.LastLog(), "<< Load skipped: wait until the machine and command buffers are idle.");
  ASSERT_EQ(rig.controller.GetQueue().size(), 1u);
  EXPECT_EQ(rig.controller.GetQueue()[0].command, "G1 X5");
}

// A program that is not a regular file (a pipe) is read once, as it comes,
// line for line.
TEST_F(JobsTest, LoadReadsAProgramFromAPipe) {
  const std::string fifo = files.Path("piped.nc");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread loader([&] { rig.controller.LoadGCode(fifo); });
  const int writer = ::open(fifo.c_str(), O_WRONLY);  // waits for the loader to open it
  ASSERT_GE(writer, 0);
  const std::string text = "G1 X1\n\nG1 X2\nG1 X3";
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);
  loader.join();
  const auto queue = rig.controller.GetQueue();
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].command, "G1 X1");
  EXPECT_EQ(queue[2].command, "G1 X3");
}

TEST_F(JobsTest, LoadClearsTheLastJob) {
  rig.ConnectIdle();
  LoadTenMoves();
  rig.controller.StartJob();
  rig.Step();
  rig.Feed("error:20\n");
  ASSERT_TRUE(rig.s().stream_error);
  rig.controller.StopJob();
  rig.Feed("<Idle|MPos:0,0,0>\n");
  Load({"G1 X1 F600"});
  EXPECT_FALSE(rig.s().stream_error);
  EXPECT_EQ(rig.controller.GetSentLines(), 0);
  EXPECT_EQ(rig.controller.GetProcessedLines(), 0);
  EXPECT_EQ(rig.controller.GetQueue().size(), 1u);
  EXPECT_NEAR(rig.controller.GetEstimatedRemainingSeconds(), 0.1, 1e-9);
}

// --- starting ----------------------------------------------------------------------

TEST_F(JobsTest, StartRefusalsInOrder) {
  const std::string path = files.Write("p.nc", "G1 X1\n");
  struct Case {
    std::function<void(ControllerRig&)> setup;
    std::string log;  // empty: refused without an entry
  } cases[] = {
      {[&](ControllerRig& r) { r.controller.LoadGCode(path); }, "<< Cannot start: machine is not connected."},
      {[](ControllerRig& r) { r.ConnectIdle(); }, "<< Cannot start: no G-code loaded."},
      {[&](ControllerRig& r) {
         r.ConnectIdle();
         r.controller.LoadGCode(path);
         r.s().stream_error = true;
       },
       "<< Cannot start: stream is in error state. Stop/reset or reload G-code first."},
      {[](ControllerRig& r) {
         r.ConnectIdle();
         r.StartJob({"G1 X1"});
       },
       "<< Cannot start: job is already running."},
      {[&](ControllerRig& r) {
         r.ConnectIdle();
         r.controller.LoadGCode(path);
         r.s().job_paused = true;
       },
       "<< Cannot start: job is paused. Use resume instead."},
      {[&](ControllerRig& r) {
         r.ConnectIdle();
         r.controller.LoadGCode(path);
         r.QueueBlocking("$H\n");
       },
       "<< Cannot start: waiting for pending command responses."},
      {[&](ControllerRig& r) {
         r.ConnectIdle();
         r.controller.LoadGCode(path);
         r.Feed("<Hold:0|MPos:0,0,0>\n");
       },
       "<< Cannot start: machine is Hold:0, not Idle."},
      {[&](ControllerRig& r) {
         r.ConnectIdle();
         r.controller.LoadGCode(path);
         r.s().checkpoint.active = true;
       },
       ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ControllerRig r;
    cases[i].setup(r);
    const bool was_running = r.s().job_running;
    const auto entries = r.Log().size();
    r.controller.StartJob();
    if (cases[i].log.empty()) {
      EXPECT_EQ(r.Log().size(), entries);
    } else {
      EXPECT_EQ(r.LastLog(), cases[i].log);
    }
    EXPECT_EQ(r.s().job_running, was_running);
    EXPECT_TRUE(r.TakeWrites().empty());
  }
}

TEST_F(JobsTest, StartWithTheLaserOnSwitchesItOffFirst) {
  rig.ConnectIdle();
  LoadTenMoves();
  rig.s().laser_on = true;
  rig.controller.StartJob();
  EXPECT_FALSE(rig.s().job_running);
  EXPECT_TRUE(rig.s().start_after_laser_off);
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), Strings{"M5\n"});
}

TEST_F(JobsTest, StartAtLineTreatsEarlierLinesAsDone) {
  rig.ConnectIdle();
  LoadTenMoves();
  for (int bad : {-1, 10}) EXPECT_FALSE(rig.controller.StartJobAtLine(bad));
  EXPECT_TRUE(rig.Log().empty());
  ASSERT_TRUE(rig.controller.StartJobAtLine(5));
  const auto queue = rig.controller.GetQueue();
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(queue[static_cast<std::size_t>(i)].status, i < 5 ? "Processed" : "Pending");
  EXPECT_EQ(rig.controller.GetSentLines(), 5);
  EXPECT_EQ(rig.controller.GetProcessedLines(), 5);
  EXPECT_NEAR(rig.controller.GetEstimatedRemainingSeconds(), 10.0 - queue[4].estimated_seconds, 1e-9);
  EXPECT_NEAR(rig.controller.GetEstimatedRemainingSeconds(), 5.0, 1e-6);
  rig.Step();
  const auto writes = rig.TakeWrites();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0], "X60\n");
  EXPECT_FALSE(rig.controller.StartJobAtLine(0));  // already running
}

TEST_F(JobsTest, JobCompletesOnceAtAnIdleReportAfterEveryOk) {
  rig.ConnectIdle();
  Load({"G1 X10 F600", "G1 X20"});
  rig.controller.StartJob();
  rig.Step();
  EXPECT_EQ(rig.TakeWrites(), (Strings{"G1 X10 F600\n", "G1 X20\n"}));
  rig.clock.Advance(std::chrono::milliseconds(2500));
  rig.port->Feed("ok\n<Idle|MPos:0,0,0>\n");  // Idle between the two answers
  rig.Step();
  double seconds = -1;
  EXPECT_FALSE(rig.controller.ConsumeJobCompletion(seconds));
  rig.Feed("ok\n");
  EXPECT_TRUE(rig.s().job_finishing);
  EXPECT_FALSE(rig.controller.ConsumeJobCompletion(seconds));
  rig.Feed("<Run|MPos:0,0,0>\n");
  EXPECT_FALSE(rig.controller.ConsumeJobCompletion(seconds));
  rig.clock.Advance(std::chrono::milliseconds(1));
  rig.Ask();
  rig.Feed("<Idle|MPos:0,0,0>\n");
  EXPECT_TRUE(rig.controller.ConsumeJobCompletion(seconds));
  EXPECT_DOUBLE_EQ(seconds, 2.501);
  EXPECT_FALSE(rig.controller.ConsumeJobCompletion(seconds));
  rig.Feed("<Idle|MPos:0,0,0>\n");
  EXPECT_FALSE(rig.controller.ConsumeJobCompletion(seconds));
  EXPECT_EQ(rig.controller.GetEstimatedRemainingSeconds(), 0.0);
  EXPECT_FALSE(rig.s().job_running);
}

TEST_F(JobsTest, RemainingTimeIsNeverNegative) {
  EXPECT_EQ(rig.controller.GetEstimatedRemainingSeconds(), 0.0);
  LoadTenMoves();
  for (int processed : {-3, 0, 1, 9, 10, 11}) {
    rig.s().processed_lines = processed;
    const double remaining = rig.controller.GetEstimatedRemainingSeconds();
    EXPECT_GE(remaining, 0.0) << processed;
    EXPECT_NEAR(remaining, processed >= 1 && processed <= 10 ? 10.0 - processed : 10.0, 1e-6) << processed;
  }
  rig.s().total_estimated_seconds = 1.0;  // an estimate below the line's running sum
  rig.s().processed_lines = 5;
  EXPECT_EQ(rig.controller.GetEstimatedRemainingSeconds(), 0.0);
}

// --- pause, resume, stop -------------------------------------------------------------

TEST_F(JobsTest, PauseBetweenLinesAndResumeWithoutCycleStart) {
  rig.ConnectIdle();
  rig.controller.PauseJob();
  EXPECT_EQ(rig.LastLog(), "<< Cannot pause: machine is not running.");
  LoadTenMoves();
  rig.controller.StartJob();
  rig.controller.PauseJob();
  EXPECT_EQ(rig.TakeWrites(), Strings{"!"});
  EXPECT_EQ(rig.LastLog(), ">> !");
  EXPECT_TRUE(rig.s().job_paused);
  EXPECT_FALSE(rig.s().job_running);
  EXPECT_EQ(rig.controller.GetState().status, "Hold");
  rig.Step();
  EXPECT_TRUE(rig.TakeWrites().empty());  // no line while paused
  // GRBL holds on "!" at rest too; an Idle read now was served before the
  // hold, in the pass that took it or earlier.
  rig.Feed("<Idle|MPos:0,0,0>\n");
  EXPECT_EQ(rig.controller.GetState().status, "Hold");
  rig.controller.ResumeJob();
  EXPECT_TRUE(rig.s().job_running);
  EXPECT_FALSE(rig.s().job_paused);
  rig.Step();
  const auto writes = rig.TakeWrites();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], "~");
  EXPECT_EQ(writes[1], "G1 X10 F600\n");  // streaming goes on after the cycle start
}

TEST_F(JobsTest, ResumeFromHoldWritesCycleStart) {
  rig.ConnectIdle();
  rig.controller.ResumeJob();
  EXPECT_EQ(rig.LastLog(), "<< Cannot resume: machine is not in Hold/Door state.");
  LoadTenMoves();
  rig.controller.StartJob();
  rig.controller.PauseJob();
  rig.Feed("<Hold:0|MPos:0,0,0>\n");
  rig.TakeWrites();
  rig.controller.ResumeJob();
  EXPECT_EQ(rig.TakeWrites(), Strings{"~"});
  EXPECT_TRUE(rig.s().job_running);
  EXPECT_EQ(rig.controller.GetState().status, "Run");
  // A door without a job: "~" and the state text only.
  ControllerRig door;
  door.ConnectIdle();
  door.Feed("<Door:0|MPos:0,0,0>\n");
  door.controller.ResumeJob();
  EXPECT_EQ(door.TakeWrites(), Strings{"~"});
  EXPECT_EQ(door.controller.GetState().status, "Run");
  EXPECT_FALSE(door.s().job_running);
}

TEST_F(JobsTest, AlarmHaltCannotBeResumedOnlyStopped) {
  rig.ConnectIdle();
  LoadTenMoves();
  rig.controller.StartJob();
  rig.Step();
  rig.Feed("ALARM:1\n<Hold:0|MPos:0,0,0>\n");
  rig.TakeWrites();
  rig.controller.ResumeJob();
  EXPECT_EQ(rig.LastLog(), "<< Cannot resume: machine is not in Hold/Door state.");
  EXPECT_TRUE(rig.TakeWrites().empty());
  rig.controller.StopJob();
  EXPECT_EQ(rig.TakeWrites(), Strings{"\x18"});
  EXPECT_EQ(rig.LastLog(), ">> Ctrl+X");
  EXPECT_FALSE(rig.s().stream_error);
  EXPECT_FALSE(rig.s().job_paused);
  EXPECT_EQ(rig.controller.GetRxBufferFill(), 0);
  EXPECT_EQ(rig.controller.GetState().status, "Connecting");
  // The program and its statuses stay.
  const auto queue = rig.controller.GetQueue();
  ASSERT_EQ(queue.size(), 10u);
  EXPECT_EQ(queue[0].status, "Sent");
}

// A job line GRBL refuses halts the job in the feed hold the controller
// writes at once: the machine is held from that write on, before a report
// shows the hold, while GRBL slows down and rests in it. What ends that hold
// ends it for good: a later hold of a stream halted otherwise (an alarm, a
// restart, a reset) or on another link is no such hold.
TEST_F(JobsTest, HeldAfterRefusedLineFromTheHoldsWriteUntilItEnds) {
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> end;
  } cases[] = {
      {"alarm", [](ControllerRig& r) { r.Feed("ALARM:1\n<Idle|MPos:0,0,0>\n"); }},
      {"firmware restart",
       [](ControllerRig& r) { r.Feed("\r\nGrbl 1.1h ['$' for help]\r\n<Idle|MPos:0,0,0>\n"); }},
      {"stop",
       [](ControllerRig& r) {
         r.controller.StopJob();
         r.Feed("<Idle|MPos:0,0,0>\n");
       }},
      {"reconnect",
       [](ControllerRig& r) {
         r.controller.Disconnect();
         r.ConnectIdle();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig held;
    held.ConnectIdle();
    held.Feed("<Run|MPos:0,0,0>\n");
    held.StartJob({"G1 X10 F600", "G5 X1", "G1 X20"});
    held.Step();
    held.TakeWrites();
    EXPECT_FALSE(held.controller.HeldAfterRefusedLine());
    held.Feed("ok\nerror:20\n");
    ASSERT_EQ(held.TakeWrites(), Strings{"!"});
    EXPECT_TRUE(held.controller.HeldAfterRefusedLine());  // no report of the hold yet
    held.Feed("<Hold:1|MPos:1,0,0>\n");
    EXPECT_TRUE(held.controller.HeldAfterRefusedLine());
    held.Feed("ok\n<Hold:0|MPos:2,0,0>\n");
    EXPECT_TRUE(held.controller.HeldAfterRefusedLine());
    c.end(held);
    EXPECT_FALSE(held.controller.HeldAfterRefusedLine());
    // The page's own hold afterwards.
    ASSERT_TRUE(held.controller.SendRealtimeCmd('!'));
    held.Feed("<Hold:0|MPos:2,0,0>\n");
    EXPECT_FALSE(held.controller.HeldAfterRefusedLine());
  }
}

TEST_F(JobsTest, StopAndSoftResetEndEverythingInFlight) {
  struct Case {
    bool soft_reset;
    std::string probe_message;
  } cases[] = {{false, "Z probing was cancelled."}, {true, "Z probing was cancelled by soft reset."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soft_reset);
    ControllerRig r;
    r.ConnectIdle();
    r.QueueBlocking("G38.2 Z-10 F100\n");
    r.QueueBlocking("G4 P0\n");
    r.Step();
    r.s().probe.state = 1;
    r.s().probe_pending = 2;
    r.s().frame_state = 1;
    r.s().laser_on = r.s().config_read_pending = true;
    r.s().config.state = 1;
    r.TakeWrites();
    if (c.soft_reset) {
      r.controller.SoftReset();
    } else {
      r.controller.StopJob();
    }
    EXPECT_EQ(r.TakeWrites(), Strings{"\x18"});
    EXPECT_EQ(r.s().probe.state, 3);
    EXPECT_EQ(r.s().probe.message, c.probe_message);
    EXPECT_EQ(r.s().probe_pending, 0);
    EXPECT_EQ(r.s().frame_state, 3);
    EXPECT_EQ(r.s().config.state, 3);
    EXPECT_EQ(r.s().config.message, "Configuration read was interrupted by controller reset.");
    EXPECT_FALSE(r.s().laser_on || r.s().config_read_pending);
    EXPECT_TRUE(r.s().blocking_queue.empty() && r.s().sent_commands.empty());
    EXPECT_EQ(r.controller.GetState().status, "Connecting");
  }
}

TEST_F(JobsTest, StopNeedsSomethingToStopSoftResetOnlyAConnection) {
  rig.controller.SoftReset();
  rig.controller.StopJob();
  EXPECT_EQ(rig.Log(), Strings{"<< Cannot stop: no active job or motion to stop."});
  rig.ConnectIdle();
  rig.controller.StopJob();
  EXPECT_EQ(rig.LastLog(), "<< Cannot stop: no active job or motion to stop.");
  EXPECT_TRUE(rig.TakeWrites().empty());
  rig.controller.SoftReset();
  EXPECT_EQ(rig.TakeWrites(), Strings{"\x18"});
}

// A failed soft-reset write ends in the serial failure and nothing else.
TEST_F(JobsTest, FailedStopWriteMarksTheLinkLost) {
  rig.ConnectIdle();
  LoadTenMoves();
  rig.controller.StartJob();
  rig.s().probe.state = 1;
  rig.port->LimitNextWrite(0);
  rig.controller.StopJob();
  EXPECT_FALSE(rig.controller.IsConnected());
  EXPECT_TRUE(rig.s().stream_error);
  EXPECT_EQ(rig.s().probe.message,
            "Serial connection lost while Z probing: Incomplete realtime serial write");
  EXPECT_EQ(rig.LastLog(), "<< Serial connection lost: Incomplete realtime serial write");
}

// --- realtime bytes ---------------------------------------------------------------------

TEST_F(JobsTest, RealtimeGating) {
  const std::string unsupported =
      "<< Override command blocked: corresponding GRBL 1.1 realtime override support is not confirmed.";
  const std::string resume_blocked = "<< Cannot resume: tool change is pending or the stream has failed.";
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> setup;
    unsigned char byte;
    std::string written;  // empty: refused
    std::string log;      // last log entry afterwards ("" for none)
    // Whether the driver's job streams afterwards (-1: no job).
    int job_running = -1;
  } cases[] = {
      {"feed override before any information", [](ControllerRig&) {}, 0x91, "", unsupported},
      {"feed override after a 1.1 banner", [](ControllerRig& r) { r.Feed("Grbl 1.1h ['$' for help]\n"); },
       0x91, "\x91", "<< Grbl 1.1h ['$' for help]"},
      {"feed override after an Ov field",
       [](ControllerRig& r) { r.Feed("<Idle|MPos:0,0,0|Ov:100,100,100>\n"); }, 0x90, "\x90", ""},
      {"feed override on 0.9", [](ControllerRig& r) { r.Feed("Grbl 0.9j ['$' for help]\n"); }, 0x94, "",
       unsupported},
      {"spindle override before the options", [](ControllerRig& r) { r.Feed("Grbl 1.1h ['$' for help]\n"); },
       0x9A, "", unsupported},
      {"spindle override with a variable spindle",
       [](ControllerRig& r) { r.Feed("[VER:1.1h.20190825:]\n[OPT:V,15,128]\n"); }, 0x9A, "\x9A", ""},
      {"spindle stop without a variable spindle",
       [](ControllerRig& r) { r.Feed("[VER:1.1h.20190825:]\n[OPT:,15,128]\n"); }, 0x9E, "", unsupported},
      {"rapid override is never gated", [](ControllerRig&) {}, 0x95, "\x95", ""},
      {"status poll, not logged", [](ControllerRig&) {}, '?', "?", ""},
      {"jog cancel", [](ControllerRig&) {}, 0x85, "\x85", ">> Jog cancel"},
      {"feed hold", [](ControllerRig&) {}, '!', "!", ">> !"},
      {"cycle start", [](ControllerRig&) {}, '~', "~", ">> ~"},
      {"cycle start while halted", [](ControllerRig& r) { r.s().stream_error = true; }, '~', "",
       resume_blocked},
      {"cycle start during TC:1", [](ControllerRig& r) { r.Feed("<Idle|MPos:0,0,0|TC:1>\n"); }, '~', "",
       resume_blocked},
      {"cycle start after a failed tool change", [](ControllerRig& r) { r.s().tool_change.Fail("x"); }, '~',
       "", resume_blocked},
      {"soft reset", [](ControllerRig&) {}, 0x18, "\x18", ">> Ctrl+X"},
      // GRBL reads no hold during its homing cycle and finds the byte at
      // the cycle's end, in no state it holds.
      {"feed hold during homing", [](ControllerRig& r) { r.Feed("<Home|MPos:0,0,0>\n"); }, '!', "",
       "<< Cannot hold: a homing cycle runs to its end; a reset stops it."},
      // GRBL ends a jog on a hold as on the jog cancel; a "!" that arrives
      // once the jog ended would hold the idle machine.
      {"feed hold during a jog", [](ControllerRig& r) { r.Feed("<Jog|MPos:0,0,0>\n"); }, '!', "\x85",
       ">> Jog cancel"},
      // The cycle start of a paused job is its resume: the program streams
      // on with the machine.
      {"cycle start of a job held by its pause",
       [](ControllerRig& r) {
         r.StartJob({"G1 X1 F600", "G1 X2 F600"});
         r.controller.PauseJob();
         r.Feed("<Hold:0|MPos:0,0,0>\n");
       },
       '~', "~", ">> ~", 1},
      // GRBL holds on "!" between lines too: the Idle it served before the
      // hold leaves the cycle start its resume.
      {"cycle start of a job paused between lines",
       [](ControllerRig& r) {
         r.StartJob({"G1 X1 F600", "G1 X2 F600"});
         r.controller.PauseJob();
         r.Feed("<Idle|MPos:0,0,0>\n");
       },
       '~', "~", ">> ~", 1},
      {"cycle start of a plain hold during a job",
       [](ControllerRig& r) {
         r.StartJob({"G1 X1 F600", "G1 X2 F600"});
         r.controller.SendRealtimeCmd('!');
         r.Feed("<Hold:0|MPos:0,0,0>\n");
       },
       '~', "~", ">> ~", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig r;
    r.Connect();
    c.setup(r);
    const auto entries = r.Log().size();
    r.TakeWrites();
    r.controller.SendRealtimeCmd(c.byte);
    EXPECT_EQ(r.port->Written(), c.written);
    if (c.log.empty()) {
      EXPECT_EQ(r.Log().size(), entries);
    } else {
      EXPECT_EQ(r.LastLog(), c.log);
    }
    if (c.job_running >= 0) {
      EXPECT_EQ(r.s().job_running, c.job_running == 1);
      EXPECT_NE(r.s().job_paused, c.job_running == 1);
    }
  }
}

// GRBL ends a jog on a feed hold as on the jog cancel; the pause sends the
// cancel, which GRBL ignores once the jog has ended, where a late hold would
// hold the idle machine. A homing cycle is not held: no pause then.
TEST_F(JobsTest, PauseCancelsAJogAndLeavesHomingAlone) {
  rig.ConnectIdle();
  rig.QueueMotion("$J=G91 X10 F100\n");
  rig.Step();
  rig.Feed("<Jog|MPos:1,0,0>\n");
  rig.TakeWrites();
  rig.QueueMotion("$J=G91 X10 F100\n");
  EXPECT_TRUE(rig.controller.CanPauseJob());
  rig.controller.PauseJob();
  EXPECT_EQ(rig.TakeWrites(), Strings{"\x85"});
  EXPECT_TRUE(rig.s().motion_queue.empty());  // the waiting jog never starts
  EXPECT_FALSE(rig.s().job_paused);
  EXPECT_EQ(rig.controller.GetState().status, "Jog");
  rig.Feed("<Home|MPos:1,0,0>\n");
  EXPECT_FALSE(rig.controller.CanPauseJob());
  rig.controller.PauseJob();
  EXPECT_TRUE(rig.TakeWrites().empty());
  EXPECT_EQ(rig.LastLog(), "<< Cannot pause: machine is not running.");
}

TEST_F(JobsTest, JogCancelOnlyWhenConnected) {
  rig.controller.JogCancel();
  EXPECT_TRUE(rig.port->Written().empty());
  rig.Connect();
  rig.controller.JogCancel();
  EXPECT_EQ(rig.TakeWrites(), Strings{"\x85"});
  EXPECT_EQ(rig.LastLog(), ">> Jog cancel");
}

}  // namespace
