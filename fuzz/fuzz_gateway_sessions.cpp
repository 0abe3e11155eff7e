// Drives one DriverWebSocketGateway through a sequence of WebSocket events
// from several clients: openings with chosen Origins, authentication
// messages, registrations, requests of every action with chosen members,
// task-file, toolpath-input and batch frames, raw text and binary frames,
// closes, failing deliveries, scripted toolpath results and time passing.
// The machine link and the toolpath service are fakes (the machine
// controller is the real one, never connected); token checks run on
// the real account worker (every token but "bad" is accepted) and each step
// waits for them, so a run depends on its input alone.
//
// After every step the gateway must hold no more than its limits: sessions,
// frames and bytes queued during authentication, registrations (in all and
// per token), toolpath scopes, slots and input bytes, stored batch text and
// task-file bytes (each total equal to the sum it stands for), and no frame
// may go to a client after the gateway closed it. At the end every task
// file in the folder must be one the gateway still keeps.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/driver_websocket_gateway.h"
#include "gateway/gateway_impl.h"
#include "gateway/toolpath_input_frame.h"
#include "machine/machine_controller.h"
#include "service/remote_auth_service.h"
#include "service/websocket_server.h"
#include "toolpath/toolpath_service.h"

namespace {

namespace driver = plintera::driver;
using Impl = driver::DriverWebSocketGateway::Impl;
using json = nlohmann::json;
using TimePoint = std::chrono::steady_clock::time_point;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "gateway limit violated: %s\n", what);
  std::abort();
}

// The input, read a byte or a slice at a time; zeros once it is used up.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return position_ >= size_; }
  std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  std::string bytes(std::size_t most) {
    const std::size_t count = std::min(most, size_ - std::min(position_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + position_), count);
    position_ += count;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// A toolpath service that takes every request and answers what the input
// scripts: progress, a result with outputs, or a failure.
class ScriptedToolpath final : public driver::ToolpathService {
 public:
  ScriptedToolpath()
      : driver::ToolpathService(
            [](driver::ToolpathHttpRequest, const std::function<bool()>&) -> driver::ToolpathHttpResponse {
              throw std::runtime_error("unused transport");
            },
            false, idle_threads()) {}
  // The base class's worker and reporter are never needed: no thread starts.
  static driver::ToolpathServiceOptions idle_threads() {
    driver::ToolpathServiceOptions options;
    options.start_thread = [](std::function<void()>) { return std::thread(); };
    return options;
  }
  bool submit(driver::ToolpathRequest& request) override {
    if (!accept) return false;
    submitted.push_back(request.id);
    request = {};
    return true;
  }
  std::vector<driver::ToolpathEvent> poll() override { return std::exchange(events, {}); }
  void cancel(unsigned long long) override {}

  bool accept = true;
  std::vector<std::uint64_t> submitted;
  std::vector<driver::ToolpathEvent> events;
};

// Outbound recorder: counts what each client received and checks that
// nothing reaches a client after its close.
struct Outbound {
  std::set<std::uint64_t> closed;
  std::set<std::uint64_t> failing;
  std::map<std::uint64_t, std::size_t> backlog;

  driver::GatewayOutbound bundle() {
    driver::GatewayOutbound out;
    out.send_text = [this](std::uint64_t client, std::string_view) { deliver(client); };
    out.send_binary = [this](std::uint64_t client, std::string_view) { deliver(client); };
    out.close = [this](std::uint64_t client, std::uint16_t, std::string_view) { closed.insert(client); };
    out.backlog = [this](std::uint64_t client) {
      const auto found = backlog.find(client);
      return found == backlog.end() ? std::size_t{0} : found->second;
    };
    return out;
  }
  void deliver(std::uint64_t client) {
    if (closed.count(client)) violated("a frame went to a closed client");
    if (failing.count(client)) throw std::runtime_error("WebSocket send queue limit exceeded");
  }
};

// A scratch folder of this process, removed with everything in it when the
// process exits.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/plintera-fuzz-gateway-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    root_ = made;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

const std::filesystem::path& task_folder() {
  static const ScratchFolder scratch;
  static const std::filesystem::path folder = scratch.root() / "tasks";
  return folder;
}

// The machine controller, made once: its I/O thread takes a while to stop.
// The fake link never opens its port, so it stays disconnected throughout.
driver::MachineController& machine_controller() {
  static driver::MachineController machine{driver::MachineController::Options{}};
  return machine;
}

driver::RemoteAuthService& account_service() {
  static driver::RemoteAuthService service([](const std::string& token) { return token != "bad"; });
  return service;
}

const char* const kOrigins[] = {"http://localhost:3000", "http://127.0.0.1:5173", "https://evil.example", "",
                                "null"};
const char* const kTokens[] = {"token-a", "token-b", "token-c", "token-d", "bad"};
const char* const kActions[] = {"registerUserInfo",
                                "changeConnectionType",
                                "serials",
                                "diagnoseSerial",
                                "connect",
                                "disconnect",
                                "home",
                                "unlock",
                                "jog",
                                "jogToPosition",
                                "jogXYZ",
                                "jogCancel",
                                "realtimeCommand",
                                "feedOverride",
                                "spindleOverride",
                                "setZero",
                                "mdi",
                                "laser",
                                "unLaser",
                                "zProbe",
                                "machineConfigRead",
                                "machineConfigWrite",
                                "machineControlResult",
                                "softReset",
                                "hold",
                                "recover",
                                "resetXY",
                                "resetZ",
                                "spindle",
                                "unSpindle",
                                "manualCommand",
                                "carve",
                                "frame",
                                "pause",
                                "resume",
                                "cancel",
                                "checkCheckpoint",
                                "recoverCheckpoint",
                                "saveCheckpoint",
                                "clearCheckpoint",
                                "restoreCheckpointCoordinates",
                                "checkDriverVersion",
                                "cancelGeneration",
                                "mergeGcodeBatch",
                                "getMergedGcode",
                                "unknownAction"};
// Request members an action may carry; the input picks which.
const std::pair<const char*, json> kMembers[] = {{"userId", "u1"},
                                                 {"userId", "u2"},
                                                 {"userId", 42},
                                                 {"fileType", "gcode"},
                                                 {"fileType", "roughing"},
                                                 {"fileType", "finishing"},
                                                 {"fileType", "batch"},
                                                 {"batchId", "b1"},
                                                 {"batchId", "b2"},
                                                 {"port", "/dev/ttyFAKE0"},
                                                 {"baudRate", 115200},
                                                 {"connectionType", 1},
                                                 {"connectionType", 3},
                                                 {"command", "G0 X1"},
                                                 {"command", "$H"},
                                                 {"x", 1.5},
                                                 {"distance", 10},
                                                 {"feedRate", 500},
                                                 {"axis", "X"},
                                                 {"clientRef", "ref"},
                                                 {"resumeLine", 2},
                                                 {"mode", "KEEP_ORIGINAL_COORDS"},
                                                 {"value", 100},
                                                 {"userToken", "token-a"}};
const char* const kPrograms[] = {"G0 X0 Y0\nG1 X10 Y5 F500\n",
                                 "; Bounds: 0 0 40 20\nG21\nG90\nG1 X10 Y10 F600\n",
                                 "G1 X1\r\n\r\nG1 X2 ; note\n", "M3 S1000\nG1 Z-1 F100\nM5\n"};

std::string toolpath_frame(int kind, const std::string& metadata, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>((metadata.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(metadata.size() & 0xFF));
  return out + metadata + payload;
}

class Run {
 public:
  Run()
      : gateway(outbound.bundle(), machine_controller(), account_service(), callbacks(), "1.0.0",
                task_folder(), &toolpath),
        impl(gateway.impl()) {}
  ~Run() {
    gateway.shutdown(now);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(task_folder(), ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }

  void step(Reader& in) {
    const std::uint8_t op = in.byte();
    switch (op % 14) {
      case 0: {  // a new client opens
        const std::uint64_t client = ++last_client;
        event(opened(client, kOrigins[in.byte() % std::size(kOrigins)]));
        break;
      }
      case 1:  // the authentication message
        text(pick(in), json{{"type", "auth"}, {"token", kTokens[in.byte() % std::size(kTokens)]}}.dump());
        break;
      case 2:  // registration
        text(pick(in),
             json{{"action", "registerUserInfo"}, {"userId", "u" + std::to_string(in.byte() % 8)}}.dump());
        break;
      case 3: {  // a request of an action with chosen members, flat or under "data"
        const std::uint64_t client = pick(in);
        json request{{"action", kActions[in.byte() % std::size(kActions)]}};
        json members = json::object();
        for (std::uint8_t count = in.byte() % 4; count > 0; --count) {
          const auto& [name, value] = kMembers[in.byte() % std::size(kMembers)];
          members[name] = value;
        }
        if (in.byte() % 2 != 0) {
          request["data"] = std::move(members);
        } else {
          request.update(members);
        }
        text(client, request.dump());
        break;
      }
      case 4: {  // raw text
        const std::uint64_t client = pick(in);
        text(client, in.bytes(in.byte()));
        break;
      }
      case 5: {  // raw binary
        const std::uint64_t client = pick(in);
        binary(client, in.bytes(in.byte()));
        break;
      }
      case 6: {  // a task-file upload
        const std::uint64_t client = pick(in);
        const char kinds[] = {1, 7, 8};
        binary(client, std::string(1, kinds[in.byte() % 3]) + kPrograms[in.byte() % std::size(kPrograms)]);
        break;
      }
      case 7: {  // a toolpath input chunk, or a single frame
        const std::uint64_t client = pick(in);
        const std::string file_id = "f" + std::to_string(in.byte() % 3);
        const std::uint8_t shape = in.byte();
        const std::uint64_t total = 1 + shape % 3;
        const std::uint64_t index = (shape / 3) % total;
        json metadata{{"fileId", file_id}, {"toolConfig", {{"fileId", file_id}, {"feedRate", 800}}}};
        const int kind = (shape & 0x80) != 0 ? 0 : 2;
        if (kind == 2) {
          metadata["chunkIndex"] = index;
          metadata["totalChunks"] = total;
        }
        binary(client, toolpath_frame(kind, metadata.dump(), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
        break;
      }
      case 8: {  // a batch file
        const std::uint64_t client = pick(in);
        const json metadata{{"batchId", "b" + std::to_string(in.byte() % 2)},
                            {"fileId", "file" + std::to_string(in.byte() % 3)}};
        binary(client,
               std::string(1, 6) + toolpath_frame(0, metadata.dump(), kPrograms[in.byte() % 4]).substr(1));
        break;
      }
      case 9:  // the client closes
        event(closed(pick(in)));
        break;
      case 10: {  // deliveries to a client start or stop failing; its backlog
        const std::uint64_t client = pick(in);
        const std::uint8_t how = in.byte();
        if ((how & 1) != 0) {
          outbound.failing.insert(client);
        } else {
          outbound.failing.erase(client);
        }
        outbound.backlog[client] = how >> 1;
        break;
      }
      case 11: {  // the toolpath service answers the latest request
        if (toolpath.submitted.empty()) break;
        driver::ToolpathEvent answer;
        answer.request_id = toolpath.submitted.back();
        const std::uint8_t how = in.byte();
        answer.kind = how % 3;
        answer.progress = answer.kind == driver::kToolpathSucceeded ? 100 : how % 100;
        answer.message = "stage";
        if (answer.kind == driver::kToolpathSucceeded) {
          answer.outputs.push_back({1, "roughing", kPrograms[1], ""});
          if ((how & 0x10) != 0) answer.outputs.push_back({2, "finishing", kPrograms[1], ""});
        }
        toolpath.events.push_back(std::move(answer));
        toolpath.accept = (how & 0x20) == 0;
        tick();
        break;
      }
      case 12:  // the machine link comes or goes
        link_open = !link_open;
        tick();
        break;
      default:  // time passes: up to 25.5 s
        now += std::chrono::milliseconds(100) * in.byte();
        tick();
        break;
    }
    settle_authentication();
    settle_file_work();
    check();
  }

  // Every task file in the folder is one the gateway keeps.
  void check_folder() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(task_folder(), ignored)) {
      if (!entry.is_regular_file(ignored)) continue;
      const std::string name = entry.path().filename().string();
      if (name.rfind("gcode-", 0) != 0 && name.rfind("batch-gcode-merged-", 0) != 0) continue;
      if (!impl.task_files.count(entry.path())) violated("a task file the gateway no longer keeps");
    }
  }

 private:
  static driver::WebSocketEvent opened(std::uint64_t client, std::string origin) {
    driver::WebSocketEvent e;
    e.kind = driver::WebSocketEvent::Kind::opened;
    e.client_id = client;
    e.origin = std::move(origin);
    return e;
  }
  static driver::WebSocketEvent closed(std::uint64_t client) {
    driver::WebSocketEvent e;
    e.kind = driver::WebSocketEvent::Kind::closed;
    e.client_id = client;
    return e;
  }
  driver::GatewayCallbacks callbacks() {
    driver::GatewayCallbacks c;
    c.list_ports = [] { return std::vector<std::string>{"/dev/ttyFAKE0"}; };
    c.connect = [this](const std::string& port, std::uint32_t) {
      if (port != "/dev/ttyFAKE0") throw std::runtime_error("Could not open the serial port");
      link_open = true;
    };
    c.disconnect = [this] { link_open = false; };
    c.connected = [this] { return link_open; };
    return c;
  }
  // One of the clients opened so far (or one never opened when none was).
  std::uint64_t pick(Reader& in) { return last_client == 0 ? 1 : 1 + in.byte() % last_client; }
  void event(const driver::WebSocketEvent& e) { gateway.handle(e, now); }
  void text(std::uint64_t client, std::string payload) {
    driver::WebSocketEvent e;
    e.kind = driver::WebSocketEvent::Kind::text;
    e.client_id = client;
    e.payload = std::move(payload);
    event(e);
  }
  void binary(std::uint64_t client, std::string payload) {
    driver::WebSocketEvent e;
    e.kind = driver::WebSocketEvent::Kind::binary;
    e.client_id = client;
    e.payload = std::move(payload);
    event(e);
  }
  void tick() { gateway.tick(now); }

  // Ticks without moving the clock until no token check is out, so the
  // run does not depend on the account worker's timing.
  void settle_authentication() {
    for (int round = 0; round < 20000; ++round) {
      bool pending = false;
      for (const auto& [client, session] : impl.sessions) pending = pending || session.auth_pending;
      if (!pending) return;
      tick();
      std::this_thread::yield();
    }
    violated("a token check never finished");
  }

  // Ticks without moving the clock until the file worker has run every job
  // and the gateway has taken each result: a task file written there but
  // not yet taken is in the folder and in no record.
  void settle_file_work() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!impl.batch_at_rest()) {
      if (std::chrono::steady_clock::now() > give_up) violated("file work never finished");
      tick();
      std::this_thread::yield();
    }
  }

  void check() {
    if (impl.sessions.size() > Impl::kMaxSessions) violated("sessions");
    for (const auto& [client, session] : impl.sessions) {
      if (session.queued.size() > Impl::kMaxQueuedFrames) violated("queued frames");
      std::uint64_t bytes = 0;
      for (const auto& e : session.queued) bytes += e.payload.size();
      if (bytes != session.queued_bytes || bytes > Impl::kMaxQueuedBytes) violated("queued bytes");
      if (!session.user_id.empty() && !impl.credentials.count(session.user_id)) {
        violated("a registered session without its registration");
      }
    }
    if (impl.credentials.size() > Impl::kMaxCredentials) violated("registrations");
    std::map<std::string, std::size_t> per_token;
    for (const auto& [user, credential] : impl.credentials) {
      if (++per_token[credential.token_digest] > Impl::kMaxCredentialsPerToken) {
        violated("registrations of one token");
      }
    }
    std::set<std::string> scopes;
    std::size_t busy = 0;
    for (const auto& [scope, files] : impl.files) scopes.insert(scope);
    for (const auto& [scope, generation] : impl.generations) {
      scopes.insert(scope);
      busy += generation.running ? 1 : 0;
    }
    for (const auto& [scope, assembly] : impl.assemblies) {
      scopes.insert(scope);
      const auto generation = impl.generations.find(scope);
      busy += generation != impl.generations.end() && generation->second.running ? 0 : 1;
    }
    for (const auto& [scope, batch] : impl.batch_current) scopes.insert(scope);
    if (scopes.size() > 64) violated("toolpath scopes");
    if (busy > 4) violated("toolpath slots");
    if (impl.toolpath_input_bytes() > driver::kToolpathInputQuota) violated("toolpath input bytes");
    std::uint64_t batch_bytes = 0;
    for (const auto& [scope, projects] : impl.batch_projects) {
      if (projects.size() > Impl::kMaxBatchProjects) violated("batch projects");
      for (const auto& [id, project] : projects) {
        if (project->files.size() > Impl::kMaxBatchFiles) violated("batch files");
        for (const auto& file : project->files) batch_bytes += file.text.size();
      }
    }
    if (batch_bytes != impl.batch_bytes || batch_bytes > Impl::kMaxBatchBytes) violated("batch bytes");
    std::uint64_t task_bytes = 0;
    for (const auto& [path, stored] : impl.task_files) task_bytes += stored.size;
    if (task_bytes != impl.task_file_bytes || task_bytes > Impl::kMaxTaskFileBytes)
      violated("task file bytes");
    for (const auto& [scope, files] : impl.files) {
      for (const auto& [type, file] : files) {
        if (file.source != "checkpoint" && !impl.task_files.count(file.path)) {
          violated("a task file record the gateway does not keep");
        }
      }
    }
  }

  TimePoint now{std::chrono::hours(1)};
  std::uint64_t last_client = 0;
  bool link_open = false;
  Outbound outbound;
  ScriptedToolpath toolpath;
  driver::DriverWebSocketGateway gateway;
  Impl& impl;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Run run;
  for (int steps = 0; steps < 64 && !in.done(); ++steps) run.step(in);
  run.check_folder();
  return 0;
}
