// Interim definitions of gateway members whose own source files are not in
// this build yet, so that serve mode links and runs end to end. Each block
// goes away when its file arrives (named above each block); none of them
// drives the machine.
#include <stdexcept>
#include <string>

#include "checkpoint/checkpoint_service.h"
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

// ---- gateway_task_files.cpp ------------------------------------------------------

void DriverWebSocketGateway::Impl::upload(std::uint64_t client, std::string_view payload) {
  error(client, "DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001",
        payload.empty() ? "Empty binary upload"
                        : "This binary operation belongs to an unsupported external service");
}

const std::string& DriverWebSocketGateway::Impl::toolpath_scope(std::uint64_t client) const {
  const Session& session = sessions.at(client);
  if (!session.authenticated || session.scope.empty()) {
    throw std::logic_error("Authenticate before generating toolpaths");
  }
  return session.scope;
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

// ---- gateway_machine_events.cpp ------------------------------------------------------

void DriverWebSocketGateway::Impl::machine_tick(TimePoint now) {
  if (screen_transfer) {
    poll_screen_transfer(now);
    return;
  }
  last_machine_tick = now;
  checkpoint_time = now;
  if (checkpoint_service) checkpoint_service->tick(now);
  controller.tick(now);
  controller.drain_events();
}

nlohmann::json DriverWebSocketGateway::Impl::status_data() const {
  return nlohmann::json{{"isConnected", controller.connected()},
                        {"status", controller.snapshot().status_line}};
}

// ---- gateway_job_tracking.cpp ----------------------------------------------------------

nlohmann::json DriverWebSocketGateway::Impl::progress_data(TimePoint) const {
  return nlohmann::json::object();
}

nlohmann::json DriverWebSocketGateway::Impl::job_identity(const Job& job) {
  return nlohmann::json{{"taskId", job.task_id}};
}

nlohmann::json DriverWebSocketGateway::Impl::job_failure_event(const Job& job) {
  nlohmann::json data = job_identity(job);
  data["message"] = job.error;
  data["interrupted"] = true;
  return api::response("error", "CARVE_ERROR", "23330007", std::move(data));
}

nlohmann::json DriverWebSocketGateway::Impl::job_success_event(const Job& job) {
  nlohmann::json data = job_identity(job);
  data["success"] = true;
  return api::response("success", "CARVE_SUCCESS", "23300007", std::move(data));
}

void DriverWebSocketGateway::Impl::finish_cancel(bool) {
  cancel_id.reset();
  cancel_user.clear();
  cancel_task.clear();
}

// The busy test the gateway relies on before releasing or handing over the
// machine; complete as it stands.
bool DriverWebSocketGateway::Impl::machine_active() const {
  return screen_transfer != nullptr || (checkpoint_service && checkpoint_service->active()) ||
         controller.active() || controller.has_manual_operation() || controller.unlocking() ||
         (job && job->running);
}

// ---- gateway_unlock.cpp ------------------------------------------------------------------

void DriverWebSocketGateway::Impl::require_owner(std::uint64_t client) {
  const Session& session = registered(client);
  if (!(callbacks.connected ? callbacks.connected() : controller.connected())) {
    throw std::logic_error("Device not connected");
  }
  if (!owner.empty() && owner != session.user_id) throw std::logic_error("Device is owned by another user");
  if (job && job->running && job->owner != session.user_id) {
    throw std::logic_error("Task is owned by another user");
  }
}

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
