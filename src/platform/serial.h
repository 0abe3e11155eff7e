// The termios serial port: raw 8N1, no flow control, any baud rate, exclusive.
// One object is used by one thread at a time (waitReadable and wake
// excepted); it owns its descriptor and closes it on destruction. Neither copyable nor movable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/serial_port.h"

namespace plintera::platform {

inline constexpr std::string_view kSerialDevicePathMessage =
    "Serial port must be a device path, such as /dev/ttyUSB0";

// The port-name rule, before anything is opened: an absolute path without NUL
// bytes whose resolved form (symlinks followed) lies under /dev/ and, when it
// exists, is a character device. A missing device passes (opening it reports
// the error). Returns the resolved path; throws std::invalid_argument with
// kSerialDevicePathMessage, or for a block device "<port> is a device that
// is not a terminal, not a serial port". serial::Serial::open also requires
// a tty once open.
std::string check_serial_device_path(const std::string& port);

// check_serial_device_path, and an existing device must also be a terminal:
// its device number belongs to a tty driver the kernel lists in
// /proc/tty/drivers (so /dev/null, /dev/zero and other character devices are
// refused before anything opens them: "<port> is a device that is not a
// terminal, not a serial port"). Nothing is opened. When the driver list
// cannot be read, the open itself keeps refusing non-terminals.
// Terminals that people type on are refused as well ("<port> is a terminal
// people type on, not a serial port"): /dev/tty, /dev/console, /dev/tty0 and
// any terminal that is the controlling terminal of a session a process here
// can see (a shell's or an ssh login's pseudo-terminal, a getty's line); and
// /dev/ptmx and /dev/pts/ptmx ("<port> is the pseudo-terminal multiplexer,
// not a serial port"). A pseudo-terminal that no session owns (a device
// simulator, a socat bridge) passes.
std::string check_serial_terminal_path(const std::string& port);

}  // namespace plintera::platform

namespace serial {

class Serial final : public SerialPort {
 public:
  // No port, 9600 baud, all time-outs 0; not open.
  Serial();
  // Opens at once when `port` is not empty (throws like open()).
  explicit Serial(const std::string& port, std::uint32_t baudrate = 9600, const Timeout& timeout = Timeout());
  ~Serial() override;  // closes
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  void setPort(const std::string& port) override;  // takes effect at the next open
  std::string getPort() const override;
  // Any rate above 0 (SerialException for 0); on an open port it applies at
  // once and an IOException leaves the previous rate in place.
  void setBaudrate(std::uint32_t baudrate) override;
  std::uint32_t getBaudrate() const override;
  // Read and write time-outs as Timeout describes; an inter-byte time-out of
  // 0 or Timeout::kMax means none. Time-outs of 0 make a call non-blocking.
  void setTimeout(const Timeout& timeout) override;
  Timeout getTimeout() const;

  // Refuses a name that breaks the device-path rule, is not a tty once open or
  // is a terminal people type on, as check_serial_terminal_path describes
  // (SerialException with the same messages; the descriptor is closed),
  // a port that is already open here (SerialException "Serial port is already
  // open") and a port held elsewhere, by another program or another Serial
  // (IOException "Serial port <port> is in use"). Never opens a FIFO or a
  // regular file.
  void open() override;
  bool isOpen() const override;
  // Puts the terminal settings found at open back (after the output queue
  // drained), then releases the port. The destructor does the same.
  void close() override;

  // A link that is gone (peer closed, device unplugged) throws IOException
  // "Serial port <port> disconnected"; a closed object throws
  // PortNotOpenedException "Serial port is not open".
  std::size_t available() override;
  std::string read(std::size_t size = 1) override;
  std::size_t write(const std::string& data) override;
  std::size_t write(const std::uint8_t* data, std::size_t size);
  void flushInput() override;
  void flushOutput() override;
  // poll() on the port and on an event descriptor that wake() and close()
  // signal; on a closed port only the event and the time-out end the wait.
  bool waitReadable(std::chrono::milliseconds timeout) override;
  void wake() noexcept override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace serial
