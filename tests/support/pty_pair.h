// A pseudo-terminal pair for tests: the driver opens `slave_path()` like any
// serial port; the test (or a fake device) reads and writes the master end.
// Both ends are raw (no echo, no CR/LF translation). Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace plintera::testing {

// The speed set on the slave of the pty whose master is `master_fd`; 0 when
// it cannot be read.
std::uint32_t pty_slave_baud(int master_fd);
// Sets the speed of the slave of the pty whose master is `master_fd`, as the
// last program that used a device line leaves it; false when it fails.
bool set_pty_slave_baud(int master_fd, std::uint32_t baud);

class PtyPair {
 public:
  // Opens the pair; throws std::runtime_error when no pseudo-terminal is free.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  int master_fd() const { return master_fd_; }

  // Writes all of `bytes` to the master end.
  void write_master(const std::string& bytes);
  // Reads whatever arrives at the master end within `wait` (at least one
  // poll); returns an empty string on time-out or when the slave side closed.
  std::string read_master(std::chrono::milliseconds wait);
  // Reads until `count` bytes arrived or `wait` passed.
  std::string read_master_exactly(std::size_t count, std::chrono::milliseconds wait);

  // The speed the slave end is set to (0 when it cannot be read). The termios
  // ioctls of a pty master act on its slave, so this works even while the
  // driver holds the slave exclusively.
  std::uint32_t slave_baud() const { return pty_slave_baud(master_fd_); }

  // Closes the master end: the slave side sees the link drop.
  void close_master();
  // Closes the slave descriptor this pair keeps open (to keep the pty alive
  // until the driver opens it).
  void close_slave();

 private:
  int master_fd_ = -1;
  int slave_fd_ = -1;
  std::string slave_path_;
};

// A child process leading a session of its own whose controlling terminal
// is the terminal at `path`, as a shell in a terminal window or an ssh login
// is. The child exits when the object is destroyed or `end` is called.
class SessionOnTerminal {
 public:
  // Returns once the terminal is the session's controlling terminal; throws
  // std::runtime_error when the child could not make it so.
  explicit SessionOnTerminal(const std::string& path);
  ~SessionOnTerminal();
  SessionOnTerminal(const SessionOnTerminal&) = delete;
  SessionOnTerminal& operator=(const SessionOnTerminal&) = delete;

  // Ends the session and waits for the child.
  void end();

 private:
  int pid_ = -1;
  int release_fd_ = -1;
};

}  // namespace plintera::testing
