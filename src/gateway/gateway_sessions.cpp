// The gateway object, its construction, and the outbound operations every
// facet answers and publishes through.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

#include "checkpoint/checkpoint_service.h"
#include "diagnostics/serial_flight.h"
#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"
#include "gcode/fingerprint.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "service/websocket_server.h"

namespace plintera::driver {

namespace {

// WebSocket close status sent by close() when a client is turned away; kDeliveryClose below is
// sent instead when an outbound send fails.
constexpr std::uint16_t kPolicyClose = 1008;
constexpr std::uint16_t kDeliveryClose = 1011;

// Two draws of the random device and the system clock, hashed: distinct
// across runs, so task files of two gateways never share a name.
std::string make_instance_id() {
  std::random_device device;
  const std::uint32_t first = device();
  const std::uint32_t second = device();
  const auto clock = std::chrono::system_clock::now().time_since_epoch().count();
  const std::string seed = std::to_string(second) + ":" + std::to_string(first) + ":" + std::to_string(clock);
  // The first 24 characters of the fingerprint become the id, which upload names embed so that
  // files from different gateway runs in one folder cannot collide.
  return fingerprint_job(seed).substr(0, 24);
}

std::string task_folder_name() {
  // The effective user id in the folder name gives each user a separate folder under a shared
  // runtime or temp directory.
  return "plintera-driver-tasks-" + std::to_string(platform::effective_user_id());
}

}  // namespace

std::string serialize_message(const nlohmann::json& message) {
  // Compact output with no indentation; non-ASCII UTF-8 is written as is, and invalid UTF-8 is
  // replaced rather than making dump throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool valid_utf8(std::string_view bytes) noexcept {
  // A NUL byte is refused even though it is valid UTF-8, so clientRef values and upload text never
  // carry one.
  return bytes.find('\0') == std::string_view::npos && platform::valid_utf8(bytes);
}

std::filesystem::path default_task_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The runtime directory is used only when the variable is set and non-empty; otherwise the
  // platform temp folder holds the task folder.
  if (runtime != nullptr && *runtime != '\0') return std::filesystem::path(runtime) / task_folder_name();
  return platform::temp_folder() / task_folder_name();
}

std::filesystem::path write_task_file(const std::filesystem::path& folder, const std::string& name,
                                      std::string_view bytes) {
  // The folder is made private before the file is created, and the file is created exclusively;
  // write_upload maps a file_exists error from here to "Generated task path already exists".
  platform::ensure_private_folder(folder);
  const auto path = folder / name;
  platform::create_file_exclusively(path, bytes);
  return path;
}

// ---- DriverWebSocketGateway ----------------------------------------------

DriverWebSocketGateway::DriverWebSocketGateway(GatewayOutbound outbound, MachineController& controller,
                                               RemoteAuthService& auth, GatewayCallbacks callbacks,
                                               std::string version, std::filesystem::path task_folder,
                                               ToolpathService* toolpath, MqttTransport* mqtt,
                                               GcodeArtifactPublisher* publisher)
    : impl_(std::make_unique<Impl>(std::move(outbound), controller, auth, std::move(callbacks),
                                   std::move(version), std::move(task_folder), toolpath, mqtt, publisher)) {}

namespace {

// Each hook captures the server by reference, so the server must outlive the gateway built from
// this table.
GatewayOutbound server_outbound(WebSocketServer& server) {
  GatewayOutbound out;
  out.send_text = [&server](std::uint64_t client, std::string_view text) { server.send_text(client, text); };
  out.close = [&server](std::uint64_t client, std::uint16_t code, std::string_view reason) {
    server.close_client(client, code, reason);
  };
  out.send_binary = [&server](std::uint64_t client, std::string_view bytes) {
    server.send_binary(client, bytes);
  };
  out.send_shared_binary = [&server](std::uint64_t client, std::string_view head,
                                     std::shared_ptr<const std::string> body) {
    server.send_binary(client, head, std::move(body));
  };
  out.backlog = [&server](std::uint64_t client) { return server.queued_frames(client); };
  out.admit = [&server](std::uint64_t client) { server.admit(client); };
  out.authenticating = [&server](std::uint64_t client) { server.authenticating(client); };
  out.machine_owner = [&server](std::uint64_t client, bool owner) { server.machine_owner(client, owner); };
  return out;
}

}  // namespace

// Delegates to the outbound-table constructor, so both constructors share the same validation and
// setup.
DriverWebSocketGateway::DriverWebSocketGateway(WebSocketServer& server, MachineController& controller,
                                               RemoteAuthService& auth, GatewayCallbacks callbacks,
                                               std::string version, std::filesystem::path task_folder,
                                               ToolpathService* toolpath, MqttTransport* mqtt,
                                               GcodeArtifactPublisher* publisher)
    : DriverWebSocketGateway(server_outbound(server), controller, auth, std::move(callbacks),
                             std::move(version), std::move(task_folder), toolpath, mqtt, publisher) {}

DriverWebSocketGateway::~DriverWebSocketGateway() = default;

// After every event, timed-out state is pruned at the same instant and task files with no
// remaining users are swept; the sweep does nothing while a checkpoint is being saved.
void DriverWebSocketGateway::handle(WebSocketEvent event, TimePoint now) {
  serial_flight::Scope scope("DriverWebSocketGateway::handle");
  impl_->handle(event, now);
  impl_->prune(now);
  impl_->sweep_task_files();
}

void DriverWebSocketGateway::tick(TimePoint now) {
  serial_flight::Scope scope("DriverWebSocketGateway::tick");
  impl_->tick(now);
  impl_->prune(now);
  impl_->sweep_task_files();
}

// A stopped gateway counts as at rest whatever it still holds. Otherwise every session, scope,
// assembly, running generation, pending machine step, cancel, and MQTT, batch and request queue
// must be idle; a single running generation is enough to make this false.
bool DriverWebSocketGateway::at_rest() const {
  const Impl& impl = *impl_;
  if (impl.stopped) return true;
  const bool generating = std::any_of(impl.generations.begin(), impl.generations.end(),
                                      [](const auto& entry) { return entry.second.running; });
  return impl.sessions.empty() && impl.orphaned_scopes.empty() && impl.assemblies.empty() && !generating &&
         !impl.machine_link_open && !impl.release_when_idle && !impl.pending_unlock && !impl.pending_home &&
         !impl.cancel_id && !impl.machine_active() && impl.mqtt_at_rest() && impl.batch_at_rest() &&
         impl.requests_at_rest();
}

std::optional<DriverWebSocketGateway::TimePoint> DriverWebSocketGateway::next_deadline() const {
  return impl_->next_deadline();
}

// The stopped flag makes repeated shutdown calls return at once, without opening a flight scope.
void DriverWebSocketGateway::shutdown(TimePoint now) {
  if (impl_->stopped) return;
  serial_flight::Scope scope("DriverWebSocketGateway::shutdown");
  impl_->shutdown(now);
}

// ---- Impl: construction ----------------------------------------------------

DriverWebSocketGateway::Impl::Impl(GatewayOutbound outbound_in, MachineController& controller_in,
                                   RemoteAuthService& auth_in, GatewayCallbacks callbacks_in,
                                   std::string version_in, std::filesystem::path task_folder_in,
                                   ToolpathService* toolpath_in, MqttTransport* mqtt_in,
                                   GcodeArtifactPublisher* publisher_in)
    : outbound(std::move(outbound_in)),
      controller(controller_in),
      machine_controls(controller_in),
      auth(auth_in),
      toolpath(toolpath_in),
      callbacks(std::move(callbacks_in)),
      version(std::move(version_in)),
      instance_id(make_instance_id()) {
  // Only these hooks are mandatory. send_binary, send_shared_binary, backlog, admit and
  // machine_owner are optional, and each use checks for them: a missing binary hook closes the
  // client, and a missing backlog hook means no client is ever behind.
  if (!outbound.send_text || !outbound.close || !callbacks.list_ports || !callbacks.connect ||
      !callbacks.disconnect || !callbacks.connected) {
    throw std::invalid_argument("Incomplete gateway callbacks");
  }
  // With an explicit folder, the checkpoint lives inside it. Otherwise the checkpoint keeps its
  // default path, and if the default task folder cannot be determined, the task folder goes next
  // to the checkpoint file.
  if (!task_folder_in.empty()) {
    checkpoint_file = task_folder_in / "checkpoint-current.json";
    task_folder = std::move(task_folder_in);
  } else {
    checkpoint_file = java_checkpoint_storage_path();
    try {
      task_folder = default_task_folder();
    } catch (const std::exception&) {
      task_folder = checkpoint_file.parent_path() / task_folder_name();
    }
  }
  if (callbacks.log) {
    callbacks.log("task_cleanup directory=" + task_folder.string() +
                  " checkpoint=" + checkpoint_file.string());
  }
  // Expired task files go, unless the folder is not the driver's own private
  // folder (a planted link or another user's folder is left alone).
  std::error_code ec;
  // symlink_status inspects the link itself rather than its target, and the error_code keeps the
  // query from throwing. When nothing exists there, no cleanup runs, and any cleanup failure is
  // swallowed so construction still succeeds.
  if (std::filesystem::exists(std::filesystem::symlink_status(task_folder, ec))) {
    try {
      platform::ensure_private_folder(task_folder);
      JavaCheckpointService(CheckpointIo{}, checkpoint_file, nullptr).clean_expired_task_files(task_folder);
    } catch (const std::exception&) {
    }
  }
  // The MQTT gateway is built only when both a transport and a publisher are given. Its bridge
  // captures this, which holds because the MQTT gateway is a member destroyed with Impl.
  if (mqtt_in != nullptr && publisher_in != nullptr) {
    MqttGatewayCallbacks bridge;
    bridge.send = [this](std::uint64_t client, const nlohmann::json& message) { send(client, message); };
    bridge.resolve_file = [this](std::uint64_t client, const std::string& file_type) {
      return resolve_file(client, file_type);
    };
    bridge.log = callbacks.log;
    bridge.behind = [this](std::uint64_t client) { return behind(client); };
    bridge.allow_user = [this](std::uint64_t client, const std::string& user_id) {
      return mqtt_user_allowed(client, user_id);
    };
    mqtt = std::make_unique<MqttMachineGateway>(*mqtt_in, *publisher_in, std::move(bridge));
  }
}

DriverWebSocketGateway::Impl::~Impl() = default;

// ---- Impl: outbound ----------------------------------------------------------

void DriverWebSocketGateway::Impl::deliver(std::uint64_t client, std::string_view text) {
  // The first failed send marks the client closed, cancels its authentication and attempts a 1011
  // close, ignoring any error from that close. Later sends to the client are dropped silently, so
  // a failure never reaches the caller.
  if (closed.count(client)) return;
  try {
    outbound.send_text(client, text);
  } catch (...) {
    closed.insert(client);
    auth.cancel(client);
    try {
      outbound.close(client, kDeliveryClose, "Outbound delivery failed");
    } catch (...) {
    }
  }
}

// Each call serializes again; publish serializes once and reuses the text for every recipient.
void DriverWebSocketGateway::Impl::send(std::uint64_t client, const nlohmann::json& message) {
  const std::string text = serialize_message(message);
  deliver(client, text);
}

void DriverWebSocketGateway::Impl::send_raw(std::uint64_t client, std::string_view text) {
  deliver(client, text);
}

void DriverWebSocketGateway::Impl::send_binary(std::uint64_t client, std::string_view bytes) {
  deliver_binary(client, [&] {
    // A missing binary hook counts as a failed delivery, so the client is closed instead of
    // silently missing the frame.
    if (!outbound.send_binary) return false;
    outbound.send_binary(client, bytes);
    return true;
  });
}

void DriverWebSocketGateway::Impl::send_file(std::uint64_t client, std::string head, const File& file) {
  deliver_binary(client, [&] {
    // A file with no body is sent as the head alone. The shared-body hook avoids copying the body;
    // the fallback joins head and body into one frame.
    const auto body = file.body ? file.body : std::make_shared<const std::string>();
    if (outbound.send_shared_binary) {
      outbound.send_shared_binary(client, head, body);
      return true;
    }
    if (!outbound.send_binary) return false;
    outbound.send_binary(client, head + *body);
    return true;
  });
}

// Uses the same failure path as deliver: a false return or an exception from send closes the
// client once, and later binary sends to it are skipped.
void DriverWebSocketGateway::Impl::deliver_binary(std::uint64_t client, const std::function<bool()>& send) {
  if (closed.count(client)) return;
  bool failed = false;
  try {
    failed = !send();
  } catch (...) {
    failed = true;
  }
  if (!failed) return;
  closed.insert(client);
  auth.cancel(client);
  try {
    outbound.close(client, kDeliveryClose, "Outbound binary delivery failed");
  } catch (...) {
  }
}

// The client is marked closed even when the close hook is missing or throws, so deliver and
// deliver_binary skip it afterwards.
void DriverWebSocketGateway::Impl::close(std::uint64_t client, std::string_view reason) {
  auth.cancel(client);
  if (outbound.close) {
    try {
      outbound.close(client, kPolicyClose, reason);
    } catch (...) {
    }
  }
  closed.insert(client);
}

void DriverWebSocketGateway::Impl::admit(std::uint64_t client) {
  if (outbound.admit) outbound.admit(client);
}

void DriverWebSocketGateway::Impl::error(std::uint64_t client, std::string_view type, std::string_view code,
                                         std::string_view message) {
  // Every error reply carries its text under data.message, in the same envelope as success
  // responses.
  send(client, api::response("error", type, code, nlohmann::json{{"message", std::string(message)}}));
}

void DriverWebSocketGateway::Impl::publish(const nlohmann::json& message, const std::string& user_id,
                                           bool skip_behind) {
  const std::string text = serialize_message(message);
  for (const auto& [client, session] : sessions) {
    // Only authenticated sessions with a user id receive the message, and sessions of connection
    // type 3 are skipped. An empty user_id argument sends to all users, and skip_behind drops
    // clients whose queue is too long.
    if (!session.authenticated || session.connection_type == 3 || session.user_id.empty()) continue;
    if (!user_id.empty() && session.user_id != user_id) continue;
    if (skip_behind && behind(client)) continue;
    deliver(client, text);
  }
}

bool DriverWebSocketGateway::Impl::behind(std::uint64_t client) const {
  // Without a backlog hook, no client is ever considered behind.
  return outbound.backlog && outbound.backlog(client) >= kEchoBacklogFrames;
}

// The clientRef is read from "data" when that is an object, otherwise from the request itself. For
// example, {"data":5,"clientRef":"b"} yields "b". A missing or null clientRef yields an empty
// string, while a non-string, an over-long value or a value with NUL or invalid UTF-8 throws.
std::string DriverWebSocketGateway::Impl::client_ref(const nlohmann::json& request) const {
  if (!request.is_object()) return {};
  const auto data = request.find("data");
  const nlohmann::json& source = (data != request.end() && data->is_object()) ? *data : request;
  const auto ref = source.find("clientRef");
  if (ref == source.end() || ref->is_null()) return {};
  if (!ref->is_string()) throw std::invalid_argument("clientRef must be a string");
  const auto& text = ref->get_ref<const std::string&>();
  if (text.size() > kMaxClientRefBytes || !valid_utf8(text)) {
    throw std::invalid_argument("clientRef must be UTF-8 and at most 256 bytes");
  }
  return text;
}

DriverWebSocketGateway::Impl::Session& DriverWebSocketGateway::Impl::registered(std::uint64_t client) {
  // An unknown client throws std::out_of_range from at(). Callers such as upload catch
  // std::exception and answer with an error frame.
  Session& session = sessions.at(client);
  if (session.user_id.empty()) throw std::logic_error("Register user info before accessing the machine");
  return session;
}

// Only changes are reported: clients that lost ownership get false, but only if their session
// still exists, and new owners get true. Closed and unauthenticated sessions are never counted as
// owners.
void DriverWebSocketGateway::Impl::tell_machine_owners() {
  if (!outbound.machine_owner) return;
  std::set<std::uint64_t> now_owners;
  for (const auto& [client, session] : sessions) {
    if (session.authenticated && !closed.count(client) && owner_session(session.scope, session.account_key)) {
      now_owners.insert(client);
    }
  }
  if (now_owners == owner_clients) return;
  for (const std::uint64_t client : owner_clients) {
    if (!now_owners.count(client) && sessions.count(client)) outbound.machine_owner(client, false);
  }
  for (const std::uint64_t client : now_owners) {
    if (!owner_clients.count(client)) outbound.machine_owner(client, true);
  }
  owner_clients = std::move(now_owners);
}

// A page means an authenticated session of that user that has not been closed.
bool DriverWebSocketGateway::Impl::has_page(const std::string& user_id) const {
  for (const auto& [client, session] : sessions) {
    if (session.authenticated && session.user_id == user_id && !closed.count(client)) return true;
  }
  return false;
}

}  // namespace plintera::driver
