// The settings the driver reads from its environment, kept out of the tests'
// way: a test that runs the driver gives it exactly the settings it names,
// whatever the shell that started the tests has set (a developer's own
// DRIVER_LOG_DIR, an MQTT broker, a toolpath URL).
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace plintera::testing {

// Whether the driver reads the variable `name`: its own "DRIVER_" settings,
// and the folders that would move its checkpoint folder away from HOME.
inline bool driver_setting(std::string_view name) {
  return name.rfind("DRIVER_", 0) == 0 || name == "LOCALAPPDATA" || name == "XDG_DATA_HOME" ||
         name == "USERPROFILE";
}

inline std::string_view entry_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// This process's environment as "NAME=value" entries for a child driver:
// without any variable the driver reads, and with `given` replacing any
// entry of the same name (the C library takes the first of two).
inline std::vector<std::string> driver_environment(const std::vector<std::string>& given) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = entry_name(*e);
    if (driver_setting(name)) continue;
    bool replaced = false;
    for (const std::string& g : given) replaced = replaced || entry_name(g) == name;
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), given.begin(), given.end());
  return env;
}

// For the scope of one test in this process: every variable the driver
// reads is cleared (unless `others` keeps them, for a guard inside another
// one), then `values` are set; the old environment comes back at the end.
// Not for tests that run threads which read the environment while the guard
// is made or destroyed.
class ScopedEnvironment {
 public:
  enum class Others { kCleared, kKept };

  explicit ScopedEnvironment(const std::map<std::string, std::string>& values,
                             Others others = Others::kCleared) {
    std::vector<std::string> cleared;
    for (char** e = environ; *e != nullptr && others == Others::kCleared; ++e) {
      const std::string_view name = entry_name(*e);
      if (driver_setting(name)) cleared.emplace_back(name);
    }
    for (const auto& name : cleared) save(name);
    for (const auto& [name, value] : values) save(name);
    for (const auto& name : cleared) ::unsetenv(name.c_str());
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace plintera::testing
