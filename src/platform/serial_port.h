// The serial port contract the controller and the diagnosis use. `serial::Serial`
// (termios) implements it for real devices; tests use an in-memory scripted
// implementation. One object is used by one thread at a time, except for
// waitReadable and wake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace serial {

// Failure of an operating-system call on an open or opening port.
class IOException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bad arguments or a state in which the operation cannot run.
class SerialException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation that needs an open port was called on a closed one.
class PortNotOpenedException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Read and write time-outs. A read waits at most
// read_timeout_constant + read_timeout_multiplier * bytes requested (ms);
// inter_byte_timeout (ms) ends a read early once bytes stop arriving.
// A write waits at most write_timeout_constant + multiplier * bytes (ms).
struct Timeout {
  static constexpr std::uint32_t kMax = 0xFFFFFFFFu;

  std::uint32_t inter_byte_timeout = 0;
  std::uint32_t read_timeout_constant = 0;
  std::uint32_t read_timeout_multiplier = 0;
  std::uint32_t write_timeout_constant = 0;
  std::uint32_t write_timeout_multiplier = 0;

  // Both directions wait at most `ms` for a whole call.
  static Timeout simpleTimeout(std::uint32_t ms) { return Timeout{kMax, ms, 0, ms, 0}; }
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  virtual void setPort(const std::string& port) = 0;
  virtual std::string getPort() const = 0;
  virtual void setBaudrate(std::uint32_t baudrate) = 0;  // applies at once when open
  virtual std::uint32_t getBaudrate() const = 0;
  virtual void setTimeout(const Timeout& timeout) = 0;

  // Opens the port set with setPort: raw 8N1, no flow control, exclusive.
  // Throws IOException ("in use" for a port held elsewhere) or
  // SerialException for a name that is not a device path.
  virtual void open() = 0;
  virtual bool isOpen() const = 0;
  virtual void close() = 0;  // never throws

  // Bytes waiting to be read. Throws IOException when the link is gone.
  virtual std::size_t available() = 0;
  // Up to `size` bytes within the read time-out; fewer (or none) on time-out.
  // Throws IOException when the link is gone.
  virtual std::string read(std::size_t size = 1) = 0;
  // Writes until done or the write time-out; returns the count written.
  // Throws IOException when the link is gone.
  virtual std::size_t write(const std::string& data) = 0;
  virtual void flushInput() = 0;
  virtual void flushOutput() = 0;

  // Waits until bytes can be read or the link reports a failure (true: a
  // read or available() then tells which), or wake() was called since the
  // last wait ended, or `timeout` passed (false). Unlike the operations
  // above, waitReadable and wake may run while another thread uses the port,
  // and close() ends a running wait. Never throws. A port that cannot wait
  // on its input only sleeps the time-out.
  virtual bool waitReadable(std::chrono::milliseconds timeout) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  // Ends the running wait, or the next one at once. Any thread; never throws.
  virtual void wake() noexcept {}
};

using SerialPortFactory = std::function<std::unique_ptr<SerialPort>()>;

}  // namespace serial
