// DriverWebSocketGateway: the browser API of serve mode. The service host
// builds it after every service it needs, hands it every WebSocketEvent
// (handle), steps it once per loop iteration (tick) and stops it once at the
// end (shutdown). All state lives in the private Impl, which the gateway owns
// alone. Service-loop thread only; no member takes a lock or waits on I/O.
// The references and pointers given to the constructor must outlive the
// gateway.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gateway/gateway_callbacks.h"

namespace plintera::driver {

class MachineController;
class RemoteAuthService;
class ToolpathService;
class MqttTransport;
class GcodeArtifactPublisher;
class WebSocketServer;
struct WebSocketEvent;

class DriverWebSocketGateway {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Throws std::invalid_argument "Incomplete gateway callbacks" when a
  // required callable (send_text, close, list_ports, connect, disconnect,
  // connected) is empty, and the checkpoint-path failure when `task_folder`
  // is empty and no per-user data folder is known. An empty `task_folder`
  // selects the per-user task folder (default_task_folder). Construction
  // prunes expired task files of that folder. `toolpath`, `mqtt` and
  // `publisher` may be null.
  DriverWebSocketGateway(GatewayOutbound outbound, MachineController& controller, RemoteAuthService& auth,
                         GatewayCallbacks callbacks, std::string version, std::filesystem::path task_folder,
                         ToolpathService* toolpath = nullptr, MqttTransport* mqtt = nullptr,
                         GcodeArtifactPublisher* publisher = nullptr);
  // The same, with an outbound bundle that calls `server` directly and logs
  // nothing.
  DriverWebSocketGateway(WebSocketServer& server, MachineController& controller, RemoteAuthService& auth,
                         GatewayCallbacks callbacks, std::string version, std::filesystem::path task_folder,
                         ToolpathService* toolpath = nullptr, MqttTransport* mqtt = nullptr,
                         GcodeArtifactPublisher* publisher = nullptr);
  ~DriverWebSocketGateway();
  DriverWebSocketGateway(const DriverWebSocketGateway&) = delete;
  DriverWebSocketGateway& operator=(const DriverWebSocketGateway&) = delete;

  // One event of the WebSocket server, then the pruning of closed sessions.
  // The event is taken, so that a large message moves on without a copy.
  void handle(WebSocketEvent event, TimePoint now);
  // The periodic step (time-outs, token checks, toolpath events, machine
  // step), then the pruning of closed sessions.
  void tick(TimePoint now);
  // Whether `tick` has nothing to step until a new client comes: no session,
  // no scope within its reconnect grace, no toolpath generation or input,
  // no machine link or machine work, no pending unlock, home or cancel, and
  // the MQTT gateway at rest (nothing to step until its transport queues an
  // event, see MqttTransport::events_descriptor); or the gateway was shut
  // down. The host may then wait longer between ticks, up to next_deadline.
  bool at_rest() const;
  // The earliest moment `tick` has a time-out to run that no event brings
  // (an MQTT command's acknowledgement time-out), on the clock of the `now`
  // it is given; nothing when none.
  std::optional<TimePoint> next_deadline() const;
  // Stops everything once: the MQTT gateway, running toolpath generations,
  // an active machine operation; closes every session with 1008 "Driver
  // shutting down". Later calls, handle and tick do nothing.
  void shutdown(TimePoint now);

  struct Impl;
  // For tests in this folder: the implementation object.
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The per-user task folder: "plintera-driver-tasks-<uid>" under
// XDG_RUNTIME_DIR when that is set and not empty, else under the temporary
// folder. Nothing is created here.
std::filesystem::path default_task_folder();

}  // namespace plintera::driver
