// Merge of one batch of analysed G-code files into one program on one board.
// Pure: reads the project and the options, builds a new Result on the
// caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "gateway/batch_analysis.h"

namespace plintera::driver::batch {

// A merge request names at most this many items; more are refused with the
// error "TOO_MANY_ITEMS" before any item is checked, so the pairwise overlap
// check stays bounded.
inline constexpr std::size_t kMaxMergeItems = 512;
// At most this many "ITEMS_OVERLAP" warnings are reported per merge.
inline constexpr std::size_t kMaxOverlapWarnings = 1000;

struct Result {
  std::string gcode;  // empty when `errors` is not empty
  Bounds bounds;      // union of the placed boxes
  std::int32_t rows = 0;
  nlohmann::json placements = nlohmann::json::array();  // normalised items in merge order
  nlohmann::json errors = nlohmann::json::array();
  nlohmann::json warnings = nlohmann::json::array();
};

// Merges `project` as `options` ask ("mode", "safeZ", "boardWidth",
// "boardHeight", "board", "offsetX", "offsetY", "layout", "items",
// "process"). Every problem is returned as an issue; the only exception is
// std::invalid_argument("Invalid batch merge mode") for a "mode" that is
// neither "KEEP_ORIGINAL_COORDS" nor "APPLY_CLIENT_OFFSET".
Result merge(const Project& project, const std::string& batch_id, const nlohmann::json& options);

}  // namespace plintera::driver::batch
