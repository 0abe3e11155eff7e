#include "gcode/prepared_program.h"

#include <sstream>
#include <stdexcept>

#include "controller/gcode_parser.h"

namespace plintera::driver {

namespace {

constexpr const char* kEmptyProgram = "Program must contain at least one executable command";
constexpr const char* kNotPrepared = "Program command is not prepared or exceeds receive window";
constexpr const char* kInvalidBytes = "G-code contains invalid ordinary bytes; use the realtime command channel";

// '!', '?' and '~' are GRBL realtime commands wherever they appear in the
// byte stream, so they never travel inside a program line.
bool is_ordinary_byte(unsigned char byte) {
  if (byte == '\t') return true;
  if (byte < 32 || byte > 126) return false;
  return byte != '!' && byte != '?' && byte != '~';
}

}  // namespace

std::vector<std::string> normalize_gcode(std::string_view text, std::size_t window) {
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::istringstream stream{std::string(text)};
  GCodeParseResult parsed = GCodeParser::Parse(stream, true, true);
  std::vector<std::string> program;
  program.reserve(parsed.commands.size());
  for (auto& command : parsed.commands) program.push_back(std::move(command.command));
  validate_program(program, window);
  return program;
}

void validate_program(const std::vector<std::string>& program, std::size_t window) {
  if (window <= 1 || program.empty()) throw std::invalid_argument(kEmptyProgram);
  for (const auto& line : program) {
    if (line.empty() || line.size() >= window || line.find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument(kNotPrepared);
    }
    if (GCodeParser::PrepareCommand(line) != line) throw std::invalid_argument(kNotPrepared);
    for (const char c : line) {
      if (!is_ordinary_byte(static_cast<unsigned char>(c))) throw std::invalid_argument(kInvalidBytes);
    }
  }
}

}  // namespace plintera::driver
