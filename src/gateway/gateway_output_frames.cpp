// The outcome of a scope's toolpath generation, sent to one client: its
// error, or its stage event followed by one binary frame per saved file.
// A session that joins the scope later receives exactly what the sessions
// present at the result received.
#include <string>

#include "gateway/gateway_impl.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;

// [length of the file id][file id] then, for a paired inlay, 0 and the side
// (1 female, 2 male), then the cutter; the stored text follows.
std::string output_head(const std::string& file_id, bool inlay, const std::string& name, std::int32_t tool) {
  std::string head;
  head.push_back(static_cast<char>(static_cast<unsigned char>(file_id.size())));
  head += file_id;
  if (inlay) {
    head.push_back('\0');
    head.push_back(static_cast<char>(name.rfind("female/", 0) == 0 ? 1 : 2));
  }
  head.push_back(static_cast<char>(tool));
  return head;
}

}  // namespace

void Impl::replay_generation(std::uint64_t client, const std::string& scope) {
  const auto found = generations.find(scope);
  if (found == generations.end()) return;
  const Generation& generation = found->second;
  if (!generation.error.empty()) {
    send(client, generation_error(generation));
    return;
  }
  const auto scope_files = files.find(scope);
  const bool have_files = scope_files != files.end() && !scope_files->second.empty();
  const bool inlay = paired_inlay(generation.config);
  nlohmann::json stage = generation_stage(generation);
  if (inlay && !generation.outputs.empty() && have_files) {
    nlohmann::json manifest = nlohmann::json::array();
    for (const auto& [tool, name] : generation.outputs) {
      const auto file = scope_files->second.find(name);
      if (file == scope_files->second.end()) continue;
      const std::string side = name.substr(0, name.find('/'));
      manifest.push_back({{"side", side},
                          {"toolId", tool},
                          {"bytes", file->second.size},
                          {"fileName", side + (tool == 1 ? "-flat.nc" : "-v.nc")}});
    }
    stage["data"]["outputs"] = std::move(manifest);
  }
  send(client, stage);
  if (!have_files) return;
  for (const auto& [tool, name] : generation.outputs) {
    if (closed.count(client)) return;
    const auto file = scope_files->second.find(name);
    if (file == scope_files->second.end()) continue;
    send_file(client, output_head(generation.file_id, inlay, name, tool), file->second);
  }
}

}  // namespace plintera::driver
