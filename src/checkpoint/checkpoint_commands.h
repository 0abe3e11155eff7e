// The G-code text the checkpoint operations send, and the readers of the
// checkpoint members they send it from. Internal to the checkpoint subsystem;
// stateless and thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_scan.h"
#include "checkpoint/resume_analysis.h"

namespace plintera::driver::checkpoint {

// `value` in fixed-point notation with `decimals` digits after the point,
// classic locale, printf rounding, "-" kept for a negative value that rounds
// to zero.
std::string fixed(double value, int decimals);

// Replaces every "{x}", "{y}" and "{z}" (lower case only) by the coordinate
// with 6 decimals.
std::string format_command(std::string command_template, const Xyz& position);

// Throws std::runtime_error `what` + " must be printable ASCII without '?', '!'
// or '~'" unless every byte of `line` is printable ASCII other than the
// realtime bytes '?', '!' and '~', which the firmware would act on at once.
void check_hardware_command(const std::string& line, const std::string& what);

// The three first numbers of an array of at least three finite numbers:
// "Missing checkpoint XYZ" / "Invalid checkpoint XYZ".
Xyz xyz(const nlohmann::json& value);

// A number member of `object`: a string is read like std::stod, any other
// member must be a number; `fallback` without the member or the object.
double setting_number(const nlohmann::json& object, const char* key, double fallback);

// The X, Y and Z of a hardware checkpoint reply line ("[RCP:WPOS:1,2,3]",
// "RCP:COORD: 1, 2, 3", "[RCP:1,2,3]", a status report with "WPos:").
std::optional<Xyz> hardware_position(std::string line);

// The tool length offset the controller reported at the save ("[TLO:z]"
// among "controllerParameters"), when the checkpoint holds one.
std::optional<double> reported_tool_offset(const nlohmann::json& checkpoint);

// The tool length offset command: "G49" for none, else "G43.1 Z..".
std::string tool_offset_command(double z_mm);

// The restore commands: units, "G90", work coordinate system, "G92.1", the
// tool length offset of the save as a tool offset (when the checkpoint
// holds the controller's report of it), "G92 X.. Y.. Z.." at
// "safeStopWpos". A job in inches is restored in G21 (the saved positions
// are millimetres); its own units follow separately.
std::vector<std::string> restore_coordinate_commands(const nlohmann::json& checkpoint);

// The entry commands from the safe height (in the work coordinate system
// of "modalBefore", where it was measured) to the cut at `position` (work
// coordinates of `modal`, millimetres), in G21 for a job in inches, with the
// modal state `modal` the resumed lines run with: plane, work coordinate
// system, spindle and speed, coolant, and last the job's feed ("G1 F.." in
// G94 above 0) or its inverse-time mode ("G93").
// `offsets`, for a resume line before the saved one, is how the offsets
// there differ from the saved line's: the tool offset is set at the safe
// height and the G92 offset moved by the difference, on Z there and on X
// and Y over the entry point, where the position reads a known value.
std::vector<std::string> resume_entry_commands(const nlohmann::json& checkpoint, const nlohmann::json& modal,
                                               const Xyz& position,
                                               const EntryOffsetChange* offsets = nullptr);

// True when the checkpoint's program runs in inches ("modalBefore"."units"
// "G20").
bool program_in_inches(const nlohmann::json& checkpoint);

}  // namespace plintera::driver::checkpoint
