/*
 * Holds the rules applied between requests and device MQTT messages. Action lookups give each
 * action its event type and codes and sort actions into handled or unsupported. Checks decide
 * which command lines and protocol commands may pass to a device. Other code builds jog payloads,
 * reply envelopes and status frames. Lenient readers pull strings, numbers and flags out of
 * loosely typed JSON, and on a wrong type they fall back to a given default, null or -1 instead of
 * throwing. uuid shares one generator behind a mutex; everything else reads only its arguments and
 * static tables.
 */
#include "screen_link/mqtt_gateway_rules.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "screen_link/mqtt_packets.h"
#include "service/json_screen.h"

namespace plintera::driver::mqtt_gateway {
namespace {

// Device payloads nest no deeper than this; deeper ones are not parsed, so
// nothing later copies or serialises them recursively.
constexpr int kMaxPayloadDepth = 64;
// Longest line valid_line accepts, counted in UTF-16 code units.
constexpr std::size_t kMaxLineUnits = 120;
// The int32 bounds, both exact as doubles, for the range test in integer.
constexpr double kMinInt32 = -2147483648.0;
constexpr double kMaxInt32 = 2147483647.0;
constexpr double kMaxInt64 = 9223372036854775807.0;

// Shared null that field returns for missing members, so field can always hand back a reference.
const json& null_value() {
  static const json value;
  return value;
}

// Bytes log_identifier keeps: ASCII letters, digits, '$', '-' and '_'.
bool identifier_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '-' ||
         c == '_';
}

}  // namespace

Spec spec(const std::string& action) {
  static const std::map<std::string, Spec, std::less<>> specs = {
      {"registerUserInfo", {"DEVICE_REGISTER_USER_INFO", "21000001", "20030001"}},
      {"changeConnectionType", {"DEVICE_CHANGE_CONNECTION_TYPE", "21000002", "21010004"}},
      {"selectDevice", {"DEVICE_CONNECT", "21000005", "21030001"}},
      {"connect", {"DEVICE_CONNECT", "21000005", "21030001"}},
      {"disconnect", {"DEVICE_STATUS_CHANGE", "22050002", "21030003"}},
      {"jog", {"DEVICE_CONTROL_JOG", "21100001", "21130001"}},
      {"home", {"DEVICE_CONTROL_HOME", "21100003", "21130003"}},
      {"unlock", {"DEVICE_CONTROL_UNLOCK", "21100004", "21130004"}},
      {"softReset", {"DEVICE_CONTROL_SOFT_RESET", "21100005", "21130005"}},
      {"resetXY", {"DEVICE_CONTROL_RESET_XY", "21100008", "21130008"}},
      {"resetZ", {"DEVICE_CONTROL_RESET_Z", "21100009", "21130009"}},
      {"manualCommand", {"MACHINE_COMMAND_SENT", "22000001", "20030001"}},
      {"mqttProtocolCommand", {"MACHINE_COMMAND_SENT", "22000001", "20030001"}},
      {"carve", {"DEVICE_CONTROL_CARVE", "23300001", "23330002"}},
      {"pause", {"DEVICE_CONTROL_CARVE_PAUSE", "23300002", "23330003"}},
      {"resume", {"DEVICE_CONTROL_CARVE_RESUME", "23300003", "23330004"}},
      {"cancel", {"DEVICE_CONTROL_CARVE_CANCEL", "23300005", "23330006"}},
      {"jogToPosition", {"DEVICE_CONTROL_JOG_TO_POSITION", "21100002", "21020001"}},
      {"hold", {"DEVICE_CONTROL_HOLD", "21100006", "21130006"}},
      {"recover", {"DEVICE_CONTROL_RECOVER", "21100007", "21130007"}},
      {"spindle", {"DEVICE_CONTROL_SPINDLE", "21200006", "21020001"}},
      {"unSpindle", {"DEVICE_CONTROL_UN_SPINDLE", "21200007", "21020001"}},
      {"adjustedTool", {"DEVICE_CONTROL_ADJUSTED_TOOL", "21200001", "21020001"}},
      {"frame", {"DEVICE_CONTROL_CARVE_FRAME", "23300004", "23330005"}},
      {"setLaserMode", {"DEVICE_CONTROL_SET_LASER_MODE", "21200008", "21230008"}},
      {"autoToolSetting", {"AUTO_TOOL_SETTING", "23400001", "23430001"}},
      {"probeTest", {"PROBE_TEST", "21200001", "21230001"}},
      {"saveCheckpoint", {"DEVICE_CONTROL_SAVE_CHECKPOINT", "23300001", "23330007"}},
      {"recoverCheckpoint", {"DEVICE_CONTROL_RECOVER_CHECKPOINT", "23300001", "23330007"}},
      {"restoreCheckpointCoordinates",
       {"DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES", "23300001", "23330007"}},
  };
  // Heterogeneous lookup. Any action without a row, such as alignPlanarTool, gets the OTHER row.
  const auto row = specs.find(action);
  if (row == specs.end()) return Spec{"OTHER", "20000001", "20010002"};
  return row->second;
}

bool handled(const std::string& action) {
  // Actions the gateway carries out. registerUserInfo, changeConnectionType and selectDevice have
  // spec rows but belong to neither this set nor the unsupported one.
  static const std::set<std::string, std::less<>> actions = {
      "connect",       "disconnect",          "jog",   "home",  "unlock", "softReset", "resetXY", "resetZ",
      "manualCommand", "mqttProtocolCommand", "carve", "pause", "resume", "cancel"};
  return actions.contains(action);
}

bool unsupported(const std::string& action) {
  static const std::set<std::string, std::less<>> actions = {"jogToPosition",
                                                             "hold",
                                                             "recover",
                                                             "spindle",
                                                             "unSpindle",
                                                             "adjustedTool",
                                                             "frame",
                                                             "setLaserMode",
                                                             "autoToolSetting",
                                                             "probeTest",
                                                             "alignPlanarTool",
                                                             "toolOperation",
                                                             "deployProbe",
                                                             "autoLevel",
                                                             "saveCheckpoint",
                                                             "recoverCheckpoint",
                                                             "restoreCheckpointCoordinates"};
  return actions.contains(action);
}

// Walks the line one UTF-8 sequence at a time and decodes each code point. Printable ASCII and
// well-formed sequences led by C2 to F4 pass. Any other byte ends the check: controls, DEL, a
// stray continuation byte, or the leads C0, C1 and F5 to FF.
bool valid_line(const std::string& line) {
  if (line.empty()) return false;
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto lead = static_cast<unsigned char>(line[i]);
    std::size_t follow = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      code = lead & 0x07u;
    } else {
      if (lead < 0x20 || lead >= 0x7F) return false;
      code = lead;
    }
    if (follow > 0) {
      // All follow bytes must lie inside the string, so a sequence cut short at the end fails.
      if (line.size() - i - 1 < follow) return false;
      for (std::size_t k = 1; k <= follow; ++k) {
        const auto next = static_cast<unsigned char>(line[i + k]);
        if ((next & 0xC0u) != 0x80u) return false;
        code = (code << 6) | (next & 0x3Fu);
      }
      // Decoded C0 and C1 control characters are refused even when written as multi-byte
      // sequences.
      if (code <= 0x1F || (code >= 0x7F && code <= 0x9F)) return false;
    }
    // Units follow UTF-16. "é" (C3 A9) decodes to 0xE9 and counts 1. F0 9F 98 80 decodes to
    // 0x1F600, which is above 0xFFFF, so it counts 2.
    units += code > 0xFFFF ? 2 : 1;
    if (units > kMaxLineUnits) return false;
    i += follow + 1;
  }
  return true;
}

bool allowed_protocol(const std::string& command) {
  static const std::set<std::string, std::less<>> literals = {
      "$LED_ON",        "$LED_OFF",       "$KNIFE_INFO",     "$KNIFE_STATUS",  "$KNIFE_ABORT",
      "$KNIFE_RELEASE", "$KNIFE_DOOR_ON", "$KNIFE_DOOR_OFF", "$INSPECT_START", "$INSPECT_SKIP",
      "$SOUND_VOLUME",  "$SOUND_ADD",     "$SOUND_RED",      "$41=0",          "$41=1"};
  static constexpr std::array<std::string_view, 8> prefixes = {
      "$KNIFE_CAL=", "$KNIFE_REPL=",  "$KNIFE_SET=",  "$KNIFE_NEW=",
      "$KNIFE_GET=", "$KNIFE_COVER=", "$KNIFE_TAKE=", "$SOUND_SET="};
  // Exact literals or listed prefixes only, after the line check. "$KNIFE_SET=3" passes by prefix,
  // while "$41=2" and "$LED_ON " with a trailing space are refused.
  if (!valid_line(command)) return false;
  if (literals.contains(command)) return true;
  for (const std::string_view prefix : prefixes) {
    if (command.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<json> jog_payload(const json& request) {
  // Sizes are compared by exact double equality, so "5" and 5.0 match but 5.0001 does not. 0.5 is
  // not listed, though -0.5 is.
  static constexpr std::array<double, 12> jog_sizes = {0.1, 1, 5, 10, 50, -0.1, -0.5, -1, -2, -5, -10, -50};
  const std::string direction = text(request, "direction", "");
  if (direction != "X" && direction != "Y" && direction != "Z") return std::nullopt;
  const json& size_value = field(request, "size");
  // number reads a boolean as 1 or 0, so a boolean is refused first; the feed rate gets the same
  // test.
  if (size_value.is_boolean()) return std::nullopt;
  const double size = number(size_value, std::numeric_limits<double>::quiet_NaN());
  if (!std::isfinite(size)) return std::nullopt;
  bool listed = false;
  for (const double allowed : jog_sizes) listed = listed || size == allowed;
  if (!listed) return std::nullopt;
  const json& feed_value = field(request, "feedRate");
  if (feed_value.is_boolean()) return std::nullopt;
  // integer truncates, so "1500.7" gives 1500 and 0.5 gives 0, which is then refused.
  const std::int32_t feed = integer(feed_value, 0);
  if (feed <= 0) return std::nullopt;
  json payload = json::object();
  payload["cmd"] = "jog";
  payload["axis"] = lower(direction);
  payload["dist"] = size;
  payload["feed"] = feed;
  return payload;
}

json response(const char* status, const std::string& type, const std::string& code, json data) {
  json reply = json::object();
  reply["status"] = status;
  reply["type"] = type;
  reply["code"] = code;
  reply["data"] = std::move(data);
  return reply;
}

std::string uuid() {
  static std::mutex mutex;
  // One generator per process, seeded once. The mutex keeps concurrent callers from drawing from
  // it at the same time.
  static std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  {
    const std::lock_guard lock(mutex);
    x = generator();
    y = generator();
  }
  std::array<unsigned char, 16> bytes{};
  // Bytes come from x and y, least significant byte first.
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(x >> (8 * i));
    bytes[8 + i] = static_cast<unsigned char>(y >> (8 * i));
  }
  // These two lines set version 4 in the high nibble of byte 6 and variant bits 10 at the top of
  // byte 8, the RFC 4122 random layout.
  bytes[6] = static_cast<unsigned char>(((x >> 48) & 0x0Fu) | 0x40u);
  bytes[8] = static_cast<unsigned char>((y & 0x3Fu) | 0x80u);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string log_identifier(const std::string& text) {
  std::size_t length = 0;
  // Keeps the leading run of identifier bytes, at most 64, and stops at the first other byte.
  // "dev-1 x" gives "dev-1", and an empty or leading-blank text gives "-".
  while (length < text.size() && length < 64 && identifier_byte(static_cast<unsigned char>(text[length]))) {
    ++length;
  }
  return length == 0 ? std::string("-") : text.substr(0, length);
}

std::string trim(std::string text) {
  constexpr const char* kBlanks = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kBlanks);
  // A text made only of blanks becomes empty.
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string lower(std::string text) {
  for (char& c : text) {
    // Only ASCII letters change; the bytes of multi-byte UTF-8 pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

const json& field(const json& object, const char* name) {
  // A non-object or a missing member both yield the shared null, so chained lookups never throw.
  if (!object.is_object()) return null_value();
  const auto member = object.find(name);
  return member == object.end() ? null_value() : *member;
}

// Returns -1 for anything absent, negative, out of range or not a JSON number, strings and
// booleans included. Floats are truncated, so 3.9 gives 3.
std::int64_t nonnegative_long(const json& object, const char* name) {
  const json& value = field(object, name);
  // Unsigned values above the int64 maximum cannot be returned and so yield -1.
  if (value.is_number_unsigned()) {
    const auto count = value.get<std::uint64_t>();
    return count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(count)
               : -1;
  }
  if (value.is_number_integer()) {
    const auto count = value.get<std::int64_t>();
    return count >= 0 ? count : -1;
  }
  if (value.is_number_float()) {
    const double count = value.get<double>();
    // 2^63 itself is the first double above the largest 64-bit value.
    if (std::isfinite(count) && count >= 0 && count < kMaxInt64) return static_cast<std::int64_t>(count);
  }
  return -1;
}

double number(const json& value, double fallback) {
  if (value.is_string()) {
    // Strings must parse whole after trimming: " 2.5 " gives 2.5, while "2.5kg", "" and any ERANGE
    // result give the fallback. strtod also accepts forms such as "nan" and "inf", so callers that
    // need a finite value test for one, as jog_payload and integer do.
    const std::string digits = trim(value.get<std::string>());
    if (digits.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(digits.c_str(), &end);
    if (errno == ERANGE || end != digits.c_str() + digits.size()) return fallback;
    return parsed;
  }
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  return fallback;
}

std::int32_t integer(const json& value, std::int32_t fallback) {
  const double read = number(value, static_cast<double>(fallback));
  // Non-finite or out-of-range values give the fallback; values in range truncate toward zero, so
  // -2.7 gives -2.
  if (!std::isfinite(read) || read < kMinInt32 || read > kMaxInt32) return fallback;
  return static_cast<std::int32_t>(std::trunc(read));
}

std::string text(const json& object, const char* name, std::string fallback) {
  const json& value = field(object, name);
  if (value.is_string()) return value.get<std::string>();
  // Numbers and booleans come back as their JSON text, 5 as "5" and true as "true". Objects,
  // arrays and null give the fallback.
  if (value.is_boolean() || value.is_number()) return value.dump();
  return fallback;
}

json tool_changing(const json& status) {
  // The first non-null of toolChanging, TC and tc decides. Integers 1 and 0 and the strings "1",
  // "0", "true" and "false" (trimmed, any case) map to booleans. Anything else gives null,
  // including 2 and every float.
  const json* value = &field(status, "toolChanging");
  if (value->is_null()) value = &field(status, "TC");
  if (value->is_null()) value = &field(status, "tc");
  if (value->is_boolean()) return *value;
  if (value->is_number_unsigned() || value->is_number_integer()) {
    const auto flag = value->get<std::int64_t>();
    if (flag == 1) return true;
    if (flag == 0) return false;
    return nullptr;
  }
  if (value->is_string()) {
    const std::string flag = lower(trim(value->get<std::string>()));
    if (flag == "1" || flag == "true") return true;
    if (flag == "0" || flag == "false") return false;
  }
  return nullptr;
}

json coords(const json& value) {
  if (!value.is_object()) return nullptr;
  json result = json::object();
  static constexpr std::array<std::pair<const char*, const char*>, 3> axes = {
      {{"x", "X"}, {"y", "Y"}, {"z", "Z"}}};
  // Only lowercase x, y and z are read and renamed to X, Y and Z. Values go through number with 0
  // as the fallback, so {"x":"1.5","y":true,"z":"a"} gives {"X":1.5,"Y":1,"Z":0}.
  for (const auto& [from, to] : axes) {
    if (value.contains(from)) result[to] = number(value[from], 0.0);
  }
  // With no axis present the result is null, and status_frame then leaves out the position key.
  if (result.empty()) return nullptr;
  return result;
}

// Floats, null, objects and strings other than "true" (trimmed, case-sensitive) count as not
// acknowledged, so 1 is true but 1.0 is false.
bool ack_ok(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_string()) return trim(value.get<std::string>()) == "true";
  return false;
}

json parse_device_payload(std::string_view payload) {
  const json discarded(json::value_t::discarded);
  // Every refusal returns the discarded value, the same value json::parse gives with exceptions
  // off on a syntax error, so callers test one marker for all rejections.
  if (payload.size() > mqtt::kMaxPacketBody) return discarded;
  // The parser would take a NUL byte for the end of the text; JSON holds no
  // raw NUL, so a payload with one is not one JSON text.
  if (payload.find('\0') != std::string_view::npos) return discarded;
  // The bracket screen runs before the parser, so a deeply nested or unbalanced text is refused
  // without recursing into it.
  const JsonScreen screen = screen_json_brackets(payload, kMaxPayloadDepth);
  if (screen == JsonScreen::too_deep || screen == JsonScreen::unbalanced) return discarded;
  return json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
}

json status_frame(const std::string& device_id, const json& status, bool transport_online) {
  static constexpr std::array<const char*, 13> copied = {
      "progress", "etaSec",     "jobState",  "jobId",  "jobMessage", "download", "awaitingConfirm",
      "msg",      "alarm_code", "streaming", "bootId", "statusSeq",  "ts"};
  json data = json::object();
  data["deviceId"] = device_id;
  // The device state is uppercased in ASCII and becomes "UNKNOWN" when absent or not a string,
  // number or boolean.
  std::string state = text(status, "state", "UNKNOWN");
  for (char& c : state) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  data["status"] = state;
  json position = json::object();
  if (json work = coords(field(status, "pos")); !work.is_null()) position["workPosition"] = std::move(work);
  if (json machine = coords(field(status, "mpos")); !machine.is_null()) {
    position["machinePosition"] = std::move(machine);
  }
  // positionData is always present, even as an empty object when neither pos nor mpos holds an
  // axis.
  data["positionData"] = std::move(position);
  data["eventType"] = nullptr;
  data["triggerPin"] = nullptr;
  data["toolChanging"] = tool_changing(status);
  data["transportOnline"] = transport_online;
  const json& grbl = field(status, "grbl_online");
  // grblOnline is sent only as a boolean and only while the transport is online; otherwise it is
  // null.
  data["grblOnline"] = transport_online && grbl.is_boolean() ? grbl : json(nullptr);
  // Listed fields are copied unchanged, and only when present and not null, so the frame leaves
  // them out instead of sending nulls.
  for (const char* name : copied) {
    const json& value = field(status, name);
    if (!value.is_null()) data[name] = value;
  }
  return response("event", "DEVICE_STATUS_CHANGE", "22050003", std::move(data));
}

}  // namespace plintera::driver::mqtt_gateway
