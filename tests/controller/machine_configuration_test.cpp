/*
 * Unit tests for the configuration helpers, with no device involved. They cover reading one
 * "$n=value" line, checking a value before it is written, building and recognising write lines,
 * reading an exported configuration text back into settings, and building that text from raw "$$"
 * replies. The last test feeds the built text back into the parser. That checks the round trip:
 * the text keeps the firmware's order, and the parsed settings come back sorted by number.
 */
#include "controller/machine_configuration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/scoped_time_zone.h"

namespace {

using Settings = std::vector<GrblMachineSetting>;

// Flattens settings to "$n=value;" in vector order, so one string comparison checks both the
// content and the order.
std::string Describe(const Settings& settings) {
  std::string text;
  for (const auto& s : settings) text += "$" + std::to_string(s.number) + "=" + s.value + ";";
  return text;
}

// The table shows how a line is read. Blanks around the value are trimmed. A comment after a blank
// is dropped: " (", "\t;" or "  #". Other text after a blank stays ("25 x"). A comment right after
// "=" with nothing before it becomes the value. The number must be plain digits with no sign or
// blank. Leading zeros still read as decimal ("$007" gives 7). The largest number taken is
// 2147483647, and one more fails.
TEST(ParseGrblSettingLine, Table) {
  struct Case {
    std::string line;
    bool ok;
    std::int32_t number;
    std::string value;
  } const cases[] = {
      {"$0=10", true, 0, "10"},
      {"  $110= 5000.000  ", true, 110, "5000.000"},
      {"\t$110=5000.000\r\n", true, 110, "5000.000"},
      {"$32=0 (comment)", true, 32, "0"},
      {"$32=0\t; laser mode", true, 32, "0"},
      {"$32=0  # note", true, 32, "0"},
      {"$1=25 x", true, 1, "25 x"},
      {"$1=25  x  y", true, 1, "25  x  y"},
      {"$1=#5", true, 1, "#5"},
      {"$1=25(x)", true, 1, "25(x)"},
      {"$007=3", true, 7, "3"},
      {"$2147483647=1", true, 2147483647, "1"},
      {"$N0=G20", false, 0, ""},
      {"$110 =5000", false, 0, ""},
      {"$=5", false, 0, ""},
      {"$ 1=5", false, 0, ""},
      {"$1=", false, 0, ""},
      {"$1=   ", false, 0, ""},
      {"$1= (only a comment)", true, 1, "(only a comment)"},  // no blank before it
      {"$1=  ; ", true, 1, ";"},
      {"$1", false, 0, ""},
      {"$12", false, 0, ""},
      {"$99999999999=1", false, 0, ""},
      {"$2147483648=1", false, 0, ""},
      {"$-1=5", false, 0, ""},
      {"$+1=5", false, 0, ""},
      {"1=5", false, 0, ""},
      {"ok", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Sentinel values show that a failed parse leaves the output untouched and a successful one
    // overwrites both fields.
    GrblMachineSetting setting{-7, "untouched"};
    EXPECT_EQ(ParseGrblSettingLine(c.line, setting), c.ok);
    EXPECT_EQ(setting.number, c.ok ? c.number : -7);
    EXPECT_EQ(setting.value, c.ok ? c.value : "untouched");
  }
}

// In these rows, $20 and $4 take exactly "0" or "1" once blanks are trimmed. $100 must read as a
// finite, non-negative number in full, with no range error. $200 and -3 get only the character and
// length checks. A line is "$", the number, "=" and the value, at most 126 bytes.
TEST(ValidateGrblSettingValue, Table) {
  const std::string invalid = "Value is empty or contains an invalid character";
  const std::string not_number = "Value must be a non-negative number";
  const std::string not_boolean = "Boolean settings accept only 0 or 1";
  const std::string too_long = "Value is too long for a GRBL setting line";
  struct Case {
    int number;
    std::string value;
    std::string reason;  // empty: valid
  } const cases[] = {
      {20, "1", ""},
      {20, " 0 ", ""},
      {20, "2", not_boolean},
      {20, "1.0", not_boolean},
      {4, "01", not_boolean},
      {100, "250.5", ""},
      {100, "0", ""},
      {100, "-0", ""},
      {100, "+5", ""},
      {100, ".5", ""},
      {100, "5.", ""},
      {100, "1e3", ""},
      {100, "0x10", ""},  // strtod reads hexadecimal
      {100, "-1", not_number},
      {100, "abc", not_number},
      {100, "5 mm", not_number},
      {100, "+-5", not_number},
      {100, "0x-1", not_number},
      {100, "0x", not_number},
      {100, "1e999", not_number},
      {100, "1e-400", not_number},
      {100, "1e-310", not_number},  // subnormal: strtod reports a range error
      {100, "inf", not_number},
      {100, "-inf", not_number},
      {100, "infinity", not_number},
      {100, "nan", not_number},
      {100, "NAN", not_number},
      {100, "", invalid},
      {100, " \t ", invalid},
      {100, "1=2", invalid},
      {100, "5\n", invalid},
      {100, "5\r", invalid},
      {100, "5\n$H", invalid},
      {100, "5?", invalid},
      {100, "5!", invalid},
      {100, "~5", invalid},
      {100, std::string("5\x18", 2), invalid},
      {100, "5\xA0", invalid},  // toggles coolant on GRBL
      {100, "5\xC3\xA9", invalid},
      {100, std::string("5\0", 2), invalid},
      {100, "5\x7F", invalid},
      {200, "anything goes", ""},
      {200, "a\tb", ""},
      {200, "no!", invalid},
      {200, "a=b", invalid},
      {-3, "x", ""},
      // "$200=" and 121 value bytes make 126 bytes, the longest line.
      {200, std::string(121, 'a'), ""},
      {200, std::string(122, 'a'), too_long},
      {100, std::string(121, '1'), ""},
      {100, std::string(122, '1'), too_long},
      {100, "1" + std::string(120, ' '), ""},  // trailing blanks are written too
      {100, "1" + std::string(121, ' '), too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.number << " [" << c.value << "]");
    // Starting from "stale" shows that a valid value clears the message to empty.
    std::string message = "stale";
    EXPECT_EQ(ValidateGrblSettingValue(c.number, c.value, message), c.reason.empty());
    EXPECT_EQ(message, c.reason);
  }
}

// Checking stops at the first invalid setting in the given order and prefixes "$n: ". The later
// "$101=-1" is never reported.
TEST(ValidateGrblSettings, NamesTheFirstInvalidSetting) {
  std::string message = "stale";
  EXPECT_TRUE(ValidateGrblSettings({{100, "250"}, {20, "1"}}, message));
  EXPECT_EQ(message, "");
  EXPECT_FALSE(ValidateGrblSettings({{100, "250"}, {20, "2"}, {101, "-1"}}, message));
  EXPECT_EQ(message, "$20: Boolean settings accept only 0 or 1");
  EXPECT_FALSE(ValidateGrblSettings({{110, "nan"}}, message));
  EXPECT_EQ(message, "$110: Value must be a non-negative number");
}

// Building appends "\n" and keeps the value's blanks. Going by the table, a line that starts with
// "$" and has at least one character before "=" counts as a write. So does the jog line "$J=…".
// "$=" and "$$" do not count.
TEST(SettingWriteLines, BuiltAndRecognised) {
  EXPECT_EQ(BuildGrblSettingWriteLine({110, "5000.000"}), "$110=5000.000\n");
  EXPECT_EQ(BuildGrblSettingWriteLine({0, " 10 "}), "$0= 10 \n");  // value unchanged
  struct Case {
    std::string line;
    bool write;
  } const cases[] = {{"$0=1\n", true}, {"$1=\n", true},     {"$=\n", false},           {"$$\n", false},
                     {"$X\n", false},  {"G0 X=1\n", false}, {"$J=G91 X1 F100\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsGrblSettingWriteLine(c.line), c.write);
  }
}

// Header, "#" and ";" lines and blank lines are skipped, CRLF works, and a last line without "\n"
// is read. On success the settings come back sorted. On failure they hold what was read before the
// bad line, in file order ("$1=25;$0=10;"). The starting {99,"stale"} is always replaced. Line
// numbers count from 1 and include blank lines. "$00" collides with "$0".
TEST(ParseGrblConfigurationText, Table) {
  const std::string header =
      "# Ostvale Control GRBL machine configuration\n# Exported: 2024-01-02 03:04:05\n"
      "# Port: /dev/ttyUSB0\n# Baudrate: 115200\n\n";
  struct Case {
    std::string text;
    bool ok;
    std::string settings;
    std::string message;
  } const cases[] = {
      {header + "$1=25\n$0=10\n", true, "$0=10;$1=25;", ""},
      {"$1=25\r\n; note\n  \n$0=10 (steps)\n$130=300.000", true, "$0=10;$1=25;$130=300.000;", ""},
      {header + "$1=25\n$0=10\n$0=10\n", false, "$1=25;$0=10;", "Duplicate GRBL setting $0"},
      {"$0=1\n$00=2\n", false, "$0=1;", "Duplicate GRBL setting $0"},
      {"$0=1\n\njunk\n$1=2\n", false, "$0=1;", "Invalid GRBL setting at line 3"},
      {"# a\n# b\n$1=\n", false, "", "Invalid GRBL setting at line 3"},
      {"# comments\n; only\n\n", false, "", "No GRBL settings found"},
      {"", false, "", "No GRBL settings found"},
      {header, false, "", "No GRBL settings found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Settings settings{{99, "stale"}};
    std::string message = "stale";
    EXPECT_EQ(ParseGrblConfigurationText(c.text, settings, message), c.ok);
    EXPECT_EQ(Describe(settings), c.settings);
    EXPECT_EQ(message, c.message);
  }
}

// The fixed zone makes the exported header deterministic: 22:30:15 UTC shows as 00:30:15 on the
// next day.
class ConfigurationText : public testing::Test {
 protected:
  // Two hours east of UTC, no daylight saving: independent of the tz database.
  plintera::testing::ScopedTimeZone time_zone_{"XYZ-2"};
  // 2024-03-05 22:30:15 UTC.
  const std::chrono::system_clock::time_point exported_ = std::chrono::system_clock::from_time_t(1709677815);
};

// Only replies that parse as settings are kept, in reply order, trimmed and without comments.
// "[MSG:…]", "$N0=" and "junk" are dropped.
TEST_F(ConfigurationText, HeaderAndSettingLinesInFirmwareOrder) {
  const std::vector<std::string> replies = {
      "$1=25", "[MSG:not a setting]", " $0=10 ", "$32=0 (laser)", "$130=300.000", "$N0=", "junk"};
  const std::string text = BuildGrblConfigurationText(replies, "/dev/ttyUSB0", 115200, exported_);
  EXPECT_EQ(text,
            "# Ostvale Control GRBL machine configuration\n"
            "# Exported: 2024-03-06 00:30:15\n"
            "# Port: /dev/ttyUSB0\n"
            "# Baudrate: 115200\n"
            "\n"
            "$1=25\n$0=10\n$32=0\n$130=300.000\n");

  Settings settings;
  std::string message;
  ASSERT_TRUE(ParseGrblConfigurationText(text, settings, message)) << message;
  EXPECT_EQ(Describe(settings), "$0=10;$1=25;$32=0;$130=300.000;");
}

TEST_F(ConfigurationText, EmptyWithoutSettingLines) {
  // With no setting lines the result is empty, not a header alone.
  EXPECT_EQ(BuildGrblConfigurationText({}, "/dev/ttyACM0", 115200, exported_), "");
  EXPECT_EQ(BuildGrblConfigurationText({"[MSG:x]", "$$", "$1="}, "/dev/ttyACM0", 115200, exported_), "");
}

}  // namespace
