/*
 * Turns an injected EnvironmentLookup into diagnostics settings: process_environment wraps getenv,
 * and the two readers interpret DRIVER_SERIAL_DIAGNOSTICS and DRIVER_LOG_DIR from whatever lookup
 * they receive.
 */
#include "diagnostics/diagnostics_environment.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/process.h"

namespace plintera::driver::serial_flight {

EnvironmentLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // A variable that is set but empty comes back as an empty string, not as nothing.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

DiagnosticsMode diagnostics_mode(const EnvironmentLookup& lookup) {
  const auto value = lookup("DRIVER_SERIAL_DIAGNOSTICS");
  DiagnosticsMode mode;
  if (value && (*value == "false" || *value == "faults")) mode.recorder = false;
  if (value && *value == "faults") mode.faults = true;
  return mode;
}

std::filesystem::path diagnostics_log_folder(const EnvironmentLookup& lookup) {
  const auto value = lookup("DRIVER_LOG_DIR");
  if (value && !value->empty()) return std::filesystem::path(*value);
  // Catching std::runtime_error also catches filesystem_error; a failure of current_path below
  // throws out of this function.
  try {
    return platform::executable_folder() / "logs";
  } catch (const std::runtime_error&) {
    return std::filesystem::current_path() / "logs";
  }
}

}  // namespace plintera::driver::serial_flight
