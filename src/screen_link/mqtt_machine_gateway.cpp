/*
 * Bridges a client request protocol to CNC devices over MQTT. Clients register, pick a device and
 * enter MQTT mode; their control requests then become JSON commands published on
 * "cnc/<device>/cmd". Each command is answered when the device's "cmd_ack" arrives on its notify
 * topic, or when its time-out passes. `tick` polls the transport and the G-code publisher, keeps
 * each device's newest ordered status and fans frames out to the device's subscribed clients,
 * holding status back for clients that are behind. A carve runs as a chain of upload, prepare and
 * confirm, and each failed stage ends the dispatch with one reply. Requests the gateway does not
 * answer return false and are left to the caller, which reports a refusal back through `refused`.
 */
#include "screen_link/mqtt_machine_gateway.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "diagnostics/serial_flight.h"
#include "screen_link/mqtt_gateway_rules.h"

namespace plintera::driver {

using namespace mqtt_gateway;

namespace {

// The connection type of MQTT mode, in which the gateway serves a client's requests itself.
constexpr std::int32_t kMqttMode = 3;
// The CNC TCP type is never stored here; outside MQTT mode, a request for it is left to the caller
// and recorded in `asked_tcp`.
constexpr std::int32_t kTcpMode = 2;
// The sender shown in an incoming bridge event whose payload names none of "source", "clientId" or
// "sender".
constexpr const char* kUnknownSender = "未知（载荷未声明来源）";
// Time-outs of the two carve stages, counted from each command's publication: prepare 120 s,
// confirm 40 s.
constexpr std::chrono::milliseconds kPrepareTimeout{120'000};
constexpr std::chrono::milliseconds kConfirmTimeout{40'000};
// Ordinary commands are checked for expiry only in a sweep. A tick starts a sweep only when more
// than this interval, one nanosecond under a second, has passed since the last one.
constexpr std::chrono::nanoseconds kSweepInterval{999'999'999};
// Caps on what a broker topic and a transport failure text may add to one log line.
constexpr std::size_t kLoggedTopicBytes = 256;
constexpr std::size_t kLoggedReasonBytes = 256;

// The connection type of a request member read with `number`; nothing when
// it is not a finite value in the signed 32-bit range.
std::optional<std::int32_t> connection_type_of(const json& value, double fallback) {
  const double read = number(value, fallback);
  // Truncation is toward zero, so 3.9 reads as 3 and -0.5 as 0. NaN, the infinities and 3e9 give
  // nothing, so the caller's `value_or` default or refusal applies.
  if (!std::isfinite(read) || read < -2147483648.0 || read > 2147483647.0) return std::nullopt;
  return static_cast<std::int32_t>(std::trunc(read));
}

// The two actions whose refused or timed-out replies carry code "22030001" instead of the row's
// error code.
bool manual_action(const std::string& action) {
  return action == "manualCommand" || action == "mqttProtocolCommand";
}

// Milliseconds since the Unix epoch from the system clock, stamped into each command as
// "issuedAt". Unlike `now`, this is real wall time.
std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Holds every table and flag of the gateway; the public methods forward here. None of it is
// guarded by a lock, so calls must come from one thread at a time.
struct MqttMachineGateway::Impl {
  // A client's registration: its user, its tokens, its chosen device and its connection type. The
  // type starts as the serial type 1 until a request changes it.
  struct Session {
    std::string user_id;
    std::string user_token;
    std::string device_id;
    // The account token of the client's latest request. A stored user session is resumed only
    // under the same token.
    std::string auth_token;
    std::int32_t connection_type = 1;
  };

  // Everything known of one device: its last accepted status, when that status came, the clients
  // that receive its frames, and the ordering state that `in_order` checks.
  struct Device {
    json status;
    platform::TimePoint received_at{};
    std::set<std::uint64_t> subscribers;
    bool ordered = false;
    std::string boot_id;
    // -1 means no statusSeq or ts has been seen under the current boot id.
    std::int64_t last_seq = -1;
    std::int64_t last_ts = -1;
  };

  // How a pending command ends: ordinary and job commands answer their client, while prepare and
  // confirm drive the carve dispatch named by `dispatch_id`.
  enum class PendingKind : std::int32_t { ordinary = 0, job = 1, prepare = 2, confirm = 3 };

  // A published command awaiting its acknowledgement, keyed by its reqId in `pending`.
  struct Pending {
    std::uint64_t client = 0;
    std::string device_id;
    std::string action;
    std::string cmd;
    std::string job_id;
    platform::TimePoint issued_at{};
    // Zero or less means the command never expires. Commands from client requests take
    // `command_timeout_ms` from the settings.
    std::chrono::milliseconds timeout{0};
    PendingKind kind = PendingKind::ordinary;
    // The id under which the command was handed to the transport and kept in `published`.
    std::uint64_t token = 0;
    std::uint64_t dispatch_id = 0;
    // A stop control that acted on the machine on the serial link before it
    // came here (see `stop_done`).
    bool stop_done = false;
  };

  // A carve in progress. Its key is also the upload request id and travels in its prepare and
  // confirm commands.
  struct Dispatch {
    std::uint64_t client = 0;
    std::string device_id;
    std::string job_id;
    std::string file_name;
    // Set when the prepare is acknowledged, and reported in the carve's success reply.
    std::string prepare_req_id;
  };

  // A command's device and serialised text, kept until the transport reports the publication, so
  // that the outgoing bridge event can show them.
  struct Published {
    std::string device_id;
    std::string payload;
  };

  Impl(MqttTransport& transport_in, GcodeArtifactPublisher& publisher_in, MqttGatewayCallbacks callbacks_in)
      : transport(transport_in), publisher(publisher_in), callbacks(std::move(callbacks_in)) {}

  MqttTransport& transport;
  GcodeArtifactPublisher& publisher;
  MqttGatewayCallbacks callbacks;
  std::map<std::uint64_t, Session> sessions;
  // The last session of each user id, resumed by a later registration that carries the same
  // account token.
  std::map<std::string, Session> users;
  std::map<std::string, Device> devices;
  // Devices whose topics have been subscribed. Entries are only ever added, and all of them are
  // subscribed again on each reconnection.
  std::set<std::string> subscribed;
  std::map<std::string, Pending> pending;
  std::map<std::uint64_t, Dispatch> dispatches;
  std::map<std::uint64_t, Published> published;
  // Per client that is behind: the newest status frame of its device, held
  // back until the client has caught up.
  std::map<std::uint64_t, json> held_status;
  // One counter gives dispatch ids and publish tokens alike, so no two share a value.
  std::uint64_t next_id = 1;
  // The time of the latest `handle` or `tick`. Every age and status time-out is measured against
  // it, not the wall clock.
  platform::TimePoint now{};
  platform::TimePoint last_sweep{};
  // Once set by `shutdown`, both `tick` and the public `handle` do nothing.
  bool stopped = false;
  // Set while `handle_stop_done_elsewhere` offers its stop control: the stop
  // has acted on the machine on the serial link already, so every refusal
  // of it (here, or the device's acknowledgement or its absence later) is
  // answered as the action's success.
  bool stop_done = false;
  // The client whose last request asked for the CNC TCP type (2) outside
  // MQTT mode: left to the caller, which refuses that type, and therefore
  // not stored, so that the refused request leaves the session as it was.
  std::optional<std::uint64_t> asked_tcp;
  // A registration for the caller's own modes, stored and left to the
  // caller, with what it replaced: undone when the caller refuses it.
  struct LeftRegistration {
    std::uint64_t client = 0;
    Session session;
    std::string user_id;
    std::optional<Session> user;
  };
  std::optional<LeftRegistration> left_registration;

  // ---- replies and log ----

  void send(std::uint64_t client, const json& message) {
    // Only clients that still have a session are reached, so replies to a detached client's
    // commands are dropped.
    if (sessions.contains(client) && callbacks.send) callbacks.send(client, message);
  }

  void error(std::uint64_t client, const std::string& action, const char* code) {
    // Passes the current flag, so inside `handle_stop_done_elsewhere` every immediate refusal
    // becomes the action's success.
    refuse(client, action, code, nullptr, stop_done);
  }

  // A refusal with `data`: status "error" and `code` (the row's error code
  // when null). A stop that acted on the machine on the serial link before
  // it came here did what it was asked whatever the device makes of it: its
  // refusal is answered with status "success", the row's success code and
  // the same data.
  void refuse(std::uint64_t client, const std::string& action, const char* code, json data, bool done) {
    const Spec row = spec(action);
    if (done) {
      send(client, response("success", row.type, row.success, std::move(data)));
      return;
    }
    send(client, response("error", row.type, code != nullptr ? code : row.error, std::move(data)));
  }

  // The transport's failure text for the service log: its texts are fixed
  // messages, yet the broker credentials are blanked out all the same before
  // the text is cut to its logged length.
  std::string disconnect_reason(std::string text) const {
    const MqttSettings& settings = transport.settings();
    for (const std::string* secret : {&settings.password, &settings.username}) {
      if (secret->empty()) continue;
      // The search resumes just past the inserted "***". For example, password "pw" in "bad pw pw"
      // gives "bad *** ***". The password is blanked before the user name.
      for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3)) {
        text.replace(at, secret->size(), "***");
      }
    }
    if (text.size() > kLoggedReasonBytes) text.resize(kLoggedReasonBytes);
    // An empty text logs as "-", so the field is never blank.
    return text.empty() ? std::string("-") : text;
  }

  void log(const std::string& line) {
    if (!callbacks.log) return;
    try {
      callbacks.log(line);
    } catch (const std::exception&) {
      // The service log never stops the gateway.
    }
  }

  void trace(const char* stage, const std::string& device_id, const std::string& job_id,
             const std::string& req_id, const std::string& extra) {
    // Every identifier passes through `log_identifier`, so texts from requests or devices cannot
    // split the line. A non-empty `extra` must begin with a space.
    log(std::string("JOB_TRACE stage=") + stage + " deviceId=" + log_identifier(device_id) +
        " jobId=" + log_identifier(job_id) + " reqId=" + log_identifier(req_id) + extra);
  }

  void remove_subscriber(std::uint64_t client) {
    // Through `activate` a client follows at most one device, yet it is erased from all of them,
    // and any status held for it goes too.
    for (auto& [id, device] : devices) device.subscribers.erase(client);
    held_status.erase(client);
  }

  // Without a `behind` callable no client counts as behind, and nothing is ever held back.
  bool behind(std::uint64_t client) const { return callbacks.behind && callbacks.behind(client); }

  // ---- sessions and requests ----

  bool require_device(std::uint64_t client, const std::string& device_id, const std::string& action) {
    const std::string id = trim(device_id);
    // The caller may go on only when MQTT is enabled and the trimmed id is non-empty and allowed
    // by the settings; otherwise the action's error row is sent.
    if (!transport.settings().enabled || id.empty() || !transport.settings().device_allowed(id)) {
      error(client, action, nullptr);
      return false;
    }
    return true;
  }

  json online_data(const std::string& device_id) const {
    // "online" and "transportOnline" both carry the status-based value; "grblOnline" is true,
    // false or null.
    const bool is_online = online(device_id);
    json data = json::object();
    data["deviceId"] = device_id;
    data["online"] = is_online;
    data["transportOnline"] = is_online;
    data["grblOnline"] = grbl(device_id);
    return data;
  }

  bool handle(std::uint64_t client, const json& request, const std::string& auth_token,
              platform::TimePoint at) {
    // Returns true when the gateway has answered and false when the request is left to the caller.
    // Registration, connection-type and device selection are looked at in every mode; any other
    // action only in MQTT mode.
    now = at;
    // These describe only the current request, so the previous request's outcome is cleared first.
    asked_tcp.reset();
    left_registration.reset();
    const std::string action = text(request, "action", "");
    if (const auto found = sessions.find(client);
        found != sessions.end() && found->second.auth_token != auth_token) {
      // A changed account token on an existing session replaces both of its tokens before the
      // request is looked at.
      found->second.auth_token = auth_token;
      found->second.user_token = auth_token;
    }
    if (action == "registerUserInfo") return register_user(client, request, auth_token, action);
    if (action == "changeConnectionType") return change_connection_type(client, request, action);
    if (action == "selectDevice") return select_device(client, request, action);

    const auto found = sessions.find(client);
    // Outside MQTT mode only "mqttProtocolCommand" is answered here, and always with a refusal. An
    // empty session is created first so that `send` can reach the client; other actions go to the
    // caller.
    if (found == sessions.end() || found->second.connection_type != kMqttMode) {
      if (action != "mqttProtocolCommand") return false;
      sessions.try_emplace(client);
      error(client, action, nullptr);
      return true;
    }
    return handle_mqtt_mode(client, request, action);
  }

  bool register_user(std::uint64_t client, const json& request, const std::string& auth_token,
                     const std::string& action) {
    // A missing or unreadable "connectionType" counts as type 1. The MQTT type needs an allowed
    // device, every type needs a non-blank userId, and `allow_user` may end the request with no
    // reply from this code.
    const std::int32_t type = connection_type_of(field(request, "connectionType"), 1.0).value_or(1);
    const std::string device_id = trim(text(request, "deviceId", ""));
    // Creates an empty session for a new client, so even a refused registration leaves one behind.
    Session& session = sessions[client];
    if (type == kMqttMode && !require_device(client, device_id, action)) return true;
    const std::string user_id = text(request, "userId", "");
    if (trim(user_id).empty()) {
      error(client, action, "21010001");
      return true;
    }
    if (callbacks.allow_user && !callbacks.allow_user(client, user_id)) return true;
    // Type 2 is left to the caller without being stored. Other non-MQTT types are stored below and
    // left to the caller with an undo record.
    if (type == kTcpMode) {
      asked_tcp = client;
      return false;
    }
    // A snapshot of the session and of the user's stored entry before any change; `refused`
    // restores both.
    LeftRegistration replaced{client, session, user_id, std::nullopt};
    if (const auto user = users.find(user_id); user != users.end()) replaced.user = user->second;
    // Chosen before any resume: the session's own user token when it has one, else the request's
    // account token. A "userToken" member of the request overrides both below.
    const std::string token = !session.user_token.empty() ? session.user_token : auth_token;
    // A stored session is resumed only under the account token that stored
    // it: another account never inherits its device or its tokens.
    if (const auto user = users.find(user_id); user != users.end() && user->second.auth_token == auth_token) {
      session = user->second;
    }
    session.user_id = user_id;
    session.connection_type = type;
    session.user_token = token;
    session.auth_token = auth_token;
    if (std::string user_token = text(request, "userToken", ""); !user_token.empty()) {
      session.user_token = std::move(user_token);
    }
    // An empty deviceId keeps the device the session, or the resumed entry, already had.
    if (!device_id.empty()) session.device_id = device_id;
    users[user_id] = session;
    if (type != kMqttMode) {
      left_registration = std::move(replaced);
      return false;
    }
    // MQTT type: the device is activated, the reply carries code "21000001", and the cached status
    // follows.
    activate(client, device_id);
    json data = online_data(device_id);
    data["monitoring"] = true;
    send(client, response("success", "DEVICE_REGISTER_USER_INFO", "21000001", std::move(data)));
    send_cached(client, device_id);
    return true;
  }

  bool change_connection_type(std::uint64_t client, const json& request, const std::string& action) {
    // The type is read with fallback 0. A value that is not a finite 32-bit number gives nothing,
    // which is refused in MQTT mode and left to the caller otherwise.
    const std::optional<std::int32_t> requested = connection_type_of(field(request, "connectionType"), 0.0);
    const auto found = sessions.find(client);
    if (found == sessions.end() || found->second.user_id.empty()) {
      // Without a registered user, a request for MQTT mode is refused with the registration row's
      // code "21010001"; any other type goes to the caller.
      if (requested != kMqttMode) return false;
      sessions.try_emplace(client);
      error(client, "registerUserInfo", "21010001");
      return true;
    }
    Session& session = found->second;
    const bool in_mqtt = session.connection_type == kMqttMode;
    if (!requested) {
      if (!in_mqtt) return false;
      error(client, action, "21010004");
      return true;
    }
    const std::int32_t type = *requested;
    // A page is left only in a type something serves: MQTT mode while MQTT
    // is enabled, or the serial type. Left in another, every request of the
    // page (its stop controls too) would be refused while its job runs on.
    if (type == kMqttMode && !transport.settings().enabled) {
      error(client, action, "21010004");
      return true;
    }
    // Entering MQTT mode, or leaving it for type 1, is answered here with "21000002" and also
    // stored for the user. From MQTT mode any other type is refused.
    if (type == kMqttMode || (in_mqtt && type == 1)) {
      session.connection_type = type;
      users[session.user_id] = session;
      send(client,
           response("success", "DEVICE_CHANGE_CONNECTION_TYPE", "21000002", json{{"connectionType", type}}));
      return true;
    }
    if (in_mqtt) {
      error(client, action, "21010004");
      return true;
    }
    // Outside MQTT mode the caller answers the change. Type 1 is stored now, type 2 is only
    // recorded in `asked_tcp`, and any other type leaves the session untouched.
    if (type == 1) session.connection_type = type;
    if (type == kTcpMode) asked_tcp = client;
    return false;
  }

  bool select_device(std::uint64_t client, const json& request, const std::string& action) {
    const auto found = sessions.find(client);
    if (found == sessions.end() || found->second.user_id.empty()) {
      sessions.try_emplace(client);
      error(client, action, "21010001");
      return true;
    }
    // A missing or null "deviceId" reselects the session's stored device.
    const std::string device_id =
        field(request, "deviceId").is_null() ? found->second.device_id : trim(text(request, "deviceId", ""));
    if (!require_device(client, device_id, action)) return true;
    // Selecting puts the session into MQTT mode even from another type. The reply's "isConnected"
    // equals its "online".
    activate(client, device_id);
    json data = online_data(device_id);
    data["isConnected"] = data["online"];
    send(client, response("success", "DEVICE_CONNECT", "21000005", std::move(data)));
    send_cached(client, device_id);
    return true;
  }

  bool handle_mqtt_mode(std::uint64_t client, const json& request, const std::string& action) {
    // The checks run in a fixed order and the first that fails answers: refused actions, actions
    // left to the caller, "disconnect", the manual-command switch, the command text, the device,
    // liveness (skipped for "connect"), a pause during a tool change, and carve.
    const std::string device_id = sessions.at(client).device_id;
    if (unsupported(action)) {
      error(client, action, nullptr);
      return true;
    }
    if (!handled(action)) return false;
    if (action == "disconnect") {
      // "disconnect" only stops this client's frames. The session stays in MQTT mode and nothing
      // is sent to the device.
      remove_subscriber(client);
      send(client, response("event", "DEVICE_STATUS_CHANGE", "22050002", json{{"state", "DISCONNECTED"}}));
      return true;
    }
    if (action == "manualCommand" && !transport.settings().manual_command_enabled) {
      error(client, action, nullptr);
      return true;
    }
    // Read for every action but checked only for the two actions that send it.
    const std::string command = trim(text(request, "command", ""));
    if ((action == "manualCommand" && !valid_line(command)) ||
        (action == "mqttProtocolCommand" && !allowed_protocol(command))) {
      error(client, action, nullptr);
      return true;
    }
    if (!require_device(client, device_id, action)) return true;
    if (action != "connect" && !online(device_id)) {
      error(client, action, nullptr);
      return true;
    }
    // `tool_changing` gives true, false or null; only true refuses the pause.
    if (action == "pause" && tool_changing(devices[device_id].status) == json(true)) {
      refuse_pause(client, device_id);
      return true;
    }
    if (action == "carve") {
      carve(client, request, device_id);
      return true;
    }
    const std::optional<std::pair<json, PendingKind>> built = payload_of(request, action, command, device_id);
    if (!built) {
      error(client, action, nullptr);
      return true;
    }
    // A connect binds the client to the device before its command goes out;
    // one refused because the command could not be published leaves the
    // client detached as it was.
    const auto bound = devices.find(device_id);
    const bool listening = bound != devices.end() && bound->second.subscribers.count(client) > 0;
    if (action == "connect") activate(client, device_id);
    try {
      // The settings' command time-out applies to every action published here, job commands
      // included; zero leaves them waiting with no expiry.
      const std::chrono::milliseconds timeout{transport.settings().command_timeout_ms};
      this->command(client, device_id, built->first, action, built->second, timeout, 0);
    } catch (const std::exception&) {
      if (action == "connect" && !listening) remove_subscriber(client);
      error(client, action, nullptr);
    }
    return true;
  }

  void refuse_pause(std::uint64_t client, const std::string& device_id) {
    // A fixed text that goes both into the data and onto the reply's top level, with code
    // "23330003" and "pauseAllowed" false.
    static const char* const kToolChangeText = "正在换刀，暂不支持暂停；如需中断请取消任务";
    json data = json::object();
    data["deviceId"] = device_id;
    data["message"] = kToolChangeText;
    data["reason"] = "TOOL_CHANGE_IN_PROGRESS";
    data["pauseAllowed"] = false;
    json reply = response("error", "DEVICE_CONTROL_CARVE_PAUSE", "23330003", std::move(data));
    reply["message"] = kToolChangeText;
    send(client, reply);
  }

  bool device_idle(const std::string& device_id) {
    // Compared case-insensitively with the last stored status; a device with no status is not
    // idle.
    return lower(text(devices[device_id].status, "state", "")) == "idle";
  }

  // The device command of a served action and its kind; nothing when the
  // action's condition refuses it.
  std::optional<std::pair<json, PendingKind>> payload_of(const json& request, const std::string& action,
                                                         const std::string& command,
                                                         const std::string& device_id) {
    const auto ordinary = [](json payload) {
      return std::optional(std::pair(std::move(payload), PendingKind::ordinary));
    };
    const auto job = [](const char* job_action) {
      return std::optional(std::pair(json{{"cmd", "job"}, {"action", job_action}}, PendingKind::job));
    };
    if (action == "jog") {
      std::optional<json> payload = jog_payload(request);
      if (!payload) return std::nullopt;
      return ordinary(std::move(*payload));
    }
    if (action == "unlock") return ordinary(json{{"cmd", "reset"}});
    // For example, "resetZ" becomes {"cmd":"set_work_zero","axes":["z"]}, but only while the
    // stored state is idle.
    if (action == "resetXY" || action == "resetZ") {
      if (!device_idle(device_id)) return std::nullopt;
      return ordinary(json{{"cmd", "set_work_zero"},
                           {"axes", action == "resetXY" ? json::array({"x", "y"}) : json::array({"z"})}});
    }
    if (action == "manualCommand") return ordinary(json{{"cmd", "manual_gcode"}, {"line", command}});
    // After `allowed_protocol` has passed it, the whole trimmed text is sent as the "cmd" value.
    if (action == "mqttProtocolCommand") return ordinary(json{{"cmd", command}});
    if (action == "pause") return job("pause");
    if (action == "resume") return job("resume");
    // "cancel" goes to the device as job action "stop"; all three are of the job kind.
    if (action == "cancel") return job("stop");
    // "connect", "home", "softReset": the command is the action's own name.
    return ordinary(json{{"cmd", action}});
  }

  void carve(std::uint64_t client, const json& request, const std::string& device_id) {
    // A carve needs the device's GRBL flag to be true and its state idle. The reply comes later
    // from `finish_dispatch`, once upload, prepare and confirm have run; here only a failed check
    // or submission ends it at once.
    if (grbl(device_id) != json(true) || !device_idle(device_id)) {
      error(client, "carve", nullptr);
      return;
    }
    // Parameters come from the request's "data" member when present, else from the request itself.
    const json& parameters = request.is_object() && request.contains("data") ? request["data"] : request;
    std::string file_type = lower(text(parameters, "fileType", "gcode"));
    // Any other file type becomes "gcode", and a missing roughing file falls back to the gcode
    // one.
    if (file_type != "roughing" && file_type != "finishing") file_type = "gcode";
    std::optional<GcodeArtifactFile> file;
    if (callbacks.resolve_file) {
      file = callbacks.resolve_file(client, file_type);
      if (!file && file_type == "roughing") file = callbacks.resolve_file(client, "gcode");
    }
    std::error_code failure;
    if (!file || !std::filesystem::is_regular_file(file->path, failure)) {
      error(client, "carve", nullptr);
      return;
    }
    // The size feeds only the log line, which shows 0 when the size cannot be read.
    const std::uintmax_t size = std::filesystem::file_size(file->path, failure);
    const std::uint64_t dispatch_id = next_id++;
    const std::string job_id = uuid();
    const std::u8string name = file->path.filename().u8string();
    const std::string file_name(name.begin(), name.end());
    trace("CARVE_ACCEPTED", device_id, job_id, "",
          " bytes=" + std::to_string(failure ? std::uintmax_t{0} : size));
    // Stored before `submit`, so that an immediate failure and later upload events can both find
    // the dispatch.
    dispatches.try_emplace(dispatch_id, Dispatch{client, device_id, job_id, file_name, ""});
    GcodeArtifactRequest upload;
    upload.id = dispatch_id;
    // Uploads carry the session's user token, not the account token.
    upload.token = sessions.at(client).user_token;
    upload.device_id = device_id;
    upload.job_id = job_id;
    upload.source_file_id = file_name;
    upload.files.push_back(std::move(*file));
    if (!publisher.submit(std::move(upload))) {
      trace("UPLOAD_FAILED", device_id, job_id, "", "");
      finish_dispatch(dispatch_id, false, "");
    }
  }

  // ---- commands and acknowledgements ----

  std::string command(std::uint64_t client, const std::string& device_id, json payload,
                      const std::string& action, PendingKind kind, std::chrono::milliseconds timeout,
                      std::uint64_t dispatch_id) {
    // Throws when the transport is disconnected or refuses the publish, and then leaves no entry
    // in `pending` or `published`. The payload gains "reqId", "source" and "issuedAt", overwriting
    // any members of those names; the returned reqId is what an acknowledgement must carry.
    if (!transport.connected()) throw std::runtime_error("MQTT 未连接，无法发布命令");
    const std::string req_id = uuid();
    payload["reqId"] = req_id;
    payload["source"] = "driver";
    payload["issuedAt"] = wall_clock_ms();
    const std::uint64_t token = next_id++;
    pending.try_emplace(
        req_id, Pending{client, device_id, action, text(payload, "cmd", ""), text(payload, "jobId", ""), now,
                        timeout, kind, token, dispatch_id, stop_done});
    // Invalid UTF-8 in the payload is replaced while serialising, rather than thrown on.
    std::string serialised = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    published.try_emplace(token, Published{device_id, serialised});
    // Published at QoS 1 and not retained.
    if (!transport.publish(token, "cnc/" + device_id + "/cmd", serialised, 1, false)) {
      pending.erase(req_id);
      published.erase(token);
      throw std::runtime_error("发布命令失败");
    }
    return req_id;
  }

  void ack(const std::string& topic_device_id, const json& message) {
    const std::string req_id = text(message, "reqId", "");
    const auto found = pending.find(req_id);
    // Each command is answered once: the entry is erased below, so a duplicate acknowledgement
    // finds nothing here.
    if (found == pending.end()) return;
    // Only the device a command went to may acknowledge it; an answer on
    // another device's topic (any broker client can publish there) leaves
    // the command waiting. Its incoming bridge event has been shown already.
    if (found->second.device_id != topic_device_id) return;
    const Pending command_state = found->second;
    pending.erase(found);
    // A carve stage or job command acknowledged at or after its time-out, as measured by `now`,
    // counts as failed even when "ok" is true. For example, a prepare issued at 0 s and
    // acknowledged in a tick at 120 s ends its dispatch with an error. Late ordinary commands are
    // still answered as acknowledged.
    if (command_state.kind != PendingKind::ordinary && command_state.timeout.count() > 0 &&
        now - command_state.issued_at >= command_state.timeout) {
      published.erase(command_state.token);
      if (command_state.kind == PendingKind::job) {
        refuse(command_state.client, command_state.action, nullptr, nullptr, command_state.stop_done);
      } else {
        finish_dispatch(command_state.dispatch_id, false, "");
      }
      return;
    }
    const bool ok = ack_ok(field(message, "ok"));
    const std::string code = text(message, "code", "");
    const char* stage = command_state.kind == PendingKind::prepare   ? "PREPARE_ACK"
                        : command_state.kind == PendingKind::confirm ? "CONFIRM_ACK"
                                                                     : "MQTT_ACK";
    trace(stage, command_state.device_id, command_state.job_id, req_id,
          " cmd=" + log_identifier(command_state.cmd) + " ok=" + (ok ? "true" : "false") +
              " code=" + log_identifier(code));
    switch (command_state.kind) {
      case PendingKind::prepare:
        prepared(command_state, req_id, ok);
        break;
      case PendingKind::confirm:
        finish_dispatch(command_state.dispatch_id, ok, req_id);
        break;
      case PendingKind::job:
        if (!ok) {
          refuse(command_state.client, command_state.action, nullptr, nullptr, command_state.stop_done);
        } else {
          json data = json::object();
          data["deviceId"] = command_state.device_id;
          data["cmd"] = "job";
          // The success reports the action as sent to the device: "cancel" as "stop".
          data["action"] = command_state.action == "cancel" ? std::string("stop") : command_state.action;
          data["reqId"] = req_id;
          send(command_state.client, response("success", spec(command_state.action).type,
                                              spec(command_state.action).success, std::move(data)));
        }
        break;
      case PendingKind::ordinary: {
        // The device's code, any non-empty message and an object "data" (as "ack") reach the
        // client on success and on failure alike.
        json data = json::object();
        data["reqId"] = req_id;
        data["cmd"] = command_state.cmd;
        data["ok"] = ok;
        data["code"] = code;
        if (std::string text_message = text(message, "message", ""); !text_message.empty()) {
          data["message"] = std::move(text_message);
        }
        if (const json& extra = field(message, "data"); extra.is_object()) data["ack"] = extra;
        if (ok) {
          const Spec row = spec(command_state.action);
          send(command_state.client, response("success", row.type, row.success, std::move(data)));
        } else {
          refuse(command_state.client, command_state.action,
                 manual_action(command_state.action) ? "22030001" : nullptr, std::move(data),
                 command_state.stop_done);
        }
        break;
      }
    }
  }

  void prepared(const Pending& prepare, const std::string& req_id, bool ok) {
    // A refused prepare ends the carve. An accepted one records its reqId and publishes "confirm"
    // for the same jobId; the ack of that confirm ends the dispatch.
    const auto found = dispatches.find(prepare.dispatch_id);
    if (found == dispatches.end()) return;
    if (!ok) {
      finish_dispatch(prepare.dispatch_id, false, "");
      return;
    }
    found->second.prepare_req_id = req_id;
    const std::string job_id = found->second.job_id;
    trace("CONFIRM_SEND", prepare.device_id, job_id, "", "");
    try {
      command(prepare.client, prepare.device_id, json{{"cmd", "confirm"}, {"jobId", job_id}}, "carve",
              PendingKind::confirm, kConfirmTimeout, prepare.dispatch_id);
    } catch (const std::exception&) {
      finish_dispatch(prepare.dispatch_id, false, "");
    }
  }

  void finish_dispatch(std::uint64_t dispatch_id, bool ok, const std::string& start_req_id) {
    // Ends a carve exactly once: the dispatch is erased first, so a later ack, time-out or upload
    // event for the same id finds nothing. Failure sends the carve row's error; success replies
    // "23300001" with the file, the job and both request ids.
    const auto found = dispatches.find(dispatch_id);
    if (found == dispatches.end()) return;
    const Dispatch dispatch = found->second;
    dispatches.erase(found);
    if (!ok) {
      error(dispatch.client, "carve", nullptr);
      return;
    }
    trace("CARVE_STARTED", dispatch.device_id, dispatch.job_id, start_req_id,
          " prepareReqId=" + log_identifier(dispatch.prepare_req_id));
    json data = json::object();
    data["deviceId"] = dispatch.device_id;
    data["fileName"] = dispatch.file_name;
    data["fileType"] = "gcode";
    data["jobId"] = dispatch.job_id;
    data["delivery"] = "oss-https-sd";
    data["prepareReqId"] = dispatch.prepare_req_id;
    data["startReqId"] = start_req_id;
    send(dispatch.client, response("success", "DEVICE_CONTROL_CARVE", "23300001", std::move(data)));
  }

  void tick(platform::TimePoint at) {
    // Transport events come first, so acknowledgements received in this tick win over the expiry
    // checks below. Upload results then start prepare commands.
    if (stopped) return;
    now = at;
    for (const MqttTransportEvent& event : transport.poll()) transport_event(event);
    release_held_status();
    for (const GcodeArtifactEvent& result : publisher.poll()) upload_result(result);
    // For example, with `last_sweep` at 10.0 s, a tick at 10.5 s does not sweep; a tick at 11.0 s
    // sweeps and moves `last_sweep` to 11.0 s.
    const bool sweep = now - last_sweep > kSweepInterval;
    if (sweep) last_sweep = now;
    // Expired commands are gathered first and erased afterwards, so the map is not changed while
    // it is walked.
    std::vector<std::pair<std::string, Pending>> expired;
    for (const auto& [req_id, command_state] : pending) {
      if (command_state.timeout.count() <= 0) continue;
      const auto age = now - command_state.issued_at;
      // A carve stage or job command expires exactly at its time-out. An ordinary command must be
      // strictly older than its time-out and is checked only in a sweep.
      const bool due = command_state.kind == PendingKind::ordinary ? sweep && age > command_state.timeout
                                                                   : age >= command_state.timeout;
      if (due) expired.emplace_back(req_id, command_state);
    }
    for (const auto& [req_id, command_state] : expired) {
      pending.erase(req_id);
      published.erase(command_state.token);
      trace("COMMAND_TIMEOUT", command_state.device_id, command_state.job_id, req_id,
            " cmd=" + log_identifier(command_state.cmd));
      switch (command_state.kind) {
        case PendingKind::prepare:
        case PendingKind::confirm:
          finish_dispatch(command_state.dispatch_id, false, "");
          break;
        case PendingKind::job:
          refuse(command_state.client, command_state.action, nullptr, nullptr, command_state.stop_done);
          break;
        case PendingKind::ordinary: {
          json data = json::object();
          data["reqId"] = req_id;
          data["cmd"] = command_state.cmd;
          data["ok"] = false;
          data["code"] = "ETIMEOUT";
          data["message"] = "命令等待小屏回执超时";
          refuse(command_state.client, command_state.action,
                 manual_action(command_state.action) ? "22030001" : nullptr, std::move(data),
                 command_state.stop_done);
          break;
        }
      }
    }
  }

  // True once stopped, or when there are no sessions, dispatches or held statuses. Pending
  // commands and device statuses do not count.
  bool at_rest() const { return stopped || (sessions.empty() && dispatches.empty() && held_status.empty()); }

  // The first tick at which `tick` finds a command due: a carve stage or a
  // job command at its time-out, an ordinary command once it is past its
  // time-out in a sweep, which comes only after a sweep interval since the
  // last one.
  std::optional<platform::TimePoint> next_deadline() const {
    if (stopped) return std::nullopt;
    // Time-outs reach the largest the clock holds: the sums stop there.
    const auto later = [](platform::TimePoint at, std::chrono::nanoseconds by) {
      return by >= platform::TimePoint::max() - at ? platform::TimePoint::max() : at + by;
    };
    std::optional<platform::TimePoint> earliest;
    for (const auto& [req_id, command_state] : pending) {
      if (command_state.timeout.count() <= 0) continue;
      platform::TimePoint due = later(command_state.issued_at, command_state.timeout);
      if (command_state.kind == PendingKind::ordinary) {
        // For example: issued at 0 s with a 5 s time-out, and the last sweep at 4.5 s. Then due is
        // max(5 s, 5.5 s − 1 ns) + 1 ns = 5.5 s, the first tick that both sweeps and finds the
        // command older than 5 s.
        due = later(std::max(due, later(last_sweep, kSweepInterval)), std::chrono::nanoseconds(1));
      }
      if (!earliest || due < *earliest) earliest = due;
    }
    return earliest;
  }

  void transport_event(const MqttTransportEvent& event) {
    switch (event.kind) {
      case MqttTransportEvent::message:
        incoming(event);
        break;
      case MqttTransportEvent::connected:
        log("mqtt_event state=connected");
        // `activate` subscribes only while connected, so every device ever activated is subscribed
        // again on each connection.
        for (const std::string& device_id : subscribed) subscribe_topics(device_id);
        break;
      case MqttTransportEvent::disconnected:
        log("mqtt_event state=disconnected reason=connection_lost");
        log("mqtt_disconnect_reason message=" + disconnect_reason(event.text));
        break;
      case MqttTransportEvent::dropped:
        // The topic is the broker's text: cut, so one message cannot fill the log.
        log("mqtt_message_dropped reason=oversize topic=" + event.topic.substr(0, kLoggedTopicBytes) +
            " qos=" + std::to_string(event.qos) + " bytes=" + std::to_string(event.size));
        break;
      case MqttTransportEvent::published:
      case MqttTransportEvent::publish_failed: {
        const auto found = published.find(event.token);
        // Only publications made by `command` have an entry; each yields one outgoing bridge event
        // and is then forgotten.
        if (found == published.end()) break;
        MqttTransportEvent out;
        out.topic = "cnc/" + found->second.device_id + "/cmd";
        out.payload = found->second.payload;
        out.qos = 1;
        const std::string device_id = found->second.device_id;
        published.erase(found);
        bridge(device_id, "OUT", out, "driver",
               event.kind == MqttTransportEvent::published ? "PUBLISHED" : "FAILED");
        break;
      }
      default:
        break;
    }
  }

  void upload_result(const GcodeArtifactEvent& result) {
    // Events for dispatches that have already ended are ignored. A successful upload's manifest
    // becomes the prepare payload, with the dispatch id as its link.
    const auto found = dispatches.find(result.request_id);
    if (found == dispatches.end()) return;
    const Dispatch dispatch = found->second;
    if (!result.success) {
      trace("UPLOAD_FAILED", dispatch.device_id, dispatch.job_id, "", "");
      finish_dispatch(result.request_id, false, "");
      return;
    }
    trace("MANIFEST_READY", dispatch.device_id, dispatch.job_id, "", "");
    try {
      command(dispatch.client, dispatch.device_id, result.manifest, "carve", PendingKind::prepare,
              kPrepareTimeout, result.request_id);
    } catch (const std::exception&) {
      finish_dispatch(result.request_id, false, "");
    }
  }

  void activate(std::uint64_t client, const std::string& device_id) {
    // The session enters MQTT mode on the device, and the client's subscription moves here from
    // any earlier device. The device's topics are subscribed the first time it is seen: at once
    // when connected, otherwise on the next "connected" event.
    Session& session = sessions.at(client);
    session.device_id = device_id;
    session.connection_type = kMqttMode;
    if (subscribed.insert(device_id).second && transport.connected()) subscribe_topics(device_id);
    remove_subscriber(client);
    devices[device_id].subscribers.insert(client);
    users[session.user_id] = session;
  }

  // ---- status and bridge events ----

  void subscribe_topics(const std::string& device_id) {
    const MqttSettings& settings = transport.settings();
    const std::string base = "cnc/" + device_id + "/";
    // Status, cam and notify at QoS 1; telemetry and log at QoS 0, each only when enabled; then
    // the broadcast wildcard, which is subscribed again for every device.
    const std::vector<std::pair<std::string, std::int32_t>> topics = [&] {
      std::vector<std::pair<std::string, std::int32_t>> list = {
          {base + "status", 1}, {base + "cam", 1}, {base + "notify", 1}};
      if (settings.subscribe_telemetry) list.emplace_back(base + "telemetry", 0);
      if (settings.subscribe_log) list.emplace_back(base + "log", 0);
      list.emplace_back("cnc/broadcast/#", 1);
      return list;
    }();
    for (const auto& [topic, qos] : topics) {
      try {
        transport.subscribe(topic, qos);
      } catch (const std::exception&) {
        // A failed subscription is logged and the remaining topics are still tried.
        log("mqtt_subscription result=FAILED deviceId=" + log_identifier(device_id));
      }
    }
  }

  void incoming(const MqttTransportEvent& event) {
    const std::string& topic = event.topic;
    if (!topic.starts_with("cnc/")) return;
    // For example, "cnc/m1/status" gives device "m1" and channel "status", while "cnc/m1/notify/x"
    // gives channel "notify". A topic without a second "/" is ignored.
    const std::size_t device_end = topic.find('/', 4);
    if (device_end == std::string::npos) return;
    const std::string device_id = topic.substr(4, device_end - 4);
    const std::size_t channel_end = topic.find('/', device_end + 1);
    const std::string channel = topic.substr(
        device_end + 1, channel_end == std::string::npos ? std::string::npos : channel_end - device_end - 1);

    const json payload = parse_device_payload(event.payload);
    std::string sender = kUnknownSender;
    // The sender is the first non-blank of these members; otherwise the fixed unknown-sender text
    // is used.
    for (const char* name : {"source", "clientId", "sender"}) {
      if (std::string value = trim(text(payload, name, "")); !value.empty()) {
        sender = std::move(value);
        break;
      }
    }
    // Every parsed topic yields an incoming bridge event, even when its payload is discarded
    // below.
    bridge(device_id, "IN", event, sender, "RECEIVED");
    if (payload.is_discarded()) return;

    if (channel == "notify") {
      // Only "cmd_ack" notifications are acted on.
      if (text(payload, "type", "") == "cmd_ack") ack(device_id, payload);
      return;
    }
    // A boolean "streaming" marks camera content; on the cam channel, anything without one is
    // ignored.
    const bool camera = field(payload, "streaming").is_boolean();
    if (channel == "cam") {
      if (camera) broadcast(device_id, status_frame(device_id, payload, true), Feed::status);
      return;
    }
    if (channel != "status") return;
    // A status message with "streaming" and none of the device-state members is forwarded as a
    // camera frame. It is neither stored nor ordered, so it never displaces the last device
    // status.
    if (camera && payload.is_object()) {
      bool camera_only = true;
      for (const char* name : {"state", "grbl_online", "pos", "mpos", "progress", "jobState", "jobId"}) {
        camera_only = camera_only && !payload.contains(name);
      }
      if (camera_only) {
        broadcast(device_id, status_frame(device_id, payload, true), Feed::status);
        return;
      }
    }
    Device& device = devices[device_id];
    // A null or out-of-order payload is dropped without a frame. An accepted one replaces the
    // stored status and refreshes its time.
    if (payload.is_null() || !in_order(device, payload)) return;
    device.status = payload;
    device.received_at = now;
    broadcast(device_id, status_frame(device_id, payload, online(device_id)), Feed::status);
  }

  // The ordering rule of a device's status stream; true when the message is
  // accepted (its ordering state then stored).
  static bool in_order(Device& device, const json& message) {
    // A message with none of bootId, statusSeq and ts always passes and changes nothing. A first
    // or changed bootId restarts ordering from that message. Under the same bootId, seq 7 after
    // seq 7 is refused and seq 8 accepted. With no stored seq, a seq message is judged by ts when
    // both sides have one. Without a seq, a ts must exceed the stored one.
    const std::string boot_id = trim(text(message, "bootId", ""));
    const std::int64_t seq = nonnegative_long(message, "statusSeq");
    const std::int64_t ts = nonnegative_long(message, "ts");
    if (boot_id.empty() && seq < 0 && ts < 0) return true;
    if (!device.ordered || boot_id != device.boot_id) {
      device.ordered = true;
      device.boot_id = boot_id;
      device.last_seq = seq;
      device.last_ts = ts;
      return true;
    }
    if (seq >= 0) {
      const bool accepted = device.last_seq >= 0 ? seq > device.last_seq
                                                 : !(ts >= 0 && device.last_ts >= 0) || ts > device.last_ts;
      if (!accepted) return false;
      device.last_seq = seq;
      if (ts >= 0) device.last_ts = ts;
      return true;
    }
    if (ts >= 0) {
      if (device.last_ts >= 0 && ts <= device.last_ts) return false;
      device.last_ts = ts;
    }
    return true;
  }

  void bridge(const std::string& device_id, const std::string& direction, const MqttTransportEvent& event,
              const std::string& sender, const std::string& result) {
    json data = json::object();
    // The payload is sent as raw text, unparsed.
    data["direction"] = direction;
    data["topic"] = event.topic;
    data["sender"] = sender;
    data["qos"] = event.qos;
    data["retained"] = event.retained;
    data["duplicate"] = event.duplicate;
    data["result"] = result;
    data["payload"] = event.payload;
    // Sent as the bridge feed, so a client that is behind misses it.
    broadcast(device_id, response("event", "MQTT_BRIDGE_EVENT", "22050013", std::move(data)), Feed::bridge);
  }

  // What a frame to a device's subscribers carries: a device status (of
  // which a client that is behind needs only the newest) or a bridge event
  // (which such a client goes without).
  enum class Feed { status, bridge };

  void broadcast(const std::string& device_id, const json& frame, Feed feed) {
    const auto found = devices.find(device_id);
    if (found == devices.end() || !callbacks.send) return;
    // A copy: a send callable may not change the set, but the loop must not
    // depend on that.
    const std::set<std::uint64_t> subscribers = found->second.subscribers;
    // For example, a behind client gets status S1 held, then S2 replaces it. Once it has caught
    // up, a bridge event B brings S2 then B, while a new status S3 brings only S3.
    for (const std::uint64_t client : subscribers) {
      if (!sessions.contains(client)) continue;
      if (behind(client)) {
        if (feed == Feed::status) held_status[client] = frame;
        continue;
      }
      // A status held back for the client is older than this frame: a new
      // status replaces it, anything else goes after it.
      if (const auto held = held_status.find(client); held != held_status.end()) {
        const json older = std::move(held->second);
        held_status.erase(held);
        if (feed != Feed::status) callbacks.send(client, older);
      }
      callbacks.send(client, frame);
    }
  }

  // Sends each held status to its client once the client has caught up, so
  // that the last status a client receives is its device's newest.
  void release_held_status() {
    for (auto held = held_status.begin(); held != held_status.end();) {
      const std::uint64_t client = held->first;
      // Held frames of clients whose session is gone are dropped unsent.
      if (!sessions.contains(client)) {
        held = held_status.erase(held);
      } else if (behind(client)) {
        ++held;
      } else {
        const json frame = std::move(held->second);
        held = held_status.erase(held);
        if (callbacks.send) callbacks.send(client, frame);
      }
    }
  }

  void send_cached(std::uint64_t client, const std::string& device_id) {
    const auto found = devices.find(device_id);
    // Lets a client see the last known status as soon as it registers or selects the device.
    if (found == devices.end() || found->second.status.is_null()) return;
    send(client, status_frame(device_id, found->second.status, online(device_id)));
  }

  bool online(const std::string& device_id) const {
    const auto found = devices.find(device_id);
    if (found == devices.end() || found->second.status.is_null()) return false;
    const std::int64_t limit_ms = transport.settings().status_timeout_ms;
    // For example, with a 10 s limit, a status stored at 0 s leaves the device offline in any tick
    // past 10 s. A limit of zero or less never expires the status.
    if (limit_ms > 0 && now - found->second.received_at > std::chrono::milliseconds(limit_ms)) return false;
    // Any state other than "disconnected", in any case, counts as online.
    return lower(text(found->second.status, "state", "")) != "disconnected";
  }

  json grbl(const std::string& device_id) const {
    // Null when the device is offline or its status has no boolean "grbl_online".
    if (!online(device_id)) return nullptr;
    const json& flag = field(devices.at(device_id).status, "grbl_online");
    return flag.is_boolean() ? flag : json(nullptr);
  }

  void shutdown() {
    // Runs once. Uploads in flight are cancelled, the transport is stopped, and every pending
    // command and dispatch is dropped with no reply; sessions and device statuses stay.
    if (stopped) return;
    stopped = true;
    for (const auto& [dispatch_id, dispatch] : dispatches) publisher.cancel(dispatch_id);
    transport.stop();
    pending.clear();
    published.clear();
    dispatches.clear();
  }
};

MqttMachineGateway::MqttMachineGateway(MqttTransport& transport, GcodeArtifactPublisher& publisher,
                                       MqttGatewayCallbacks callbacks)
    : impl_(std::make_unique<Impl>(transport, publisher, std::move(callbacks))) {}

MqttMachineGateway::~MqttMachineGateway() {
  // Destruction stops the gateway as `shutdown` does.
  shutdown();
}

bool MqttMachineGateway::handle(std::uint64_t client, const nlohmann::json& request,
                                const std::string& auth_token, platform::TimePoint now) {
  const serial_flight::Scope scope("MqttMachineGateway::handle");
  // Cleared before the stopped check, so after a stop `asked_tcp_mode` and `refused` see nothing
  // left over from an earlier request.
  impl_->asked_tcp.reset();
  impl_->left_registration.reset();
  if (impl_->stopped) return false;
  return impl_->handle(client, request, auth_token, now);
}

bool MqttMachineGateway::handle_stop_done_elsewhere(std::uint64_t client, const nlohmann::json& request,
                                                    const std::string& auth_token, platform::TimePoint now) {
  // Sets `stop_done` for this call and clears it on every way out, exceptions included. Commands
  // published meanwhile keep the value.
  struct Marked {
    bool& flag;
    explicit Marked(bool& f) : flag(f) { flag = true; }
    ~Marked() { flag = false; }
    Marked(const Marked&) = delete;
    Marked& operator=(const Marked&) = delete;
  } marked(impl_->stop_done);
  return handle(client, request, auth_token, now);
}

void MqttMachineGateway::tick(platform::TimePoint now) {
  const serial_flight::Scope scope("MqttMachineGateway::tick");
  impl_->tick(now);
}

bool MqttMachineGateway::at_rest() const {
  return impl_->at_rest();
}

std::optional<platform::TimePoint> MqttMachineGateway::next_deadline() const {
  return impl_->next_deadline();
}

bool MqttMachineGateway::owns_client(std::uint64_t client) const {
  const auto found = impl_->sessions.find(client);
  // A client is owned only while its session is in MQTT mode.
  return found != impl_->sessions.end() && found->second.connection_type == kMqttMode;
}

std::int32_t MqttMachineGateway::connection_type(std::uint64_t client) const {
  const auto found = impl_->sessions.find(client);
  // A client without a session reports type 1.
  return found == impl_->sessions.end() ? 1 : found->second.connection_type;
}

void MqttMachineGateway::refused(std::uint64_t client) {
  auto& left = impl_->left_registration;
  // Only the registration left by the latest request, and only for the same client, is undone. The
  // session returns to its earlier state, and the user's stored entry is restored, or removed when
  // there was none.
  if (!left || left->client != client) return;
  if (const auto session = impl_->sessions.find(client); session != impl_->sessions.end()) {
    session->second = left->session;
  }
  if (left->user) {
    impl_->users[left->user_id] = *left->user;
  } else {
    impl_->users.erase(left->user_id);
  }
  left.reset();
}

bool MqttMachineGateway::asked_tcp_mode(std::uint64_t client) const {
  return impl_->asked_tcp == client;
}

std::string MqttMachineGateway::user_id(std::uint64_t client) const {
  const auto found = impl_->sessions.find(client);
  return found == impl_->sessions.end() ? std::string() : found->second.user_id;
}

std::string MqttMachineGateway::enters_mqtt_mode(std::uint64_t client, const nlohmann::json& request) const {
  // Changes nothing. It names the user a request would put into MQTT mode, or returns empty. A
  // type 3 registration gives the request's userId as written. For a session outside MQTT mode,
  // "selectDevice" or a change to type 3 gives the stored user id.
  if (impl_->stopped || !request.is_object()) return {};
  const std::string action = text(request, "action", "");
  if (action == "registerUserInfo") {
    const std::int32_t type = connection_type_of(field(request, "connectionType"), 1.0).value_or(1);
    return type == kMqttMode ? text(request, "userId", "") : std::string();
  }
  const auto found = impl_->sessions.find(client);
  if (found == impl_->sessions.end() || found->second.connection_type == kMqttMode) return {};
  if (action == "selectDevice" || (action == "changeConnectionType" &&
                                   connection_type_of(field(request, "connectionType"), 0.0) == kMqttMode)) {
    return found->second.user_id;
  }
  return {};
}

void MqttMachineGateway::detach(std::uint64_t client) {
  // Commands the client issued stay pending and its dispatches run on. Their replies are dropped
  // by `send` once the session is gone.
  impl_->remove_subscriber(client);
  impl_->sessions.erase(client);
}

void MqttMachineGateway::shutdown() {
  const serial_flight::Scope scope("MqttMachineGateway::shutdown");
  impl_->shutdown();
}

}  // namespace plintera::driver
