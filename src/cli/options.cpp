/*
 * Turns the command-line words into an Options value and refuses any combination the actions
 * cannot use. Parser walks the words once, recording each option token in a set; the set refuses
 * repeats and lets the cross-checks ask what was given. An option's values are consumed by
 * advancing the same cursor, so they are never recorded. After the walk, cross_check decides which
 * option groups fit the chosen action, and only then does a status read get its default timeout.
 * check_text_arguments makes a separate walk using the parser's value counts.
 */
#include "cli/options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "cli/file_actions.h"
#include "platform/console.h"

namespace plintera::driver {

namespace {

// This is the limit given to --status when no --timeout was passed; status_limit is set only
// together with it.
constexpr std::chrono::seconds kStatusTimeout{10};

// Walks the arguments once; remembers every option token seen.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& arguments) : arguments_(arguments) {}

  Options parse() {
    for (cursor_ = 0; cursor_ < arguments_.size(); ++cursor_) {
      const std::string& token = arguments_[cursor_];
      // Values never reach this check, because value() moves the cursor past them. So "--port a
      // --port b" is refused as a repeated --port, while two different options with equal values
      // are not.
      if (!seen_.insert(token).second) throw std::invalid_argument("Repeated option: " + token);
      apply(token);
    }
    cross_check();
    // A status read has nothing to wait for but the machine's first reply.
    if (options_.mode == Mode::status && !options_.timeout) {
      options_.timeout = kStatusTimeout;
      options_.status_limit = true;
    }
    return options_;
  }

 private:
  void action(Mode mode) {
    // A second action token is refused whatever it is, e.g. "--status --run job.gcode". With no
    // action token, the mode keeps Options' own default.
    if (action_chosen_) throw std::invalid_argument("Choose exactly one action");
    options_.mode = mode;
    action_chosen_ = true;
  }

  const std::string& value(const std::string& option) {
    // The next word is taken as the value whatever it looks like: in "--run --port" the file is
    // "--port", and the parse goes on after it.
    ++cursor_;
    if (cursor_ >= arguments_.size()) throw std::invalid_argument("Missing value for " + option);
    if (arguments_[cursor_].empty()) throw std::invalid_argument("Empty value for " + option);
    return arguments_[cursor_];
  }

  double number(const std::string& option, std::string_view name) {
    return parse_number(value(option), name);
  }

  void apply(const std::string& token) {
    Options& o = options_;
    if (token == "--serve") {
      action(Mode::serve);
    } else if (token == "--help" || token == "-h") {
      action(Mode::help);
    } else if (token == "--version") {
      action(Mode::version);
    } else if (token == "--list-ports") {
      action(Mode::list_ports);
    } else if (token == "--status") {
      action(Mode::status);
    } else if (token == "--command") {
      action(Mode::command);
      o.command = value(token);
    } else if (token == "--run") {
      action(Mode::run);
      o.file = value(token);
    } else if (token == "--prepare") {
      action(Mode::prepare);
      o.file = value(token);
    } else if (token == "--compensate") {
      action(Mode::compensate);
      o.file = value(token);
    } else if (token == "--scan-level") {
      action(Mode::scan_level);
      // Six values follow in a fixed order: rows, columns, minimum X and Y, then the two steps.
      // "--scan-level 3 4 0 0 5 5" reads a 3 by 4 grid from the origin at 5-unit steps.
      o.scan.rows = parse_unsigned(value(token), "Scan rows");
      o.scan.columns = parse_unsigned(value(token), "Scan columns");
      o.scan.min_x = number(token, "Minimum X");
      o.scan.min_y = number(token, "Minimum Y");
      o.scan.step_x = number(token, "X step");
      o.scan.step_y = number(token, "Y step");
    } else if (token == "--port") {
      o.port = value(token);
    } else if (token == "--baud") {
      o.baud = parse_unsigned(value(token), "Baud rate", kMaxBaudRate);
      if (o.baud == 0) throw std::invalid_argument("Baud rate must be positive");
    } else if (token == "--timeout") {
      const std::uint32_t seconds = parse_unsigned(value(token), "Timeout");
      if (seconds == 0) throw std::invalid_argument("Timeout must be positive");
      o.timeout = std::chrono::seconds(seconds);
    } else if (token == "--output") {
      o.output = value(token);
    } else if (token == "--finish") {
      o.finish = value(token);
    } else if (token == "--tool1-slot") {
      o.magazine.first_tool_slot = value(token);
    } else if (token == "--tool2-slot") {
      o.magazine.second_tool_slot = value(token);
    } else if (token == "--tool-id") {
      const std::uint32_t identity = parse_unsigned(value(token), "Tool identity");
      // Any value other than 1 or 2 is refused after parsing, so "3" gets this message while a
      // non-number gets parse_unsigned's.
      if (identity != 1 && identity != 2) throw std::invalid_argument("Tool identity must be 1 or 2");
      o.tool_id = static_cast<int>(identity);
    } else if (token == "--depth") {
      o.scan.depth = number(token, "Probe depth");
    } else if (token == "--feed") {
      o.scan.feed = number(token, "Probe feed");
    } else if (token == "--safe-height") {
      o.scan.safe_height = number(token, "Safe height");
    } else if (token == "--first-contact") {
      o.scan.first_contact_zero = true;
    } else if (token == "--map-output") {
      o.map_output = value(token);
    } else if (token == "--level-map") {
      o.level_map = value(token);
    } else if (token == "--initial-x") {
      o.leveling.initial_x = number(token, "Initial X");
    } else if (token == "--initial-y") {
      o.leveling.initial_y = number(token, "Initial Y");
    } else if (token == "--initial-z") {
      o.leveling.initial_z = number(token, "Initial Z");
    } else if (token == "--reference-z") {
      o.leveling.reference_z = number(token, "Reference Z");
    } else {
      throw std::invalid_argument("Unknown option: " + token);
    }
  }

  bool given(const char* token) const { return seen_.count(token) != 0; }
  bool any_given(std::initializer_list<const char*> tokens) const {
    for (const char* token : tokens) {
      if (given(token)) return true;
    }
    return false;
  }
  bool serial_options_given() const {
    // A timeout counts as a serial option by its value, not its token. cross_check runs before the
    // status default is filled in, so only a user's --timeout can have set it here.
    return given("--port") || given("--baud") || options_.timeout.has_value();
  }

  // Scan options and level options exclude each other, and each is bound to its own action. With
  // neither, --prepare goes to its own checks and skips common_checks, so only there may --finish,
  // the slots and --tool-id appear. Every other mode ends in common_checks.
  void cross_check() const {
    const Mode mode = options_.mode;
    const bool scan_options =
        any_given({"--depth", "--feed", "--safe-height", "--first-contact", "--map-output"});
    const bool level_options =
        any_given({"--level-map", "--initial-x", "--initial-y", "--initial-z", "--reference-z"});
    if (scan_options) {
      if (mode != Mode::scan_level) throw std::invalid_argument("Scan parameters require --scan-level");
      if (level_options) throw std::invalid_argument("Level map/position parameters require --compensate");
      if (given("--output")) throw std::invalid_argument("--output requires --prepare or --compensate");
    } else if (level_options) {
      if (mode != Mode::compensate) {
        throw std::invalid_argument("Level map/position parameters require --compensate");
      }
    } else {
      if (mode == Mode::prepare) {
        preparation_checks();
        return;
      }
      if (given("--output") && mode != Mode::compensate) {
        throw std::invalid_argument("--output requires --prepare or --compensate");
      }
    }
    common_checks();
  }

  void common_checks() const {
    const Mode mode = options_.mode;
    if (any_given({"--finish", "--tool1-slot", "--tool2-slot", "--tool-id"})) {
      throw std::invalid_argument("Output, finishing and tool-selection options require --prepare");
    }
    if (mode == Mode::compensate) {
      compensation_checks();
      return;
    }
    if (mode == Mode::scan_level) {
      // A scan mode given without any scan option still reaches this point, so its grid and probe
      // values are checked, and an empty map output is refused here rather than in cross_check.
      validate_scan(options_.scan);
      validate_map_output(options_.map_output);
    }
    if (mode == Mode::serve && (!options_.port.empty() || given("--baud"))) {
      throw std::invalid_argument("WebSocket clients select the port and baud with the connect action");
    }
    // seen_ holds only option tokens, so more than one entry means some other option was given
    // alongside, e.g. "--version --port x".
    if ((mode == Mode::help || mode == Mode::version || mode == Mode::list_ports) && seen_.size() > 1) {
      throw std::invalid_argument("This action takes no additional options");
    }
    // Compensate returned above and prepare never arrives here. Of the modes named in this file,
    // serve, help, version and list_ports run without a port.
    const bool machine = mode == Mode::console || mode == Mode::status || mode == Mode::command ||
                         mode == Mode::run || mode == Mode::scan_level;
    if (machine && options_.port.empty())
      throw std::invalid_argument("Machine control requires --port DEVICE");
  }

  void preparation_checks() const {
    if (options_.file.empty() || options_.output.empty()) {
      throw std::invalid_argument("--prepare requires an input file and --output file");
    }
    if (serial_options_given()) {
      throw std::invalid_argument("--prepare is a file-only action; serial options do not apply");
    }
    // --finish and --tool-id each pick a different composition in prepare_program, so only one may
    // be given. With neither, the single-tool composition is used.
    if (!options_.finish.empty() && options_.tool_id) {
      throw std::invalid_argument("--finish and --tool-id select different preparation modes");
    }
  }

  void compensation_checks() const {
    // The four position options are tested by token rather than by value, since 0, as in the
    // help's example, is a valid coordinate.
    if (options_.file.empty() || options_.output.empty() || options_.level_map.empty() ||
        !(given("--initial-x") && given("--initial-y") && given("--initial-z") && given("--reference-z"))) {
      throw std::invalid_argument(
          "--compensate requires --output, --level-map, --initial-x/y/z and --reference-z");
    }
    if (serial_options_given()) {
      throw std::invalid_argument("--compensate is a file-only action; serial options do not apply");
    }
  }

  const std::vector<std::string>& arguments_;
  std::size_t cursor_ = 0;
  std::set<std::string> seen_;
  Options options_;
  bool action_chosen_ = false;
};

}  // namespace

Options parse_options(const std::vector<std::string>& arguments) {
  // No arguments at all means serve mode without running the parser, so none of its checks apply.
  if (arguments.empty()) {
    Options options;
    options.mode = Mode::serve;
    return options;
  }
  return Parser(arguments).parse();
}

void check_text_arguments(const std::vector<std::string>& arguments) {
  // Options whose value is a path, and the number of values of the others;
  // the walk mirrors the parser's so that each value is judged by its option.
  static const std::set<std::string, std::less<>> kPathOptions = {
      "--run", "--prepare", "--compensate", "--output", "--finish", "--port", "--map-output", "--level-map"};
  static const std::map<std::string, std::size_t, std::less<>> kTextValues = {
      {"--command", 1},    {"--scan-level", 6},  {"--baud", 1},      {"--timeout", 1},
      {"--tool1-slot", 1}, {"--tool2-slot", 1},  {"--tool-id", 1},   {"--depth", 1},
      {"--feed", 1},       {"--safe-height", 1}, {"--initial-x", 1}, {"--initial-y", 1},
      {"--initial-z", 1},  {"--reference-z", 1},
  };
  // Every token is checked as UTF-8, including an unknown one or a flag such as --first-contact.
  // This walk does not refuse unknown options; that is left to the parser.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& token = arguments[i];
    to_utf8(token);
    if (kPathOptions.count(token) != 0) {
      // A path value is only bounded in length, not checked as UTF-8, so a path may hold any
      // bytes. A path option that is the last word checks nothing more.
      if (i + 1 < arguments.size()) {
        ++i;
        if (arguments[i].size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
          throw std::length_error("Unicode argument is too long");
      }
      continue;
    }
    const auto values = kTextValues.find(token);
    if (values == kTextValues.end()) continue;
    // Values are checked up to the option's count or the end of the words, whichever comes first:
    // "--scan-level 3 4" as the last words checks both numbers and stops.
    for (std::size_t n = 0; n < values->second && i + 1 < arguments.size(); ++n) to_utf8(arguments[++i]);
  }
}

std::string to_utf8(std::string_view text) {
  // The length bound comes first, so a text over INT32_MAX bytes is refused with length_error
  // before any decoding. A valid text is returned as a copy, unchanged.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("Unicode argument is too long");
  }
  if (!platform::valid_utf8(text)) throw std::runtime_error("Unable to decode Unicode command input");
  return std::string(text);
}

std::uint32_t parse_unsigned(std::string_view text, std::string_view name, std::uint32_t maximum) {
  std::uint32_t value = 0;
  // Only a nonempty run of ASCII digits counts as digits_only, so a sign, a space or a leading "+"
  // makes the text no unsigned integer at all.
  const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone beyond the bound (32 bits overflowed or not) are an
  // unsigned integer all the same: the refusal names the bound instead.
  if (digits_only && (error == std::errc::result_out_of_range || (error == std::errc() && value > maximum))) {
    throw std::invalid_argument(std::string(name) + " must be at most " + std::to_string(maximum));
  }
  // This is reached only when no bound refusal fired. With maximum 100, "150" and "99999999999"
  // were refused above as over the bound, while "-5", "1.0" and an empty text fail here.
  if (!digits_only || error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(std::string(name) + " must be an unsigned integer");
  }
  return value;
}

double parse_number(const std::string& text, std::string_view name) {
  std::istringstream in(text);
  // The classic locale fixes '.' as the decimal point whatever the process locale is, so "2.5"
  // reads the same everywhere.
  in.imbue(std::locale::classic());
  double value = 0.0;
  in >> value;
  bool ok = !in.fail() && std::isfinite(value);
  if (ok) {
    in >> std::ws;
    ok = in.eof();
  }
  if (!ok) throw std::invalid_argument(std::string(name) + " must be a finite number");
  return value;
}

std::string help_text() {
  const std::string version(kDriverVersion);
  return "Plintera native CNC driver " + version +
         "\n"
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
}

}  // namespace plintera::driver
