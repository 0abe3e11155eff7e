/*
 * Builds a resume checkpoint from a drained job boundary and turns a saved checkpoint back into a
 * program that finishes the job. checkpoint_from_boundary checks the prepared lines, parses one
 * "[GC:...]" modal report into the record, settles the tool number and fingerprints the job bytes.
 * safe_restore_commands compares the saved record with live machine state and emits the lift and
 * XY return moves. make_resume_program checks the same prepared lines again, calls
 * safe_restore_commands, then appends the recorded modal state, an optional feed-controlled
 * descent and the job lines from `next` on. Every failed check throws instead of returning a
 * partial result.
 */
#include "gcode/checkpoint_resume.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "gcode/fingerprint.h"
#include "gcode/number_text.h"

namespace plintera::driver {

namespace {

// Equals the 10,000,000 line limit valid_record enforces on `total`, so any job accepted here also
// passes checkpoint validation.
constexpr std::size_t kMaxJobLines = 10000000;
constexpr std::size_t kMaxJobLineBytes = 4096;
// 256 MiB, the cap on the fingerprinted job text including one line feed per line.
constexpr std::size_t kMaxJobBytes = 268435456;
constexpr std::size_t kMaxModalWords = 32;
// Upper bound on the absolute value of any parsed modal number and of live positions.
constexpr double kMaxMagnitude = 1e9;
// Same tool range valid_record accepts, 0 to 1,000,000.
constexpr int kMaxTool = 1000000;
// Used both as the live-versus-saved match tolerance and as the height gap that triggers a
// controlled descent.
constexpr double kResumeTolerance = 0.01;
constexpr const char* kRestoreMismatch = "Explicit checkpoint restore context is incomplete or mismatched";

[[noreturn]] void refuse(const char* message) {
  throw std::invalid_argument(message);
}

bool bounded(double value) {
  return std::isfinite(value) && std::fabs(value) <= kMaxMagnitude;
}

// Every prepared line followed by one line feed: the bytes a checkpoint's
// job fingerprint is taken over.
std::string exact_job_bytes(const std::vector<std::string>& lines) {
  // An empty job and one over the line limit are refused before any byte is built.
  if (lines.empty() || lines.size() > kMaxJobLines) refuse("Checkpoint job command count is invalid");
  std::string bytes;
  for (const std::string& line : lines) {
    // Only printable ASCII 32 to 126 passes, so no line can hold a line feed, carriage return or
    // tab and the joined bytes split back into the same lines.
    const bool ascii = std::all_of(line.begin(), line.end(), [](char c) { return c >= 32 && c <= 126; });
    if (line.empty() || line.size() > kMaxJobLineBytes || !ascii) {
      refuse("Checkpoint job must contain normalized nonempty ASCII command lines");
    }
    // The +1 counts the line feed appended after this line, so the total can reach exactly
    // kMaxJobBytes but never exceed it.
    if (bytes.size() + line.size() + 1 > kMaxJobBytes)
      throw std::length_error("Checkpoint job exceeds 256 MiB");
    if (bytes.capacity() < bytes.size() + line.size() + 1) {
      // Grows by doubling, capped at the limit, so a long job reallocates only a logarithmic
      // number of times; e.g. capacity 100 needing 130 reserves 200.
      bytes.reserve(std::min(kMaxJobBytes, std::max(bytes.capacity() * 2, bytes.size() + line.size() + 1)));
    }
    bytes += line;
    bytes += '\n';
  }
  return bytes;
}

// A line starting with "$KNIFE" marks a job whose current tool must be confirmed by the caller,
// not taken from the report's T word.
bool has_tool_magazine_lines(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(),
                     [](const std::string& line) { return line.starts_with("$KNIFE"); });
}

// `prefix` followed by `value` in fixed notation with 6 decimals.
std::string word(std::string_view prefix, double value) {
  std::string text(prefix);
  number_text::append_fixed6(text, value);
  return text;
}

// Reads the modal words of a "[GC:...]" report into `record`; returns the
// report's tool number.
int read_modal_report(std::string_view report, Checkpoint& record) {
  // Six bytes is the shortest report with at least one character between "[GC:" and "]"; CR, LF
  // and NUL anywhere mean the input holds more than one line.
  if (report.size() < 6 || report.size() > 4096 || !report.starts_with("[GC:") || !report.ends_with("]") ||
      report.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    refuse("Expected one fresh complete [GC:] report");
  }
  // Drops the four-byte "[GC:" prefix and the closing "]".
  const std::string_view inner = report.substr(4, report.size() - 5);
  bool seen_f = false, seen_s = false, seen_t = false, seen_motion = false, seen_frame = false;
  bool seen_plane = false, seen_units = false, seen_distance = false, seen_feed_mode = false;
  bool seen_spindle = false, seen_m7 = false, seen_m8 = false, seen_m9 = false;
  int tool = 0;
  const auto mark = [](bool& seen) {
    if (seen) refuse("Duplicate GC modal group/parameter");
    seen = true;
  };
  // Split first, so the word limit holds whatever the words are.
  std::array<std::string_view, kMaxModalWords> words;
  std::size_t count = 0;
  for (std::size_t pos = 0;;) {
    while (pos < inner.size() && number_text::is_space(inner[pos])) ++pos;
    if (pos == inner.size()) break;
    std::size_t end = pos;
    while (end < inner.size() && !number_text::is_space(inner[end])) ++end;
    // Refused when a 33rd word appears, before any word is interpreted.
    if (count == kMaxModalWords) throw std::length_error("Too many GC modal words");
    words[count++] = inner.substr(pos, end - pos);
    pos = end;
  }
  for (std::size_t index = 0; index < count; ++index) {
    const std::string_view word = words[index];
    // Each word needs a letter and at least one number character, so number[0] below is always in
    // range.
    if (word.size() < 2) refuse("Malformed GC modal word");
    const char letter = word[0];
    std::string_view number = word.substr(1);
    // std::from_chars accepts a leading '-' but not '+', so one '+' is stripped here; "++5" and
    // "+-5" are refused rather than reaching the parser.
    if (number[0] == '+') {
      if (number.size() == 1) refuse("Malformed finite GC modal number");
      if (number[1] == '+' || number[1] == '-') refuse("Repeated GC numeric sign");
      number.remove_prefix(1);
    }
    double v = 0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), v);
    // A partial parse such as "F12x" and inf or nan, which from_chars can produce, are all
    // refused.
    if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size() || !bounded(v)) {
      refuse("Malformed finite GC modal number");
    }
    switch (letter) {
      case 'F':
        mark(seen_f);
        if (v < 0) refuse("Negative GC feed rate");
        record.feed = v;
        break;
      case 'S':
        mark(seen_s);
        if (v < 0) refuse("Negative GC spindle speed");
        record.speed = v;
        break;
      case 'T':
        mark(seen_t);
        // The tool must be a whole number in range, so "T3.5" is refused and the cast below cannot
        // overflow.
        if (v < 0 || v > kMaxTool || v != std::floor(v)) refuse("Invalid GC tool index");
        tool = static_cast<int>(v);
        break;
      case 'G':
        // Only G0 and G1 set a recorded motion mode; G21, G90, G17 and G94 are required words that
        // record nothing, and any other G value refuses the whole report.
        if (v == 0 || v == 1) {
          mark(seen_motion);
          record.motion = v == 0 ? "G0" : "G1";
        } else if (v == 21) {
          mark(seen_units);
        } else if (v == 90) {
          mark(seen_distance);
        } else if (v == 17) {
          mark(seen_plane);
        } else if (v == 94) {
          mark(seen_feed_mode);
        } else if (v >= 54 && v <= 59 && v == std::floor(v)) {
          mark(seen_frame);
          // Builds the three-character frame name; G54 gives '0' + 54 - 50 = '4', so "G54".
          record.frame = {'G', '5', static_cast<char>('0' + static_cast<int>(v) - 50)};
        } else {
          refuse("Checkpoint does not support this GC coordinate/motion/feed mode");
        }
        break;
      case 'M':
        if (v == 3 || v == 4 || v == 5) {
          mark(seen_spindle);
          // M3 gives spindle on clockwise, M4 spindle on counterclockwise, M5 spindle off with
          // clockwise left true.
          record.spindle = v != 5;
          record.clockwise = v != 4;
        } else if (v == 7) {
          mark(seen_m7);
          record.mist = true;
        } else if (v == 8) {
          mark(seen_m8);
          record.coolant = true;
        } else if (v == 9) {
          mark(seen_m9);
        } else {
          refuse("Unsupported M mode in GC snapshot");
        }
        break;
      default:
        refuse("Unknown GC modal word");
    }
  }
  // Every group must appear exactly once, plus at least one coolant word; M7 and M8 may appear
  // together, but M9 with either of them is refused.
  const bool complete = seen_f && seen_s && seen_t && seen_motion && seen_frame && seen_plane && seen_units &&
                        seen_distance && seen_feed_mode && seen_spindle && (seen_m7 || seen_m8 || seen_m9) &&
                        !(seen_m9 && (seen_m7 || seen_m8));
  if (!complete) refuse("GC snapshot is incomplete or has incompatible coolant modes");
  return tool;
}

}  // namespace

Checkpoint checkpoint_from_boundary(const std::vector<std::string>& lines, std::uint64_t next,
                                    const std::string& device, const std::array<double, 3>& work,
                                    const std::array<double, 3>& machine, std::string_view modal_report,
                                    const std::vector<double>& aux, std::optional<int> confirmed_tool) {
  // The job is checked before the report, so a bad job fails first.
  const std::string bytes = exact_job_bytes(lines);
  // next may equal the line count, recording a finished job, though safe_restore_commands later
  // refuses to resume one.
  if (next > lines.size()) throw std::out_of_range("Checkpoint line lies beyond prepared job");
  Checkpoint record;
  const int report_tool = read_modal_report(modal_report, record);
  if (has_tool_magazine_lines(lines)) {
    record.confirm_tool = true;
    // For a KNIFE job the report's T word is parsed but not used; only an explicit confirmed tool
    // in range is accepted.
    if (!confirmed_tool || *confirmed_tool < 0 || *confirmed_tool > kMaxTool) {
      refuse("Custom KNIFE jobs require actual current-tool confirmation; GC T alone is insufficient");
    }
    record.tool = *confirmed_tool;
  } else {
    // Without KNIFE lines a confirmed tool is optional but, when given, must equal the report's T.
    if (confirmed_tool && *confirmed_tool != report_tool)
      refuse("Confirmed tool differs from fresh firmware GC tool");
    record.tool = report_tool;
  }
  record.job = fingerprint_job(bytes);
  record.device = device;
  record.next = next;
  record.total = lines.size();
  record.work = work;
  record.machine = machine;
  record.aux = aux;
  // Offset is machine minus work per axis, e.g. machine X 150 and work X 50 give offset 100;
  // validate_checkpoint checks this relation.
  for (std::size_t axis = 0; axis < 3; ++axis) record.offset[axis] = machine[axis] - work[axis];
  record.stable = true;
  // encode_checkpoint runs validate_checkpoint and throws on any invalid field; the encoded text
  // is discarded.
  encode_checkpoint(record);
  return record;
}

std::vector<std::string> safe_restore_commands(const Checkpoint& checkpoint, const RestoreContext& live,
                                               double safe_z, double tolerance) {
  validate_checkpoint(checkpoint);
  // A checkpoint with tool 0 and no confirmation requirement passes without a live tool; otherwise
  // the live confirmed tool must equal the saved one.
  const bool tool_ok = (checkpoint.tool == 0 && !checkpoint.confirm_tool) ||
                       (live.tool.has_value() && *live.tool == checkpoint.tool);
  const bool positions_ok =
      std::all_of(live.work.begin(), live.work.end(), [](double v) { return bounded(v); }) &&
      std::all_of(live.machine.begin(), live.machine.end(), [](double v) { return bounded(v); });
  // Needs a drained, reference-confirmed, fresh live state for the same job, device and frame, an
  // unfinished job, the same number of auxiliary axes and bounded inputs.
  const bool context_ok = live.drained && live.reference_confirmed && live.fresh &&
                          live.job == checkpoint.job && live.device == checkpoint.device &&
                          live.frame == checkpoint.frame && checkpoint.next < checkpoint.total &&
                          live.aux.size() == checkpoint.aux.size() && tool_ok && positions_ok &&
                          bounded(safe_z) && std::isfinite(tolerance) && tolerance > 0;
  if (!context_ok) refuse(kRestoreMismatch);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // The live machine-minus-work offset must match the saved one per axis, so a changed work
    // origin blocks the restore.
    if (std::fabs(live.machine[axis] - live.work[axis] - checkpoint.offset[axis]) > tolerance) {
      refuse("Machine/work frame changed since checkpoint; restore is forbidden");
    }
  }
  for (std::size_t i = 0; i < live.aux.size(); ++i) {
    if (!std::isfinite(live.aux[i]) || std::fabs(live.aux[i] - checkpoint.aux[i]) > tolerance) {
      refuse("Auxiliary machine axis changed since checkpoint; restore is forbidden");
    }
  }
  // Millimetre units and absolute distances are set before any move, so the coordinates below mean
  // what they meant at the checkpoint.
  std::vector<std::string> commands{"G21", "G90"};
  // The travel height is never below the live height; e.g. saved Z -2, live Z 5 and safe_z 10 give
  // 10, while live Z 12 gives 12 and no lift.
  const double target = std::max({checkpoint.work[2], live.work[2], safe_z});
  // The lift is emitted only when the target is more than `tolerance` above the live Z, so this
  // function never lowers the tool.
  if (target > live.work[2] + tolerance) commands.push_back(word("G0 Z", target));
  // The XY rapid runs at the height reached above, landing over the checkpoint position.
  commands.push_back(word("G0 X", checkpoint.work[0]) + word(" Y", checkpoint.work[1]));
  return commands;
}

std::vector<std::string> make_resume_program(const Checkpoint& checkpoint,
                                             const std::vector<std::string>& lines,
                                             const RestoreContext& live, double safe_z) {
  {
    // The lines are rebuilt and fingerprinted again, so an edited, reordered or truncated job is
    // refused even with the same line count.
    const std::string bytes = exact_job_bytes(lines);
    if (fingerprint_job(bytes) != checkpoint.job || lines.size() != checkpoint.total ||
        has_tool_magazine_lines(lines) != checkpoint.confirm_tool) {
      refuse("Prepared resume job no longer matches saved checkpoint");
    }
  }
  // Every refusal in safe_restore_commands also stops the resume program.
  std::vector<std::string> program = safe_restore_commands(checkpoint, live, safe_z, kResumeTolerance);
  const double work_z = checkpoint.work[2];
  // Descent is needed when the travel height exceeds the saved Z by more than the tolerance; e.g.
  // saved Z -2 and travel height 10 give a 12 gap, so true.
  const bool descent = std::max({work_z, live.work[2], safe_z}) - work_z > kResumeTolerance;
  // The descent is a G1 at the recorded feed, which cannot be zero.
  if (descent && checkpoint.feed == 0)
    refuse("Recorded positive feed is required for controlled checkpoint descent");
  if (checkpoint.spindle && checkpoint.speed == 0)
    refuse("Recorded positive spindle speed is required for restart");
  const auto next = static_cast<std::size_t>(checkpoint.next);
  // The extra 10 covers the frame, modal, coolant, descent and motion lines pushed below.
  program.reserve(program.size() + 10 + (lines.size() - next));
  // The saved frame is selected before any modal or motion word so the descent uses the
  // checkpoint's coordinates.
  program.push_back(checkpoint.frame);
  program.push_back("G17 G94");
  if (checkpoint.feed > 0) program.push_back(word("F", checkpoint.feed));
  program.push_back(word("S", checkpoint.speed));
  program.push_back(!checkpoint.spindle ? "M5" : checkpoint.clockwise ? "M3" : "M4");
  // M9 clears all coolant first, so only the recorded mist and flood states are switched back on.
  program.push_back("M9");
  if (checkpoint.mist) program.push_back("M7");
  if (checkpoint.coolant) program.push_back("M8");
  // The descent restores the saved Z at the recorded feed with the spindle and coolant already
  // running.
  if (descent) program.push_back(word("G1 Z", work_z) + word(" F", checkpoint.feed));
  // The saved G0 or G1 is restored last, after the descent's G1, so the first job line runs in the
  // recorded motion mode.
  program.push_back(checkpoint.motion);
  // safe_restore_commands has ensured next < total, so this range holds at least one job line.
  program.insert(program.end(), lines.begin() + static_cast<std::ptrdiff_t>(next), lines.end());
  return program;
}

}  // namespace plintera::driver
