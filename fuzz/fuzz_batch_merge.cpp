// Arbitrary text through the batch analysis and merge: the input is the merge
// options (JSON) and up to eight G-code files, separated by NUL bytes. No
// crash, no hang; only the two documented exceptions; a merge either reports
// errors and no text, or writes a program that analyses cleanly and declares
// its own box.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gateway/batch_merge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plintera::driver;
  if (size > 1 << 16) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t options_end = std::min(input.find('\0'), input.size());
  const std::string_view options_text = input.substr(0, options_end);
  std::size_t nesting = 0;
  for (const char c : options_text) nesting += c == '[' || c == '{';
  if (nesting > 64) return 0;
  nlohmann::json options = nlohmann::json::parse(options_text, nullptr, false);
  if (options.is_discarded()) options = nlohmann::json::object();
  input.remove_prefix(std::min(options_end + 1, input.size()));

  batch::Project project;
  for (int i = 0; i < 8 && !input.empty(); ++i) {
    const std::size_t end = std::min(input.find('\0'), input.size());
    const std::string id = "f" + std::to_string(i);
    try {
      batch::File file = batch::analyze(id, id + ".nc", input.substr(0, end), 0, 0);
      for (std::size_t at = 0; at < file.text.size();) {
        const std::size_t line_end = file.text.find('\n', at);
        if (line_end == std::string::npos || line_end == at) std::abort();
        at = line_end + 1;
      }
      if (file.rows < 0) std::abort();
      project.files.push_back(std::move(file));
    } catch (const std::out_of_range&) {
    }
    input.remove_prefix(std::min(end + 1, input.size()));
  }

  batch::Result result;
  try {
    result = batch::merge(project, "batch", options);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (result.errors.empty()) {
    if (!result.bounds.valid() || result.gcode.empty() || result.gcode.back() != '\n') std::abort();
    const batch::File merged = batch::analyze("m", "m", result.gcode, 0, 0);
    if (!merged.errors.empty() || merged.rows < result.rows) std::abort();
  } else if (!result.gcode.empty() || result.rows != 0) {
    std::abort();
  }
  std::size_t overlaps = 0;
  for (const auto& warning : result.warnings) overlaps += warning["code"] == "ITEMS_OVERLAP";
  if (overlaps > batch::kMaxOverlapWarnings) std::abort();
  return 0;
}
