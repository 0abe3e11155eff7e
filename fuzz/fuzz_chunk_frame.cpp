// Arbitrary bytes as a toolpath input frame from the browser: the frame
// reader, the tool configuration rules and the chunk position rules. No
// crash, no hang; only the documented refusals (std::invalid_argument,
// std::logic_error and the JSON library's errors); an accepted frame's
// payload lies inside the frame, and an accepted position is in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "gateway/gateway_impl.h"
#include "gateway/toolpath_input_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plintera::driver;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ToolpathInputFrame frame;
  try {
    frame = parse_toolpath_input_frame(bytes);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  if (frame.payload.data() < bytes.data() ||
      frame.payload.data() + frame.payload.size() != bytes.data() + size) {
    std::abort();
  }
  const bool nested = frame.kind != 0 && frame.metadata.is_object() && frame.metadata.contains("toolConfig");
  try {
    const nlohmann::json config = DriverWebSocketGateway::Impl::generation_config(frame.metadata, nested);
    if (!config.is_object()) std::abort();
    DriverWebSocketGateway::Impl::paired_inlay(config);
  } catch (const std::logic_error&) {
  } catch (const nlohmann::json::exception&) {
  }
  if (chunked_toolpath_frame(frame)) {
    try {
      const ToolpathChunkPosition position = read_toolpath_chunk_position(frame.metadata);
      if (position.total == 0 || position.total > kMaxToolpathChunks || position.index >= position.total) {
        std::abort();
      }
    } catch (const std::invalid_argument&) {
    } catch (const nlohmann::json::exception&) {
    }
  }
  return 0;
}
