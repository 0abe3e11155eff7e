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
};

// The offsets a program sets itself, as the controller keeps them, in
// millimetres. The controller sets a G92 offset so that the position it is
// at reads the given value; the program text gives that offset only
// relative to an anchor: the offset the job started with (kStartAnchor),
// none after a G92.1 (kClearedAnchor), or the unknown offset a G92 set at a
// line whose position the program does not give (that line's number).
struct ResumeOffsets {
  static constexpr std::int64_t kStartAnchor = 0;
  static constexpr std::int64_t kClearedAnchor = -1;
  std::array<std::int64_t, 3> g92_anchor{};  // per axis
  Xyz g92{};                                 // the offset minus its anchor's
  std::array<std::uint64_t, 3> g92_line{};   // the line that set the anchor (0: none)
  // The tool length offset (Z) the program set last: G43.1 Z, or 0 after
  // G49; none before the program sets one.
  std::optional<double> tool;
  // Per axis, the line after which the work position reads an amount the
  // program does not give (a G92.1 clearing an offset of unknown size); 0
  // once a move gives it again. The anchor of the offset it cleared.
  std::array<std::uint64_t, 3> position_unknown_line{};
  std::array<std::int64_t, 3> position_unknown_anchor{};
  // The first G92.2 or G92.3 line (0: none) and its word: GRBL 1.1 refuses
  // them, so the job cannot have run past that line as the text says.
  std::uint64_t refused_line = 0;
  std::string refused_word;
};

// What replaying the first lines of a program sets up.
struct ResumeReplay {
  nlohmann::json modal;               // the modal-state object
  Xyz position{};                     // last programmed X, Y, Z in the program's units
  Xyz position_mm{};                  // the same, each axis converted by the units of its line
  bool machine_or_home_move = false;  // a G53, G28 or G30 word was replayed
  // The feed mode and feed as the controller holds them: "G93" or "G94";
  // in G94 millimetres per minute (an F word converted by the units of its
  // line), in G93 the inverse time of the last line. Leaving G93, and any
  // G93 line without F, clears the feed.
  std::string feed_mode = "G94";
  double feed_rate = 0.0;
  unsigned set = 0;  // the ModalMember bits of the members a replayed line set
  ResumeOffsets offsets;
};

// Replays lines one at a time, so a caller that reads the program once can
// reconstruct the state at any line without keeping the lines.
class ResumeReplayer {
 public:
  // Throws std::runtime_error "Relative mode is not resumable" for a G word
  // of code 91; the state then stays as before the line.
  void feed(std::string_view line);
  ResumeReplay result() const;

 private:
  struct OffsetWords;
  void track_offsets(const OffsetWords& words, bool system_changed, const Xyz& reading_mm, double scale);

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
  bool machine_or_home_move_ = false;
  Xyz position_{};
  Xyz position_mm_{};
  std::uint64_t line_ = 0;  // lines fed
  ResumeOffsets offsets_;
  // Per axis: the work position there is the program's own (a move or a
  // G92 gave it since the last change of the work offset's system).
  std::array<bool, 3> known_{};
  bool work_given_ = false;  // a line chose the work system (the job's own one is unknown)
  bool probing_ = false;     // the motion mode is a probe cycle (G38.2 to G38.5)
};

// Replays the first `count` lines (all when larger). Throws
// std::runtime_error "Relative mode is not resumable" for a G word of code 91.
ResumeReplay replay_resume(const std::vector<std::string>& lines, std::uint64_t count);

// The modal state after `count` lines; writes the position in program units
// to `position` when given.
nlohmann::json resume_modal(const std::vector<std::string>& lines, std::uint64_t count, Xyz* position);

// Where and in which state a job resumed before its saved line enters.
struct ResumeEntryState {
  nlohmann::json modal;  // the modal-state object, "feed" in millimetres per minute in G94
  Xyz position_mm{};     // the entry point in the program's work coordinates
};

// The state the program has set up before the resume line (`before_line`,
// the replay of the lines before it). A member that no line before the
// saved line sets (`set_before_saved_line`) has held since the job started
// and is taken from the machine's report at the save (`modal_before`); a
// member the program first sets between the two lines starts from the
// replay's defaults, the controller's state after a reset or a program end.
// Throws the JSON library's errors for a missing or mistyped member of
// `modal_before` that is needed.
ResumeEntryState resume_entry_state(const ResumeReplay& before_line, unsigned set_before_saved_line,
                                    const nlohmann::json& modal_before);

// How the offsets in force at an earlier resume line differ from those at
// the saved line, which the restore re-establishes.
struct EntryOffsetChange {
  Xyz g92{};              // the G92 offset at the resume line minus the saved line's, mm
  double saved_tool = 0;  // tool length offset at the saved line, mm
  double tool = 0;        // tool length offset at the resume line, mm
  // Offsets closer than the commands' 0.001 mm are the same.
  static bool differs(double a, double b);
};

// `at_line` and `at_saved_line` replay the lines before the resume line and
// before the saved line; `reported_tool` is the tool length offset the
// controller reported at the save, when known. A tool offset the program
// first sets between the two lines was not in force at the resume line:
// the job is taken to have started without one, as the controller does
// after a reset. Throws std::runtime_error naming the line when the
// offsets at the resume line cannot be known from the program.
EntryOffsetChange entry_offset_change(const ResumeReplay& at_line, const ResumeReplay& at_saved_line,
                                      std::uint64_t resume_line, std::optional<double> reported_tool);

}  // namespace checkpoint
}  // namespace plintera::driver
