/*
 * Tests the serial diagnosis that scans ports, checks drivers, opens a port and handshakes with
 * GRBL, plus the chip and garbled-data heuristics it relies on. Each fixture test injects a fake
 * enumerator, a factory of routing ports that dispatch by name to scripted ports in a shared map,
 * a manual clock, and a sleep hook that advances that clock instead of waiting. The diagnosis runs
 * on its own thread, so tests poll Result() until it reports finished, and the sleep hook is where
 * a test can observe or park that thread mid-run. A final test drives the real controller against
 * a fake GRBL on a pseudo-terminal.
 */
#include "controller/serial_diagnosis.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "controller/cnc_controller.h"
#include "support/fake_grbl.h"
#include "support/manual_clock.h"
#include "support/scripted_serial_port.h"

namespace {

using plintera::testing::ManualClock;
using plintera::testing::ScriptedSerialPort;

// The heuristics name this id CH340; the trailing "\5" instance suffix does not stop the match,
// but the id must be upper case.
constexpr char kCh340[] = "USB\\VID_1A86&PID_7523\\5";
// Step 3 shows this banner cut to its first 20 characters, "Grbl 1.1h ['$' for h", then two spaces
// and the baud rate.
constexpr char kBanner[] = "Grbl 1.1h ['$' for help]\r\n";

// Tests fill the public vectors directly; both list methods return copies of them.
class FakeEnumerator final : public serial::SerialEnumerator {
 public:
  std::vector<serial::PortInfo> ports;
  std::vector<serial::UsbDeviceInfo> devices;
  std::vector<serial::PortInfo> list_ports() const override { return ports; }
  std::vector<serial::UsbDeviceInfo> list_usb_devices() const override { return devices; }
};

// Hands the diagnosis a port object that routes to the scripted port of the
// name it is given; an unknown name fails to open.
class RoutingPort final : public serial::SerialPort {
 public:
  // Keeps a pointer to the fixture's map, so the map must outlive every port the factory hands
  // out.
  explicit RoutingPort(const std::map<std::string, std::shared_ptr<ScriptedSerialPort>>* ports)
      : ports_(ports) {}
  // An unknown name throws IOException, which the diagnosis sees as a failed open; target_ stays
  // null until this succeeds, and every other method dereferences it, so setPort must come first.
  void setPort(const std::string& port) override {
    const auto found = ports_->find(port);
    if (found == ports_->end()) throw serial::IOException("no such port");
    target_ = found->second;
    target_->setPort(port);
  }
  std::string getPort() const override { return target_->getPort(); }
  void setBaudrate(std::uint32_t baudrate) override { target_->setBaudrate(baudrate); }
  std::uint32_t getBaudrate() const override { return target_->getBaudrate(); }
  void setTimeout(const serial::Timeout& timeout) override { target_->setTimeout(timeout); }
  void open() override { target_->open(); }
  bool isOpen() const override { return target_->isOpen(); }
  void close() override { target_->close(); }
  std::size_t available() override { return target_->available(); }
  std::string read(std::size_t size) override { return target_->read(size); }
  std::size_t write(const std::string& data) override { return target_->write(data); }
  void flushInput() override { target_->flushInput(); }
  void flushOutput() override { target_->flushOutput(); }

 private:
  // Not owned; points at SerialDiagnosisTest::ports_.
  const std::map<std::string, std::shared_ptr<ScriptedSerialPort>>* ports_;
  // Shared with the map, so the test can still inspect the scripted port after the diagnosis drops
  // this object.
  std::shared_ptr<ScriptedSerialPort> target_;
};

class SerialDiagnosisTest : public ::testing::Test {
 protected:
  // A port that answers `wake` to "\r\n\r\n" and `status` to "?", but only
  // at `baud` (0: any baud rate).
  std::shared_ptr<ScriptedSerialPort> AddPort(const std::string& name, const std::string& hardware_id,
                                              std::uint32_t baud = 0, std::string wake = "",
                                              std::string status = "") {
    // The responder captures a raw pointer rather than the shared_ptr, since the port stores the
    // responder and a shared_ptr capture would make the port own itself.
    auto port = std::make_shared<ScriptedSerialPort>();
    ScriptedSerialPort* raw = port.get();
    port->SetResponder([raw, baud, wake, status](const std::string& written) {
      // Writes at any other baud rate get no reply, which is how a test forces the handshake to
      // fall back to the next rate.
      if (baud != 0 && raw->getBaudrate() != baud) return;
      if (written == "\r\n\r\n" && !wake.empty()) raw->Feed(wake);
      if (written == "?" && !status.empty()) raw->Feed(status);
    });
    // Registered both in the routing map and in the enumerator's port list, whose description is
    // left empty.
    ports_[name] = port;
    enumerator_.ports.push_back({name, "", hardware_id});
    return port;
  }

  SerialDiagnosis::Options MakeOptions() {
    SerialDiagnosis::Options options;
    // Each call makes a fresh RoutingPort, all sharing the one map.
    options.port_factory = [this] { return std::make_unique<RoutingPort>(&ports_); };
    options.enumerator = &enumerator_;
    options.clock = &clock_;
    // on_sleep_ runs before the clock moves, so a hook sees the step details as they stood when
    // the diagnosis chose to wait; advancing the clock lets each timeout elapse with no real wait.
    options.sleep = [this](std::chrono::milliseconds ms) {
      if (on_sleep_) on_sleep_();
      clock_.Advance(ms);
    };
    return options;
  }

  // Runs a diagnosis to its end; the injected sleep never waits.
  DiagResult Run() {
    SerialDiagnosis diagnosis(MakeOptions());
    diagnosis.Start();
    return WaitFinished(diagnosis);
  }

  static DiagResult WaitFinished(const SerialDiagnosis& diagnosis) {
    // A real 10 s deadline guards against a diagnosis that never finishes; the scripted runs need
    // only milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      DiagResult result = diagnosis.Result();
      if (result.finished) return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Returns whatever partial result exists so the caller's checks still report what went wrong.
    ADD_FAILURE() << "diagnosis did not finish";
    return diagnosis.Result();
  }

  static void ExpectStep(const DiagStep& step, DiagStep::Status status, const std::string& detail,
                         const std::string& sub_info = "") {
    EXPECT_EQ(step.status, status);
    EXPECT_EQ(step.detail, detail);
    EXPECT_EQ(step.subInfo, sub_info);
  }

  FakeEnumerator enumerator_;
  std::map<std::string, std::shared_ptr<ScriptedSerialPort>> ports_;
  ManualClock clock_;
  std::function<void()> on_sleep_;
};

// A device whose driver is present but no serial port at all: only the scan fails, and the other
// three steps stay Pending with empty detail.
TEST_F(SerialDiagnosisTest, NoDeviceAtAll) {
  enumerator_.devices.push_back({"USB\\VID_1A86&PID_7523", 0x1A86, 0x7523, true});  // has its driver
  const DiagResult result = Run();
  EXPECT_FALSE(result.running);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.summary,
            "No USB serial device detected. Check that the USB cable is secure, or try another cable.");
  EXPECT_EQ(result.port, "");
  EXPECT_EQ(result.baudRate, 0);
  // The four steps always exist once a run ends, in this order, whichever step failed.
  ASSERT_EQ(result.steps.size(), 4u);
  ExpectStep(result.steps[0], DiagStep::Failed, "No board device detected");
  const char* labels[] = {"Scan serial devices", "Check driver", "Test port availability",
                          "Communication handshake"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(result.steps[i].label, labels[i]);
  for (std::size_t i = 1; i < 4; ++i) ExpectStep(result.steps[i], DiagStep::Pending, "");
}

TEST_F(SerialDiagnosisTest, HardwareWithoutDriver) {
  // Only the first device has its driver; the summary names CH340, the first device lacking one,
  // although its id is lower case and the CP2102 after it lacks one too.
  enumerator_.devices = {{"USB\\VID_0403&PID_6001", 0x0403, 0x6001, true},
                         {"usb\\vid_1a86&pid_7523", 0x1A86, 0x7523, false},
                         {"USB\\VID_10C4&PID_EA60", 0x10C4, 0xEA60, false}};
  const DiagResult result = Run();
  ExpectStep(result.steps[0], DiagStep::Failed, "Hardware found, driver missing");
  EXPECT_EQ(result.summary,
            "Physical hardware is connected (CH340), but the operating system driver is not installed.");
  EXPECT_TRUE(result.finished);
  EXPECT_FALSE(result.success);
}

// Each case leaves a single device; the vendor and product fields are zero, so the match rests on
// the id string alone, and a device with its driver or an unlisted id yields an empty string.
TEST_F(SerialDiagnosisTest, MissingDriverTable) {
  struct Case {
    const char* id;
    bool has_driver;
    const char* message;
  } cases[] = {
      {"USB\\VID_1A86&PID_5523", false, "CH341"},        {"USB\\VID_10C4&PID_EA60", false, "CP2102"},
      {"USB\\VID_0403&PID_6001", false, "FT232"},        {"USB\\VID_2341&PID_0043", false, "Arduino Uno"},
      {"USB\\VID_2341&PID_0042", false, "Arduino Mega"}, {"USB\\VID_2341&PID_0042", true, nullptr},
      {"USB\\VID_1D6B&PID_0002", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    enumerator_.devices = {{c.id, 0, 0, c.has_driver}};
    SerialDiagnosis diagnosis(MakeOptions());
    EXPECT_EQ(diagnosis.CheckForMissingDriverDevices(),
              c.message == nullptr ? std::string()
                                   : "Physical hardware is connected (" + std::string(c.message) +
                                         "), but the operating system driver is not installed.");
  }
}

// The system port has no hardware id, so the known bridge is tried first and, once it answers, the
// system port is never opened; the banner reply to the wake string means no "?" is written.
TEST_F(SerialDiagnosisTest, KnownBridgeIsTestedFirstAndBannerIsCut) {
  auto system = AddPort("/dev/ttyS0", "");
  auto bridge = AddPort("/dev/ttyUSB0", kCh340, 0, kBanner);
  const DiagResult result = Run();
  // The sub-info lists every enumerated port in enumeration order, joined by ", ".
  ExpectStep(result.steps[0], DiagStep::Passed, "Found 2 devices", "/dev/ttyS0, /dev/ttyUSB0");
  ExpectStep(result.steps[1], DiagStep::Passed, "CH340 driver OK", "/dev/ttyUSB0 - CH340");
  ExpectStep(result.steps[2], DiagStep::Passed, "Port free");
  ExpectStep(result.steps[3], DiagStep::Passed, "Grbl 1.1h ['$' for h  115200");
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.summary, "Diagnosis complete: everything is OK, you can connect.");
  EXPECT_EQ(result.port, "/dev/ttyUSB0");
  EXPECT_EQ(result.baudRate, 115200);
  EXPECT_EQ(system->OpenCount(), 0);
  EXPECT_EQ(bridge->Writes(), (std::vector<std::string>{"\r\n\r\n"}));
  EXPECT_FALSE(bridge->isOpen());
  // The diagnosis leaves a 100 ms read and write timeout and no inter-byte limit on the port it
  // used.
  const serial::Timeout timeout = bridge->LastTimeout();
  EXPECT_EQ(timeout.read_timeout_constant, 100u);
  EXPECT_EQ(timeout.write_timeout_constant, 100u);
  EXPECT_EQ(timeout.inter_byte_timeout, serial::Timeout::kMax);
}

// When the chosen port fails to open, the diagnosis stops there instead of trying the next port: a
// throwing open reads as "in use", an open that leaves the port closed as "cannot open".
TEST_F(SerialDiagnosisTest, APortThatCannotOpenEndsEverything) {
  struct Case {
    const char* name;
    bool throws;
    const char* detail;
    const char* summary;
  } cases[] = {
      {"in use", true, "/dev/ttyUSB0 is in use",
       "Port /dev/ttyUSB0 is in use by another program.\nClose Candle, LaserGRBL, etc. and retry."},
      {"stays closed", false, "/dev/ttyUSB0 cannot open", "Cannot open port /dev/ttyUSB0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // AddPort appends, so both the map and the enumerator list are reset before each case.
    ports_.clear();
    enumerator_.ports.clear();
    auto bridge = AddPort("/dev/ttyUSB0", kCh340, 0, kBanner);
    auto other = AddPort("/dev/ttyACM0", "", 0, kBanner);
    if (c.throws) {
      bridge->FailNext(ScriptedSerialPort::Operation::kOpen, [] { throw serial::IOException("in use"); });
    } else {
      bridge->SetOpenLeavesClosed(true);
    }
    const DiagResult result = Run();
    ExpectStep(result.steps[2], DiagStep::Failed, c.detail);
    ExpectStep(result.steps[3], DiagStep::Pending, "");
    EXPECT_EQ(result.summary, c.summary);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(other->OpenCount(), 0);
  }
}

// The port answers only at 9600, so the run tries 115200 first: wake string and "?" get no reply,
// then at 9600 the wake string alone brings the banner and no "?" follows.
TEST_F(SerialDiagnosisTest, HandshakeOnlyAt9600) {
  auto bridge = AddPort("/dev/ttyUSB0", kCh340, 9600, kBanner);
  std::vector<std::string> handshake_details;
  SerialDiagnosis* running = nullptr;
  // Records step 3's detail at each sleep, keeping only changes, so the sequence shows which baud
  // rate was being waited on; running stays null until the diagnosis exists.
  on_sleep_ = [&] {
    if (running == nullptr) return;
    const auto detail = running->Result().steps[3].detail;
    if (handshake_details.empty() || handshake_details.back() != detail) handshake_details.push_back(detail);
  };
  SerialDiagnosis diagnosis(MakeOptions());
  running = &diagnosis;
  diagnosis.Start();
  const DiagResult result = WaitFinished(diagnosis);
  EXPECT_EQ(handshake_details, (std::vector<std::string>{"", "Baudrate 115200 waiting for response...",
                                                         "Baudrate 9600 waiting for response..."}));
  ExpectStep(result.steps[3], DiagStep::Passed, "Grbl 1.1h ['$' for h  9600");
  EXPECT_EQ(result.baudRate, 9600);
  EXPECT_EQ(bridge->Writes(), (std::vector<std::string>{"\r\n\r\n", "?", "\r\n\r\n"}));
}

// Replies other than the banner: an "ok" or a status report to "?" counts as GRBL even on a port
// with no known chip; garbled wake data skips the "?" at 115200 and moves on to 9600, where this
// port is silent; a port silent at both rates is asked twice.
TEST_F(SerialDiagnosisTest, RepliesWithoutBanner) {
  struct Case {
    const char* name;
    std::string wake;
    std::string status;
    bool known;
    std::vector<std::string> writes;
    const char* step3;
    const char* summary;
  } cases[] = {
      {"ok after the status request",
       "",
       "ok\r\n",
       true,
       {"\r\n\r\n", "?"},
       "GRBL  115200",
       "Diagnosis complete: everything is OK, you can connect."},
      {"status report",
       "",
       "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n",
       false,
       {"\r\n\r\n", "?"},
       "GRBL  115200",
       "Diagnosis complete: everything is OK, you can connect."},
      {"garbled skips the status request",
       std::string("\x80\x81\x82"
                   "abc",
                   6),
       "ok",
       true,
       {"\r\n\r\n", "\r\n\r\n", "?"},
       "Device not responding",
       "Connected to the device, but the machine is not responding.\nCheck that the machine board is powered "
       "on."},
      {"silent, system ports only",
       "",
       "",
       false,
       {"\r\n\r\n", "?", "\r\n\r\n", "?"},
       "Device not responding",
       "Only system serial ports detected, no USB serial device found.\nCheck:\n1. USB cable is secure\n2. "
       "Machine is powered on\n3. Serial driver is installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports_.clear();
    enumerator_.ports.clear();
    // The garbled device answers only at 115200; at 9600 it stays silent.
    auto port = AddPort("/dev/ttyUSB0", c.known ? kCh340 : "", c.wake.empty() ? 0 : 115200, c.wake, c.status);
    const DiagResult result = Run();
    EXPECT_EQ(port->Writes(), c.writes);
    EXPECT_EQ(result.steps[3].detail, c.step3);
    EXPECT_EQ(result.summary, c.summary);
    // Success follows exactly from whether the handshake found a responding device.
    EXPECT_EQ(result.success, std::string(c.step3) != "Device not responding");
    if (!c.known) {
      EXPECT_EQ(result.steps[1].detail, "No known chip identified, will test all ports");
    }
  }
}

// The first write throws; the exception's text becomes the summary, the port step still counts as
// passed and the handshake as failed.
TEST_F(SerialDiagnosisTest, SerialErrorDuringHandshakeEndsWithItsText) {
  auto bridge = AddPort("/dev/ttyUSB0", kCh340);
  bridge->FailNext(ScriptedSerialPort::Operation::kWrite, [] { throw serial::IOException("Link lost"); });
  const DiagResult result = Run();
  EXPECT_TRUE(result.finished);
  EXPECT_FALSE(result.running);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.summary, "Link lost");
  EXPECT_EQ(result.steps[3].status, DiagStep::Failed);
  EXPECT_EQ(result.steps[2].status, DiagStep::Passed);
}

// The first sleep parks the diagnosis thread while it is still scanning, so a second Start is seen
// to change nothing; after release the run succeeds, and a restart with no ports must not keep the
// old port or step results.
TEST_F(SerialDiagnosisTest, StartWhileRunningIsIgnoredAndARestartClears) {
  AddPort("/dev/ttyUSB0", kCh340, 0, kBanner);
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  bool parked = false;
  // Sets parked, wakes the test thread, then blocks the diagnosis thread until release is set
  // under the same mutex.
  on_sleep_ = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    parked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  SerialDiagnosis diagnosis(MakeOptions());
  EXPECT_TRUE(diagnosis.Result().steps.empty());
  diagnosis.Start();
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return parked; });
  }
  const DiagResult before = diagnosis.Result();
  EXPECT_TRUE(before.running);
  ExpectStep(before.steps[0], DiagStep::Running, "Scanning...");
  diagnosis.Start();  // ignored: nothing resets, nothing waits
  EXPECT_EQ(diagnosis.Result().steps[0].detail, "Scanning...");
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  const DiagResult first = WaitFinished(diagnosis);
  EXPECT_TRUE(first.success);

  // Cleared so the second run neither parks nor finds the earlier port.
  on_sleep_ = nullptr;
  ports_.clear();
  enumerator_.ports.clear();
  diagnosis.Start();
  const DiagResult second = WaitFinished(diagnosis);
  EXPECT_FALSE(second.success);
  EXPECT_EQ(second.port, "");
  ExpectStep(second.steps[1], DiagStep::Pending, "");
}

// Hardware ids match only in upper case; the FTDI id here is named "FTDI", not the "FT232" of the
// missing-driver summary.
TEST(CncDeviceHeuristics, HardwareIdsAndGarbledData) {
  struct Chip {
    const char* id;
    bool known;
    const char* name;
  } chips[] = {{"USB\\VID_1A86&PID_7523\\5", true, "CH340"}, {"USB\\VID_10C4&PID_EA60", true, "CP2102"},
               {"USB\\VID_0403&PID_6015", true, "FTDI"},     {"USB\\VID_2341&PID_0043", true, "Arduino"},
               {"usb\\vid_1a86&pid_7523", false, "Unknown"}, {"", false, "Unknown"}};
  for (const auto& c : chips) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(CncDeviceHeuristics::IsKnownCncChipHardwareId(c.id), c.known);
    EXPECT_EQ(CncDeviceHeuristics::ChipNameFromHardwareId(c.id), c.name);
  }
  // Data counts as garbled once more than 30 % of its bytes are control, DEL or non-ASCII bytes: 3
  // of 10 is not garbled, 4 of 10 is, and tabs and the bytes of a UTF-8 character count like any
  // other control byte; empty data is not garbled.
  struct Text {
    std::string text;
    bool garbled;
  } texts[] = {{"", false},
               {"ok\r\n", false},
               {std::string("abcdefg\x01\x02\x03", 10), false},  // exactly 30 %
               {std::string("abcdef\x01\x02\x03\x04", 10), true},
               {"abcdef\t\t\t\t", true},
               {"abcdef\x7f\x7f\x7f\x7f", true},
               {"abcdef\xc3\xa9\xc3\xa9", true}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(CncDeviceHeuristics::IsGarbledSerialData(t.text), t.garbled);
  }
}

// The real thing: a fake GRBL device on a pseudo-terminal through termios,
// first held by the controller (in use), then free. Real sleeps: about 4 s.
TEST(SerialDiagnosisPty, HandshakeWithTheFakeDeviceAndAPortTheControllerHolds) {
  // The enumerator lists the pty's slave path with the CH340 id, so the diagnosis treats it as a
  // known bridge.
  plintera::testing::FakeGrbl device;
  FakeEnumerator enumerator;
  enumerator.ports.push_back({device.slave_path(), "fake", kCh340});
  CncController::Options options;
  options.enumerator = &enumerator;
  CncController controller(options);
  EXPECT_TRUE(controller.GetDiagResult().steps.empty());

  // With the controller holding the port, the diagnosis reports it in use and leaves the
  // controller connected.
  ASSERT_TRUE(controller.Connect(device.slave_path(), 115200));
  controller.StartDiagnosis();
  // Polls the controller's copy of the result every 20 ms for up to 20 s of real time.
  auto wait = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (controller.GetDiagResult().running && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return controller.GetDiagResult();
  };
  const DiagResult held = wait();
  EXPECT_EQ(held.steps.at(2).detail, device.slave_path() + " is in use");
  EXPECT_FALSE(held.success);
  EXPECT_TRUE(controller.IsConnected());

  // Once the controller lets go, the same port opens and the fake device answers at 115200.
  controller.Disconnect();
  controller.StartDiagnosis();
  const DiagResult result = wait();
  EXPECT_TRUE(result.success) << result.summary;
  EXPECT_EQ(result.port, device.slave_path());
  EXPECT_EQ(result.baudRate, 115200);
  EXPECT_EQ(result.steps.at(3).status, DiagStep::Passed);
}

}  // namespace
