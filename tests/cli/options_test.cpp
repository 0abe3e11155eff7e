// Option parsing and the cross-checks, in the order they run.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"

namespace plintera::driver {
namespace {

using testing::refusal;

struct Refused {
  std::vector<std::string> arguments;
  std::string message;
};

TEST(ParseOptions, RefusalsInCheckOrder) {
  const std::string folder = std::filesystem::temp_directory_path().string();
  const std::string map = folder + "/m.map";
  const std::vector<Refused> cases = {
      {{"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1"}, "Repeated option: --port"},
      {{"--status", "--status"}, "Repeated option: --status"},
      {{"-h", "--help"}, "Choose exactly one action"},
      {{"--status", "--run", "job.gcode", "--port", "/dev/ttyUSB0"}, "Choose exactly one action"},
      {{"--port"}, "Missing value for --port"},
      {{"--port", ""}, "Empty value for --port"},
      {{"--unknown"}, "Unknown option: --unknown"},
      {{"--Port", "x"}, "Unknown option: --Port"},
      {{"--baud", "0"}, "Baud rate must be positive"},
      {{"--baud", "-1"}, "Baud rate must be an unsigned integer"},
      {{"--baud", "+9600"}, "Baud rate must be an unsigned integer"},
      {{"--baud", " 9600"}, "Baud rate must be an unsigned integer"},
      // The machine link takes a signed 32-bit baud rate: one bound, named.
      {{"--baud", "2147483648"}, "Baud rate must be at most 2147483647"},
      {{"--baud", "4294967295"}, "Baud rate must be at most 2147483647"},
      {{"--baud", "4294967296"}, "Baud rate must be at most 2147483647"},
      {{"--baud", "99999999999"}, "Baud rate must be at most 2147483647"},
      {{"--timeout", "18446744073709551616"}, "Timeout must be at most 4294967295"},
      {{"--baud", "-99999999999"}, "Baud rate must be an unsigned integer"},
      {{"--timeout", "0"}, "Timeout must be positive"},
      {{"--tool-id", "3"}, "Tool identity must be 1 or 2"},
      {{"--initial-x", "abc"}, "Initial X must be a finite number"},
      {{"--initial-x", "1e999"}, "Initial X must be a finite number"},
      {{"--initial-x", "2.5x"}, "Initial X must be a finite number"},
      {{"--scan-level", "2", "2", "0", "0", "10"}, "Missing value for --scan-level"},
      {{"--scan-level", "2", "-2", "0", "0", "10", "10"}, "Scan columns must be an unsigned integer"},
      {{"--scan-level", "2", "2", "0", "0", "10", "nan"}, "Y step must be a finite number"},
      // Scan options first.
      {{"--help", "--depth", "3"}, "Scan parameters require --scan-level"},
      {{"--scan-level", "2", "2", "0", "0", "10", "10", "--map-output", map, "--level-map", "x", "--port",
        "p"},
       "Level map/position parameters require --compensate"},
      {{"--scan-level", "2", "2", "0", "0", "10", "10", "--map-output", map, "--output", "x", "--port", "p"},
       "--output requires --prepare or --compensate"},
      {{"--scan-level", "2", "2", "0", "0", "10", "10", "--map-output", map, "--finish", "f", "--port", "p"},
       "Output, finishing and tool-selection options require --prepare"},
      // Then level options.
      {{"--prepare", "a", "--output", "b", "--initial-x", "0"},
       "Level map/position parameters require --compensate"},
      {{"--compensate", "a.gcode", "--output", "b.gcode", "--level-map", "m.map", "--initial-x", "0",
        "--initial-y", "0", "--initial-z", "5"},
       "--compensate requires --output, --level-map, --initial-x/y/z and --reference-z"},
      {{"--compensate", "a.gcode", "--output", "b.gcode", "--level-map", "m.map", "--initial-x", "0",
        "--initial-y", "0", "--initial-z", "5", "--finish", "f.gcode"},
       "Output, finishing and tool-selection options require --prepare"},
      {{"--compensate", "a", "--output", "b", "--level-map", "m", "--initial-x", "0", "--initial-y", "0",
        "--initial-z", "5", "--reference-z", "0", "--timeout", "3"},
       "--compensate is a file-only action; serial options do not apply"},
      {{"--compensate", "a", "--output", "b", "--initial-x", "0"},
       "--compensate requires --output, --level-map, --initial-x/y/z and --reference-z"},
      // Then neither.
      {{"--prepare", "a.gcode"}, "--prepare requires an input file and --output file"},
      {{"--prepare", "a.gcode", "--output", "b.gcode", "--timeout", "10"},
       "--prepare is a file-only action; serial options do not apply"},
      {{"--prepare", "a.gcode", "--output", "b.gcode", "--baud", "9600"},
       "--prepare is a file-only action; serial options do not apply"},
      {{"--prepare", "a.gcode", "--finish", "f.gcode", "--tool-id", "1", "--output", "b.gcode"},
       "--finish and --tool-id select different preparation modes"},
      {{"--version", "--output", "x"}, "--output requires --prepare or --compensate"},
      {{"--port", "/dev/ttyUSB0", "--tool1-slot", "A"},
       "Output, finishing and tool-selection options require --prepare"},
      {{"--scan-level", "101", "100", "0", "0", "10", "10", "--map-output", map, "--port", "p"},
       "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe "
       "height"},
      {{"--scan-level", "2", "2", "0", "0", "10", "10", "--map-output", map, "--depth", "1000.5", "--port",
        "p"},
       "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe "
       "height"},
      {{"--scan-level", "2", "2", "0", "0", "10", "10", "--map-output", map, "--feed", "0", "--port", "p"},
       "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe "
       "height"},
      {{"--scan-level", "2", "5000", "0", "0", "10", "10", "--map-output", map, "--port", "p"},
       "Level map must be a finite complete rectangular grid"},
      {{"--scan-level", "2", "2", "0", "0", "0", "10", "--map-output", map, "--port", "p"},
       "Level map must be a finite complete rectangular grid"},
      {{"--scan-level", "2", "2", "0", "0", "10", "10", "--port", "p"}, "A map output file is required"},
      {{"--scan-level", "2", "2", "0", "0", "10", "10", "--map-output", folder + "/missing/m.map", "--port",
        "p"},
       "Map output must name a file in an existing directory"},
      {{"--scan-level", "2", "2", "0", "0", "10", "10", "--map-output", folder, "--port", "p"},
       "Map output must name a file in an existing directory"},
      {{"--scan-level", "2", "2", "0", "0", "10", "10", "--map-output", map},
       "Machine control requires --port DEVICE"},
      {{"--serve", "--baud", "9600"}, "WebSocket clients select the port and baud with the connect action"},
      {{"--serve", "--port", "/dev/ttyUSB0"},
       "WebSocket clients select the port and baud with the connect action"},
      {{"--help", "--port", "/dev/ttyUSB0"}, "This action takes no additional options"},
      {{"--list-ports", "--timeout", "4"}, "This action takes no additional options"},
      {{"--status"}, "Machine control requires --port DEVICE"},
      {{"--timeout", "30"}, "Machine control requires --port DEVICE"},
      {{"--command", "$H"}, "Machine control requires --port DEVICE"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.arguments) line += "[" + a + "] ";
    SCOPED_TRACE(line);
    EXPECT_EQ(refusal([&] { parse_options(c.arguments); }), c.message);
  }
}

TEST(ParseOptions, AcceptedCommandLines) {
  EXPECT_EQ(parse_options({}).mode, Mode::serve);
  EXPECT_FALSE(parse_options({}).timeout);
  // A status that nobody answers ends after 10 s unless told otherwise; a
  // job has no limit of its own.
  EXPECT_EQ(parse_options({"--port", "/dev/ttyUSB0", "--status"}).timeout, std::chrono::seconds(10));
  EXPECT_TRUE(parse_options({"--port", "/dev/ttyUSB0", "--status"}).status_limit);
  EXPECT_FALSE(parse_options({"--port", "/dev/ttyUSB0", "--status", "--timeout", "10"}).status_limit);
  EXPECT_EQ(parse_options({"--port", "/dev/ttyUSB0", "--status", "--timeout", "3"}).timeout,
            std::chrono::seconds(3));
  EXPECT_FALSE(parse_options({"--port", "/dev/ttyUSB0", "--run", "job.gcode"}).timeout);
  const Options serve = parse_options({"--serve", "--timeout", "5"});
  EXPECT_EQ(serve.mode, Mode::serve);
  EXPECT_EQ(serve.timeout, std::chrono::seconds(5));

  // A value is taken unchanged even when it looks like an option.
  const Options console = parse_options({"--port", "--status"});
  EXPECT_EQ(console.mode, Mode::console);
  EXPECT_EQ(console.port, "--status");
  EXPECT_EQ(console.baud, 115200u);

  const Options status = parse_options({"--baud", "2147483647", "--port", "/dev/ttyACM0", "--status"});
  EXPECT_EQ(status.mode, Mode::status);
  EXPECT_EQ(status.baud, 2147483647u);

  const Options compensate =
      parse_options({"--compensate", "a.gcode", "--output", "b.gcode", "--level-map", "m.map", "--initial-x",
                     " 2.5 ", "--initial-y", "-1", "--initial-z", "5e0", "--reference-z", "0.25"});
  EXPECT_EQ(compensate.mode, Mode::compensate);
  EXPECT_EQ(compensate.leveling.initial_x, 2.5);
  EXPECT_EQ(compensate.leveling.initial_y, -1.0);
  EXPECT_EQ(compensate.leveling.initial_z, 5.0);
  EXPECT_EQ(compensate.leveling.reference_z, 0.25);
  EXPECT_EQ(compensate.leveling.z_threshold, 3.0);
  EXPECT_TRUE(compensate.leveling.z_threshold_enabled);
  EXPECT_EQ(compensate.leveling.max_output_lines, 1000000u);

  const Options prepare = parse_options({"--prepare", "a.gcode", "--finish", "a.gcode", "--output", "b.gcode",
                                         "--tool1-slot", "A", "--tool2-slot", "B"});
  EXPECT_EQ(prepare.file, "a.gcode");
  EXPECT_EQ(prepare.finish, "a.gcode");
  EXPECT_EQ(prepare.magazine.first_tool_slot, "A");
  EXPECT_EQ(prepare.magazine.second_tool_slot, "B");
  EXPECT_EQ(parse_options({"--prepare", "a", "--output", "b", "--tool-id", "2"}).tool_id, 2);

  const std::string map = (std::filesystem::temp_directory_path() / "m.map").string();
  const Options scan =
      parse_options({"--scan-level", "3", "4", "-1.5", "2", "5", "6", "--map-output", map, "--depth", "1000",
                     "--feed", "100000", "--safe-height", "7", "--first-contact", "--port", "/dev/ttyUSB0"});
  EXPECT_EQ(scan.mode, Mode::scan_level);
  EXPECT_EQ(scan.scan.rows, 3u);
  EXPECT_EQ(scan.scan.columns, 4u);
  EXPECT_EQ(scan.scan.min_x, -1.5);
  EXPECT_EQ(scan.scan.step_y, 6.0);
  EXPECT_EQ(scan.scan.depth, 1000.0);
  EXPECT_EQ(scan.scan.feed, 100000.0);
  EXPECT_EQ(scan.scan.safe_height, 7.0);
  EXPECT_TRUE(scan.scan.first_contact_zero);
}

TEST(ParseOptions, NumberAndTextHelpers) {
  EXPECT_EQ(parse_unsigned("0", "N"), 0u);
  EXPECT_EQ(parse_unsigned("004294967295", "N"), 4294967295u);
  EXPECT_EQ(refusal([] { parse_unsigned("", "Spindle RPM"); }), "Spindle RPM must be an unsigned integer");
  EXPECT_EQ(parse_number("\t-0.5\n", "N"), -0.5);
  EXPECT_EQ(refusal([] { parse_number("inf", "Safe Z"); }), "Safe Z must be a finite number");
  EXPECT_EQ(refusal([] { parse_number("", "Safe Z"); }), "Safe Z must be a finite number");
  EXPECT_EQ(refusal([] { parse_number("1 2", "Safe Z"); }), "Safe Z must be a finite number");
  EXPECT_EQ(to_utf8("\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x98\x80"), "\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x98\x80");
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(refusal<std::runtime_error>([&] { to_utf8(bad); }), "Unable to decode Unicode command input");
  }
}

TEST(ParseOptions, PathsAreBytesAndTextIsUtf8) {
  const std::string bytes = "/tmp/job-\xFF.gcode";
  const std::vector<std::vector<std::string>> paths = {
      {"--port", "/dev/tty\xFF", "--run", bytes},
      {"--prepare", bytes, "--output", bytes, "--finish", bytes},
      {"--compensate", bytes, "--level-map", bytes, "--map-output", bytes},
  };
  for (const auto& arguments : paths) EXPECT_EQ(refusal([&] { check_text_arguments(arguments); }), "");
  const std::vector<std::vector<std::string>> texts = {
      {"--command", "G0 X\xFF"},
      {"--scan-level", "2", "2", "0", "0", "1", "\xFF"},
      {"--run", bytes, "--timeout", "\xFF"},
      {"--run\xFF", "job.gcode"},
      {"--output", bytes, "\xFF"},  // a path takes one value only
  };
  for (const auto& arguments : texts) {
    EXPECT_EQ(refusal<std::runtime_error>([&] { check_text_arguments(arguments); }),
              "Unable to decode Unicode command input");
  }
}

}  // namespace
}  // namespace plintera::driver
