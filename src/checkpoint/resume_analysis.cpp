#include "checkpoint/resume_analysis.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "checkpoint/checkpoint_replies.h"
#include "controller/gcode_parser.h"
#include "gcode/fingerprint.h"
#include "platform/files.h"

namespace plintera::driver::checkpoint {

namespace {

constexpr const char* kRefusedWords[] = {"G91", "G91.1", "G10", "G28.1", "G30.1", "G41",
                                         "G42", "G43",   "G49", "M98",   "M99"};

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string compact_line(const std::string& prepared) {
  std::string out;
  out.reserve(prepared.size());
  for (char c : prepared) {
    if (is_white(c)) continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

}  // namespace

std::string read(const std::filesystem::path& path) {
  try {
    return platform::read_file(path, std::numeric_limits<std::size_t>::max());
  } catch (const std::system_error&) {
    throw std::runtime_error("Checkpoint G-code file not found");
  }
}

ResumeFileAnalysis analyze_resume_file(const std::filesystem::path& path) {
  return analyze_resume_text(read(path));
}

ResumeFileAnalysis analyze_resume_text(std::string bytes) {
  ResumeFileAnalysis out;
  out.sha256 = fingerprint_job(bytes);
  out.size = bytes.size();
  std::string_view text(bytes);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool absolute_seen = false;
  bool units_seen = false;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    std::string prepared = GCodeParser::PrepareCommand(std::string(text.substr(position, end - position)));
    position = end + 1;
    if (prepared.empty()) continue;
    const std::string compact = compact_line(prepared);
    if (compact.find_first_of(std::string_view("$?!~#\x18", 6)) != std::string::npos) {
      throw std::runtime_error("GRBL system commands/macros are not resumable");
    }
    for (const char* word : kRefusedWords) {
      if (contains_word(compact, word)) throw std::runtime_error("Unsupported resume command: " + prepared);
    }
    if (!absolute_seen) absolute_seen = contains_word(compact, "G90");
    if (!units_seen) units_seen = contains_word(compact, "G20") || contains_word(compact, "G21");
    out.lines.push_back(std::move(prepared));
  }
  if (out.lines.empty() || !absolute_seen || !units_seen) {
    throw std::runtime_error("Resume file must explicitly declare G90 and G20/G21");
  }
  return out;
}

namespace {

struct Word {
  char letter;
  double value;
};

// The words of one upper-cased line: a letter, optional white space and a
// decimal number without exponent; anything else is skipped.
template <typename Visit>
void for_each_word(const std::string& line, Visit&& visit) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char letter = line[i];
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
    visit(Word{letter, number_value(std::string_view(line).substr(pos, end - pos))});
    i = end;
  }
}

long long code_of(double value) {
  return static_cast<long long>(std::floor(value + 0.5));
}

}  // namespace

ResumeReplay replay_resume(const std::vector<std::string>& lines, std::uint64_t count) {
  ResumeReplay out;
  out.modal = default_modal_state();
  bool inches = false;
  const std::size_t n = count < lines.size() ? static_cast<std::size_t>(count) : lines.size();
  std::vector<Word> words;
  for (std::size_t index = 0; index < n; ++index) {
    const std::string line = upper_ascii(lines[index]);
    words.clear();
    for_each_word(line, [&](const Word& w) { words.push_back(w); });
    // Units apply to the whole block, whatever the order of its words.
    for (const Word& w : words) {
      if (w.letter != 'G') continue;
      const long long code = code_of(w.value);
      if (code == 20) inches = true;
      if (code == 21) inches = false;
    }
    const double scale = inches ? 25.4 : 1.0;
    for (const Word& w : words) {
      const long long code = code_of(w.value);
      switch (w.letter) {
        case 'F':
          out.modal["feed"] = w.value;
          break;
        case 'S':
          out.modal["spindleSpeed"] = w.value;
          break;
        case 'X':
        case 'Y':
        case 'Z': {
          const std::size_t axis = static_cast<std::size_t>(w.letter - 'X');
          out.position[axis] = w.value;
          out.position_mm[axis] = w.value * scale;
          break;
        }
        case 'G':
          if (code >= 17 && code <= 19) out.modal["plane"] = "G" + std::to_string(code);
          if (code == 20 || code == 21) out.modal["units"] = "G" + std::to_string(code);
          if (code >= 54 && code <= 59) out.modal["workCoord"] = "G" + std::to_string(code);
          if (code == 90) out.modal["distanceMode"] = "G90";
          if (code == 91) throw std::runtime_error("Relative mode is not resumable");
          if (code == 94) out.modal["feedMode"] = "G94";
          if (code == 53 || code == 28 || code == 30) out.machine_or_home_move = true;
          break;
        case 'M':
          if (code >= 3 && code <= 5) out.modal["spindle"] = "M" + std::to_string(code);
          if (code >= 7 && code <= 9) out.modal["coolant"] = "M" + std::to_string(code);
          break;
        default:
          break;
      }
    }
  }
  return out;
}

nlohmann::json resume_modal(const std::vector<std::string>& lines, std::uint64_t count, Xyz* position) {
  ResumeReplay replay = replay_resume(lines, count);
  if (position != nullptr) *position = replay.position;
  return std::move(replay.modal);
}

}  // namespace plintera::driver::checkpoint
