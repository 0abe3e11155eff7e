// Arbitrary bytes through the program reader and the prepared-program form:
// no crash, no sanitizer report, and normalising twice changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "controller/gcode_parser.h"
#include "gcode/prepared_program.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The allocation-free check agrees with preparing and comparing.
  const std::string first_line = text.substr(0, text.find('\n'));
  if (GCodeParser::IsPrepared(first_line) != (GCodeParser::PrepareCommand(first_line) == first_line))
    std::abort();

  std::istringstream stream(text);
  const GCodeParseResult parsed = GCodeParser::Parse(stream, true, true);
  for (const auto& command : parsed.commands) {
    if (GCodeParser::PrepareCommand(command.command) != command.command) std::abort();
  }
  // Reading from memory keeps exactly the lines the stream reader keeps.
  std::size_t index = 0;
  GCodeParser::ReadLines(std::string_view(text), true, true, [&](std::string_view line) {
    if (index >= parsed.commands.size() || parsed.commands[index].command != line) std::abort();
    ++index;
  });
  if (index != parsed.commands.size()) std::abort();

  using plintera::driver::kGrblReceiveWindow;
  try {
    const auto program = plintera::driver::normalize_gcode(text, kGrblReceiveWindow);
    std::string joined;
    for (const auto& line : program) joined += line + "\n";
    if (plintera::driver::normalize_gcode(joined, kGrblReceiveWindow) != program) std::abort();
    plintera::driver::validate_program(program, kGrblReceiveWindow);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
