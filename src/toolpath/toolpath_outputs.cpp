/*
 * Checks the "outputs" manifest of a succeeded job and downloads each listed file. Each entry must
 * have typed fields, a URL equal to a path built here from the job id, side and tool id, a unique
 * side and tool pair, a kind allowed for the job, a size within the limit and a lowercase hex
 * digest. The file is then fetched through the caller's callback, with the declared size as the
 * limit, and is checked for length, for a digest match with fingerprint_job, and for UTF-8.
 * last_status follows each fetch, and the results are sorted before they are returned.
 */
#include "toolpath/toolpath_outputs.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "gcode/fingerprint.h"
#include "toolpath/toolpath_reply.h"

namespace plintera::driver::toolpath {

namespace {

[[noreturn]] void refuse(const char* message) {
  throw std::runtime_error(message);
}

constexpr const char* kMetadataInvalid = "Toolpath output metadata, URL or size is invalid";

bool lower_hex_digest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The member-function pointer selects a JSON type test, for example &nlohmann::json::is_string.
bool has(const nlohmann::json& entry, const char* key, bool (nlohmann::json::*kind)() const noexcept) {
  const auto found = entry.find(key);
  return found != entry.end() && ((*found).*kind)();
}

}  // namespace

std::vector<ToolpathOutput> download_outputs(const nlohmann::json& reply, const std::string& job_id,
                                             bool inlay_pair, const OutputFetch& fetch,
                                             std::uint32_t& last_status) {
  const auto manifest = reply.find("outputs");
  if (manifest == reply.end() || !manifest->is_array() || manifest->empty() ||
      (inlay_pair ? manifest->size() != 4 : manifest->size() > 2)) {
    refuse("Toolpath succeeded without valid output files");
  }
  std::set<std::pair<std::string, int>> seen;
  std::vector<ToolpathOutput> outputs;
  for (const auto& entry : *manifest) {
    if (!entry.is_object() || !has(entry, "toolId", &nlohmann::json::is_number_integer) ||
        !has(entry, "fileType", &nlohmann::json::is_string) ||
        !has(entry, "url", &nlohmann::json::is_string) ||
        !has(entry, "bytes", &nlohmann::json::is_number_unsigned) ||
        !has(entry, "sha256", &nlohmann::json::is_string)) {
      refuse("Toolpath output manifest is invalid");
    }
    const auto& tool = entry.at("toolId");
    // "toolId" is already known to be an integer, so only 1 or 2 pass.
    if (tool != 1 && tool != 2) refuse("Toolpath output tool ID is invalid");
    const int tool_id = tool.get<int>();
    // A "side" of another type is refused by the library's type error.
    const std::string side = entry.contains("side") ? entry.at("side").get<std::string>() : std::string();
    // For job "abc", an inlay entry with side "female" and tool 1 gives
    // "/v1/jobs/abc/files/female/1"; otherwise tool 2 gives "/v1/jobs/abc/files/2".
    const std::string path = "/v1/jobs/" + job_id + "/files/" + (inlay_pair ? side + "/" : std::string()) +
                             std::to_string(tool_id);
    // With four unique pairs, tools limited to 1 and 2, and sides limited to female and male by
    // the check below, each inlay combination appears exactly once.
    if (!seen.emplace(side, tool_id).second) refuse(kMetadataInvalid);

    const auto& file_type = entry.at("fileType").get_ref<const std::string&>();
    // Inlay tool 1 must be roughing and tool 2 finishing; other jobs have no side and may use any
    // of the three types.
    const bool kind_ok =
        inlay_pair
            ? (side == "female" || side == "male") && file_type == (tool_id == 1 ? "roughing" : "finishing")
            : side.empty() && (file_type == "gcode" || file_type == "roughing" || file_type == "finishing");
    const auto bytes = entry.at("bytes").get<std::uint64_t>();
    const auto& sha256 = entry.at("sha256").get_ref<const std::string&>();
    // The size bound keeps a faulty service from making the driver buffer
    // an arbitrarily large file: the manifest's length is the fetch's limit.
    if (!kind_ok || entry.at("url").get_ref<const std::string&>() != path || bytes < 1 ||
        bytes > kOutputFileLimit || !lower_hex_digest(sha256)) {
      refuse(kMetadataInvalid);
    }

    last_status = 0;
    ToolpathHttpResponse response = fetch(path, bytes);
    last_status = static_cast<std::uint32_t>(response.status);
    if (response.status != 200) {
      throw std::runtime_error("Toolpath output download returned HTTP " + std::to_string(response.status));
    }
    // The length is compared before hashing, so a body of the wrong size is refused without
    // computing a digest.
    if (response.body.size() != bytes || fingerprint_job(response.body) != sha256) {
      refuse("Toolpath output size/SHA-256 integrity verification failed");
    }
    if (!valid_utf8(response.body)) refuse("Toolpath output is not valid UTF-8 G-code");
    outputs.push_back(ToolpathOutput{tool_id, file_type, std::move(response.body), side});
  }
  // For an inlay pair, the order is female/1, female/2, male/1, male/2; other jobs have empty
  // sides, so only the tool id orders them.
  std::sort(outputs.begin(), outputs.end(), [](const ToolpathOutput& a, const ToolpathOutput& b) {
    return a.side != b.side ? a.side < b.side : a.tool_id < b.tool_id;
  });
  return outputs;
}

}  // namespace plintera::driver::toolpath
