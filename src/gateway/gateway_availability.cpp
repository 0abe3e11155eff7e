// What the browser shows about the machine's controls and its longer
// operations: the availability flags of every status payload, the JSON of
// one probe, frame or configuration result, and the publication of each
// distinct state of an operation to the user who started it.
#include <string>

#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;

constexpr std::int32_t kRunning = 1;
constexpr std::int32_t kFailed = 3;

const char* result_status(std::int32_t state) {
  switch (state) {
    case 0:
      return "ready";
    case kRunning:
      return "running";
    case 2:
      return "success";
    default:
      return "failed";
  }
}

}  // namespace

nlohmann::json Impl::control_availability() const {
  const NanoAvailability a = machine_controls.availability();
  return nlohmann::json{{"load", a.load},       {"jog", a.jog},         {"jogCancel", a.jogCancel},
                        {"home", a.home},       {"unlock", a.unlock},   {"reset", a.reset},
                        {"setZero", a.setZero}, {"probe", a.probe},     {"mdi", a.mdi},
                        {"laser", a.laser},     {"spindle", a.spindle}, {"config", a.config},
                        {"start", a.start},     {"pause", a.pause},     {"resume", a.resume},
                        {"stop", a.stop},       {"frame", a.frame}};
}

nlohmann::json Impl::auxiliary_result(const NanoOperationResult& result) {
  nlohmann::json settings = nlohmann::json::array();
  for (const auto& setting : result.settings) {
    settings.push_back(nlohmann::json{{"number", setting.number}, {"value", setting.value}});
  }
  nlohmann::json data{{"status", result_status(result.state)},
                      {"operation", result.operation},
                      {"content", result.content},
                      {"message", result.message},
                      {"completed", result.completed},
                      {"total", result.total},
                      {"settings", std::move(settings)}};
  if (result.state == kFailed) add_machine_code(data, result.message);
  return data;
}

void Impl::publish_auxiliary() {
  for (auto entry = auxiliary_users.begin(); entry != auxiliary_users.end();) {
    const std::string& operation = entry->first;
    const std::string& user = entry->second;
    const NanoOperationResult& result = operation == "zProbe"  ? machine_controls.probe_result()
                                        : operation == "frame" ? machine_controls.frame_result()
                                                               : machine_controls.configuration_result();
    nlohmann::json data = auxiliary_result(result);
    data["operation"] = operation;
    data["probeCalibrated"] = machine_controls.probe_calibrated();
    data["terminal"] = result.state != kRunning;
    nlohmann::json envelope =
        result.state == kFailed
            ? api::response("error", "MACHINE_CONTROL_OPERATION", "21130100", std::move(data))
        : result.state == kRunning
            ? api::response("progress", "MACHINE_CONTROL_OPERATION", "21140100", std::move(data))
            : api::response("success", "MACHINE_CONTROL_OPERATION", "21100100", std::move(data));
    std::string text = serialize_message(envelope);
    auto& sent = auxiliary_sent[operation];
    if (sent != text) {
      publish(envelope, user);
      sent = std::move(text);
    }
    if (result.state == kRunning) {
      ++entry;
      continue;
    }
    // The operation ended and its user has its last state: it holds the
    // user to nothing more, so the user's sign-in binding is forgotten once
    // its pages close (forget_idle_credentials). Nothing of the operation is
    // sent again until it is started again.
    entry = auxiliary_users.erase(entry);
  }
}

}  // namespace plintera::driver
