// Judging a G-code program for a resume and reconstructing, from its text
// alone, the state it has set up before a given line. Line numbers count the
// prepared, non-empty command lines from 1. Pure functions apart from reading
// the file; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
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

// What replaying the first lines of a program sets up.
struct ResumeReplay {
  nlohmann::json modal;               // the modal-state object
  Xyz position{};                     // last programmed X, Y, Z in the program's units
  Xyz position_mm{};                  // the same, each axis converted by the units of its line
  bool machine_or_home_move = false;  // a G53, G28 or G30 word was replayed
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
  int units_ = 21;
  int work_ = 54;
  int plane_ = 17;
  int spindle_ = 5;
  int coolant_ = 9;
  double feed_ = 0.0;
  double speed_ = 0.0;
  bool inches_ = false;
  bool machine_or_home_move_ = false;
  Xyz position_{};
  Xyz position_mm_{};
};

// Replays the first `count` lines (all when larger). Throws
// std::runtime_error "Relative mode is not resumable" for a G word of code 91.
ResumeReplay replay_resume(const std::vector<std::string>& lines, std::uint64_t count);

// The modal state after `count` lines; writes the position in program units
// to `position` when given.
nlohmann::json resume_modal(const std::vector<std::string>& lines, std::uint64_t count, Xyz* position);

}  // namespace checkpoint
}  // namespace plintera::driver
