/*
 * Tests the action table, which maps an action name to the answer type and success and error codes
 * it replies with. They also cover the envelope that response() builds around a payload, the
 * request parser's size, depth and syntax limits, and the readers that pull text and numbers out
 * of a parsed request. The expected table is written out here in full, so a change to any row of
 * the real table must be mirrored in kRows. Two helpers, refusal() and reader_refusal(), turn a
 * thrown std::invalid_argument into its message text, so a case table can hold the expected
 * refusal as a string: empty means accepted.
 */
#include "gateway/action_table.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace plintera::driver::api {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// One expected entry: an action name paired with the exact ActionSpec the table must return for
// it; ActionSpec is compared as a whole with ==.
struct Row {
  const char* action;
  // Built positionally as type, success code, error code, the same order the fallback row below
  // uses.
  ActionSpec row;
};

// The whole table, written out independently of the implementation.
const Row kRows[] = {
    {"registerUserInfo", {"DEVICE_REGISTER_USER_INFO", "21000001", "21010001"}},
    {"changeConnectionType", {"DEVICE_CHANGE_CONNECTION_TYPE", "21000002", "21010004"}},
    {"serials", {"DEVICE_CONTROL_SERIALS", "21000004", "21030006"}},
    {"diagnoseSerial", {"DEVICE_SERIAL_DIAGNOSIS", "21000008", "21030008"}},
    {"connect", {"DEVICE_CONNECT", "21000005", "21030001"}},
    {"disconnect", {"DEVICE_STATUS_CHANGE", "21000006", "21030003"}},
    {"home", {"DEVICE_CONTROL_HOME", "21100003", "21130003"}},
    {"unlock", {"DEVICE_CONTROL_UNLOCK", "21100004", "21130004"}},
    {"jog", {"DEVICE_CONTROL_JOG", "21100001", "21130001"}},
    {"jogToPosition", {"DEVICE_CONTROL_JOG_TO_POSITION", "21100002", "21130002"}},
    {"jogXYZ", {"DEVICE_CONTROL_JOG", "21100001", "21130001"}},
    {"jogCancel", {"DEVICE_CONTROL_JOG_CANCEL", "21100010", "21130010"}},
    {"realtimeCommand", {"DEVICE_CONTROL_REALTIME", "21100100", "21130100"}},
    {"feedOverride", {"DEVICE_CONTROL_REALTIME", "21100100", "21130100"}},
    {"spindleOverride", {"DEVICE_CONTROL_REALTIME", "21100100", "21130100"}},
    {"setZero", {"DEVICE_CONTROL_SET_ZERO", "21100100", "21130100"}},
    {"mdi", {"OTHER", "20000001", "20030001"}},
    {"laser", {"DEVICE_CONTROL_LASER", "21100100", "21130100"}},
    {"unLaser", {"DEVICE_CONTROL_LASER", "21100100", "21130100"}},
    {"zProbe", {"MACHINE_CONTROL_OPERATION", "21100100", "21130100"}},
    {"machineConfigRead", {"MACHINE_CONTROL_OPERATION", "21100100", "21130100"}},
    {"machineConfigWrite", {"MACHINE_CONTROL_OPERATION", "21100100", "21130100"}},
    {"machineControlResult", {"MACHINE_CONTROL_RESULT", "21100100", "21130100"}},
    {"softReset", {"DEVICE_CONTROL_SOFT_RESET", "21100005", "21130005"}},
    {"hold", {"DEVICE_CONTROL_HOLD", "21100006", "21130006"}},
    {"recover", {"DEVICE_CONTROL_RECOVER", "21100007", "21130007"}},
    {"resetXY", {"DEVICE_CONTROL_RESET_XY", "21100008", "21130008"}},
    {"resetZ", {"DEVICE_CONTROL_RESET_Z", "21100009", "21130009"}},
    {"spindle", {"DEVICE_CONTROL_SPINDLE", "21200006", "21230006"}},
    {"unSpindle", {"DEVICE_CONTROL_UN_SPINDLE", "21200007", "21230007"}},
    {"manualCommand", {"OTHER", "20000001", "20030001"}},
    {"carve", {"DEVICE_CONTROL_CARVE", "23300001", "23330001"}},
    {"frame", {"DEVICE_CONTROL_CARVE_FRAME", "23300004", "23310003"}},
    {"pause", {"DEVICE_CONTROL_CARVE_PAUSE", "23300002", "23330003"}},
    {"resume", {"DEVICE_CONTROL_CARVE_RESUME", "23300003", "23330004"}},
    {"cancel", {"DEVICE_CONTROL_CARVE_CANCEL", "23300005", "23330006"}},
    {"checkCheckpoint", {"DEVICE_CONTROL_CHECK_CHECKPOINT", "23300008", "23330007"}},
    {"recoverCheckpoint", {"DEVICE_CONTROL_RECOVER_CHECKPOINT", "23300009", "23330007"}},
    {"saveCheckpoint", {"DEVICE_CONTROL_SAVE_CHECKPOINT", "23300010", "23330007"}},
    {"clearCheckpoint", {"DEVICE_CONTROL_CLEAR_CHECKPOINT", "23300011", "23330007"}},
    {"restoreCheckpointCoordinates",
     {"DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES", "23300012", "23330007"}},
    {"checkDriverVersion", {"APP_VERSION", "20000002", "20030001"}},
};

// Lets googletest name a failing parameter by its action instead of dumping the struct's bytes.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.action;
}

class ActionTableRow : public ::testing::TestWithParam<Row> {};

// For each row, spec() must return the row unchanged, and a success envelope built from it must
// carry the row's type and success code as its "type" and "code".
TEST_P(ActionTableRow, AnswersWithItsTypeAndCodes) {
  const Row& row = GetParam();
  EXPECT_EQ(spec(row.action), row.row);
  // The success and error envelopes carry the row as written.
  const json success = response("success", spec(row.action).type, spec(row.action).success_code, nullptr);
  EXPECT_EQ(success["type"], std::string(row.row.type));
  EXPECT_EQ(success["code"], std::string(row.row.success_code));
}

// The action name becomes the test name, which googletest requires to be unique and alphanumeric;
// a duplicate or punctuated name in kRows would break instantiation.
INSTANTIATE_TEST_SUITE_P(All, ActionTableRow, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.action); });

// Equal counts plus every served name appearing in kRows tie the served table to kRows exactly,
// given that kRows repeats no name.
TEST(ActionTable, HoldsExactlyTheRowsAndDefaultsEverythingElse) {
  EXPECT_EQ(actions().size(), std::size(kRows));
  for (const auto& [name, row] : actions()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(
        std::any_of(std::begin(kRows), std::end(kRows), [&](const Row& r) { return r.action == name; }));
  }
  // The row spec() must answer for any name absent from the table.
  const ActionSpec fallback{"OTHER", "20000001", "20010002"};
  // Near misses must all fall back: other letter case, a trailing space, the empty name, names
  // served outside the table, and "home\0"s, whose size is 5, so a lookup that stopped at the NUL
  // would wrongly find "home".
  const std::string unknown[] = {"Home",
                                 "HOME",
                                 "home ",
                                 "",
                                 "mergeGcodeBatch",
                                 "getMergedGcode",
                                 "cancelGeneration",
                                 "registeruserinfo",
                                 "jogxyz",
                                 "home\0"s};
  for (const std::string& name : unknown) {
    SCOPED_TRACE(name);
    EXPECT_EQ(spec(name), fallback);
  }
  // Every code is exactly eight characters, like "21000001".
  for (const auto& [name, row] : actions()) {
    EXPECT_EQ(row.success_code.size(), 8u);
    EXPECT_EQ(row.error_code.size(), 8u);
  }
}

// Returns the driver's own refusal text, or the parser's message prefixed "library: " so the two
// kinds stay apart; an empty result means the text parsed. Any other exception escapes and fails
// the test.
std::string refusal(std::string_view text) {
  try {
    parse_request(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const nlohmann::json::exception& e) {
    return "library: " + std::string(e.what());
  }
  return "";
}

// Wraps `inner` in `levels` copies of the bracket pair; nested(3, '[', ']', "1") gives "[[[1]]]".
std::string nested(int levels, char open, char close, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(levels), open) + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), close);
}

// kRequestLimit is 256 KiB, 262144 bytes; a request of exactly that size parses, and one byte more
// is refused.
TEST(ParseRequest, SizeLimit) {
  // A string member fills the text up to the exact size.
  const std::string frame = R"({"action":"home","pad":")";
  // The frame is 24 bytes and the closing quote and brace are 2 more, so the padding is 262144 -
  // 24 - 2 = 262118 'x' characters and the total lands on the limit.
  std::string at_limit = frame + std::string(kRequestLimit - frame.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 262144u);
  EXPECT_EQ(parse_request(at_limit)["action"], "home");

  std::string over = at_limit;
  // One extra 'x' inside the string keeps the JSON valid, so only the size can be the reason for
  // the refusal.
  over.insert(frame.size(), "x");
  EXPECT_EQ(refusal(over), "JSON request exceeds 256 KiB");
  // Refused on size before the bracket scan would refuse it on depth.
  EXPECT_EQ(refusal(std::string(kRequestLimit + 1, '[')), "JSON request exceeds 256 KiB");
}

// Depth and balance are checked by a scan of the raw text before the library parses it; what
// passes the scan is left to the library's own errors.
TEST(ParseRequest, LimitsAndSyntaxTable) {
  struct Case {
    std::string text;
    std::string refusal;  // "" parses; "library: ..." prefix for the parser's own errors
  };
  // The escaped quote is part of the string, so the "[[[" after it must stay inside the string and
  // not count as nesting.
  const std::string escaped_brackets = R"({"a":"]]]\"[[["})";
  // Thirty-one arrays around one object make 32 levels and pass, while 33 fail before parsing even
  // when the inside is not JSON. A close before any open ("]", "}{") or an extra close is
  // unbalanced, but an unclosed "[[" reaches the parser. Brackets inside strings never count.
  // Trailing text, comments, NaN and Infinity, overflowing exponents, invalid UTF-8 and embedded
  // NULs are refused by the library; huge integers, bare scalars and arrays parse.
  const Case cases[] = {
      {nested(32, '[', ']'), ""},
      {nested(32, '{', '}'), "library"},  // within the depth, but "{{" is no object
      {nested(31, '[', ']', R"({"a":1})"), ""},
      {nested(33, '[', ']'), "JSON nesting exceeds 32 levels"},
      {nested(33, '[', ']', "not json at all"), "JSON nesting exceeds 32 levels"},
      {std::string(33, '{'), "JSON nesting exceeds 32 levels"},
      {std::string(10000, '['), "JSON nesting exceeds 32 levels"},
      {"]", "Unbalanced JSON"},
      {"}{", "Unbalanced JSON"},
      {R"({"a":1}})", "Unbalanced JSON"},
      {"[[", "library"},
      {escaped_brackets, ""},
      {R"({"a":"\\"})", ""},
      {R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", ""},
      {"", "library"},
      {"{\"action\":\"home\"} x", "library"},
      {"{} {}", "library"},
      {"{\"a\":1 /* c */}", "library"},
      {"// c\n{}", "library"},
      {"{\"a\":NaN}", "library"},
      {"{\"a\":Infinity}", "library"},
      {"{\"a\":-Infinity}", "library"},
      {"{\"a\":nan}", "library"},
      {"{\"a\":1e400}", "library"},
      {"{\"a\":-1e400}", "library"},
      {"{\"a\":1e308}", ""},
      {"{\"a\":123456789012345678901234567890}", ""},
      {"{\"a\":-123456789012345678901234567890}", ""},
      {"{\"a\":\"\xff\"}", "library"},
      {"{\"action\":\"home\"}\0"s, "library"},
      {"{\"action\":\"home\"}\0{\"action\":\"unlock\"}"s, "library"},
      {"{\"action\":\"a\0b\"}"s, "library"},
      {" \t\r\n{\"action\":\"home\"} \t\r\n", ""},
      {"42", ""},
      {"[1,2]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const std::string got = refusal(c.text);
    // The parser's wording varies, so "library" only demands the nlohmann exception prefix; rfind
    // at position 0 is a starts-with test.
    if (c.refusal == "library") {
      EXPECT_EQ(got.rfind("library: [json.exception.", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.refusal);
    }
  }
}

// Integers too big for 64 bits still parse and read back as doubles. EXPECT_DOUBLE_EQ allows four
// ULPs, since both values are rounded on the way to double.
TEST(ParseRequest, HugeIntegersReadAsFiniteNumbers) {
  const json request = parse_request(R"({"a":123456789012345678901234567890,"b":18446744073709551615})");
  EXPECT_DOUBLE_EQ(number(request, "a", 0, false), 1.2345678901234568e29);
  EXPECT_DOUBLE_EQ(number(request, "b", 0, false), 18446744073709551615.0);
}

// parse_action_request needs a top-level object holding the exact key "action". The key's value
// type is not checked here, so 5 and null pass, while arrays, scalars, a differently cased key or
// a nested action are refused.
TEST(ParseActionRequest, NeedsAnObjectWithAnAction) {
  struct Case {
    std::string text;
    std::string refusal;
  };
  const Case cases[] = {
      {R"({"action":"home"})", ""},
      {R"({"action":5})", ""},  // the dispatch's text() refuses the type
      {R"({"action":null,"x":1})", ""},
      {"[]", "Missing action"},
      {R"([{"action":"home"}])", "Missing action"},
      {"42", "Missing action"},
      {R"("action")", "Missing action"},
      {"null", "Missing action"},
      {R"({"Action":"home"})", "Missing action"},
      {R"({"data":{"action":"home"}})", "Missing action"},
      {"]", "Unbalanced JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_action_request(c.text);
      // Reaching here means nothing was thrown, which only a case expecting no refusal allows.
      EXPECT_EQ(c.refusal, "");
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
  try {
    // The numeric action that parsing let through is refused once text() reads it as a string.
    text(parse_action_request(R"({"action":5})"), "action");
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Missing or invalid action");
  }
}

// Beyond status, type, code and data, response() copies some payload members to the top level.
// Which ones depends on the type and status, and the cases below pin each rule down.
TEST(Response, EnvelopeAndLiftedMembers) {
  struct Case {
    std::string status;
    std::string type;
    json data;
    std::string expected;
  };
  // "line" is in the payload but is never lifted; only total, remainingTime and spentTime are.
  const json progress = {{"total", 10}, {"remainingTime", 5}, {"spentTime", 2}, {"line", 3}};
  // Lifting reads only object payloads, and each key is copied even when its value is null.
  // Command events lift "command" as "message", and an error then overwrites it with the payload's
  // own "message" if there is one. The serials answer lifts "ports" as "message", and the carve
  // cancel lifts the whole payload, even null or a string. Any other type lifts only an error's
  // "message", whatever its JSON type.
  const Case cases[] = {
      {"success", "DEVICE_CONTROL_HOME", nullptr,
       R"({"code":"C","data":null,"status":"success","type":"DEVICE_CONTROL_HOME"})"},
      {"error",
       "DEVICE_CONTROL_HOME",
       {{"message", "Machine cannot home in its current state"}},
       R"({"code":"C","data":{"message":"Machine cannot home in its current state"},"message":"Machine cannot home in its current state","status":"error","type":"DEVICE_CONTROL_HOME"})"},
      {"progress", "CARVE_PROGRESS", progress,
       R"({"code":"C","data":{"line":3,"remainingTime":5,"spentTime":2,"total":10},"remainingTime":5,"spentTime":2,"status":"progress","total":10,"type":"CARVE_PROGRESS"})"},
      {"progress",
       "CARVE_PROGRESS",
       {{"total", 10}},
       R"({"code":"C","data":{"total":10},"status":"progress","total":10,"type":"CARVE_PROGRESS"})"},
      {"progress", "CARVE_PROGRESS", json::array({1, 2}),
       R"({"code":"C","data":[1,2],"status":"progress","type":"CARVE_PROGRESS"})"},
      {"event",
       "DEVICE_STATUS_CHANGE",
       {{"isConnected", false}},
       R"({"code":"C","data":{"isConnected":false},"isConnected":false,"status":"event","type":"DEVICE_STATUS_CHANGE"})"},
      {"event",
       "DEVICE_STATUS_CHANGE",
       {{"isConnected", nullptr}},
       R"({"code":"C","data":{"isConnected":null},"isConnected":null,"status":"event","type":"DEVICE_STATUS_CHANGE"})"},
      {"event",
       "DEVICE_STATUS_CHANGE",
       {{"state", "Idle"}},
       R"({"code":"C","data":{"state":"Idle"},"status":"event","type":"DEVICE_STATUS_CHANGE"})"},
      {"event",
       "MACHINE_COMMAND_SENT",
       {{"command", "G0 X1"}},
       R"({"code":"C","data":{"command":"G0 X1"},"message":"G0 X1","status":"event","type":"MACHINE_COMMAND_SENT"})"},
      {"event",
       "MACHINE_COMMAND_COMPLETE",
       {{"command", "$H"}},
       R"({"code":"C","data":{"command":"$H"},"message":"$H","status":"event","type":"MACHINE_COMMAND_COMPLETE"})"},
      {"event",
       "MACHINE_COMMAND_ERROR",
       {{"command", "G5"}, {"message", "error:20"}},
       R"({"code":"C","data":{"command":"G5","message":"error:20"},"message":"G5","status":"event","type":"MACHINE_COMMAND_ERROR"})"},
      // An error replaces the command with the payload's message.
      {"error",
       "MACHINE_COMMAND_ERROR",
       {{"command", "G5"}, {"message", "error:20"}},
       R"({"code":"C","data":{"command":"G5","message":"error:20"},"message":"error:20","status":"error","type":"MACHINE_COMMAND_ERROR"})"},
      // An error without a payload message keeps what the type lifted.
      {"error",
       "MACHINE_COMMAND_ERROR",
       {{"command", "G5"}},
       R"({"code":"C","data":{"command":"G5"},"message":"G5","status":"error","type":"MACHINE_COMMAND_ERROR"})"},
      {"success",
       "DEVICE_CONTROL_SERIALS",
       {{"ports", {"/dev/ttyUSB0"}}},
       R"({"code":"C","data":{"ports":["/dev/ttyUSB0"]},"message":["/dev/ttyUSB0"],"status":"success","type":"DEVICE_CONTROL_SERIALS"})"},
      {"success",
       "DEVICE_CONTROL_CARVE_CANCEL",
       {{"taskId", "task-1"}},
       R"({"code":"C","data":{"taskId":"task-1"},"message":{"taskId":"task-1"},"status":"success","type":"DEVICE_CONTROL_CARVE_CANCEL"})"},
      {"success", "DEVICE_CONTROL_CARVE_CANCEL", nullptr,
       R"({"code":"C","data":null,"message":null,"status":"success","type":"DEVICE_CONTROL_CARVE_CANCEL"})"},
      {"success", "DEVICE_CONTROL_CARVE_CANCEL", "done",
       R"({"code":"C","data":"done","message":"done","status":"success","type":"DEVICE_CONTROL_CARVE_CANCEL"})"},
      {"error",
       "DEVICE_CONTROL_CARVE_CANCEL",
       {{"message", "No job"}},
       R"({"code":"C","data":{"message":"No job"},"message":"No job","status":"error","type":"DEVICE_CONTROL_CARVE_CANCEL"})"},
      // Other types lift nothing, whatever the payload holds.
      {"success",
       "OTHER",
       {{"message", "m"}, {"total", 1}, {"command", "c"}},
       R"({"code":"C","data":{"command":"c","message":"m","total":1},"status":"success","type":"OTHER"})"},
      {"error", "OTHER", "text", R"({"code":"C","data":"text","status":"error","type":"OTHER"})"},
      {"error",
       "OTHER",
       {{"message", 5}},
       R"({"code":"C","data":{"message":5},"message":5,"status":"error","type":"OTHER"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.status);
    // The whole envelope is compared as dumped text, so key order and number format matter;
    // nlohmann::json's default object keeps its keys sorted, which is why the expected strings are
    // alphabetical.
    EXPECT_EQ(response(c.status, c.type, "C", c.data).dump(), c.expected);
  }
  // Codes stay text.
  EXPECT_TRUE(response("success", "OTHER", "20000001", nullptr)["code"].is_string());
}

// Runs one read and returns its std::invalid_argument text, or "" when it returned normally.
std::string reader_refusal(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// text() accepts only JSON strings, the empty one included. A number, null, bool, array or missing
// member, or a request that is not an object, is refused with "Missing or invalid <name>".
TEST(RequestReaders, TextRefusals) {
  const json request = {{"s", "value"},       {"n", 5}, {"z", nullptr}, {"b", true},
                        {"a", json::array()}, {"e", ""}};
  EXPECT_EQ(text(request, "s"), "value");
  EXPECT_EQ(text(request, "e"), "");
  for (const char* name : {"n", "z", "b", "a", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reader_refusal([&] { text(request, name); }), "Missing or invalid " + std::string(name));
  }
  EXPECT_EQ(reader_refusal([] { text(json::array({"s"}), "s"); }), "Missing or invalid s");
  EXPECT_EQ(reader_refusal([] { text(json("s"), "s"); }), "Missing or invalid s");
}

// number(request, name, fallback, optional) returns a member's value as a double. An absent member
// gives the fallback if optional and "Missing <name>" if not; a present member that is not a JSON
// number, even the string "12", gives "Invalid <name>".
TEST(RequestReaders, NumberTable) {
  const json request = json::parse(
      R"({"i":-7,"u":18446744073709551615,"f":2.5,"s":"12","t":true,"z":null,"a":[1],"o":{}, "big":1e308})");
  struct Case {
    std::string name;
    double fallback;
    bool optional;
    double value;
    std::string refusal;
  };
  const Case cases[] = {
      {"i", 0, false, -7, ""},        {"u", 0, false, 18446744073709551615.0, ""},
      {"f", 9, true, 2.5, ""},        {"big", 0, false, 1e308, ""},
      {"missing", 9, true, 9, ""},    {"missing", 9, false, 0, "Missing missing"},
      {"s", 9, true, 0, "Invalid s"}, {"t", 9, true, 0, "Invalid t"},
      {"z", 9, true, 0, "Invalid z"}, {"a", 9, true, 0, "Invalid a"},
      {"o", 9, true, 0, "Invalid o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The -1 start shows whether the read assigned at all.
    double got = -1;
    EXPECT_EQ(reader_refusal([&] { got = number(request, c.name, c.fallback, c.optional); }), c.refusal);
    if (c.refusal.empty()) {
      // Exact equality holds because both sides convert the same literals to double; the uint64
      // maximum, for one, becomes 2^64 on both sides.
      EXPECT_EQ(got, c.value);
    }
  }
  // Not an object: as if absent.
  EXPECT_EQ(number(json::array(), "x", 4, true), 4);
  // A request that is not an object counts as lacking the member, so a required read reports
  // "Missing".
  EXPECT_EQ(reader_refusal([] { number(json(3), "x", 4, false); }), "Missing x");
  // A value built in code can hold what no parsed request can.
  EXPECT_EQ(reader_refusal([] { number(json{{"x", INFINITY}}, "x", 0, true); }), "Invalid x");
  // The parser refuses NaN and Infinity, but a json built in code can hold them, and number()
  // still refuses them as "Invalid".
  EXPECT_EQ(reader_refusal([] { number(json{{"x", NAN}}, "x", 0, true); }), "Invalid x");
}

// motion_number() also accepts decimal strings: it trims space, tab, CR and LF but not form feed,
// and allows one leading sign and exponents. Hex, inf and nan, overflowing exponents, commas,
// inner spaces and trailing letters are refused. The 64-byte limit is measured before trimming: 63
// zeros and a 7 make 64 and pass, but 62 spaces, "1" and two spaces make 65 and fail.
TEST(RequestReaders, MotionNumberTable) {
  struct Case {
    json value;
    double expected;
    bool valid;
  };
  const Case cases[] = {
      {" +12.5 ", 12.5, true},
      {"\t\r\n-3\n", -3, true},
      {"1e2", 100, true},
      {"1E-2", 0.01, true},
      {".5", 0.5, true},
      {"5.", 5, true},
      {"-0", 0, true},
      {"1.7976931348623157e308", 1.7976931348623157e308, true},
      {std::string(63, '0') + "7", 7, true},
      {7, 7, true},
      {-2.25, -2.25, true},
      {"+", 0, false},
      {"+-3", 0, false},
      {"++3", 0, false},
      {"--3", 0, false},
      {"-", 0, false},
      {"0x10", 0, false},
      {"1e999", 0, false},
      {"-1e999", 0, false},
      {"nan", 0, false},
      {"inf", 0, false},
      {"-infinity", 0, false},
      {"", 0, false},
      {"   ", 0, false},
      {std::string(65, '0'), 0, false},
      {std::string(62, ' ') + "1" + std::string(2, ' '), 0, false},  // 65 bytes before trimming
      {"1,5", 0, false},
      {"1 2", 0, false},
      {"12abc", 0, false},
      {"\f1", 0, false},
      {true, 0, false},
      {nullptr, 0, false},
      {json::array({1}), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const json request = {{"x", c.value}};
    double got = -1;
    // Optional with fallback 9 and the member present, so each outcome here comes from parsing the
    // value, never from the fallback.
    const std::string refusal = reader_refusal([&] { got = motion_number(request, "x", 9, true); });
    if (c.valid) {
      EXPECT_EQ(refusal, "");
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_EQ(refusal, "Invalid x");
    }
  }
  EXPECT_EQ(motion_number(json::object(), "x", 9, true), 9);
  EXPECT_EQ(reader_refusal([] { motion_number(json::object(), "feedRate", 9, false); }), "Missing feedRate");
}

// motion_float() narrows to float and refuses anything beyond plus or minus FLT_MAX
// (3.4028234663852886e38) rather than letting it become infinity; FLT_MAX itself passes exactly.
TEST(RequestReaders, NarrowingRefusals) {
  EXPECT_EQ(motion_float(3.4028234663852886e38), 3.4028234663852886e38f);
  EXPECT_EQ(motion_float(-3.4028234663852886e38), -3.4028234663852886e38f);
  EXPECT_EQ(motion_float(1.5), 1.5f);
  for (const double value : {3.5e38, -3.5e38, 3.4028236e38, 1e300}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(reader_refusal([&] { motion_float(value); }), "Motion value exceeds float range");
  }
  // motion_integer() accepts only whole values in the int32 range, and -0.0 becomes 0. Fractions,
  // values one past either end, NaN and infinity all share one refusal message.
  EXPECT_EQ(motion_integer(3.0), 3);
  EXPECT_EQ(motion_integer(-2147483648.0), INT32_MIN);
  EXPECT_EQ(motion_integer(2147483647.0), INT32_MAX);
  EXPECT_EQ(motion_integer(-0.0), 0);
  for (const double value : {3.5, -0.5, 2147483648.0, -2147483649.0, 1e300, double(NAN), double(INFINITY)}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(reader_refusal([&] { motion_integer(value); }), "Expected an integer machine control value");
  }
}

}  // namespace
}  // namespace plintera::driver::api
