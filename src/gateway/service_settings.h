// How serve mode reads its settings: environment variables beginning with
// "DRIVER_", the executable's folder and the optional "toolpath-service.json"
// beside it. Read once at start-up on the host's thread; a bad value stops
// start-up with a fixed message. The environment and the executable's folder
// are parameters so that every rule can be tested without touching the
// process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace plintera::driver {

inline constexpr std::string_view kDefaultToolpathUrl = "https://toolpath.plintera.com";
inline constexpr std::string_view kDefaultAuthUrl = "https://accounts.plintera.com/api/auth/user/validate";
inline constexpr std::uint16_t kFirstServicePort = 7500;
inline constexpr std::uint16_t kLastServicePort = 7504;

// The resolved toolpath-service endpoint.
struct ToolpathSettings {
  std::string url;
  std::string ca_file;  // UTF-8 path of a private CA file; empty for none
  std::string source;   // "environment", "toolpath-service.json" or "default"
};

// The environment as the settings see it: an unset variable reads as empty.
class ServiceEnvironment {
 public:
  explicit ServiceEnvironment(platform::EnvironmentLookup lookup = platform::process_environment());
  std::string operator()(const char* name) const;

 private:
  platform::EnvironmentLookup lookup_;
};

// The running executable's folder; the current working folder when it
// cannot be read.
std::filesystem::path executable_directory();

// DRIVER_LOG_DIR as given (a relative value stays relative), else "logs" in
// `executable_dir`.
std::filesystem::path log_directory(const ServiceEnvironment& environment,
                                    const std::filesystem::path& executable_dir);

// DRIVER_TOOLPATH_URL (with DRIVER_TOOLPATH_CA_FILE), else the file
// "toolpath-service.json" in `executable_dir` when something exists there,
// else the built-in URL; a non-empty DRIVER_TOOLPATH_CA_FILE always wins for
// the CA file. Throws std::runtime_error "Unable to open
// toolpath-service.json", "Unable to read toolpath-service.json (maximum 64
// KiB)" or "toolpath-service.json requires a URL string and optional caFile
// string".
ToolpathSettings toolpath_settings(const ServiceEnvironment& environment,
                                   const std::filesystem::path& executable_dir);

// DRIVER_WS_PORT: decimal digits as the standard unsigned conversion reads
// them (leading white space and a sign accepted), the whole text consumed,
// 1024 to 65535. Throws std::invalid_argument "DRIVER_WS_PORT must be an
// integer between 1024 and 65535" for anything else: no digit, trailing
// characters, a value out of range or too many digits for any number.
std::uint16_t service_port(const std::string& text);

}  // namespace plintera::driver
