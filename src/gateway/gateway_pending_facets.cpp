// Interim definitions of gateway members whose own source files are not in
// this build yet, so that serve mode links and runs end to end. Each block
// goes away when its file arrives (named above each block); none of them
// drives the machine.
#include <stdexcept>
#include <string>

#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"

namespace plintera::driver {

// ---- gateway_dispatch.cpp ------------------------------------------------------

void DriverWebSocketGateway::Impl::dispatch(std::uint64_t client, const nlohmann::json& request,
                                            TimePoint now) {
  machine_tick(now);
  const std::string action = api::text(request, "action");
  const api::ActionSpec row = api::spec(action);
  try {
    if (action == "registerUserInfo") {
      register_user_action(client, request, now);
      return;
    }
    throw std::logic_error(
        "Action is unsupported by the local driver; use its external service if available");
  } catch (const std::exception& e) {
    error(client, row.type, row.error_code, e.what());
  }
}

// ---- gateway_toolpath_inputs.cpp -------------------------------------------------

void DriverWebSocketGateway::Impl::generation_upload(std::uint64_t client, std::string_view frame, TimePoint,
                                                     std::uint64_t) {
  const bool svg = !frame.empty() && (frame.front() == 0 || frame.front() == 2);
  error(client, svg ? "DEVICE_CONTROL_HANDLE_SVG" : "DEVICE_CONTROL_HANDLE_STL_DATA",
        svg ? "23130001" : "23230002", "Toolpath input upload is not available");
}

// ---- gateway_batch.cpp -------------------------------------------------------------

void DriverWebSocketGateway::Impl::batch_upload(std::uint64_t client, std::string_view) {
  error(client, "GCODE_BATCH_ERROR", "23530001", "Batch upload is not available");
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

// ---- gateway_availability.cpp ------------------------------------------------------------

nlohmann::json DriverWebSocketGateway::Impl::control_availability() const {
  const NanoAvailability a = machine_controls.availability();
  return nlohmann::json{{"load", a.load},       {"jog", a.jog},         {"jogCancel", a.jogCancel},
                        {"home", a.home},       {"unlock", a.unlock},   {"reset", a.reset},
                        {"setZero", a.setZero}, {"probe", a.probe},     {"mdi", a.mdi},
                        {"laser", a.laser},     {"spindle", a.spindle}, {"config", a.config},
                        {"start", a.start},     {"pause", a.pause},     {"resume", a.resume},
                        {"stop", a.stop},       {"frame", a.frame}};
}

void DriverWebSocketGateway::Impl::publish_auxiliary() {}

// ---- gateway_unlock.cpp ------------------------------------------------------------------

void DriverWebSocketGateway::Impl::update_unlock() {}

void DriverWebSocketGateway::Impl::ready_response(std::uint64_t client) {
  nlohmann::json data = status_data();
  data["state"] = "CONNECTED";
  data["status"] = "CONNECTED";
  data["connectionType"] = 1;
  data["isConnected"] = true;
  data["port"] = connection_info;
  data["connectionInfo"] = connection_info;
  data["hasActiveTask"] = job && job->running;
  send(client, api::response("success", "DEVICE_STATUS_CHANGE", "21000005", std::move(data)));
}

}  // namespace plintera::driver
