// Scripted machine sessions: the program run as a child process against the
// fake GRBL device on a pseudo-terminal.
#include "cli/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_fixture.h"
#include "gcode/prepared_program.h"
#include "machine/machine_controller.h"
#include "machine/nano_machine_controls.h"
#include "support/fake_grbl.h"
#include "support/manual_clock.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeGrbl;
using testing::DriverProcess;

const std::vector<std::string> kNoRecorder = {"DRIVER_SERIAL_DIAGNOSTICS=false"};

class Session : public testing::ScratchFolder {
 protected:
  std::string connecting() const {
    return "Diagnostics: off\nConnecting " + fake.slave_path() +
           " at 115200 (original dero-dar controller and serial library)\n";
  }
  // The lines the device received that belong to `program`, in order.
  std::vector<std::string> job_lines(const std::vector<std::string>& program) const {
    std::vector<std::string> got;
    for (const auto& line : fake.lines()) {
      if (std::find(program.begin(), program.end(), line) != program.end()) got.push_back(line);
    }
    return got;
  }
  std::string program_file(const std::string& text) {
    write(folder_ / "job.gcode", text);
    return (folder_ / "job.gcode").string();
  }

  FakeGrbl fake;
};

TEST_F(Session, StatusPrintsOneSnapshot) {
  const auto result = testing::run_driver({"--port", fake.slave_path(), "--status"}, kNoRecorder);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out.rfind(connecting(), 0), 0u) << result.out;
  // The controller's "$I" request (3 bytes) may already be out, unanswered.
  const std::string job = "Job idle: acknowledged 0/0, sent 0, pending bytes ";
  const auto first = result.out.find(job);
  ASSERT_NE(first, std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(job, first + 1), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
}

TEST_F(Session, RunStreamsThePreparedProgram) {
  std::string text = "; job\r\nG21\nG90 (absolute)\n";
  for (int i = 1; i <= 60; ++i) text += "G1 X" + std::to_string(i) + " Y" + std::to_string(i % 7) + " F600\n";
  const std::string path = program_file(text + "M5\n");
  const auto program = normalize_gcode(text + "M5\n", kGrblReceiveWindow);
  const auto result = testing::run_driver({"--port", fake.slave_path(), "--run", path}, kNoRecorder);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(job_lines(program), program);
  EXPECT_TRUE(fake.violations().empty());
  EXPECT_LE(fake.max_in_flight(), 127u);
  // The controller's one-time "$I" request (3 bytes) may be sent while the
  // job streams and still be unanswered when completion is reported.
  const bool idle_link =
      result.out.find("Job complete: acknowledged 63/63, sent 63, pending bytes 0\n") != std::string::npos;
  const bool info_pending =
      result.out.find("Job complete: acknowledged 63/63, sent 63, pending bytes 3\n") != std::string::npos;
  EXPECT_TRUE(idle_link || info_pending) << result.out;
}

TEST_F(Session, InterruptStopsTheOwnedJob) {
  fake.set_move_time(50ms);
  std::string text;
  for (int i = 1; i <= 200; ++i) text += "G1 X" + std::to_string(i) + " F600\n";
  DriverProcess driver({"--port", fake.slave_path(), "--run", program_file(text)}, kNoRecorder);
  ASSERT_TRUE(fake.wait_for_lines(12, 10s));
  driver.send_signal(SIGINT);
  const auto result = driver.finish();
  EXPECT_EQ(result.exit_code, 130) << result.out << result.err;
  EXPECT_NE(result.out.find("Interrupted\n"), std::string::npos) << result.out;
  EXPECT_TRUE(fake.wait_for_realtime(0x18, 2s));
  EXPECT_LT(fake.lines().size(), 200u);
  // The reset stopped the machine in motion: GRBL stays in alarm, and says so.
  EXPECT_NE(result.out.find("The machine is now in alarm after the reset; unlock it with --command '$X'\n"),
            std::string::npos)
      << result.out;
}

TEST_F(Session, LinkLossEndsTheRun) {
  fake.set_move_time(50ms);
  std::string text;
  for (int i = 1; i <= 200; ++i) text += "G1 X" + std::to_string(i) + " F600\n";
  DriverProcess driver({"--port", fake.slave_path(), "--run", program_file(text)}, kNoRecorder);
  ASSERT_TRUE(fake.wait_for_lines(12, 10s));
  fake.drop_link();
  const auto result = driver.finish();
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_EQ(result.err.rfind("Machine operation failed: ", 0), 0u) << result.err;
}

TEST_F(Session, FirmwareResetEndsTheRun) {
  // A reset while the machine stands still (here: a line left unanswered)
  // raises no alarm; the firmware only prints its banner.
  fake.add_handler("G90", [](FakeGrbl::Device&, const std::string&) {
    FakeGrbl::Reply never_answered;
    never_answered.answer.clear();
    return never_answered;
  });
  DriverProcess driver({"--port", fake.slave_path(), "--run", program_file("G21\nG90\nG21\n")}, kNoRecorder);
  ASSERT_TRUE(fake.wait_for_line("G90", 10s));
  fake.reset();
  const auto result = driver.finish();
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("[startup] Grbl"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "Machine operation failed: Job stopped before it completed\n");
}

TEST_F(Session, TimeoutWhenTheJobCanNeverStart) {
  fake.set_state("Alarm");
  const auto result = testing::run_driver(
      {"--port", fake.slave_path(), "--run", program_file("G1 X1\n"), "--timeout", "1"}, kNoRecorder);
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_EQ(result.err, "Machine connection/operation failed: Configured CLI timeout exceeded\n");
}

TEST_F(Session, RunNeverStartsAProgramTheLoadHalted) {
  // The controller loads a program with a line it can never send halted at
  // that line, as a program that cannot be started; starting it anyway runs
  // the lines before it and stops the machine part-way through the work.
  const std::vector<std::string> unsendable = {
      "G1 X1 Y" + std::string(120, '1') + " F600",  // too long for the receive window
      "G1 X1 Y1 F600 \xC3\xA9",                     // a byte GRBL would act on at once
  };
  for (const auto& line : unsendable) {
    SCOPED_TRACE(line.size());
    FakeGrbl device;
    const auto result = testing::run_driver(
        {"--port", device.slave_path(), "--run", program_file("G21\nG0 Z5\n" + line + "\nG0 Z10\n")},
        kNoRecorder);
    EXPECT_NE(result.exit_code, 0) << result.out << result.err;
    for (const std::string program_line : {"G21", "G0 Z5", "G0 Z10"}) {
      EXPECT_FALSE(device.wait_for_line(program_line, 100ms)) << result.out << result.err;
    }
  }
}

TEST_F(Session, CommandHomes) {
  const auto result = testing::run_driver({"--port", fake.slave_path(), "--command", "$H"}, kNoRecorder);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const auto lines = fake.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "$H"), lines.end());
  EXPECT_EQ(result.err, "");
}

TEST_F(Session, CommandTheControllerRefusesFails) {
  // Alarm allows manual lines, but not a tool-magazine cycle.
  fake.set_state("Alarm");
  const auto result =
      testing::run_driver({"--port", fake.slave_path(), "--command", "$KNIFE_RELEASE"}, kNoRecorder);
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_EQ(
      result.err,
      "Machine connection/operation failed: Manual command is unavailable in the current machine state\n");
  const auto lines = fake.lines();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "$KNIFE_RELEASE"), lines.end());
}

TEST_F(Session, CommandTheFirmwareRefusesFails) {
  // The line goes out and the firmware answers "error:": it did not take it.
  for (const std::string command : {"$Q", "G1 X5"}) {  // error:3 (unknown), error:22 (no feed rate)
    SCOPED_TRACE(command);
    FakeGrbl device;
    const auto result =
        testing::run_driver({"--port", device.slave_path(), "--command", command}, kNoRecorder);
    ASSERT_TRUE(device.wait_for_line(command, 2s)) << result.out;
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_EQ(result.err.rfind("Machine ", 0), 0u) << result.err;
  }
}

TEST_F(Session, CommandStoppedByAnAlarmFails) {
  // A homing cycle that finds no switch raises an alarm and the firmware
  // never answers the "$H" line.
  fake.add_handler("$H", [](FakeGrbl::Device&, const std::string&) {
    FakeGrbl::Reply reply;
    reply.answer.clear();
    reply.delay = 200ms;
    reply.busy_state = "Home";
    reply.done = [](FakeGrbl::Device& device) { device.alarm(9); };
    return reply;
  });
  const auto result =
      testing::run_driver({"--port", fake.slave_path(), "--command", "$H", "--timeout", "20"}, kNoRecorder);
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_EQ(result.err, "Machine connection/operation failed: The machine stopped the command: ALARM:9\n");
}

TEST_F(Session, CommandPrintsItsReplyBeforeItEnds) {
  // A system command leaves the machine Idle, so it is taken as soon as its
  // reply arrives; the reply is what the user asked for.
  const auto result = testing::run_driver({"--port", fake.slave_path(), "--command", "$G"}, kNoRecorder);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("[tx] $G\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("[ack] [GC:"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("ok -> $G\n"), std::string::npos) << result.out;
}

// A run the firmware refuses ends with a reset, and the process exits at
// once: the banner of that reset may reach the next session only after it
// opened the port (still in the USB bridge). It arrives before the next
// command goes out, so it is that connection's start-up, not a restart
// during the command. An idle machine is asked its "$I" first, so the
// command goes out right after that reply, close behind the banner. Each
// round is a new connection.
TEST_F(Session, CommandTakesALateBannerForTheStartUp) {
  for (const std::string state : {"Alarm", "Idle", "Alarm", "Idle"}) {
    SCOPED_TRACE(state);
    fake.set_state(state);
    const std::size_t sent_before = fake.sent().size();
    fake.send_banner_before_next_report();
    const auto result = testing::run_driver({"--port", fake.slave_path(), "--command", "$X"}, kNoRecorder);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("[startup] Grbl 1.1h ['$' for help]\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("ok -> $X\n"), std::string::npos) << result.out;
    EXPECT_EQ(fake.state(), "Idle");
    // The order the round is about: the banner went out before the first
    // report of the connection, and so before the "$X" came in.
    const std::string sent = fake.sent().substr(sent_before);
    ASSERT_LT(sent.find("Grbl 1.1h"), sent.find("<" + state + "|")) << sent;
  }
}

// The connection asks "$I" itself at its start; --command '$I' prints the
// reply to its own line, which this device tells apart by its build text,
// and which comes only after a status report followed the start-up's reply.
TEST_F(Session, CommandPrintsItsOwnReplyNotTheStartUpQuerys) {
  std::atomic<int> queries = 0;
  fake.add_handler("$I", [&queries](FakeGrbl::Device& device, const std::string& line) {
    FakeGrbl::Reply reply = device.builtin(line);
    if (++queries > 1) {
      reply.lines.front() = "[VER:1.1h.20190825:asked]";
      reply.delay = 400ms;  // longer than the status poll
    }
    return reply;
  });
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    queries = 0;
    const auto result = testing::run_driver({"--port", fake.slave_path(), "--command", "$I"}, kNoRecorder);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(queries, 2) << result.out;
    EXPECT_NE(result.out.find("[ack] [VER:1.1h.20190825:asked]\n[OPT:V,15,128]\nok -> $I\n"),
              std::string::npos)
        << result.out;
  }
}

// What a new user reads for a first command: a snapshot only once it is the
// machine's own report, and no warning about the answers to the wake-up.
TEST_F(Session, CommandPrintsOnlyWhatTheMachineSaid) {
  const auto result = testing::run_driver({"--port", fake.slave_path(), "--command", "G0 X5"}, kNoRecorder);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out.rfind(connecting(), 0), 0u) << result.out;
  EXPECT_EQ(result.out.find("<Connecting"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Protocol warning"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("<Idle|"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
}

// With $13=1 GRBL reports lengths in inches. The command line prints a
// position only once the report units are known and a report was read in
// them, and a work offset only once such a report carried one; a machine
// met in Alarm has its units read too. The machine stands at 127/63.5 mm
// (5/2.5 in), G54 at X127 Y63.5.
TEST_F(Session, InchReportsPrintAsMillimetresOrNotAtAll) {
  const auto set_up =
      testing::run_driver({"--port", fake.slave_path(), "--command", "G10 L2 P1 X127 Y63.5"}, kNoRecorder);
  ASSERT_EQ(set_up.exit_code, 0) << set_up.out << set_up.err;
  fake.set_machine_position({127.0, 63.5, 0.0});
  fake.set_setting(13, "1");
  struct Case {
    std::string state;
    std::vector<std::string> arguments;
    std::string expected;  // printed exactly once
  };
  const std::vector<Case> cases = {
      {"Idle", {"--status"}, "<Idle|MPos:127.000,63.500,0.000|"},
      {"Alarm", {"--status"}, "<Alarm|MPos:127.000,63.500,0.000|"},
      {"Idle", {"--command", "$#"}, "[G54:127.000,63.500,0.000]\n"},
      {"Alarm", {"--command", "$#"}, "[G54:127.000,63.500,0.000]\n"},
      {"Idle", {"--command", "G4 P0.1"}, "<Idle|MPos:127.000,63.500,0.000|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " " + c.arguments.back());
    fake.set_state(c.state);
    std::vector<std::string> arguments = {"--port", fake.slave_path()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto result = testing::run_driver(arguments, kNoRecorder);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(c.expected), std::string::npos) << result.out;
    // No inch figure: GRBL prints four decimals in inches, the driver's
    // millimetres have three at most.
    EXPECT_EQ(result.out.find(".0000"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("MPos:5."), std::string::npos) << result.out;
    const auto offset = result.out.find("WCO:");
    if (offset != std::string::npos) {
      EXPECT_EQ(result.out.substr(offset, 25), "WCO:127.000,63.500,0.000|");
    }
  }
}

// The work offset comes in every tenth report of GRBL's, so a session may
// end before any report carried it: the status line then has no "WCO:"
// rather than a zero that may be false. One that came is printed.
TEST_F(Session, StatusPrintsTheWorkOffsetOnlyOnceReported) {
  for (const int wco_every : {1000, 1}) {
    SCOPED_TRACE(wco_every);
    FakeGrbl::Options options;
    options.wco_every = wco_every;
    FakeGrbl device(options);
    // The connection's first report, which carries the offset, comes
    // before the units read's reply: it is not taken as millimetres.
    const auto result = testing::run_driver({"--port", device.slave_path(), "--status"}, kNoRecorder);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string line =
        wco_every == 1 ? "<Idle|MPos:0.000,0.000,0.000|WCO:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>\n"
                       : "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>\n";
    EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
  }
}

// A failed run ends with a reset; its banner may reach the next session
// only after that session's wake-up reached the machine, which then
// answers all of the wake-up's empty lines after the banner. Those answers
// are the wake-up's, not replies without a command.
TEST_F(Session, CommandAfterARestartBannerAheadOfTheWakeUpsAnswers) {
  for (const std::string state : {"Idle", "Alarm"}) {
    SCOPED_TRACE(state);
    fake.set_state(state);
    fake.send_banner_before_next_answer();
    const auto result = testing::run_driver({"--port", fake.slave_path(), "--command", "$X"}, kNoRecorder);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[startup] Grbl 1.1h ['$' for help]\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Protocol warning"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("ok -> $X\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

// A restart after the command went out drops it unanswered: the command
// ends with the banner instead of waiting for a reply that never comes.
TEST_F(Session, CommandEndsWhenTheMachineRestartsBeforeItsReply) {
  std::atomic<bool> held = false;
  fake.add_handler("G4", [&held](FakeGrbl::Device& device, const std::string& line) {
    if (held) return device.builtin(line);
    held = true;
    FakeGrbl::Reply never_answered;
    never_answered.answer.clear();
    return never_answered;
  });
  DriverProcess driver({"--port", fake.slave_path(), "--command", "G4 P0.1", "--timeout", "20"}, kNoRecorder);
  ASSERT_TRUE(fake.wait_for_line("G4 P0.1", 20s)) << driver.out();
  fake.reset();
  const auto result = driver.finish();
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_EQ(
      result.err,
      "Machine connection/operation failed: The machine stopped the command: Grbl 1.1h ['$' for help]\n");
}

// A FIFO nobody writes to would keep an open waiting for good: its type is
// checked before anything opens it, by --run and by the console's run.
TEST_F(Session, RunRefusesAFifoBeforeOpeningIt) {
  const std::string fifo = (folder_ / "job.gcode").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refusal = "G-code file is unreadable (not a regular file): " + fifo + "\n";
  const auto result = testing::run_driver({"--port", fake.slave_path(), "--run", fifo}, kNoRecorder);
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  EXPECT_EQ(result.err, refusal + "Run --help for usage.\n");

  DriverProcess driver({"--port", fake.slave_path()}, kNoRecorder, /*terminal=*/true);
  ASSERT_TRUE(driver.wait_for_output("> ", 10s)) << driver.out();
  driver.type("run " + fifo + "\r");
  const std::size_t typed = driver.out().size();
  driver.type("quit\r");
  ASSERT_TRUE(driver.wait_for_output("quit", 10s, typed)) << driver.out();
  const auto console = driver.finish();
  EXPECT_EQ(console.exit_code, 0) << console.out << console.err;
  EXPECT_NE(console.err.find("Command rejected: " + refusal), std::string::npos) << console.err;
}

TEST_F(Session, ConsoleOnATerminal) {
  DriverProcess driver({"--port", fake.slave_path()}, kNoRecorder, /*terminal=*/true);
  const unsigned flags_before = driver.terminal_local_flags();
  ASSERT_TRUE(driver.wait_for_output("> ", 10s)) << driver.out();
  // The connection's own queries end with "$N"; the job is idle with nothing
  // pending only after its reply.
  ASSERT_TRUE(driver.wait_for_output("ok -> $N", 10s)) << driver.out();
  driver.type("stat\x1b[Dus\r");
  ASSERT_TRUE(driver.wait_for_output("status\r\n", 5s)) << driver.out();
  ASSERT_TRUE(driver.wait_for_output("Job idle: acknowledged 0/0, sent 0, pending bytes 0\r\n", 5s))
      << driver.out();
  const unsigned typing = driver.terminal_local_flags();
  EXPECT_EQ(typing & (ICANON | ECHO), 0u);
  EXPECT_NE(typing & ISIG, 0u);
  // Home is refused while a line of the connection start ("$I") still waits
  // for its reply, as a user typing fast would see; type it again then.
  int homing_tries = 0;
  do {
    driver.type("home\r");
  } while (!fake.wait_for_line("$H", 1s) && ++homing_tries < 10);
  ASSERT_LT(homing_tries, 10) << driver.out();
  ASSERT_TRUE(fake.wait_for_state("Idle", 5s));
  // A report after the homing cycle, not the one printed at the start.
  const std::size_t before_status = driver.out().size();
  driver.type("status\r");
  ASSERT_TRUE(driver.wait_for_output("<Idle|", 5s, before_status)) << driver.out();
  // A line that is not UTF-8 is refused alone; the session goes on.
  driver.type("st\xC3(tus\r");
  ASSERT_TRUE(driver.wait_for_output("st(tus\r\n> ", 5s)) << driver.out();
  // Quitting while a job this console started still runs stops that job.
  fake.set_move_time(50ms);
  std::string text;
  for (int i = 1; i <= 200; ++i) text += "G1 X" + std::to_string(i) + " F600\n";
  driver.type("run \"" + program_file(text) + "\"\r");
  ASSERT_TRUE(fake.wait_for_lines(20, 10s)) << driver.out();
  driver.type("quit\r");
  const auto result = driver.finish();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_TRUE(fake.wait_for_realtime(0x18, 2s));
  std::string early_refusals;
  for (int i = 0; i < homing_tries; ++i)
    early_refusals += "Command rejected: Machine control is unavailable in the current state\n";
  EXPECT_EQ(result.err, early_refusals + "Command rejected: Unable to decode Unicode command input\n");
  EXPECT_EQ(driver.terminal_local_flags(), flags_before);
}

TEST_F(Session, CtrlCOnTheConsoleTerminal) {
  DriverProcess driver({"--port", fake.slave_path()}, kNoRecorder, /*terminal=*/true);
  ASSERT_TRUE(driver.wait_for_output("> ", 10s)) << driver.out();
  driver.type("hom");
  ASSERT_TRUE(driver.wait_for_output("hom", 5s)) << driver.out();  // events may follow the prompt
  driver.type("\x03");
  const auto result = driver.finish();
  EXPECT_EQ(result.exit_code, 130) << result.out << result.err;
  // The start-up queries' lines may come before or after the typed
  // text; the interruption is said after it.
  const std::size_t prompt = result.out.find("> ");
  ASSERT_NE(prompt, std::string::npos) << ::testing::PrintToString(result.out);
  const std::size_t typed = result.out.find("hom", prompt);
  ASSERT_NE(typed, std::string::npos) << ::testing::PrintToString(result.out);
  EXPECT_NE(result.out.find("Interrupted\r\n", typed), std::string::npos)
      << ::testing::PrintToString(result.out);
  EXPECT_NE(driver.terminal_local_flags() & ICANON, 0u);
}

TEST_F(Session, ConsoleQuitKeyRestoresTheTerminal) {
  // With signals kept, the terminal's quit key (Ctrl-\) reaches the console
  // as SIGQUIT; the typing settings must not outlive the program.
  DriverProcess driver({"--port", fake.slave_path()}, kNoRecorder, /*terminal=*/true);
  const unsigned flags_before = driver.terminal_local_flags();
  ASSERT_TRUE(driver.wait_for_output("> ", 10s)) << driver.out();
  ASSERT_EQ(driver.terminal_local_flags() & ICANON, 0u);
  driver.type("\x1c");
  driver.finish();
  EXPECT_EQ(driver.terminal_local_flags(), flags_before);
}

// GRBL moves a jog in whole motor steps: a console jog under one step on an
// axis (by $100-$102 as the machine printed them) would move that axis
// nothing or a whole step, so it is refused before anything is written, as
// the browser's jogs are; from one step on it goes out.
TEST_F(Session, AConsoleJogUnderOneMotorStepIsRefusedBeforeAnythingIsWritten) {
  fake.set_setting(102, "400.000");
  plintera::testing::ManualClock clock;
  MachineController controller(MachineController::Options{{}, &clock});
  NanoMachineControls controls(controller);
  ASSERT_TRUE(controller.native()->Connect(fake.slave_path(), 115200));
  controls.set_connection_info(fake.slave_path(), 115200);
  controller.begin_session(clock.now());
  const auto pass_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      clock.Advance(5ms);
      controller.tick(clock.now());
      controller.drain_events();
      std::this_thread::sleep_for(1ms);
    }
    return done();
  };
  ASSERT_TRUE(pass_until([&] {
    return controller.native()->GetStepsPerMm() == std::array<double, 3>{250, 250, 400} &&
           controller.native()->CanJog();
  }));
  bool print_status = false;
  bool owned = false;
  // The console's refusal, or "" for a jog handed to the controller.
  const auto type = [&](const std::string& line) -> std::string {
    try {
      dispatch_console(line, controller, controls, print_status, owned);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  const auto jogs = [&] {
    std::vector<std::string> written;
    for (const auto& line : fake.lines()) {
      if (line.rfind("$J=", 0) == 0) written.push_back(line);
    }
    return written;
  };
  const std::pair<const char*, char> under[] = {
      {"jog Y 0.0001 600", 'Y'},
      {"jog x -0.0039 600", 'X'},
      {"jog Z 0.0024 600", 'Z'},  // 0.96 of a step at 400 steps/mm
  };
  for (const auto& [line, axis] : under) {
    SCOPED_TRACE(line);
    EXPECT_EQ(type(line), std::string("Jog distance on ") + axis + " is under one motor step of the machine");
  }
  EXPECT_EQ(type("jog Y 0.004 600"), "");  // one step
  EXPECT_TRUE(fake.wait_for_line("$J=G91 Y0.004 F600", 10s));
  EXPECT_EQ(jogs(), std::vector<std::string>{"$J=G91 Y0.004 F600"});
  controller.native()->Disconnect();
}

TEST_F(Session, ConsoleExitStopsItsJog) {
  // A jog the console started is this process's operation: leaving the
  // console, by quit or by Ctrl-C, must not leave the machine moving.
  struct Case {
    const char* how;
    std::function<void(DriverProcess&)> leave;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"quit", [](DriverProcess& driver) { driver.type("quit\r"); }, 0},
      {"Ctrl-C", [](DriverProcess& driver) { driver.send_signal(SIGINT); }, 130},
  };
  const auto stopped = [](const FakeGrbl& device) {
    for (const auto& byte : device.realtime()) {
      if (byte.byte == 0x85 || byte.byte == 0x18) return true;
    }
    return false;
  };
  const auto jogged = [](const FakeGrbl& device) {
    for (const auto& line : device.lines()) {
      if (line.rfind("$J=", 0) == 0) return true;
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    FakeGrbl device;
    device.set_move_time(30s);
    DriverProcess driver({"--port", device.slave_path()}, kNoRecorder, /*terminal=*/true);
    ASSERT_TRUE(driver.wait_for_output("> ", 10s)) << driver.out();
    // Refused while the connection start's "$I" waits for its reply; again then.
    for (int tries = 0; tries < 10 && !jogged(device); ++tries) {
      driver.type("jog X 50 100\r");
      device.wait_for(jogged, 1s);
    }
    ASSERT_TRUE(jogged(device)) << driver.out();
    ASSERT_TRUE(device.wait_for_state("Jog", 5s));
    c.leave(driver);
    const auto result = driver.finish();
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    EXPECT_TRUE(device.wait_for(stopped, 2s)) << result.out;
  }
}

TEST_F(Session, RefusalsBeforeTheSessionBegins) {
  write(folder_ / "plain.txt", "");
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
  };
  const std::string map = (folder_ / "m.map").string();
  const std::vector<Case> cases = {
      {{"--port", (folder_ / "plain.txt").string(), "--status"},
       "Diagnostics: off\nConnecting " + (folder_ / "plain.txt").string() +
           " at 115200 (original dero-dar controller and serial library)\n",
       "Serial port must be a device path, such as /dev/ttyUSB0\nRun --help for usage.\n"},
      // Device paths that are no serial port: what they are.
      {{"--port", "/dev/null", "--status"},
       "Diagnostics: off\nConnecting /dev/null at 115200 (original dero-dar controller and serial library)\n",
       "/dev/null is a device that is not a terminal, not a serial port\nRun --help for usage.\n"},
      {{"--port", "/dev/tty", "--status"},
       "Diagnostics: off\nConnecting /dev/tty at 115200 (original dero-dar controller and serial library)\n",
       "/dev/tty is a terminal people type on, not a serial port\nRun --help for usage.\n"},
      {{"--port", "/dev/ptmx", "--status"},
       "Diagnostics: off\nConnecting /dev/ptmx at 115200 (original dero-dar controller and serial library)\n",
       "/dev/ptmx is the pseudo-terminal multiplexer, not a serial port\nRun --help for usage.\n"},
      {{"--port", fake.slave_path(), "--scan-level", "2", "2", "0", "0", "10", "10", "--map-output", map},
       "Diagnostics: off\n",
       "Level scanning is not part of the dero-dar controller; this native control mode does not implement "
       "it\n"
       "Run --help for usage.\n"},
      {{"--port", fake.slave_path(), "--run", program_file("G1 X1\nG1 X?2\n")},
       "Diagnostics: off\n",
       "G-code contains a realtime control byte\nThe byte '?' is at queued line 2: G1 X?2\nRun --help for "
       "usage.\n"},
      {{"--port", fake.slave_path(), "--command", "G0 X1\nG0 X2"},
       "Diagnostics: off\n",
       "--command requires exactly one executable command\nRun --help for usage.\n"},
      {{"--port", fake.slave_path(), "--baud", "3000000000", "--status"},
       "",
       "Baud rate must be at most 2147483647\nRun --help for usage.\n"},
      {{"--port", fake.slave_path()},
       "Diagnostics: off\n",
       "Interactive control requires a console; use --status, --command or --run for scripts\n"
       "Run --help for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto result = testing::run_driver(c.arguments, kNoRecorder);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(map));

  // With the recorder on, the first line names its session folder.
  const auto recorded = testing::run_driver(
      {"--port", fake.slave_path(), "--scan-level", "2", "2", "0", "0", "10", "10", "--map-output", map},
      {"DRIVER_LOG_DIR=" + folder_.string()});
  EXPECT_EQ(recorded.exit_code, 2);
  EXPECT_EQ(recorded.out.rfind("Diagnostics: " + (folder_ / "serial-session-").string(), 0), 0u)
      << recorded.out;
  ASSERT_EQ(recorded.out.back(), '\n');
  EXPECT_TRUE(std::filesystem::is_directory(recorded.out.substr(13, recorded.out.size() - 14)));

  // With only the fault capture on, the line says the recorder is off and
  // names the folder the capture writes.
  const auto faults = testing::run_driver(
      {"--port", fake.slave_path(), "--scan-level", "2", "2", "0", "0", "10", "10", "--map-output", map},
      {"DRIVER_LOG_DIR=" + folder_.string(), "DRIVER_SERIAL_DIAGNOSTICS=faults"});
  EXPECT_EQ(faults.exit_code, 2);
  const std::string prefix = "Diagnostics: off (fault-only capture: ";
  ASSERT_EQ(faults.out.rfind(prefix + (folder_ / "fault-session-").string(), 0), 0u) << faults.out;
  ASSERT_EQ(faults.out.substr(faults.out.size() - 2), ")\n");
  EXPECT_TRUE(
      std::filesystem::is_directory(faults.out.substr(prefix.size(), faults.out.size() - prefix.size() - 2)));
}

}  // namespace
}  // namespace plintera::driver
