// Programs for the two-slot firmware tool magazine: wraps one or two machining
// bodies with the tool select, setup, tool change and closing blocks, and
// recognises the magazine commands in any line. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace plintera::driver {

// The configured slots of one job. Only blankness matters: the slot texts
// never appear in a program.
struct ToolMagazineConfiguration {
  std::string first_tool_slot;   // firmware tool 5
  std::string second_tool_slot;  // firmware tool 6

  bool has_first_tool_slot() const;
  bool has_second_tool_slot() const;
};

// Classes returned by classify_tool_command.
inline constexpr int kOrdinaryLine = 0;
inline constexpr int kToolSelect = 1;   // "$KNIFE_REPL=#" and a decimal tool number
inline constexpr int kToolRelease = 2;  // "$KNIFE_RELEASE"

// Class of one line as the firmware reads it: blanks, control bytes,
// comments and letter case ignored. Never fails; allocates only for a line
// that holds a "$".
int classify_tool_command(std::string_view line);

// The composers return the complete program text (every line ends in "\n") and
// throw std::invalid_argument on a missing or extra slot, or on a body that
// already holds magazine commands. Program-end lines (M2, M30) of the bodies
// are dropped.
std::string compose_single(std::string_view body, const ToolMagazineConfiguration& configuration);
std::string compose_dual(std::string_view first_body, std::string_view second_body,
                         const ToolMagazineConfiguration& configuration);
// `tool_identity` 1 selects the first slot (tool 5), 2 the second (tool 6).
std::string compose_selected(std::string_view body, const ToolMagazineConfiguration& configuration,
                             int tool_identity);

}  // namespace plintera::driver
