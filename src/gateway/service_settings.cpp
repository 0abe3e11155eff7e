/*
 * Resolves the gateway's startup settings from the environment and from files beside the
 * executable. ServiceEnvironment makes a missing variable and a missing lookup both read as empty
 * text, which log_directory and toolpath_settings treat as unset. toolpath_settings takes the URL
 * from DRIVER_TOOLPATH_URL, else from toolpath-service.json, else the default, and lets
 * DRIVER_TOOLPATH_CA_FILE replace any CA file. service_port reads the listening port.
 */
#include "gateway/service_settings.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/process.h"

namespace plintera::driver {

namespace {

constexpr std::size_t kToolpathFileLimit = 65536;
constexpr const char* kToolpathFileShape =
    "toolpath-service.json requires a URL string and optional caFile string";

}  // namespace

ServiceEnvironment::ServiceEnvironment(platform::EnvironmentLookup lookup) : lookup_(std::move(lookup)) {}

std::string ServiceEnvironment::operator()(const char* name) const {
  auto value = lookup_ ? lookup_(name) : std::nullopt;
  return value ? std::move(*value) : std::string();
}

std::filesystem::path executable_directory() {
  try {
    return platform::executable_folder();
  } catch (const std::exception&) {
    std::error_code ec;
    // The error_code overload gives an empty path instead of throwing when even this fails.
    return std::filesystem::current_path(ec);
  }
}

std::filesystem::path log_directory(const ServiceEnvironment& environment,
                                    const std::filesystem::path& executable_dir) {
  const std::string configured = environment("DRIVER_LOG_DIR");
  // The value is used as given, so a relative value stays relative to the working directory.
  if (!configured.empty()) return std::filesystem::path(configured);
  return executable_dir / "logs";
}

ToolpathSettings toolpath_settings(const ServiceEnvironment& environment,
                                   const std::filesystem::path& executable_dir) {
  ToolpathSettings settings{std::string(kDefaultToolpathUrl), "", "default"};
  const std::string ca_override = environment("DRIVER_TOOLPATH_CA_FILE");
  // An environment URL skips the file entirely; the CA file then comes only from the override.
  if (const std::string url = environment("DRIVER_TOOLPATH_URL"); !url.empty()) {
    return ToolpathSettings{url, ca_override, "environment"};
  }
  const auto file = executable_dir / "toolpath-service.json";
  std::error_code ec;
  // symlink_status counts a dangling link as present, so it is tried and reported rather than
  // skipped; a status error treats the file as absent.
  if (std::filesystem::exists(std::filesystem::symlink_status(file, ec)) && !ec) {
    std::string bytes;
    try {
      bytes = platform::read_file(file, kToolpathFileLimit);
    } catch (const std::length_error&) {
      // A length_error is reported as the 64 KiB limit.
      throw std::runtime_error("Unable to read toolpath-service.json (maximum 64 KiB)");
    } catch (const std::system_error& e) {
      // A folder of that name cannot be opened as the settings file; a read
      // error after a successful open counts as unreadable.
      const bool read_failed = std::string_view(e.what()).starts_with("Cannot read file");
      if (read_failed && e.code() != std::errc::is_a_directory) {
        throw std::runtime_error("Unable to read toolpath-service.json (maximum 64 KiB)");
      }
      throw std::runtime_error("Unable to open toolpath-service.json");
    }
    // No exceptions are thrown here: invalid JSON is discarded, fails is_object and gets the shape
    // message.
    const auto value = nlohmann::json::parse(bytes, nullptr, false);
    const auto url = value.is_object() ? value.find("url") : value.end();
    if (!value.is_object() || url == value.end() || !url->is_string() ||
        url->get_ref<const std::string&>().empty()) {
      throw std::runtime_error(kToolpathFileShape);
    }
    const auto ca = value.find("caFile");
    if (ca != value.end() && !ca->is_string()) throw std::runtime_error(kToolpathFileShape);
    settings = ToolpathSettings{url->get<std::string>(), "", "toolpath-service.json"};
    // An empty caFile means none; a relative one is resolved against the executable directory, so
    // "certs/../ca.pem" becomes the directory's ca.pem.
    if (ca != value.end() && !ca->get_ref<const std::string&>().empty()) {
      std::filesystem::path path(ca->get<std::string>());
      if (!path.is_absolute()) path = executable_dir / path;
      settings.ca_file = path.lexically_normal().string();
    }
  }
  if (!ca_override.empty()) settings.ca_file = ca_override;
  return settings;
}

std::uint16_t service_port(const std::string& text) {
  constexpr const char* kPortRange = "DRIVER_WS_PORT must be an integer between 1024 and 65535";
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t first_digit = i;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Saturating just above 2^32 stops a long run of digits from wrapping the 64-bit value.
    if (magnitude > 0xFFFFFFFFull) overflow = true, magnitude = 0xFFFFFFFFull + 1;
  }
  // No digit, more digits than any port, trailing text or a value outside
  // the range: one refusal that names the variable and what it takes.
  if (i == first_digit || overflow) throw std::invalid_argument(kPortRange);
  // The 32-bit conversion negates within its own width, as the original did.
  const std::uint64_t value = negative ? (0x100000000ull - magnitude) & 0xFFFFFFFFull : magnitude;
  // Example: " 8080" gives 8080; "1023" and "8080 " are refused; "-4294966272" wraps to 1024 and
  // is accepted.
  if (i != text.size() || value < 1024 || value > 65535) throw std::invalid_argument(kPortRange);
  return static_cast<std::uint16_t>(value);
}

}  // namespace plintera::driver
