// Serve mode: run_websocket_service builds every service of a run from the
// environment, wires them to the browser gateway, runs the single-threaded
// main loop (one steady time per iteration, a 5 ms sleep while there is work;
// with none, a wait of up to 1 s for a new connection, an interrupt, an MQTT
// event or the gateway's next time-out) until `stop` says
// so or the run-time limit passes, and takes everything down in reverse
// order. The host callables and the log-line builders it uses are declared
// here too so that they can be tested alone. Caller's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway_callbacks.h"
#include "platform/clock.h"
#include "screen_link/gcode_upload.h"

namespace plintera::driver {

class ServiceLog;
class MachineController;
class WebSocketServer;
struct WebSocketEvent;

// Runs serve mode and returns 0 after an orderly end. Start-up failures and
// failures of the loop are thrown (after everything built is taken down).
int run_websocket_service(const std::string& version, const std::function<bool()>& stop,
                          std::optional<std::chrono::seconds> limit);
// The same with `longest_rest` as the longest wait of the loop at rest in
// place of 1 s: `stop` is asked at least that often while nothing else
// wakes the loop.
int run_websocket_service_resting(const std::string& version, const std::function<bool()>& stop,
                                  std::optional<std::chrono::seconds> limit,
                                  std::chrono::milliseconds longest_rest);

// The string member `name` of an object, cut to 512 bytes; empty in every
// other case. Never throws.
std::string field(const nlohmann::json& value, std::string_view name);

// A JSON text for a log line, parsed only within the request limits (at most
// 262,144 bytes and 32 levels, screened before parsing) and without
// exceptions; a refused or malformed text gives a discarded value.
nlohmann::json parse_for_log(std::string_view text);

// The "ws_event" line of one server event; empty when the event is not
// logged here (receive progress; a text, which request_line logs once the
// gateway parsed it).
std::string event_line(const WebSocketEvent& event);
// The "ws_event" line of a request text the gateway parsed into an object.
std::string request_line(std::uint64_t client, const nlohmann::json& request);

// The log lines of one outgoing text frame, in order ("machine_trace" when
// `machine_trace` is on and the type is traced, then "ws_response" for the
// types and statuses that are logged).
std::vector<std::string> outbound_log_lines(std::uint64_t client, std::string_view text, bool machine_trace);

// The host's callables over its own services; the referenced objects must
// outlive the bundles.
GatewayCallbacks host_callbacks(ServiceLog& log, MachineController& machine);
GatewayOutbound host_outbound(ServiceLog& log, WebSocketServer& server, const bool& machine_trace);
// The upload step of a publisher whose configuration was refused: every
// upload fails with "G-code upload configuration is invalid".
GcodeUploadAdapter refusing_upload_adapter();
// The shut-down's wait for the closing handshakes of `open_clients` (the
// open clients, each sent its close frame): polls `server`, calling `rest`
// between polls, and takes out each client whose `closed` event came. Ends
// when none is left, when each one left has a peer that took nothing of our
// writes for 250 ms (a peer that does not read: what it left unread is never
// waited for), or 2.5 s after it began on `clock`, whatever is queued.
void drain_closes(WebSocketServer& server, std::set<std::uint64_t>& open_clients,
                  const platform::Clock& clock, const std::function<void()>& rest);
// The toolpath service's trace observer: one "toolpath_trace" line per trace.
std::function<void(const std::string&)> toolpath_trace_sink(ServiceLog& log);

}  // namespace plintera::driver
