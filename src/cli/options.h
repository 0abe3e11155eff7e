// The parsed command line of one run: the action it selects and the values of
// its options, checked in a fixed order before any action runs. main owns the
// Options and hands them to the actions by constant reference. Pure
// functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/level_compensation.h"
#include "gcode/tool_magazine.h"
#include "machine/session_options.h"

namespace plintera::driver {

// The program's version, shared by the help heading, --version, the service
// and the session's diagnostics notes.
inline constexpr std::string_view kDriverVersion = "1.18.26";

enum class Mode : int {
  console = 0,
  serve = 1,
  help = 2,
  version = 3,
  list_ports = 4,
  status = 5,
  command = 6,
  run = 7,
  prepare = 8,
  compensate = 9,
  scan_level = 10,
};

// The largest baud rate `--baud` takes: the machine controller opens its
// port at a signed 32-bit rate.
inline constexpr std::uint32_t kMaxBaudRate = std::numeric_limits<std::int32_t>::max();

struct Options {
  Mode mode = Mode::console;
  std::string port;
  std::uint32_t baud = 115200;  // 1..kMaxBaudRate
  std::string command;
  std::string file;
  std::string output;
  std::string finish;
  ToolMagazineConfiguration magazine;
  std::optional<int> tool_id;
  // The session's time limit; --status has one of kStatusTimeout when none
  // is given, so that a port where nothing answers does not wait forever.
  std::optional<std::chrono::seconds> timeout;
  // `timeout` is that limit of --status, not one the user gave.
  bool status_limit = false;
  LevelScanPlan scan;
  std::string map_output;
  std::string level_map;
  LevelingOptions leveling;
};

// The arguments after the program name, checked by check_text_arguments. No argument at all selects serve
// mode without further checks. Throws std::invalid_argument (or the refusals of validate_scan and
// validate_map_output) with the first failed check's message.
Options parse_options(const std::vector<std::string>& arguments);

// Checks every argument with to_utf8 except the values of the options that
// name a file or a device (--run, --prepare, --compensate, --output, --finish,
// --port, --map-output, --level-map): paths are bytes on this system, and a
// file whose name is not UTF-8 is still a file. Their length is still capped.
void check_text_arguments(const std::vector<std::string>& arguments);

// The argument unchanged when it is valid UTF-8. Throws std::runtime_error
// "Unable to decode Unicode command input" otherwise, and std::length_error
// "Unicode argument is too long" beyond 2,147,483,647 bytes.
std::string to_utf8(std::string_view text);

// One or more decimal digits whose value is at most `maximum`; otherwise
// std::invalid_argument "<name> must be at most <maximum>" for digits alone
// whose value is larger (however many digits), "<name> must be an unsigned
// integer" for any other text.
std::uint32_t parse_unsigned(std::string_view text, std::string_view name,
                             std::uint32_t maximum = std::numeric_limits<std::uint32_t>::max());

// One finite number in the classic locale, white space allowed around it;
// otherwise std::invalid_argument "<name> must be a finite number".
double parse_number(const std::string& text, std::string_view name);

// The help text, every line ending in a line feed.
std::string help_text();

}  // namespace plintera::driver
