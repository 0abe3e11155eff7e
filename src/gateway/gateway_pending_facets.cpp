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

// ---- gateway_job_actions.cpp -----------------------------------------------------

bool DriverWebSocketGateway::Impl::job_action(std::uint64_t client, const std::string& action,
                                              const nlohmann::json&, TimePoint now) {
  (void)client;
  // pause/hold and resume/recover go to machine_controls, and a refusal there becomes a
  // std::logic_error carrying the message.
  if (action == "pause" || action == "hold") {
    if (!machine_controls.pause()) throw std::logic_error("Machine cannot pause in its current state");
    return false;
  }
  if (action == "resume" || action == "recover") {
    if (!machine_controls.resume(now)) throw std::logic_error("Machine cannot resume in its current state");
    return false;
  }
  // Any other job action always throws.
  throw std::logic_error("Machining jobs are not available");
}

// ---- gateway_batch.cpp (actions) --------------------------------------------------

void DriverWebSocketGateway::Impl::batch_action(std::uint64_t client, const nlohmann::json&,
                                                const std::string&) {
  // Every batch action gets this error, sent to the requesting client only.
  error(client, "OTHER", "20010002", "Batch merge is not available");
}

// ---- gateway_task_files.cpp ------------------------------------------------------

void DriverWebSocketGateway::Impl::upload(std::uint64_t client, std::string_view payload) {
  // An empty payload gets its own message; any other payload that reaches here gets the second
  // one.
  error(client, "DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001",
        payload.empty() ? "Empty binary upload"
                        : "This binary operation belongs to an unsupported external service");
}

// sessions.at throws std::out_of_range for an unknown client, and the reference returned points
// into sessions, so it is valid only while that entry exists.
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
  // A first byte of 0 or 2 picks the SVG event name and code; an empty frame or any other first
  // byte picks the STL pair.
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
  // The stage event carries only the file id and the trace id.
  return api::response("progress", "CNC_STAGE", "23240001",
                       nlohmann::json{{"fileId", generation.file_id}, {"traceId", generation.trace_id}});
}

nlohmann::json DriverWebSocketGateway::Impl::generation_error(const Generation& generation) const {
  // Only kind "svg" picks the SVG names; every other kind gets the STL pair.
  const bool svg = generation.kind == "svg";
  std::string message = generation.error;
  // A non-empty trace id is appended, so "Bad path" with trace "t1" becomes "Bad path (traceId:
  // t1)".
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
  // The generation is marked finished and its pending request dropped before publishing, and the
  // error stays stored on it afterwards.
  generation.running = false;
  generation.error = std::string(message);
  generation.pending_request.reset();
  publish_toolpath(generation_error(generation), scope);
}

void DriverWebSocketGateway::Impl::generation_result(const std::string&, Generation&,
                                                     const std::vector<ToolpathOutput>&) {
  // Always throws, whatever outputs are passed.
  throw std::logic_error("Toolpath results are not available");
}

void DriverWebSocketGateway::Impl::publish_toolpath(const nlohmann::json& event, const std::string& scope) {
  // The event is serialised once, and the same text goes to every authenticated session whose
  // scope matches.
  const std::string text = serialize_message(event);
  for (const auto& [client, session] : sessions) {
    if (session.authenticated && session.scope == scope) deliver(client, text);
  }
}

// ---- gateway_output_frames.cpp -------------------------------------------------------

void DriverWebSocketGateway::Impl::replay_generation(std::uint64_t, const std::string&) {}

// ---- gateway_machine_events.cpp ------------------------------------------------------

void DriverWebSocketGateway::Impl::machine_tick(TimePoint now) {
  // While a screen transfer holds the port, only the transfer is polled.
  if (screen_transfer) {
    poll_screen_transfer(now);
    return;
  }
  last_machine_tick = now;
  checkpoint_time = now;
  // The checkpoint service is ticked only when one exists; the controller is ticked
  // unconditionally.
  if (checkpoint_service) checkpoint_service->tick(now);
  controller.tick(now);
  // The drained events are neither handled nor published here.
  controller.drain_events();
  update_unlock();
  publish_auxiliary();
}

void DriverWebSocketGateway::Impl::add_machine_code(nlohmann::json& object, std::string_view text) {
  const std::size_t newline = text.rfind('\n');
  const std::string_view line = newline == std::string_view::npos ? text : text.substr(newline + 1);
  struct Prefix {
    std::string_view text;
    std::string_view code;
  };
  static constexpr Prefix kPrefixes[] = {
      {"ALARM:", "ALARM:"}, {"alarm:", "ALARM:"}, {"error:", "error:"}, {"ERROR:", "error:"}};
  const auto alphanumeric = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  for (const auto& prefix : kPrefixes) {
    const std::size_t at = line.find(prefix.text);
    // Only the first occurrence of each prefix is checked, and one preceded by a letter or digit
    // is skipped.
    if (at == std::string_view::npos || (at > 0 && alphanumeric(line[at - 1]))) continue;
    std::size_t i = at + prefix.text.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // Covers both a prefix at the end of the line and a prefix followed only by blanks.
    if (i == digits) continue;
    const std::string_view rest = line.substr(i);
    // Same tail rules as in the machine events: a blank or closing tail passes ("error:9)"), a 2
    // to 4 byte tail needs " [" or the fixed sequence, and a longer tail needs " for " or " [".
    const bool trailing = rest.find_first_not_of(" \t\r).]") == std::string_view::npos;
    const bool short_tail =
        rest.size() >= 2 && rest.size() <= 4 && (rest.starts_with(" [") || rest == "\u3002");
    const bool long_tail = rest.size() >= 5 && (rest.starts_with(" for ") || rest.starts_with(" ["));
    if (!trailing && !short_tail && !long_tail) continue;
    // The normalised prefix is joined to the digits, so "alarm:3" becomes "ALARM:3".
    object["machineCode"] = std::string(prefix.code) + std::string(line.substr(digits, i - digits));
    return;
  }
}

nlohmann::json DriverWebSocketGateway::Impl::status_data() const {
  // Carries only the connection flag and the raw status line.
  return nlohmann::json{{"isConnected", controller.connected()},
                        {"status", controller.snapshot().status_line}};
}

// ---- gateway_job_tracking.cpp ----------------------------------------------------------

nlohmann::json DriverWebSocketGateway::Impl::progress_data(TimePoint) const {
  // Always an empty object, whatever the time.
  return nlohmann::json::object();
}

nlohmann::json DriverWebSocketGateway::Impl::job_identity(const Job& job) {
  return nlohmann::json{{"taskId", job.task_id}};
}

nlohmann::json DriverWebSocketGateway::Impl::job_failure_event(const Job& job) {
  nlohmann::json data = job_identity(job);
  data["message"] = job.error;
  // A failure is always reported as interrupted.
  data["interrupted"] = true;
  return api::response("error", "CARVE_ERROR", "23330007", std::move(data));
}

nlohmann::json DriverWebSocketGateway::Impl::job_success_event(const Job& job) {
  nlohmann::json data = job_identity(job);
  data["success"] = true;
  return api::response("success", "CARVE_SUCCESS", "23300007", std::move(data));
}

void DriverWebSocketGateway::Impl::finish_cancel(bool) {
  // All three cancel fields are cleared whatever the flag says.
  cancel_id.reset();
  cancel_user.clear();
  cancel_task.clear();
}

// The busy test the gateway relies on before releasing or handing over the
// machine; complete as it stands.
bool DriverWebSocketGateway::Impl::machine_active() const {
  // A screen transfer counts as busy even though the controller is disconnected for its whole run.
  return screen_transfer != nullptr || (checkpoint_service && checkpoint_service->active()) ||
         controller.active() || controller.has_manual_operation() || controller.unlocking() ||
         (job && job->running);
}

}  // namespace plintera::driver
