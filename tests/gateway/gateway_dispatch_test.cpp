// The order of the gates a request passes, and the machine controls on the
// fake GRBL device: what each control sends when the machine accepts, what
// it answers when the machine refuses, and that untrusted fields are refused
// before anything reaches the serial line, the session staying usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "gateway/action_table.h"
#include "gateway_fixture.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Job = driver::DriverWebSocketGateway::Impl::Job;

class GatewayDispatch : public GatewayFixture {
 protected:
  // The refusal the client received last, as {type, code, message}.
  static json refusal(const std::string& action, const std::string& message) {
    const auto row = driver::api::spec(action);
    return json{{"status", "error"},
                {"type", std::string(row.type)},
                {"code", std::string(row.error_code)},
                {"data", {{"message", message}}},
                {"message", message}};
  }
  // The expected success for controls whose answer carries no payload: the row's type and success
  // code, with data null. Answers that carry data, such as checkDriverVersion or the toolpath
  // cancel, are written out in full in their tests.
  static json success(const std::string& action) {
    const auto row = driver::api::spec(action);
    return json{{"status", "success"},
                {"type", std::string(row.type)},
                {"code", std::string(row.success_code)},
                {"data", nullptr}};
  }
  // Sends a manual command the device answers and waits for it: everything
  // a refused request might have sent would have reached the line before it.
  std::vector<std::string> lines_since(const SerialMark& mark) {
    // A manual "G4 P0" acts as a fence. The device takes lines in order, so once the fence shows
    // up, any line an earlier refused request had written would already be on the line. When the
    // wait succeeds, the list includes "G4 P0", so a count of one means nothing else was written.
    request(1, json{{"action", "mdi"}, {"command", "G4 P0"}});
    EXPECT_EQ(last(1), success("mdi"));
    // EXPECT rather than ASSERT, so the helper still returns whatever lines did arrive and the
    // caller's comparison shows them.
    EXPECT_TRUE(fake->wait_for(
        [&](const FakeGrbl& f) {
          const auto since = f.lines_since(mark.lines);
          return std::find(since.begin(), since.end(), "G4 P0") != since.end();
        },
        10s));
    // Reads the lines again after the wait instead of reusing the predicate's copy, so the fence
    // is included.
    return fake->lines_since(mark.lines);
  }
  // SerialMark holds counters rather than contents, so the count of real-time bytes is a
  // subtraction. It is read at once with no fence, unlike the lines.
  std::size_t realtime_since(const SerialMark& mark) const { return serial_mark().realtime - mark.realtime; }
};

// A session with no registered user is answered checkDriverVersion even under connection type 3.
// The same type refuses a machine control with the MQTT text, and type 2 refuses registration
// outright.
TEST_F(GatewayDispatch, SessionActionsNeedNeitherRegistrationNorSerialMode) {
  ASSERT_TRUE(authenticate(1));
  // The connection type is set on the session directly, not through a request. The refusal texts
  // below show 3 handled as MQTT mode and 2 as CNC TCP.
  impl().sessions.at(1).connection_type = 3;
  request(1, json{{"action", "checkDriverVersion"}});
  EXPECT_EQ(last(1), json({{"status", "success"},
                           {"type", "APP_VERSION"},
                           {"code", "20000002"},
                           {"data", {{"version", "1.18.26"}}}}));
  request(1, json{{"action", "home"}});
  EXPECT_EQ(last(1), refusal("home", "Action is unsupported in MQTT mode"));
  impl().sessions.at(1).connection_type = 2;
  request(1, json{{"action", "registerUserInfo"}, {"userId", "alice"}});
  EXPECT_EQ(last(1), refusal("registerUserInfo", "CNC TCP connectionType 2 is not implemented"));
  // An empty user_id shows that the refusal came before registration stored anything on the
  // session.
  EXPECT_TRUE(impl().sessions.at(1).user_id.empty());
}

TEST_F(GatewayDispatch, RefusalsBeforeTheRowAreAnsweredAsOther) {
  ASSERT_TRUE(authenticate(1));
  // An action that is not a string has no row to look up, so the answer falls back to the OTHER
  // type with code 20010001.
  request(1, json{{"action", 5}});
  EXPECT_EQ(last(1)["code"], "20010001");
  EXPECT_EQ(last(1)["type"], "OTHER");
  EXPECT_EQ(last(1)["message"], "Missing or invalid action");
  // Row lookup is case-sensitive: "Home" does not match the "home" row and gets the
  // unsupported-action text under code 20010002.
  request(1, json{{"action", "Home"}});
  EXPECT_EQ(last(1), json({{"status", "error"},
                           {"type", "OTHER"},
                           {"code", "20010002"},
                           {"data",
                            {{"message",
                              "Action is unsupported by the local driver; use its external "
                              "service if available"}}},
                           {"message",
                            "Action is unsupported by the local driver; use its external service "
                            "if available"}}));
}

// The screen lock comes before the local-control test, so an unknown action
// during a transfer gets the lock's text under the default row's code.
TEST_F(GatewayDispatch, ScreenLockPrecedesTheLocalControlTest) {
  register_user(1, "alice");
  // A fresh ScreenTransfer object is enough to engage the lock; none of its fields are set.
  impl().screen_transfer = std::make_unique<Impl::ScreenTransfer>();
  // "unknownThing" has no row, so refusal() relies on spec returning the default row for an
  // unknown name. "connect" and "cancel" are locked just like "home".
  for (const std::string action : {"unknownThing", "connect", "cancel", "home"}) {
    SCOPED_TRACE(action);
    request(1, json{{"action", action}});
    EXPECT_EQ(last(1), refusal(action, "Screen file transfer in progress; machine controls are locked"));
  }
  // "serials" still succeeds under the lock, so the lock covers only some actions.
  request(1, json{{"action", "serials"}});
  EXPECT_EQ(last(1)["status"], "success");
  // Releases the lock before the test ends.
  impl().screen_transfer.reset();
}

TEST_F(GatewayDispatch, OwnershipIsCheckedBeforeTheMachineIsAsked) {
  ASSERT_TRUE(authenticate(1));
  request(1, json{{"action", "home"}});
  EXPECT_EQ(last(1), refusal("home", "Register user info before accessing the machine"));
  request(1, json{{"action", "registerUserInfo"}, {"userId", "alice"}});
  request(1, json{{"action", "home"}});
  // After registering but before connecting, ownership is not reached: the refusal is about the
  // missing device.
  EXPECT_EQ(last(1), refusal("home", "Device not connected"));

  // Session 2 connects as bob and becomes the device's owner. The mark is taken afterwards, so
  // traffic from the connection is not counted below.
  connect_owner(2, "bob", "token-b");
  const SerialMark mark = serial_mark();
  request(1, json{{"action", "jog"}, {"direction", "X"}, {"size", 1}, {"feedRate", 100}});
  EXPECT_EQ(last(1), refusal("jog", "Device is owned by another user"));
  // Even the read-only result query is refused by the ownership check.
  request(1, json{{"action", "machineControlResult"}});
  EXPECT_EQ(last(1), refusal("machineControlResult", "Device is owned by another user"));

  // The owner's own request while another user's job runs.
  Job job;
  // The job is placed straight into the gateway's state as carol's and running. Bob owns the
  // device but not the task, which gives the second ownership refusal.
  job.owner = "carol";
  job.running = true;
  impl().job = job;
  request(2, json{{"action", "home"}});
  EXPECT_EQ(last(2), refusal("home", "Task is owned by another user"));
  impl().job.reset();
  // The raw counters are compared without a fence. The requests were answered synchronously, so
  // any write they made would already be counted.
  EXPECT_EQ(serial_mark().lines, mark.lines);
  EXPECT_EQ(serial_mark().realtime, mark.realtime);
}

// A "cancel" of a session with toolpath work pending goes to the toolpath
// cancellation when the session has no user or the machine is not busy.
TEST_F(GatewayDispatch, CancelWithPendingToolpathWorkCancelsTheGeneration) {
  ASSERT_TRUE(authenticate(1));
  // Generations are keyed by the session's scope; operator[] creates the entry if it is missing.
  auto& generation = impl().generations[impl().sessions.at(1).scope];
  generation.id = 9;
  generation.running = true;
  Job job;
  // A running job owned by someone else makes the machine busy. Session 1 has no user, so "cancel"
  // still goes to the toolpath path rather than to the machine.
  job.owner = "carol";
  job.running = true;
  impl().job = job;
  request(1, json{{"action", "cancel"}});
  // The answer names the toolpath.cancel operation and marks it terminal. The running flag is
  // cleared in place on the same entry.
  EXPECT_EQ(last(1), json({{"status", "success"},
                           {"type", "OTHER"},
                           {"code", "20000001"},
                           {"data", {{"operation", "toolpath.cancel"}, {"terminal", true}}}}));
  EXPECT_FALSE(generation.running);
  // The machine's job is left alone: no machine cancel was started.
  EXPECT_FALSE(impl().cancel_id.has_value());
}

// A probe that finds no surface leaves the spindle turning through ALARM:5.
// In the alarm the page's "unSpindle" is refused and the spindle shows on;
// after the unlock it is answered success and reaches the device.
TEST_F(GatewayDispatch, UnSpindleAfterAProbeAlarmAndTheUnlockSwitchesTheSpindleOff) {
  connect_owner(1, "alice");
  ASSERT_TRUE(machine_state("Idle"));
  // With kNoContact the fake's probe cycle finds no surface, which leads to the alarm described
  // above.
  fake->set_probe(FakeGrbl::ProbeOutcome::kNoContact);
  driver::NanoMachineControls& controls = impl().machine_controls;
  // A spindle request with no speed goes out as "M3 S10000", which is the line the wait expects.
  request(1, json{{"action", "spindle"}});
  ASSERT_TRUE(fake->wait_for_line("M3 S10000", 10s));
  // Waits until the controls both see the spindle on and offer the probe, so the zProbe request is
  // not refused for the machine's state.
  ASSERT_TRUE(settle([&] { return controls.spindle_enabled() && controls.availability().probe; }));
  request(1, json{{"action", "zProbe"}, {"maxTravel", 5}, {"plateThickness", 15}});
  // Waits for both the native Alarm status and unlock availability before testing unSpindle in the
  // alarm.
  ASSERT_TRUE(settle(
      [&] { return machine.native()->GetState().status == "Alarm" && controls.availability().unlock; }));

  request(1, json{{"action", "unSpindle"}});
  // The refusal says the spindle is not enabled, while the next check shows the controls still
  // report it on; the test pins both.
  EXPECT_EQ(last(1), refusal("unSpindle", "Spindle is not enabled"));
  EXPECT_TRUE(controls.spindle_enabled());

  request(1, json{{"action", "unlock"}});
  // After the unlock, waits for Idle and then for home to become available, so unSpindle is sent
  // once the controls have left the alarm.
  ASSERT_TRUE(machine_state("Idle"));
  ASSERT_TRUE(settle([&] { return controls.availability().home; }));
  request(1, json{{"action", "unSpindle"}});
  EXPECT_EQ(last(1), success("unSpindle"));
  EXPECT_TRUE(fake->wait_for_line("M5", 10s));
  // Checks the fake's parser state as well as the received line, so the M5 was applied as well as
  // received.
  EXPECT_TRUE(fake->wait_for(
      [](const FakeGrbl& f) { return f.parser_state().find(" M5 ") != std::string::npos; }, 10s));
  // The page's view follows the report that comes after the M5.
  EXPECT_TRUE(settle([&] { return !controls.spindle_enabled(); }));
}

// ---- The machine controls, one table row each ------------------------------

struct AcceptedCase {
  std::string name;
  json request;
  // The AcceptedCase fields: name labels the test; a non-empty line is awaited as a text line,
  // otherwise the byte field is awaited as a real-time byte.
  std::string line;        // the line the device receives; empty: a real-time byte
  unsigned char byte = 0;  // the real-time byte the device receives
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const AcceptedCase& c, std::ostream* os) {
  *os << c.name;
}

class AcceptedControl : public GatewayDispatch, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedControl, AnswersTheRowAndReachesTheDevice) {
  const AcceptedCase& c = GetParam();
  connect_owner(1, "alice");
  ASSERT_TRUE(machine_state("Idle"));
  // unSpindle is refused while the spindle is off, so this case first turns the spindle on and
  // waits for the controls to see it.
  if (c.name == "unSpindle") {
    request(1, json{{"action", "spindle"}});
    ASSERT_TRUE(fake->wait_for_line("M3 S10000", 10s));
    ASSERT_TRUE(settle([&] { return impl().machine_controls.spindle_enabled(); }));
  }
  request(1, c.request);
  // The action is taken from the request, not the case name, because several cases share an
  // action, such as jogSizeObject or manualCommandRealtime.
  const std::string action = c.request["action"];
  // For machineControlResult only the answer's type and code are checked, and nothing is awaited
  // on the line.
  if (action == "machineControlResult") {
    EXPECT_EQ(last(1)["type"], "MACHINE_CONTROL_RESULT");
    EXPECT_EQ(last(1)["code"], "21100100");
    return;
  }
  EXPECT_EQ(last(1), success(action));
  // An empty line field selects the real-time check; the byte is printed as an int on failure.
  if (!c.line.empty()) {
    EXPECT_TRUE(fake->wait_for_line(c.line, 10s)) << c.line;
  } else {
    EXPECT_TRUE(fake->wait_for_realtime(c.byte, 10s)) << int(c.byte);
  }
}

// Worked cases: feedRate "800" given as a string and size {"value":"2.5"} are both accepted; z "
// -0.5 " is trimmed and the missing y is left out of the line. jogToPosition with no feedRate gets
// F2000, and its line carries the distance from the work position, here equal to the target. laser
// with no power sends "M4 S10", and manualCommand "!" goes out as a real-time byte. Byte 24 is
// 0x18, the same byte softReset sends.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedControl,
    ::testing::Values(
        AcceptedCase{"jog",
                     {{"action", "jog"}, {"direction", "Y"}, {"size", -2.5}, {"feedRate", "800"}},
                     "$J=G91 Y-2.5 F800"},
        AcceptedCase{"jogSizeObject",
                     {{"action", "jog"}, {"direction", "Z"}, {"size", {{"value", "2.5"}}}, {"feedRate", 300}},
                     "$J=G91 Z2.5 F300"},
        AcceptedCase{"jogXYZ",
                     {{"action", "jogXYZ"}, {"x", 1}, {"z", " -0.5 "}, {"feedRate", 1000}},
                     "$J=G91 X1 Z-0.5 F1000"},
        AcceptedCase{
            "jogToPosition", {{"action", "jogToPosition"}, {"x", 12}, {"y", 5}}, "$J=G91 X12 Y5 F2000"},
        AcceptedCase{"jogCancel", {{"action", "jogCancel"}}, "", 0x85},
        AcceptedCase{"resetXY", {{"action", "resetXY"}}, "G10 P0 L20 X0 Y0"},
        AcceptedCase{"resetZ", {{"action", "resetZ"}}, "G10 P0 L20 Z0"},
        AcceptedCase{"setZero", {{"action", "setZero"}, {"axis", "ALL"}}, "G10 P0 L20 X0 Y0 Z0"},
        AcceptedCase{"spindle", {{"action", "spindle"}, {"speed", 12000}}, "M3 S12000"},
        AcceptedCase{"unSpindle", {{"action", "unSpindle"}}, "M5"},
        AcceptedCase{"laser", {{"action", "laser"}}, "M4 S10"},
        AcceptedCase{"unLaser", {{"action", "unLaser"}}, "M5"},
        AcceptedCase{"mdi", {{"action", "mdi"}, {"command", "G0 X1"}}, "G0 X1"},
        AcceptedCase{"manualCommand", {{"action", "manualCommand"}, {"command", "$$"}}, "$$"},
        AcceptedCase{"manualCommandRealtime", {{"action", "manualCommand"}, {"command", "!"}}, "", '!'},
        AcceptedCase{"realtimeCommand", {{"action", "realtimeCommand"}, {"byte", 0x84}}, "", 0x84},
        AcceptedCase{"softReset", {{"action", "softReset"}}, "", 0x18},
        AcceptedCase{"realtimeSoftReset", {{"action", "realtimeCommand"}, {"byte", 24}}, "", 0x18},
        AcceptedCase{"zProbe", {{"action", "zProbe"}, {"maxTravel", 20}, {"plateThickness", "1.5"}}, "G21"},
        AcceptedCase{"machineConfigRead", {{"action", "machineConfigRead"}}, "$$"},
        AcceptedCase{"machineConfigWrite",
                     {{"action", "machineConfigWrite"}, {"settings", {{{"number", 110}, {"value", "500"}}}}},
                     "$110=500"},
        AcceptedCase{"machineControlResult", {{"action", "machineControlResult"}}, ""}),
    [](const auto& info) { return info.param.name; });

// GRBL moves a jog in whole motor steps: under one step on an axis (by
// $100-$102 as the machine printed or took them) a jog moves that axis
// nothing or a whole step, so it is refused before anything is written.
// From one step on a distance goes out in decimals: GRBL reads an exponent
// ("1e-05") as a word of its own and refuses the line (error:20).
TEST_F(GatewayDispatch, AJogUnderOneMotorStepIsRefusedAndTheRestGoesOutInDecimals) {
  // A new fake is made before connecting, so the changed $102 is what the machine prints on
  // start-up.
  fake = std::make_unique<FakeGrbl>();
  fake->set_setting(102, "400.000");
  connect_owner(1, "alice");
  ASSERT_TRUE(machine_state("Idle"));
  const auto steps = [&] { return machine.native()->GetStepsPerMm(); };
  // X and Y stay at 250 steps/mm and Z is 400. One step is 1/250 = 0.004 mm on X and Y, and 1/400
  // = 0.0025 mm on Z.
  ASSERT_TRUE(settle([&] { return steps() == std::array<double, 3>{250, 250, 400}; }));
  const auto jog = [](const char* direction, double size) {
    return json{{"action", "jog"}, {"direction", direction}, {"size", size}, {"feedRate", 600}};
  };
  const auto under = [](char axis) {
    return std::string("Jog distance on ") + axis + " is under one motor step of the machine";
  };
  struct Refused {
    json request;
    std::string message;
  };
  // Worked: Y 0.00001 is 0.0025 of a step and Y 0.0001 is 0.025; X -0.0039 is 0.975 of a step. In
  // jogXYZ, Y 0.001 is 0.25 of a step and refuses the whole request, even though X 10 is fine.
  // jogToPosition 0.002 past the current X is half a step.
  const std::vector<Refused> refused = {
      {jog("Y", 0.00001), under('Y')},
      {jog("Y", 0.0001), under('Y')},
      {jog("X", -0.0039), under('X')},
      {jog("Z", 0.0024), under('Z')},  // 0.96 of a step at 400 steps/mm
      {json{{"action", "jogXYZ"}, {"x", 10}, {"y", 0.001}, {"feedRate", 600}}, under('Y')},
      {json{{"action", "jogToPosition"}, {"x", (*machine.work_position())[0] + 0.002}, {"y", 5}}, under('X')},
  };
  const SerialMark mark = serial_mark();
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.request.dump());
    request(1, c.request);
    EXPECT_EQ(last(1), refusal(c.request.at("action").get<std::string>(), c.message));
  }
  // Only the fence reached the line, so no refused jog wrote anything.
  EXPECT_EQ(lines_since(mark), std::vector<std::string>{"G4 P0"});

  // Y 0.004 and Z 0.0025 are exactly one step each, and are accepted. X -123.4567 keeps all four
  // decimals.
  const std::pair<json, std::string> taken[] = {
      {jog("Y", 0.004), "$J=G91 Y0.004 F600"},  // one step
      {jog("Z", 0.0025), "$J=G91 Z0.0025 F600"},
      {jog("X", -123.4567), "$J=G91 X-123.4567 F600"},
  };
  for (const auto& [request_json, line] : taken) {
    SCOPED_TRACE(request_json.dump());
    // Each jog is sent only once the machine reports Idle again, so every case starts from the
    // same state.
    ASSERT_TRUE(machine_state("Idle"));
    request(1, request_json);
    EXPECT_EQ(last(1), success(request_json.at("action").get<std::string>()));
    EXPECT_TRUE(fake->wait_for_line(line, 10s)) << line;
  }

  // A steps setting the page writes counts from its "ok" on.
  ASSERT_TRUE(machine_state("Idle"));
  // Writing $101=100 makes one Y step 0.01 mm. The wait shows the new value is used once the write
  // is acknowledged.
  request(1, json{{"action", "machineConfigWrite"}, {"settings", {{{"number", 101}, {"value", "100"}}}}});
  ASSERT_TRUE(settle([&] { return steps()[1] == 100; }));
  ASSERT_TRUE(machine_state("Idle"));
  // Y 0.004 was one step before the write and is now 0.4 of a step, so it is refused; Y 0.01 is
  // exactly one new step and goes out.
  request(1, jog("Y", 0.004));
  EXPECT_EQ(last(1), refusal("jog", under('Y')));
  request(1, jog("Y", 0.01));
  EXPECT_EQ(last(1), success("jog"));
  EXPECT_TRUE(fake->wait_for_line("$J=G91 Y0.01 F600", 10s));
}

// "home" is answered with the firmware's reply to "$H": its "ok" after the
// homing cycle, or its error reply (homing disabled: error:5) or an alarm
// that ended the cycle as the action's error, with the firmware's code.
TEST_F(GatewayDispatch, HomeIsAnsweredWithTheFirmwaresReply) {
  FakeGrbl::Options options;
  // A 300 ms homing cycle spans many ticks, so the test can observe the gap between sending "$H"
  // and its reply.
  options.homing_time = 300ms;
  fake = std::make_unique<FakeGrbl>(options);
  connect_owner(1, "alice");
  ASSERT_TRUE(machine_state("Idle"));
  // Collects every DEVICE_CONTROL_HOME message sent to session 1, so the counts below show exactly
  // one answer per request.
  const auto answers = [&] { return outbound.of_type(1, "DEVICE_CONTROL_HOME"); };
  // The expected refusal carries the firmware's reply both as the message and as machineCode,
  // under code 21130003.
  const auto refused = [](const std::string& reply) {
    return json{{"status", "error"},
                {"type", "DEVICE_CONTROL_HOME"},
                {"code", "21130003"},
                {"data", {{"message", reply}, {"machineCode", reply}}},
                {"message", reply}};
  };

  fake->set_setting(22, "0");
  request(1, json{{"action", "home"}});
  ASSERT_TRUE(settle([&] { return !answers().empty(); }));
  EXPECT_EQ(answers(), std::vector<json>{refused("error:5")});
  // "$H" is still written while homing is disabled: the refusal comes from the firmware's reply,
  // not from the gateway.
  EXPECT_TRUE(fake->wait_for_line("$H", 10s));

  fake->set_setting(22, "1");
  ASSERT_TRUE(machine_state("Idle"));
  request(1, json{{"action", "home"}});
  // Right after the request there is still only the earlier answer, because success waits for the
  // cycle's "ok".
  EXPECT_EQ(answers().size(), 1u);  // the cycle has not ended yet
  ASSERT_TRUE(fake->wait_for_state("Home", 10s));
  ASSERT_TRUE(settle([&] { return answers().size() == 2; }));
  EXPECT_EQ(answers().back(), success("home"));
  EXPECT_EQ(fake->state(), "Idle");

  // A reset during the cycle ends it with ALARM:3 and no reply to "$H".
  ASSERT_TRUE(machine_state("Idle"));
  request(1, json{{"action", "home"}});
  ASSERT_TRUE(fake->wait_for_state("Home", 10s));
  // softReset is answered at once, while the pending home answer arrives separately as the alarm.
  request(1, json{{"action", "softReset"}});
  EXPECT_EQ(last(1), success("softReset"));
  ASSERT_TRUE(settle([&] { return answers().size() == 3; }));
  EXPECT_EQ(answers().back(), refused("ALARM:3"));
  // Runs 50 ticks of 1 ms each to show that no second reply to the interrupted "$H" arrives later.
  for (int i = 0; i < 50; ++i) {
    advance(1ms);
    tick();
  }
  EXPECT_EQ(answers().size(), 3u);
}

struct RefusedCase {
  std::string name;
  // The machine state field is set on the fake before the request; "Idle" cases are refused for
  // their content rather than for the state.
  std::string state;  // the machine state in which the control is refused
  json request;
  std::string message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedControl : public GatewayDispatch, public ::testing::WithParamInterface<RefusedCase> {};

// The refusal carries the row's type and error code and the control's own
// text; nothing reaches the device and the session goes on.
TEST_P(RefusedControl, AnswersTheRefusalAndSendsNothing) {
  const RefusedCase& c = GetParam();
  connect_owner(1, "alice");
  ASSERT_TRUE(machine_state("Idle"));
  // A state such as "Door:0" is set on the fake, and the machine is expected to report only the
  // part before the colon, "Door".
  if (c.state != "Idle") {
    fake->set_state(c.state);
    ASSERT_TRUE(machine_state(c.state.substr(0, c.state.find(':'))));
  }
  // The mark is taken after the state change, so bytes caused by entering the state are not
  // counted.
  const SerialMark mark = serial_mark();
  request(1, c.request);
  EXPECT_EQ(last(1), refusal(c.request["action"], c.message));
  // The state goes back to Idle before the fence, because an mdi is itself refused in Door:0 (see
  // the table) and the fence would never reach the line.
  if (c.state != "Idle") {
    fake->set_state("Idle");
    ASSERT_TRUE(machine_state("Idle"));
  }
  EXPECT_EQ(realtime_since(mark), 0u);
  EXPECT_EQ(lines_since(mark).size(), 1u);
}

// Most rows are refused in Door:0. The Idle rows are refused for their content or for having
// nothing to act on: axis "xy", a spindle that is off, a negative plate thickness, an empty or
// multi-line settings write, and pause, hold, resume or recover with no job.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedControl,
    ::testing::Values(
        RefusedCase{"home", "Door:0", {{"action", "home"}}, "Machine cannot home in its current state"},
        RefusedCase{"unlock", "Door:0", {{"action", "unlock"}}, "Machine cannot unlock in its current state"},
        RefusedCase{"jog",
                    "Door:0",
                    {{"action", "jog"}, {"direction", "X"}, {"size", 1}, {"feedRate", 100}},
                    "Machine cannot jog in its current state"},
        RefusedCase{"jogXYZ",
                    "Door:0",
                    {{"action", "jogXYZ"}, {"x", 1}, {"feedRate", 100}},
                    "Machine cannot jog in its current state"},
        RefusedCase{"jogToPosition",
                    "Door:0",
                    {{"action", "jogToPosition"}, {"x", 1}, {"y", 1}},
                    "Machine cannot jog in its current state"},
        RefusedCase{"resetXY",
                    "Door:0",
                    {{"action", "resetXY"}},
                    "Machine cannot set zero in its current state or axis is invalid"},
        RefusedCase{"resetZ",
                    "Door:0",
                    {{"action", "resetZ"}},
                    "Machine cannot set zero in its current state or axis is invalid"},
        RefusedCase{"setZeroAxis",
                    "Idle",
                    {{"action", "setZero"}, {"axis", "xy"}},
                    "Machine cannot set zero in its current state or axis is invalid"},
        RefusedCase{"spindle",
                    "Door:0",
                    {{"action", "spindle"}},
                    "Machine cannot enable the spindle in its current state"},
        RefusedCase{"unSpindle", "Idle", {{"action", "unSpindle"}}, "Spindle is not enabled"},
        RefusedCase{"laser",
                    "Door:0",
                    {{"action", "laser"}, {"power", 50}},
                    "Machine cannot control the laser in its current state"},
        RefusedCase{"unLaser",
                    "Door:0",
                    {{"action", "unLaser"}},
                    "Machine cannot control the laser in its current state"},
        RefusedCase{"mdi",
                    "Door:0",
                    {{"action", "mdi"}, {"command", "G0 X1"}},
                    "Machine cannot accept this manual command"},
        RefusedCase{"manualCommand",
                    "Door:0",
                    {{"action", "manualCommand"}, {"command", "$$"}},
                    "Machine cannot accept this manual command"},
        RefusedCase{"zProbe",
                    "Door:0",
                    {{"action", "zProbe"}, {"maxTravel", 10}, {"plateThickness", 1}},
                    "Machine cannot probe or probe parameters are invalid"},
        RefusedCase{"zProbeParameters",
                    "Idle",
                    {{"action", "zProbe"}, {"maxTravel", 10}, {"plateThickness", -1}},
                    "Machine cannot probe or probe parameters are invalid"},
        RefusedCase{"machineConfigRead",
                    "Door:0",
                    {{"action", "machineConfigRead"}},
                    "Machine cannot read/write configuration or a setting is invalid"},
        RefusedCase{"machineConfigWrite",
                    "Door:0",
                    {{"action", "machineConfigWrite"}, {"settings", {{{"number", 110}, {"value", "500"}}}}},
                    "Machine cannot read/write configuration or a setting is invalid"},
        RefusedCase{"machineConfigWriteEmpty",
                    "Idle",
                    {{"action", "machineConfigWrite"}, {"settings", json::array()}},
                    "Machine cannot read/write configuration or a setting is invalid"},
        RefusedCase{"machineConfigWriteValue",
                    "Idle",
                    {{"action", "machineConfigWrite"}, {"settings", {{{"number", 110}, {"value", "5\n$X"}}}}},
                    "Machine cannot read/write configuration or a setting is invalid"},
        RefusedCase{"pause", "Idle", {{"action", "pause"}}, "Machine cannot pause in its current state"},
        RefusedCase{"hold", "Idle", {{"action", "hold"}}, "Machine cannot pause in its current state"},
        RefusedCase{"resume", "Idle", {{"action", "resume"}}, "Machine cannot resume in its current state"},
        RefusedCase{
            "recover", "Idle", {{"action", "recover"}}, "Machine cannot resume in its current state"}),
    [](const auto& info) { return info.param.name; });

// Untrusted fields: wrong JSON types, huge numbers, spelled-out NaN and
// Infinity, feeds of zero or less, distances no machine travels, bytes that
// are not real-time commands, text that is not one printable line. Each is
// refused with the row's code before anything reaches the device.
struct BadInput {
  json request;
  std::string message;
};

TEST_F(GatewayDispatch, UntrustedFieldsAreRefusedBeforeTheSerialLine) {
  connect_owner(1, "alice");
  ASSERT_TRUE(machine_state("Idle"));
  // The status line gains its positions with the first report read after
  // the start-up units read, and its work offset with the first such report
  // that carries WCO: each change is broadcast, and they must come before
  // the cases, each of which gets its refusal and nothing else.
  ASSERT_TRUE(settle([&] {
    const std::string& line = machine.snapshot().status_line;
    return line.find("|MPos:") != std::string::npos && line.find("|WCO:") != std::string::npos;
  }));
  const std::string manual_line =
      "Manual command must be one line of printable ASCII without real-time characters";
  const json jog = {{"action", "jog"}, {"direction", "X"}, {"size", 1}, {"feedRate", 100}};
  // Copies the base request by value and replaces one key, so each case starts from the same valid
  // jog.
  const auto with = [](json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
  };
  json without_size = jog;
  without_size.erase("size");
  json without_feed = jog;
  without_feed.erase("feedRate");
  // The current work position lets jogToPosition aim exactly at it, which gives the zero-distance
  // case.
  const auto here = machine.work_position();
  ASSERT_TRUE(here);
  // Worked: "1e999" overflows a double and gets the plain invalid text, while 1e308 is finite but
  // above float range and gets its own text. 1e-50 is non-zero as a double but 0 as a float, so it
  // counts as zero distance. "G0 X" plus 130 digits is 134 characters, beyond the receive window.
  // A list of 257 settings is one over the limit of 256.
  const std::vector<BadInput> cases = {
      {with(jog, "direction", "x"), "Invalid jog direction"},
      {with(jog, "direction", 1), "Missing or invalid direction"},
      {without_size, "Missing jog size"},
      {with(jog, "size", "nan"), "Invalid size"},
      {with(jog, "size", "Infinity"), "Invalid size"},
      {with(jog, "size", "-inf"), "Invalid size"},
      {with(jog, "size", "1e999"), "Invalid size"},
      {with(jog, "size", 1e308), "Motion value exceeds float range"},
      {with(jog, "size", 250000), "Invalid size"},
      {with(jog, "size", -1e7), "Invalid size"},
      {with(jog, "size", json::array()), "Invalid size"},
      {with(jog, "size", nullptr), "Invalid size"},
      {with(jog, "size", json{{"value", true}}), "Invalid value"},
      {without_feed, "Missing feedRate"},
      {with(jog, "feedRate", 0), "Invalid feedRate"},
      {with(jog, "feedRate", -100), "Invalid feedRate"},
      {with(jog, "feedRate", 2.5), "Expected an integer machine control value"},
      {with(jog, "feedRate", 1e12), "Expected an integer machine control value"},
      {with(jog, "feedRate", 5000000), "Invalid feedRate"},
      {with(jog, "feedRate", "fast"), "Invalid feedRate"},
      {with(jog, "feedRate", "NaN"), "Invalid feedRate"},
      {with(jog, "size", 0), "Jog distance is 0 on every axis"},
      {with(jog, "size", "-0"), "Jog distance is 0 on every axis"},
      {with(jog, "size", 1e-50), "Jog distance is 0 on every axis"},  // 0 as a float
      {json{{"action", "jogXYZ"}, {"feedRate", 100}}, "Jog distance is 0 on every axis"},
      {json{{"action", "jogXYZ"}, {"x", 0}, {"y", "0"}, {"z", 0.0}, {"feedRate", 100}},
       "Jog distance is 0 on every axis"},
      {json{{"action", "jogXYZ"}, {"x", json::object()}, {"feedRate", 100}}, "Invalid x"},
      {json{{"action", "jogXYZ"}, {"z", "1e6"}, {"feedRate", 100}}, "Invalid z"},
      {json{{"action", "jogToPosition"}, {"x", (*here)[0]}, {"y", (*here)[1]}},
       "Jog distance is 0 on every axis"},
      {json{{"action", "jogToPosition"}, {"y", 1}}, "Missing x"},
      {json{{"action", "jogToPosition"}, {"x", 1e9}, {"y", 1}}, "Invalid x"},
      {json{{"action", "jogToPosition"}, {"x", 1}, {"y", 1}, {"feedRate", -1}}, "Invalid feedRate"},
      {json{{"action", "setZero"}, {"axis", 5}}, "Missing or invalid axis"},
      {json{{"action", "spindle"}, {"speed", "fast"}}, "Invalid speed"},
      {json{{"action", "spindle"}, {"speed", 3e9}}, "Expected an integer machine control value"},
      {json{{"action", "laser"}, {"power", 0.5}}, "Expected an integer machine control value"},
      {json{{"action", "realtimeCommand"}, {"byte", "24"}}, "Invalid byte"},
      {json{{"action", "realtimeCommand"}}, "Missing byte"},
      {json{{"action", "realtimeCommand"}, {"byte", 256}}, "Invalid real-time command byte"},
      {json{{"action", "realtimeCommand"}, {"byte", -1}}, "Invalid real-time command byte"},
      {json{{"action", "realtimeCommand"}, {"byte", 'G'}}, "Invalid real-time command byte"},
      {json{{"action", "realtimeCommand"}, {"byte", '\n'}}, "Invalid real-time command byte"},
      {json{{"action", "realtimeCommand"}, {"byte", 1e300}}, "Expected an integer machine control value"},
      {json{{"action", "feedOverride"}, {"byte", 153}}, "Invalid real-time command byte"},
      {json{{"action", "spindleOverride"}, {"byte", 0x90}}, "Invalid real-time command byte"},
      {json{{"action", "mdi"}, {"command", "G0 X1\nG0 X100"}}, manual_line},
      {json{{"action", "mdi"}, {"command", "G0 X1\r"}}, manual_line},
      {json{{"action", "mdi"}, {"command", "G0 X1 ?"}}, manual_line},
      {json{{"action", "mdi"}, {"command", "??"}}, manual_line},
      {json{{"action", "mdi"}, {"command", "G1 X1 F100~"}}, manual_line},
      {json{{"action", "mdi"}, {"command", std::string("\x18") + "G0"}}, manual_line},
      {json{{"action", "manualCommand"}, {"command", "G0 X\xC3\xA9"}}, manual_line},
      {json{{"action", "manualCommand"}, {"command", "M8 \xA0"}}, "Invalid"},  // not UTF-8: refused earlier
      {json{{"action", "manualCommand"}, {"command", "   "}}, "Manual command is empty"},
      {json{{"action", "manualCommand"}, {"command", "(just a comment)"}}, "Manual command is empty"},
      {json{{"action", "manualCommand"}, {"command", "G0 X" + std::string(130, '1')}},
       "Manual command exceeds the receive window"},
      {json{{"action", "mdi"}, {"command", 7}}, "Missing or invalid command"},
      {json{{"action", "zProbe"}, {"plateThickness", 1}}, "Missing maxTravel"},
      {json{{"action", "zProbe"}, {"maxTravel", 1e6}, {"plateThickness", 1}}, "Invalid maxTravel"},
      {json{{"action", "machineConfigWrite"}, {"settings", json::array({json::object()})}}, "Missing number"},
      {json{{"action", "machineConfigWrite"}, {"settings", "x"}},
       "Expected an array of at most 256 GRBL settings"},
      {json{{"action", "machineConfigWrite"},
            {"settings", json(std::vector<json>(257, json{{"number", 1}, {"value", "1"}}))}},
       "Expected an array of at most 256 GRBL settings"},
      {json{{"action", "machineConfigWrite"}, {"settings", {{{"number", 110}}}}}, "Missing or invalid value"},
      {json{{"action", "machineConfigWrite"}, {"settings", {{{"number", 1.5}, {"value", "1"}}}}},
       "Expected an integer machine control value"},
      {json{{"action", "machineConfigWrite"}, {"settings", {{{"number", -1}, {"value", "1"}}}}},
       "Invalid number"},
  };
  const SerialMark mark = serial_mark();
  for (const auto& c : cases) {
    // The replace handler keeps dump from throwing on the non-UTF-8 case. The trace is cut to 120
    // characters so the 257-entry array stays readable.
    SCOPED_TRACE(c.request.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 120));
    // Counting messages before and after shows each frame gets exactly one answer, and no
    // broadcast slips in.
    const std::size_t before = outbound.messages(1).size();
    std::string text = c.request.dump(-1, ' ', false, json::error_handler_t::replace);
    // The "Invalid" message marks the case that must go out as raw bytes rather than through dump.
    if (c.message == "Invalid") {
      // A raw 0xA0 byte: the frame is not valid JSON text for the parser.
      text = std::string(R"({"action":"manualCommand","command":"M8 )") + "\xA0\"}";
      // this->text is needed here because the local variable text hides the fixture's member
      // function of the same name.
      this->text(1, text);
      ASSERT_EQ(outbound.messages(1).size(), before + 1);
      EXPECT_EQ(last(1)["status"], "error");
      continue;
    }
    this->text(1, text);
    ASSERT_EQ(outbound.messages(1).size(), before + 1);
    const std::string action = c.request["action"];
    EXPECT_EQ(last(1), refusal(action, c.message));
  }
  // No real-time byte was sent, only the fence reached the line, and the session was not closed,
  // so it stays usable after every refusal.
  EXPECT_EQ(realtime_since(mark), 0u);
  EXPECT_EQ(lines_since(mark).size(), 1u);
  EXPECT_FALSE(outbound.close_of(1));
}

}  // namespace
}  // namespace plintera::testing
