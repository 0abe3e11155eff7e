// The job info header: the one G-code comment line "; JOB:" + compact JSON
// that every file saved from a toolpath generation begins with, and the
// lenient JSON field readers it shares with the laser summary. Pure
// functions: no state, no I/O, safe from any thread, never throw on content.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace plintera::driver {

// The header line for one saved file (no line end): "; JOB:" followed by the
// compact JSON object with "mode" ("cnc" when the tool configuration gives a
// first or second tool diameter above 0, else "laser"), the job's "x" and "y"
// from its last "; Bounds: minX minY maxX maxY" comment (0.0 without usable
// bounds), "material" when given, then for "cnc" the cutting depth "z", the
// "tool", "spindle_speed", "feed_rate", "z_feed_rate" and "depth_per_pass",
// and for "laser" the members of `laser` when it is an object (else
// "parameter_mode" "unknown"). `tool` is 2 for a finishing file, else 1.
std::string build_job_info_header(std::string_view gcode, const nlohmann::json& config, int tool,
                                  const nlohmann::json& laser);

namespace job_info {

// Removes space, tab, CR, LF, form feed and vertical tab from both ends.
std::string_view trim(std::string_view text);

// The member `key` of an object, or a shared null when `value` is not an
// object or has no such member.
const nlohmann::json& field(const nlohmann::json& value, std::string_view key);

// A JSON number as a double; a string that, trimmed, reads wholly as a
// floating-point number (decimal or "0x" hexadecimal, locale-independent;
// out of range counts as unusable); anything else, and any result that is
// not finite, gives `fallback`.
double number(const nlohmann::json& value, double fallback);

// field(value, key) as text: a string unchanged, a boolean or number as its
// compact JSON text, anything else the empty text.
std::string text(const nlohmann::json& value, std::string_view key);

}  // namespace job_info
}  // namespace plintera::driver
