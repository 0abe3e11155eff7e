/*
 * Turns the MQTT properties files and the environment into an MqttSettings value. load picks a
 * local file (its argument, else DRIVER_RELAY_CONFIG) and a defaults file, and reads each with
 * read_mqtt_properties. That function feeds physical lines to a PropertiesReader, which joins
 * continuations and stores each logical line through store_logical_line and unescape_property. A
 * Lookup then resolves every DRIVER_MQTT_* key from the environment, then the local table, then
 * the defaults table, with built-in fallbacks behind them. Time-outs pass through parse_timeout
 * and held_timeout; broker_refusal and device_allowed check the loaded values later.
 */
#include "screen_link/mqtt_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/crypto.h"
#include "platform/process.h"
#include "screen_link/mqtt_connection.h"
#include "screen_link/mqtt_properties.h"
#include "screen_link/mqtt_random.h"

namespace plintera::driver {
namespace {

// Counts line bytes without their "\n" separators; a "\r" before one still counts, since
// PropertiesReader adds the size before stripping it.
constexpr std::size_t kMaxPropertiesBytes = 1'048'576;
constexpr const char* kDefaultsFileName = "driver-relay.defaults.properties";
// The broker the driver reaches when nothing else is configured.
constexpr const char* kDefaultBroker = "ws://localhost:8083/mqtt";

// The time-outs are compared with steady-clock spans, which count
// nanoseconds in 64 bits: a value beyond the longest span the clock holds
// (about 292 years) is read as that span, so no comparison overflows. The
// sign, and with it the meaning of zero and negative values, stays.
std::int64_t held_timeout(std::int64_t milliseconds) {
  // The clock's longest span in whole milliseconds, 9,223,372,036,854: 9,223,372,036,855 comes
  // back as that value and -9,223,372,036,855 as its negative.
  constexpr std::int64_t kLongest =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max())
          .count();
  return std::clamp(milliseconds, -kLongest, kLongest);
}

std::string trim(const std::string& text) {
  constexpr const char* kBlanks = " \t\r\n\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

bool ends_in_odd_backslashes(const std::string& line) {
  std::size_t count = 0;
  // Counts the run of trailing backslashes: "a\" has one (odd, a continuation), "a\\" has two (an
  // escaped backslash, no continuation).
  for (auto it = line.rbegin(); it != line.rend() && *it == '\\'; ++it) {
    ++count;
  }
  return count % 2 == 1;
}

// One complete, trimmed logical line into the table.
void store_logical_line(const std::string& line, MqttProperties& table) {
  // The line is already trimmed, so a comment marker counts only as its first non-blank byte.
  if (line.empty() || line[0] == '#' || line[0] == '!') {
    return;
  }
  std::size_t key_end = 0;
  while (key_end < line.size()) {
    const char c = line[key_end];
    if (c == '\\') {
      key_end += 2;
      continue;
    }
    if (c == ' ' || c == '\t' || c == ':' || c == '=') {
      break;
    }
    ++key_end;
  }
  // Stepping two bytes past a final backslash can overshoot the end; this brings key_end back to
  // the line's size.
  key_end = std::min(key_end, line.size());
  std::size_t value_start = key_end;
  while (value_start < line.size() && (line[value_start] == ' ' || line[value_start] == '\t')) {
    ++value_start;
  }
  // Blanks, at most one ":" or "=", then blanks again form the separator: "k = v", "k:v" and "k v"
  // all give "v", and a lone "k" gives an empty value.
  if (value_start < line.size() && (line[value_start] == ':' || line[value_start] == '=')) {
    ++value_start;
    while (value_start < line.size() && (line[value_start] == ' ' || line[value_start] == '\t')) {
      ++value_start;
    }
  }
  // A repeated key overwrites the earlier value; a line starting with a separator, such as "=v",
  // stores an empty key.
  table[unescape_property(line.substr(0, key_end))] = unescape_property(line.substr(value_start));
}

// Cuts physical lines into logical ones; `limit` (0: none) bounds the total.
class PropertiesReader {
 public:
  // Zero means no limit; any other value bounds the sum of all physical line sizes, checked before
  // each line is used.
  explicit PropertiesReader(std::size_t limit) : limit_(limit) {}

  void physical_line(std::string line) {
    total_ += line.size();
    if (limit_ != 0 && total_ > limit_) {
      throw std::runtime_error("MQTT properties file exceeds limit");
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Leading blanks, tabs and form feeds of a continued line are dropped: "k = a\" followed by "
    // b" gives "k = ab".
    if (continuing_) {
      const std::size_t first = line.find_first_not_of(" \t\f");
      line = first == std::string::npos ? std::string() : line.substr(first);
    }
    logical_ += line;
    if (ends_in_odd_backslashes(logical_)) {
      logical_.pop_back();
      continuing_ = true;
      return;
    }
    store_logical_line(trim(logical_), table_);
    logical_.clear();
    continuing_ = false;
  }

  // An unfinished continuation at the end is dropped.
  MqttProperties finish() { return std::move(table_); }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  bool continuing_ = false;
  std::string logical_;
  MqttProperties table_;
};

// One key through the layered sources.
class Lookup {
 public:
  Lookup(MqttProperties local, MqttProperties defaults)
      : local_(std::move(local)), defaults_(std::move(defaults)) {}

  // For "DRIVER_MQTT_BROKER" the order is the environment variable, then the local table under
  // "driver.mqtt.broker" and then "DRIVER_MQTT_BROKER", then the defaults table in the same two
  // ways; empty when none has it.
  std::string operator()(const std::string& name) const {
    if (const char* value = std::getenv(name.c_str())) {
      // A set but empty variable still ends the search and hides both files; text then gives the
      // fallback.
      return value;
    }
    std::string dotted = lower(name);
    for (char& c : dotted) {
      if (c == '_') c = '.';
    }
    for (const MqttProperties* table : {&local_, &defaults_}) {
      if (auto found = table->find(dotted); found != table->end()) {
        return found->second;
      }
      if (auto found = table->find(name); found != table->end()) {
        return found->second;
      }
    }
    return {};
  }

  std::string text(const std::string& name, const std::string& fallback) const {
    std::string value = trim((*this)(name));
    return value.empty() ? fallback : value;
  }

  bool flag_is(const std::string& name, const std::string& literal) const {
    // Case-insensitive but untrimmed: "FALSE" matches "false", while an environment value " false"
    // does not. File values were already trimmed with their line.
    return lower((*this)(name)) == literal;
  }

 private:
  MqttProperties local_;
  MqttProperties defaults_;
};

std::string version4_uuid() {
  std::string bytes = mqtt_random_bytes(16);
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, the random UUID
  // layout.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups of hex digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    const auto byte = static_cast<unsigned char>(bytes[i]);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// DRIVER_RELAY_CONFIG when set and not empty (paths are bytes: no
// conversion), else an empty path.
std::filesystem::path relay_config() {
  const char* named = std::getenv("DRIVER_RELAY_CONFIG");
  return named != nullptr && *named != '\0' ? std::filesystem::path(named) : std::filesystem::path();
}

// `name` in the executable's folder when an entry of that name exists there.
std::filesystem::path beside_executable(const char* name) {
  try {
    auto candidate = platform::executable_folder() / name;
    std::error_code ec;
    // symlink_status makes a dangling link count as present, and a status error counts as absent;
    // a std::runtime_error from executable_folder also gives an empty path.
    if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) {
      return candidate;
    }
  } catch (const std::runtime_error&) {
  }
  return {};
}

}  // namespace

std::string unescape_property(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash as the last byte is kept: "a\" stays "a\", "a\\" gives "a\" and "\q" gives "q".
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      default:
        out += next;
        break;
    }
  }
  return out;
}

MqttProperties parse_mqtt_properties(const std::string& text) {
  PropertiesReader reader(0);
  std::size_t start = 0;
  // A final "\n" ends the loop without adding an empty line; text after the last "\n" is handed
  // over as the last line.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      reader.physical_line(text.substr(start));
      break;
    }
    reader.physical_line(text.substr(start, end - start));
    start = end + 1;
  }
  return reader.finish();
}

MqttProperties read_mqtt_properties(const std::filesystem::path& file) {
  // Binary mode keeps "\r" bytes; the reader strips one before each line end.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::runtime_error("Cannot open MQTT properties file");
  }
  PropertiesReader reader(kMaxPropertiesBytes);
  // Read in pieces so that a file without line breaks is refused at the
  // limit instead of being read whole.
  std::string pending;
  // Bytes of the lines already handed over, newlines excluded, matching the reader's own count.
  // The check below also covers the unfinished line in pending, so a file without breaks stops at
  // most one piece past the limit.
  std::size_t completed = 0;
  char piece[4096];
  // read fails on a short last piece but still reports its bytes through gcount, so that piece is
  // handled; the loop ends when a read gets nothing.
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    pending.append(piece, static_cast<std::size_t>(in.gcount()));
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      completed += end - start;
      reader.physical_line(pending.substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
    if (completed + pending.size() > kMaxPropertiesBytes) {
      throw std::runtime_error("MQTT properties file exceeds limit");
    }
  }
  if (!pending.empty()) {
    reader.physical_line(std::move(pending));
  }
  return reader.finish();
}

std::filesystem::path mqtt_properties_path() {
  std::filesystem::path named = relay_config();
  return named.empty() ? beside_executable("driver-relay.local.properties") : named;
}

std::int64_t parse_timeout(const std::string& text, std::int64_t fallback) {
  // Examples: " 42 " gives 42, "+7" gives 7 and "-7" gives -7. "", "++7", "+-7", "7ms" and values
  // beyond int64 all give the fallback.
  const std::string trimmed = trim(text);
  const char* begin = trimmed.data();
  const char* end = begin + trimmed.size();
  // from_chars takes a leading minus only; an explicit plus is a sign too.
  if (begin != end && *begin == '+') {
    ++begin;
    if (begin != end && (*begin == '-' || *begin == '+')) {
      return fallback;
    }
  }
  std::int64_t value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value, 10);
  if (error != std::errc() || stop != end) {
    return fallback;
  }
  return value;
}

MqttSettings MqttSettings::load(const std::filesystem::path& path) {
  return load(path, beside_executable(kDefaultsFileName));
}

MqttSettings MqttSettings::load(const std::filesystem::path& path,
                                const std::filesystem::path& defaults_file) {
  // An empty path with DRIVER_RELAY_CONFIG unset or empty reads no local file; a named file that
  // cannot be opened or is too large throws.
  const std::filesystem::path file = path.empty() ? relay_config() : path;
  MqttProperties local = file.empty() ? MqttProperties{} : read_mqtt_properties(file);
  MqttProperties defaults = defaults_file.empty() ? MqttProperties{} : read_mqtt_properties(defaults_file);
  const Lookup lookup(std::move(local), std::move(defaults));

  MqttSettings settings;
  // This flag and the two subscribe flags are off only for "false" in any case; any other value,
  // or none, leaves them on. insecure_tls and manual_command_enabled are on only for "true".
  settings.enabled = !lookup.flag_is("DRIVER_MQTT_ENABLED", "false");
  settings.broker = lookup.text("DRIVER_MQTT_BROKER", kDefaultBroker);
  settings.username = lookup.text("DRIVER_MQTT_USERNAME", "");
  settings.password = lookup.text("DRIVER_MQTT_PASSWORD", "");
  // Made before the lookup, so a failing random source throws even when a client id is configured.
  const std::string random_id = "driver-" + version4_uuid();
  settings.client_id = lookup.text("DRIVER_MQTT_CLIENT_ID", random_id);
  settings.device_id = lookup.text("DRIVER_MQTT_DEVICE_ID", "cnc-demo-01");
  settings.topic = lookup.text("DRIVER_MQTT_TOPIC", "cnc/broadcast/msg");
  // Certificate checks stay on for every scheme unless explicitly turned off.
  settings.insecure_tls = lookup.flag_is("DRIVER_MQTT_INSECURE_TLS", "true");
  // The raw value goes to parse_timeout, which trims it; unset, blank or malformed values give
  // 10,000 and 5,000 ms.
  settings.command_timeout_ms = held_timeout(parse_timeout(lookup("DRIVER_MQTT_COMMAND_TIMEOUT_MS"), 10000));
  settings.status_timeout_ms = held_timeout(parse_timeout(lookup("DRIVER_MQTT_STATUS_TIMEOUT_MS"), 5000));
  const std::string allowed = lookup("DRIVER_MQTT_ALLOWED_DEVICES");
  // Splits on commas and drops blank pieces: " a, ,b," gives "a" and "b"; duplicates are kept.
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = allowed.find(',', start);
    std::string piece =
        trim(allowed.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) {
      settings.allowed_devices.push_back(std::move(piece));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  settings.subscribe_telemetry = !lookup.flag_is("DRIVER_MQTT_SUBSCRIBE_TELEMETRY", "false");
  settings.subscribe_log = !lookup.flag_is("DRIVER_MQTT_SUBSCRIBE_LOG", "false");
  settings.manual_command_enabled = lookup.flag_is("DRIVER_MQTT_MANUAL_COMMAND_ENABLED", "true");
  if (settings.insecure_tls) {
    std::fputs("MQTT broker certificate verification is disabled (DRIVER_MQTT_INSECURE_TLS).\n", stderr);
  }
  return settings;
}

std::string MqttSettings::broker_refusal() const {
  try {
    // Only std::invalid_argument becomes text; any other exception from the Endpoint constructor
    // propagates.
    mqtt::Endpoint endpoint(broker);
  } catch (const std::invalid_argument& refusal) {
    return refusal.what();
  }
  return "";
}

bool MqttSettings::device_allowed(const std::string& device_id) const {
  // Trimmed first, so " a1 " is checked as "a1"; the character test uses ASCII ranges, so any
  // other byte refuses the identifier.
  const std::string id = trim(device_id);
  if (id.empty()) {
    return false;
  }
  for (const char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  if (allowed_devices.empty()) {
    return true;
  }
  // Exact, case-sensitive comparison with each entry.
  for (const std::string& entry : allowed_devices) {
    if (entry == id) return true;
  }
  return false;
}

}  // namespace plintera::driver
