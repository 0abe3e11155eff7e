// G-code line preparation and program reading. Both operations are pure and
// may run on any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

// One program line of a loaded job.
struct GCodeCommand {
  std::int32_t line = 0;           // counted from 1 over the kept lines only
  std::string command;             // kept text, case as in the source
  std::string status = "Pending";  // "Pending", "Sent", "Processed" or "Error"
  std::string response;            // the controller's reply for this line
  double estimated_seconds = 0.0;  // cumulative, up to and including this line
};

struct GCodeParseResult {
  std::vector<GCodeCommand> commands;
  bool has_bounds = false;  // while false the bounds keep their start values
  float min_x = 999999.0f;
  float max_x = -999999.0f;
  float min_y = 999999.0f;
  float max_y = -999999.0f;
};

class GCodeParser {
 public:
  // The executable part of one line: comments removed (";" to the end at
  // depth 0, nested parentheses) and " \t\r\n" trimmed from both ends.
  // Preparing a prepared line returns it unchanged.
  static std::string PrepareCommand(const std::string& line);

  // True exactly when PrepareCommand(line) == line, without building the
  // copy: no "(" and no ";" anywhere, and no " \t\r\n" at either end.
  static bool IsPrepared(std::string_view line);

  // Reads `input` to its end. `skip_empty` drops lines that are empty after
  // their leading blanks; `prepare` prepares each line and drops lines that
  // come out empty or begin with "%". Never throws for any content; a stream
  // that fails part-way returns the lines read so far.
  static GCodeParseResult Parse(std::istream& input, bool skip_empty, bool prepare);
  // Parse without building records: hands each kept line, in order, to
  // `keep` and returns the bounds alone (no commands). The view is valid
  // during the call.
  static GCodeParseResult ParseLines(std::istream& input, bool skip_empty, bool prepare,
                                     const std::function<void(std::string_view)>& keep);

  // The line selection of Parse alone: hands each kept line, in order, to
  // `keep`, without numbering or bounds. The view is valid during the call.
  static void ReadLines(std::istream& input, bool skip_empty, bool prepare,
                        const std::function<void(std::string_view)>& keep);
  // The same over text already in memory: lines end at "\n" exactly as
  // std::getline ends them.
  static void ReadLines(std::string_view text, bool skip_empty, bool prepare,
                        const std::function<void(std::string_view)>& keep);

  // Where the kept line `kept` (counted from 0) of `input` came from, under
  // the selection of ReadLines: its line number in the input (counted from
  // 1, as an editor shows it) and the input's text of that line without its
  // line ending; 0 and "" when the input keeps fewer lines.
  static std::size_t SourceLine(std::istream& input, bool skip_empty, bool prepare, std::size_t kept,
                                std::string& text);
};
