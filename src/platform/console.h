// The console as the command line meets it: UTF-8 checks of arguments and
// typed text, the process-wide interrupt flag set by SIGINT, SIGQUIT and
// SIGTERM, and key input from a terminal without canonical mode or echo.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace plintera::platform {

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogate
// halves, nothing above U+10FFFF. Pure; any thread.
bool valid_utf8(std::string_view text) noexcept;

// The interrupt flag: false at start, set only by the signal handler (or by a
// Ctrl-C read as a key), cleared when an InterruptHandler is installed. One
// lock-free atomic; safe from any thread and from a signal handler.
bool interrupted() noexcept;
void set_interrupted() noexcept;
// A descriptor that becomes readable when the interrupt flag is set (by a
// signal on any thread, or set_interrupted), for a thread that blocks in
// poll(); installing an InterruptHandler makes it readable no more. -1 until
// the first InterruptHandler was installed. Never closed; any thread.
int interrupt_wakeup_descriptor() noexcept;

// While it lives, SIGINT, SIGQUIT and SIGTERM set the interrupt flag instead
// of ending the process, and SIGTSTP (the suspend key) is ignored;
// construction clears the flag, destruction restores the actions that were in
// place before. Throws std::runtime_error "Unable to install Ctrl-C handler".
// One at a time, on the main thread.
class InterruptHandler {
 public:
  InterruptHandler();
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Whether standard input is a terminal.
bool stdin_is_terminal() noexcept;

// Key input from the terminal on standard input: canonical mode and echo off,
// signals kept (Ctrl-C still raises SIGINT), reads that never wait. The
// terminal's previous settings come back when the object is destroyed, on
// every exit path. Throws std::runtime_error "Console input is unavailable"
// when standard input is not a terminal whose settings can be changed.
// One owner thread.
class TerminalKeyInput {
 public:
  TerminalKeyInput();
  ~TerminalKeyInput();
  TerminalKeyInput(const TerminalKeyInput&) = delete;
  TerminalKeyInput& operator=(const TerminalKeyInput&) = delete;

  // Reads at most `size` bytes that are already pending; 0 when none. Throws
  // std::runtime_error "Console input is unavailable" when the terminal hung
  // up or the read failed.
  std::size_t read(unsigned char* buffer, std::size_t size);

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace plintera::platform
