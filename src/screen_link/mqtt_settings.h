// The configuration of the MQTT link to a machine's screen controller, read
// once at start-up and only read afterwards (by the transport thread and the
// service loop), so it needs no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace plintera::driver {

struct MqttSettings {
  bool enabled = true;    // when false the transport never starts its thread
  std::string broker;     // broker URI (tcp://, ssl://, ws://, wss://)
  std::string username;   // sent in CONNECT; never logged
  std::string password;   // sent in CONNECT; never logged
  std::string client_id;  // sent in CONNECT
  std::string device_id = "cnc-demo-01";
  std::string topic = "cnc/broadcast/msg";
  bool insecure_tls = false;  // skip the broker certificate check (only on explicit request)
  // Both time-outs are read within +-9,223,372,036,854 ms, the longest span
  // the steady clock holds.
  std::int64_t command_timeout_ms = 10000;   // zero or less: never expires
  std::int64_t status_timeout_ms = 5000;     // zero or less: no age limit
  std::vector<std::string> allowed_devices;  // empty: any well-formed identifier
  bool subscribe_telemetry = true;
  bool subscribe_log = true;
  bool manual_command_enabled = false;

  // The settings in force: each DRIVER_MQTT_* key from the environment (a set
  // variable wins even when empty), else the properties file `path` (when
  // empty: DRIVER_RELAY_CONFIG when set and not empty, else no file), else the
  // defaults file "driver-relay.defaults.properties" beside the executable
  // (when present), else the built-in defaults. Throws std::runtime_error
  // "Cannot open MQTT properties file", "MQTT properties file exceeds limit",
  // "MQTT secure random generation failed". Prints one warning on standard
  // error when certificate verification is turned off.
  static MqttSettings load(const std::filesystem::path& path);

  // The same with the defaults file named by the caller (empty: none).
  static MqttSettings load(const std::filesystem::path& path, const std::filesystem::path& defaults_file);

  // Why `broker` can never be connected to: the broker URI's refusal (such
  // as "MQTT broker URI requires a scheme"), which never repeats the URI and
  // so none of its credentials; empty for a URI the transport can use.
  std::string broker_refusal() const;

  // Whether a device identifier may be addressed: trimmed, not empty, only
  // A-Z a-z 0-9 _ -, and listed in `allowed_devices` unless that is empty.
  bool device_allowed(const std::string& device_id) const;
};

// The properties file the service host hands to `load`: DRIVER_RELAY_CONFIG
// when set and not empty; else "driver-relay.local.properties" beside the
// executable when an entry of that name exists there; else an empty path.
std::filesystem::path mqtt_properties_path();

// The trimmed text as a base-10 signed 64-bit integer, or `fallback` when it
// is not exactly one such number.
std::int64_t parse_timeout(const std::string& text, std::int64_t fallback);

}  // namespace plintera::driver
