#include "platform/serial.h"

// The test reads the slave's settings back with the kernel's termios2; this
// file must not include <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::PtyPair;
using Clock = std::chrono::steady_clock;

const std::string kDevicePathMessage(plintera::platform::kSerialDevicePathMessage);

std::string all_bytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

template <typename Exception, typename Call>
void expect_throw_message(Call&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception; expected \"" << message << "\"";
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// A pty whose slave the test also holds (opened before the driver, so an
// exclusive open cannot lock it out), put into cooked mode first: the driver's
// own settings must make the link raw.
class SerialPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    observer_ = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(observer_, 0);
    termios2 tio = slave_settings();
    tio.c_iflag |= ICRNL | IXON;
    tio.c_oflag |= OPOST | ONLCR;
    tio.c_lflag |= ICANON | ECHO | IEXTEN;
    ASSERT_EQ(::ioctl(observer_, TCSETS2, &tio), 0);
  }
  void TearDown() override {
    if (observer_ >= 0) ::close(observer_);
  }

  termios2 slave_settings() const {
    termios2 tio{};
    EXPECT_EQ(::ioctl(observer_, TCGETS2, &tio), 0);
    return tio;
  }

  // Opens the slave with the driver and the given time-outs.
  void open_port(serial::Serial& port, const serial::Timeout& timeout, std::uint32_t baud = 115200) {
    port.setPort(pty_.slave_path());
    port.setBaudrate(baud);
    port.setTimeout(timeout);
    port.open();
    ASSERT_TRUE(port.isOpen());
  }

  PtyPair pty_;
  int observer_ = -1;
};

TEST_F(SerialPtyTest, EveryByteValuePassesUnchangedBothWaysWithoutEcho) {
  serial::Serial port;
  open_port(port, serial::Timeout::simpleTimeout(2000));
  const std::string bytes = all_bytes();

  ASSERT_EQ(port.write(bytes), bytes.size());
  EXPECT_EQ(pty_.read_master_exactly(bytes.size(), 2s), bytes);

  pty_.write_master(bytes);
  EXPECT_EQ(port.read(bytes.size()), bytes);
  EXPECT_EQ(pty_.read_master(20ms), "") << "the port echoed what it received";

  const std::string line = "G0 X1\r\n\x18?\x01\x02";
  const auto raw = reinterpret_cast<const std::uint8_t*>(line.data());
  ASSERT_EQ(port.write(raw, line.size()), line.size());
  EXPECT_EQ(pty_.read_master_exactly(line.size(), 2s), line);
}

TEST_F(SerialPtyTest, OpenSetsRaw8N1WithoutFlowControl) {
  serial::Serial port;
  open_port(port, serial::Timeout());
  const termios2 tio = slave_settings();
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_ospeed, 115200u);
}

TEST_F(SerialPtyTest, AnyBaudRateIncludingOnePointFiveMegabaud) {
  serial::Serial port;
  open_port(port, serial::Timeout(), 115200);
  for (const std::uint32_t baud : {1'500'000u, 250'000u, 9600u}) {
    SCOPED_TRACE(baud);
    port.setBaudrate(baud);
    EXPECT_EQ(port.getBaudrate(), baud);
    const termios2 tio = slave_settings();
    EXPECT_EQ(tio.c_ospeed, baud);
    EXPECT_EQ(tio.c_ispeed, baud);
  }
  port.close();

  serial::Serial fast(pty_.slave_path(), 1'500'000, serial::Timeout());
  EXPECT_TRUE(fast.isOpen());
  EXPECT_EQ(slave_settings().c_ospeed, 1'500'000u);
  expect_throw_message<serial::SerialException>([&] { fast.setBaudrate(0); }, "Invalid baud rate");
  EXPECT_EQ(fast.getBaudrate(), 1'500'000u);
}

TEST_F(SerialPtyTest, ReadReturnsWhatArrivedWhenTheTimeOutEnds) {
  serial::Serial port;
  open_port(port, serial::Timeout::simpleTimeout(50));

  auto start = Clock::now();
  EXPECT_EQ(port.read(10), "");
  EXPECT_LT(Clock::now() - start, 2s);

  pty_.write_master("abc");
  start = Clock::now();
  EXPECT_EQ(port.read(10), "abc");
  EXPECT_LT(Clock::now() - start, 2s);

  // Time-outs of 0: one look, no wait.
  port.setTimeout(serial::Timeout());
  EXPECT_EQ(port.read(1), "");
}

TEST_F(SerialPtyTest, InterByteTimeOutEndsAReadOnceBytesStop) {
  serial::Serial port;
  open_port(port, serial::Timeout{20, 10'000, 0, 1000, 0});
  pty_.write_master("ok\r\n");
  const auto start = Clock::now();
  EXPECT_EQ(port.read(100), "ok\r\n");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(SerialPtyTest, AvailableCountsWaitingBytesAndFlushInputDiscardsThem) {
  serial::Serial port;
  open_port(port, serial::Timeout());
  EXPECT_EQ(port.available(), 0u);
  pty_.write_master("12345");
  const auto give_up = Clock::now() + 2s;
  while (port.available() < 5 && Clock::now() < give_up) ::usleep(1000);
  EXPECT_EQ(port.available(), 5u);
  port.flushInput();
  EXPECT_EQ(port.available(), 0u);
  EXPECT_EQ(port.read(5), "");
  port.flushOutput();
}

TEST_F(SerialPtyTest, WriteStopsAtTheTimeOutAndReportsTheCountWritten) {
  serial::Serial port;
  open_port(port, serial::Timeout::simpleTimeout(50));
  // Nobody reads the master: the pseudo-terminal's buffers fill up.
  std::string blob(4 << 20, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + i / 251);
  const auto start = Clock::now();
  const std::size_t written = port.write(blob);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_GT(written, 0u);
  ASSERT_LT(written, blob.size());
  const std::string arrived = pty_.read_master_exactly(written, 5s);
  EXPECT_EQ(arrived.size(), written);
  EXPECT_TRUE(arrived == blob.substr(0, written))
      << "the bytes reported written are not the ones that arrived";
  EXPECT_EQ(pty_.read_master(20ms), "");
}

// Every way the port is let go (close, destruction, a close after a failed
// call) leaves the terminal as it was found: here cooked, echoing, 38400.
TEST_F(SerialPtyTest, ClosingPutsTheTerminalSettingsBack) {
  const termios2 found = slave_settings();
  const auto expect_found = [&] {
    const termios2 now = slave_settings();
    EXPECT_EQ(now.c_iflag, found.c_iflag);
    EXPECT_EQ(now.c_oflag, found.c_oflag);
    EXPECT_EQ(now.c_lflag, found.c_lflag);
    EXPECT_EQ(now.c_cflag, found.c_cflag);
    EXPECT_EQ(now.c_ispeed, found.c_ispeed);
    EXPECT_EQ(now.c_ospeed, found.c_ospeed);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(now.c_cc), sizeof now.c_cc),
              std::string(reinterpret_cast<const char*>(found.c_cc), sizeof found.c_cc));
  };
  ASSERT_NE(found.c_ospeed, 1'500'000u);
  {
    SCOPED_TRACE("close");
    serial::Serial port;
    open_port(port, serial::Timeout::simpleTimeout(1000), 1'500'000);
    ASSERT_EQ(slave_settings().c_lflag & ICANON, 0u);
    ASSERT_EQ(port.write("G0 X1\n"), 6u);
    port.close();
    expect_found();
  }
  {
    SCOPED_TRACE("destruction");
    {
      serial::Serial port;
      open_port(port, serial::Timeout(), 250'000);
      ASSERT_EQ(slave_settings().c_ospeed, 250'000u);
    }
    expect_found();
  }
}

TEST_F(SerialPtyTest, ASecondOpenOfTheSamePortIsRefusedAsInUse) {
  serial::Serial first;
  open_port(first, serial::Timeout::simpleTimeout(1000));

  serial::Serial second;
  second.setPort(pty_.slave_path());
  expect_throw_message<serial::IOException>([&] { second.open(); },
                                            "Serial port " + pty_.slave_path() + " is in use");
  EXPECT_FALSE(second.isOpen());
  expect_throw_message<serial::IOException>([&] { serial::Serial(pty_.slave_path(), 115200); },
                                            "Serial port " + pty_.slave_path() + " is in use");
  // Through another name of the same device as well.
  second.setPort("/dev/pts/../pts/" + std::filesystem::path(pty_.slave_path()).filename().string());
  EXPECT_THROW(second.open(), serial::IOException);

  // The refused attempts took nothing from the holder.
  ASSERT_EQ(first.write("x"), 1u);
  EXPECT_EQ(pty_.read_master_exactly(1, 2s), "x");

  expect_throw_message<serial::SerialException>([&] { first.open(); }, "Serial port is already open");
  first.close();
  first.close();
  second.setPort(pty_.slave_path());
  second.open();
  EXPECT_TRUE(second.isOpen());
}

// Another program that does not take the lock still meets the tty's exclusive
// flag. Root passes that flag, so the other program runs as an unprivileged
// user in a child process; it answers 0 (opened), 1 ("in use") or 2.
TEST_F(SerialPtyTest, OtherProgramsAreShutOutUntilClose) {
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(pty_.slave_path().c_str(), 0666), 0);
  }
  const std::string in_use = "Serial port " + pty_.slave_path() + " is in use";
  const auto other_program = [&]() -> int {
    const pid_t child = ::fork();
    if (child == 0) {
      if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      try {
        serial::Serial port(pty_.slave_path(), 115200);
        ::_exit(0);
      } catch (const serial::IOException& e) {
        ::_exit(e.what() == in_use ? 1 : 2);
      } catch (...) {
        ::_exit(2);
      }
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };

  serial::Serial port;
  open_port(port, serial::Timeout());
  EXPECT_EQ(other_program(), 1);
  port.close();
  EXPECT_EQ(other_program(), 0);
}

TEST_F(SerialPtyTest, AClosedPeerIsAnErrorOnEveryCallNotAHang) {
  serial::Serial port;
  open_port(port, serial::Timeout::simpleTimeout(10'000));
  const std::string gone = "Serial port " + pty_.slave_path() + " disconnected";

  // The link drops while a read waits for bytes.
  std::thread closer([this] {
    std::this_thread::sleep_for(30ms);
    pty_.close_master();
  });
  const auto start = Clock::now();
  expect_throw_message<serial::IOException>([&] { port.read(10); }, gone);
  EXPECT_LT(Clock::now() - start, 5s);
  closer.join();

  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"read", [&] { port.read(10); }},
      {"write", [&] { port.write("G0 X1\n"); }},
      {"available", [&] { port.available(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const auto start = Clock::now();
    expect_throw_message<serial::IOException>(call, gone);
    EXPECT_LT(Clock::now() - start, 5s);
  }
  port.close();
  EXPECT_FALSE(port.isOpen());
}

TEST_F(SerialPtyTest, AWaitEndsOnArrivingBytesWakeCloseAndHangUp) {
  // Each wait below would last a minute if what should end it went unseen.
  serial::Serial port;
  open_port(port, serial::Timeout::simpleTimeout(2000));
  EXPECT_FALSE(port.waitReadable(0ms));

  std::thread device([this] { pty_.write_master("ok\r\n"); });
  EXPECT_TRUE(port.waitReadable(60s));
  device.join();
  EXPECT_EQ(port.read(4), "ok\r\n");

  std::thread waker([&port] { port.wake(); });
  EXPECT_FALSE(port.waitReadable(60s));
  waker.join();

  // close() on another thread ends the wait and leaves the port closed; a
  // closed port's wait ends on wake().
  std::thread closer([&port] { port.close(); });
  port.waitReadable(60s);
  closer.join();
  EXPECT_FALSE(port.isOpen());
  std::thread second_waker([&port] { port.wake(); });
  EXPECT_FALSE(port.waitReadable(60s));
  second_waker.join();

  // A peer that hangs up is reported as readable: the next call names it.
  open_port(port, serial::Timeout::simpleTimeout(2000));
  pty_.close_master();
  EXPECT_TRUE(port.waitReadable(60s));
  expect_throw_message<serial::IOException>([&] { port.available(); },
                                            "Serial port " + pty_.slave_path() + " disconnected");
}

TEST(SerialTest, CallsOnAClosedPortAreRefused) {
  serial::Serial port;
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(port.getPort(), "");
  EXPECT_EQ(port.getBaudrate(), 9600u);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"read", [&] { port.read(1); }},
      {"write", [&] { port.write("x"); }},
      {"available", [&] { port.available(); }},
      {"flushInput", [&] { port.flushInput(); }},
      {"flushOutput", [&] { port.flushOutput(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    expect_throw_message<serial::PortNotOpenedException>(call, "Serial port is not open");
  }
  port.close();
  serial::Serial unopened("", 115200);
  EXPECT_FALSE(unopened.isOpen());
  EXPECT_EQ(unopened.getBaudrate(), 115200u);
}

// Regular file, FIFO and a symlink to them, made fresh for each test.
class DevicePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/plintera-serial-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::ofstream(folder_ / "x") << "not a port";
    ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Opening `name` is refused as no device path, and no descriptor is left.
void expect_open_refused(const std::string& name, const std::string& message = kDevicePathMessage) {
  const std::size_t before = open_descriptors();
  serial::Serial port;
  port.setPort(name);
  expect_throw_message<serial::SerialException>([&] { port.open(); }, message);
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(DevicePathTest, OnlyDevicePathsPassTheRule) {
  PtyPair pty;
  const std::string pts = pty.slave_path();
  const std::string pts_name = std::filesystem::path(pts).filename().string();
  struct Case {
    std::string port;
    std::string resolved;  // empty: refused
  };
  const std::vector<Case> cases = {
      {pts, pts},
      {"/dev/pts/../pts/" + pts_name, pts},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},  // not plugged in: opening reports it
      {"/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0",
       "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"},
      {"/dev/null", "/dev/null"},  // a character device; refused once open (not a tty)
      {"COM3", ""},
      {"\\\\.\\COM3", ""},
      {"", ""},
      {"ttyUSB0", ""},
      {"dev/ttyUSB0", ""},
      {(folder_ / "x").string(), ""},
      {(folder_ / "fifo").string(), ""},
      {"/dev/../etc/passwd", ""},
      {"/dev", ""},
      {"/dev/", ""},
      {"/dev/pts", ""},
      {std::string("/dev/ttyUSB0\0/../../etc/passwd", 30), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    if (c.resolved.empty()) {
      expect_throw_message<std::invalid_argument>(
          [&] { plintera::platform::check_serial_device_path(c.port); }, kDevicePathMessage);
    } else {
      EXPECT_EQ(plintera::platform::check_serial_device_path(c.port), c.resolved);
    }
  }
}

// Terminals people type on are not machines: the aliases of "this terminal",
// the console and the pty multiplexer, and any terminal that is the
// controlling terminal of a session. A pseudo-terminal no session owns (a
// device simulator, a bridge) stays a port.
TEST_F(DevicePathTest, TerminalsOfSessionsAndTerminalAliasesAreRefused) {
  PtyPair shell;
  PtyPair unowned;
  plintera::testing::SessionOnTerminal session(shell.slave_path());
  // The session's terminal is cooked and echoing, as a shell's is.
  const int observer = ::open(shell.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(observer, 0);
  termios2 cooked{};
  ASSERT_EQ(::ioctl(observer, TCGETS2, &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(::ioctl(observer, TCSETS2, &cooked), 0);
  // Each is a device path: the refusal says what it is instead.
  const std::string typed_on = " is a terminal people type on, not a serial port";
  const std::string multiplexer = " is the pseudo-terminal multiplexer, not a serial port";
  std::vector<std::pair<std::string, std::string>> refused = {{shell.slave_path(), typed_on}};
  for (const char* alias : {"/dev/tty", "/dev/console", "/dev/tty0"}) {
    if (std::filesystem::exists(alias)) refused.emplace_back(alias, typed_on);
  }
  for (const char* alias : {"/dev/ptmx", "/dev/pts/ptmx"}) {
    if (std::filesystem::exists(alias)) refused.emplace_back(alias, multiplexer);
  }
  for (const auto& [name, what] : refused) {
    SCOPED_TRACE(name);
    expect_throw_message<std::invalid_argument>([&] { plintera::platform::check_serial_terminal_path(name); },
                                                name + what);
    expect_open_refused(name, name + what);
  }
  // Nothing was written to the session's terminal and it is still cooked.
  EXPECT_EQ(shell.read_master(0ms), "");
  termios2 after{};
  EXPECT_EQ(::ioctl(observer, TCGETS2, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  ::close(observer);

  const auto opens = [](const std::string& name) {
    EXPECT_EQ(plintera::platform::check_serial_terminal_path(name), name);
    serial::Serial port;
    port.setPort(name);
    port.open();
    EXPECT_TRUE(port.isOpen());
  };
  {
    SCOPED_TRACE("a pty no session owns");
    opens(unowned.slave_path());
  }
  session.end();
  {
    SCOPED_TRACE("the pty after its session ended");
    opens(shell.slave_path());
  }
}

TEST_F(DevicePathTest, OpenRefusesWhatIsNotATerminalAndKeepsNoDescriptor) {
  const std::vector<std::string> refused = {
      "COM3", "", (folder_ / "x").string(), (folder_ / "fifo").string(), "/dev/../etc/passwd",
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    expect_open_refused(name);
  }
  expect_open_refused("/dev/null", "/dev/null is a device that is not a terminal, not a serial port");
  std::ifstream file(folder_ / "x");
  std::string content;
  std::getline(file, content);
  EXPECT_EQ(content, "not a port");

  serial::Serial missing;
  missing.setPort("/dev/ttyUSB_plintera_missing");
  expect_throw_message<serial::IOException>(
      [&] { missing.open(); },
      "Cannot open serial port /dev/ttyUSB_plintera_missing: No such file or directory");
}

// A device path that is no serial port is refused with what it is: a
// device that is not a terminal (a character device no tty driver serves, a
// disk), by the terminal rule, the device-path rule (a disk) and the open.
// What is not a device path keeps the device-path refusal.
TEST_F(DevicePathTest, ADevicePathThatIsNoSerialPortIsRefusedWithWhatItIs) {
  const std::string not_a_terminal = " is a device that is not a terminal, not a serial port";
  struct Case {
    std::string port;
    std::string terminal_rule;  // check_serial_terminal_path and the open
    std::string path_rule;      // check_serial_device_path; empty: passes
  };
  std::vector<Case> cases = {
      {"/dev/null", "/dev/null" + not_a_terminal, ""},
      {"/dev/zero", "/dev/zero" + not_a_terminal, ""},
      {(folder_ / "x").string(), kDevicePathMessage, kDevicePathMessage},
      {(folder_ / "fifo").string(), kDevicePathMessage, kDevicePathMessage},
      {"/dev/pts", kDevicePathMessage, kDevicePathMessage},
      {"tty", kDevicePathMessage, kDevicePathMessage},
  };
  for (const char* disk : {"/dev/loop0", "/dev/sda", "/dev/vda"}) {
    struct stat st {};
    if (::stat(disk, &st) == 0 && S_ISBLK(st.st_mode)) {
      cases.push_back({disk, disk + not_a_terminal, disk + not_a_terminal});
      break;
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    expect_throw_message<std::invalid_argument>(
        [&] { plintera::platform::check_serial_terminal_path(c.port); }, c.terminal_rule);
    if (c.path_rule.empty()) {
      EXPECT_EQ(plintera::platform::check_serial_device_path(c.port), c.port);
    } else {
      expect_throw_message<std::invalid_argument>(
          [&] { plintera::platform::check_serial_device_path(c.port); }, c.path_rule);
    }
    expect_open_refused(c.port, c.terminal_rule);
  }
}

}  // namespace
