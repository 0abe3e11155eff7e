// A scriptable screen controller speaking the download protocol: the oracle
// of the screen transfer tests. It runs either over an in-memory port (the
// test's thread drives it through `port`, with a manual clock that the
// port's read advances) or on a pseudo-terminal with its own thread (the
// driver opens `slave_path()` like any serial port).
//
// A start line after a finished transfer begins the next one.
//
// It checks what it receives: the start line at 115200 baud and everything
// after it at 1,500,000, never more than 8192 unacknowledged frame bytes, the
// block CRCs, and the finish line's SIZE, CRC32 and BLOCKS against the file
// it rebuilt (inflated when the transfer is compressed). Every broken rule is
// a violation the test asserts on. On a pty it paces both directions to the
// slave's current speed (baud / 10 bytes per second).
//
// All public methods are thread-safe; hooks run with the fake's lock held and
// must not call back into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen_link/screen_download.h"
#include "support/manual_clock.h"

namespace plintera::testing {

class FakeScreen {
 public:
  using Duration = std::chrono::nanoseconds;

  // What happens to one received block frame.
  // kLate: the frame is taken, but its reply (and every reply behind it, as
  // on a serial line) goes out only after Options::late_delay.
  enum class FrameFate { kKeep, kDrop, kCorrupt, kLate };

  struct Options {
    std::string saved_name;  // name reported in NAME and DONE; empty: the received name
    bool paced = true;       // pty only: pace the link to the slave's speed
    Duration late_delay = std::chrono::milliseconds(2500);  // see FrameFate::kLate
  };

  FakeScreen();
  explicit FakeScreen(Options options);
  ~FakeScreen();  // stops the pty thread, if any
  FakeScreen(const FakeScreen&) = delete;
  FakeScreen& operator=(const FakeScreen&) = delete;

  // --- Transports ------------------------------------------------------------
  // The fake as the three port callables, on the caller's thread. A read
  // returns released replies (at most 4096 bytes); when none are due it
  // advances `clock` by the time-out. Speeds set here are what the checks see.
  plintera::driver::ScreenDownloadPort port(ManualClock& clock);
  // Opens a pseudo-terminal and serves it from a thread of its own.
  void start_pty();
  const std::string& slave_path() const;

  // --- Scripting -------------------------------------------------------------
  // Decides the fate of each block frame as it arrives (block number, how
  // often that block arrived before). Unset: every frame is kept.
  void on_frame(std::function<FrameFate(std::uint64_t block, int earlier)> hook);
  // Sees each reply (without checksum) before it goes out; returns the reply
  // to send instead, or nullopt to send nothing.
  void on_reply(std::function<std::optional<std::string>(const std::string& reply)> hook);
  // Every later reply goes out this much after it was made.
  void set_reply_delay(Duration delay);
  // Bytes to the driver as they are (garbage, lines with bad checksums).
  void send_raw(const std::string& bytes);

  // --- Observation -----------------------------------------------------------
  std::vector<std::string> violations() const;
  std::string received_name() const;
  std::string received_file() const;          // the file as stored (inflated), after DONE
  bool done() const;                          // DONE was sent
  std::uint64_t transfers() const;            // DONE replies sent so far
  bool compressed() const;                    // the start line asked for deflate
  std::uint64_t frames() const;               // block frames received, dropped ones included
  std::uint64_t max_unacknowledged() const;   // highest frame bytes seen unacknowledged
  std::vector<std::uint32_t> speeds() const;  // line speeds, each change once, from the first byte
  std::string received() const;               // every byte received
  std::uint32_t slave_baud() const;           // pty only: the slave's current speed

  // Waits until `predicate` holds (checked after every step of the pty
  // thread) or the time-out passes; returns the last result.
  bool wait_for(const std::function<bool(const FakeScreen&)>& predicate, Duration timeout) const;

  // The reply line for `text`: text, "*", the XOR of its bytes in two upper
  // case hexadecimal digits, and a line feed.
  static std::string reply_line(const std::string& text);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::testing
