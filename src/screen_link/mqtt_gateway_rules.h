// The fixed vocabulary and the small pure functions of the MQTT machine
// gateway: its action table, the actions it serves or refuses in MQTT mode,
// the manual-line and protocol-command rules, the jog rule, the reply
// envelope, the typed JSON field readers and the status frame. None of them
// throws for any input; all are thread-safe (the tables are built once).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace plintera::driver::mqtt_gateway {

using json = nlohmann::json;

// One row of the action table: the "type" of every reply about the action,
// the code of a success reply and the code of an error reply.
struct Spec {
  const char* type;
  const char* success;
  const char* error;
};

// The action's row (exact, case-sensitive), or the default row "OTHER".
Spec spec(const std::string& action);
// Actions the gateway serves itself in MQTT mode.
bool handled(const std::string& action);
// Actions the gateway refuses in MQTT mode.
bool unsupported(const std::string& action);

// Whether the text may travel as one manual G-code line: UTF-8 without
// control characters, 1 to 120 UTF-16 code units.
bool valid_line(const std::string& line);
// Whether the text may travel to the device as a protocol command.
bool allowed_protocol(const std::string& command);

// The jog command payload of a request, or nothing when the jog rule refuses.
std::optional<json> jog_payload(const json& request);

// The reply envelope {"status","type","code","data"}.
json response(const char* status, const std::string& type, const std::string& code, json data);

// A version 4 UUID text from the process-wide generator.
std::string uuid();
// The longest prefix (at most 64 bytes) of ASCII letters, digits, "$", "-"
// and "_"; "-" when that is empty. Safe for any log line.
std::string log_identifier(const std::string& text);
std::string trim(std::string text);
std::string lower(std::string text);

// Typed readers of JSON members; see each for its fallback.
const json& field(const json& object, const char* name);
// A non-negative count, or -1.
std::int64_t nonnegative_long(const json& object, const char* name);
double number(const json& value, double fallback);
std::int32_t integer(const json& value, std::int32_t fallback);
std::string text(const json& object, const char* name, std::string fallback);
// true, false or null from "toolChanging", "TC" or "tc".
json tool_changing(const json& status);
// {"X","Y","Z"} of an {"x","y","z"} object, or null.
json coords(const json& value);
// The acknowledgement's "ok" as a boolean.
bool ack_ok(const json& value);

// A device payload as JSON, or a discarded value when it is not exactly one
// JSON text within the packet size cap and 64 levels of nesting.
json parse_device_payload(std::string_view payload);

// The "DEVICE_STATUS_CHANGE" frame of a device status message.
json status_frame(const std::string& device_id, const json& status, bool transport_online);

}  // namespace plintera::driver::mqtt_gateway
