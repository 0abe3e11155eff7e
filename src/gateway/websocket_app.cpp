/*
 * Runs the driver's serve mode: it reads its settings from the environment, builds the log,
 * diagnostics recorder, account check, toolpath service, MQTT transport, G-code publisher,
 * WebSocket server, machine and gateway in that order, and then drives them all from one loop on
 * the caller's thread. Each pass ticks the machine, polls the server, hands every event to the
 * gateway and ticks the gateway, all at one steady time. Host callables connect the gateway to the
 * log, server and machine by reference, so those objects must live as long as the gateway. An
 * orderly stop shuts the gateway down, waits briefly for close handshakes, then stops MQTT and the
 * serial link.
 */
#include "gateway/websocket_app.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "diagnostics/serial_flight.h"
#include "gateway/action_table.h"
#include "gateway/driver_websocket_gateway.h"
#include "gateway/service_settings.h"
#include "machine/machine_controller.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial.h"
#include "screen_link/gcode_artifact_publisher.h"
#include "screen_link/mqtt_settings.h"
#include "screen_link/mqtt_transport.h"
#include "screen_link/screen_transfer.h"
#include "service/json_screen.h"
#include "service/remote_auth_service.h"
#include "service/service_log.h"
#include "service/websocket_server.h"
#include "toolpath/toolpath_service.h"

namespace plintera::driver {

namespace {

// field() cuts each logged string member to this many bytes (not characters), so one large member
// cannot make a log line arbitrarily long.
constexpr std::size_t kLogFieldLimit = 512;
// Only reported in the "service_started" line; it has the same value as kMaxToolpathInput in
// toolpath_input_frame.h, 100 MiB.
constexpr std::uint64_t kMaxToolpathInputBytes = 104'857'600;
// The pause between passes while there is work, and the rest between polls in drain_closes; the
// start-up line reports it as serial_loop_ms=5.
constexpr auto kLoopSleep = std::chrono::milliseconds(5);
// The longest wait of a loop with nothing to do; it bounds how late the
// owner's stop condition and the run-time limit are seen when nothing wakes
// the loop earlier.
constexpr auto kRestingWait = std::chrono::milliseconds(1000);
// Measured from the start of drain_closes on the clock it is given, however many frames are still
// queued.
constexpr auto kCloseDrainLimit = std::chrono::milliseconds(2500);
// A peer that has taken nothing of our writes for this long while the
// service stops is not reading: its close frame, queued behind what it left
// unread, would not go out within the shut-down's limit.
constexpr auto kPeerGone = std::chrono::milliseconds(250);

using SteadyClock = std::chrono::steady_clock;

// Types whose whole outbound text is copied into a "machine_trace" line when DRIVER_MACHINE_TRACE
// is "true". The set is built once on first use, and its views point at literals, which live for
// the whole program.
bool traced_type(std::string_view type) {
  static const std::set<std::string_view> traced = {"MACHINE_COMMAND_SENT",
                                                    "MACHINE_COMMAND_COMPLETE",
                                                    "MACHINE_COMMAND_ERROR",
                                                    "MACHINE_MESSAGE_INFO",
                                                    "MACHINE_MESSAGE_ERROR",
                                                    "DEVICE_STATUS_CHANGE",
                                                    "CARVE_PROGRESS",
                                                    "CARVE_SUCCESS",
                                                    "CARVE_ERROR"};
  return traced.count(type) != 0;
}

// Types that get a "ws_response" line whatever their status. MACHINE_MESSAGE_ERROR is also traced,
// so with tracing on it produces two lines.
bool logged_type(std::string_view type) {
  return type == "DEVICE_REGISTER_USER_INFO" || type == "CNC_STAGE" || type == "GCODE_FILE_SAVED" ||
         type == "MACHINE_MESSAGE_ERROR";
}

// Flushing after every line means start-up lines reach a piped or redirected stdout at once
// instead of waiting in the buffer.
void print_line(std::ostream& out, const std::string& line) {
  out << line << '\n';
  out.flush();
}

// Ends the diagnostics session on every way out of the service once the
// recorder was started, before the service log is closed.
struct RecorderSession {
  RecorderSession() = default;
  RecorderSession(const RecorderSession&) = delete;
  RecorderSession& operator=(const RecorderSession&) = delete;
  // Runs on a normal return and on every exception thrown after the recorder is declared. Because
  // it is declared after the ServiceLog, it is destroyed first. Copying is deleted so each session
  // is shut down exactly once.
  ~RecorderSession() { serial_flight::shutdown(); }
};

// Starts the server on the service port: the one `setting` names, else the
// first free one of the default range. When another program holds the
// port, the server's message is followed by what the user can do about it:
// which port it was and the setting that moves the service elsewhere.
std::uint16_t start_server(WebSocketServer& server, const std::string& setting) {
  // An empty setting scans 7500 to 7504. Otherwise service_port parses it, throwing
  // invalid_argument before the server is touched, and the range shrinks to that single port.
  const bool fixed = !setting.empty();
  const std::uint16_t first = fixed ? service_port(setting) : kFirstServicePort;
  const std::uint16_t last = fixed ? first : kLastServicePort;
  try {
    return server.start(first, last);
  } catch (const std::runtime_error& e) {
    const std::string_view what = e.what();
    // The check expects the server's text to end with the platform's own EADDRINUSE number, built
    // at run time rather than written out.
    const std::string in_use = "(socket error " + std::to_string(EADDRINUSE) + ")";
    // Any other failure, such as another socket error or a different message, is rethrown
    // unchanged. Example: with DRIVER_WS_PORT=8080 taken, the new text ends "Port 8080 (set by
    // DRIVER_WS_PORT) is in use ...; stop it, or set DRIVER_WS_PORT to a free port from 1024 to
    // 65535."
    if (!what.starts_with("No WebSocket port available") || !what.ends_with(in_use)) throw;
    const std::string taken =
        fixed ? "Port " + std::to_string(first) +
                    " (set by DRIVER_WS_PORT) is in use by another program, perhaps another driver; stop it"
              : "Ports " + std::to_string(first) + " to " + std::to_string(last) +
                    " are all in use by other programs, perhaps other drivers; stop one";
    throw std::runtime_error(std::string(what) + "\n" + taken +
                             ", or set DRIVER_WS_PORT to a free port from 1024 to 65535.");
  }
}

}  // namespace

// A non-object, a missing member or a non-string member all give empty; a numeric "code", for
// example, logs as "code=".
std::string field(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return {};
  const auto member = value.find(name);
  if (member == value.end() || !member->is_string()) return {};
  // get_ref reads the stored string in place, so only the cut part is built as the result.
  const auto& text = member->get_ref<const std::string&>();
  return text.substr(0, kLogFieldLimit);
}

nlohmann::json parse_for_log(std::string_view text) {
  // The size is checked before the bracket screen, so oversized text is never scanned. A discarded
  // value is not an object, so outbound_log_lines writes nothing for it.
  if (text.size() > api::kRequestLimit) return nlohmann::json(nlohmann::json::value_t::discarded);
  // Only too_deep and unbalanced are refused here; every other screen result goes on to the
  // non-throwing parse, which returns discarded on a syntax error.
  const JsonScreen screen = screen_json_brackets(text, api::kRequestDepth);
  if (screen == JsonScreen::too_deep || screen == JsonScreen::unbalanced) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

std::string event_line(const WebSocketEvent& event) {
  std::string line = "ws_event client=" + std::to_string(event.client_id);
  switch (event.kind) {
    case WebSocketEvent::Kind::opened:
      return line + " opened";
    case WebSocketEvent::Kind::text:
      // Logged once the gateway parsed it (request_line), never parsed twice.
      return {};
    case WebSocketEvent::Kind::binary:
      // Only the length and the first byte are logged, never the payload itself. For a toolpath
      // input frame that first byte is the kind.
      line += " binary bytes=" + std::to_string(event.payload.size());
      if (!event.payload.empty()) {
        // The cast through unsigned char keeps a high byte positive where char is signed, so 0xFF
        // logs as 255 rather than -1.
        line +=
            " opcode=" + std::to_string(static_cast<unsigned>(static_cast<unsigned char>(event.payload[0])));
      }
      return line;
    case WebSocketEvent::Kind::closed:
      // For closed and refused events the payload holds the server's reason text.
      return line + " closed reason=" + event.payload;
    case WebSocketEvent::Kind::progress:
      return {};
    case WebSocketEvent::Kind::refused:
      return line + " refused reason=" + event.payload;
  }
  // A Kind value outside the cases above gives an empty line, so that event is not logged.
  return {};
}

// A missing or non-string action or type is logged as empty, for example "ws_event client=3
// action= type=".
std::string request_line(std::uint64_t client, const nlohmann::json& request) {
  return "ws_event client=" + std::to_string(client) + " action=" + field(request, "action") +
         " type=" + field(request, "type");
}

std::vector<std::string> outbound_log_lines(std::uint64_t client, std::string_view text, bool machine_trace) {
  std::vector<std::string> lines;
  const auto message = parse_for_log(text);
  // Arrays, scalars, malformed text and text over the request limits all yield no lines, even with
  // tracing on.
  if (!message.is_object()) return lines;
  const std::string type = field(message, "type");
  const std::string status = field(message, "status");
  const std::string id = std::to_string(client);
  if (machine_trace && traced_type(type)) {
    // The trace line carries the full original text; unlike field values, it is not cut to 512
    // bytes.
    lines.push_back("machine_trace client=" + id + " payload=" + std::string(text));
  }
  // The "OTHER" case matches only when "code" is the string "20000001"; a numeric code reads as
  // empty and does not match.
  if (status == "error" || (type == "OTHER" && field(message, "code") == "20000001") || logged_type(type)) {
    std::string line = "ws_response client=" + id + " type=" + type + " code=" + field(message, "code") +
                       " status=" + status;
    const auto data = message.find("data");
    if (data != message.end() && data->is_object()) {
      // "trace=" appears only when the traceId key exists, while "message=" is always added for an
      // object "data", even if it is empty.
      if (data->contains("traceId")) line += " trace=" + field(*data, "traceId");
      line += " message=" + field(*data, "message");
      if (type == "MACHINE_MESSAGE_ERROR") line += " raw_message=" + field(*data, "rawMessage");
      const auto progress = data->find("progress");
      // dump() writes the number in JSON form, so a progress of 42.5 is logged as "progress=42.5".
      if (progress != data->end() && progress->is_number()) line += " progress=" + progress->dump();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

GatewayCallbacks host_callbacks(ServiceLog& log, MachineController& machine) {
  GatewayCallbacks callbacks;
  // Every lambda captures the log and machine by reference; nothing here owns them.
  callbacks.list_ports = [&machine] { return machine.native()->GetAvailablePorts(); };
  callbacks.connect = [&log, &machine](const std::string& port, std::uint32_t baud) {
    serial_flight::Scope scope("service.connect");
    serial_flight::note("connection_request", port + " baud=" + std::to_string(baud));
    log.write("serial_connect port=" + port + " baud=" + std::to_string(baud));
    // Only a terminal device under /dev is ever opened: never a FIFO, a
    // regular file, /dev/null or a path elsewhere.
    platform::check_serial_terminal_path(port);
    // A false return from Connect becomes a runtime_error with a fixed text, and the serial_config
    // line is written only after a successful open.
    if (!machine.native()->Connect(port, static_cast<int>(baud))) {
      throw std::runtime_error("Could not open the serial port");
    }
    // Only the port and the baud vary; the rest of this line is fixed text.
    log.write("serial_config port=" + port + " baud=" + std::to_string(baud) +
              " library_data_bits=8 library_parity=none library_stop_bits=1 library_flowcontrol=none"
              " write_timeout_ms=50 write_timeout_multiplier=0 read_timeout_ms=50 close=original-nano"
              " serial_backend=nano-serial serial_execution=original-nano-IoThread host_deadline=none"
              " receive=available-available-read native_diagnostic_queries=none");
  };
  callbacks.disconnect = [&log, &machine] {
    serial_flight::Scope scope("service.disconnect");
    log.write("serial_disconnect");
    machine.native()->Disconnect();
  };
  callbacks.connected = [&machine] { return machine.native()->IsConnected(); };
  callbacks.log = [&log](const std::string& line) { log.write(line); };
  // Text requests are logged here, after the gateway parses them, and not in event_line, so each
  // one appears once with its action and type.
  callbacks.request_parsed = [&log](std::uint64_t client, const nlohmann::json& request) {
    std::string line = request_line(client, request);
    serial_flight::note("request", line);
    log.write(std::move(line));
  };
  callbacks.transfer_screen = transfer_screen_task;
  return callbacks;
}

// machine_trace is taken by reference, so the lambda reads the host's local flag; that flag lives
// for the whole of run_websocket_service.
GatewayOutbound host_outbound(ServiceLog& log, WebSocketServer& server, const bool& machine_trace) {
  GatewayOutbound outbound;
  outbound.send_text = [&log, &server, &machine_trace](std::uint64_t client, std::string_view text) {
    // The lines are written to the log before the frame is handed to the server.
    for (auto& line : outbound_log_lines(client, text, machine_trace)) log.write(std::move(line));
    server.send_text(client, text);
  };
  outbound.close = [&log, &server](std::uint64_t client, std::uint16_t code, std::string_view reason) {
    log.write("ws_close client=" + std::to_string(client) + " code=" + std::to_string(code) +
              " reason=" + std::string(reason));
    server.close_client(client, code, reason);
  };
  outbound.send_binary = [&log, &server](std::uint64_t client, std::string_view bytes) {
    log.write("ws_gcode_preview client=" + std::to_string(client) + " bytes=" + std::to_string(bytes.size()));
    server.send_binary(client, bytes);
  };
  outbound.send_shared_binary = [&log, &server](std::uint64_t client, std::string_view head,
                                                std::shared_ptr<const std::string> body) {
    // The body is dereferenced for its size, so a null body must never be passed.
    log.write("ws_gcode_preview client=" + std::to_string(client) +
              " bytes=" + std::to_string(head.size() + body->size()));
    server.send_binary(client, head, std::move(body));
  };
  outbound.backlog = [&server](std::uint64_t client) { return server.queued_frames(client); };
  outbound.admit = [&server](std::uint64_t client) { server.admit(client); };
  outbound.authenticating = [&server](std::uint64_t client) { server.authenticating(client); };
  outbound.machine_owner = [&server](std::uint64_t client, bool owner) {
    server.machine_owner(client, owner);
  };
  return outbound;
}

// The adapter ignores its arguments and throws on every call, so each upload through such a
// publisher fails with a fixed text.
GcodeUploadAdapter refusing_upload_adapter() {
  return [](const GcodeArtifactFile&, const std::string&, const std::function<bool()>&) -> std::string {
    throw std::runtime_error("G-code upload configuration is invalid");
  };
}

void drain_closes(WebSocketServer& server, std::set<std::uint64_t>& open_clients,
                  const platform::Clock& clock, const std::function<void()>& rest) {
  const auto start = clock.now();
  // Since when each client's peer has taken nothing of what was written.
  std::map<std::uint64_t, platform::TimePoint> blocked_since;
  // Each pass polls once, then decides whether any client is still worth waiting for.
  while (!open_clients.empty() && clock.now() - start < kCloseDrainLimit) {
    try {
      for (const auto& event : server.poll()) {
        if (event.kind == WebSocketEvent::Kind::closed) open_clients.erase(event.client_id);
      }
    } catch (const std::exception&) {
      // A failing poll ends the drain at once; the clients left over are given up and the
      // shut-down carries on.
      return;
    }
    const auto now = clock.now();
    bool waiting = false;
    for (const std::uint64_t client : open_clients) {
      // A peer that is taking writes clears its timer, so a later block starts a new 250 ms.
      if (!server.send_blocked(client)) {
        blocked_since.erase(client);
        waiting = true;
      } else if (now - blocked_since.try_emplace(client, now).first->second < kPeerGone) {
        waiting = true;
      }
    }
    // The drain stops early once every remaining client has been blocked for at least 250 ms.
    if (!waiting) return;
    rest();
  }
}

std::function<void(const std::string&)> toolpath_trace_sink(ServiceLog& log) {
  return [&log](const std::string& trace) { log.write("toolpath_trace " + trace); };
}

int run_websocket_service(const std::string& version, const std::function<bool()>& stop,
                          std::optional<std::chrono::seconds> limit) {
  // The ordinary entry point, using a 1 s rest.
  return run_websocket_service_resting(version, stop, limit, kRestingWait);
}

int run_websocket_service_resting(const std::string& version, const std::function<bool()>& stop,
                                  std::optional<std::chrono::seconds> limit,
                                  std::chrono::milliseconds longest_rest) {
  // Default-constructed, it reads the real process environment.
  const ServiceEnvironment environment;
  const auto executable_dir = executable_directory();

  // 1-2: the service log, then the diagnostics recorder.
  const auto log_dir = log_directory(environment, executable_dir);
  // The log is built first so every later step can write to it, and as the first local it is
  // destroyed last.
  ServiceLog log(log_dir);
  const std::string diagnostics = environment("DRIVER_SERIAL_DIAGNOSTICS");
  // Declared before start_diagnostics, so the recorder is shut down even if starting it throws.
  RecorderSession recorder;
  // Unset or any other value gives (true, false); "false" gives (false, false); "faults" gives
  // (false, true).
  serial_flight::start_diagnostics(log_dir, diagnostics != "false" && diagnostics != "faults",
                                   diagnostics == "faults");

  // 3-4.
  const std::string diagnostics_dir = serial_flight::directory().string();
  print_line(std::cout, serial_flight::diagnostics_line());
  if (diagnostics == "faults")
    print_line(std::cout, "Fault-only capture: " + serial_flight::fault_directory().string());
  serial_flight::note("driver_version", version);
  std::error_code cwd_error;
  // The error_code overload of current_path does not throw; on failure it yields an empty path, so
  // "cwd=" is empty.
  serial_flight::note("startup",
                      "original-nano synchronous serial; observer only; diagnostics=" + diagnostics_dir +
                          " cwd=" + std::filesystem::current_path(cwd_error).string());

  // 5-6.
  const bool machine_trace = environment("DRIVER_MACHINE_TRACE") == "true";
  // A bad toolpath-service.json throws here, and only the log and recorder built so far are taken
  // down.
  const ToolpathSettings toolpath_config = toolpath_settings(environment, executable_dir);

  // 7: account validation.
  const std::string auth_url = environment("DRIVER_AUTH_URL");
  const bool bypass = auth_bypass_enabled(environment("DRIVER_AUTH_BYPASS"));
  // Clients without an origin are admitted only when bypass is on or DRIVER_AUTH_URL is set
  // explicitly; with neither, the built-in URL is used and they are not admitted.
  const bool admit_originless = bypass || !auth_url.empty();
  RemoteAuthService auth(auth_url.empty() ? std::string(kDefaultAuthUrl) : auth_url, bypass,
                         admit_originless);

  // 8: toolpath service.
  const std::string auth_mode = environment("DRIVER_TOOLPATH_AUTH_MODE");
  // Empty means the account-token mode; any unknown value stops start-up. The API key is read only
  // in api-key mode, otherwise an empty key is passed.
  if (!auth_mode.empty() && auth_mode != "user-token" && auth_mode != "api-key") {
    throw std::invalid_argument("Invalid toolpath authentication mode");
  }
  const bool key_mode = auth_mode == "api-key";
  ToolpathService toolpath(toolpath_config.url,
                           key_mode ? environment("DRIVER_TOOLPATH_API_KEY") : std::string(),
                           toolpath_config.ca_file);
  toolpath.set_trace_observer(toolpath_trace_sink(log));

  // 9: the MQTT settings; settings that cannot be loaded turn MQTT control
  // off, so the transport always exists.
  MqttSettings mqtt_settings;
  try {
    mqtt_settings = MqttSettings::load(mqtt_properties_path());
  } catch (const std::exception&) {
    // The whole settings object is reset to defaults, not only the enabled flag, so no partly
    // loaded value survives.
    mqtt_settings = MqttSettings{};
    mqtt_settings.enabled = false;
    log.write("mqtt_config_failed control_disabled");
    std::cerr << "MQTT configuration could not be loaded; MQTT control is disabled.\n";
    std::cerr.flush();
  }
  // A broker URL the transport can never use is said at start, not only as
  // a failed connection later; the URL itself is not repeated, since it may
  // hold credentials.
  if (mqtt_settings.enabled) {
    if (const std::string refusal = mqtt_settings.broker_refusal(); !refusal.empty()) {
      mqtt_settings.enabled = false;
      log.write("mqtt_broker_invalid reason=" + refusal + " control_disabled");
      std::cerr << "DRIVER_MQTT_BROKER is not a valid MQTT broker URL (" << refusal
                << "); MQTT control is disabled.\n";
      std::cerr.flush();
    }
  }
  // The transport is built whether MQTT is enabled or not, so the gateway and the loop can always
  // use it.
  MqttTransport transport(mqtt_settings);

  // 10: the G-code upload publisher; a refused configuration leaves one whose
  // every upload fails.
  std::unique_ptr<GcodeArtifactPublisher> publisher;
  try {
    publisher = std::make_unique<GcodeArtifactPublisher>(environment("DRIVER_GCODE_UPLOAD_URL"));
  } catch (const std::exception&) {
    log.write("mqtt_upload_config_failed upload_disabled");
    // The refused URL itself is not logged.
    publisher = std::make_unique<GcodeArtifactPublisher>(refusing_upload_adapter());
  }

  // 11: the WebSocket server.
  WebSocketServer server;
  // An invalid DRIVER_WS_PORT or a port in use stops start-up here, after the services above are
  // already built.
  const std::uint16_t port = start_server(server, environment("DRIVER_WS_PORT"));
  // A nonzero value means IPv6 loopback could not be opened, so the service listens on IPv4
  // loopback only.
  if (server.ipv6_error() != 0) {
    log.write("ws_ipv6_loopback_unavailable errno=" + std::to_string(server.ipv6_error()) +
              " listening=127.0.0.1 port=" + std::to_string(port));
  }

  // 12: the machine.
  MachineController machine;
  if (machine_trace) machine.native()->SetDetailedLoggingEnabled(true);

  // 13: the gateway (an empty task folder selects the per-user default).
  DriverWebSocketGateway gateway(host_outbound(log, server, machine_trace), machine, auth,
                                 host_callbacks(log, machine), version, std::filesystem::path(), &toolpath,
                                 &transport, publisher.get());

  // 14: a transport that cannot start is logged and the service goes on.
  try {
    transport.start();
  } catch (const std::exception& e) {
    log.write(std::string("mqtt_start_failed message=") + e.what());
  }

  // 15-18.
  print_line(std::cout, "Plintera WebSocket driver " + version +
                            " listening at ws://localhost:" + std::to_string(port) + "/ws");
  print_line(std::cout, "Driver log: " + log.path().string());
  print_line(std::cout, "Toolpath service: " + toolpath_config.url + " (" + toolpath_config.source + ")");
  print_line(std::cout, "Toolpath connection: direct");
  print_line(std::cout, std::string("Toolpath authentication: ") +
                            (key_mode ? "legacy service key" : "account login token"));
  print_line(std::cout, "Machine control: dero-dar original CncController and IoThread");
  print_line(std::cout,
             "Serial backend: dero-dar original serial library (50 ms native timeout; no host deadline)");
  print_line(std::cout,
             std::string("MQTT control: ") + (transport.settings().enabled ? "enabled" : "disabled"));
  log.write("service_started version=" + version + " ws_port=" + std::to_string(port) +
            " toolpath_url=" + toolpath_config.url + " config=" + toolpath_config.source +
            " toolpath_connection=direct controller_backend=original-nano serial_backend=nano-serial"
            " host_io_deadline=none serial_loop_ms=5 machine_trace=" +
            (machine_trace ? "enabled" : "disabled") +
            " max_toolpath_input_bytes=" + std::to_string(kMaxToolpathInputBytes));
  serial_flight::note("service_listening", "port=" + std::to_string(port) +
                                               " machine_trace=" + (machine_trace ? "true" : "false"));
  // Goes to stderr, so the warning is not lost when stdout alone is redirected.
  if (bypass) print_line(std::cerr, "DRIVER_AUTH_BYPASS is enabled for offline testing.");

  // 19: the main loop. The host keeps the ids of open clients so that the
  // shut-down can let their close frames go out.
  std::set<std::uint64_t> open_clients;
  // Holds the previous pass's accept error, so a shortage is logged only when it begins.
  int logged_accept_error = 0;
  const auto loop_start = SteadyClock::now();
  try {
    for (;;) {
      // An empty `stop` is never called, which avoids bad_function_call.
      if (stop && stop()) break;
      // One reading per pass; the machine tick, every event and the gateway tick all see this same
      // time.
      const auto now = SteadyClock::now();
      if (limit && now - loop_start >= *limit) break;
      serial_flight::service_pulse(1);
      {
        serial_flight::Scope scope("service.controller_tick",
                                   serial_flight::Scope::Record::kWhenSomethingHappens);
        machine.tick(now);
      }
      serial_flight::service_pulse(2);
      std::vector<WebSocketEvent> events;
      {
        serial_flight::Scope scope("service.server_poll",
                                   serial_flight::Scope::Record::kWhenSomethingHappens);
        events = server.poll();
      }
      // A shortage of descriptors or memory for new connections is logged
      // once, as it begins, however many passes it lasts.
      const int accept_error = server.accept_error();
      // Example: errors 0, 24, 24, 0, 23 over five passes log on the second and fifth; a return to
      // 0 rearms the log line.
      if (accept_error != 0 && logged_accept_error == 0) {
        log.write("ws_accept_shortage errno=" + std::to_string(accept_error) +
                  " message=New WebSocket connections met a shortage of descriptors or memory");
      }
      logged_accept_error = accept_error;
      for (auto& event : events) {
        serial_flight::service_pulse(3);
        serial_flight::Scope scope("service.request_dispatch");
        // The set is updated before the gateway handles the event, so the resting test and the
        // shut-down see each close at once.
        if (event.kind == WebSocketEvent::Kind::opened) open_clients.insert(event.client_id);
        if (event.kind == WebSocketEvent::Kind::closed) open_clients.erase(event.client_id);
        const std::string line = event_line(event);
        if (!line.empty()) {
          serial_flight::note("request", line);
          log.write(line);
        }
        // The event is moved into the gateway, so its log line must be built first.
        gateway.handle(std::move(event), now);
      }
      serial_flight::service_pulse(4);
      {
        serial_flight::Scope scope("service.gateway_tick",
                                   serial_flight::Scope::Record::kWhenSomethingHappens);
        gateway.tick(now);
      }
      serial_flight::service_pulse(5);
      // With no client, no machine and nothing the gateway steps, only a new
      // connection, an interrupt, an MQTT event, the gateway's next time-out
      // or the run-time limit can bring work: wait for them instead of
      // stepping every 5 ms. An MQTT event queued since the gateway's tick
      // leaves the transport's descriptor readable, so the wait ends at once.
      const bool resting = open_clients.empty() && server.without_connections() && !server.io_active() &&
                           !machine.connected() && !machine.active() && gateway.at_rest();
      if (resting) {
        std::optional<SteadyClock::time_point> until = gateway.next_deadline();
        // The wait ends at the earlier of the gateway's deadline and the end of the limit.
        // Example: with a deadline 300 ms away, a distant limit and a 1 s rest, the wait is 300
        // ms.
        if (limit && (!until || loop_start + *limit < *until)) until = loop_start + *limit;
        auto wait = longest_rest;
        if (until) wait = std::min(platform::time_until(platform::steady_clock(), *until), longest_rest);
        // The interrupt descriptor and the MQTT descriptor also end the wait, so a signal or a
        // queued MQTT event is handled without waiting out the full rest.
        server.wait_for_connection(wait,
                                   {platform::interrupt_wakeup_descriptor(), transport.events_descriptor()});
      } else {
        std::this_thread::sleep_for(kLoopSleep);
      }
    }
  } catch (...) {
    serial_flight::Scope scope("service.exception_cleanup");
    log.write("service_failed shutting_down");
    gateway.shutdown(SteadyClock::now());
    transport.stop();
    machine.native()->Disconnect();
    throw;
  }

  {
    serial_flight::Scope scope("service.shutdown");
    // The gateway shuts down first, sending its close frames; drain_closes then waits on those
    // handshakes before MQTT and the serial link are stopped.
    gateway.shutdown(SteadyClock::now());
    drain_closes(server, open_clients, platform::steady_clock(),
                 [] { std::this_thread::sleep_for(kLoopSleep); });
    transport.stop();
    machine.native()->Disconnect();
    log.write("service_stopped");
  }
  // The locals are destroyed as this returns, so the recorder session ends before the log is
  // closed.
  return 0;
}

}  // namespace plintera::driver
