#include "controller/command_builder.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

namespace {

// std::to_chars with a format and a precision writes exactly what printf
// writes in the C locale, whatever locale the process runs in. 400 bytes
// hold any double in fixed notation.
std::string Format(double value, std::chars_format format, int precision) {
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
  if (result.ec != std::errc{}) return {};
  return std::string(buffer, result.ptr);
}

// GRBL reads a number as digits with at most one decimal point: an exponent
// ("1e-05") is a word of its own to it, and the line is refused. The
// shortest decimal text that reads back as the same float keeps every digit
// the caller gave and never switches to an exponent.
std::string Decimal(float value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc{}) return {};
  return std::string(buffer, result.ptr);
}
std::string Fixed(float value, int decimals) {
  return Format(value, std::chars_format::fixed, decimals);
}

}  // namespace

bool CncCommandBuilder::IsValidJog(float x, float y, float z, int feed) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && feed > 0;
}

std::string CncCommandBuilder::BuildJogCommand(float x, float y, float z, int feed) {
  if (!IsValidJog(x, y, z, feed)) return {};
  std::string line = "$J=G91";
  if (x != 0.0f) line += " X" + Decimal(x);
  if (y != 0.0f) line += " Y" + Decimal(y);
  if (z != 0.0f) line += " Z" + Decimal(z);
  line += " F" + std::to_string(feed) + "\n";
  return line;
}

bool CncCommandBuilder::IsValidZProbeSettings(float plate_thickness, float max_travel) {
  return std::isfinite(plate_thickness) && std::isfinite(max_travel) && plate_thickness > 0.0f &&
         max_travel > 0.0f;
}

std::string CncCommandBuilder::BuildZProbeCommand(float plate_thickness, float max_travel) {
  // Fast probe down by at most max_travel, back off 1 mm, slow probe, then
  // make the touch point the plate's height above work zero and lift clear.
  return "G21\n"
         "G91\n"
         "G38.2 Z-" +
         Fixed(max_travel, 3) +
         " F100\n"
         "G0 Z1\n"
         "G38.2 Z-2 F10\n"
         "G10 P0 L20 Z" +
         Fixed(plate_thickness, 3) +
         "\n"
         "G0 Z5\n"
         "G90\n";
}

std::vector<std::string> CncCommandBuilder::BuildFrameCommands(float min_x, float max_x, float min_y,
                                                               float max_y) {
  const auto move = [](float x, float y) { return "G0 X" + Fixed(x, 6) + " Y" + Fixed(y, 6) + "\n"; };
  return {"G90\n",           move(min_x, min_y), move(max_x, min_y), move(max_x, max_y), move(min_x, max_y),
          move(min_x, min_y)};
}

bool CncCommandBuilder::IsSetZeroAxes(const std::string& axes) {
  return axes == "ALL" || axes == "XY" || axes == "X" || axes == "Y" || axes == "Z";
}

std::string CncCommandBuilder::BuildSetZeroCommand(const std::string& axes) {
  if (axes == "ALL") return "G10 P0 L20 X0 Y0 Z0\n";
  if (axes == "XY") return "G10 P0 L20 X0 Y0\n";
  if (!IsSetZeroAxes(axes)) return {};
  return "G10 P0 L20 " + axes + "0\n";
}

std::string CncCommandBuilder::BuildSpindleOnCommand(int rpm) {
  return "M3 S" + std::to_string(std::clamp(rpm, 0, 24000)) + "\n";
}

std::string CncCommandBuilder::BuildSpindleOffCommand() {
  return "M5\n";
}

std::string CncCommandBuilder::BuildLaserOnCommand(int power) {
  return "M4 S" + std::to_string(std::clamp(power, 0, 1000)) + "\n";
}

bool CncCommandBuilder::IsLaserOnCommand(const std::string& line) {
  return line.starts_with("M4 S");
}

bool CncCommandBuilder::IsLaserOffCommand(const std::string& line) {
  return line == "M5" || line == "M5\n";
}

bool CncCommandBuilder::LeavesAlarm(const std::string& line) {
  const std::size_t length = !line.empty() && line.back() == '\n' ? line.size() - 1 : line.size();
  if (length != 2 || line[0] != '$') return false;
  const char command = static_cast<char>(std::toupper(static_cast<unsigned char>(line[1])));
  return command == 'X' || command == 'H';
}
