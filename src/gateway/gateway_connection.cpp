// The actions about the link to the machine and the browser session rather
// than a machine operation: the driver version, the serial ports and their
// diagnosis, cancelling a toolpath generation, the connection type, and
// connecting and disconnecting the machine. Each answers the calling client
// itself or throws; dispatch answers a throw with the action's error code.
#include <cmath>
#include <stdexcept>
#include <string>

#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;

constexpr std::size_t kMaxPortBytes = 128;
constexpr double kDefaultBaudRate = 115200;
constexpr double kMinBaudRate = 1200;
constexpr double kMaxBaudRate = 4'000'000;
constexpr std::int32_t kConnected = 2;
constexpr const char* kReleasedInHoldNotice =
    "The machine was left in a hold when its last page closed, with the spindle and coolant it showed on "
    "switched off. Resume goes on with what was held and switches the spindle back on, not the coolant (a "
    "stored start-up line runs to its end); a reset ends it, and unless the machine was moving it runs the "
    "stored start-up lines again";

const char* step_status(std::int32_t status) {
  switch (status) {
    case DiagStep::Running:
      return "running";
    case DiagStep::Passed:
      return "passed";
    case DiagStep::Failed:
      return "failed";
    default:
      return "pending";
  }
}

nlohmann::json diagnosis_data(const DiagResult& result) {
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& step : result.steps) {
    steps.push_back(nlohmann::json{{"status", step_status(step.status)},
                                   {"label", step.label},
                                   {"detail", step.detail},
                                   {"subInfo", step.subInfo}});
  }
  return nlohmann::json{{"running", result.running}, {"finished", result.finished},
                        {"success", result.success}, {"summary", result.summary},
                        {"port", result.port},       {"baudRate", result.baudRate},
                        {"steps", std::move(steps)}};
}

// The optional string member `name`; another JSON type is refused with the
// JSON library's own type error.
std::string optional_string(const nlohmann::json& request, const char* name, std::string fallback) {
  const auto member = request.find(name);
  if (member == request.end()) return fallback;
  return member->get<std::string>();
}

}  // namespace

void Impl::connection_action(std::uint64_t client, const std::string& action, const nlohmann::json& request,
                             TimePoint now) {
  Session& session = sessions.at(client);

  if (action == "checkDriverVersion") {
    send(client, api::response("success", "APP_VERSION", "20000002", nlohmann::json{{"version", version}}));
    return;
  }

  if (action == "serials") {
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& port : callbacks.list_ports()) ports.push_back(port);
    send(client, api::response("success", "DEVICE_CONTROL_SERIALS", "21000004",
                               nlohmann::json{{"ports", std::move(ports)}}));
    return;
  }

  if (action == "diagnoseSerial") {
    const std::string operation = optional_string(request, "operation", "start");
    if (operation == "start") {
      if (session.connection_type != 1 || callbacks.connected() || screen_transfer ||
          now < screen_lock_until) {
        throw std::logic_error("Serial diagnosis requires a disconnected USB session");
      }
      controller.native()->StartDiagnosis();
    } else if (operation != "status") {
      throw std::invalid_argument("Expected diagnosis operation start or status");
    }
    send(client, api::response("success", "DEVICE_SERIAL_DIAGNOSIS", "21000008",
                               diagnosis_data(controller.native()->GetDiagResult())));
    return;
  }

  if (action == "cancelGeneration") {
    const std::string scope = toolpath_scope(client);
    const auto generation = generations.find(scope);
    const bool in_flight = generation != generations.end() && generation->second.running;
    // An input still read on the file worker is a generation asked for: it
    // never begins.
    const bool reading = cancel_toolpath_inputs(scope);
    if (!in_flight && !reading && !assemblies.count(scope))
      throw std::logic_error("No toolpath generation to cancel");
    if (in_flight) {
      if (toolpath != nullptr) toolpath->cancel(generation->second.id);
      generation_failed(scope, generation->second, "Toolpath generation cancelled");
    }
    assemblies.erase(scope);
    send(client, api::response("success", "OTHER", "20000001",
                               nlohmann::json{{"operation", "toolpath.cancel"}, {"terminal", true}}));
    return;
  }

  if (action == "changeConnectionType") {
    registered(client);
    if (api::number(request, "connectionType", 0, false) != 1) {
      throw std::invalid_argument("Only serial connectionType 1 is implemented");
    }
    send(client, api::response("success", "DEVICE_CHANGE_CONNECTION_TYPE", "21000002", nullptr));
    return;
  }

  if (action == "connect") {
    if (controller.native()->GetDiagResult().running)
      throw std::logic_error("Serial diagnosis is in progress");
    if (request.contains("userId")) register_machine_user(session, request);
    registered(client);
    if (!owner.empty() && owner != session.user_id) throw std::logic_error("Device is owned by another user");
    if (now < screen_lock_until) throw std::logic_error("Waiting for screen download session to expire");
    const std::string requested_model = optional_string(request, "modelName", "");
    const std::string port = api::text(request, "port");
    if (port.empty() || port.size() > kMaxPortBytes) throw std::invalid_argument("Invalid port");
    const double baud = api::number(request, "baudRate", kDefaultBaudRate, true);
    if (baud < kMinBaudRate || baud > kMaxBaudRate || std::trunc(baud) != baud) {
      throw std::invalid_argument("Invalid baudRate");
    }
    const auto baud_rate = static_cast<std::int32_t>(baud);
    if (callbacks.connected()) {
      if (!requested_model.empty() && requested_model != model) {
        throw std::logic_error("Disconnect before changing the machine model");
      }
      if (port != connection_info)
        throw std::logic_error("Disconnect the current port before selecting another");
      owner = session.user_id;
    } else {
      // The machine released a moment ago keeps its port until the undo of
      // its start-up lines is over, however long they run: a connect now
      // would wait for it on the loop, or cut it short.
      if (controller.native() != nullptr && controller.native()->IsReleasing()) {
        throw std::logic_error("The machine is still being released; connect again in a moment");
      }
      callbacks.connect(port, static_cast<std::uint32_t>(baud_rate));
      if (!callbacks.connected()) throw std::runtime_error("Serial port did not open");
      connection_info = port;
      model = requested_model;
      owner = session.user_id;
      machine_link_open = true;
      machine_controls.set_connection_info(port, baud_rate);
      controller.begin_session(now);
      commands.clear();
      // The last release left GRBL held at rest: the page shows a hold it
      // did not ask for, and each way out of it acts on the machine.
      if (controller.native() != nullptr && controller.native()->TakeReleasedInHold()) {
        send(client, api::response("event", "MACHINE_MESSAGE_INFO", "22050010",
                                   nlohmann::json{{"message", kReleasedInHoldNotice}}));
      }
    }
    session.connect_pending = true;
    if (controller.snapshot().connection == kConnected && controller.fresh_status(now)) {
      session.connect_pending = false;
      ready_response(client);
    }
    return;
  }

  if (action == "disconnect") {
    require_owner(client);
    stop_before_release(now, end_running_job(now, "Disconnected by user"));
    controller.disconnected("Disconnected by user", false);
    machine_controls.disconnected();
    callbacks.disconnect();
    interrupt_unlock();
    machine_link_open = false;
    owner.clear();
    connection_info.clear();
    commands.clear();
    send(client,
         api::response(
             "success", "DEVICE_STATUS_CHANGE", "21000006",
             nlohmann::json{{"state", "DISCONNECTED"}, {"status", "DISCONNECTED"}, {"isConnected", false}}));
    return;
  }

  throw std::logic_error("Action is unsupported by the local driver; use its external service if available");
}

void Impl::stop_motion(TimePoint now, bool job_ended) {
  // A stop of what the latest report shows, with the link kept: what moves
  // resets, outputs alone at rest go off with lines. The start-up query
  // alone moves nothing (it goes out only to an idle machine, and
  // everything that moves waits for it): a stop would only restart the
  // firmware. A report of an idle machine proves it at rest only when it
  // came after the reply to the last line that could move it or switch an
  // output on: GRBL answers a status request pending when it takes a line
  // with the state before the line runs. Nor does it after a realtime byte
  // that changes the state ("!", "~", the safety door, the jog cancel) until
  // a report asked for after the byte: GRBL serves a request before the
  // byte taken in the same pass, and in the hold or at the door it reached
  // it reads no line until a cycle start.
  // Right after the driver's own reset the undo of the start-up lines
  // follows the machine: another reset now would only run them again, and
  // what they switched on goes off as GRBL allows while they run.
  if (controller.undoing_startup_lines()) {
    switch_outputs_off();
    return;
  }
  const bool stoppable = machine_controls.availability().stop;
  const bool moving =
      controller.active() || ((controller.has_manual_operation() || controller.native()->CanStopMotion()) &&
                              !controller.startup_query_pending());
  if (!job_ended && !moving && !controller.report_precedes_state_change()) {
    // Nothing moves: a spindle, laser or coolant left on goes off with
    // lines.
    if (switch_outputs_off()) return;
  }
  // The controller's stop acts only on what it sees moving. A frame or a
  // probe whose lines the firmware has taken, or a line answered after the
  // last report: the reset, the same byte, goes out regardless; it stops
  // the spindle and the coolant too.
  if (stoppable) {
    controller.stop(now);
  } else {
    controller.reset(now);
  }
}

void Impl::stop_before_release(TimePoint now, bool job_ended) {
  // Closing the port alone leaves the firmware running what its planner
  // and receive buffer hold: a job keeps moving with nobody connected, and a
  // spindle, laser or coolant switched on stays on. A job ends with the
  // stop, on the open link. Everything else (a frame, a probe, a homing
  // cycle, a jog, a manual line, outputs left on, the owner's own hold) is
  // for the release itself to decide, on a report GRBL gives after
  // everything written (CncController::Disconnect): a reset only where GRBL
  // moves, since a reset at rest comes up without an alarm and runs the
  // stored start-up lines; lines at rest; in a hold at rest, what GRBL
  // acts on there.
  // Right after the driver's own reset the undo of the start-up lines
  // follows the machine: another reset now would only run them again.
  if (controller.undoing_startup_lines()) return;
  if (!job_ended && !controller.active()) return;
  const bool stoppable = machine_controls.availability().stop;
  if (stoppable) {
    controller.stop(now);
  } else {
    controller.reset(now);
  }
}

bool Impl::switch_outputs_off() {
  if (!controller.outputs_on()) return true;
  return controller.native() != nullptr && controller.native()->SwitchOutputsOff();
}

}  // namespace plintera::driver
