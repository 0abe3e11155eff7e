#include "gcode/prepared_program.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "controller/gcode_parser.h"
#include "platform/memory.h"

namespace plintera::driver {

namespace {

constexpr const char* kEmptyProgram = "Program must contain at least one executable command";
constexpr const char* kNotPrepared = "Program command is not prepared or exceeds receive window";
constexpr const char* kInvalidBytes =
    "G-code contains invalid ordinary bytes; use the realtime command channel";

// What a byte means for a prepared line, as bits that are OR-ed over the
// line so that each line is read once:
// - kLineBreak: CR or LF, which would split the line in the firmware;
// - kComment: '(' or ';', which preparation removes;
// - kForbidden: a control byte other than tab, a byte above 126, or one of
//   '!', '?' and '~', which are GRBL realtime commands wherever they appear
//   in the byte stream.
constexpr unsigned char kLineBreak = 1;
constexpr unsigned char kComment = 2;
constexpr unsigned char kForbidden = 4;

struct ByteClasses {
  unsigned char of[256];
  constexpr ByteClasses() : of{} {
    for (int byte = 0; byte < 256; ++byte) {
      const bool ordinary =
          byte == '\t' || (byte >= 32 && byte <= 126 && byte != '!' && byte != '?' && byte != '~');
      of[byte] = ordinary ? 0 : kForbidden;
    }
    of[static_cast<unsigned char>('\r')] |= kLineBreak;
    of[static_cast<unsigned char>('\n')] |= kLineBreak;
    of[static_cast<unsigned char>('(')] |= kComment;
    of[static_cast<unsigned char>(';')] |= kComment;
  }
};
constexpr ByteClasses kByteClasses;

// The per-line checks, in their order; the first failure is thrown. A line
// that is not prepared is refused as such even when it also holds a
// forbidden byte.
void validate_line(std::string_view line, std::size_t window) {
  if (line.empty() || line.size() >= window) throw std::invalid_argument(kNotPrepared);
  unsigned char classes = 0;
  for (const char c : line) classes |= kByteClasses.of[static_cast<unsigned char>(c)];
  // As GCodeParser::IsPrepared, with line breaks anywhere already found:
  // no comment and no blank or tab at either end.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if ((classes & (kLineBreak | kComment)) != 0 || blank(line.front()) || blank(line.back())) {
    throw std::invalid_argument(kNotPrepared);
  }
  if ((classes & kForbidden) != 0) throw std::invalid_argument(kInvalidBytes);
}

}  // namespace

namespace {

// Reads the lines GCodeParser::Parse(stream, true, true) keeps straight from
// the caller's text (its numbering and XY extents are not needed here) and
// hands each to `keep` once it is checked, while it is still in cache. Lines
// are checked in program order, so the first refusal is the one
// validate_program would report. Returns the number of lines kept.
std::size_t read_prepared_lines(std::string_view text, std::size_t window,
                                const std::function<void(std::string_view)>& keep) {
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // validate_program's first rule refuses every program for such a window.
  if (window <= 1) throw std::invalid_argument(kEmptyProgram);
  std::size_t count = 0;
  GCodeParser::ReadLines(text, true, true, [&](std::string_view line) {
    validate_line(line, window);
    ++count;
    if (keep) keep(line);
  });
  if (count == 0) throw std::invalid_argument(kEmptyProgram);
  return count;
}

}  // namespace

std::vector<std::string> normalize_gcode(std::string_view text, std::size_t window) {
  // Room for one command per source line is reserved up front so the result
  // is never moved while it grows.
  std::vector<std::string> program;
  program.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  // A large program's line table is written once from start to end; huge
  // pages make that a few page faults instead of one per 4 KiB.
  platform::advise_huge_pages(program.data(), program.capacity() * sizeof(std::string));
  read_prepared_lines(text, window, [&](std::string_view line) { program.emplace_back(line); });
  return program;
}

void validate_gcode(std::string_view text, std::size_t window) {
  read_prepared_lines(text, window, nullptr);
}

void validate_program(const std::vector<std::string>& program, std::size_t window) {
  if (window <= 1 || program.empty()) throw std::invalid_argument(kEmptyProgram);
  for (const auto& line : program) validate_line(line, window);
}

}  // namespace plintera::driver
