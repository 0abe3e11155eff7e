// The configuration read ("$$") and setting writes of the controller against
// the fake GRBL device.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "fake_device_rig.h"
#include "support/scoped_time_zone.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::WaitFor;

// The time zone is declared before the rig, so it is in force when the rig is built and is
// restored only after the rig is destroyed.
class ControllerConfiguration : public ::testing::Test {
 protected:
  // Going by these tests, state 1 means running, 2 done and 3 failed. Both 2 and 3 count as
  // finished.
  bool Finished() { return rig.controller.GetMachineConfigurationResult().state > 1; }

  // Two hours east of UTC, no daylight saving: independent of the tz database.
  plintera::testing::ScopedTimeZone time_zone{"XYZ-2"};
  FakeDeviceRig rig;
};

TEST_F(ControllerConfiguration, ReadBuildsTheExportedTextFromTheDevicesSettings) {
  rig.fake.set_setting(110, "5000");
  rig.ConnectIdle();
  // The two clock readings bracket the export, so the header's whole-second time can be matched
  // against every second between them.
  const auto before = std::chrono::system_clock::now();
  rig.controller.RequestMachineConfiguration();
  // Running, or already done when the I/O thread answered first.
  EXPECT_GE(rig.controller.GetMachineConfigurationResult().state, 1);
  ASSERT_TRUE(WaitFor([&] { return Finished(); }));
  const auto after = std::chrono::system_clock::now();
  const MachineConfigurationResult result = rig.controller.GetMachineConfigurationResult();
  EXPECT_EQ(result.state, 2);
  EXPECT_EQ(result.operation, 1);
  EXPECT_EQ(result.completed, 1);
  EXPECT_EQ(result.total, 1);
  EXPECT_EQ(result.message, "");

  // The header names the local export time, the port and the speed.
  const std::string header_end = "# Baudrate: 115200\n\n";
  const auto body_at = result.text.find(header_end);
  ASSERT_NE(body_at, std::string::npos) << result.text;
  const std::string header = result.text.substr(0, body_at + header_end.size());
  // Under this TZ the local time is UTC + 2 h.
  const auto utc_plus_two = [](std::chrono::system_clock::time_point t) {
    // Adds 7200 s to the UTC seconds and formats them with gmtime_r. This gives the fixed zone's
    // wall time without reading the process zone, for example 22:30:15 UTC to 00:30:15.
    const std::time_t shifted = std::chrono::system_clock::to_time_t(t) + 7200;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(text);
  };
  bool time_matches = false;
  // Floors "before" to a whole second and steps to "after". With before 10.7 s and after 11.2 s it
  // tries 10 and 11, so an export that crosses a second boundary still matches.
  for (auto t = std::chrono::floor<std::chrono::seconds>(before); t <= after; t += 1s) {
    time_matches |= header == "# Ostvale Control GRBL machine configuration\n# Exported: " + utc_plus_two(t) +
                                  "\n# Port: " + rig.fake.slave_path() + "\n" + header_end;
  }
  EXPECT_TRUE(time_matches) << header;

  // The body is the device's "$$" answer, line for line, in its order: the
  // last of its answers, after the connection's own read.
  std::string body;
  const std::string all_sent = rig.fake.sent();
  // The connection made its own "$$" read first, so rfind of "$0=" starts at the last answer, the
  // one this export used.
  const std::string sent = all_sent.substr(all_sent.rfind("$0="));
  // Walks the CRLF-ended lines and keeps only those that begin with "$" and a digit, which drops
  // "ok" and other output.
  for (std::size_t at = 0, end = 0; (end = sent.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = sent.substr(at, end - at);
    if (line.size() > 1 && line[0] == '$' && line[1] >= '0' && line[1] <= '9') body += line + "\n";
  }
  EXPECT_EQ(result.text.substr(body_at + header_end.size()), body);
  EXPECT_NE(body.find("$110=5000.000\n"), std::string::npos);
  // Two reads: one made by the connection and one requested here.
  EXPECT_EQ(rig.Count("$$"), 2u);

  ASSERT_FALSE(result.settings.empty());
  // Strictly increasing numbers mean the parsed settings are sorted and hold no duplicates.
  for (std::size_t i = 1; i < result.settings.size(); ++i) {
    EXPECT_LT(result.settings[i - 1].number, result.settings[i].number);
  }
}

TEST_F(ControllerConfiguration, ReadWithoutSettingLinesFails) {
  rig.fake.add_handler("$$", [](FakeGrbl::Device&, const std::string&) {
    FakeGrbl::Reply reply;
    reply.lines = {"[MSG:nothing here]"};
    return reply;
  });
  rig.ConnectIdle();
  rig.controller.RequestMachineConfiguration();
  ASSERT_TRUE(WaitFor([&] { return Finished(); }));
  const MachineConfigurationResult result = rig.controller.GetMachineConfigurationResult();
  EXPECT_EQ(result.state, 3);
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.message, "GRBL returned no machine configuration entries.");
}

TEST_F(ControllerConfiguration, WriteReportsEveryLineAndFailsWithTheOneRejected) {
  // Every "$22=" line gets error:3, so only the middle setting of the write fails.
  rig.fake.add_handler("$22=",
                       [](FakeGrbl::Device&, const std::string&) { return FakeGrbl::Reply::error(3); });
  rig.ConnectIdle();
  // The device answers one line at a time, when the test lets it: the
  // write is seen before any answer and after each.
  rig.fake.hold_answers(true);
  const std::size_t first = rig.fake.lines().size();
  // " 3000 " goes out unchanged, as the count of "$111= 3000 " below confirms.
  rig.controller.WriteMachineConfiguration({{110, "4000"}, {22, "1"}, {111, " 3000 "}});
  MachineConfigurationResult result = rig.controller.GetMachineConfigurationResult();
  EXPECT_EQ(result.state, 1);
  EXPECT_EQ(result.operation, 2);
  EXPECT_EQ(result.total, 3);
  EXPECT_EQ(result.completed, 0);
  // Progress goes up one line at a time, with each answer.
  for (int answered = 1; answered <= 3; ++answered) {
    // Each round waits for the next line to arrive, then releases exactly one answer. So
    // "completed" must rise by one per round.
    ASSERT_TRUE(rig.fake.wait_for_lines(first + static_cast<std::size_t>(answered), 30s));
    rig.fake.release_answers(1);
    ASSERT_TRUE(
        WaitFor([&] { return rig.controller.GetMachineConfigurationResult().completed >= answered; }));
    result = rig.controller.GetMachineConfigurationResult();
    EXPECT_EQ(result.completed, answered);
    // The error on the second line does not end the write. State stays 1 until the third answer,
    // then becomes 3 because one line was rejected.
    EXPECT_EQ(result.state, answered < 3 ? 1 : 3);
  }
  ASSERT_TRUE(WaitFor([&] { return Finished(); }));
  result = rig.controller.GetMachineConfigurationResult();
  EXPECT_EQ(result.state, 3);
  EXPECT_EQ(result.completed, 3);
  EXPECT_EQ(result.total, 3);
  EXPECT_EQ(result.message, "$22=1: error:3");
  // All three were sent, the value as given, and the error stopped nothing.
  EXPECT_EQ(rig.Count("$110=4000"), 1u);
  EXPECT_EQ(rig.Count("$22=1"), 1u);
  EXPECT_EQ(rig.Count("$111= 3000 "), 1u);
  // A rejected setting line is reported in the result, not logged as a failed blocking command.
  EXPECT_FALSE(rig.Logged("<< Blocking command failed: error:3"));
}

TEST_F(ControllerConfiguration, InvalidWriteQueuesNothingAndKeepsThePreviousRead) {
  rig.ConnectIdle();
  rig.controller.RequestMachineConfiguration();
  ASSERT_TRUE(WaitFor([&] { return Finished(); }));
  const MachineConfigurationResult read = rig.controller.GetMachineConfigurationResult();
  ASSERT_EQ(read.state, 2);
  struct Case {
    std::vector<GrblMachineSetting> settings;
    const char* message;
  };
  // Each message names the first invalid setting. In the first row "$110=4000" is valid, and
  // "$20=2" is what fails.
  const Case cases[] = {
      {{{110, "4000"}, {20, "2"}}, "$20: Boolean settings accept only 0 or 1"},
      {{{100, "-1"}}, "$100: Value must be a non-negative number"},
      {{{100, "inf"}}, "$100: Value must be a non-negative number"},
      {{{200, "1?"}}, "$200: Value is empty or contains an invalid character"},
      {{{200, std::string("1\xA0")}}, "$200: Value is empty or contains an invalid character"},
  };
  const std::size_t lines_before = rig.fake.lines().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    rig.controller.WriteMachineConfiguration(c.settings);
    const MachineConfigurationResult result = rig.controller.GetMachineConfigurationResult();
    EXPECT_EQ(result.state, 3);
    EXPECT_EQ(result.operation, 2);
    EXPECT_EQ(result.message, c.message);
    // A refused write keeps the text and settings of the earlier read.
    EXPECT_EQ(result.text, read.text);
    EXPECT_EQ(result.settings.size(), read.settings.size());
  }
  // Gives the I/O thread time to write anything queued, then checks that the device received no
  // new lines.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.fake.lines().size(), lines_before);
}

TEST_F(ControllerConfiguration, RefusedWhileBusyAndFailedByAnAlarm) {
  rig.ConnectIdle();
  rig.fake.hold_answers(true);
  // Answers are held so the read stays in progress while the write is attempted.
  rig.controller.RequestMachineConfiguration();
  ASSERT_TRUE(rig.fake.wait_for_line("$$", 5s));
  rig.controller.WriteMachineConfiguration({{110, "4000"}});
  EXPECT_TRUE(WaitFor(
      [&] { return rig.Logged("<< Configuration export skipped: machine is busy or disconnected."); }));
  // The write was refused, so the result still describes the read (operation 1).
  EXPECT_EQ(rig.controller.GetMachineConfigurationResult().operation, 1);
  // ALARM:9 ends the pending read as failed, with the alarm as its message and no text.
  rig.fake.trigger_alarm(9);
  ASSERT_TRUE(WaitFor([&] { return Finished(); }));
  const MachineConfigurationResult result = rig.controller.GetMachineConfigurationResult();
  EXPECT_EQ(result.state, 3);
  EXPECT_EQ(result.message, "ALARM:9");
  EXPECT_EQ(result.text, "");
}

}  // namespace
