/*
 * Tests how MQTT link settings are read from environment variables, a local properties file, an
 * optional defaults file and built-in values, and how properties text is parsed. Most tests call
 * MqttSettings::load, which reads both files and the process environment. Because the environment
 * is shared by the whole process, the fixture clears every key in kKeys before and after each
 * test. Some cases also check lower-level helpers directly: parse_mqtt_properties,
 * read_mqtt_properties, parse_timeout and mqtt_properties_path. Two further helpers come from the
 * test support headers: TempFolder for scratch files and source_path/binary_path for repository
 * files.
 */
#include "screen_link/mqtt_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>

#include "screen_link/mqtt_properties.h"
#include "support/source_tree.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using plintera::testing::TempFolder;

// Environment variables the tests set. The fixture clears them around each test so that values
// from the host shell or from an earlier test cannot change a result.
const char* const kKeys[] = {"DRIVER_RELAY_CONFIG",
                             "DRIVER_MQTT_ENABLED",
                             "DRIVER_MQTT_BROKER",
                             "DRIVER_MQTT_USERNAME",
                             "DRIVER_MQTT_PASSWORD",
                             "DRIVER_MQTT_CLIENT_ID",
                             "DRIVER_MQTT_DEVICE_ID",
                             "DRIVER_MQTT_TOPIC",
                             "DRIVER_MQTT_INSECURE_TLS",
                             "DRIVER_MQTT_COMMAND_TIMEOUT_MS",
                             "DRIVER_MQTT_STATUS_TIMEOUT_MS",
                             "DRIVER_MQTT_ALLOWED_DEVICES",
                             "DRIVER_MQTT_SUBSCRIBE_TELEMETRY",
                             "DRIVER_MQTT_SUBSCRIBE_LOG",
                             "DRIVER_MQTT_MANUAL_COMMAND_ENABLED"};

// Every test starts from an environment without the link's keys.
class MqttSettingsTest : public ::testing::Test {
 protected:
  // Clears the keys before each test, because the variables may already be set in the shell that
  // launched the test program.
  void SetUp() override {
    for (const char* key : kKeys) ::unsetenv(key);
  }
  // Clears the keys again after each test, so that a failed assertion cannot leave a value behind
  // for the next test.
  void TearDown() override {
    for (const char* key : kKeys) ::unsetenv(key);
  }

  // Writes the text into the scratch folder and returns its path. The default name lets each test
  // build a local file without choosing a name.
  std::filesystem::path file(const std::string& text, const std::string& name = "relay.properties") {
    const auto path = folder_.path() / name;
    TempFolder::write(path, text);
    return path;
  }

  // No defaults file unless a test names one.
  MqttSettings load(const std::filesystem::path& path = {}) { return MqttSettings::load(path, {}); }

  TempFolder folder_;
};

// Table of parser rules. A null value means the parser must not produce that key at all.
TEST_F(MqttSettingsTest, PropertiesFileRules) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;  // nullptr: key absent
  };
  const Case cases[] = {
      {"driver.mqtt.device.id : dev-1\n", "driver.mqtt.device.id", "dev-1"},
      {"driver.mqtt.device.id=dev-1\n", "driver.mqtt.device.id", "dev-1"},
      {"driver.mqtt.device.id dev-1\n", "driver.mqtt.device.id", "dev-1"},
      {"driver.mqtt.device.id\n", "driver.mqtt.device.id", ""},
      {"key=first\\\n    second\n", "key", "firstsecond"},
      {"key=a\\\\\nother=b\n", "key", "a\\"},
      {"# comment \\\ndriver.mqtt.enabled=false\n", "driver.mqtt.enabled", nullptr},
      {"! comment\nk=v\n", "k", "v"},
      {"k=v\r\nj=w\r\n", "k", "v"},
      {"k=v\r\nj=w\r\n", "j", "w"},
      {"\xEF\xBB\xBFk=v\n", "k", nullptr},
      {"k\\ ey=v\n", "k ey", "v"},
      {"k=\\t\\n\\r\\f\\u0041\\q\n", "k", "\t\n\r\fu0041q"},
      {"k=end\\", "k", nullptr},  // unfinished continuation at the end is dropped
      {"k=1\nk=2\n", "k", "2"},
      {"  k  =  spaced value  \n", "k", "spaced value"},
      {"k:=v\n", "k", "=v"},
      {"K=v\n", "k", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MqttProperties table = parse_mqtt_properties(c.text);
    const auto found = table.find(c.key);
    // For absent keys the lookup must miss, not map to an empty string; compare the bare-key case,
    // which yields "".
    if (c.value == nullptr) {
      EXPECT_EQ(found, table.end());
    } else {
      ASSERT_NE(found, table.end());
      EXPECT_EQ(found->second, c.value);
    }
  }
}

// A missing file and an oversized file each raise runtime_error with a fixed message that the test
// checks exactly.
TEST_F(MqttSettingsTest, FileFailures) {
  try {
    load(folder_.path() / "missing.properties");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Cannot open MQTT properties file");
  }
  // Exactly at the limit is read; one byte more (line breaks not counted) is not.
  const std::string at_limit = "k=" + std::string(1'048'576 - 2 - 1, 'x') + "\nj\n";
  // Counting without line breaks: 2 for "k=", 1,048,573 x's and 1 for "j" gives 1,048,576 bytes,
  // exactly the limit.
  EXPECT_NO_THROW(read_mqtt_properties(file(at_limit)));
  // The same count with one more x gives 1,048,577 bytes, one over the limit.
  const std::string over = "k=" + std::string(1'048'576 - 2, 'x') + "\nj\n";
  try {
    read_mqtt_properties(file(over));
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "MQTT properties file exceeds limit");
  }
  // A file without any line break is refused at the limit, not read whole.
  try {
    // Three million bytes with no newline, so the whole content is one line; the reader must stop
    // at the limit rather than read it all first.
    read_mqtt_properties(file(std::string(3'000'000, 'x')));
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "MQTT properties file exceeds limit");
  }
}

// Order of sources: environment first, then the local file, then the defaults file, then the
// built-in values.
TEST_F(MqttSettingsTest, PrecedenceEnvironmentFileDefaults) {
  const auto defaults = file(
      "driver.mqtt.username=default-user\ndriver.mqtt.password=default-pass\n"
      "driver.mqtt.topic=from/defaults\n",
      "defaults.properties");
  // Nothing configured: the defaults file, then the built-in values.
  MqttSettings settings = MqttSettings::load({}, defaults);
  // With no local file and no environment, the defaults file supplies these fields and the
  // built-in values supply the rest.
  EXPECT_EQ(settings.username, "default-user");
  EXPECT_EQ(settings.password, "default-pass");
  EXPECT_EQ(settings.topic, "from/defaults");
  EXPECT_EQ(settings.broker, "ws://localhost:8083/mqtt");
  EXPECT_EQ(settings.device_id, "cnc-demo-01");

  // The local file beats the defaults file; the dotted key beats the exact one.
  const auto local = file(
      "driver.mqtt.username=a\nDRIVER_MQTT_USERNAME=b\ndriver_mqtt_password=c\n"
      "DRIVER_MQTT_TOPIC=exact/topic\ndriver.mqtt.broker=tcp://file:1883\n");
  settings = MqttSettings::load(local, defaults);
  // Both "driver.mqtt.username" and "DRIVER_MQTT_USERNAME" are in the local file; the dotted form
  // wins whatever the line order.
  EXPECT_EQ(settings.username, "a");
  EXPECT_EQ(settings.password, "default-pass");  // driver_mqtt_password matches neither form
  // An exact environment-style key inside the file counts when no dotted form is present.
  EXPECT_EQ(settings.topic, "exact/topic");
  EXPECT_EQ(settings.broker, "tcp://file:1883");

  // A set environment variable wins even when empty; an empty text then
  // falls back to the built-in default, not to the file.
  ::setenv("DRIVER_MQTT_BROKER", "", 1);
  ::setenv("DRIVER_MQTT_USERNAME", "  env-user  ", 1);
  settings = MqttSettings::load(local, defaults);
  // The variable is set but empty, so it overrides the local file, and the empty text then falls
  // to the built-in broker.
  EXPECT_EQ(settings.broker, "ws://localhost:8083/mqtt");
  // Environment values are trimmed: "  env-user  " becomes "env-user".
  EXPECT_EQ(settings.username, "env-user");

  // DRIVER_RELAY_CONFIG names the file when no path is given.
  ::unsetenv("DRIVER_MQTT_BROKER");
  ::setenv("DRIVER_RELAY_CONFIG", local.c_str(), 1);
  // With no explicit path, load reads the file named by DRIVER_RELAY_CONFIG.
  EXPECT_EQ(load().broker, "tcp://file:1883");
  EXPECT_EQ(mqtt_properties_path(), local);
  ::setenv("DRIVER_RELAY_CONFIG", "", 1);
  // An empty DRIVER_RELAY_CONFIG names no file, so the built-in broker applies.
  EXPECT_EQ(load().broker, "ws://localhost:8083/mqtt");
  // No local file beside the test program: nothing is named.
  EXPECT_EQ(mqtt_properties_path(), std::filesystem::path());

  // Without a defaults file the credentials are empty: none is built in.
  settings = load();
  EXPECT_EQ(settings.username, "env-user");
  ::unsetenv("DRIVER_MQTT_USERNAME");
  // The environment username was removed and no file is read, so both credentials fall to their
  // empty built-in values.
  settings = load();
  EXPECT_EQ(settings.username, "");
  EXPECT_EQ(settings.password, "");
}

// Reads the repository's defaults file and checks the credentials it supplies.
TEST_F(MqttSettingsTest, RepositoryDefaultsFileHoldsTheCredentials) {
  const auto defaults =
      std::filesystem::path(plintera::testing::source_path("config/driver-relay.defaults.properties"));
  const MqttSettings settings = MqttSettings::load({}, defaults);
  EXPECT_EQ(settings.username, "bq-wduh");
  EXPECT_EQ(settings.password, "wxyk408");
  // The build places the same file beside the executable.
  const auto placed =
      std::filesystem::path(plintera::testing::binary_path("driver-relay.defaults.properties"));
  // The copy beside the executable is compared only if the build produced it.
  if (std::filesystem::exists(placed)) {
    EXPECT_EQ(TempFolder::read(placed), TempFolder::read(defaults));
  }
}

// Each case sets one variable and checks one flag through a pointer to member. The exact text true
// or false, in any letter case, sets the flag. Any other text, including a leading space, "0",
// "no" or "yes", gives the value listed in the table.
TEST_F(MqttSettingsTest, Flags) {
  struct Case {
    const char* key;
    const char* value;
    bool MqttSettings::*field;
    bool expected;
  };
  const Case cases[] = {
      {"DRIVER_MQTT_ENABLED", "", &MqttSettings::enabled, true},
      {"DRIVER_MQTT_ENABLED", "0", &MqttSettings::enabled, true},
      {"DRIVER_MQTT_ENABLED", " false", &MqttSettings::enabled, true},
      {"DRIVER_MQTT_ENABLED", "FALSE", &MqttSettings::enabled, false},
      {"DRIVER_MQTT_SUBSCRIBE_TELEMETRY", "False", &MqttSettings::subscribe_telemetry, false},
      {"DRIVER_MQTT_SUBSCRIBE_LOG", "no", &MqttSettings::subscribe_log, true},
      {"DRIVER_MQTT_SUBSCRIBE_LOG", "false", &MqttSettings::subscribe_log, false},
      {"DRIVER_MQTT_MANUAL_COMMAND_ENABLED", "TRUE", &MqttSettings::manual_command_enabled, true},
      {"DRIVER_MQTT_MANUAL_COMMAND_ENABLED", "yes", &MqttSettings::manual_command_enabled, false},
      {"DRIVER_MQTT_INSECURE_TLS", "True", &MqttSettings::insecure_tls, true},
      {"DRIVER_MQTT_INSECURE_TLS", "yes", &MqttSettings::insecure_tls, false},
      {"DRIVER_MQTT_INSECURE_TLS", " true", &MqttSettings::insecure_tls, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    ::setenv(c.key, c.value, 1);
    ::testing::internal::CaptureStderr();
    // Stderr is captured and discarded because enabling insecure TLS prints a warning, which would
    // otherwise clutter the test output.
    const MqttSettings settings = load();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings.*(c.field), c.expected);
    ::unsetenv(c.key);
  }
}

TEST_F(MqttSettingsTest, CertificateChecksStayOnUnlessAskedOffWithOneWarning) {
  // The scheme alone never turns off certificate checks, even for plain tcp, and no warning is
  // printed.
  for (const char* broker : {"ssl://broker:8883", "wss://broker/mqtt", "tcp://broker"}) {
    SCOPED_TRACE(broker);
    ::setenv("DRIVER_MQTT_BROKER", broker, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load().insecure_tls);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  ::setenv("DRIVER_MQTT_INSECURE_TLS", "TRUE", 1);
  ::setenv("DRIVER_MQTT_PASSWORD", "hidden-password-91", 1);
  ::setenv("DRIVER_MQTT_USERNAME", "hidden-user-91", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load().insecure_tls);
  const std::string warning = ::testing::internal::GetCapturedStderr();
  // Exactly one warning line is printed, and because the comparison is exact, the username and
  // password set just above are known not to appear in it.
  EXPECT_EQ(warning, "MQTT broker certificate verification is disabled (DRIVER_MQTT_INSECURE_TLS).\n");
}

// parse_timeout accepts surrounding spaces, one optional sign and decimal digits. Units, hex,
// empty text, inner spaces, doubled signs and values past the int64 maximum all return the
// fallback passed in, here 10000.
TEST(MqttParseTimeout, Table) {
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  const Case cases[] = {
      {" 2500 ", 2500},
      {"-1", -1},
      {"0", 0},
      {"+7", 7},
      {"2500ms", 10000},
      {"0x10", 10000},
      {"", 10000},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", 10000},
      {"- 5", 10000},
      {"+-5", 10000},
      {"1 2", 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_timeout(c.text, 10000), c.expected);
  }
}

TEST_F(MqttSettingsTest, TimeoutsAndAllowedDevices) {
  ::setenv("DRIVER_MQTT_COMMAND_TIMEOUT_MS", " 2500 ", 1);
  ::setenv("DRIVER_MQTT_STATUS_TIMEOUT_MS", "soon", 1);
  ::setenv("DRIVER_MQTT_ALLOWED_DEVICES", " a, ,b,a ", 1);
  const MqttSettings settings = load();
  EXPECT_EQ(settings.command_timeout_ms, 2500);
  // "soon" does not parse, so the status timeout keeps its built-in value of 5000.
  EXPECT_EQ(settings.status_timeout_ms, 5000);
  // The list is split on commas and each entry trimmed; empty entries are dropped and duplicates
  // are kept.
  EXPECT_EQ(settings.allowed_devices, (std::vector<std::string>{"a", "b", "a"}));
  // The queried id is trimmed before matching, and an empty id is refused even when a list is set.
  EXPECT_TRUE(settings.device_allowed(" b "));
  EXPECT_FALSE(settings.device_allowed("c"));
  EXPECT_FALSE(settings.device_allowed(""));

  // A default-constructed object checks the id's form instead. Letters, digits, '_' and '-' pass,
  // while '.', '/', blank text and non-ASCII bytes fail.
  MqttSettings open;
  EXPECT_TRUE(open.device_allowed("Dev_01-x"));
  EXPECT_FALSE(open.device_allowed("a.b"));
  EXPECT_FALSE(open.device_allowed("a/b"));
  EXPECT_FALSE(open.device_allowed("   "));
  EXPECT_FALSE(open.device_allowed("d\xC3\xA9v"));
}

TEST_F(MqttSettingsTest, TimeoutsAreHeldWithinTheSpanOfTheSteadyClock) {
  // The largest steady_clock duration, expressed in whole milliseconds, is the bound that loaded
  // timeouts are clamped to.
  constexpr std::int64_t longest =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max())
          .count();
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  // Values past the bound, in either direction, are clamped to plus or minus longest; values
  // within it, such as 9223372036854 or -1, pass unchanged.
  const Case cases[] = {
      {"9223372036854775807", longest},
      {"9223372036855", longest},
      {"9223372036854", 9'223'372'036'854},
      {"-9223372036854775808", -longest},
      {"-1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ::setenv("DRIVER_MQTT_COMMAND_TIMEOUT_MS", c.text, 1);
    ::setenv("DRIVER_MQTT_STATUS_TIMEOUT_MS", c.text, 1);
    const MqttSettings settings = load();
    EXPECT_EQ(settings.command_timeout_ms, c.expected);
    EXPECT_EQ(settings.status_timeout_ms, c.expected);
  }
}

TEST_F(MqttSettingsTest, RandomClientIdentifier) {
  // "driver-" followed by a version-4 UUID in lowercase hex: 7 + 36 = 43 characters.
  const std::regex form("driver-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string id = load().client_id;
    EXPECT_EQ(id.size(), 43u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // Eight loads must give eight distinct identifiers, so a fresh one is drawn on each load; a set
  // DRIVER_MQTT_CLIENT_ID replaces it.
  EXPECT_EQ(seen.size(), 8u);
  ::setenv("DRIVER_MQTT_CLIENT_ID", "fixed-id", 1);
  EXPECT_EQ(load().client_id, "fixed-id");
}

}  // namespace
}  // namespace plintera::driver
