// Judging a G-code program for a resume and reconstructing, from its text
// alone, the state it has set up before a given line. Line numbers count the
// prepared, non-empty command lines from 1. Pure functions apart from reading
// the file; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint_scan.h"
#include "platform/files.h"

class GrblBlock;

namespace plintera::driver {

struct ResumeFileAnalysis {
  std::string sha256;              // of the bytes as stored, a byte-order mark included
  std::uint64_t size = 0;          // bytes as stored
  std::vector<std::string> lines;  // prepared, non-empty lines in file order
  platform::FileStamp stamp;       // of the file once read (analyze_resume_file only)
};

namespace checkpoint {

// The whole content of a file. Throws std::runtime_error "Checkpoint G-code
// file not found" when it cannot be opened or read.
std::string read(const std::filesystem::path& path);

// Refuses programs that cannot be resumed: GRBL system commands and macros
// ('$', '?', '!', '~', '#', 0x18), the words G91, G91.1, G10, G28.1, G30.1,
// G41, G42, G43, G49, M98, M99, and programs that never declare G90 and
// G20/G21.
// Without `keep_lines` the lines are judged but not kept (`lines` stays
// empty): what an identity check needs.
ResumeFileAnalysis analyze_resume_file(const std::filesystem::path& path, bool keep_lines = true);

// The same analysis of content already read.
ResumeFileAnalysis analyze_resume_text(std::string bytes, bool keep_lines = true);

// The analysis handing each prepared line to `each_line` (in order, valid
// during the call) instead of keeping it; `lines` stays empty.
using ResumeLineVisitor = std::function<void(std::string_view line)>;
ResumeFileAnalysis analyze_resume_file(const std::filesystem::path& path, const ResumeLineVisitor& each_line);
ResumeFileAnalysis analyze_resume_text(std::string bytes, const ResumeLineVisitor& each_line);

// The members of the modal-state object, as bits of ResumeReplay::set.
enum ModalMember : unsigned {
  kModalUnits = 1u << 0,
  kModalPlane = 1u << 1,
  kModalWorkCoord = 1u << 2,
  kModalFeedMode = 1u << 3,
  kModalFeed = 1u << 4,
  kModalSpindle = 1u << 5,
  kModalSpindleSpeed = 1u << 6,
  kModalCoolant = 1u << 7,
  kModalMotion = 1u << 8,
};

// A length along one axis in millimetres: what the program text gives, plus
// whole multiples of offsets the machine holds but the text does not give.
// The machine's report at the save (its offsets and parser state) resolves
// it; `resolve_axis` below.
struct AxisSum {
  static constexpr std::size_t kStartSystem = 6;  // index of the system the job started in
  double mm = 0.0;
  double start_units = 0.0;             // word values in the units the job started in
  std::array<std::int8_t, 7> system{};  // G54 to G59, then the job's starting system
  std::int8_t start_g92 = 0;            // the G92 offset the job started with
  std::int8_t start_tool = 0;           // the tool length offset the job started with (Z)
  std::int8_t g28 = 0;                  // the stored G28 position
  std::int8_t g30 = 0;                  // the stored G30 position

  AxisSum& operator+=(const AxisSum& other);
  AxisSum& operator-=(const AxisSum& other);
};

// One quantity along an axis: a sum, or unknown since `line` for `why`.
struct AxisReach {
  enum class Why : unsigned char {
    known,
    not_given,    // no line has given it (line 0: the job's start)
    probe,        // a probe stopped where it touched
    g92_unknown,  // a G92 at `line` set an offset from a position the text does not give
  };
  Why why = Why::known;
  std::uint64_t line = 0;
  AxisSum sum;
};

// Which lines changed one thing (0: none): the first and the last.
struct ChangeLines {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  void note(std::uint64_t line) {
    if (first == 0) first = line;
    last = line;
  }
};

// Where the machine stands and which offsets it holds after the replayed
// lines, followed as GRBL executes each block: a work coordinate system
// word or a program end changes only what positions mean; a G92 or a tool
// length offset likewise; a move puts the named axes at its target (a G53
// move in machine coordinates, G28 and G30 through their intermediate
// point to the stored position); a probe ends where the text does not say.
struct ResumePlace {
  static constexpr int kStartUnits = 0;
  std::array<AxisReach, 3> machine{{{AxisReach::Why::not_given, 0, {}},
                                    {AxisReach::Why::not_given, 0, {}},
                                    {AxisReach::Why::not_given, 0, {}}}};
  std::array<AxisReach, 3> g92;                // each starts as the job's starting offset
  AxisReach tool;                              // on Z; starts as the job's starting offset
  std::size_t system = AxisSum::kStartSystem;  // 0 to 5: G54 to G59
  int units = kStartUnits;                     // 20, 21, or kStartUnits
  std::array<std::uint64_t, 3> last_move{};    // the last line that moved each axis
  // The axis word of that move as GRBL's line buffer holds it ("0.55") and
  // the units it was read in (20 or 21), where the move went to a work
  // position through the offsets then in force; empty otherwise (a G53,
  // G28 or G30 move, a probe, or units the job started in).
  std::array<std::string, 3> word;
  std::array<int, 3> word_units{};
  ChangeLines system_lines;
  ChangeLines units_lines;
  ChangeLines tool_lines;
  std::array<ChangeLines, 3> g92_lines;
  // The first G92.2 or G92.3 line (0: none) and its word: GRBL 1.1 refuses
  // them, so the job cannot have run past that line as the text says.
  std::uint64_t refused_line = 0;
  std::string refused_word;
  ResumePlace();
};

// What replaying the first lines of a program sets up.
struct ResumeReplay {
  nlohmann::json modal;  // the modal-state object
  Xyz position{};        // last programmed X, Y, Z in the program's units
  Xyz position_mm{};     // the same, each axis converted by the units of its line
  // The feed mode and feed as the controller holds them: "G93" or "G94";
  // in G94 millimetres per minute (an F word converted by the units of its
  // line), in G93 the inverse time of the last line. Leaving G93, and any
  // G93 line without F, clears the feed.
  std::string feed_mode = "G94";
  double feed_rate = 0.0;
  // The modal motion as "$G" names it ("G0", "G1", "G2", "G3", "G38.2" to
  // "G38.5", "G80"): what a line with axis words and no motion word does.
  // A program end selects G1.
  std::string motion = "G0";
  unsigned set = 0;  // the ModalMember bits of the members a replayed line set
  ResumePlace place;
};

// What a line does with the modal motion, as GRBL reads it: selects one (a
// motion word, or a program end, which leaves G1), moves in it (axis words
// that no G10, G28, G30, G92 or G43.1 of the line takes), or neither. A
// line GRBL refuses in every state does nothing.
enum class MotionUse { none, selects, moves };
MotionUse motion_use(std::string_view line);

// Replays lines one at a time, so a caller that reads the program once can
// reconstruct the state at any line without keeping the lines.
class ResumeReplayer {
 public:
  // Throws std::runtime_error "Relative mode is not resumable" for a G word
  // of code 91; the state then stays as before the line.
  void feed(std::string_view line);
  ResumeReplay result() const;

 private:
  struct BlockWords;
  static BlockWords block_words(const GrblBlock& grbl);
  void follow_machine(const BlockWords& words);

  int units_ = 21;
  int work_ = 54;
  int plane_ = 17;
  int spindle_ = 5;
  int coolant_ = 9;
  int feed_mode_ = 94;
  double feed_ = 0.0;
  double feed_rate_ = 0.0;
  double speed_ = 0.0;
  unsigned set_ = 0;
  bool inches_ = false;
  Xyz position_{};
  Xyz position_mm_{};
  std::uint64_t line_ = 0;  // lines fed
  int motion_ = 0;          // the modal motion: G code times ten (0, 10, 20, 30, 382 to 385, 800)
  ResumePlace place_;
};

// Replays the first `count` lines (all when larger). Throws
// std::runtime_error "Relative mode is not resumable" for a G word of code 91.
ResumeReplay replay_resume(const std::vector<std::string>& lines, std::uint64_t count);

// The modal state after `count` lines; writes the position in program units
// to `position` when given.
nlohmann::json resume_modal(const std::vector<std::string>& lines, std::uint64_t count, Xyz* position);

// The offsets and parser state the controller reported at the save, in
// millimetres; an offset its report did not hold is empty.
struct SavedOffsets {
  std::array<std::optional<Xyz>, 6> systems;  // G54 to G59
  std::optional<Xyz> g28;
  std::optional<Xyz> g30;
  std::optional<Xyz> g92;
  std::optional<double> tool;
  std::size_t system = 0;  // the active system, 0 to 5
  bool inches = false;     // the parser's units
  // The work offset of the active system on `axis`: system + G92 (+ tool
  // on Z); empty when the report lacks a part of it.
  std::optional<double> work_offset(std::size_t axis) const;
};

// The value of `reach` on `axis` with the offsets of the save. `saved` is
// the replay up to the saved line, whose machine position `cut_machine` is
// (when given): an offset the job started with is the one reported when no
// line before the saved line changed it, or follows from the reported
// offsets and the cut position when it is the one part of them the replay
// does not give. Throws std::runtime_error "Cannot resume at line
// <resume_line>: " and the reason, naming the line that made it unknown.
double resolve_axis(const AxisReach& reach, std::size_t axis, const ResumePlace& saved,
                    const SavedOffsets& offsets, std::uint64_t resume_line, const Xyz* cut_machine = nullptr);

// The machine position and the offsets in force before an earlier resume
// line, in millimetres.
struct ResumeFrame {
  Xyz machine{};
  std::size_t system = 0;  // 0 to 5
  Xyz g92{};
  double tool = 0.0;
};

// The frame before `resume_line`: `at_line` replays the lines before it,
// `at_saved` those before the saved line, whose machine position
// `cut_machine` is. An axis or an offset no line from the resume line to
// the saved line changes is the one of the save. Throws std::runtime_error
// "Cannot resume at line <resume_line>: ..." naming the line that makes a
// part of it unknown.
ResumeFrame resume_frame(const ResumePlace& at_line, const ResumePlace& at_saved, std::uint64_t resume_line,
                         const SavedOffsets& offsets, const Xyz& cut_machine);

// The work position the program text gives after the replayed lines, in
// millimetres of the work coordinates in force there; empty for an axis the
// text does not give there (never programmed, a probe's end, an offset
// neither the text nor the offsets of the save resolve).
std::array<std::optional<double>, 3> program_work_position(const ResumePlace& place,
                                                           const SavedOffsets& offsets);

// The word a move to the position of `place` on `axis` is written with
// so that GRBL reaches the very step the job's own line reached: the job's
// word in its units, when GRBL reads it with the offsets that line moved
// with, that is when no later line changed the work coordinate system, the
// axis' G92 offset or (Z) the tool length offset. GRBL turns a word into
// steps in single precision (the word times 25.4 in inches, plus the
// offsets, times the steps per millimetre, rounded): the same text through
// the same units and offsets is the same computation, where a millimetre
// value of the position can round to the other side of a half step.
// Empty when there is no such word.
struct JobWord {
  std::string text;
  int units = 21;  // 20 or 21
};
std::optional<JobWord> job_word(const ResumePlace& place, std::size_t axis);

// Where and in which state a job resumed before its saved line enters.
struct ResumeEntryState {
  nlohmann::json modal;  // the modal-state object, "feed" in millimetres per minute in G94
};

// The modal state the program has set up before the resume line
// (`before_line`, the replay of the lines before it). A member that no line
// before the saved line sets (`set_before_saved_line`) has held since the
// job started and is taken from the machine's report at the save
// (`modal_before`); a member the program first sets between the two lines
// starts from the replay's defaults, the controller's state after a reset
// or a program end. The motion ("motion") is the exception: the one the job
// started in is null (unknown) unless the report at the save still holds
// it, since the reset's G0 tells nothing of a job started after manual
// moves. Throws the JSON library's errors for a missing or
// mistyped member of `modal_before` that is needed.
ResumeEntryState resume_entry_state(const ResumeReplay& before_line, unsigned set_before_saved_line,
                                    const nlohmann::json& modal_before);

}  // namespace checkpoint
}  // namespace plintera::driver
