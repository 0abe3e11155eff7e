#include "checkpoint/resume_analysis.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "checkpoint/checkpoint_replies.h"
#include "controller/gcode_parser.h"
#include "gcode/fingerprint.h"

namespace plintera::driver::checkpoint {

namespace {

constexpr std::string_view kRefusedWords[] = {"G91", "G91.1", "G10", "G28.1", "G30.1", "G41",
                                              "G42", "G43",   "G49", "M98",   "M99"};

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The prepared line in upper case without any white space, into `out`
// (reused across lines so that its storage is kept).
void compact_line(std::string_view prepared, std::string& out) {
  out.clear();
  for (char c : prepared) {
    if (is_white(c)) continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
}

// GCodeParser::PrepareCommand without copying the common lines: a line
// without "(" only loses a ";" comment and its surrounding blanks, which a
// view can express; any other line is prepared into `scratch`.
std::string_view prepare_view(std::string_view raw, std::string& scratch) {
  if (raw.find('(') != std::string_view::npos) {
    scratch = GCodeParser::PrepareCommand(std::string(raw));
    return scratch;
  }
  std::string_view line = raw.substr(0, raw.find(';'));
  const auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && trimmed(line.front())) line.remove_prefix(1);
  while (!line.empty() && trimmed(line.back())) line.remove_suffix(1);
  return line;
}

// What one pass over a compact line finds of the words the analysis tests.
struct LineWords {
  bool refused = false;   // a word of the refused table
  bool absolute = false;  // G90
  bool units = false;     // G20 or G21
};

// Every occurrence of these words starts at a "G" or an "M", so one pass
// over those letters finds what a search for each word would.
LineWords scan_words(std::string_view compact) {
  LineWords out;
  for (std::size_t pos = 0; pos < compact.size(); ++pos) {
    const char c = compact[pos];
    if (c != 'G' && c != 'M') continue;
    for (const std::string_view word : kRefusedWords)
      out.refused = out.refused || word_at(compact, pos, word);
    out.absolute = out.absolute || word_at(compact, pos, "G90");
    out.units = out.units || word_at(compact, pos, "G20") || word_at(compact, pos, "G21");
  }
  return out;
}

}  // namespace

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in || std::filesystem::is_directory(path))
    throw std::runtime_error("Checkpoint G-code file not found");
  // One allocation of the file's size where it is known, filled once (no
  // zero-filling first); the stream is read to its end whatever the size.
  std::string bytes;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (!error && size < bytes.max_size()) bytes.reserve(static_cast<std::size_t>(size));
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw std::runtime_error("Checkpoint G-code file not found");
  return bytes;
}

ResumeFileAnalysis analyze_resume_file(const std::filesystem::path& path, bool keep_lines) {
  return analyze_resume_text(read(path), keep_lines);
}

ResumeFileAnalysis analyze_resume_file(const std::filesystem::path& path,
                                       const ResumeLineVisitor& each_line) {
  return analyze_resume_text(read(path), each_line);
}

ResumeFileAnalysis analyze_resume_text(std::string bytes, bool keep_lines) {
  std::vector<std::string> lines;
  if (keep_lines) lines.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1);
  ResumeFileAnalysis out = analyze_resume_text(std::move(bytes), [&](std::string_view line) {
    if (keep_lines) lines.emplace_back(line);
  });
  out.lines = std::move(lines);
  return out;
}

ResumeFileAnalysis analyze_resume_text(std::string bytes, const ResumeLineVisitor& each_line) {
  ResumeFileAnalysis out;
  out.sha256 = fingerprint_job(bytes);
  out.size = bytes.size();
  std::string_view text(bytes);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool absolute_seen = false;
  bool units_seen = false;
  bool any_line = false;
  std::string compact;
  std::string prepared_copy;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(position, end - position);
    position = end + 1;
    std::string_view prepared = prepare_view(raw, prepared_copy);
    // The controller never loads a "%" line (a program's start and end
    // mark), so it is not part of the stream the checkpoint numbers.
    if (prepared.empty() || prepared.front() == '%') continue;
    compact_line(prepared, compact);
    if (compact.find_first_of(std::string_view("$?!~#\x18", 6)) != std::string::npos) {
      throw std::runtime_error("GRBL system commands/macros are not resumable");
    }
    const LineWords words = scan_words(compact);
    if (words.refused) throw std::runtime_error("Unsupported resume command: " + std::string(prepared));
    absolute_seen = absolute_seen || words.absolute;
    units_seen = units_seen || words.units;
    any_line = true;
    each_line(prepared);
  }
  if (!any_line || !absolute_seen || !units_seen) {
    throw std::runtime_error("Resume file must explicitly declare G90 and G20/G21");
  }
  return out;
}

namespace {

struct Word {
  char letter;
  double value;
};

// The words of one line: a letter (either case), optional white space and
// a decimal number without exponent; anything else is skipped.
template <typename Visit>
void for_each_word(std::string_view line, Visit&& visit) {
  std::size_t i = 0;
  while (i < line.size()) {
    char letter = line[i];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') {
      ++i;
      continue;
    }
    std::size_t pos = i + 1;
    while (pos < line.size() && is_white(line[pos])) ++pos;
    const std::size_t end = number_end(line, pos, false);
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    visit(Word{letter, number_value(line.substr(pos, end - pos))});
    i = end;
  }
}

long long code_of(double value) {
  return static_cast<long long>(std::floor(value + 0.5));
}

}  // namespace

void ResumeReplayer::feed(std::string_view line) {
  Word words[64];
  std::size_t count = 0;
  std::vector<Word> more;
  bool inches = inches_;
  for_each_word(line, [&](const Word& w) {
    if (count < std::size(words)) {
      words[count++] = w;
    } else {
      more.push_back(w);
    }
    if (w.letter != 'G') return;
    // Units apply to the whole block, whatever the order of its words.
    const long long code = code_of(w.value);
    if (code == 91) throw std::runtime_error("Relative mode is not resumable");
    if (code == 20) inches = true;
    if (code == 21) inches = false;
  });
  inches_ = inches;
  const double scale = inches ? 25.4 : 1.0;
  const auto apply = [&](const Word& w) {
    const long long code = code_of(w.value);
    switch (w.letter) {
      case 'F':
        feed_ = w.value;
        break;
      case 'S':
        speed_ = w.value;
        break;
      case 'X':
      case 'Y':
      case 'Z': {
        const std::size_t axis = static_cast<std::size_t>(w.letter - 'X');
        position_[axis] = w.value;
        position_mm_[axis] = w.value * scale;
        break;
      }
      case 'G':
        if (code >= 17 && code <= 19) plane_ = static_cast<int>(code);
        if (code == 20 || code == 21) units_ = static_cast<int>(code);
        if (code >= 54 && code <= 59) work_ = static_cast<int>(code);
        if (code == 53 || code == 28 || code == 30) machine_or_home_move_ = true;
        break;
      case 'M':
        if (code >= 3 && code <= 5) spindle_ = static_cast<int>(code);
        if (code >= 7 && code <= 9) coolant_ = static_cast<int>(code);
        break;
      default:
        break;
    }
  };
  for (std::size_t i = 0; i < count; ++i) apply(words[i]);
  for (const Word& w : more) apply(w);
}

ResumeReplay ResumeReplayer::result() const {
  ResumeReplay out;
  out.position = position_;
  out.position_mm = position_mm_;
  out.machine_or_home_move = machine_or_home_move_;
  // G90 and G94 are the only distance and feed modes a replay can end in.
  out.modal = default_modal_state();
  out.modal["units"] = "G" + std::to_string(units_);
  out.modal["workCoord"] = "G" + std::to_string(work_);
  out.modal["plane"] = "G" + std::to_string(plane_);
  out.modal["spindle"] = "M" + std::to_string(spindle_);
  out.modal["coolant"] = "M" + std::to_string(coolant_);
  out.modal["feed"] = feed_;
  out.modal["spindleSpeed"] = speed_;
  return out;
}

ResumeReplay replay_resume(const std::vector<std::string>& lines, std::uint64_t count) {
  ResumeReplayer replayer;
  const std::size_t n = count < lines.size() ? static_cast<std::size_t>(count) : lines.size();
  for (std::size_t index = 0; index < n; ++index) replayer.feed(lines[index]);
  return replayer.result();
}

nlohmann::json resume_modal(const std::vector<std::string>& lines, std::uint64_t count, Xyz* position) {
  ResumeReplay replay = replay_resume(lines, count);
  if (position != nullptr) *position = replay.position;
  return std::move(replay.modal);
}

}  // namespace plintera::driver::checkpoint
