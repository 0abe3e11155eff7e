// GRBL machine configuration as text: setting lines ("$<number>=<value>"),
// the validation of values before they are written, and the exportable
// configuration text a "$$" read produces. Free functions without state;
// they may run on any thread. The controller keeps one
// MachineConfigurationResult under its state mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One GRBL setting: its number and its value as text.
struct GrblMachineSetting {
  std::int32_t number = 0;
  std::string value;
};

// The state of the last configuration read or write.
struct MachineConfigurationResult {
  std::int32_t state = 0;                    // 0 idle, 1 busy, 2 done, 3 failed
  std::int32_t operation = 0;                // 1 read, 2 write; 0 before the first
  std::string text;                          // configuration text of the last good read
  std::string message;                       // failure message; empty unless failed
  std::vector<GrblMachineSetting> settings;  // parsed from text, by number
  std::int32_t completed = 0;                // lines answered
  std::int32_t total = 0;                    // lines of the operation
};

// Reads "$<digits>=<value>" with blanks around the whole line and the value
// ignored and a trailing comment ("#", "(" or ";" after a blank) dropped.
// False for anything else, an empty value or a number beyond 32 bits; the
// setting is then left unchanged.
// Reads the whole text as strtod would (optional sign, decimal or "0x"
// hexadecimal, infinity or NaN), independently of the locale; false when
// something is left over or the value is out of range, as strtod's ERANGE.
bool ParseDouble(std::string_view text, double& value);

bool ParseGrblSettingLine(const std::string& line, GrblMachineSetting& setting);

// Whether `value` may be written to setting `number`. The value must be
// non-empty, hold only printable ASCII (or tabs) without "=" or a realtime
// byte ("?", "!", "~"), and make a line "$<number>=<value>" of at most 126
// bytes. Known settings need a finite non-negative number, boolean ones
// exactly "0" or "1"; unknown numbers take any such value. On false,
// `message` holds the fixed English reason; on true it is empty.
bool ValidateGrblSettingValue(int number, const std::string& value, std::string& message);

// Validates every setting in order; at the first invalid one `message` is
// "$<number>: <reason>" and the result false.
bool ValidateGrblSettings(const std::vector<GrblMachineSetting>& settings, std::string& message);

// The line that writes a setting: "$<number>=<value>\n", value unchanged.
std::string BuildGrblSettingWriteLine(const GrblMachineSetting& setting);

// A line sent during a write that counts as one of its setting lines:
// longer than 3 bytes, beginning with "$" and containing "=".
bool IsGrblSettingWriteLine(const std::string& line);

// Parses a configuration text: blank lines and lines beginning with "#" or
// ";" are skipped, every other line must be a setting line and each number
// may appear once. On success the settings are sorted by number; on failure
// `message` names the line (counted from 1) or the duplicate number, and
// the settings read before it stay in `settings`.
bool ParseGrblConfigurationText(const std::string& text, std::vector<GrblMachineSetting>& settings,
                                std::string& message);

// The exported configuration text of a "$$" read: a comment header with the
// export time in local time, the port and the baud rate, an empty line, then
// "$<number>=<value>" for every reply line ParseGrblSettingLine accepts, in
// the firmware's order. Empty (no header either) when no line is accepted.
std::string BuildGrblConfigurationText(const std::vector<std::string>& reply_lines, const std::string& port,
                                       int baud_rate, std::chrono::system_clock::time_point exported);
