// The command line as a new user meets it: the program run as a child
// process against the fake GRBL device on a pseudo-terminal, checking that
// each first step shows the machine as it is, says why it waits, and names
// the cause of a refusal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "platform/unique_fd.h"
#include "support/fake_grbl.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeGrbl;
using testing::DriverProcess;

const std::vector<std::string> kNoRecorder = {"DRIVER_SERIAL_DIAGNOSTICS=false"};
constexpr const char* kTimedOut = "Machine connection/operation failed: Configured CLI timeout exceeded\n";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class FirstUse : public testing::ScratchFolder {
 protected:
  std::string program_file(const std::string& text, const std::string& name = "job.gcode") {
    write(folder_ / name, text);
    return (folder_ / name).string();
  }

  FakeGrbl fake;
};

TEST_F(FirstUse, StatusShowsTheMachineAsItIs) {
  struct Case {
    std::string state;
    std::vector<double> position;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Idle", {7, 0, 0}, "<Idle|MPos:7.000,0.000,0.000|"},
      {"Alarm", {0, 2, 0}, "<Alarm|MPos:0.000,2.000,0.000|"},
      // As the machine wrote it, not the nearest float's digits (11.9989996).
      {"Idle", {11.999, 5.999, -0.5}, "<Idle|MPos:11.999,5.999,-0.500|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    FakeGrbl device;
    device.set_state(c.state);
    device.set_machine_position(c.position);
    const auto result = testing::run_driver({"--port", device.slave_path(), "--status"}, kNoRecorder);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("<Connecting"), std::string::npos) << result.out;
    EXPECT_EQ(count(result.out, "Job idle: acknowledged 0/0"), 1u) << result.out;
  }
}

TEST_F(FirstUse, RunSaysWhyTheMachineCannotStart) {
  struct Case {
    std::string state;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"Alarm", "Waiting: the machine is in Alarm; unlock it with --command '$X'\n"},
      {"Hold:0",
       "Waiting: the machine is in Hold; clear the hold with 'reset' in the console, then unlock it with "
       "--command '$X'\n"},
      {"Door:0",
       "Waiting: the machine is in Door; close the door, then clear it with 'reset' in the console and "
       "unlock "
       "it with --command '$X'\n"},
      {"Sleep",
       "Waiting: the machine is in Sleep; wake it with 'reset' in the console, then unlock it with "
       "--command '$X'\n"},
  };
  const std::string path = program_file("G1 X1 F600\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    FakeGrbl device;
    device.set_state(c.state);
    DriverProcess driver({"--port", device.slave_path(), "--run", path, "--timeout", "4"}, kNoRecorder);
    EXPECT_TRUE(driver.wait_for_output(c.notice, 20s)) << driver.out();
    const auto result = driver.finish();
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_EQ(result.err, kTimedOut);
    EXPECT_EQ(count(result.out, "Waiting: "), 1u) << result.out;
    EXPECT_FALSE(device.wait_for_line("G1 X1 F600", 1ms));
  }
}

TEST_F(FirstUse, SaysWhenNothingAnswers) {
  fake.set_silent(true);
  const std::string notice = "No reply from " + fake.slave_path() + " at 115200 baud yet\n";
  DriverProcess driver({"--port", fake.slave_path(), "--status", "--timeout", "4"}, kNoRecorder);
  EXPECT_TRUE(driver.wait_for_output(notice, 20s)) << driver.out();
  const auto result = driver.finish();
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_EQ(result.err, kTimedOut);
  EXPECT_EQ(count(result.out, notice), 1u) << result.out;
}

TEST_F(FirstUse, ATimeOutThatStoppedTheMachineSaysItIsInAlarm) {
  fake.set_move_time(30s);  // the first move outlasts the time-out
  const auto result = testing::run_driver(
      {"--port", fake.slave_path(), "--run", program_file("G1 X1 F600\nG1 X2 F600\n"), "--timeout", "2"},
      kNoRecorder);
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_EQ(result.err, kTimedOut);
  EXPECT_TRUE(fake.wait_for_realtime(0x18, 1ms));
  EXPECT_NE(result.out.find("The machine is now in alarm after the reset; unlock it with --command '$X'\n"),
            std::string::npos)
      << result.out;
}

TEST_F(FirstUse, ProgramsThatCannotRunAreRefusedWithTheirCause) {
  struct Case {
    std::string text;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", "Program must contain at least one executable command\n"},
      {"; setup only\n(nothing to cut)\n\n", "Program must contain at least one executable command\n"},
      {"G21\n(setup)\n\nG0 Z5\n\nG1 X1 Y" + std::string(120, '1') + " F600 ; long\nG0 Z10\n",
       "Unable to load the machining program\n"
       "The controller halted the load at line 6 of the file: Command exceeds the 127-byte send window.\n"
       "Line 6: G1 X1 Y" +
           std::string(120, '1') + " F600 ; long\n"},
      {"G21\nG1 X?2\n",
       "G-code contains a realtime control byte\nThe byte '?' is at queued line 2: G1 X?2\n"},
      {"G21\nG1 X2\x18\n",
       "G-code contains a realtime control byte\nThe byte 0x18 is at queued line 2: G1 X2<0x18>\n"},
      {"\xEF\xBB\xBFG21\nG0 Z5\n",
       "Unable to load the machining program\n"
       "The file starts with a UTF-8 byte-order mark; save it without one\n"},
      // Bytes outside printable ASCII are named, never written to the terminal.
      {"G21\nG1 X?\xC3\xA9\x1B[2J\x7F\n",
       "G-code contains a realtime control byte\nThe byte '?' is at queued line 2: "
       "G1 X?<0xC3><0xA9><0x1B>[2J<0x7F>\n"},
      // A binary file: the first NUL byte and its line, not the file's bytes.
      {std::string("\x7F"
                   "ELF\xC8\x9B?\n\0\0\0>",
                   12),
       "G-code file is not text: byte 0x00 on line 2: " + (folder_ / "job.gcode").string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto result =
        testing::run_driver({"--port", fake.slave_path(), "--run", program_file(c.text)}, kNoRecorder);
    EXPECT_EQ(result.exit_code, 2) << result.out;
    EXPECT_EQ(result.out, "Diagnostics: off\n");
    EXPECT_EQ(result.err, c.err + "Run --help for usage.\n");
  }
  EXPECT_TRUE(fake.lines().empty());
}

// A line the firmware refuses ends the run the way Ctrl-C does: the job is
// stopped with a reset, so the machine is not left held with its spindle as
// it was, and the refused line is named as the file numbers it.
TEST_F(FirstUse, AFirmwareErrorStopsTheRunAndNamesTheFileLine) {
  fake.add_handler("G1X3", [](FakeGrbl::Device&, const std::string&) { return FakeGrbl::Reply::error(20); });
  const auto result = testing::run_driver(
      {"--port", fake.slave_path(), "--run",
       program_file("G21\nM3 S1000\n; rough pass\nG1 X1 F600\n\nG1 X3 F600\nG1 X4 F600\n")},
      kNoRecorder);
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_EQ(result.err,
            "Machine operation failed: error:20\nThe firmware refused line 6 of the file: G1 X3 F600\n"
            "error:20: Unsupported or invalid G-code command\n");
  EXPECT_TRUE(fake.wait_for_realtime(0x18, 1ms));
  EXPECT_TRUE(fake.wait_for_state("Idle", 5s)) << fake.state();
}

// GRBL 1.1 keeps at most 79 characters of a line once blanks and comments
// are dropped, and refuses a longer one with error:11 when it comes; the
// run refuses it before anything moves.
TEST_F(FirstUse, ALineLongerThanGrbl11TakesIsRefusedBeforeTheRun) {
  // Keeps "G1X", the digits and "F600".
  const auto line = [](std::size_t kept) { return "G1 X" + std::string(kept - 7, '1') + " F600 (finish)"; };
  for (const std::size_t kept : {80, 79}) {
    SCOPED_TRACE(kept);
    FakeGrbl::Options options;
    options.line_buffer_size = 80;  // GRBL 1.1's buffer, terminator included
    FakeGrbl device(options);
    const auto result =
        testing::run_driver({"--port", device.slave_path(), "--run",
                             program_file("G21\n\n; long move\n" + line(kept) + "\nG0 Z10\n")},
                            kNoRecorder);
    const auto lines = device.lines();
    if (kept == 80) {
      EXPECT_EQ(result.exit_code, 1) << result.out;
      EXPECT_EQ(result.err,
                "Machine connection/operation failed: Unable to start the machining program\n"
                "The controller halted the program at line 4 of the file: Command keeps more than 79 "
                "characters without blanks and comments; GRBL 1.1 refuses it (error:11).\n"
                "Line 4: " +
                    line(kept) + "\n");
      EXPECT_EQ(std::find(lines.begin(), lines.end(), "G21"), lines.end());
    } else {
      EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
      EXPECT_NE(std::find(lines.begin(), lines.end(), "G0 Z10"), lines.end());
    }
  }
}

// GRBL answers "Caution: Unlocked" and leaves the alarm: the command ends
// with the machine's status read after that reply.
TEST_F(FirstUse, UnlockEndsWithTheStatusAfterItsReply) {
  fake.set_state("Alarm");
  const auto result = testing::run_driver({"--port", fake.slave_path(), "--command", "$X"}, kNoRecorder);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const auto reply = result.out.find("ok -> $X\n");
  ASSERT_NE(reply, std::string::npos) << result.out;
  const auto last_job = result.out.rfind("\nJob ");
  ASSERT_NE(last_job, std::string::npos);
  ASSERT_GT(last_job, reply) << result.out;
  const auto status = result.out.rfind('\n', last_job - 1);
  EXPECT_EQ(result.out.compare(status + 1, 6, "<Idle|"), 0) << result.out;
}

// A device that takes 100 ms for each empty line of the wake-up answers the
// last of them after its first status report: the command's own reply is
// printed, and no answer to the wake-up passes for a reply.
TEST_F(FirstUse, FirmwareInformationCommandPrintsItsReply) {
  FakeGrbl::Options options;
  options.empty_line_delay = 100ms;
  FakeGrbl device(options);
  const auto result = testing::run_driver({"--port", device.slave_path(), "--command", "$I"}, kNoRecorder);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // The connection's own query and the command, each with its reply.
  EXPECT_EQ(count(result.out, "[ack] [VER:"), 2u) << result.out;
  EXPECT_EQ(count(result.out, "ok -> $I\n"), 2u) << result.out;
  EXPECT_EQ(result.out.find("[ack] ok -> "), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("[message] ok\n"), std::string::npos) << result.out;
}

TEST_F(FirstUse, PortFailuresNameTheirCause) {
  const std::string missing = "/dev/plintera-no-such-port";
  const auto absent = testing::run_driver({"--port", missing, "--status"}, kNoRecorder);
  EXPECT_EQ(absent.exit_code, 2);
  EXPECT_EQ(absent.err, "dero-dar could not open the serial port\nCannot open serial port " + missing +
                            ": No such file or directory\nRun --help for usage.\n");

  // Another program holds the port.
  platform::UniqueFd holder(::open(fake.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const auto held = testing::run_driver({"--port", fake.slave_path(), "--status"}, kNoRecorder);
  EXPECT_EQ(held.exit_code, 2);
  EXPECT_EQ(held.err, "dero-dar could not open the serial port\nSerial port " + fake.slave_path() +
                          " is in use by another program\nRun --help for usage.\n");
}

TEST_F(FirstUse, ALateReplyOfAnEarlierSessionIsDiscarded) {
  const auto first = testing::run_driver({"--port", fake.slave_path(), "--status"}, kNoRecorder);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The answer to a line the first session did not wait for arrives after it left.
  fake.send_raw("[MSG:late reply]\r\nerror:9\r\n");
  const auto second = testing::run_driver({"--port", fake.slave_path(), "--command", "$G"}, kNoRecorder);
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(second.out.find("late reply"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("error:9"), std::string::npos) << second.out;
}

TEST_F(FirstUse, TheWakeUpRepliesAreNoWarnings) {
  const std::string warning = "Protocol warning: response without pending command: ok";
  const auto status = testing::run_driver({"--port", fake.slave_path(), "--status"}, kNoRecorder);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out.find(warning), std::string::npos) << status.out;

  // A stray "ok" later in a session still is one.
  DriverProcess console({"--port", fake.slave_path()}, kNoRecorder, /*terminal=*/true);
  ASSERT_TRUE(console.wait_for_output("> ", 10s)) << console.out();
  ASSERT_TRUE(console.wait_for_output("-> $I", 10s)) << console.out();
  const std::size_t before = console.out().size();
  fake.send_line("ok");
  EXPECT_TRUE(console.wait_for_output(warning, 10s, before)) << console.out();
  console.type("quit\r");
  EXPECT_EQ(console.finish().exit_code, 0);
}

TEST_F(FirstUse, AFileNameThatIsNotUtf8IsStillAFile) {
  const std::string path = program_file("G21\nG0 Z5\n", "job-\xFF\xFE.gcode");
  const auto result = testing::run_driver({"--port", fake.slave_path(), "--run", path}, kNoRecorder);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_TRUE(fake.wait_for_line("G0 Z5", 1ms));
  // Text arguments are still checked.
  const auto text = testing::run_driver({"--port", fake.slave_path(), "--command", "G0 X\xFF"}, kNoRecorder);
  EXPECT_EQ(text.exit_code, 2);
  EXPECT_EQ(text.err, "Unable to decode Unicode command input\nRun --help for usage.\n");
}

TEST_F(FirstUse, StartUpKeepsTheNewestDiagnosticsSessions) {
  const auto logs = folder_ / "logs";
  testing::plant_diagnostics_sessions(logs, 40);
  const auto result =
      testing::run_driver({"--port", fake.slave_path(), "--status"}, {"DRIVER_LOG_DIR=" + logs.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(testing::diagnostics_sessions(logs), 32u);  // the running session and the 31 newest planted
  EXPECT_TRUE(std::filesystem::exists(logs / "serial-session-1039-9"));
  EXPECT_FALSE(std::filesystem::exists(logs / "serial-session-1008-9"));
  EXPECT_TRUE(std::filesystem::exists(logs / "mine"));
}

}  // namespace
}  // namespace plintera::driver
