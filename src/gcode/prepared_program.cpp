#include "gcode/prepared_program.h"

#include <algorithm>
#include <stdexcept>

#include "controller/gcode_parser.h"

namespace plintera::driver {

namespace {

constexpr const char* kEmptyProgram = "Program must contain at least one executable command";
constexpr const char* kNotPrepared = "Program command is not prepared or exceeds receive window";
constexpr const char* kInvalidBytes =
    "G-code contains invalid ordinary bytes; use the realtime command channel";

// '!', '?' and '~' are GRBL realtime commands wherever they appear in the
// byte stream, so they never travel inside a program line.
bool is_ordinary_byte(unsigned char byte) {
  if (byte == '\t') return true;
  if (byte < 32 || byte > 126) return false;
  return byte != '!' && byte != '?' && byte != '~';
}

// The per-line checks, in their order; the first failure is thrown.
void validate_line(std::string_view line, std::size_t window) {
  if (line.empty() || line.size() >= window) throw std::invalid_argument(kNotPrepared);
  // One pass per line; a line that is not prepared is refused as such even
  // when it also holds a forbidden byte.
  bool forbidden_byte = false;
  for (const char c : line) {
    if (c == '\r' || c == '\n') throw std::invalid_argument(kNotPrepared);
    forbidden_byte = forbidden_byte || !is_ordinary_byte(static_cast<unsigned char>(c));
  }
  if (!GCodeParser::IsPrepared(line)) throw std::invalid_argument(kNotPrepared);
  if (forbidden_byte) throw std::invalid_argument(kInvalidBytes);
}

}  // namespace

std::vector<std::string> normalize_gcode(std::string_view text, std::size_t window) {
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // validate_program's first rule refuses every program for such a window.
  if (window <= 1) throw std::invalid_argument(kEmptyProgram);
  // The same lines GCodeParser::Parse(stream, true, true) keeps, read straight
  // from the caller's text; its numbering and XY extents are not needed here.
  // Each line is checked as it is kept, while it is still in cache; lines
  // are checked in program order, so the first refusal is the one
  // validate_program would report. Room for one command per source line is
  // reserved up front so the result is never moved while it grows.
  std::vector<std::string> program;
  program.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  GCodeParser::ReadLines(text, true, true, [&](std::string_view line) {
    validate_line(line, window);
    program.emplace_back(line);
  });
  if (program.empty()) throw std::invalid_argument(kEmptyProgram);
  return program;
}

void validate_program(const std::vector<std::string>& program, std::size_t window) {
  if (window <= 1 || program.empty()) throw std::invalid_argument(kEmptyProgram);
  for (const auto& line : program) validate_line(line, window);
}

}  // namespace plintera::driver
