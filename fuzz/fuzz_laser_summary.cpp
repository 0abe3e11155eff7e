// Arbitrary bytes as an SVG drawing through the laser summary, and the
// summary into a job info header: no crash, no sanitizer report, and the
// summary is always the neutral one or a well-formed list of operations.
// The input is also tried inside a drawing with one complete shape, so the
// walk reaches the metadata and operation rules, not only the XML reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/job_info_header.h"
#include "gateway/laser_summary.h"

namespace {

void check(const std::string& svg) {
  using namespace plintera::driver;
  const nlohmann::json summary = summarize_laser_svg(svg);
  if (!summary.is_object()) std::abort();
  const nlohmann::json& mode = summary["parameter_mode"];
  if (mode == "unknown") {
    if (summary.size() != 1) std::abort();
  } else {
    const nlohmann::json& operations = summary["operations"];
    if (!operations.is_array() || operations.empty()) std::abort();
    if (mode != (operations.size() == 1 ? "uniform" : "mixed")) std::abort();
    for (const auto& operation : operations) {
      const auto feed = operation["feed_rate"].get<std::int64_t>();
      const double power = operation["laser_power_percent"].get<double>();
      if (feed < 1 || feed > 2147483647 || power < 0 || power > 100) std::abort();
    }
  }
  const std::string header = build_job_info_header(svg, nlohmann::json::object(), 1, summary);
  if (header.rfind("; JOB:", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  check(
      "<svg><path><desc>{\"cutType\":\"fill\",\"feedRate\":900,\"laserPower\":40,\"interval\":0.1}</desc></"
      "path>" +
      input + "</svg>");
  return 0;
}
