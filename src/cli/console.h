// The interactive console: a line editor over the bytes a terminal delivers,
// the per-pass key reading that never waits, and dispatch_console, which
// runs one typed command against the session's machine. Everything runs on
// the session loop's thread; nothing here is shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/checkpoint_text.h"
#include "machine/session_options.h"

namespace plintera::driver {

// The machine operations the console commands reach: those of the operation
// facade (a refusal is false, nothing sent) and of the machine controller
// (the extension operations throw std::logic_error with their own message).
class ConsoleMachine {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~ConsoleMachine() = default;

  virtual bool active() const = 0;
  virtual void stop_job(TimePoint now) = 0;  // the controller's own stop; always acts

  virtual bool realtime(unsigned char byte, TimePoint now) = 0;
  virtual bool home(TimePoint now) = 0;
  virtual bool unlock(TimePoint now) = 0;
  virtual bool set_spindle(bool on, std::int32_t rpm, TimePoint now) = 0;
  virtual bool jog(float x, float y, float z, std::int32_t feed, TimePoint now) = 0;
  virtual bool jog_cancel() = 0;
  virtual bool pause() = 0;
  virtual bool resume(TimePoint now) = 0;
  virtual bool stop(TimePoint now) = 0;
  virtual bool soft_reset(TimePoint now) = 0;
  virtual bool load_program_file(const std::filesystem::path& path) = 0;
  virtual bool start(TimePoint now) = 0;
  virtual bool mdi(std::string_view line, TimePoint now) = 0;

  virtual void deploy_probe(TimePoint now) = 0;
  virtual void retract_probe(TimePoint now) = 0;
  virtual void scan_level(const LevelScanPlan& plan, TimePoint now) = 0;
  virtual void execute_to_checkpoint(const std::vector<std::string>& lines, std::uint64_t next_line,
                                     TimePoint now) = 0;
  virtual void capture_checkpoint(const std::string& device_id, std::optional<std::int32_t> tool,
                                  TimePoint now) = 0;
  virtual void resume_checkpoint(const Checkpoint& checkpoint, const std::vector<std::string>& lines,
                                 const std::string& device_id, double safe_z, std::int32_t tool,
                                 TimePoint now) = 0;
};

// Runs one command line. Returns false only for "quit" and "exit", true for
// every other accepted command and for a blank line; a refused command
// throws (std::invalid_argument for its arguments, std::logic_error or
// std::runtime_error for the machine's refusal). "help" prints to `out`.
// `print_status` and `owned` are the session's flags; only accepted commands
// change them ("status" sets print_status before its request).
bool dispatch_console(std::string_view line, ConsoleMachine& machine, bool& print_status, bool& owned,
                      std::ostream& out);

// Throws std::invalid_argument "Unexpected extra console argument" when one
// more word can be read.
void require_no_arguments(std::istringstream& words);

// False when no word is left; true for a last word "first"; otherwise throws
// std::invalid_argument "The optional last argument must be first".
bool optional_first_contact(std::istringstream& words);

// The line being typed. Bytes come in as the terminal sends them: UTF-8
// sequences are assembled and echoed once whole, Backspace (8 or 127)
// removes one character, terminal escape sequences (ESC [ ... final byte,
// ESC O x) and other control bytes are dropped, and the line holds at most
// 4,096 UTF-16 units (a character beyond U+FFFF counts two). Bytes that are
// not UTF-8 are kept, unechoed, so that the whole line can be refused.
class LineEditor {
 public:
  static constexpr std::size_t kCapacity = 4096;
  enum class Key { none, submit, interrupt };

  // Takes one byte; appends to `echo` what the terminal should show.
  Key feed(unsigned char byte, std::string& echo);
  // The typed bytes; the editor is empty afterwards.
  std::string take_line();

 private:
  struct Unit {
    std::string bytes;
    bool shown = false;
    std::size_t width = 1;  // UTF-16 units
  };
  enum class Escape { none, start, csi, ss3 };

  void append(std::string bytes, bool shown, std::string& echo);
  void flush_partial(std::string& echo);
  Key plain(unsigned char byte, std::string& echo);

  std::vector<Unit> units_;
  std::size_t width_ = 0;
  std::string partial_;           // an unfinished UTF-8 sequence
  std::size_t partial_need_ = 0;  // its full length
  Escape escape_ = Escape::none;
};

// Where typed bytes come from: reads what is pending without waiting (0 when
// nothing is) and throws std::runtime_error when input has failed.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual std::size_t read(unsigned char* buffer, std::size_t size) = 0;
};

// The console's part of one pass of the session loop: the prompt once the
// machine is connected, then at most 256 typed bytes, up to and including a
// submitted line. A submitted line goes to `dispatch` (false ends the
// console); a line that is not UTF-8 or a refused command prints "Command
// rejected: <message>" on `err` and the console goes on. `after_command`
// runs after every submitted line that did not end the console, before the
// new prompt. A Ctrl-C byte sets the process's interrupt flag.
class ConsoleInput {
 public:
  using Dispatch = std::function<bool(std::string_view line)>;
  static constexpr std::size_t kBytesPerPass = 256;

  ConsoleInput(KeySource& keys, std::ostream& out, std::ostream& err);

  // False when the console ended ("quit" or "exit").
  bool pass(bool connected, const Dispatch& dispatch, const std::function<void()>& after_command);

 private:
  KeySource& keys_;
  std::ostream& out_;
  std::ostream& err_;
  LineEditor editor_;
  bool prompted_ = false;
  std::vector<unsigned char> pending_;  // read but not yet edited
};

// Console help, six lines.
std::string console_help();

}  // namespace plintera::driver
