// Interim definitions of gateway members whose own source files are not in
// this build yet, so that serve mode links and runs end to end. Each block
// goes away when its file arrives (named above each block); none of them
// drives the machine.
#include <stdexcept>
#include <string>

#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"

namespace plintera::driver {

// ---- gateway_checkpoint.cpp ------------------------------------------------------

void DriverWebSocketGateway::Impl::checkpoint_request(std::uint64_t, const std::string&,
                                                      const nlohmann::json&, TimePoint) {
  throw std::logic_error("Checkpoint actions are not available");
}

// No checkpoint service is made before the checkpoint actions exist.
bool DriverWebSocketGateway::Impl::checkpoint_active() const {
  return false;
}

// ---- gateway_toolpath_inputs.cpp -------------------------------------------------

void DriverWebSocketGateway::Impl::generation_upload(std::uint64_t client, std::string_view frame, TimePoint,
                                                     std::uint64_t) {
  const bool svg = !frame.empty() && (frame.front() == 0 || frame.front() == 2);
  error(client, svg ? "DEVICE_CONTROL_HANDLE_SVG" : "DEVICE_CONTROL_HANDLE_STL_DATA",
        svg ? "23130001" : "23230002", "Toolpath input upload is not available");
}

// ---- gateway_generation.cpp ----------------------------------------------------------

nlohmann::json DriverWebSocketGateway::Impl::generation_stage(const Generation& generation) const {
  return api::response("progress", "CNC_STAGE", "23240001",
                       nlohmann::json{{"fileId", generation.file_id}, {"traceId", generation.trace_id}});
}

nlohmann::json DriverWebSocketGateway::Impl::generation_error(const Generation& generation) const {
  const bool svg = generation.kind == "svg";
  std::string message = generation.error;
  if (!generation.trace_id.empty()) message += " (traceId: " + generation.trace_id + ")";
  return api::response("error", svg ? "DEVICE_CONTROL_HANDLE_SVG" : "DEVICE_CONTROL_HANDLE_STL_DATA",
                       svg ? "23130001" : "23230002",
                       nlohmann::json{{"fileId", generation.file_id},
                                      {"message", message},
                                      {"traceId", generation.trace_id},
                                      {"trace", generation.trace}});
}

void DriverWebSocketGateway::Impl::generation_failed(const std::string& scope, Generation& generation,
                                                     std::string_view message) {
  generation.running = false;
  generation.error = std::string(message);
  generation.pending_request.reset();
  publish_toolpath(generation_error(generation), scope);
}

void DriverWebSocketGateway::Impl::generation_result(const std::string&, Generation&,
                                                     const std::vector<ToolpathOutput>&) {
  throw std::logic_error("Toolpath results are not available");
}

void DriverWebSocketGateway::Impl::publish_toolpath(const nlohmann::json& event, const std::string& scope) {
  const std::string text = serialize_message(event);
  for (const auto& [client, session] : sessions) {
    if (session.authenticated && session.scope == scope) deliver(client, text);
  }
}

// ---- gateway_output_frames.cpp -------------------------------------------------------

void DriverWebSocketGateway::Impl::replay_generation(std::uint64_t, const std::string&) {}

// ---- gateway_generation.cpp (paired inlay) ------------------------------------------------

bool DriverWebSocketGateway::Impl::paired_inlay(const nlohmann::json& configuration) {
  return configuration.value("operation", std::string()) == "v_inlay" &&
         configuration.value("inlaySide", std::string()) == "both";
}

// ---- gateway_screen_transfer.cpp ---------------------------------------------------------

void DriverWebSocketGateway::Impl::begin_screen_transfer(const File&, const std::string&, bool, TimePoint) {
  throw std::logic_error("Screen file transfer requires an idle machine and an available transfer port");
}

void DriverWebSocketGateway::Impl::poll_screen_transfer(TimePoint) {}

}  // namespace plintera::driver
