/*
 * Tests the sending of a G-code task to a screen over a serial port, through two fixtures. The
 * pseudo-terminal fixture runs a fake screen and checks the received file, the compression, the
 * window of unacknowledged bytes, the progress and the speed sequence 115200, 1500000, 115200,
 * with the port released afterwards. The scripted fixture hands the task a port through a counting
 * factory. It checks which port names lead to a port being made, that file errors come first, the
 * time-outs set on the port, and that failures still restore the speed and close the port once.
 */
#include "screen_link/screen_transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <stdexcept>

#include "platform/serial.h"
#include "support/fake_screen.h"
#include "support/scripted_serial_port.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using plintera::testing::FakeScreen;
using plintera::testing::ScriptedSerialPort;
using plintera::testing::TempFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Upper bound for each wait on the fake screen's state.
constexpr auto kWait = std::chrono::seconds(10);

std::string program(std::size_t lines) {
  // Fixed seed, so every run sends the same bytes and a failure can be reproduced.
  std::mt19937 generator(3);
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    out += "G1 X" + std::to_string(generator() % 5000) + "." + std::to_string(generator() % 1000) + " Y" +
           std::to_string(generator() % 3000) + " F900\n";
  }
  return out;
}

// The port was closed: another user can take it exclusively.
bool port_is_free(const std::string& path) {
  try {
    // Opening fails while the port is still held exclusively; the probe itself closes again on
    // leaving this scope.
    serial::Serial probe(path, 115200);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class ScreenTransferPtyTest : public ::testing::Test {
 protected:
  // Each test gets a fresh pseudo-terminal and fake screen.
  void SetUp() override { screen.start_pty(); }

  void expect_speed_restored_and_port_closed() {
    EXPECT_TRUE(screen.wait_for(
        [](const FakeScreen& s) {
          // Opened at 115200, raised to 1500000 for the data, and set back to 115200 before
          // closing.
          return s.speeds() == std::vector<std::uint32_t>{115200, 1500000, 115200};
        },
        kWait))
        << ::testing::PrintToString(screen.speeds());
    EXPECT_EQ(screen.slave_baud(), 115200u);
    EXPECT_TRUE(port_is_free(screen.slave_path()));
  }

  TempFolder folder;
  FakeScreen screen;
  std::vector<int> progress;
  // Collects each percentage reported; tests that pass nullptr instead show that no callback is
  // required.
  ScreenProgress record = [this](int p) { progress.push_back(p); };
};

TEST_F(ScreenTransferPtyTest, TransfersATaskFileOverAPseudoTerminal) {
  // The gateway keeps the task as a plain callable.
  const std::function<std::string(const std::string&, const std::filesystem::path&,
                                  const std::shared_ptr<const std::string>&, bool, const ScreenProgress&)>
      task = transfer_screen_task;

  const std::string content = program(3000);
  const auto file = folder.path() / "job-12.nc";
  TempFolder::write(file, content);
  // The same file is sent plain and then deflated, each time to a new fake screen, so nothing from
  // the first pass is counted in the second.
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "deflate" : "plain");
    FakeScreen fake;
    fake.start_pty();
    progress.clear();
    EXPECT_EQ(task(fake.slave_path(), file, nullptr, compress, record), "job-12.nc");
    EXPECT_THAT(fake.violations(), IsEmpty());
    EXPECT_EQ(fake.received_file(), content);
    EXPECT_EQ(fake.compressed(), compress);
    // No more than 8192 bytes may be in flight without an acknowledgement.
    EXPECT_LE(fake.max_unacknowledged(), 8192u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    // The speed list is compared only once all three changes have been recorded.
    EXPECT_TRUE(fake.wait_for([](const FakeScreen& s) { return s.speeds().size() == 3; }, kWait));
    EXPECT_THAT(fake.speeds(), ElementsAre(115200u, 1500000u, 115200u));
    EXPECT_TRUE(port_is_free(fake.slave_path()));
  }
}

TEST_F(ScreenTransferPtyTest, SharedContentIsSentUnderThePathsLastName) {
  const auto content = std::make_shared<const std::string>("G0 X5\nM30\n");
  // The folder "gone" does not exist: with shared content the file is never read, and only the
  // path's last name is sent.
  EXPECT_EQ(
      transfer_screen_task(screen.slave_path(), folder.path() / "gone" / "part 7.nc", content, false, record),
      "part 7.nc");
  EXPECT_EQ(screen.received_name(), "part 7.nc");
  EXPECT_EQ(screen.received_file(), *content);
  expect_speed_restored_and_port_closed();
}

TEST_F(ScreenTransferPtyTest, EmptySharedContentTransfersNoBlocks) {
  const auto empty = std::make_shared<const std::string>();
  EXPECT_EQ(transfer_screen_task(screen.slave_path(), "empty.nc", empty, false, nullptr), "empty.nc");
  // Empty content sends no data frames, yet the screen still sees the download finish.
  EXPECT_EQ(screen.frames(), 0u);
  EXPECT_TRUE(screen.done());
  expect_speed_restored_and_port_closed();
}

TEST_F(ScreenTransferPtyTest, ScreenFailureRestoresTheSpeedAndClosesThePort) {
  // Replaces the screen's answer to the name announcement with an error, passing every other reply
  // through unchanged; that error text becomes the exception's message.
  screen.on_reply([](const std::string& reply) -> std::optional<std::string> {
    if (reply.starts_with("#DL NAME")) return std::string("#DL ERR card missing");
    return reply;
  });
  const auto content = std::make_shared<const std::string>(program(10));
  try {
    transfer_screen_task(screen.slave_path(), "a.nc", content, true, nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "#DL ERR card missing");
  }
  expect_speed_restored_and_port_closed();
}

TEST_F(ScreenTransferPtyTest, ThePortIsHeldExclusively) {
  // This handle keeps the port open, so the task's own open throws and the screen receives
  // nothing.
  serial::Serial holder(screen.slave_path(), 115200);
  const auto content = std::make_shared<const std::string>("G0\n");
  EXPECT_THROW(transfer_screen_task(screen.slave_path(), "a.nc", content, false, nullptr),
               serial::IOException);
  EXPECT_THAT(screen.received(), IsEmpty());
}

class ScreenTransferScriptedTest : public ::testing::Test {
 protected:
  ScreenTransferScriptedTest() {
    // A controller that refuses the start command, so an opened port ends the
    // task at once.
    port->SetResponder([this](const std::string&) { port->Feed("error:9\r\n"); });
  }

  serial::SerialPortFactory factory() {
    // Counts each port made, so a test can tell a name refused before any port exists from one
    // refused after opening.
    return [this, inner = ScriptedSerialPort::Factory(port)] {
      ++made;
      return inner();
    };
  }

  // Returns the message of whatever the task throws, or "(no failure)".
  std::string outcome(const std::string& name, const std::filesystem::path& file,
                      const std::shared_ptr<const std::string>& content) {
    try {
      transfer_screen_task_on(name, file, content, false, nullptr, factory());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }

  TempFolder folder;
  std::shared_ptr<ScriptedSerialPort> port = std::make_shared<ScriptedSerialPort>();
  int made = 0;
  const std::shared_ptr<const std::string> content = std::make_shared<const std::string>("G0 X1\n");
};

TEST_F(ScreenTransferScriptedTest, PortNamesFollowTheDevicePathRule) {
  const auto regular = folder.path() / "plain";
  TempFolder::write(regular, "x");
  const auto fifo = folder.path() / "fifo";
  // A FIFO is neither a regular file nor a device, and its name must be refused too.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = "Serial port must be a device path, such as /dev/ttyUSB0";
  const std::string opened = "Screen rejected download: error:9";
  struct Case {
    std::string name;
    std::string outcome;
  };
  // Only absolute names under /dev are opened. COM names, relative names, regular files, FIFOs,
  // names that climb out of /dev with "..", and a name holding a NUL byte (the length 13 keeps it)
  // are all refused with no port made.
  const std::vector<Case> cases = {
      {"/dev/ttyUSB0", opened},
      {"/dev/ttyACM3", opened},
      {"/dev/serial/by-id/usb-maker-if00", opened},
      {"", refused},
      {"COM3", refused},
      {"com7", refused},
      {"\\\\.\\COM12", refused},
      {"dev/ttyUSB0", refused},
      {"ttyUSB0", refused},
      {regular.string(), refused},
      {fifo.string(), refused},
      {"/dev/../" + regular.string(), refused},
      {std::string("/dev/tty\0USB0", 13), refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    made = 0;
    EXPECT_EQ(outcome(c.name, "job.nc", content), c.outcome);
    if (c.outcome == opened) {
      EXPECT_EQ(made, 1);
      EXPECT_EQ(port->getPort(), c.name);
    } else {
      EXPECT_EQ(made, 0);
    }
  }
  // A character device that is no terminal passes the name rule but is
  // refused once opened.
  EXPECT_THROW(transfer_screen_task("/dev/null", "job.nc", content, false, nullptr), serial::SerialException);
}

TEST_F(ScreenTransferScriptedTest, FileErrorsComeBeforeAnyPort) {
  const auto empty = folder.path() / "empty.nc";
  TempFolder::write(empty, "");
  const auto sub = folder.path() / "sub.nc";
  std::filesystem::create_directory(sub);
  // A missing file, an empty file, a folder and an empty path fail the same way whether or not the
  // port name is valid; made stays 0, so the file is checked before any port.
  for (const auto& file : {folder.path() / "missing.nc", empty, sub, std::filesystem::path()}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(outcome("/dev/ttyUSB0", file, nullptr), "Cannot read selected G-code");
    EXPECT_EQ(outcome("COM3", file, nullptr), "Cannot read selected G-code");
  }
  EXPECT_EQ(made, 0);
  EXPECT_THAT(port->Writes(), IsEmpty());
}

TEST_F(ScreenTransferScriptedTest, OpensAt115200WithShortTimeOutsAndAlwaysCloses) {
  EXPECT_EQ(outcome("/dev/ttyUSB0", "job.nc", content), "Screen rejected download: error:9");
  EXPECT_EQ(port->OpenCount(), 1);
  EXPECT_EQ(port->CloseCount(), 1);
  EXPECT_EQ(port->getBaudrate(), 115200u);
  const serial::Timeout t = port->LastTimeout();
  // Reads and writes wait 100 ms flat, with no per-byte part.
  EXPECT_EQ(t.inter_byte_timeout, serial::Timeout::kMax);
  EXPECT_EQ(t.read_timeout_constant, 100u);
  EXPECT_EQ(t.read_timeout_multiplier, 0u);
  EXPECT_EQ(t.write_timeout_constant, 100u);
  EXPECT_EQ(t.write_timeout_multiplier, 0u);
  // SIZE=6 is the byte length of "G0 X1\n".
  EXPECT_THAT(port->Writes(), ElementsAre("$DOWNLOAD_START SIZE=6 BAUD=1500000\n"));
}

TEST_F(ScreenTransferScriptedTest, ShortWriteEndsTheTask) {
  port->SetResponder(nullptr);
  // With no reply, the first write, the start command, is cut to 3 bytes.
  port->LimitNextWrite(3);
  EXPECT_EQ(outcome("/dev/ttyUSB0", "job.nc", content), "Incomplete screen serial write");
  EXPECT_EQ(port->CloseCount(), 1);
  EXPECT_EQ(port->getBaudrate(), 115200u);

  // After the speed switch: the speed goes back before the port closes.
  port->SetResponder([this](const std::string& written) {
    if (written.starts_with("$DOWNLOAD_START")) {
      // After READY the next write is cut to 2 bytes, which is the "$D" seen last.
      port->Feed(FakeScreen::reply_line("#DL READY V=3 BAUD=1500000"));
      port->LimitNextWrite(2);
    }
  });
  EXPECT_EQ(outcome("/dev/ttyUSB0", "job.nc", content), "Incomplete screen serial write");
  EXPECT_EQ(port->CloseCount(), 2);
  EXPECT_EQ(port->getBaudrate(), 115200u);
  EXPECT_EQ(port->Writes().back(), "$D");
}

TEST_F(ScreenTransferScriptedTest, SerialFailuresPassThrough) {
  port->FailNext(ScriptedSerialPort::Operation::kOpen,
                 [] { throw serial::IOException("Serial port x is in use"); });
  EXPECT_EQ(outcome("/dev/ttyUSB0", "job.nc", content), "Serial port x is in use");
  // The first failure comes at open, so no close follows it; the second comes after opening, so
  // CloseCount reaches only 1.
  port->FailNext(ScriptedSerialPort::Operation::kAvailable, [] { throw serial::IOException("gone"); });
  EXPECT_EQ(outcome("/dev/ttyUSB0", "job.nc", content), "gone");
  EXPECT_EQ(port->CloseCount(), 1);
}

}  // namespace
}  // namespace plintera::driver
