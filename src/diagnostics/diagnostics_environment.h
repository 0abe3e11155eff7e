// How a run chooses its diagnostics from the environment. The lookup is
// injected so tests never change the process environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace plintera::driver::serial_flight {

// Returns the value of a variable, or nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the process environment.
EnvironmentLookup process_environment();

// From DRIVER_SERIAL_DIAGNOSTICS, compared exactly: "false" turns the
// recorder off; "faults" turns it off and the fault-only capture on; any
// other value, or none, turns the recorder on.
struct DiagnosticsMode {
  bool recorder = true;
  bool faults = false;
};
DiagnosticsMode diagnostics_mode(const EnvironmentLookup& lookup);

// DRIVER_LOG_DIR when set and not empty (a relative value stays relative);
// otherwise "logs" in the executable's folder, or in the current folder when
// the executable's path cannot be read.
std::filesystem::path diagnostics_log_folder(const EnvironmentLookup& lookup);

}  // namespace plintera::driver::serial_flight
