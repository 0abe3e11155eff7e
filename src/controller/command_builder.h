// The GRBL command lines of the manual operations (jog, probe, frame, set
// zero, spindle, laser). Static functions without state: they build text
// only, never touch a controller and may run on any thread. Numbers are
// written independently of the process locale, exactly as the C locale's
// printf would write them.
#pragma once

#include <string>
#include <vector>

class CncCommandBuilder {
 public:
  CncCommandBuilder() = delete;

  // A jog the firmware can run safely: every distance finite and a feed
  // above 0. The controller refuses any other jog before building it.
  static bool IsValidJog(float x, float y, float z, int feed);
  // "$J=G91", " X<x>" / " Y<y>" / " Z<z>" for each non-zero distance
  // (in decimals, never with an exponent: the shortest text that reads back
  // as the same float), " F<feed>", "\n". Empty when !IsValidJog(...).
  static std::string BuildJogCommand(float x, float y, float z, int feed);

  // Both probe values finite and above 0.
  static bool IsValidZProbeSettings(float plate_thickness, float max_travel);
  // The eight-line probe block as one string; both numbers with exactly
  // three decimals.
  static std::string BuildZProbeCommand(float plate_thickness, float max_travel);

  // "G90\n" and five rapid moves tracing the rectangle from (min_x, min_y)
  // counter-clockwise back to it; coordinates printed with printf "%f".
  static std::vector<std::string> BuildFrameCommands(float min_x, float max_x, float min_y, float max_y);

  // The axis texts a work zero may be set for: "ALL", "XY", "X", "Y", "Z"
  // (exact, case-sensitive).
  static bool IsSetZeroAxes(const std::string& axes);
  // "G10 P0 L20 X0 Y0 Z0\n" for "ALL", "G10 P0 L20 X0 Y0\n" for "XY",
  // "G10 P0 L20 <axis>0\n" for a single axis; empty for any other text, so
  // no caller text can reach the firmware through this line.
  static std::string BuildSetZeroCommand(const std::string& axes);

  // "M3 S<rpm>\n" with rpm clamped to 0..24000.
  static std::string BuildSpindleOnCommand(int rpm);
  // "M5\n" (also switches a laser off).
  static std::string BuildSpindleOffCommand();
  // "M4 S<power>\n" with power clamped to 0..1000.
  static std::string BuildLaserOnCommand(int power);
  // The line begins with "M4 S".
  static bool IsLaserOnCommand(const std::string& line);
  // The line is exactly "M5" or "M5\n".
  static bool IsLaserOffCommand(const std::string& line);
  // The line is "$X" (unlock) or "$H" (homing), with or without its line
  // feed, in either case as the firmware reads it: the two lines that take
  // the machine out of an alarm without a reset, keeping the modal state.
  static bool LeavesAlarm(const std::string& line);
};
