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

// The restore commands before the position is read: units, "G90", work
// coordinate system, the tool length offset of the save as a tool offset
// (when the checkpoint holds the controller's report of it). A job in
// inches is restored in G21 (the saved positions are millimetres); its own
// units follow separately.
std::vector<std::string> restore_coordinate_commands(const nlohmann::json& checkpoint);

// The "G92" that makes the machine read the safe-stop position `stop`
// where it now reads `shown` (millimetres, as reported): the axes whose
// reading differs by half the reports' 0.001 mm or more, none when every
// axis reads it already. GRBL keeps its G92 offset in single precision and
// computes it from its own position: an offset it already holds is the one
// the job moved with, while one written again is off by float rounding (or,
// with no restart since the job, by the part of a step between the target
// GRBL keeps as its position and the step it reached), which puts the
// job's words on the other side of a half step.
std::optional<std::string> safe_stop_offset_command(const Xyz& stop, const Xyz& shown);

// The offsets the controller reported at the save: "[G54:..]" to
// "[G59:..]", "[G28:..]", "[G30:..]", "[G92:..]" and "[TLO:..]" among
// "controllerParameters" (millimetres), with the work coordinate system and
// units of "modalBefore". Throws the JSON library's errors for a missing or
// mistyped "modalBefore" member.
SavedOffsets saved_offsets(const nlohmann::json& checkpoint);

// How an entry before the saved line sets up the offsets of the resume
// line, at the safe height, where the position reads the safe-stop position
// in the system the job was saved in.
struct EntryFrameChange {
  std::optional<double> tool;                // the tool length offset to set, mm
  std::array<std::optional<double>, 3> g92;  // what "G92" makes the position read there, mm
  // The job's own word for an axis of the entry point (job_word), written
  // instead of its millimetres: GRBL then reaches the step the job reached.
  std::array<std::optional<JobWord>, 3> words;
};

// The entry commands from the safe height (in the work coordinate system
// of "modalBefore", where it was measured) to the cut at `position` (work
// coordinates of `modal`, millimetres, or the job's own words of `change`
// in their own units), in G21 for a job in inches, with the
// modal state `modal` the resumed lines run with: plane, work coordinate
// system, spindle and speed, coolant, and last the job's motion ("motion":
// "G0", "G1" or "G80"; absent, the descent's G1) with its feed ("F.." in
// G94 above 0), then its inverse-time mode ("G93").
// `change`, for a resume line before the saved one, sets the tool length
// and G92 offsets of the resume line at the safe height, after its work
// coordinate system is selected.
// `laser` (the machine's laser mode, $32=1): the approach and the descent
// run with the laser off ("M5 S.." at the job's power, no dwell), and the
// job's "M3"/"M4" with its power is the last command, where GRBL keeps the
// laser off at rest ("G0" before an "M3" unless `modal` names G0 or G80:
// the resumed line that moves in G1 carries its word, plan_entry).
std::vector<std::string> resume_entry_commands(const nlohmann::json& checkpoint, const nlohmann::json& modal,
                                               const Xyz& position, const EntryFrameChange* change = nullptr,
                                               bool laser = false);

// True when the checkpoint's program runs in inches ("modalBefore"."units"
// "G20").
bool program_in_inches(const nlohmann::json& checkpoint);

}  // namespace plintera::driver::checkpoint
