// A DriverWebSocketGateway on recorders: every frame and close it hands to
// the outbound bundle is kept per client, every log line is kept, time comes
// from a manual clock, and WebSocket events are made by hand. The machine
// controller is the real one (its serial I/O thread runs, not connected);
// connect_fake_machine opens a fake GRBL device on a pseudo-terminal through
// the gateway's connect callable. Token checks run on the account service's
// worker with a validator the test chooses (every token but "bad-token" is
// accepted); `authenticate` waits for the answer by ticking.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/driver_websocket_gateway.h"
#include "gateway/gateway_impl.h"
#include "machine/machine_controller.h"
#include "service/remote_auth_service.h"
#include "service/websocket_server.h"
#include "support/fake_grbl.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "toolpath/toolpath_service.h"

namespace plintera::testing {

// What the gateway handed to the outbound bundle, in order.
struct OutboundRecord {
  enum class Kind { text, binary, close };
  Kind kind = Kind::text;
  std::uint64_t client = 0;
  std::string payload;  // the frame, or the close reason
  std::uint16_t code = 0;
  // The text a shared binary frame references after its head, as handed
  // over (not copied); null for every other record.
  std::shared_ptr<const std::string> shared;
};

class RecordingOutbound {
 public:
  std::vector<OutboundRecord> records;
  // Clients whose text (or binary) deliveries throw, as a full send queue does.
  std::set<std::uint64_t> failing_text;
  std::set<std::uint64_t> failing_binary;
  bool failing_close = false;
  // Frames each client still has queued, as the server would report them.
  std::map<std::uint64_t, std::size_t> backlog;
  // Clients the gateway told the transport are authenticated, in order.
  std::vector<std::uint64_t> admitted;
  // Clients the gateway told the transport it checks the token of, in order.
  std::vector<std::uint64_t> checking;
  // What the gateway last told the transport of each client: whether it is
  // a page of the machine's owner.
  std::map<std::uint64_t, bool> owners;

  driver::GatewayOutbound bundle(bool with_binary = true) {
    driver::GatewayOutbound out;
    out.send_text = [this](std::uint64_t client, std::string_view text) {
      if (failing_text.count(client)) throw std::runtime_error("WebSocket send queue limit exceeded");
      records.push_back({OutboundRecord::Kind::text, client, std::string(text), 0, nullptr});
    };
    out.close = [this](std::uint64_t client, std::uint16_t code, std::string_view reason) {
      records.push_back({OutboundRecord::Kind::close, client, std::string(reason), code, nullptr});
      if (failing_close) throw std::invalid_argument("WebSocket client is not open");
    };
    out.backlog = [this](std::uint64_t client) {
      const auto found = backlog.find(client);
      return found == backlog.end() ? std::size_t{0} : found->second;
    };
    out.admit = [this](std::uint64_t client) { admitted.push_back(client); };
    out.authenticating = [this](std::uint64_t client) { checking.push_back(client); };
    out.machine_owner = [this](std::uint64_t client, bool owner) { owners[client] = owner; };
    if (with_binary) {
      out.send_binary = [this](std::uint64_t client, std::string_view bytes) {
        if (failing_binary.count(client)) throw std::runtime_error("WebSocket send queue limit exceeded");
        records.push_back({OutboundRecord::Kind::binary, client, std::string(bytes), 0, nullptr});
      };
      out.send_shared_binary = [this](std::uint64_t client, std::string_view head,
                                      std::shared_ptr<const std::string> body) {
        if (failing_binary.count(client)) throw std::runtime_error("WebSocket send queue limit exceeded");
        records.push_back({OutboundRecord::Kind::binary, client, std::string(head) + *body, 0, body});
      };
    }
    return out;
  }

  std::vector<std::string> texts(std::uint64_t client) const {
    std::vector<std::string> out;
    for (const auto& r : records)
      if (r.client == client && r.kind == OutboundRecord::Kind::text) out.push_back(r.payload);
    return out;
  }
  // The JSON text frames of a client, parsed ("ping"/"pong" left out).
  std::vector<nlohmann::json> messages(std::uint64_t client) const {
    std::vector<nlohmann::json> out;
    for (const auto& text : texts(client)) {
      auto value = nlohmann::json::parse(text, nullptr, false);
      if (!value.is_discarded()) out.push_back(std::move(value));
    }
    return out;
  }
  std::vector<nlohmann::json> of_type(std::uint64_t client, const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (auto& m : messages(client))
      if (m.is_object() && m.value("type", "") == type) out.push_back(m);
    return out;
  }
  std::optional<OutboundRecord> close_of(std::uint64_t client) const {
    for (const auto& r : records)
      if (r.client == client && r.kind == OutboundRecord::Kind::close) return r;
    return std::nullopt;
  }
  std::size_t count(std::uint64_t client) const {
    std::size_t n = 0;
    for (const auto& r : records) n += r.client == client ? 1 : 0;
    return n;
  }
  void clear() { records.clear(); }
};

// A toolpath service whose submit, poll and cancel are scripted: requests
// are accepted while `accept` holds and recorded, `events` are handed out by
// the next poll, cancels are recorded. Its HTTP transport is never used.
class RecordingToolpath final : public driver::ToolpathService {
 public:
  RecordingToolpath()
      : driver::ToolpathService(
            [](driver::ToolpathHttpRequest, const std::function<bool()>&) -> driver::ToolpathHttpResponse {
              throw std::runtime_error("unused transport");
            },
            false) {}
  bool submit(driver::ToolpathRequest& request) override {
    if (!accept) return false;
    submitted.push_back(request.id);
    requests.push_back(std::move(request));
    request = {};
    return true;
  }
  std::vector<driver::ToolpathEvent> poll() override { return std::exchange(events, {}); }
  void cancel(unsigned long long id) override { cancelled.push_back(id); }

  bool accept = true;
  std::vector<std::uint64_t> submitted;
  std::vector<driver::ToolpathRequest> requests;  // the accepted requests, moved in as the service does
  std::vector<std::uint64_t> cancelled;
  std::vector<driver::ToolpathEvent> events;
};

// Synthetic events of the WebSocket server.
// A page of the local user the driver runs as unless `driver_user` is false.
inline driver::WebSocketEvent opened_event(std::uint64_t client, std::string origin = "http://localhost:3000",
                                           bool driver_user = true) {
  driver::WebSocketEvent e;
  e.kind = driver::WebSocketEvent::Kind::opened;
  e.client_id = client;
  e.origin = std::move(origin);
  e.driver_user = driver_user;
  return e;
}
inline driver::WebSocketEvent text_event(std::uint64_t client, std::string payload) {
  driver::WebSocketEvent e;
  e.kind = driver::WebSocketEvent::Kind::text;
  e.client_id = client;
  e.payload = std::move(payload);
  return e;
}
inline driver::WebSocketEvent binary_event(std::uint64_t client, std::string payload,
                                           std::uint64_t receive_ms = 0) {
  driver::WebSocketEvent e;
  e.kind = driver::WebSocketEvent::Kind::binary;
  e.client_id = client;
  e.payload = std::move(payload);
  e.receive_ms = receive_ms;
  return e;
}
inline driver::WebSocketEvent closed_event(std::uint64_t client, std::string reason = "") {
  driver::WebSocketEvent e;
  e.kind = driver::WebSocketEvent::Kind::closed;
  e.client_id = client;
  e.payload = std::move(reason);
  return e;
}
inline driver::WebSocketEvent progress_event(std::uint64_t client) {
  driver::WebSocketEvent e;
  e.kind = driver::WebSocketEvent::Kind::progress;
  e.client_id = client;
  return e;
}

class GatewayFixture : public ::testing::Test {
 protected:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Impl = driver::DriverWebSocketGateway::Impl;

  GatewayFixture() : GatewayFixture(false) {}
  // `clocked_polls`: the controller's I/O thread reads the manual clock as
  // well, so that its status requests go out only as the test advances it.
  explicit GatewayFixture(bool clocked_polls)
      : machine(driver::MachineController::Options{{{}, clocked_polls ? &clock : nullptr}, &clock}) {}
  ~GatewayFixture() override { release_validation(); }

  // Token checks wait (on the account worker) until release_validation;
  // call before the gateway is built.
  void hold_validation() {
    validator = [this](const std::string& token) {
      std::unique_lock<std::mutex> lock(gate_mutex_);
      gate_.wait(lock, [this] { return gate_open_; });
      return token != "bad-token";
    };
  }
  void release_validation() {
    {
      std::lock_guard<std::mutex> lock(gate_mutex_);
      gate_open_ = true;
    }
    gate_.notify_all();
  }

  // Builds the gateway; tests may change `outbound`, `callbacks` or the
  // validator first. Called lazily by the helpers below.
  driver::DriverWebSocketGateway& gateway() {
    if (!gateway_) {
      if (!auth) auth = std::make_unique<driver::RemoteAuthService>(validator);
      gateway_ = std::make_unique<driver::DriverWebSocketGateway>(outbound.bundle(with_binary), machine,
                                                                  *auth, make_callbacks(), version,
                                                                  tasks.path() / "tasks", toolpath);
    }
    return *gateway_;
  }
  Impl& impl() { return gateway().impl(); }

  driver::GatewayCallbacks make_callbacks() {
    driver::GatewayCallbacks c;
    c.list_ports = [] { return std::vector<std::string>{"/dev/ttyUSB0"}; };
    c.connect = [this](const std::string& port, std::uint32_t baud) {
      connects.push_back(port);
      if (!machine.native()->Connect(port, static_cast<std::int32_t>(baud)))
        throw std::runtime_error("Could not open the serial port");
    };
    c.disconnect = [this] {
      ++disconnects;
      machine.native()->Disconnect();
    };
    c.connected = [this] { return machine.native()->IsConnected(); };
    c.log = [this](const std::string& line) { log_lines.push_back(line); };
    c.request_parsed = [this](std::uint64_t client, const nlohmann::json& request) {
      parsed_requests.emplace_back(client, request);
    };
    return c;
  }

  // A job of the test that holds the file worker's one thread, and the
  // queue of its key, until released.
  struct WorkerHold {
    std::promise<void> promise;
    std::shared_future<void> released = promise.get_future().share();
    // Raised once the worker runs the hold.
    std::shared_ptr<std::atomic<bool>> holding = std::make_shared<std::atomic<bool>>(false);
    bool done = false;
    void release() {
      if (!done) promise.set_value();
      done = true;
    }
    ~WorkerHold() { release(); }
  };
  bool hold_worker(WorkerHold& hold, const std::string& key = "test") {
    return impl().batch_work.submit(
        key, 1, [released = hold.released, holding = hold.holding](const std::atomic<bool>&) {
          *holding = true;
          released.wait();
          return driver::FileWorker::Finish([] {});
        });
  }
  // hold_worker, then waits until the worker runs the hold: nothing handed to
  // the worker later (a release, another job) runs before it is released.
  bool hold_worker_now(WorkerHold& hold, const std::string& key = "test") {
    if (!hold_worker(hold, key)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!*hold.holding) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  TimePoint now() const { return clock.now(); }
  void advance(std::chrono::nanoseconds by) { clock.Advance(by); }

  void handle(const driver::WebSocketEvent& event) { gateway().handle(event, now()); }
  void tick() { gateway().tick(now()); }
  void open(std::uint64_t client, std::string origin = "http://localhost:3000", bool driver_user = true) {
    handle(opened_event(client, std::move(origin), driver_user));
  }
  // A page of another local user.
  void open_other_user(std::uint64_t client) { open(client, "http://localhost:3000", false); }
  // A text or binary frame; the file work it starts (an upload, the program
  // a carve reads) is waited for and taken, as the loop's ticks would take
  // it, unless the worker was busy before (a test holding it).
  void text(std::uint64_t client, const std::string& payload) {
    const bool at_rest = impl().batch_at_rest();
    const bool parsed = impl().requests_at_rest();
    handle(text_event(client, payload));
    if (parsed) take_parsed_requests();
    if (at_rest) take_file_work();
  }
  void request(std::uint64_t client, const nlohmann::json& value) { text(client, value.dump()); }
  void binary(std::uint64_t client, const std::string& payload) {
    const bool at_rest = impl().batch_at_rest();
    handle(binary_event(client, payload));
    if (at_rest) take_file_work();
  }
  // Ticks (without moving the clock, at most 60 s of real time) until the
  // file worker has done everything queued and its finish steps ran.
  void take_file_work() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!impl().batch_at_rest() && std::chrono::steady_clock::now() < deadline) {
      tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(impl().batch_at_rest());
  }
  // Ticks (without moving the clock, at most 60 s of real time) until no
  // message waits for a large text's parse.
  void take_parsed_requests() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!impl().requests_at_rest() && std::chrono::steady_clock::now() < deadline) {
      tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(impl().requests_at_rest());
  }
  void close_from_client(std::uint64_t client) { handle(closed_event(client)); }

  // Ticks (without moving the clock) until `done` holds or 10 s of real time
  // passed; the account worker answers on its own thread.
  bool tick_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Opens `client` and signs it in with `token`, the account service naming
  // `account_user` (empty: nobody), as its worker would hand the answer over;
  // whether the session is authenticated. Its own check is never taken: the
  // test holds validation (hold_validation) or the session has left pending.
  bool sign_in_named(std::uint64_t client, const std::string& token, const std::string& account_user) {
    open(client);
    request(client, nlohmann::json{{"type", "auth"}, {"token", token}});
    impl().complete_authentication({driver::RemoteAuthResult{client, true, account_user}}, now());
    return impl().sessions.at(client).authenticated;
  }
  // Opens (when needed), sends the authentication message and waits for the
  // acceptance answer.
  bool authenticate(std::uint64_t client, const std::string& token = "token-a") {
    if (!impl().sessions.count(client)) open(client);
    request(client, nlohmann::json{{"type", "auth"}, {"token", token}});
    return tick_until([&] { return has(client, "OTHER", "20000001") || outbound.close_of(client); }) &&
           has(client, "OTHER", "20000001");
  }
  // authenticate, then registers `user`.
  void register_user(std::uint64_t client, const std::string& user, const std::string& token = "token-a") {
    ASSERT_TRUE(authenticate(client, token));
    ASSERT_NO_THROW(
        impl().register_machine_user(impl().sessions.at(client), nlohmann::json{{"userId", user}}));
  }
  bool has(std::uint64_t client, const std::string& type, const std::string& code) const {
    for (const auto& m : outbound.messages(client))
      if (m.is_object() && m.value("type", "") == type && m.value("code", "") == code) return true;
    return false;
  }

  // A fake GRBL device on a pseudo-terminal, connected through the gateway's
  // connect callable, the machine session started and its first status seen.
  void connect_fake_machine() {
    if (!fake) fake = std::make_unique<FakeGrbl>();
    ASSERT_NO_THROW(impl().callbacks.connect(fake->slave_path(), 115200));
    impl().machine_link_open = true;
    impl().connection_info = fake->slave_path();
    machine.begin_session(now());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!machine.fresh_status(now()) && std::chrono::steady_clock::now() < deadline) {
      advance(std::chrono::milliseconds(5));
      machine.tick(now());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(machine.fresh_status(now()));
  }

  // Ticks, moving the manual clock 1 ms each time, until `done` holds or
  // 60 s of real time passed. The manual clock moves no faster than real
  // time here, and a loaded machine runs each tick late: what takes seconds
  // on the manual clock (a stable rest, a time-out) takes longer in real
  // time, so the bound is generous; it only ends a test that went wrong.
  bool settle(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      advance(std::chrono::milliseconds(1));
      tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Registers `user` on `client`, connects the fake device with a "connect"
  // request and waits for the ready answer.
  void connect_owner(std::uint64_t client, const std::string& user, const std::string& token = "token-a") {
    register_user(client, user, token);
    if (!fake) fake = std::make_unique<FakeGrbl>();
    // A connect is refused while the last release still holds the port.
    ASSERT_TRUE(settle([&] { return !machine.native()->IsReleasing(); }));
    request(client, nlohmann::json{{"action", "connect"}, {"port", fake->slave_path()}});
    ASSERT_TRUE(settle([&] {
      return has(client, "DEVICE_STATUS_CHANGE", "21000005") || has(client, "DEVICE_CONNECT", "21030001");
    }));
    ASSERT_TRUE(has(client, "DEVICE_STATUS_CHANGE", "21000005"));
  }
  // connect_owner on a fake device whose moves each take `move_time`, and
  // waits for Idle.
  void connect_owner_moving(std::chrono::nanoseconds move_time, std::uint64_t client = 1,
                            const std::string& user = "alice") {
    FakeGrbl::Options options;
    options.move_time = move_time;
    fake = std::make_unique<FakeGrbl>(options);
    connect_owner(client, user);
    ASSERT_TRUE(machine_state("Idle"));
  }
  // Streams a three-line program on the connected fake device and tracks it
  // as `owner`'s job "task-1"; returns once the first line reached the device.
  void start_tracked_job(const std::string& owner = "alice") {
    const auto program = tasks.path() / "job.gc";
    std::ofstream(program) << "G1 X10 F100\nG1 X20 F100\nG1 X30 F100\n";
    ASSERT_TRUE(impl().machine_controls.load_program_file(program));
    ASSERT_TRUE(impl().machine_controls.start(now()));
    ASSERT_TRUE(fake->wait_for_line("G1 X10 F100", std::chrono::seconds(10)));
    Impl::Job job;
    job.owner = owner;
    job.task_id = "task-1";
    job.running = true;
    impl().job = job;
  }
  // Waits until the machine reports `state` (for example "Idle", "Door").
  bool machine_state(const std::string& state) {
    return settle([&] {
      const auto& status = machine.snapshot().status;
      return status && status->state.substr(0, status->state.find(':')) == state &&
             machine.native()->GetRxBufferFill() == 0;
    });
  }
  // The last JSON message a client received.
  nlohmann::json last(std::uint64_t client) const {
    const auto all = outbound.messages(client);
    return all.empty() ? nlohmann::json() : all.back();
  }
  // What reached the device's serial line besides status requests.
  struct SerialMark {
    std::size_t lines = 0;
    std::size_t realtime = 0;
  };
  SerialMark serial_mark() const {
    SerialMark mark;
    mark.lines = fake->lines().size();
    for (const auto& r : fake->realtime()) mark.realtime += r.byte == '?' ? 0 : 1;
    return mark;
  }

  ManualClock clock;
  TempFolder tasks;
  RecordingOutbound outbound;
  bool with_binary = true;
  std::string version = "1.18.26";
  std::function<bool(const std::string&)> validator = [](const std::string& token) {
    return token != "bad-token";
  };
  std::vector<std::string> log_lines;
  // Every request the gateway parsed into an object, as handed to the log.
  std::vector<std::pair<std::uint64_t, nlohmann::json>> parsed_requests;
  std::vector<std::string> connects;
  int disconnects = 0;
  driver::ToolpathService* toolpath = nullptr;
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool gate_open_ = false;
  std::unique_ptr<FakeGrbl> fake;
  driver::MachineController machine;
  std::unique_ptr<driver::RemoteAuthService> auth;
  std::unique_ptr<driver::DriverWebSocketGateway> gateway_;
};

}  // namespace plintera::testing
