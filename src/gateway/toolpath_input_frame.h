// The binary frame that carries a toolpath input (an SVG drawing or an STL
// mesh) from the browser: [kind][metadata length, 16-bit big-endian]
// [metadata JSON][payload]. Pure functions over the frame's bytes: no state,
// no I/O, safe from any thread; refusals are exceptions with fixed texts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace plintera::driver {

inline constexpr std::uint64_t kMaxToolpathInput = 104'857'600;      // bytes of one input
inline constexpr std::uint64_t kMaxToolpathFrameBody = 0x640FFFF;    // frame bytes after the kind and length
inline constexpr std::uint64_t kToolpathInputQuota = 1'073'741'824;  // inputs held by the process
inline constexpr std::uint64_t kMaxToolpathChunks = 256;

struct ToolpathInputFrame {
  int kind = 0;              // 0, 2 (SVG), 3 or 4 (STL): the frame's first byte
  nlohmann::json metadata;   // the parsed metadata
  std::string_view payload;  // the input or chunk bytes: a view into the frame
};

// Splits and checks the frame, in this order: its length ("Invalid toolpath
// binary frame length": under 3 bytes, or more than 0x640FFFF bytes after the
// first three), the metadata length ("Invalid toolpath metadata length": 0
// or beyond the frame), the metadata text (api::parse_request: size, nesting
// and syntax), and the chunk member pair ("Both chunkIndex and totalChunks
// are required for chunked uploads" when an object holds exactly one).
// The payload is not checked here. Throws std::invalid_argument or the JSON
// library's parse error.
ToolpathInputFrame parse_toolpath_input_frame(std::string_view frame);

// Whether the frame is one chunk of a chunked input: kind 2 always; kinds 3
// and 4 when the metadata carries the chunk members; kind 0 never.
bool chunked_toolpath_frame(const ToolpathInputFrame& frame);

// The position of one chunk: 0 <= index < total <= 256.
struct ToolpathChunkPosition {
  std::uint64_t index = 0;
  std::uint64_t total = 0;
};

// Reads "chunkIndex" and "totalChunks" (required numbers, "Missing ..." /
// "Invalid ..." of the field reader) and checks their range ("Invalid
// chunkIndex/totalChunks (maximum 256 chunks)") and the optional "isFirst"
// and "isLast" flags ("Chunk boundary flags disagree with chunkIndex"; a
// flag that is not a boolean fails with the JSON library's type error).
ToolpathChunkPosition read_toolpath_chunk_position(const nlohmann::json& metadata);

}  // namespace plintera::driver
