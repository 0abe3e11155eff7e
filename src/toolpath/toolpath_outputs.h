// Checking and fetching the output files of a succeeded toolpath job. The
// manifest is checked entry by entry; each file comes from a path computed
// here (the service's URL is only compared with it), with the manifest's
// length as the response limit, and is verified by length, SHA-256 and UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "toolpath/toolpath_service.h"

namespace plintera::driver::toolpath {

// Largest file the client accepts from a manifest (256 MiB).
inline constexpr std::uint64_t kOutputFileLimit = 268435456;

// Fetches one file: GET of `path` with `response_limit` as the largest body.
using OutputFetch =
    std::function<ToolpathHttpResponse(const std::string& path, std::uint64_t response_limit)>;

// The verified outputs, sorted by side and then tool id. `last_status` is 0
// while a request is outstanding and the status of the last file request
// afterwards. Throws std::runtime_error with a fixed message on any refusal;
// exceptions of `fetch` pass through.
std::vector<ToolpathOutput> download_outputs(const nlohmann::json& reply, const std::string& job_id,
                                             bool inlay_pair, const OutputFetch& fetch,
                                             std::uint32_t& last_status);

}  // namespace plintera::driver::toolpath
