// The request side and the answer side of the browser API: the guarded parse
// of a request text, the action table that gives every action the event type
// and the two 8-digit codes of its answers, the response envelope, and the
// typed readers of request members with their fixed refusal texts.
// No state except the action table, which is built once on first use and
// never changed afterwards: every function is safe to call from any thread.
// Refusals are std::invalid_argument with the texts given below; the caller
// answers them with the row's error code (or "OTHER" / "20010001" when no row
// is known yet) and the exception's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace plintera::driver::api {

inline constexpr std::size_t kRequestLimit = 262144;  // bytes of one request text
inline constexpr int kRequestDepth = 32;              // open brackets of one request

// A request text as one JSON value. Refused before anything is parsed:
// a text over 262,144 bytes ("JSON request exceeds 256 KiB"), more than 32
// open brackets outside strings ("JSON nesting exceeds 32 levels"), a closing
// bracket with none open ("Unbalanced JSON"). Then the text is parsed
// strictly (no comments, nothing but white space after the value); a syntax
// error is thrown as the JSON library's own exception and text.
nlohmann::json parse_request(std::string_view text);

// parse_request, and the value must be an object holding the member "action"
// (of any JSON type), else std::invalid_argument "Missing action". The frame
// routing calls this for every text frame of an authenticated session.
nlohmann::json parse_action_request(std::string_view text);

// One row of the action table. The texts are static.
struct ActionSpec {
  std::string_view type;          // event type of every answer of the action
  std::string_view success_code;  // 8 decimal digits
  std::string_view error_code;    // 8 decimal digits

  friend bool operator==(const ActionSpec&, const ActionSpec&) = default;
};

// The 42 rows, keyed by action name (exact, case-sensitive).
const std::map<std::string, ActionSpec, std::less<>>& actions();

// The row of `action`, or the default row {"OTHER", "20000001", "20010002"}
// for every name the table does not hold. Never fails.
ActionSpec spec(std::string_view action);

// The envelope {"code", "data", "status", "type"} with `data` moved in, and
// the members lifted out of an object payload for older clients:
//   "CARVE_PROGRESS": "total", "remainingTime", "spentTime";
//   "DEVICE_STATUS_CHANGE": "isConnected";
//   "MACHINE_COMMAND_SENT" / "_COMPLETE" / "_ERROR": "message" = "command";
//   "DEVICE_CONTROL_SERIALS": "message" = "ports";
//   "DEVICE_CONTROL_CARVE_CANCEL": "message" = the whole payload, any type;
//   status "error", last: "message" = payload "message".
// A member absent from the payload is not created.
nlohmann::json response(std::string_view status, std::string_view type, std::string_view code,
                        nlohmann::json data);

// The string member `name`; "Missing or invalid " + name when `request` is
// not an object, the member is absent or it is not a string (null included).
std::string text(const nlohmann::json& request, std::string_view name);

// The numeric member `name` as a double. Absent (or `request` not an object):
// `fallback` when `optional`, else "Missing " + name. Present but not a JSON
// number, or not finite: "Invalid " + name (null is never the fallback).
double number(const nlohmann::json& request, std::string_view name, double fallback, bool optional);

// As number(), but a string member is read as decimal text: at most 64
// bytes, blanks (space, tab, CR, LF) trimmed, one optional leading "+" (not
// before another sign), then wholly a finite decimal number in fixed or
// exponent notation, whatever the locale; otherwise "Invalid " + name.
double motion_number(const nlohmann::json& request, std::string_view name, double fallback, bool optional);

// `value` as a float; "Motion value exceeds float range" beyond the largest
// finite float (3.4028234663852886e38) either way.
float motion_float(double value);

// `value` as a 32-bit signed integer; "Expected an integer machine control
// value" when it has a fractional part or lies outside the 32-bit range.
std::int32_t motion_integer(double value);

}  // namespace plintera::driver::api
