/*
 * Checks the gateway's rule functions one table at a time, with no gateway, transport or clock
 * involved: the action table and its default row, the manual-line and protocol-command checks, the
 * jog payload builder, the JSON field readers, log identifiers, UUIDs, bounded device-payload
 * parsing and the status frame. Each case passes an input to a rule and compares the result with a
 * fixed expectation. The streamed `<<` text on each expectation names the failing input.
 */
#include "screen_link/mqtt_gateway_rules.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace plintera::driver::mqtt_gateway {
namespace {

struct SpecCase {
  const char* action;
  const char* type;
  const char* success;
  const char* error;
};

TEST(MqttGatewayRules, ActionTableRowsAndTheDefaultRow) {
  // Lookup is case-sensitive: "Jog" with a capital J, the empty string and autoLevel all fall to
  // the OTHER row with the default codes.
  const SpecCase cases[] = {
      {"registerUserInfo", "DEVICE_REGISTER_USER_INFO", "21000001", "20030001"},
      {"selectDevice", "DEVICE_CONNECT", "21000005", "21030001"},
      {"disconnect", "DEVICE_STATUS_CHANGE", "22050002", "21030003"},
      {"manualCommand", "MACHINE_COMMAND_SENT", "22000001", "20030001"},
      {"carve", "DEVICE_CONTROL_CARVE", "23300001", "23330002"},
      {"cancel", "DEVICE_CONTROL_CARVE_CANCEL", "23300005", "23330006"},
      {"jogToPosition", "DEVICE_CONTROL_JOG_TO_POSITION", "21100002", "21020001"},
      {"adjustedTool", "DEVICE_CONTROL_ADJUSTED_TOOL", "21200001", "21020001"},
      {"probeTest", "PROBE_TEST", "21200001", "21230001"},
      {"restoreCheckpointCoordinates", "DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES", "23300001",
       "23330007"},
      {"Jog", "OTHER", "20000001", "20010002"},
      {"", "OTHER", "20000001", "20010002"},
      {"autoLevel", "OTHER", "20000001", "20010002"},
  };
  for (const SpecCase& c : cases) {
    const Spec row = spec(c.action);
    EXPECT_STREQ(row.type, c.type) << c.action;
    EXPECT_STREQ(row.success, c.success) << c.action;
    EXPECT_STREQ(row.error, c.error) << c.action;
  }
  // The served and refused sets do not overlap, and every served action has
  // a row of its own.
  for (const char* action :
       {"connect", "disconnect", "jog", "home", "unlock", "softReset", "resetXY", "resetZ", "manualCommand",
        "mqttProtocolCommand", "carve", "pause", "resume", "cancel"}) {
    EXPECT_TRUE(handled(action)) << action;
    EXPECT_FALSE(unsupported(action)) << action;
    EXPECT_STRNE(spec(action).type, "OTHER") << action;
  }
  for (const char* action : {"hold", "autoLevel", "deployProbe", "saveCheckpoint", "frame"}) {
    EXPECT_TRUE(unsupported(action)) << action;
  }
  // getStatus is in neither set.
  EXPECT_FALSE(handled("getStatus"));
  EXPECT_FALSE(unsupported("getStatus"));
}

TEST(MqttGatewayRules, ManualLineRule) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  std::string astral60;
  for (int i = 0; i < 60; ++i) astral60 += astral;
  // The length limit counts UTF-16 units. Sixty 4-byte characters make 120 units and pass, while
  // 61 of them (122 units) or 119 ASCII plus one (121 units) fail. Tab, DEL and U+0085 are
  // refused, U+00A0 is accepted, and every malformed UTF-8 sequence is refused.
  const struct {
    std::string line;
    bool valid;
  } cases[] = {
      {"", false},
      {"G0 X1", true},
      {std::string(120, 'G'), true},
      {std::string(121, 'G'), false},
      {astral60, true},
      {astral60 + astral, false},
      {std::string(119, 'a') + astral, false},
      {"G0\tX1", false},
      {"G0\x7f", false},
      {"a\xC2\x85", false},  // U+0085
      {"a\xC2\xA0", true},   // U+00A0
      {"a\xC0", false},
      {"a\xC3", false},  // truncated
      {"a\xC3\x41", false},
      {"caf\xC3\xA9", true},
      {"\xE4\xB8\xAD", true},
      {"a\xF5\x80\x80\x80", false},
      {"a\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_line(c.line), c.valid) << c.line.size() << " " << c.line;
}

TEST(MqttGatewayRules, ProtocolAllowList) {
  // Matching is exact and case-sensitive. $41 accepts only 0 or 1, $KNIFE_CAL needs a value,
  // $SOUND_SET= accepts an empty value but not a tab, and a trailing space is refused.
  const struct {
    const char* command;
    bool allowed;
  } cases[] = {
      {"$KNIFE_CAL=12.5", true}, {"$41=1", true},          {"$41=0", true},       {"$41=2", false},
      {"$led_on", false},        {"$LED_ON", true},        {"$KNIFE_CAL", false}, {"$H", false},
      {"$SOUND_SET=", true},     {"$SOUND_SET=\t", false}, {"", false},           {"$LED_ON ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_protocol(c.command), c.allowed) << c.command;
}

TEST(MqttGatewayRules, JogRule) {
  const auto jog = [](json request) { return jog_payload(request); };
  // The direction is lowercased into axis, the string size "5" becomes the float 5.0, and the
  // string feed "800" becomes the integer 800.
  EXPECT_EQ(jog({{"direction", "Y"}, {"size", "5"}, {"feedRate", "800"}}),
            json::parse(R"({"cmd":"jog","axis":"y","dist":5.0,"feed":800})"));
  const auto accepted = jog({{"direction", "Z"}, {"size", -0.5}, {"feedRate", 99.9}});
  ASSERT_TRUE(accepted);
  EXPECT_TRUE((*accepted)["dist"].is_number_float());
  // A feed of 99.9 is truncated to 99, while dist stays a float.
  EXPECT_EQ((*accepted)["feed"], 99);
  EXPECT_TRUE(jog({{"direction", "X"}, {"size", -2}, {"feedRate", 1}}));
  // Refused cases include a lowercase direction, boolean size or feed, zero feed, a missing size
  // or feed, and the string "inf".
  const json refused[] = {
      {{"direction", "X"}, {"size", 0.5}, {"feedRate", 100}},
      {{"direction", "X"}, {"size", 2}, {"feedRate", 100}},
      {{"direction", "x"}, {"size", 1}, {"feedRate", 100}},
      {{"direction", "X"}, {"size", true}, {"feedRate", 100}},
      {{"direction", "X"}, {"size", 1}, {"feedRate", true}},
      {{"direction", "X"}, {"size", 1}, {"feedRate", 0}},
      {{"direction", "X"}, {"feedRate", 100}},
      {{"direction", "X"}, {"size", "inf"}, {"feedRate", 100}},
      {{"direction", "X"}, {"size", 1}},
  };
  for (const json& request : refused) EXPECT_FALSE(jog(request)) << request.dump();
}

TEST(MqttGatewayRules, FieldReaders) {
  // nonnegative_long gives -1 for negatives, for the unsigned maximum, for strings, booleans,
  // 9.3e18, absent keys and non-objects. A float like 5.9 is truncated to 5.
  const json object = json::parse(R"({"i":7,"neg":-3,"u":18446744073709551615,"f":5.9,"nf":-1.5,
      "s":"12","b":true,"n":null,"o":{},"big":9.3e18})");
  EXPECT_EQ(nonnegative_long(object, "i"), 7);
  EXPECT_EQ(nonnegative_long(object, "neg"), -1);
  EXPECT_EQ(nonnegative_long(object, "u"), -1);
  EXPECT_EQ(nonnegative_long(object, "f"), 5);
  EXPECT_EQ(nonnegative_long(object, "nf"), -1);
  EXPECT_EQ(nonnegative_long(object, "s"), -1);
  EXPECT_EQ(nonnegative_long(object, "b"), -1);
  EXPECT_EQ(nonnegative_long(object, "big"), -1);
  EXPECT_EQ(nonnegative_long(object, "absent"), -1);
  EXPECT_EQ(nonnegative_long(json::array(), "i"), -1);

  // number() trims surrounding spaces in a string but falls back on trailing text, an empty string
  // or overflow. false reads as 0.0, and null or an object gives the fallback.
  EXPECT_EQ(number(json(" 1.5 "), 9.0), 1.5);
  EXPECT_EQ(number(json("1.5x"), 9.0), 9.0);
  EXPECT_EQ(number(json(""), 9.0), 9.0);
  EXPECT_EQ(number(json("1e999"), 9.0), 9.0);
  EXPECT_EQ(number(json(false), 9.0), 0.0);
  EXPECT_EQ(number(json(nullptr), 9.0), 9.0);
  EXPECT_EQ(number(json::object(), 9.0), 9.0);
  // integer() truncates toward zero. 2147483648.0 is outside int32 and gives the fallback 1, while
  // -2147483648.0 is in range.
  EXPECT_EQ(integer(json(3.9), 1), 3);
  EXPECT_EQ(integer(json(-3.9), 1), -3);
  EXPECT_EQ(integer(json(2147483648.0), 1), 1);
  EXPECT_EQ(integer(json(-2147483648.0), 1), -2147483648);
  EXPECT_EQ(integer(json("nan"), 1), 1);

  // Strings come back as they are, booleans and numbers as their text, and null, objects or a
  // non-object source give the default.
  EXPECT_EQ(text(object, "s", "d"), "12");
  EXPECT_EQ(text(object, "b", "d"), "true");
  EXPECT_EQ(text(object, "f", "d"), "5.9");
  EXPECT_EQ(text(object, "n", "d"), "d");
  EXPECT_EQ(text(object, "o", "d"), "d");
  EXPECT_EQ(text(json("x"), "s", "d"), "d");

  const struct {
    const char* status;
    json expected;
  } flags[] = {
      {R"({"toolChanging":true})", true}, {R"({"toolChanging":null,"TC":1})", true},
      {R"({"tc":" TRUE "})", true},       {R"({"TC":"0","tc":true})", false},
      {R"({"toolChanging":2})", nullptr}, {R"({"toolChanging":1.0})", nullptr},
      {R"({"tc":"yes"})", nullptr},       {R"({})", nullptr},
  };
  for (const auto& f : flags) EXPECT_EQ(tool_changing(json::parse(f.status)), f.expected) << f.status;

  // Lowercase x, y, z become uppercase keys with float values, and an unreadable value becomes
  // 0.0. An empty object or a non-object gives null.
  EXPECT_EQ(coords(json::parse(R"({"x":"1.5","y":2})")), json::parse(R"({"X":1.5,"Y":2.0})"));
  EXPECT_TRUE(coords(json::parse(R"({"x":"1.5","y":2})"))["Y"].is_number_float());
  EXPECT_EQ(coords(json::parse(R"({"z":"no"})")), json::parse(R"({"Z":0.0})"));
  EXPECT_TRUE(coords(json::object()).is_null());
  EXPECT_TRUE(coords(json::array({1, 2})).is_null());

  const struct {
    const char* value;
    bool ok;
  } oks[] = {{"true", true},  {R"(" true ")", true}, {R"("True")", false}, {"1.0", false},
             {"null", false}, {"2", true},           {"0", false},         {"false", false}};
  for (const auto& o : oks) EXPECT_EQ(ack_ok(json::parse(o.value)), o.ok) << o.value;
}

TEST(MqttGatewayRules, LogIdentifierKeepsOnlySafeBytes) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"abc def", "abc"},
      {" abc", "-"},
      {"", "-"},
      {std::string(70, 'k'), std::string(64, 'k')},
      {"$KNIFE_CAL=3", "$KNIFE_CAL"},
      {"dev-01_A\nJOB_TRACE stage=FAKE", "dev-01_A"},
      {"\xE4\xB8\xAD", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_identifier(c.input), c.expected) << c.input;
}

TEST(MqttGatewayRules, UuidIsAVersion4Text) {
  // 200 ids must all match the version-4 form and be pairwise distinct.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(MqttGatewayRules, DevicePayloadsAreParsedWithinLimits) {
  // Nesting of depth 64 parses and depth 65 is discarded. Trailing text, an embedded NUL and empty
  // input are discarded too, while brackets inside a string do not count as nesting.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_FALSE(parse_device_payload(nested(64)).is_discarded());
  EXPECT_TRUE(parse_device_payload(nested(65)).is_discarded());
  EXPECT_TRUE(parse_device_payload(std::string(200'000, '{')).is_discarded());
  EXPECT_TRUE(parse_device_payload(R"({"a":1} x)").is_discarded());
  EXPECT_TRUE(parse_device_payload(std::string("{}\0x", 4)).is_discarded());
  EXPECT_TRUE(parse_device_payload("").is_discarded());
  EXPECT_TRUE(parse_device_payload(R"("[[[[")").is_string());
  EXPECT_TRUE(parse_device_payload("null").is_null());
}

TEST(MqttGatewayRules, StatusFrame) {
  // The state is uppercased, pos becomes positionData.workPosition with float values, TC "1" gives
  // toolChanging true, and jobId and extra are left out.
  const json status = json::parse(R"({"state":"run","pos":{"x":"1.5","y":2},"grbl_online":true,
      "TC":"1","progress":40,"jobId":null,"ts":12,"extra":1})");
  EXPECT_EQ(status_frame("dev-1", status, true), json::parse(R"({"status":"event",
      "type":"DEVICE_STATUS_CHANGE","code":"22050003","data":{"deviceId":"dev-1","status":"RUN",
      "positionData":{"workPosition":{"X":1.5,"Y":2.0}},"eventType":null,"triggerPin":null,
      "toolChanging":true,"transportOnline":true,"grblOnline":true,"progress":40,"ts":12}})"));
  // With the third argument false and no state, status is UNKNOWN and grblOnline is null even
  // though the payload says true.
  const json offline = status_frame("dev-1", json::parse(R"({"grbl_online":true,"pos":{}})"), false);
  EXPECT_EQ(offline["data"]["status"], "UNKNOWN");
  EXPECT_EQ(offline["data"]["positionData"], json::object());
  EXPECT_TRUE(offline["data"]["grblOnline"].is_null());
  EXPECT_TRUE(offline["data"]["toolChanging"].is_null());
}

}  // namespace
}  // namespace plintera::driver::mqtt_gateway
