// The program as a user runs it: help, version, refusals and exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_fixture.h"

namespace plintera::driver {
namespace {

using testing::run_driver;

const char* const kHelp =
    "Plintera native CNC driver 1.18.26\n"
    "Usage:\n"
    "  plintera-driver [--serve]                    (WebSocket on localhost:7500..7504/ws)\n"
    "  plintera-driver --help | --version | --list-ports\n"
    "  plintera-driver --port /dev/ttyUSB0 [--baud 115200] --status\n"
    "  plintera-driver --port /dev/ttyUSB0 --command '$H'\n"
    "  plintera-driver --port /dev/ttyUSB0 --run prepared.gcode [--timeout seconds]\n"
    "  plintera-driver --port /dev/ttyUSB0            (interactive console)\n"
    "  plintera-driver --prepare raw.gcode --output job.gcode --tool1-slot A\n"
    "  plintera-driver --prepare rough.gcode --finish finish.gcode --output job.gcode\n"
    "      --tool1-slot A --tool2-slot B\n"
    "  plintera-driver --prepare raw.gcode --output job.gcode --tool-id 2 --tool2-slot B\n"
    "  plintera-driver --compensate raw.gcode --level-map surface.map --output leveled.gcode\n"
    "      --initial-x 0 --initial-y 0 --initial-z 5 --reference-z 0\n"
    "\n"
    "Preparation wraps raw Python machining bodies with the Java-compatible\n"
    "$KNIFE_REPL/$KNIFE_RELEASE commands. Slot labels select cutter identity;\n"
    "identity 1 maps to firmware #5, identity 2 to #6. Prepared files retain\n"
    "the existing machine profile's work-zero commands. Review them before running.\n"
    "\n"
    "Console commands: status, home, unlock, jog X 1 200, spindle 1000,\n"
    "spindle-off, jog-cancel, pause, resume, stop, reset, run <file>, command <gcode>, quit.\n"
    "Level compensation applies to raw Python G21/G90 linear paths before --prepare.\n"
    "It rejects unsupported arcs/coordinate changes.\n"
    "Machine control uses the original dero-dar controller and serial I/O thread.\n"
    "Legacy level-scan and checkpoint control extensions are unavailable in this native mode.\n"
    "Ctrl-C stops and abandons an unfinished operation owned by this process.\n"
    "Jobs have no default total timeout; firmware/status timeouts still apply.\n"
    "--help, --version, --prepare and --compensate use no hardware transport.\n";

TEST(Program, HelpAndVersion) {
  for (const char* option : {"--help", "-h"}) {
    const auto result = run_driver({option});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, kHelp);
    EXPECT_EQ(result.err, "");
  }
  const auto version = run_driver({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "plintera-driver 1.18.26\n");
  EXPECT_EQ(version.err, "");
}

TEST(Program, RefusalsGoToStandardErrorWithExitCode2) {
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--unknown"}, "Unknown option: --unknown\nRun --help for usage.\n"},
      {{"--port", "/dev/ttyUSB0", "--baud", "\xC3("},
       "Unable to decode Unicode command input\nRun --help for usage.\n"},
      {{"--prepare", "/nonexistent/a.gcode", "--output", "/nonexistent/b.gcode", "--tool1-slot", "A"},
       "Unable to open G-code file: /nonexistent/a.gcode\nRun --help for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto result = run_driver(c.arguments);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace plintera::driver
