// Arbitrary firmware output through the line splitter, the status and
// capability parsers and the line classifiers: no crash, no sanitizer report,
// and the splitter's and parsers' guarantees hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "controller/grbl_line_splitter.h"
#include "controller/grbl_parsers.h"

namespace {

void CheckLine(const std::string& line, GrblState& state, GrblCapabilities& caps) {
  if (line.empty() || line.size() > GrblLineSplitter::kMaxLine || line.find('\n') != std::string::npos) {
    std::abort();
  }
  const GrblState before = state;
  const bool report = GrblStatusParser::IsStatusReport(line);
  const bool applied = GrblStatusParser::Apply(line, state);
  if (applied != report) std::abort();
  if (line.front() != '<' && state.status != before.status) std::abort();
  if (!state.position_basis.empty() && state.reported_position.size() < 3) std::abort();
  GrblCapabilityParser::ApplyLine(line, caps);
  const int feed = caps.FeedOverride();
  const int spindle = caps.SpindleOverride();
  if (feed < 0 || feed > 2 || spindle < 0 || spindle > 2) std::abort();
  // Applying the same line twice changes nothing the second time.
  GrblCapabilities again = caps;
  if (GrblCapabilityParser::ApplyLine(line, again)) std::abort();
  CncStreamingPolicy::IsToolChangeCommand(line);
  CncStreamingPolicy::RequiresSingleStep(line);
  CncStreamingPolicy::IsProgramEndCommand(line);
  if (CncStreamingPolicy::IsStreamableLine(line) && line.find_first_of("?!~\r\x18") != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the chunk size, so lines are split at every place.
  const std::size_t chunk = static_cast<std::size_t>(data[0] % 64) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  GrblLineSplitter splitter;
  GrblState state;
  GrblCapabilities caps;
  std::string line;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    splitter.Append(input.substr(at, chunk));
    while (true) {
      const auto event = splitter.Next(line);
      if (event == GrblLineSplitter::Event::kNone) break;
      if (event == GrblLineSplitter::Event::kLine) CheckLine(line, state, caps);
    }
    if (splitter.Buffered() > GrblLineSplitter::kMaxLine) std::abort();
  }
  // Every input line, unsplit, through the parsers as well.
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    const std::string whole(input.substr(start, end - start));
    if (!whole.empty() && whole.size() <= GrblLineSplitter::kMaxLine) CheckLine(whole, state, caps);
    start = end + 1;
  }
  return 0;
}
