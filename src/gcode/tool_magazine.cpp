/*
 * Builds firmware tool-magazine jobs by wrapping one or two machining bodies in tool-select
 * headers, tool-change lines and a closing sequence. Each body passes through strip_program_end.
 * It splits the body into lines, refuses any line that classify_tool_command sees as a tool
 * control, and drops program-end lines, so no body can end the job before the closing M30. The
 * compose functions first check that the configured slots match the tools used; tool 5 serves the
 * first slot and tool 6 the second.
 */
#include "gcode/tool_magazine.h"

#include <stdexcept>

#include "controller/gcode_words.h"

namespace plintera::driver {

namespace {

constexpr std::string_view kSelectPrefix = "$KNIFE_REPL=#";
constexpr std::string_view kRelease = "$KNIFE_RELEASE";
constexpr std::string_view kClosing = "M5\n$KNIFE_RELEASE\nM30\n";
constexpr std::string_view kToolSixSetup = "G90\nG0 X0.000 Y0.00\nG0 Z0\n";
constexpr std::string_view kToolFiveSetup = "G21\nG10 L2 P1 Z-72.000\nG54\nG90\n";
constexpr const char* kBodyHasControls = "Python machining body already contains $KNIFE controls";

bool is_blank_byte(char c) {
  // Space plus the range tab, line feed, vertical tab, form feed and carriage return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string_view trim(std::string_view text, bool (*blank)(char)) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_blank(std::string_view text) {
  return trim(text, is_blank_byte).empty();
}

std::string header(int tool) {
  std::string text = "; === FIRMWARE TOOL MAGAZINE ===\n; Select tool #";
  text += std::to_string(tool);
  text += "\n$KNIFE_REPL=#";
  text += std::to_string(tool);
  text += '\n';
  // Only tool 5 takes kToolFiveSetup; every other number takes kToolSixSetup.
  text += tool == 5 ? kToolFiveSetup : kToolSixSetup;
  return text;
}

// A program end is M2, M02 or M30 (any case, after an optional line number),
// not followed by a letter, digit or underscore: so "M30(end)" and "M2.5" end
// a program while "M300" and "M2_" do not.
bool is_program_end(std::string_view piece) {
  std::string_view t = trim(piece, is_blank_byte);
  // A leading line number, as in "N10 M30", is skipped. A bare "N10" leaves t unchanged and fails
  // the M test below.
  if (t.size() >= 2 && (t[0] == 'N' || t[0] == 'n') && is_digit(t[1])) {
    std::size_t end = 1;
    while (end < t.size() && is_digit(t[end])) ++end;
    if (end < t.size()) t = trim(t.substr(end), is_blank_byte);
  }
  if (t.empty() || (t[0] != 'M' && t[0] != 'm')) return false;
  const std::string_view rest = t.substr(1);
  std::size_t length = 0;
  // "02" is tried before "2", so "M02" and "M2" both end a program. "M20" does not, because the 0
  // after the 2 is a digit.
  if (rest.starts_with("02") || rest.starts_with("30")) {
    length = 2;
  } else if (rest.starts_with("2")) {
    length = 1;
  } else {
    return false;
  }
  if (rest.size() == length) return true;
  const char after = rest[length];
  return !is_letter(after) && !is_digit(after) && after != '_';
}

// A line the firmware reads as a program end and nothing else: its words
// are a line number and M2 or M30 as the firmware reads codes ("M 30",
// "M030", "M+2", "M30.0").
bool firmware_program_end(std::string_view piece) {
  const GrblBlock block = GrblBlock::Read(piece);
  if (block.kind() != GrblLineKind::kBlock || block.refused()) return false;
  bool end = false;
  for (const GrblWord& word : block.words()) {
    if (word.letter == 'N') continue;
    // Any other word, or an M code with nonzero hundredths, means the line is not a program end
    // here. A line of only N words gives false as well.
    if (word.letter != 'M' || word.hundredths != 0 || (word.whole != 2 && word.whole != 30)) return false;
    end = true;
  }
  return end;
}

std::string strip_program_end(std::string_view body) {
  std::string result;
  // A body of only blank bytes contributes nothing, not even a line feed.
  if (is_blank(body)) return result;
  result.reserve(body.size() + 2);
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < body.size() && !(body[end] >= '\n' && body[end] <= '\r')) ++end;
    const std::string_view piece = body.substr(start, end - start);
    // A body may not carry its own $KNIFE controls: only the job's own lines select and release
    // tools.
    if (classify_tool_command(piece) != kOrdinaryLine) throw std::invalid_argument(kBodyHasControls);
    if (!is_program_end(piece) && !firmware_program_end(piece)) {
      result += piece;
      result += '\n';
    }
    if (end == body.size()) break;
    start = end + 1;
    if (body[end] == '\r' && start < body.size() && body[start] == '\n') ++start;
  }
  return result;
}

}  // namespace

bool ToolMagazineConfiguration::has_first_tool_slot() const {
  return !is_blank(first_tool_slot);
}
bool ToolMagazineConfiguration::has_second_tool_slot() const {
  return !is_blank(second_tool_slot);
}

int classify_tool_command(std::string_view line) {
  // Lines without '$' are ordinary without reading the block, which keeps this cheap when called
  // for every command of a time estimate.
  if (line.find('$') == std::string_view::npos) return kOrdinaryLine;
  // The line as the firmware's line buffer holds it: blanks, control bytes
  // and comments dropped, letters in upper case.
  const GrblBlock block = GrblBlock::Read(line);
  const std::string& text = block.text();
  if (text == kRelease) return kToolRelease;
  // The select needs at least one character after the prefix, all digits. Block text
  // "$KNIFE_REPL=#6" selects; "$KNIFE_REPL=#" and "$KNIFE_REPL=#6A" are ordinary.
  if (text.size() > kSelectPrefix.size() && std::string_view(text).starts_with(kSelectPrefix)) {
    for (std::size_t i = kSelectPrefix.size(); i < text.size(); ++i) {
      if (!is_digit(text[i])) return kOrdinaryLine;
    }
    return kToolSelect;
  }
  return kOrdinaryLine;
}

std::string compose_single(std::string_view body, const ToolMagazineConfiguration& configuration) {
  if (!configuration.has_first_tool_slot())
    throw std::invalid_argument("Single-tool job requires first_tool_slot");
  if (configuration.has_second_tool_slot()) {
    throw std::invalid_argument("Second slot is configured but only one machining body was supplied");
  }
  return header(5) + strip_program_end(body) + std::string(kClosing);
}

std::string compose_dual(std::string_view first_body, std::string_view second_body,
                         const ToolMagazineConfiguration& configuration) {
  if (!configuration.has_first_tool_slot() || !configuration.has_second_tool_slot()) {
    throw std::invalid_argument("Dual-tool job requires both tool slots");
  }
  // Both bodies are stripped before any text is built. When both hold controls, the second body's
  // refusal is the one thrown.
  const std::string second = strip_program_end(second_body);
  const std::string first = strip_program_end(first_body);
  std::string text = header(5);
  text += first;
  // Between the bodies the spindle is stopped with M5, tool 6 is selected, and its setup runs
  // before the second body.
  text += "M5\n; === FIRMWARE TOOL CHANGE ===\n$KNIFE_REPL=#6\n";
  text += kToolSixSetup;
  text += second;
  text += kClosing;
  return text;
}

std::string compose_selected(std::string_view body, const ToolMagazineConfiguration& configuration,
                             int tool_identity) {
  // Identity 1 maps to tool 5 and identity 2 to tool 6, each needing its own slot; the other slot
  // may be set or not.
  if (tool_identity != 1 && tool_identity != 2) throw std::invalid_argument("Tool identity must be 1 or 2");
  const bool configured =
      tool_identity == 1 ? configuration.has_first_tool_slot() : configuration.has_second_tool_slot();
  if (!configured) throw std::invalid_argument("Missing slot for selected cutter");
  return header(tool_identity == 1 ? 5 : 6) + strip_program_end(body) + std::string(kClosing);
}

}  // namespace plintera::driver
