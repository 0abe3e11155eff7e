// The fake GRBL device is the oracle of every machine test, so it is tested
// here through a plain termios client on its slave path, byte for byte.
#include "support/fake_grbl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using plintera::testing::FakeGrbl;
using namespace std::chrono_literals;

// A raw serial client on the slave end, as the driver would open it.
class Client {
 public:
  explicit Client(const std::string& path, speed_t speed = B115200) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open slave failed");
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
      }
    }
  }

  // Reads until `text` has arrived (kept in the buffer) or the time-out. The
  // default only ends a test whose answer never comes: a loaded machine runs
  // the device late. A test that checks nothing arrives gives its own.
  bool read_until(const std::string& text, std::chrono::milliseconds timeout = 30000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return buffer_.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads whatever arrives within `wait`; false when the link is gone.
  bool read_some(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    hung_up_ = n == 0 || errno == EIO || (p.revents & POLLHUP) != 0;
    return !hung_up_;
  }

  // Takes everything up to and including `text` out of the buffer.
  std::string take_through(const std::string& text) {
    const auto at = buffer_.find(text);
    if (at == std::string::npos) return {};
    std::string out = buffer_.substr(0, at + text.size());
    buffer_.erase(0, at + text.size());
    return out;
  }

  const std::string& buffer() const { return buffer_; }
  bool hung_up() const { return hung_up_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool hung_up_ = false;
};

// One question and its full answer, up to the final "ok" or "error:N".
std::string ask(Client& client, const std::string& line, const std::string& end = "ok\r\n") {
  client.write(line);
  EXPECT_TRUE(client.read_until(end)) << "no answer to " << line << ", got " << client.buffer();
  return client.take_through(end);
}

std::string status(Client& client) {
  client.write("?");
  EXPECT_TRUE(client.read_until(">\r\n"));
  return client.take_through(">\r\n");
}

class FakeGrblTest : public ::testing::Test {
 protected:
  FakeGrbl::Options options;
  std::unique_ptr<FakeGrbl> fake;
  std::unique_ptr<Client> client;

  void start() {
    fake = std::make_unique<FakeGrbl>(options);
    client = std::make_unique<Client>(fake->slave_path());
  }
  void TearDown() override {
    client.reset();
    fake.reset();
  }
};

// ---------------------------------------------------------------------------
// Receive window
// ---------------------------------------------------------------------------

TEST_F(FakeGrblTest, WindowHoldsExactly127BytesAndFlagsTheFirstByteBeyond) {
  start();
  std::atomic<int> calls{0};
  fake->on_violation([&](const std::string&) { ++calls; });
  fake->hold_answers(true);

  const std::string a = "G1 X" + std::string(57, '1') + " F100";  // 67 bytes with the line feed
  const std::string b = "G1 Y" + std::string(55, '2') + "\n";     // 60 bytes: 127 in all
  ASSERT_EQ(a.size() + 1 + b.size(), 127u);
  client->write(a + "\n" + b);
  ASSERT_TRUE(fake->wait_for_lines(2, 2s));
  EXPECT_EQ(fake->in_flight(), 127u);
  EXPECT_TRUE(fake->violations().empty());

  client->write("G");  // one byte more than the ring holds
  ASSERT_TRUE(fake->wait_for([](const FakeGrbl& f) { return !f.violations().empty(); }, 2s));
  EXPECT_EQ(
      fake->violations(),
      std::vector<std::string>{"character-counting violation: 128 bytes in the receive buffer (limit 127) in "
                               "line 3 \"G\""});
  EXPECT_TRUE(fake->wait_for([&](const FakeGrbl&) { return calls.load() == 1; }, 2s));
  EXPECT_EQ(fake->max_in_flight(), 128u);

  // Released one by one, the answers come in order and free the window.
  fake->release_answers(1);
  ASSERT_TRUE(client->read_until("ok\r\n"));
  EXPECT_EQ(client->take_through("ok\r\n"), "ok\r\n");
  EXPECT_TRUE(fake->wait_for([](const FakeGrbl& f) { return f.in_flight() == 61; }, 2s));
  EXPECT_FALSE(client->read_until("ok\r\n", 50ms));
  fake->release_answers(1);
  ASSERT_TRUE(client->read_until("ok\r\n"));
  EXPECT_EQ(fake->lines(), (std::vector<std::string>{a, "G1 Y" + std::string(55, '2')}));
}

TEST_F(FakeGrblTest, RealtimeBytesMidLineAreTakenOutAndNotCounted) {
  start();
  fake->hold_answers(true);
  const std::string line = "G1 X" + std::string(119, '5') + " F9";  // 126 bytes: 127 with the line feed
  const std::string half1 = line.substr(0, 60), half2 = line.substr(60);
  // Status poll, feed hold, resume, feed override and an unknown extended byte in the middle.
  client->write(half1 + "?!~\x91\xB7" + half2 + "\n");
  ASSERT_TRUE(fake->wait_for_lines(1, 2s));
  EXPECT_EQ(fake->lines(), std::vector<std::string>{line});
  EXPECT_EQ(fake->in_flight(), 127u);
  EXPECT_TRUE(fake->violations().empty());

  const auto realtime = fake->realtime();
  ASSERT_EQ(realtime.size(), 5u);
  const unsigned char bytes[] = {'?', '!', '~', 0x91, 0xB7};
  for (std::size_t i = 0; i < realtime.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(realtime[i].byte, bytes[i]);
    EXPECT_EQ(realtime[i].offset, 60 + i);
    EXPECT_EQ(realtime[i].line, 0u);
    EXPECT_EQ(realtime[i].column, 60u);
  }
  // The status report was answered at once, mid-line; the override shows next.
  ASSERT_TRUE(client->read_until(">\r\n"));
  EXPECT_EQ(client->take_through(">\r\n"), "<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>\r\n");
  EXPECT_EQ(status(*client), "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:110,100,100>\r\n");
}

// ---------------------------------------------------------------------------
// Status reports
// ---------------------------------------------------------------------------

TEST_F(FakeGrblTest, StatusReportForms) {
  struct Case {
    const char* name;
    std::function<void(FakeGrbl&)> setup;
    std::vector<std::string> reports;  // consecutive reports
  };
  const std::vector<Case> cases = {
      {"machine position, WCO in the first, Ov in the second",
       [](FakeGrbl&) {},
       {"<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>",
        "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>", "<Idle|MPos:0.000,0.000,0.000|FS:0,0>"}},
      {"work position with $10=0 and a work offset",
       [](FakeGrbl& f) {
         f.set_setting(10, "0");
         f.set_machine_position({10, 20, -5});
       },
       {"<Idle|WPos:10.000,20.000,-5.000|FS:0,0|WCO:0.000,0.000,0.000>"}},
      {"tool-change field and a forced state",
       [](FakeGrbl& f) {
         f.set_tool_change_field(1);
         f.set_state("Hold:0");
       },
       {"<Hold:0|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000|TC:1>",
        "<Hold:0|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100|TC:1>"}},
      {"states as set",
       [](FakeGrbl& f) { f.set_state("Door:1"); },
       {"<Door:1|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>"}},
      {"sleep",
       [](FakeGrbl& f) { f.set_state("Sleep"); },
       {"<Sleep|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGrbl fake;
    Client client(fake.slave_path());
    c.setup(fake);
    for (const auto& expected : c.reports) EXPECT_EQ(status(client), expected + "\r\n");
  }
}

TEST_F(FakeGrblTest, WorkOffsetAndOverridesReachTheReport) {
  options.wco_every = 1;
  options.ov_every = 1;
  options.report_buffer = true;
  start();
  ask(*client, "G0 X10 Y20\n");
  ask(*client, "G10 L20 P0 X0 Y5\n");
  ask(*client, "M3 S12000\n");
  client->write(std::string("\x9B\x96\x94"));  // spindle -10, rapid 50, feed -1
  EXPECT_EQ(
      status(*client),
      "<Idle|MPos:10.000,20.000,0.000|Bf:15,127|FS:0,12000|WCO:10.000,15.000,0.000|Ov:99,50,90|A:S>\r\n");
  ask(*client, "$10=0\n");
  EXPECT_EQ(status(*client),
            "<Idle|WPos:0.000,5.000,0.000|Bf:15,127|FS:0,12000|WCO:10.000,15.000,0.000|Ov:99,50,90|A:S>\r\n");
}

// G92 sets its offset so that the current position reads the given value,
// through the active work offset and the tool length offset (G43.1, Z
// only); both reach "$#" and WCO, G92.1 and G49 clear them, a reset clears
// both, and GRBL 1.1 knows no G92.2 or G92.3.
TEST_F(FakeGrblTest, G92AndToolLengthOffsetAsTheFirmwareKeepsThem) {
  options.wco_every = 1;
  start();
  ask(*client, "G10 L2 P1 X1 Y1 Z1\n");
  ask(*client, "G0 X10 Y20 Z-1\n");
  ask(*client, "G43.1 Z-2\n");
  EXPECT_EQ(ask(*client, "G92 X0 Y5\n"), "ok\r\n");
  EXPECT_EQ(ask(*client, "G92 Z4\n"), "ok\r\n");
  const std::string parameters = ask(*client, "$#\n");
  EXPECT_NE(parameters.find("[G92:10.000,15.000,-3.000]\r\n[TLO:-2.000]\r\n"), std::string::npos)
      << parameters;
  const std::string report = status(*client);
  EXPECT_NE(report.find("|MPos:11.000,21.000,0.000|"), std::string::npos) << report;
  EXPECT_NE(report.find("|WCO:11.000,16.000,-4.000"), std::string::npos) << report;
  ask(*client, "G0 Z0\n");  // the tool offset moves the tool with it: 2 mm below the programmed Z
  EXPECT_EQ(fake->machine_position(), (std::vector<double>{11, 21, -4}));
  EXPECT_EQ(ask(*client, "G43.1 X1\n", "\r\n"), "error:37\r\n");
  EXPECT_EQ(ask(*client, "G92.2\n", "\r\n"), "error:20\r\n");
  ask(*client, "G49\n");
  EXPECT_EQ(fake->work_offset(), (std::vector<double>{11, 16, -2}));
  ask(*client, "G92.1\n");
  EXPECT_EQ(fake->work_offset(), (std::vector<double>{1, 1, 1}));
  ask(*client, "G92 X0\n");
  ask(*client, "G43.1 Z-2\n");
  fake->reset();
  EXPECT_TRUE(client->read_until("for help]\r\n"));
  client->take_through("for help]\r\n");
  EXPECT_EQ(fake->work_offset(), (std::vector<double>{1, 1, 1}));
}

// The spindle-stop override acts in a hold only and toggles there; a resume
// turns the spindle back on before the move goes on.
TEST_F(FakeGrblTest, SpindleStopHoldsTheSpindleOffUntilTheResume) {
  options.ov_every = 1;
  options.wco_every = 0;
  options.move_time = 60s;
  start();
  ask(*client, "M3 S800\n");
  client->write("\x9E");  // Idle: ignored
  EXPECT_EQ(status(*client), "<Idle|MPos:0.000,0.000,0.000|FS:0,800|Ov:100,100,100|A:S>\r\n");
  ask(*client, "G1 X10 F100\n");
  client->write("!");
  ASSERT_TRUE(fake->wait_for_state("Hold:0", 2s));
  const auto spindle = [&] {
    const std::string report = status(*client);
    return report.substr(report.find("|FS:"));
  };
  client->write("\x9E");
  EXPECT_EQ(spindle(), "|FS:0,0|Ov:100,100,100>\r\n");
  client->write("\x9E");  // a second one in the hold restores it
  EXPECT_EQ(spindle(), "|FS:0,800|Ov:100,100,100|A:S>\r\n");
  client->write("\x9E");
  EXPECT_EQ(spindle(), "|FS:0,0|Ov:100,100,100>\r\n");
  client->write("~");
  ASSERT_TRUE(fake->wait_for_state("Run", 2s));
  EXPECT_EQ(spindle(), "|FS:100,800|Ov:100,100,100|A:S>\r\n");
}

// In laser mode a completed hold puts the laser out, whichever way it
// was switched on, and the cycle start restores it with the message GRBL
// prints for it; a speed of zero never lights it.
TEST_F(FakeGrblTest, LaserGoesOutInACompletedHoldUntilTheResume) {
  options.ov_every = 1;
  options.wco_every = 0;
  options.move_time = 60s;
  const struct {
    const char* on;
    const char* lit;  // the end of a report while the move runs
  } cases[] = {
      {"M3 S500\n", "|Ov:100,100,100|A:S>\r\n"},
      {"M4 S500\n", "|Ov:100,100,100|A:C>\r\n"},
      {"M3 S0\n", ",0|Ov:100,100,100>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on);
    start();
    ask(*client, "$32=1\n");
    ask(*client, "G1 F100\n");
    ask(*client, c.on);
    ask(*client, "G1 X10\n");
    ASSERT_TRUE(fake->wait_for_state("Run", 2s));
    const auto ends_with = [](const std::string& report, const std::string& end) {
      return report.size() >= end.size() && report.compare(report.size() - end.size(), end.size(), end) == 0;
    };
    std::string report = status(*client);
    EXPECT_TRUE(ends_with(report, c.lit)) << report;
    client->write("!");
    ASSERT_TRUE(fake->wait_for_state("Hold:0", 2s));
    report = status(*client);
    EXPECT_EQ(report.substr(report.find("|FS:")), "|FS:0,0|Ov:100,100,100>\r\n");
    client->write("~");
    EXPECT_TRUE(client->read_until("[MSG:Restoring spindle]\r\n"));
    client->take_through("[MSG:Restoring spindle]\r\n");
    ASSERT_TRUE(fake->wait_for_state("Run", 2s));
    report = status(*client);
    EXPECT_TRUE(ends_with(report, c.lit)) << report;
    TearDown();
  }
  // A hold at rest: the cycle start restores the laser, which stays dark
  // until the next motion.
  start();
  ask(*client, "$32=1\n");
  ask(*client, "G1 F100 M3 S500\n");
  EXPECT_EQ(status(*client), "<Idle|MPos:0.000,0.000,0.000|FS:0,500|Ov:100,100,100|A:S>\r\n");
  client->write("!");
  ASSERT_TRUE(fake->wait_for_state("Hold:0", 2s));
  EXPECT_EQ(status(*client), "<Hold:0|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>\r\n");
  client->write("~");
  EXPECT_TRUE(client->read_until("[MSG:Restoring spindle]\r\n"));
  client->take_through("[MSG:Restoring spindle]\r\n");
  ASSERT_TRUE(fake->wait_for_state("Idle", 2s));
  EXPECT_EQ(status(*client), "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>\r\n");
  ask(*client, "G1 X1\n");
  ASSERT_TRUE(fake->wait_for_state("Run", 2s));
  const std::string report = status(*client);
  EXPECT_TRUE(report.find("A:S") != std::string::npos) << report;
}

// $13=1 turns every length the firmware prints into inches (four decimals)
// and every rate into inches per minute (one decimal); spindle speeds,
// overrides and the settings themselves stay as they were. "$13=0" turns
// it back at once.
TEST_F(FakeGrblTest, ReportInchesPrintsLengthsAndRatesInInches) {
  options.wco_every = 1;
  options.ov_every = 0;
  start();
  ask(*client, "G0 X25.4 Y-12.7 Z2.54\n");
  ask(*client, "G10 L2 P1 X2.54\n");
  ask(*client, "G92 Z0\n");
  ask(*client, "G38.2 Z-22.86 F254\n");
  ask(*client, "M3 S12000\n");
  status(*client);  // the report after a spindle change carries the accessories
  EXPECT_EQ(ask(*client, "$13=1\n"), "ok\r\n");
  EXPECT_NE(ask(*client, "$$\n").find("\r\n$13=1\r\n$20=0\r\n"), std::string::npos);
  EXPECT_EQ(status(*client), "<Idle|MPos:1.0000,-0.5000,-0.8000|FS:0.0,12000|WCO:0.1000,0.0000,0.1000>\r\n");
  EXPECT_EQ(ask(*client, "$#\n"),
            "[G54:0.1000,0.0000,0.0000]\r\n[G55:0.0000,0.0000,0.0000]\r\n[G56:0.0000,0.0000,0.0000]\r\n"
            "[G57:0.0000,0.0000,0.0000]\r\n[G58:0.0000,0.0000,0.0000]\r\n[G59:0.0000,0.0000,0.0000]\r\n"
            "[G28:0.0000,0.0000,0.0000]\r\n[G30:0.0000,0.0000,0.0000]\r\n[G92:0.0000,0.0000,0.1000]\r\n"
            "[TLO:0.0000]\r\n[PRB:1.0000,-0.5000,-0.8000:1]\r\nok\r\n");
  EXPECT_EQ(ask(*client, "$G\n"), "[GC:G38.2 G54 G17 G21 G90 G94 M3 M9 T0 F10.0 S12000]\r\nok\r\n");
  EXPECT_EQ(ask(*client, "$13=0\n"), "ok\r\n");
  EXPECT_EQ(status(*client), "<Idle|MPos:25.400,-12.700,-20.320|FS:0,12000|WCO:2.540,0.000,2.540>\r\n");
  EXPECT_EQ(ask(*client, "$13=1\n"), "ok\r\n");
  fake->set_move_time(60s);
  ask(*client, "G1 X0 F1000\n");
  ASSERT_TRUE(fake->wait_for_state("Run", 2s));
  const std::string moving = status(*client);
  EXPECT_NE(moving.find("|FS:39.4,12000|"), std::string::npos) << moving;
}

// GRBL answers a status request pending when it takes a complete line with
// the state before the line runs, then runs the line and answers it.
TEST_F(FakeGrblTest, AStatusRequestBehindALineIsAnsweredBeforeTheLineRuns) {
  options.ov_every = 0;
  options.wco_every = 0;
  options.move_time = 60s;
  start();
  client->write("$J=G91 X10 F100\n?");
  ASSERT_TRUE(client->read_until("ok\r\n"));
  EXPECT_EQ(client->take_through("ok\r\n"), "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\nok\r\n");
  EXPECT_EQ(status(*client).substr(0, 5), "<Jog|");
}

// GRBL plans a motion line, answers it and then starts it (its automatic
// cycle start); a status request taken while the line is planned is
// answered with the state before the line runs, before the reply or after
// it as the fake is told. A jog starts itself before its reply.
TEST_F(FakeGrblTest, AStatusRequestTakenWithALineIsAnsweredInEitherOfGrblsOrders) {
  using Order = FakeGrbl::StatusOrder;
  const struct {
    const char* name;
    Order order;
    const char* line;
    const char* answered;  // up to and including the report
    const char* then;      // the next report's state
  } cases[] = {
      {"line, report first", Order::kReportBeforeReply, "G1 X10 F100\n",
       "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n", "<Run|"},
      {"line, reply first", Order::kReportAfterReply, "G1 X10 F100\n",
       "ok\r\n<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n", "<Run|"},
      {"jog, report first", Order::kReportBeforeReply, "$J=G91 X10 F100\n",
       "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n", "<Jog|"},
      {"jog, reply first", Order::kReportAfterReply, "$J=G91 X10 F100\n", "ok\r\n<Jog|", "<Jog|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.ov_every = 0;
    options.wco_every = 0;
    options.move_time = 60s;
    options.status_order = c.order;
    start();
    client->write(std::string(c.line) + "?");
    ASSERT_TRUE(client->read_until("ok\r\n"));
    ASSERT_TRUE(client->read_until(">\r\n"));
    const std::string answered = client->take_through(">\r\n");
    EXPECT_EQ(answered.substr(0, std::string(c.answered).size()), c.answered) << answered;
    if (c.order == Order::kReportBeforeReply) {
      EXPECT_EQ(client->take_through("ok\r\n"), "ok\r\n");
    }
    EXPECT_EQ(status(*client).substr(0, 5), c.then);
    TearDown();
  }
}

// Switching the spindle or the coolant shows in the next report's accessory
// field, and the reset switches both off.
TEST_F(FakeGrblTest, OutputsShowInTheNextReportAndGoOffWithAReset) {
  options.mist_coolant = true;
  options.ov_every = 0;
  options.wco_every = 0;
  start();
  const struct {
    const char* line;
    const char* report;
  } steps[] = {
      {"M3 S800\n", "<Idle|MPos:0.000,0.000,0.000|FS:0,800|Ov:100,100,100|A:S>\r\n"},
      {"M8\n", "<Idle|MPos:0.000,0.000,0.000|FS:0,800|Ov:100,100,100|A:SF>\r\n"},
      {"M7\n", "<Idle|MPos:0.000,0.000,0.000|FS:0,800|Ov:100,100,100|A:SFM>\r\n"},
      {"M9\n", "<Idle|MPos:0.000,0.000,0.000|FS:0,800|Ov:100,100,100|A:S>\r\n"},
      {"M5\n", "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>\r\n"},
      // A speed of zero leaves the output off.
      {"M3 S0 M8\n", "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100|A:F>\r\n"},
      {"M4 S0 M9\n", "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>\r\n"},
      {"M4 S300 M8\n", "<Idle|MPos:0.000,0.000,0.000|FS:0,300|Ov:100,100,100|A:CF>\r\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    ask(*client, step.line);
    EXPECT_EQ(status(*client), step.report);
    EXPECT_EQ(status(*client).find("A:"), std::string::npos);  // only once after the change
  }
  fake->reset();
  ASSERT_TRUE(client->read_until("for help]\r\n"));
  client->take_through("for help]\r\n");
  EXPECT_EQ(status(*client), "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>\r\n");
}

TEST_F(FakeGrblTest, LegacyFirmwareReportsTheOldFormat) {
  options.firmware = FakeGrbl::Firmware::kGrbl09j;
  start();
  EXPECT_EQ(status(*client), "<Idle,MPos:0.000,0.000,0.000,WPos:0.000,0.000,0.000>\r\n");
  EXPECT_EQ(ask(*client, "$I\n"), "[0.9j.20160726:]\r\nok\r\n");
}

// ---------------------------------------------------------------------------
// System commands
// ---------------------------------------------------------------------------

TEST_F(FakeGrblTest, SystemCommandReplies) {
  start();
  EXPECT_EQ(ask(*client, "\r\n\r\n", "ok\r\nok\r\nok\r\nok\r\n"), "ok\r\nok\r\nok\r\nok\r\n");
  EXPECT_EQ(ask(*client, "$I\n"), "[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\nok\r\n");
  EXPECT_EQ(ask(*client, "$G\n"), "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\nok\r\n");
  const std::string settings = ask(*client, "$$\n");
  EXPECT_EQ(settings.substr(0, 30), "$0=10\r\n$1=25\r\n$2=0\r\n$3=0\r\n$4=0");
  EXPECT_NE(settings.find("\r\n$11=0.010\r\n"), std::string::npos);
  EXPECT_NE(settings.find("\r\n$132=200.000\r\nok\r\n"), std::string::npos);
  EXPECT_EQ(std::count(settings.begin(), settings.end(), '$'), 34);
  EXPECT_EQ(ask(*client, "$110 = 750\n"), "ok\r\n");
  EXPECT_NE(ask(*client, "$$\n").find("\r\n$110=750.000\r\n"), std::string::npos);
  EXPECT_EQ(ask(*client, "$999=1\n", "\r\n"), "error:3\r\n");
  EXPECT_EQ(ask(*client, "$110=abc\n", "\r\n"), "error:2\r\n");
  EXPECT_EQ(ask(*client, "$Q\n", "\r\n"), "error:2\r\n");  // read as a setting number

  ask(*client, "G0 X1 Y2 Z3\n");
  ask(*client, "G10 L20 P0 X0\n");
  ask(*client, "G38.2 Z-7 F50\n");
  EXPECT_EQ(ask(*client, "$#\n"),
            "[G54:1.000,0.000,0.000]\r\n[G55:0.000,0.000,0.000]\r\n[G56:0.000,0.000,0.000]\r\n"
            "[G57:0.000,0.000,0.000]\r\n[G58:0.000,0.000,0.000]\r\n[G59:0.000,0.000,0.000]\r\n"
            "[G28:0.000,0.000,0.000]\r\n[G30:0.000,0.000,0.000]\r\n[G92:0.000,0.000,0.000]\r\n"
            "[TLO:0.000]\r\n[PRB:1.000,2.000,-7.000:1]\r\nok\r\n");
  EXPECT_EQ(ask(*client, "g91 m3 s1000 t2\n"), "ok\r\n");
  EXPECT_EQ(ask(*client, "$G\n"), "[GC:G38.2 G54 G17 G21 G91 G94 M3 M9 T2 F50 S1000]\r\nok\r\n");
  EXPECT_EQ(ask(*client, "M30\n"), "[MSG:Pgm End]\r\nok\r\n");
  EXPECT_EQ(ask(*client, "$G\n"), "[GC:G1 G54 G17 G21 G90 G94 M5 M9 T2 F50 S1000]\r\nok\r\n");
}

// The firmware's checkpoint store: "$RCP*" answers what "$RCP=SAVE" stored,
// in work coordinates, after later moves and resets alike; the current
// position before any save.
TEST_F(FakeGrblTest, CheckpointStoreKeepsTheSavedPosition) {
  start();
  ask(*client, "G10 L20 P0 X0 Y0 Z0\n");
  ask(*client, "G0 X1 Y2 Z-3\n");
  EXPECT_EQ(ask(*client, "$RCP*\n"), "[RCP:WPOS:1.000,2.000,-3.000]\r\nok\r\n");
  EXPECT_EQ(ask(*client, "$RCP=SAVE\n"), "[RCP:OK]\r\nok\r\n");
  ask(*client, "G0 Z5\n");
  fake->reset();
  EXPECT_TRUE(client->read_until("for help]\r\n"));
  client->take_through("for help]\r\n");
  EXPECT_EQ(ask(*client, "$RCP*\n"), "[RCP:WPOS:1.000,2.000,-3.000]\r\nok\r\n");
  EXPECT_EQ(ask(*client, "$RCP=LOAD\n", "\r\n"), "error:3\r\n");
}

TEST_F(FakeGrblTest, BannerVariantsOnReset) {
  const std::pair<FakeGrbl::Firmware, const char*> cases[] = {
      {FakeGrbl::Firmware::kGrbl11h, "\r\nGrbl 1.1h ['$' for help]\r\n"},
      {FakeGrbl::Firmware::kGrbl11f, "\r\nGrbl 1.1f ['$' for help]\r\n"},
      {FakeGrbl::Firmware::kGrbl09j, "\r\nGrbl 0.9j ['$' for help]\r\n"},
  };
  for (const auto& [firmware, banner] : cases) {
    SCOPED_TRACE(banner);
    FakeGrbl::Options o;
    o.firmware = firmware;
    FakeGrbl fake(o);
    Client client(fake.slave_path());
    client.write("\x18");
    ASSERT_TRUE(client.read_until("help]\r\n"));
    EXPECT_EQ(client.buffer(), banner);
  }
}

// A restart GRBL makes of its own (a restore, leaving check mode) clears the
// realtime requests it has not served as it begins; what arrives after that
// sets its flags (a request twice is one request) and is served once it is
// up: a status request is answered right behind the banner, before a stored
// line that waits for the planner runs, a hold is taken (a resume kept with
// it is dropped), an override applied, and a reset, served first and
// dropping the rest, lets the stored line it cuts short print its echo and
// restarts the firmware once more.
TEST_F(FakeGrblTest, RealtimeBytesDuringARestartAreServedOnceItIsUp) {
  options.ov_every = 1;
  options.wco_every = 0;
  const std::string banner = "\r\nGrbl 1.1h ['$' for help]\r\n";
  const struct {
    const char* restart;
    std::vector<std::string> lines;  // the last one restarts the firmware
    const char* reply;
  } restarts[] = {
      {"check mode left", {"$C\n", "$C\n"}, "[MSG:Disabled]\r\nok\r\n"},
      {"restore", {"$RST=$\n"}, "[MSG:Restoring defaults]\r\nok\r\n"},
  };
  const struct {
    const char* name;
    const char* stored;
    const char* byte;
    std::string output;   // after the reply
    const char* report;   // the beginning of the next report, or a part of it
    std::size_t reports;  // answered in all, the next one included
  } bytes[] = {
      {"status request", "M8", "?",
       banner + "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>\r\n>M8:ok\r\n", "<Idle|", 2},
      {"status request twice", "M8", "??",
       banner + "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>\r\n>M8:ok\r\n", "<Idle|", 2},
      {"hold", "", "!", banner, "<Hold:0|", 1},
      {"hold and resume", "", "!~", banner, "<Hold:0|", 1},
      {"feed override twice", "", "\x91\x91", banner, "|Ov:110,100,100", 1},
      {"reset", "", "\x18", banner + banner, "<Idle|", 1},
      {"reset after a status request", "", "?\x18", banner + banner, "<Idle|", 1},
      {"reset with a stored line", "M8", "\x18", banner + ">M8:ok\r\n" + banner + ">M8:ok\r\n", "A:F", 1},
  };
  for (const auto& r : restarts) {
    for (const auto& b : bytes) {
      SCOPED_TRACE(std::string(r.restart) + ", " + b.name);
      start();
      fake->set_startup_line(0, b.stored);
      // The restart stays under way until the device has the bytes.
      fake->hold_restarts(true);
      for (std::size_t i = 0; i + 1 < r.lines.size(); ++i) ask(*client, r.lines[i]);
      EXPECT_EQ(ask(*client, r.lines.back()), r.reply);
      ASSERT_EQ(client->buffer(), "") << "the banner came before the byte was written";
      const std::size_t received = fake->received().size() + std::strlen(b.byte);
      client->write(b.byte);
      ASSERT_TRUE(fake->wait_for([&](const FakeGrbl& f) { return f.received().size() == received; }, 10s));
      fake->hold_restarts(false);
      ASSERT_TRUE(client->read_until(b.output));
      EXPECT_EQ(client->take_through(b.output), b.output);
      const std::string report = status(*client);
      EXPECT_NE(report.find(b.report), std::string::npos) << report;
      EXPECT_EQ(fake->timed_reports().size(), b.reports);
    }
  }
}

// ---------------------------------------------------------------------------
// Alarms, motion and realtime control
// ---------------------------------------------------------------------------

TEST_F(FakeGrblTest, ProbeAlarmLocksUntilUnlock) {
  start();
  fake->set_probe(FakeGrbl::ProbeOutcome::kNoContact);
  EXPECT_EQ(ask(*client, "G38.2 Z-10 F100\n"), "ALARM:5\r\n[PRB:0.000,0.000,0.000:0]\r\nok\r\n");
  EXPECT_EQ(fake->state(), "Alarm");
  EXPECT_EQ(ask(*client, "G0 X1\n", "\r\n"), "error:9\r\n");
  EXPECT_EQ(ask(*client, "$X\n"), "[MSG:Caution: Unlocked]\r\nok\r\n");
  EXPECT_EQ(fake->state(), "Idle");
  EXPECT_EQ(ask(*client, "$X\n"), "ok\r\n");

  // The first probe ended at Z-10: a probe to where the machine is already is error:33.
  EXPECT_EQ(ask(*client, "G38.2 Z-10 F100\n", "\r\n"), "error:33\r\n");
  fake->set_probe(FakeGrbl::ProbeOutcome::kAlreadyTriggered);
  EXPECT_EQ(ask(*client, "G38.2 Z-20 F100\n"), "ALARM:4\r\nok\r\n");
  EXPECT_EQ(ask(*client, "$H\n"), "ok\r\n");
  EXPECT_EQ(fake->state(), "Idle");
  EXPECT_EQ(fake->machine_position(), (std::vector<double>{-1, -1, -1}));

  // A probe surface stops the move where it lies.
  fake->set_probe(FakeGrbl::ProbeOutcome::kTouch, -4.5);
  EXPECT_EQ(ask(*client, "G38.2 Z-10 F100\n"), "[PRB:-1.000,-1.000,-4.500:1]\r\nok\r\n");
}

TEST_F(FakeGrblTest, CriticalAlarmWaitsForResetAndComesUpLocked) {
  start();
  fake->trigger_alarm(1);
  ASSERT_TRUE(client->read_until("[MSG:Reset to continue]\r\n"));
  EXPECT_EQ(client->take_through("continue]\r\n"), "ALARM:1\r\n[MSG:Reset to continue]\r\n");
  client->write("$X\n");
  EXPECT_FALSE(client->read_until("ok", 100ms));  // nothing is processed before the reset
  client->write("\x18");
  ASSERT_TRUE(client->read_until("unlock]\r\n"));
  EXPECT_EQ(client->take_through("unlock]\r\n"),
            "\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
  EXPECT_EQ(fake->in_flight(), 0u);  // the reset emptied the ring
  EXPECT_EQ(ask(*client, "$X\n"), "[MSG:Caution: Unlocked]\r\nok\r\n");
}

TEST_F(FakeGrblTest, MovesRunThenIdleAndResetInMotionRaisesAlarm3) {
  options.move_time = 200ms;
  start();
  EXPECT_EQ(ask(*client, "G1 X10 F600\n"), "ok\r\n");  // answered when planned, not when done
  EXPECT_EQ(fake->state(), "Run");
  EXPECT_TRUE(fake->wait_for_state("Idle", 2s));
  EXPECT_EQ(fake->machine_position(), (std::vector<double>{10, 0, 0}));

  // Feed hold freezes the move; cycle start goes on.
  ask(*client, "G1 X20\n");
  client->write("!");
  ASSERT_TRUE(fake->wait_for_state("Hold:0", 2s));
  const auto held = fake->machine_position();
  EXPECT_FALSE(fake->wait_for_state("Idle", 80ms));
  EXPECT_EQ(fake->machine_position(), held);
  client->write("~");
  EXPECT_TRUE(fake->wait_for_state("Idle", 2s));
  EXPECT_EQ(fake->machine_position(), (std::vector<double>{20, 0, 0}));

  // A jog shows Jog and stops at once on a jog cancel.
  fake->set_move_time(10s);
  EXPECT_EQ(ask(*client, "$J=G91 X5 F500\n"), "ok\r\n");
  EXPECT_EQ(fake->state(), "Jog");
  EXPECT_EQ(ask(*client, "$J=X5\n", "\r\n"), "error:22\r\n");
  EXPECT_EQ(ask(*client, "G0 X1\n", "\r\n"), "error:9\r\n");  // the core locks G-code out during a jog
  EXPECT_EQ(ask(*client, "$J=G91 M3 X5 F10\n", "\r\n"), "error:16\r\n");
  client->write("\x85");
  EXPECT_TRUE(fake->wait_for_state("Idle", 2s));

  ask(*client, "G0 X0\n");
  EXPECT_EQ(fake->state(), "Run");
  client->write("\x18");
  ASSERT_TRUE(client->read_until("unlock]\r\n"));
  EXPECT_EQ(client->buffer(), "ALARM:3\r\n\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
  EXPECT_EQ(fake->state(), "Alarm");
}

// As on the GRBL 1.1h core: a feed hold ends a jog as the jog cancel does
// (the machine comes to Idle, not Hold), holds an idle machine (Hold:0,
// until the cycle start), and is not taken by a homing cycle, which ends
// Idle.
TEST_F(FakeGrblTest, AHoldCancelsAJogHoldsAnIdleMachineAndLeavesHomingAlone) {
  options.move_time = 10s;
  options.homing_time = 1s;
  start();
  EXPECT_EQ(ask(*client, "$J=G91 X5 F500\n"), "ok\r\n");
  EXPECT_EQ(fake->state(), "Jog");
  client->write("!");
  EXPECT_TRUE(fake->wait_for_state("Idle", 2s));
  client->write("!");
  EXPECT_TRUE(fake->wait_for_state("Hold:0", 2s));
  client->write("~");
  EXPECT_TRUE(fake->wait_for_state("Idle", 2s));
  fake->set_setting(22, "1");
  client->write("$H\n");
  ASSERT_TRUE(fake->wait_for_state("Home", 2s));
  client->write("!");
  ASSERT_TRUE(client->read_until("ok\r\n"));  // the homing cycle's reply
  EXPECT_EQ(fake->state(), "Idle");
}

// As on the GRBL 1.1h core: a hold still decelerating (Hold:1) reads and
// answers lines; once it completes (Hold:0) the firmware waits in its
// suspend loop and reads none until the cycle start, while status requests
// and realtime bytes are still taken.
TEST_F(FakeGrblTest, ALineIsReadWhileAHoldDeceleratesAndNoneOnceItCompletes) {
  options.move_time = 60s;
  options.hold_decel_time = 1s;
  start();
  ask(*client, "G1 X20 F100\n");
  client->write("!");
  ASSERT_TRUE(fake->wait_for_state("Hold:1", 2s));
  EXPECT_EQ(ask(*client, "G0 Y1\n"), "ok\r\n");
  ASSERT_TRUE(fake->wait_for_state("Hold:0", 5s));
  client->write("$I\n");
  EXPECT_NE(status(*client).find("<Hold:0|"), std::string::npos);
  EXPECT_EQ(client->buffer(), "");
  // Read after the cycle start, in Run, where the build info is refused.
  client->write("~");
  EXPECT_TRUE(client->read_until("\r\n"));
  EXPECT_EQ(client->buffer(), "error:8\r\n");
}

// Stored start-up lines after a reset, as the GRBL 1.1h core runs them: each
// echoed as it ends; a dwell holds its echo, and every line written
// meanwhile, for its time while the reports say Idle with the spindle on; a
// reset during the dwell prints the cut dwell's echo, then the banner, and
// runs the lines again; a coolant line waits for the move before it, and a
// reset during that move prints ALARM:3, the waiting line's echo and the
// banner of a machine that comes up locked.
TEST_F(FakeGrblTest, StartupLinesRunInOrderAndADwellHoldsTheLinesBehind) {
  options.ov_every = 1;
  start();
  fake->set_startup_line(0, "M3S1000");
  fake->set_startup_line(1, "G4P0.3");
  client->write("\x18");
  ASSERT_TRUE(client->read_until(">M3S1000:ok\r\n"));
  EXPECT_EQ(client->take_through(">M3S1000:ok\r\n"), "\r\nGrbl 1.1h ['$' for help]\r\n>M3S1000:ok\r\n");
  client->write("M5\n");
  status(*client);  // the first report after a reset carries WCO, the next Ov
  const std::string during = status(*client);
  EXPECT_NE(during.find("<Idle|"), std::string::npos) << during;
  EXPECT_NE(during.find("FS:0,1000"), std::string::npos) << during;
  EXPECT_NE(during.find("A:S"), std::string::npos) << during;
  EXPECT_EQ(client->buffer(), "");  // M5 waits for the dwell
  ASSERT_TRUE(client->read_until(">G4P0.3:ok\r\nok\r\n"));
  EXPECT_EQ(client->take_through(">G4P0.3:ok\r\nok\r\n"), ">G4P0.3:ok\r\nok\r\n");
  EXPECT_EQ(status(*client).find("A:"), std::string::npos);

  // A reset during the dwell: no motion to GRBL, the lines run again.
  client->write("\x18");
  ASSERT_TRUE(client->read_until(">M3S1000:ok\r\n"));
  client->take_through(">M3S1000:ok\r\n");
  client->write("\x18");
  ASSERT_TRUE(client->read_until(">M3S1000:ok\r\n"));
  EXPECT_EQ(client->take_through(">M3S1000:ok\r\n"),
            ">G4P0.3:ok\r\n\r\nGrbl 1.1h ['$' for help]\r\n>M3S1000:ok\r\n");
  ASSERT_TRUE(client->read_until(">G4P0.3:ok\r\n"));
  client->take_through(">G4P0.3:ok\r\n");

  // A coolant line waits for the move a start-up line planned.
  fake->set_move_time(10s);
  fake->set_startup_line(0, "G91G1X3F60");
  fake->set_startup_line(1, "M8");
  client->write("\x18");
  ASSERT_TRUE(client->read_until(">G91G1X3F60:ok\r\n"));
  client->take_through(">G91G1X3F60:ok\r\n");
  ASSERT_TRUE(fake->wait_for_state("Run", 2s));
  EXPECT_EQ(status(*client).find("A:"), std::string::npos);
  client->write("\x18");
  ASSERT_TRUE(client->read_until("unlock]\r\n"));
  EXPECT_EQ(client->take_through("unlock]\r\n"),
            "ALARM:3\r\n>M8:ok\r\n\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
  EXPECT_EQ(status(*client).find("A:"), std::string::npos);
}

TEST_F(FakeGrblTest, PlannerFullDelaysTheAnswers) {
  options.move_time = 300ms;
  options.planner_blocks = 2;
  start();
  client->write("G1 X1 F100\nG1 X2\nG1 X3\n");
  ASSERT_TRUE(client->read_until("ok\r\nok\r\n"));
  EXPECT_FALSE(client->read_until("ok\r\nok\r\nok\r\n", 50ms));  // the third waits for room
  EXPECT_TRUE(client->read_until("ok\r\nok\r\nok\r\n"));
  EXPECT_EQ(ask(*client, "G1 X1\n", "\r\n"), "ok\r\n");
}

TEST_F(FakeGrblTest, GcodeErrors) {
  start();
  const std::pair<const char*, const char*> cases[] = {
      {"G1 X1\n", "error:22\r\n"},     // no feed rate yet
      {"G5 X1\n", "error:20\r\n"},     // unsupported command
      {"X1 X2\n", "error:25\r\n"},     // repeated word
      {"G0 X1.2.3\n", "error:1\r\n"},  // the second point starts a word
      {"G0 X-\n", "error:2\r\n"},      // bad number
      {"1 G0\n", "error:1\r\n"},       // expected command letter
      {"G80 X1\n", "error:31\r\n"},    // axis words without a motion mode
      {"(only a comment)\n", "ok\r\n"}, {"G0 X1 ; rest\n", "ok\r\n"},
  };
  for (const auto& [line, answer] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ask(*client, line, "\r\n"), answer);
  }
}

// ---------------------------------------------------------------------------
// Scripting
// ---------------------------------------------------------------------------

TEST_F(FakeGrblTest, HandlersExtendAndOverrideTheTable) {
  start();
  int knife_calls = 0;
  fake->add_handler("$KNIFE_REPL=#", [&](FakeGrbl::Device& device, const std::string& line) {
    ++knife_calls;
    device.set_tool_change_field(1);
    FakeGrbl::Reply r;
    r.lines.push_back("[MSG:" + line + "]");
    return r;
  });
  fake->add_handler("G1X5", [](FakeGrbl::Device&, const std::string&) { return FakeGrbl::Reply::error(20); });
  fake->add_handler("$I", [](FakeGrbl::Device& device, const std::string& line) {
    FakeGrbl::Reply r = device.builtin(line);
    r.lines.push_back("[MSG:extra]");
    return r;
  });

  EXPECT_EQ(ask(*client, "$knife_repl = #12\n"), "[MSG:$KNIFE_REPL=#12]\r\nok\r\n");
  EXPECT_EQ(knife_calls, 1);
  EXPECT_NE(status(*client).find("|TC:1>"), std::string::npos);
  EXPECT_EQ(ask(*client, "G1 X5 F100\n", "\r\n"), "error:20\r\n");
  EXPECT_EQ(ask(*client, "$I\n"), "[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\n[MSG:extra]\r\nok\r\n");
}

TEST_F(FakeGrblTest, SilenceGarbageAndAnswerDelay) {
  start();
  fake->set_silent(true);
  client->write("$I\n?");
  ASSERT_TRUE(fake->wait_for_line("$I", 2s));
  EXPECT_FALSE(client->read_until("\n", 100ms));
  fake->set_silent(false);
  EXPECT_TRUE(client->read_until("ok\r\n"));  // the waiting line is processed now
  client->take_through("ok\r\n");

  fake->send_raw(std::string("\xFF\x00garbage\r", 10));
  ASSERT_TRUE(client->read_until("garbage\r"));
  EXPECT_EQ(client->take_through("garbage\r"), std::string("\xFF\x00garbage\r", 10));

  fake->set_answer_delay(60ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(*client, "G0 X1\n"), "ok\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_NE(fake->sent().find(std::string("\xFF\x00garbage\r", 10)), std::string::npos);
}

TEST_F(FakeGrblTest, DroppedLinkIsSeenByTheClient) {
  start();
  EXPECT_EQ(ask(*client, "$X\n"), "ok\r\n");
  fake->drop_link();
  EXPECT_TRUE(fake->link_dropped());
  bool gone = false;
  for (int i = 0; i < 20 && !gone; ++i) gone = !client->read_some(50ms);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(client->hung_up());
}

TEST_F(FakeGrblTest, AnswersOnlyAtTheRequiredSpeed) {
  options.required_baud = 9600;
  fake = std::make_unique<FakeGrbl>(options);
  {
    Client fast(fake->slave_path(), B115200);
    EXPECT_EQ(fake->slave_baud(), 115200u);
    fast.write("$I\n?");
    ASSERT_TRUE(fake->wait_for([](const FakeGrbl& f) { return f.wrong_baud_bytes() == 4; }, 2s));
    EXPECT_FALSE(fast.read_until("\n", 100ms));
    EXPECT_TRUE(fake->lines().empty());
  }
  Client slow(fake->slave_path(), B9600);
  EXPECT_EQ(fake->slave_baud(), 9600u);
  EXPECT_EQ(ask(slow, "$I\n"), "[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\nok\r\n");
}

TEST_F(FakeGrblTest, ThrottledLinkPacesBytes) {
  options.link_baud = 9600;  // 960 bytes/s each way
  start();
  // 100 bytes: about 104 ms on the wire; GRBL keeps 7 characters of it.
  const std::string line = "G0 X1 (" + std::string(91, '-') + ")\n";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(*client, line), "ok\r\n");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 80ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(fake->violations().empty());
}

}  // namespace

// ---------------------------------------------------------------------------
// Tool magazine
// ---------------------------------------------------------------------------

// Polls every 5 ms while a tool-change line runs and writes down, in order,
// each change of the TC field and every other line the device sends. The
// first poll goes out once the device has taken the line: a "?" right behind
// it would be answered, as GRBL does, before the line runs. The polls go on
// until the device has answered a report 1.5 cycles after it took the line
// (`taken_at`, stamped on its thread) and the client has read every report.
// The trace shows each phase of the cycle only when a report came within
// every quarter cycle (the shortest phase) from the line on: `complete` says
// so. A loaded machine that kept the poller or the device off the processor
// longer leaves it false, and the caller runs the cycle again.
std::vector<std::string> ToolChangeTrace(FakeGrbl& fake, Client& client, const std::string& line,
                                         FakeGrbl::Duration cycle, const std::atomic<long long>& taken_at,
                                         bool& complete) {
  using Clock = FakeGrbl::Clock;
  complete = false;
  std::vector<std::string> trace;
  std::string last_tc;
  const std::size_t taken = fake.lines().size();
  const std::size_t first_report = fake.timed_reports().size();
  client.write(line);
  if (!fake.wait_for_lines(taken + 1, 10s)) return trace;
  const Clock::time_point took(Clock::duration(taken_at.load()));
  std::size_t read_reports = 0;
  std::vector<FakeGrbl::TimedReport> reports;
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    reports = fake.timed_reports();
    reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(first_report));
    if (!reports.empty() && reports.back().at >= took + cycle * 3 / 2 && read_reports >= reports.size())
      break;
    client.write("?");
    client.read_some(5ms);
    std::string text = client.buffer();
    std::size_t end = 0;
    while ((end = text.find("\r\n")) != std::string::npos) {
      const std::string got = text.substr(0, end);
      text.erase(0, end + 2);
      if (got.empty()) continue;
      if (got.front() != '<') {
        trace.push_back(got);
        continue;
      }
      ++read_reports;
      const auto at = got.find("|TC:");
      const std::string tc = at == std::string::npos ? "none" : got.substr(at + 1, 4);
      if (tc != last_tc) trace.push_back(tc);
      last_tc = tc;
    }
    client.take_through(client.buffer().substr(0, client.buffer().size() - text.size()));
  }
  Clock::time_point previous = took;
  complete = !reports.empty() && reports.back().at >= took + cycle * 3 / 2;
  for (const FakeGrbl::TimedReport& report : reports) {
    if (report.at - previous >= cycle / 4) complete = false;
    previous = report.at;
  }
  return trace;
}

TEST_F(FakeGrblTest, ToolMagazineRunsEachScriptedCycle) {
  using Cycle = FakeGrbl::ToolChangeCycle;
  struct Case {
    Cycle cycle;
    const char* line;
    std::vector<std::string> trace;
  };
  // The first report follows the line, so an answer given at once comes
  // before it; the reports show the field (or "none") as it changes.
  const Case cases[] = {
      {Cycle::kOkBefore, "$KNIFE_REPL=#2\n", {"ok", "TC:0", "TC:1", "TC:0"}},
      {Cycle::kOkDuring, "$knife_repl = #12\n", {"TC:1", "ok", "TC:0"}},
      {Cycle::kOkAfter, "$KNIFE_RELEASE\n", {"TC:1", "TC:0", "ok"}},
      {Cycle::kNeverTc, "$KNIFE_RELEASE\n", {"ok", "none"}},
      {Cycle::kNeverTc1, "$KNIFE_RELEASE\n", {"ok", "TC:0"}},
      {Cycle::kError, "$KNIFE_RELEASE\n", {"error:3", "TC:0"}},
      {Cycle::kBanner, "$KNIFE_RELEASE\n", {"TC:1", "Grbl 1.1h ['$' for help]", "TC:0"}},
      {Cycle::kAlarm, "$KNIFE_RELEASE\n", {"TC:1", "ALARM:1", "TC:0"}},
  };
  constexpr auto kCycle = 200ms;
  // When the device takes each tool-change line, on its own thread.
  std::atomic<long long> taken_at{0};
  start();
  fake->add_handler("$KNIFE", [&taken_at](FakeGrbl::Device& device, const std::string& line) {
    taken_at = FakeGrbl::Clock::now().time_since_epoch().count();
    return device.builtin(line);
  });
  // Without a magazine the lines are unknown "$" commands.
  EXPECT_EQ(ask(*client, "$KNIFE_RELEASE\n", "error:2\r\n"), "error:2\r\n");
  EXPECT_EQ(status(*client).find("TC:"), std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + std::to_string(static_cast<int>(c.cycle)));
    std::vector<std::string> trace;
    bool complete = false;
    // The cycle runs again until a trace saw every phase (60 s at most).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!complete && std::chrono::steady_clock::now() < deadline) {
      fake->set_tool_magazine(c.cycle, kCycle);
      trace = ToolChangeTrace(*fake, *client, c.line, kCycle, taken_at, complete);
      fake->reset();
      client->read_until("for help]\r\n");
      // Drop the banner and any report still on its way.
      for (int i = 0; i < 3; ++i) client->read_some(20ms);
      if (!client->buffer().empty()) client->take_through(client->buffer());
    }
    EXPECT_TRUE(complete);
    EXPECT_EQ(trace, c.trace);
  }
  fake->set_tool_magazine(Cycle::kOkBefore, kCycle);
  EXPECT_EQ(ask(*client, "$KNIFE_REPL=#x\n", "error:3\r\n"), "error:3\r\n");
  EXPECT_TRUE(fake->violations().empty());
}

// GRBL 1.1h toggles the flood coolant on 0xA0 in Idle, Run, Hold (both
// phases) and Jog, and ignores it in an alarm, at an open door and in check
// mode (protocol.c, the coolant override; the core showed A:F right after
// a 0xA0 in a jog).
TEST_F(FakeGrblTest, TheFloodToggleActsInTheStatesGrblTakesItIn) {
  const struct {
    const char* name;
    std::vector<std::string> setup;  // bytes written first, each answered or taken
    const char* state;
    bool toggles;
  } cases[] = {
      {"idle", {}, "Idle", true},
      {"running", {"G1X10F100\n"}, "Run", true},
      {"jogging", {"$J=G91X10F100\n"}, "Jog", true},
      {"held", {"G1X10F100\n", "!"}, "Hold:0", true},
      {"slowing into a hold", {"G1X10F100\n", "!"}, "Hold:1", true},
      {"door open", {"\x84"}, "Door:0", false},
      {"check mode", {"$C\n"}, "Check", false},
      {"alarm", {"G38.2Z-5F100\n"}, "Alarm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.move_time = 600s;
    options.hold_decel_time = std::string(c.state) == "Hold:1" ? 600s : 0s;
    start();
    // The probe reads as closed before the move: ALARM:4.
    fake->set_probe(FakeGrbl::ProbeOutcome::kAlreadyTriggered);
    for (const std::string& step : c.setup) client->write(step);
    ASSERT_TRUE(fake->wait_for_state(c.state, 10s)) << fake->status_report();
    const std::size_t taken = fake->realtime().size();
    client->write("\xa0");
    ASSERT_TRUE(fake->wait_for([&](const FakeGrbl& f) { return f.realtime().size() > taken; }, 10s));
    EXPECT_EQ(fake->accessories(), c.toggles ? "F" : "") << fake->status_report();
    EXPECT_EQ(fake->state(), c.state);
    TearDown();
  }
}

// ---------------------------------------------------------------------------
// Lines as the GRBL 1.1h core answers them
// ---------------------------------------------------------------------------

namespace {

// Each row ran on a fresh GRBL 1.1h core (the firmware under grbl-sim, with
// its defaults): what it answered to each step, then, at rest, its state,
// machine position, work offset and accessories. "^X" is a soft reset and
// "RT:xx" the realtime byte 0xxx; a reply "-" never came (the line stays
// unread); lines are joined by "|" and empty lines left out.
struct CoreRow {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> replies;
  const char* state;
  const char* mpos;
  const char* wco;
  const char* accessories;
};

const CoreRow kCoreRows[] = {
    {"lower case", {"g0 x1"}, {"ok"}, "Idle", "1.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"blanks inside code",
     {"G0 X5", "G 0 2 8"},
     {"ok", "ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"G28.0", {"G0 X5", "G28.0"}, {"ok", "ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"M3.0 S1000", {"M3.0 S1000"}, {"ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", "S"},
    {"M8.004", {"M8.004"}, {"ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", "F"},
    {"M8.01", {"M8.01"}, {"error:23"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"M16392 wraps to M8", {"M16392"}, {"ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", "F"},
    {"G16384 wraps to G0", {"G16384 X0.5"}, {"ok"}, "Idle", "0.500,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G256", {"G256"}, {"error:23"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"M259", {"M259"}, {"error:23"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"plus sign", {"G0 X+1.5"}, {"ok"}, "Idle", "1.500,0.000,0.000", "0.000,0.000,0.000", ""},
    {"leading zeros",
     {"G00001 X0001.000"},
     {"error:22"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"paren comment mid-line",
     {"G0 X1 (go) Y2"},
     {"ok"},
     "Idle",
     "1.000,2.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"semicolon comment", {"G0 X1 ; Y2"}, {"ok"}, "Idle", "1.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"unclosed paren", {"G0 X1 (Y2"}, {"ok"}, "Idle", "1.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"stray close paren", {"G0 X1 ) Y2"}, {"error:1"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"block delete slash", {"/G0 X1"}, {"ok"}, "Idle", "1.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"two decimal points", {"G0 X1.2.3"}, {"error:1"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"sign without digits", {"G0 X-"}, {"error:2"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"point without digits", {"G0 X."}, {"error:2"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"blanks inside number", {"G0 X 1 . 5"}, {"ok"}, "Idle", "1.500,0.000,0.000", "0.000,0.000,0.000", ""},
    {"exponent letter", {"G0 X1E1"}, {"error:20"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"percent", {"%"}, {"error:1"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"empty and comment lines",
     {"", "   ", "(only a comment)"},
     {"ok", "ok", "ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"line number", {"N5 G0 X1"}, {"ok"}, "Idle", "1.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"line number too large",
     {"N10000001 G0 X1"},
     {"error:27"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"79 characters",
     {"G0X0000000000000000000000000000000000000000000000000000000000000000000000000001"},
     {"ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"80 characters",
     {"G0X00000000000000000000000000000000000000000000000000000000000000000000000000001"},
     {"error:11"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"80 characters with blanks",
     {"G0 X0000000000000000000000000000000000000000000000000000000000000000000000000001 "},
     {"ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"relative", {"G0 X1", "G91 G0 X1"}, {"ok", "ok"}, "Idle", "2.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"inches", {"G20 G0 X0.1"}, {"ok"}, "Idle", "2.540,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G1 without feed", {"G1 X1"}, {"error:22"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G1 F0", {"G1 X1 F0"}, {"error:22"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G1 with feed", {"G1 X1 F200"}, {"ok"}, "Idle", "1.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"feed stays",
     {"G1 X1 F200", "G1 X2"},
     {"ok", "ok"},
     "Idle",
     "2.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"arc", {"G2 X2 Y0 I1 J0 F200"}, {"ok"}, "Idle", "2.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"arc radius error",
     {"G2 X10 R1 F200"},
     {"error:34"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"arc no offsets in plane",
     {"G2 X1 K1 F200"},
     {"error:35"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"arc no axis in plane",
     {"G2 Z1 I1 F200"},
     {"error:32"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"inverse time",
     {"G93 G1 X1 F600", "G1 X2"},
     {"ok", "error:22"},
     "Idle",
     "1.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"G53",
     {"G10 L2 P1 X5", "G53 G0 X1"},
     {"ok", "ok"},
     "Idle",
     "1.000,0.000,0.000",
     "5.000,0.000,0.000",
     ""},
    {"G53 with G1 mode",
     {"G1 F100", "G53 X1"},
     {"ok", "ok"},
     "Idle",
     "1.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"G53 with arc",
     {"G53 G2 X1 I1 F100"},
     {"error:30"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"G55",
     {"G10 L2 P2 X2", "G55 G0 X1"},
     {"ok", "ok"},
     "Idle",
     "3.000,0.000,0.000",
     "2.000,0.000,0.000",
     ""},
    {"G10 L20",
     {"G0 X3", "G10 L20 P0 X1"},
     {"ok", "ok"},
     "Idle",
     "3.000,0.000,0.000",
     "2.000,0.000,0.000",
     ""},
    {"G92", {"G0 X3", "G92 X0"}, {"ok", "ok"}, "Idle", "3.000,0.000,0.000", "3.000,0.000,0.000", ""},
    {"G92.1",
     {"G0 X3", "G92 X0", "G92.1"},
     {"ok", "ok", "ok"},
     "Idle",
     "3.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"G43.1", {"G43.1 Z2"}, {"ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,2.000", ""},
    {"G43.1 with X", {"G43.1 X1"}, {"error:37"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G49", {"G43.1 Z2", "G49"}, {"ok", "ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G28 with axis",
     {"G0 X3 Y4", "G28.1", "G0 X0 Y0", "G28 X1"},
     {"ok", "ok", "ok", "ok"},
     "Idle",
     "3.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"G30 stored",
     {"G0 X2", "G30.1", "G0 X0", "G30"},
     {"ok", "ok", "ok", "ok"},
     "Idle",
     "2.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"G4 dwell", {"G4 P0.2"}, {"ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G80 with axis", {"G80 X1"}, {"error:31"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"modal group violation",
     {"G0 G1 X1"},
     {"error:24"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"axis command conflict",
     {"G0 G28 X1"},
     {"error:24"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"repeated word", {"X1 X2"}, {"error:25"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G92 no axis", {"G92"}, {"error:26"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G10 no axis", {"G10 L2 P1"}, {"error:26"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G10 no P", {"G10 L2 X1"}, {"ok"}, "Idle", "0.000,0.000,0.000", "1.000,0.000,0.000", ""},
    {"G10 P7", {"G10 L2 P7 X1"}, {"error:29"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G10 L3", {"G10 L3 P1 X1"}, {"error:20"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G4 no P", {"G4"}, {"error:28"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"unused word", {"G0 X1 I1"}, {"error:36"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"tool too large", {"T256"}, {"error:38"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"tool 255", {"T255"}, {"ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"negative feed", {"G0 X1 F-100"}, {"error:4"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"negative spindle", {"S-1"}, {"error:4"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"unsupported G5", {"G5"}, {"error:20"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"unsupported M6", {"M6"}, {"error:20"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"M7 mist", {"M7"}, {"error:20"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"M56", {"M56"}, {"error:20"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"A axis", {"G0 A1"}, {"error:20"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G0.5", {"G0.5"}, {"error:23"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"M3.5", {"M3.5"}, {"error:23"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G90.1", {"G90.1"}, {"error:20"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G91.1", {"G91.1"}, {"ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G61.1", {"G61.1"}, {"error:20"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G59.1", {"G59.1"}, {"error:23"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G38.1", {"G38.1 Z-1 F100"}, {"error:20"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G28.2", {"G28.2"}, {"error:20"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G43", {"G43 Z1"}, {"error:20"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"other accepted codes",
     {"G17 G21 G40 G49 G54 G61 G90 G94"},
     {"ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"M1 optional stop", {"M1"}, {"ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"M0 pause", {"M0"}, {"-"}, "Hold:0", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"spindle cw", {"S1000 M3"}, {"ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", "S"},
    {"spindle ccw and coolant",
     {"M4 S300 M8"},
     {"ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     "CF"},
    {"motion and coolant", {"G0 X1 M8"}, {"ok"}, "Idle", "1.000,0.000,0.000", "0.000,0.000,0.000", "F"},
    {"M9", {"M8", "M9"}, {"ok", "ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"M5", {"M3 S100", "M5"}, {"ok", "ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"M30 ends program",
     {"M3 S100 M8", "G91", "M30"},
     {"ok", "ok", "[MSG:Pgm End]|ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"M2 ends program",
     {"M3 S100 M8", "M2"},
     {"ok", "[MSG:Pgm End]|ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"jog", {"$J=G91 X1 F100"}, {"ok"}, "Idle", "1.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"jog lower case blanks",
     {"$j = g91 x1 f100"},
     {"ok"},
     "Idle",
     "1.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"jog without feed", {"$J=X1"}, {"error:22"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"jog with G1", {"$J=G1 X1 F100"}, {"error:16"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"jog with M3", {"$J=M3 X1 F100"}, {"error:16"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"jog G53", {"$J=G53 X1 F100"}, {"ok"}, "Idle", "1.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"jog inches", {"$J=G20 G91 X0.1 F10"}, {"ok"}, "Idle", "2.540,0.000,0.000", "0.000,0.000,0.000", ""},
    {"jog no equals", {"$JX1"}, {"error:3"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"jog line number", {"$J=N1 G91 X1 F100"}, {"ok"}, "Idle", "1.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"check mode",
     {"$C", "G0 X1", "M3 S1000 M8"},
     {"[MSG:Enabled]|ok", "ok", "ok"},
     "Check",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"check mode left",
     {"$C", "G0 X1", "G92 X5", "$C"},
     {"[MSG:Enabled]|ok", "ok", "ok", "[MSG:Disabled]|ok|Grbl 1.1h ['$' for help]"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"check mode errors",
     {"$C", "G1 X1"},
     {"[MSG:Enabled]|ok", "error:22"},
     "Check",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"unlock when idle", {"$X"}, {"ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"$CX", {"$CX"}, {"error:3"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"$ lower",
     {"$ g"},
     {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]|ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"sleep",
     {"M3 S1000 M8", "$SLP"},
     {"ok", "ok|[MSG:Sleeping]"},
     "Sleep",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"sleep line",
     {"$SLP", "G0 X1"},
     {"ok|[MSG:Sleeping]", "-"},
     "Sleep",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"sleep reset",
     {"M3 S1000 M8", "$SLP", "^X"},
     {"ok", "ok|[MSG:Sleeping]", "Grbl 1.1h ['$' for help]|[MSG:'$H'|'$X' to unlock]"},
     "Alarm",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"sleep reset unlock",
     {"$SLP", "^X", "$X"},
     {"ok|[MSG:Sleeping]", "Grbl 1.1h ['$' for help]|[MSG:'$H'|'$X' to unlock]",
      "[MSG:Caution: Unlocked]|ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"alarm blocks gcode",
     {"$SLP", "^X", "G0 X1", "$J=G91 X1 F100", "$C", "$G", "M8"},
     {"ok|[MSG:Sleeping]", "Grbl 1.1h ['$' for help]|[MSG:'$H'|'$X' to unlock]", "error:9", "error:8",
      "error:8", "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]|ok", "error:9"},
     "Alarm",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"$SLPX", {"$SLPX"}, {"error:3"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"restore settings",
     {"$100=100", "$RST=$"},
     {"ok", "[MSG:Restoring defaults]|ok|Grbl 1.1h ['$' for help]"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"restore offsets",
     {"G10 L2 P1 X5", "$RST=#"},
     {"ok", "[MSG:Restoring defaults]|ok|Grbl 1.1h ['$' for help]"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"restore bad", {"$RST=x"}, {"error:3"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"setting negative", {"$100=-1"}, {"error:4"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"setting number too large",
     {"$1000=1"},
     {"error:3"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"setting unknown", {"$99=1"}, {"error:3"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"setting bad value", {"$100=abc"}, {"error:2"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"startup line",
     {"$N0=G0 X1", "$N", "^X"},
     {"ok", "$N0=G0X1|$N1=|ok", "Grbl 1.1h ['$' for help]|>G0X1:ok"},
     "Idle",
     "1.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"startup line error",
     {"$N0=G5", "$N"},
     {"error:20", "$N0=|$N1=|ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"startup jog",
     {"$N0=$J=G91X1F100", "$N"},
     {"ok", "$N0=$J=G91X1F100|$N1=|ok"},
     "Idle",
     "1.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"homing disabled",
     {"$22=0", "$H"},
     {"ok", "error:5"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"reset clears modes",
     {"G91 G20 M3 S100 M8", "^X", "$G"},
     {"ok", "Grbl 1.1h ['$' for help]", "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]|ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"reset clears G92",
     {"G0 X3", "G92 X0", "^X"},
     {"ok", "ok", "Grbl 1.1h ['$' for help]"},
     "Idle",
     "3.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"unknown system command", {"$Q"}, {"error:2"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"tool change command",
     {"$KNIFE_RELEASE"},
     {"error:2"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"$GX", {"$GX"}, {"error:3"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"$NX", {"$NX"}, {"error:2"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"$#X", {"$#X"}, {"error:3"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"$HX", {"$HX"}, {"error:5"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"$IX", {"$IX"}, {"error:3"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"setting 999", {"$999=1"}, {"error:3"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G28.1 with axis moves", {"G28.1 X2"}, {"ok"}, "Idle", "2.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G92.1 with axis moves",
     {"G0 X3", "G92 X0", "G92.1 X1"},
     {"ok", "ok", "ok"},
     "Idle",
     "4.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"G49 with axis", {"G49 X1"}, {"ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"G53 relative",
     {"G91", "G53 G0 X1"},
     {"ok", "ok"},
     "Idle",
     "1.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"G10 with G80",
     {"G80", "G10 L2 P1 X1"},
     {"ok", "error:31"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"G43.1 inches", {"G20 G43.1 Z0.1"}, {"ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,2.540", ""},
    {"G38 target is position",
     {"G38.2 X0 F100"},
     {"error:33"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"arc same point R",
     {"G2 X0 Y0 R5 F100"},
     {"error:33"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"M0 then resume", {"M0", "~"}, {"-", "ok|ok"}, "Idle", "0.000,0.000,0.000", "0.000,0.000,0.000", ""},
    {"check mode G10",
     {"$C", "G0 X1", "G10 L20 P1 X0", "$C"},
     {"[MSG:Enabled]|ok", "ok", "ok", "[MSG:Disabled]|ok|Grbl 1.1h ['$' for help]"},
     "Idle",
     "0.000,0.000,0.000",
     "1.000,0.000,0.000",
     ""},
    {"G55 G10 P0", {"G55 G10 L2 P0 X4"}, {"ok"}, "Idle", "0.000,0.000,0.000", "4.000,0.000,0.000", ""},
    {"tool word fraction",
     {"T2.5", "$G"},
     {"ok", "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T2 F0 S0]|ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"G93 then G94",
     {"G93", "G94 G1 X1"},
     {"ok", "error:22"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"modal G2 with R",
     {"G2 X2 Y0 R1 F100", "X4 R1"},
     {"ok", "ok"},
     "Idle",
     "4.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"jog while check mode",
     {"$C", "$J=G91 X1 F100"},
     {"[MSG:Enabled]|ok", "error:8"},
     "Check",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"coolant toggle in check mode",
     {"$C", "M8", "$G"},
     {"[MSG:Enabled]|ok", "ok", "[GC:G0 G54 G17 G21 G90 G94 M5 M8 T0 F0 S0]|ok"},
     "Check",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"M0 in check mode",
     {"$C", "M0"},
     {"[MSG:Enabled]|ok", "ok"},
     "Check",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"door stops outputs",
     {"M3 S1000 M8", "RT:84"},
     {"ok", "[MSG:Check Door]"},
     "Door:0",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"flood toggle",
     {"RT:A0", "$G"},
     {"", "[GC:G0 G54 G17 G21 G90 G94 M5 M8 T0 F0 S0]|ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     "F"},
    {"mist toggle without mist",
     {"RT:A1", "$G"},
     {"", "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]|ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},
    {"flood toggle off",
     {"M8", "RT:A0", "$G"},
     {"ok", "", "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]|ok"},
     "Idle",
     "0.000,0.000,0.000",
     "0.000,0.000,0.000",
     ""},

};

// The lines of `text`, empty ones left out, joined by "|".
std::string joined_lines(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out += (out.empty() ? "" : "|") + line;
    start = end + 1;
  }
  return out;
}

// The value of `field` ("MPos:") in a status report, "" when it has none.
std::string report_field(const std::string& report, const std::string& field) {
  const auto at = report.find("|" + field);
  if (at == std::string::npos) return "";
  const auto begin = at + 1 + field.size();
  return report.substr(begin, report.find_first_of("|>", begin) - begin);
}

TEST_F(FakeGrblTest, AnswersStatesPositionsAndOutputsAsTheGrblCore) {
  options.wco_every = 1;
  options.ov_every = 1;
  for (const CoreRow& row : kCoreRows) {
    SCOPED_TRACE(row.name);
    start();
    fake->set_setting(22, "0");  // the core's defaults: no homing cycle
    ASSERT_EQ(row.steps.size(), row.replies.size());
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const std::string& step = row.steps[i];
      const std::string& expected = row.replies[i];
      SCOPED_TRACE(step);
      const std::size_t unread = fake->in_flight();
      if (step.rfind("RT:", 0) == 0) {
        const std::size_t taken = fake->realtime().size();
        client->write(std::string(1, static_cast<char>(std::stoi(step.substr(3), nullptr, 16))));
        ASSERT_TRUE(fake->wait_for([&](const FakeGrbl& f) { return f.realtime().size() > taken; }, 2s));
      } else {
        client->write(step == "^X" ? std::string("\x18") : step + "\n");
      }
      if (expected == "-") {
        // The report answers at once; the line waits in the ring, unanswered.
        const std::string report = status(*client);
        EXPECT_EQ(joined_lines(report).front(), '<') << report;
        EXPECT_GT(fake->in_flight(), unread);
        continue;
      }
      // Every line of the answer, then whatever came with them. A loaded
      // machine runs the device late (a banner after its restart), so the
      // bound is generous; it only ends a test whose answer never comes.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (joined_lines(client->buffer()).size() < expected.size() &&
             std::chrono::steady_clock::now() < deadline && client->read_some(20ms)) {
      }
      EXPECT_EQ(joined_lines(client->take_through(client->buffer())), expected);
    }
    const std::string report = status(*client);
    EXPECT_EQ(report.substr(1, report.find('|') - 1), row.state) << report;
    EXPECT_EQ(report_field(report, "MPos:"), row.mpos) << report;
    EXPECT_EQ(report_field(report, "WCO:"), row.wco) << report;
    EXPECT_EQ(report_field(report, "A:"), row.accessories) << report;
    TearDown();
  }
}

}  // namespace
