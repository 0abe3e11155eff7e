// Arbitrary bytes as a toolpath service reply: the bounded JSON reading, the
// message field and the output manifest checks (files served from the input).
#include <cstddef>
#include <cstdint>
#include <string>

#include "toolpath/toolpath_outputs.h"
#include "toolpath/toolpath_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plintera::driver;
  const std::string text(reinterpret_cast<const char*>(data), size);
  toolpath::valid_utf8(text);
  nlohmann::json reply;
  try {
    reply = toolpath::parse_json(text);
    toolpath::message_value(reply);
  } catch (const std::exception&) {
    return 0;
  }
  for (const bool inlay : {false, true}) {
    std::uint32_t status = 0;
    try {
      toolpath::download_outputs(
          reply, "job-1", inlay,
          [&](const std::string&, std::uint64_t limit) {
            return ToolpathHttpResponse{200, text.substr(0, static_cast<std::size_t>(limit))};
          },
          status);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
