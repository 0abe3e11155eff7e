// The properties file format of the MQTT settings: logical lines with
// backslash continuation, "#" and "!" comments, key and value separated by
// the first unescaped blank, tab, ":" or "=", and backslash escapes. Keys and
// values are byte strings; no character set is assumed.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace plintera::driver {

using MqttProperties = std::map<std::string, std::string>;

// Reads the whole file; a later line with the same key replaces the earlier
// value. Throws std::runtime_error "Cannot open MQTT properties file" and
// "MQTT properties file exceeds limit" (lines adding up to more than
// 1,048,576 bytes).
MqttProperties read_mqtt_properties(const std::filesystem::path& file);

// The same rules over text already in memory (no size limit).
MqttProperties parse_mqtt_properties(const std::string& text);

// "\t", "\n", "\r", "\f" decode to their control bytes, a backslash before any
// other character gives that character, a final lone backslash stays.
std::string unescape_property(const std::string& text);

}  // namespace plintera::driver
