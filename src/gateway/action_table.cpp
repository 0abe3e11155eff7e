/*
 * Turns browser request texts into JSON values under size and depth guards, maps action names to
 * the event type and codes of their answers, builds response envelopes, and reads typed request
 * members with fixed refusal texts. parse_action_request builds on parse_request. motion_number
 * hands any non-string member to number. motion_float and motion_integer narrow the doubles these
 * readers return. The only state is the action table, a function-local static built on the first
 * call.
 */
#include "gateway/action_table.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "service/json_screen.h"

namespace plintera::driver::api {

namespace {

using nlohmann::json;

// The row that spec returns for any action name the table lacks.
constexpr ActionSpec kDefaultRow{"OTHER", "20000001", "20010002"};
// The largest finite float; motion_float compares against it in both signs so that the cast only
// sees values inside float range.
constexpr double kLargestFloat = 3.4028234663852886e38;
// The cap on motion text, checked before trimming, so surrounding blanks count toward the 64
// bytes.
constexpr std::size_t kMotionTextLimit = 64;

// Builds refusal texts such as "Invalid x" or "Missing x" from a fixed prefix and the member name.
std::string with_name(const char* prefix, std::string_view name) {
  std::string out(prefix);
  out.append(name);
  return out;
}

// The member `name` of an object request, or nullptr when the request is not
// an object or has no such member.
const json* member(const json& request, std::string_view name) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(name);
  return it == request.end() ? nullptr : &*it;
}

// Strings, null, booleans, arrays and objects all fail the number test and give the same "Invalid"
// text as a non-finite value.
double finite_number(const json& value, std::string_view name) {
  if (!value.is_number()) throw std::invalid_argument(with_name("Invalid ", name));
  const double result = value.get<double>();
  if (!std::isfinite(result)) throw std::invalid_argument(with_name("Invalid ", name));
  return result;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Example: "  +1.5e2\n" trims to "+1.5e2", loses its "+", and from_chars reads it as 150. "1.5x"
// fails because result.ptr stops before the "x". from_chars ignores the locale, so "," is never a
// decimal mark.
double decimal_text(std::string_view text, std::string_view name) {
  const auto invalid = [&] { return std::invalid_argument(with_name("Invalid ", name)); };
  if (text.size() > kMotionTextLimit) throw invalid();
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (text.empty()) throw invalid();
  if (text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes no "+", and "+-3" or "++3" is no number.
    if (text.empty() || text.front() == '+' || text.front() == '-') throw invalid();
  }
  double value = 0;
  const auto result =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars reads "inf" and "nan" too; neither is a finite number.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(value)) {
    throw invalid();
  }
  return value;
}

}  // namespace

// The cheap screens run before the parser, so a long or deeply nested text is refused without
// being parsed. A text still open at its end passes the screen and gets the parser's own syntax
// error.
json parse_request(std::string_view text) {
  if (text.size() > kRequestLimit) throw std::invalid_argument("JSON request exceeds 256 KiB");
  switch (screen_json_brackets(text, kRequestDepth)) {
    case JsonScreen::too_deep:
      throw std::invalid_argument("JSON nesting exceeds 32 levels");
    case JsonScreen::unbalanced:
      throw std::invalid_argument("Unbalanced JSON");
    case JsonScreen::ok:
    case JsonScreen::open_at_end:
      break;
  }
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
  // The parser takes a NUL byte after the value for the end of the text (one
  // inside a string or before the value is its own syntax error). JSON holds
  // no raw NUL, so what follows one is trailing content like any other.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // Uses id 101 and the byte position counted from one, the same form as the library's own
    // syntax errors, so callers see one kind of error for every malformed text.
    throw json::parse_error::create(
        101, nul + 1, "syntax error while parsing value - unexpected NUL byte; expected end of input",
        nullptr);
  }
  return value;
}

// Only the presence of "action" is checked here, not its type.
json parse_action_request(std::string_view text) {
  json request = parse_request(text);
  if (!request.is_object() || !request.contains("action")) throw std::invalid_argument("Missing action");
  return request;
}

// Function-local static initialisation happens once, even with concurrent first calls. std::less<>
// lets find take a string_view without building a std::string. Several names share one row, such
// as jog and jogXYZ, or the override actions and realtimeCommand.
const std::map<std::string, ActionSpec, std::less<>>& actions() {
  static const std::map<std::string, ActionSpec, std::less<>> table{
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
  return table;
}

// Returns the row by value; its views point at string literals, so copies stay valid for the whole
// run.
ActionSpec spec(std::string_view action) {
  const auto& table = actions();
  const auto it = table.find(action);
  return it == table.end() ? kDefaultRow : it->second;
}

// data is moved into the envelope first, and payload refers to that stored member, so lift reads
// what the client will receive.
json response(std::string_view status, std::string_view type, std::string_view code, json data) {
  json envelope = json::object();
  envelope["status"] = status;
  envelope["type"] = type;
  envelope["code"] = code;
  envelope["data"] = std::move(data);
  const json& payload = envelope["data"];

  // Copies a member only when the payload is an object that has it. Example: "CARVE_PROGRESS" with
  // {"total":10} gains top-level "total":10; a payload without "spentTime" gains no "spentTime".
  const auto lift = [&](const char* from, const char* to) {
    if (!payload.is_object()) return;
    const auto it = payload.find(from);
    if (it != payload.end()) envelope[to] = *it;
  };
  if (type == "CARVE_PROGRESS") {
    lift("total", "total");
    lift("remainingTime", "remainingTime");
    lift("spentTime", "spentTime");
  } else if (type == "DEVICE_STATUS_CHANGE") {
    lift("isConnected", "isConnected");
  } else if (type == "MACHINE_COMMAND_SENT" || type == "MACHINE_COMMAND_COMPLETE" ||
             type == "MACHINE_COMMAND_ERROR") {
    lift("command", "message");
  } else if (type == "DEVICE_CONTROL_SERIALS") {
    lift("ports", "message");
  } else if (type == "DEVICE_CONTROL_CARVE_CANCEL") {
    // The whole payload is copied whatever its type, including a string or null.
    envelope["message"] = payload;
  }
  // This runs last, so on an error an object payload's "message" replaces any "message" lifted
  // above. For example, "command" under MACHINE_COMMAND_ERROR is replaced.
  if (status == "error") lift("message", "message");
  return envelope;
}

std::string text(const json& request, std::string_view name) {
  const json* value = member(request, name);
  if (value == nullptr || !value->is_string())
    throw std::invalid_argument(with_name("Missing or invalid ", name));
  return value->get<std::string>();
}

// A member present as null is not absent, so it never takes the fallback and finite_number refuses
// it as "Invalid".
double number(const json& request, std::string_view name, double fallback, bool optional) {
  const json* value = member(request, name);
  if (value == nullptr) {
    if (optional) return fallback;
    throw std::invalid_argument(with_name("Missing ", name));
  }
  return finite_number(*value, name);
}

double motion_number(const json& request, std::string_view name, double fallback, bool optional) {
  const json* value = member(request, name);
  // Only a string takes the decimal-text path. Absent, numeric and other members go through number
  // with its own refusals.
  if (value != nullptr && value->is_string()) return decimal_text(value->get_ref<const std::string&>(), name);
  return number(request, name, fallback, optional);
}

float motion_float(double value) {
  // Example: 1e39 and -1e39 are refused, while 3.4e38 passes and converts.
  if (value < -kLargestFloat || value > kLargestFloat) {
    throw std::invalid_argument("Motion value exceeds float range");
  }
  return static_cast<float>(value);
}

std::int32_t motion_integer(double value) {
  // The negated range test also refuses NaN, since every comparison with NaN is false. The trunc
  // test refuses 2.5. Example: -2147483648.0 and 2147483647.0 pass, and 2147483648.0 is refused.
  if (!(value >= -2147483648.0 && value <= 2147483647.0) || std::trunc(value) != value) {
    throw std::invalid_argument("Expected an integer machine control value");
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace plintera::driver::api
