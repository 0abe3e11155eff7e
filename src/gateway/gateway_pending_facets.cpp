// Interim definitions of gateway members whose own source files are not in
// this build yet, so that serve mode links and runs end to end. Each block
// goes away when its file arrives (named above each block); none of them
// drives the machine.
#include <set>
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

std::optional<GcodeArtifactFile> DriverWebSocketGateway::Impl::resolve_file(std::uint64_t,
                                                                            const std::string&) {
  return std::nullopt;
}

void DriverWebSocketGateway::Impl::clear_files(const std::string& scope) {
  batch_current.erase(scope);
  batch_merged.erase(scope);
  files.erase(scope);
  active_file_types.erase(scope);
}

void DriverWebSocketGateway::Impl::require_scope_capacity(const std::string& scope) const {
  const auto holds = [this](const std::string& candidate) {
    return files.count(candidate) || generations.count(candidate) || assemblies.count(candidate) ||
           batch_current.count(candidate);
  };
  if (holds(scope)) return;
  std::set<std::string> held;
  for (const auto& entry : files) held.insert(entry.first);
  for (const auto& entry : generations) held.insert(entry.first);
  for (const auto& entry : assemblies) held.insert(entry.first);
  for (const auto& entry : batch_current) held.insert(entry.first);
  if (held.size() >= 64) throw std::logic_error("Toolpath identity storage capacity reached");
}

// ---- gateway_batch.cpp -------------------------------------------------------------

void DriverWebSocketGateway::Impl::batch_upload(std::uint64_t client, std::string_view) {
  error(client, "GCODE_BATCH_ERROR", "23530001", "Batch upload is not available");
}

// ---- gateway_machine_events.cpp ------------------------------------------------------

void DriverWebSocketGateway::Impl::machine_tick(TimePoint now) {
  last_machine_tick = now;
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
