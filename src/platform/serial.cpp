#include "platform/serial.h"

// termios2 (any baud rate through BOTHER) comes from the kernel's own header,
// whose struct termios clashes with glibc's: this file must never include
// <termios.h>. Raw mode and the flushes are done with the kernel ioctls.
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace plintera::platform {

namespace {

// The refusal of a device path that is no serial port: which device it is.
std::string not_a_serial_port(const std::string& port, const char* what) {
  return port + " is " + what + ", not a serial port";
}

constexpr const char* kNotATerminal = "a device that is not a terminal";
constexpr const char* kTypedOn = "a terminal people type on";
constexpr const char* kMultiplexer = "the pseudo-terminal multiplexer";

// The rule without throwing, shared by check_serial_device_path and open():
// empty when `port` passes (`resolved` then set), else the refusal.
std::string resolve_device_path(const std::string& port, std::string& resolved) {
  if (port.empty() || port.front() != '/' || port.find('\0') != std::string::npos) {
    return std::string(kSerialDevicePathMessage);
  }
  std::error_code ec;
  const std::string path = std::filesystem::weakly_canonical(port, ec).string();
  if (ec || path.size() <= 5 || path.compare(0, 5, "/dev/") != 0)
    return std::string(kSerialDevicePathMessage);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode)) {
    // A disk is a device too, only never a terminal.
    return S_ISBLK(st.st_mode) ? not_a_serial_port(port, kNotATerminal)
                               : std::string(kSerialDevicePathMessage);
  }
  resolved = path;
  return {};
}

}  // namespace

std::string check_serial_device_path(const std::string& port) {
  std::string resolved;
  if (std::string refusal = resolve_device_path(port, resolved); !refusal.empty())
    throw std::invalid_argument(refusal);
  return resolved;
}

namespace {

// Whether the character device `rdev` belongs to a tty driver of
// /proc/tty/drivers: lines "name node major minor-or-range type".
std::optional<bool> listed_tty_device(dev_t rdev) {
  std::ifstream drivers("/proc/tty/drivers");
  if (!drivers) return std::nullopt;
  const unsigned long major_number = major(rdev);
  const unsigned long minor_number = minor(rdev);
  std::string line;
  while (std::getline(drivers, line)) {
    std::istringstream fields(line);
    std::string name, node, range;
    unsigned long driver_major = 0;
    if (!(fields >> name >> node >> driver_major >> range)) continue;
    if (driver_major != major_number) continue;
    unsigned long low = 0, high = 0;
    const auto dash = range.find('-');
    try {
      low = std::stoul(range.substr(0, dash));
      high = dash == std::string::npos ? low : std::stoul(range.substr(dash + 1));
    } catch (const std::exception&) {
      continue;
    }
    if (minor_number >= low && minor_number <= high) return true;
  }
  return false;
}

// /dev/tty, /dev/console, /dev/tty0 and the pty multiplexer (/dev/ptmx,
// /dev/pts/ptmx) stand for whichever terminal the caller, the system console
// or a new pty happens to be: never a machine. Judged by device number, and
// by name for containers that bind another terminal onto /dev/console.
// Returns what it is, or nullptr for none of them.
const char* terminal_alias(const std::string& resolved, dev_t rdev) {
  constexpr unsigned kTtyAuxMajor = 5;  // 5:0 /dev/tty, 5:1 /dev/console, 5:2 ptmx
  constexpr unsigned kVirtualConsoleMajor = 4;
  const unsigned major_number = major(rdev);
  const unsigned minor_number = minor(rdev);
  if ((major_number == kTtyAuxMajor && minor_number == 2) || resolved == "/dev/ptmx" ||
      resolved == "/dev/pts/ptmx") {
    return kMultiplexer;
  }
  if (major_number == kTtyAuxMajor && minor_number <= 1) return kTypedOn;
  if (major_number == kVirtualConsoleMajor && minor_number == 0) return kTypedOn;
  if (resolved == "/dev/tty" || resolved == "/dev/console" || resolved == "/dev/tty0") return kTypedOn;
  return nullptr;
}

// Whether some process has the terminal `rdev` as its controlling terminal,
// i.e. it belongs to a session (a shell, an ssh login, a getty). TIOCGSID on
// the terminal answers only for the caller's own session, so every visible
// process's tty_nr (field 7 of /proc/<pid>/stat) is compared instead.
bool controlling_terminal_of_a_session(dev_t rdev) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return false;
  const unsigned long major_number = major(rdev);
  const unsigned long minor_number = minor(rdev);
  bool found = false;
  char path[sizeof "/proc//stat" + sizeof(dirent::d_name)];
  char stat[1024];
  while (!found) {
    const dirent* entry = ::readdir(processes);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // the process has gone
    const ssize_t size = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (size <= 0) continue;
    // "pid (comm) state ppid pgrp session tty_nr ...": comm may hold spaces
    // and parentheses, so the fields are counted after the last ')'.
    const std::string_view text(stat, static_cast<std::size_t>(size));
    const auto comm_end = text.rfind(')');
    if (comm_end == std::string_view::npos) continue;
    std::string_view rest = text.substr(comm_end + 1);
    long long tty_nr = 0;
    for (int field = 0; field < 5; ++field) {
      const auto begin = rest.find_first_not_of(' ');
      if (begin == std::string_view::npos) break;
      rest.remove_prefix(begin);
      const auto length = std::min(rest.find(' '), rest.size());
      if (field == 4) std::from_chars(rest.data(), rest.data() + length, tty_nr);
      rest.remove_prefix(length);
    }
    if (tty_nr <= 0) continue;
    // The kernel's encoding: major in bits 8-19, minor in bits 0-7 and 20-31.
    const auto encoded = static_cast<unsigned long long>(tty_nr);
    const unsigned long tty_major = (encoded >> 8) & 0xFFF;
    const unsigned long tty_minor = (encoded & 0xFF) | ((encoded >> 12) & 0xFFF00);
    found = tty_major == major_number && tty_minor == minor_number;
  }
  ::closedir(processes);
  return found;
}

// A terminal a person types on rather than a machine's link: opening it would
// put someone's shell into raw mode and read their keystrokes. Returns what
// it is, or nullptr for none.
const char* personal_terminal(const std::string& resolved, dev_t rdev) {
  if (const char* alias = terminal_alias(resolved, rdev)) return alias;
  return controlling_terminal_of_a_session(rdev) ? kTypedOn : nullptr;
}

}  // namespace

std::string check_serial_terminal_path(const std::string& port) {
  std::string resolved = check_serial_device_path(port);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0) {
    if (const char* terminal = personal_terminal(resolved, st.st_rdev)) {
      throw std::invalid_argument(not_a_serial_port(port, terminal));
    }
    if (listed_tty_device(st.st_rdev) == false)
      throw std::invalid_argument(not_a_serial_port(port, kNotATerminal));
  }
  return resolved;
}

}  // namespace plintera::platform

namespace serial {

namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(int error) {
  return std::system_category().message(error);
}

// Errors that mean the device or the peer is gone rather than a passing fault.
bool is_link_gone(int error) {
  return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

// Deadline of a call that may wait `constant + multiplier * bytes` ms. The
// sum is capped near two years so the clock arithmetic cannot overflow.
Clock::time_point deadline_after(std::uint32_t constant, std::uint32_t multiplier, std::size_t bytes) {
  constexpr std::uint64_t kCapMs = std::uint64_t{1} << 36;
  const std::uint64_t capped_bytes = std::min<std::uint64_t>(bytes, std::uint64_t{1} << 31);
  const std::uint64_t ms =
      std::min(kCapMs, static_cast<std::uint64_t>(constant) + std::uint64_t{multiplier} * capped_bytes);
  return Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Milliseconds left until `deadline` for poll(), rounded up so a wait never
// spins on a sub-millisecond remainder; 0 when it has passed.
int poll_wait_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

// Raw 8N1 without flow control: what cfmakeraw does, plus CLOCAL|CREAD, one
// stop bit and no RTS/CTS or XON/XOFF. VMIN 1 with O_NONBLOCK makes an empty
// queue read as EAGAIN, so a read of 0 bytes can only mean a hung-up line
// (VMIN 0 would read 0 for both); poll() does all the waiting.
void make_raw(termios2& tio, std::uint32_t baudrate) {
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                        IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baudrate;
  tio.c_ospeed = baudrate;
}

}  // namespace

struct Serial::Impl {
  std::string port;
  std::uint32_t baudrate = 9600;
  Timeout timeout;
  // Written only with wait_mutex held (open, close), so a waitReadable on
  // another thread never polls a descriptor that is being closed.
  int fd = -1;
  // The terminal's settings before this object changed them, put back on
  // close so that the device is left as it was found.
  std::optional<termios2> original;
  // Signalled by wake() and close(); made by the first successful open (a
  // port never opened holds no descriptor); -1 before, or when it could not
  // be made (a wait then ends only on input or its time-out).
  std::atomic<int> event_fd{-1};
  std::mutex wait_mutex;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (event_fd.load() >= 0) ::close(event_fd.load());
  }

  void signal() const noexcept {
    const int event = event_fd.load();
    if (event < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(event, &one, sizeof one);
  }

  void require_open() const {
    if (fd < 0) throw PortNotOpenedException("Serial port is not open");
  }

  [[noreturn]] void throw_disconnected() const { throw IOException("Serial port " + port + " disconnected"); }

  [[noreturn]] void throw_io(const char* what, int error) const {
    if (is_link_gone(error)) throw_disconnected();
    throw IOException("Serial port " + port + " " + what + " failed: " + error_text(error));
  }

  // Applies raw 8N1 at `rate`; returns 0 or the errno value.
  int configure(std::uint32_t rate) const {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return errno;
    make_raw(tio, rate);
    if (::ioctl(fd, TCSETS2, &tio) != 0) return errno;
    return 0;
  }

  // Waits for `events` until `deadline`. Returns the reported events, 0 on
  // time-out; POLLERR/POLLHUP/POLLNVAL come back for the caller to judge.
  short wait(short events, Clock::time_point deadline) const {
    for (;;) {
      pollfd p{fd, events, 0};
      const int rc = ::poll(&p, 1, poll_wait_ms(deadline));
      if (rc > 0) return p.revents;
      if (rc == 0) return 0;
      if (errno != EINTR) throw_io("poll", errno);
    }
  }

  // Puts the settings found at open back. Bytes still queued for the line
  // (a stop or reset written just before closing) must leave at the speed
  // and framing they were written for, so the output is drained first; a
  // line that does not drain in time keeps the raw settings rather than
  // garble them. A hung-up line refuses both calls, which changes nothing.
  void restore_settings() noexcept {
    if (!original) return;
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
      // Ten bit times per byte at the current rate, twice over, plus the
      // bridge's own buffer: well inside the close's own drain wait.
      const std::uint64_t rate = std::max<std::uint32_t>(baudrate, 300);
      const auto needed = std::chrono::milliseconds(
          static_cast<std::int64_t>(static_cast<std::uint64_t>(queued) * 20'000 / rate + 100));
      const Clock::time_point deadline =
          Clock::now() + std::min<Clock::duration>(needed, std::chrono::seconds(2));
      while (queued > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return;
      }
      if (queued > 0) return;
    }
    ::ioctl(fd, TCSETS2, &*original);
  }

  void close_descriptor() noexcept {
    if (fd < 0) return;
    signal();  // a running wait lets go of the descriptor first
    const std::lock_guard lock(wait_mutex);
    restore_settings();
    original.reset();
    ::ioctl(fd, TIOCNXCL);  // the exclusive flag outlives us on a tty others keep open
    ::close(fd);            // also drops the flock; never retried (the descriptor is gone either way)
    fd = -1;
  }
};

Serial::Serial() : impl_(std::make_unique<Impl>()) {}

Serial::Serial(const std::string& port, std::uint32_t baudrate, const Timeout& timeout) : Serial() {
  if (baudrate == 0) throw SerialException("Invalid baud rate");
  impl_->port = port;
  impl_->baudrate = baudrate;
  impl_->timeout = timeout;
  if (!port.empty()) open();
}

Serial::~Serial() {
  close();
}

void Serial::setPort(const std::string& port) {
  impl_->port = port;
}

std::string Serial::getPort() const {
  return impl_->port;
}

void Serial::setBaudrate(std::uint32_t baudrate) {
  if (baudrate == 0) throw SerialException("Invalid baud rate");
  if (impl_->fd >= 0) {
    if (const int error = impl_->configure(baudrate); error != 0) impl_->throw_io("configuration", error);
  }
  impl_->baudrate = baudrate;
}

std::uint32_t Serial::getBaudrate() const {
  return impl_->baudrate;
}

void Serial::setTimeout(const Timeout& timeout) {
  impl_->timeout = timeout;
}

Timeout Serial::getTimeout() const {
  return impl_->timeout;
}

void Serial::open() {
  Impl& s = *impl_;
  if (s.fd >= 0) throw SerialException("Serial port is already open");
  std::string device;
  if (std::string refusal = plintera::platform::resolve_device_path(s.port, device); !refusal.empty()) {
    throw SerialException(refusal);
  }
  // An alias such as /dev/ptmx or /dev/tty is refused before opening it
  // could create or attach anything.
  struct stat named {};
  if (::stat(device.c_str(), &named) == 0) {
    if (const char* alias = plintera::platform::terminal_alias(device, named.st_rdev)) {
      throw SerialException(plintera::platform::not_a_serial_port(s.port, alias));
    }
  }
  // O_NONBLOCK: neither the open nor any later call waits in the kernel.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EBUSY) throw IOException("Serial port " + s.port + " is in use");
    throw IOException("Cannot open serial port " + s.port + ": " + error_text(error));
  }
  // The node may have changed since the check: judge what was really opened.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    throw SerialException(std::string(plintera::platform::kSerialDevicePathMessage));
  }
  const char* other = ::isatty(fd) != 1 ? plintera::platform::kNotATerminal
                                        : plintera::platform::personal_terminal(device, st.st_rdev);
  if (other != nullptr) {
    ::close(fd);
    throw SerialException(plintera::platform::not_a_serial_port(s.port, other));
  }
  // flock covers holders that TIOCEXCL lets through (root, this process).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) throw IOException("Serial port " + s.port + " is in use");
    throw IOException("Cannot open serial port " + s.port + ": " + error_text(error));
  }
  {
    const std::lock_guard lock(s.wait_mutex);
    s.fd = fd;
    if (s.event_fd.load() < 0) s.event_fd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  }
  termios2 found{};
  if (::ioctl(fd, TCGETS2, &found) == 0) s.original = found;
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int error = errno;
    s.close_descriptor();
    throw IOException("Cannot open serial port " + s.port + ": " + error_text(error));
  }
  if (const int error = s.configure(s.baudrate); error != 0) {
    s.close_descriptor();
    throw IOException("Cannot configure serial port " + s.port + ": " + error_text(error));
  }
}

bool Serial::isOpen() const {
  return impl_->fd >= 0;
}

void Serial::close() {
  impl_->close_descriptor();
}

std::size_t Serial::available() {
  Impl& s = *impl_;
  s.require_open();
  int count = 0;
  if (::ioctl(s.fd, FIONREAD, &count) != 0) s.throw_io("status", errno);
  if (count > 0) return static_cast<std::size_t>(count);
  // Nothing queued: make sure that is not a dead link answering 0 forever.
  pollfd p{s.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) s.throw_disconnected();
  return 0;
}

bool Serial::waitReadable(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  const std::lock_guard lock(s.wait_mutex);
  pollfd fds[2]{};
  nfds_t count = 0;
  const bool has_port = s.fd >= 0;
  const int event = s.event_fd.load();
  if (has_port) fds[count++] = pollfd{s.fd, POLLIN, 0};
  if (event >= 0) fds[count++] = pollfd{event, POLLIN, 0};
  const Clock::time_point deadline = Clock::now() + timeout;
  int rc = 0;
  do {
    rc = ::poll(fds, count, poll_wait_ms(deadline));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  if (event >= 0 && fds[count - 1].revents != 0) {
    std::uint64_t signals = 0;
    [[maybe_unused]] const ssize_t n = ::read(event, &signals, sizeof signals);
  }
  return has_port && fds[0].revents != 0;
}

void Serial::wake() noexcept {
  impl_->signal();
}

std::string Serial::read(std::size_t size) {
  Impl& s = *impl_;
  s.require_open();
  std::string out;
  if (size == 0) return out;
  const Clock::time_point deadline =
      deadline_after(s.timeout.read_timeout_constant, s.timeout.read_timeout_multiplier, size);
  const std::uint32_t inter_byte = s.timeout.inter_byte_timeout;
  const bool has_inter_byte = inter_byte != 0 && inter_byte != Timeout::kMax;
  Clock::time_point last_byte{};
  bool link_reported_down = false;
  char buffer[4096];
  while (out.size() < size) {
    const ssize_t n = ::read(s.fd, buffer, std::min(sizeof buffer, size - out.size()));
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      last_byte = Clock::now();
      continue;
    }
    if (n == 0) s.throw_disconnected();  // a hung-up tty reads as end of file
    if (errno == EINTR) continue;
    if (errno != EAGAIN) s.throw_io("read", errno);
    if (link_reported_down) s.throw_disconnected();
    Clock::time_point until = deadline;
    if (has_inter_byte && !out.empty())
      until = std::min(until, last_byte + std::chrono::milliseconds(inter_byte));
    if (Clock::now() >= until) break;
    const short events = s.wait(POLLIN, until);
    link_reported_down = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return out;
}

std::size_t Serial::write(const std::string& data) {
  return write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::size_t Serial::write(const std::uint8_t* data, std::size_t size) {
  Impl& s = *impl_;
  s.require_open();
  if (size == 0) return 0;
  const Clock::time_point deadline =
      deadline_after(s.timeout.write_timeout_constant, s.timeout.write_timeout_multiplier, size);
  std::size_t done = 0;
  bool link_reported_down = false;
  while (done < size) {
    const ssize_t n = ::write(s.fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) s.throw_io("write", errno);
    if (link_reported_down) s.throw_disconnected();
    if (Clock::now() >= deadline) break;
    const short events = s.wait(POLLOUT, deadline);
    link_reported_down = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return done;
}

void Serial::flushInput() {
  Impl& s = *impl_;
  s.require_open();
  if (::ioctl(s.fd, TCFLSH, TCIFLUSH) != 0) s.throw_io("flush", errno);
}

void Serial::flushOutput() {
  Impl& s = *impl_;
  s.require_open();
  if (::ioctl(s.fd, TCFLSH, TCOFLUSH) != 0) s.throw_io("flush", errno);
}

}  // namespace serial
