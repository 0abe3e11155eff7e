/*
 * Turns console command lines into calls on a ConsoleMachine, and raw keyboard bytes into edited
 * lines. ConsoleInput::pass reads a batch of bytes from its KeySource and feeds them one at a time
 * to a LineEditor, which echoes printable text and signals submit or interrupt. A submitted line
 * goes to the dispatch callback, normally dispatch_console, which splits it into words and calls
 * one machine operation. Usage errors are thrown as std::invalid_argument and refused operations
 * as std::logic_error; pass catches both and prints them as "Command rejected", and print_status
 * and owned are flags the dispatcher sets for its caller.
 */
#include "cli/console.h"

#include <cctype>
#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <stdexcept>

#include "cli/file_actions.h"
#include "cli/options.h"
#include "gcode/prepared_program.h"
#include "platform/console.h"

namespace plintera::driver {

namespace {

constexpr const char* kUnavailable = "Machine control is unavailable in the current state";
constexpr const char* kJogUsage = "Use jog <X|Y|Z> <nonzero mm> <positive integer mm/min>";
constexpr const char* kConfirmedToolRange = "Confirmed tool must be a firmware tool number from 0 to 6";
constexpr unsigned char kEscape = 27;

// Bad wording or values from the user become std::invalid_argument, so they stay apart from the
// std::logic_error that accepted_or throws when the machine refuses an operation.
[[noreturn]] void usage(const char* message) {
  throw std::invalid_argument(message);
}

void accepted_or(bool accepted, const char* refusal) {
  if (!accepted) throw std::logic_error(refusal);
}

// A file argument: a double-quoted text in which a backslash takes the next
// character literally, or one word.
bool read_file_argument(std::istringstream& words, std::string& path) {
  // std::quoted with '"' as delimiter and '\\' as escape reads `"my file.nc"` as my file.nc. When
  // the next word does not start with a quote, it reads one whitespace-delimited word unchanged.
  return static_cast<bool>(words >> std::quoted(path, '"', '\\'));
}

// The text after the command word, unchanged.
std::string rest_of_line(std::string_view line, std::istringstream& words) {
  // tellg is the offset just past the command word. It is -1 once extraction has hit the end of
  // the stream, as for a bare "run", and both that and an offset at the end give "". The returned
  // text keeps its leading blank.
  const std::streamoff position = words.tellg();
  if (position < 0 || static_cast<std::size_t>(position) >= line.size()) return "";
  return std::string(line.substr(static_cast<std::size_t>(position)));
}

// Trims blanks, then strips one pair of matching quotes, either double or single. For example, `
// 'a b.nc' ` gives a b.nc. No backslash escapes are applied, so a path with backslashes passes
// through unchanged.
std::string run_path(std::string text) {
  const char* blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

// Accepts only 0 to 6. parse_unsigned rejects a word that is not a number, and the range check
// here rejects one that is too large.
std::int32_t confirmed_tool(const std::string& word) {
  const std::uint32_t tool = parse_unsigned(word, "Confirmed tool");
  if (tool > 6) throw std::invalid_argument(kConfirmedToolRange);
  return static_cast<std::int32_t>(tool);
}

bool spindle(std::istringstream& words, ConsoleMachine& machine, ConsoleMachine::TimePoint now) {
  std::string word;
  // Checks that exactly one word is present before parsing it, so "spindle" alone and "spindle
  // 1000 x" are both usage errors.
  if (!(words >> word)) usage("spindle requires an RPM value");
  require_no_arguments(words);
  const std::uint32_t rpm = parse_unsigned(word, "Spindle RPM");
  if (rpm == 0) usage("Use spindle-off for zero RPM");
  // The range is checked before the narrowing cast, because an RPM above the int32 maximum would
  // otherwise wrap to a negative value.
  if (rpm > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    usage("Spindle RPM exceeds the supported range");
  }
  accepted_or(machine.set_spindle(true, static_cast<std::int32_t>(rpm), now),
              "Spindle control is unavailable in the current state");
  return true;
}

void jog(std::istringstream& words, ConsoleMachine& machine, ConsoleMachine::TimePoint now) {
  std::string axis;
  float distance = 0.0f;
  std::int32_t feed = 0;
  // The line must hold an axis of one letter (X, Y or Z in either case), a finite non-zero
  // distance and a positive integer feed. If any extraction fails, the whole line is a usage
  // error.
  if (!(words >> axis >> distance >> feed) || axis.size() != 1 ||
      std::string_view("XYZxyz").find(axis[0]) == std::string_view::npos || !std::isfinite(distance) ||
      distance == 0.0f || feed <= 0) {
    usage(kJogUsage);
  }
  require_no_arguments(words);
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(axis[0])));
  // Only the named axis gets the distance. For example, "jog y -2.5 300" requests (0, -2.5, 0) at
  // 300 mm/min.
  const float x = letter == 'X' ? distance : 0.0f;
  const float y = letter == 'Y' ? distance : 0.0f;
  const float z = letter == 'Z' ? distance : 0.0f;
  accepted_or(machine.jog(x, y, z, feed, now), "Jog is unavailable in the current machine state");
}

// Probing is refused by design in this native mode, like the other probe,
// level-scan and checkpoint extensions: no status report and no argument
// changes that, so the console never asks for its arguments either.
[[noreturn]] void probe() {
  throw std::logic_error("Probing is not an original nano controller operation");
}

void scan_level(std::istringstream& words, ConsoleMachine& machine, ConsoleMachine::TimePoint now) {
  LevelScanPlan plan;
  std::string map_output;
  // Nine numbers are read in a fixed order, then the output map path, which may be quoted. The
  // trailing "first" is checked by optional_first_contact.
  if (!(words >> plan.rows >> plan.columns >> plan.min_x >> plan.min_y >> plan.step_x >> plan.step_y >>
        plan.depth >> plan.feed >> plan.safe_height) ||
      !read_file_argument(words, map_output)) {
    usage("Use scan-level rows cols xmin ymin xstep ystep depth feed safe output-map [first]");
  }
  plan.first_contact_zero = optional_first_contact(words);
  validate_scan(plan);
  validate_map_output(map_output);
  machine.scan_level(plan, now);
}

void run_to_checkpoint(std::istringstream& words, ConsoleMachine& machine, ConsoleMachine::TimePoint now) {
  std::string file;
  std::string next_word;
  if (!read_file_argument(words, file) || !(words >> next_word))
    usage("Use run-to-checkpoint file next-line");
  require_no_arguments(words);
  const std::uint32_t next = parse_unsigned(next_word, "Checkpoint next line");
  // The next line is validated against the normalized program, not the raw file lines. With 10
  // executable lines, it must be 1 to 9.
  const auto lines = normalize_gcode(read_file(file), kGrblReceiveWindow);
  if (next == 0 || next >= lines.size()) {
    throw std::invalid_argument(
        "Checkpoint next-line must be greater than zero and less than the executable line count");
  }
  machine.execute_to_checkpoint(lines, next, now);
}

void checkpoint_save(std::istringstream& words, ConsoleMachine& machine, ConsoleMachine::TimePoint now) {
  std::string file;
  std::string device;
  if (!read_file_argument(words, file) || !(words >> device)) {
    usage("Use checkpoint-save file device-id [confirmed-tool]");
  }
  std::optional<std::int32_t> tool;
  std::string word;
  // A third word is optional and must be a tool from 0 to 6. Any word after it is rejected by
  // require_no_arguments.
  if (words >> word) tool = confirmed_tool(word);
  require_no_arguments(words);
  validate_map_output(file);
  machine.capture_checkpoint(device, tool, now);
}

void resume_checkpoint(std::istringstream& words, ConsoleMachine& machine, ConsoleMachine::TimePoint now) {
  std::string checkpoint_file;
  std::string original_file;
  std::string device;
  std::string safe_z_word;
  std::string tool_word;
  std::string confirmation;
  // The literal word "reference-confirmed" must come last. Any other word there is a usage error,
  // raised before either file is read.
  if (!read_file_argument(words, checkpoint_file) || !read_file_argument(words, original_file) ||
      !(words >> device >> safe_z_word >> tool_word >> confirmation) ||
      confirmation != "reference-confirmed") {
    usage("Use resume-checkpoint checkpoint-file original-file device-id safe-z tool reference-confirmed");
  }
  require_no_arguments(words);
  // All arguments are parsed and checked before the checkpoint and the program are loaded, so a
  // typo costs no file access.
  const double safe_z = parse_number(safe_z_word, "Safe restoration Z");
  const std::int32_t tool = confirmed_tool(tool_word);
  const Checkpoint checkpoint = load_checkpoint(std::filesystem::path(checkpoint_file));
  const auto lines = normalize_gcode(read_file(original_file), kGrblReceiveWindow);
  machine.resume_checkpoint(checkpoint, lines, device, safe_z, tool, now);
}

}  // namespace

void require_no_arguments(std::istringstream& words) {
  std::string extra;
  // Any leftover word, of any kind, makes the whole command a usage error.
  if (words >> extra) throw std::invalid_argument("Unexpected extra console argument");
}

bool optional_first_contact(std::istringstream& words) {
  std::string word;
  // A missing word means false, and only the exact word "first" means true. Anything after "first"
  // is also refused.
  if (!(words >> word)) return false;
  if (word != "first") throw std::invalid_argument("The optional last argument must be first");
  require_no_arguments(words);
  return true;
}

std::string console_help() {
  return "status | home | unlock | jog <axis> <mm> <mm/min> | spindle <rpm>\n"
         "spindle-off | jog-cancel | pause | resume | stop | reset | run <file> | command <gcode> | quit\n"
         "probe-deploy | probe-retract | probe x y depth feed safe [first]\n"
         "scan-level rows cols xmin ymin xstep ystep depth feed safe output-map [first]\n"
         "run-to-checkpoint file next-line | checkpoint-save file device-id [tool]\n"
         "resume-checkpoint checkpoint-file original-file device-id safe-z tool reference-confirmed\n";
}

bool dispatch_console(std::string_view line, ConsoleMachine& machine, bool& print_status, bool& owned,
                      std::ostream& out) {
  std::istringstream words{std::string(line)};
  // The classic locale makes numbers parse with '.' as the decimal point whatever the process-wide
  // locale is.
  words.imbue(std::locale::classic());
  std::string command;
  // A blank line does nothing and keeps the console running.
  if (!(words >> command)) return true;
  const auto now = std::chrono::steady_clock::now();

  if (command == "help") {
    require_no_arguments(words);
    out << console_help();
  } else if (command == "status") {
    require_no_arguments(words);
    // The flag is set before the '?' request is sent, so the caller prints the next status report.
    // The flag stays set even if the request then throws.
    print_status = true;
    if (!machine.realtime('?', now)) throw std::runtime_error("Unable to request machine status");
  } else if (command == "home") {
    require_no_arguments(words);
    accepted_or(machine.home(now), kUnavailable);
    owned = true;
  } else if (command == "unlock") {
    require_no_arguments(words);
    accepted_or(machine.unlock(now), kUnavailable);
    owned = true;
  } else if (command == "spindle-off") {
    require_no_arguments(words);
    accepted_or(machine.set_spindle(false, 0, now), kUnavailable);
    owned = true;
  } else if (command == "spindle") {
    spindle(words, machine, now);
    owned = true;
  } else if (command == "jog") {
    jog(words, machine, now);
    owned = true;
  } else if (command == "jog-cancel") {
    require_no_arguments(words);
    accepted_or(machine.jog_cancel(), "Jog cancellation requires a connected controller");
  } else if (command == "pause") {
    require_no_arguments(words);
    accepted_or(machine.pause(), "The current operation cannot be paused");
  } else if (command == "resume") {
    require_no_arguments(words);
    accepted_or(machine.resume(now), "Resume is unavailable in the current machine state");
  } else if (command == "stop") {
    require_no_arguments(words);
    // When the machine refuses a plain stop, an active job is stopped with stop_job instead. With
    // no active job the command is refused. owned is cleared only when neither step throws.
    if (!machine.stop(now)) {
      accepted_or(machine.active(), kUnavailable);
      machine.stop_job(now);
    }
    owned = false;
  } else if (command == "reset") {
    require_no_arguments(words);
    accepted_or(machine.soft_reset(now), kUnavailable);
    owned = false;
  } else if (command == "run") {
    // The rest of the line is used, not one word, so an unquoted path containing spaces still
    // works.
    const std::string path = run_path(rest_of_line(line, words));
    if (path.empty()) throw std::invalid_argument("A G-code file path is required");
    // && short-circuits, so start is called only after the file has loaded.
    accepted_or(machine.load_program_file(std::filesystem::path(path)) && machine.start(now),
                "Program cannot start in the current machine state");
    owned = true;
  } else if (command == "command") {
    // The G-code text goes to mdi unchanged, including the blank after "command".
    accepted_or(machine.mdi(rest_of_line(line, words), now),
                "Manual command is unavailable in the current machine state");
    owned = true;
  } else if (command == "quit" || command == "exit") {
    require_no_arguments(words);
    // This is the only branch that returns false, which tells the input loop to end.
    return false;
  } else if (command == "probe-deploy") {
    require_no_arguments(words);
    machine.deploy_probe(now);
  } else if (command == "probe-retract") {
    require_no_arguments(words);
    machine.retract_probe(now);
  } else if (command == "probe") {
    probe();
  } else if (command == "scan-level") {
    scan_level(words, machine, now);
  } else if (command == "run-to-checkpoint") {
    run_to_checkpoint(words, machine, now);
  } else if (command == "checkpoint-save") {
    checkpoint_save(words, machine, now);
  } else if (command == "resume-checkpoint") {
    resume_checkpoint(words, machine, now);
  } else {
    throw std::invalid_argument("Unknown console command; type help");
  }
  return true;
}

// --- Line editor -----------------------------------------------------------

void LineEditor::append(std::string bytes, bool shown, std::string& echo) {
  // The width counts terminal columns, not bytes: a shown 4-byte UTF-8 sequence counts 2, and
  // every other unit counts 1. kCapacity limits this width.
  const std::size_t width = bytes.size() == 4 && shown ? 2 : 1;
  if (width_ + width > kCapacity) return;  // full: dropped silently
  if (shown) echo += bytes;
  width_ += width;
  units_.push_back(Unit{std::move(bytes), shown, width});
}

void LineEditor::flush_partial(std::string& echo) {
  if (partial_.empty()) return;
  // An unfinished or malformed sequence: kept byte by byte, never shown.
  for (const char byte : partial_) append(std::string(1, byte), false, echo);
  partial_.clear();
  partial_need_ = 0;
}

LineEditor::Key LineEditor::feed(unsigned char byte, std::string& echo) {
  // ESC [ begins a CSI sequence, which lasts up to a final byte from 0x40 to 0x7E. ESC O swallows
  // exactly one more byte. An arrow key such as ESC [ A is therefore dropped entirely.
  switch (escape_) {
    case Escape::start:
      if (byte == '[') {
        escape_ = Escape::csi;
        return Key::none;
      }
      if (byte == 'O') {
        escape_ = Escape::ss3;
        return Key::none;
      }
      escape_ = Escape::none;
      break;  // a lone ESC is dropped; the byte counts on its own
    case Escape::csi:
      if (byte >= 0x20 && byte <= 0x7E) {
        if (byte >= 0x40) escape_ = Escape::none;  // the final byte ends the sequence
        return Key::none;
      }
      escape_ = Escape::none;  // broken sequence: the byte counts on its own
      break;
    case Escape::ss3:
      escape_ = Escape::none;
      return Key::none;
    case Escape::none:
      break;
  }
  return plain(byte, echo);
}

LineEditor::Key LineEditor::plain(unsigned char byte, std::string& echo) {
  // Bytes from 0x80 to 0xBF extend a pending multi-byte sequence. A complete sequence that fails
  // validation, such as overlong E0 80 80, is stored byte by byte as hidden units. Any other byte
  // first flushes the pending bytes, then is handled on its own.
  if (!partial_.empty()) {
    if (byte >= 0x80 && byte <= 0xBF) {
      partial_ += static_cast<char>(byte);
      if (partial_.size() == partial_need_) {
        std::string sequence = std::move(partial_);
        partial_.clear();
        partial_need_ = 0;
        if (platform::valid_utf8(sequence)) {
          append(std::move(sequence), true, echo);
        } else {
          partial_ = std::move(sequence);
          partial_need_ = partial_.size();
          flush_partial(echo);
        }
      }
      return Key::none;
    }
    flush_partial(echo);
  }
  if (byte == 3) return Key::interrupt;
  if (byte == 13 || byte == 10) return Key::submit;
  // Backspace or DEL removes the last unit and erases it on screen only if it was shown. A hidden
  // byte is removed silently.
  if (byte == 8 || byte == 127) {
    if (!units_.empty()) {
      if (units_.back().shown) echo += "\b \b";
      width_ -= units_.back().width;
      units_.pop_back();
    }
    return Key::none;
  }
  if (byte == kEscape) {
    escape_ = Escape::start;
    return Key::none;
  }
  // Control bytes other than those handled above are ignored.
  if (byte < 32) return Key::none;
  if (byte < 0x80) {
    append(std::string(1, static_cast<char>(byte)), true, echo);
    return Key::none;
  }
  // Lead bytes C2 to DF, E0 to EF and F0 to F4 start sequences of 2, 3 and 4 bytes. C0, C1, F5 to
  // FF and stray continuation bytes are stored as hidden single bytes.
  std::size_t need = 0;
  if (byte >= 0xC2 && byte <= 0xDF) need = 2;
  if (byte >= 0xE0 && byte <= 0xEF) need = 3;
  if (byte >= 0xF0 && byte <= 0xF4) need = 4;
  if (need == 0) {
    append(std::string(1, static_cast<char>(byte)), false, echo);
  } else {
    partial_.assign(1, static_cast<char>(byte));
    partial_need_ = need;
  }
  return Key::none;
}

// The line includes hidden units and any unfinished sequence, so it can hold invalid UTF-8; pass
// rejects such a line. All editor state is reset, including a half-read escape.
std::string LineEditor::take_line() {
  std::string line;
  for (const auto& unit : units_) line += unit.bytes;
  line += partial_;
  units_.clear();
  width_ = 0;
  partial_.clear();
  partial_need_ = 0;
  escape_ = Escape::none;
  return line;
}

// --- Console input -----------------------------------------------------------

ConsoleInput::ConsoleInput(KeySource& keys, std::ostream& out, std::ostream& err)
    : keys_(keys), out_(out), err_(err) {}

// New bytes are read only once the pending ones are used up, so bytes typed after a submitted line
// wait for the next pass. Returns false only when the dispatcher does.
bool ConsoleInput::pass(bool connected, const Dispatch& dispatch,
                        const std::function<void()>& after_command) {
  // The prompt is shown only once a controller is connected, and only once until a command
  // completes.
  if (!prompted_ && connected) {
    out_ << "> " << std::flush;
    prompted_ = true;
  }
  if (pending_.empty()) {
    unsigned char buffer[kBytesPerPass];
    const std::size_t count = keys_.read(buffer, sizeof buffer);
    pending_.assign(buffer, buffer + count);
  }
  std::size_t used = 0;
  std::string echo;
  while (used < pending_.size()) {
    const LineEditor::Key key = editor_.feed(pending_[used++], echo);
    if (key == LineEditor::Key::interrupt) {
      platform::set_interrupted();
      // The bytes up to and including Ctrl-C are consumed, and the rest stay pending for the next
      // pass.
      break;
    }
    if (key == LineEditor::Key::submit) {
      // Consumed bytes are erased before dispatching, so the return on quit and the return after
      // the command both leave only the unread bytes.
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
      out_ << echo << '\n' << std::flush;
      const std::string line = editor_.take_line();
      try {
        if (!platform::valid_utf8(line)) throw std::runtime_error("Unable to decode Unicode command input");
        if (!dispatch(line)) return false;
      } catch (const std::exception& e) {
        out_.flush();
        err_ << "Command rejected: " << e.what() << '\n' << std::flush;
      }
      after_command();
      out_ << "> " << std::flush;
      prompted_ = true;
      return true;
    }
  }
  // When no line was submitted, the echo of this batch is written without a newline.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  if (!echo.empty()) out_ << echo << std::flush;
  return true;
}

}  // namespace plintera::driver
