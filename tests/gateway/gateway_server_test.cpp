// The gateway on a real WebSocket server, driven as the service host drives
// them (poll, handle every event, tick), with raw loopback clients: clients
// that never authenticate cannot take the receive memory an authenticated
// upload needs, and a client that asks for a large reply over and over
// without reading holds one copy of it, while a reading client gets it whole;
// connections that never authenticate cannot keep a page out of the server's
// eight connection slots.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../bench/masked_frame.h"
#include "gateway/websocket_app.h"
#include "gateway_fixture.h"
#include "gcode/fingerprint.h"
#include "service/service_log.h"
#include "support/mosquitto_broker.h"
#include "toolpath_frames.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A non-blocking loopback client that sends and reads exact bytes.
class Tab {
 public:
  Tab(std::uint16_t port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Tab() { ::close(fd_); }
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  bool connected() const { return connected_; }
  std::uint16_t local_port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    return ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0 ? ntohs(address.sin_port)
                                                                                 : 0;
  }
  std::size_t send_some(std::string_view bytes) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
  }
  // Reads what is readable now into the buffer; true at end of stream.
  bool read() {
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended_ = true;
      return ended_;
    }
  }
  bool ended() const { return ended_; }
  // Whether the reply to the upgrade request has arrived.
  bool replied() const { return upgraded_ || buffer_.find("\r\n\r\n") != std::string::npos; }
  // The next whole server frame (opcode, payload) in the buffer, after the
  // 101 reply; false when none is complete yet.
  bool next_frame(int& opcode, std::string& payload) {
    if (!upgraded_) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      buffer_.erase(0, end + 4);
      upgraded_ = true;
    }
    if (buffer_.size() < 2) return false;
    std::uint64_t length = static_cast<unsigned char>(buffer_[1]) & 0x7F;
    std::size_t header = 2;
    if (length >= 126) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (buffer_.size() < 2 + bytes) return false;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i)
        length = (length << 8) | static_cast<unsigned char>(buffer_[2 + i]);
      header += bytes;
    }
    if (buffer_.size() < header + length) return false;
    opcode = static_cast<unsigned char>(buffer_[0]) & 0x0F;
    payload = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  bool upgraded_ = false;
  std::string buffer_;
};

// The header of a masked frame declaring `length` (65,536 or more) payload
// bytes, with a zero masking key: the payload follows as it is.
std::string masked_header(std::uint8_t first_byte, std::uint64_t length) {
  std::string header{static_cast<char>(first_byte), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
  return header + std::string(4, '\0');
}

// An account service that takes one check time over every token, on a clock
// the test moves: a check started at time t answers at t + 1. It accepts
// "token-a" only.
class SlowAccountService {
 public:
  bool check(const std::string& token) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int until = now_ + 1;
    started_.emplace_back(token, now_);
    ++running_;
    changed_.wait(lock, [&] { return now_ >= until || open_; });
    --running_;
    return token == "token-a";
  }
  // One check time passes.
  void advance() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++now_;
    changed_.notify_all();
  }
  // Every check answers at once from now on (the test is ending).
  void open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int now() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  int running() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return running_;
  }
  // When the check of `token` started; -1 while it has not.
  int started(const std::string& token) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [seen, at] : started_)
      if (seen == token) return at;
    return -1;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int now_ = 0;
  int running_ = 0;
  bool open_ = false;
  std::vector<std::pair<std::string, int>> started_;
};

class GatewayOnServer : public GatewayFixture {
 protected:
  void SetUp() override {
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      const std::uint16_t candidate = free_loopback_port();
      try {
        port = server.start(candidate, candidate);
      } catch (const std::runtime_error&) {
      }
    }
    ASSERT_NE(port, 0);
    auth = std::make_unique<driver::RemoteAuthService>(validator);
    gateway_ = std::make_unique<driver::DriverWebSocketGateway>(server, machine, *auth, make_callbacks(),
                                                                version, tasks.path() / "tasks", toolpath);
  }

  // One turn of the service loop.
  void turn() {
    for (const auto& event : server.poll()) {
      if (event.kind == driver::WebSocketEvent::Kind::closed) closes[event.client_id] = event.payload;
      gateway().handle(event, now());
    }
    gateway().tick(now());
  }
  // Turns until `done` holds or 120 s of real time passed.
  bool turn_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      turn();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  // Sends all bytes, turning the loop whenever the socket is full.
  bool deliver(Tab& tab, std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!bytes.empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      bytes.remove_prefix(tab.send_some(bytes));
      turn();
    }
    return true;
  }
  static std::string upgrade_request(std::string_view origin = "http://localhost:3000") {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: " +
           std::string(origin) + "\r\n\r\n";
  }
  std::unique_ptr<Tab> open_tab(int receive_buffer = 0) {
    auto tab = connect_tab(receive_buffer);
    EXPECT_TRUE(tab->connected());
    tab->send_some(upgrade_request());
    return tab;
  }
  // A connection that has not sent its upgrade request yet.
  std::unique_ptr<Tab> connect_tab(int receive_buffer = 0) {
    auto tab = std::make_unique<Tab>(port, receive_buffer);
    EXPECT_TRUE(tab->connected());
    return tab;
  }
  // The same from another local user (other_user_ports).
  std::unique_ptr<Tab> connect_other_user_tab() {
    auto tab = connect_tab();
    other_user_ports.insert(tab->local_port());
    return tab;
  }
  // Opens a tab (of another local user's, when `other_user`) and waits for
  // the driver's greeting; false when the connection ended first.
  bool greeted(std::unique_ptr<Tab>& tab, bool other_user = false) {
    if (other_user) {
      tab = connect_other_user_tab();
      tab->send_some(upgrade_request());
    } else {
      tab = open_tab();
    }
    return receive(
        *tab, [](int opcode, const std::string& p) { return answer(opcode, p, "APP_VERSION", "20000002"); });
  }
  // Reads frames until one satisfies `match`; false when the connection
  // ended first or 120 s of real time passed.
  bool receive(Tab& tab, const std::function<bool(int, const std::string&)>& match) {
    bool matched = false;
    turn_until([&] {
      tab.read();
      int opcode = 0;
      std::string payload;
      while (!matched && tab.next_frame(opcode, payload)) matched = match(opcode, payload);
      return matched || tab.ended();
    });
    return matched;
  }
  static bool answer(int opcode, const std::string& payload, const std::string& type,
                     const std::string& code) {
    if (opcode != 1) return false;
    const json message = json::parse(payload, nullptr, false);
    return message.is_object() && message.value("type", "") == type && message.value("code", "") == code;
  }
  // Opens a tab and authenticates it with the token, reading the answers.
  std::unique_ptr<Tab> authenticated_tab(int receive_buffer = 0, const std::string& token = "token-a") {
    auto tab = open_tab(receive_buffer);
    EXPECT_TRUE(receive(
        *tab, [](int opcode, const std::string& p) { return answer(opcode, p, "APP_VERSION", "20000002"); }));
    EXPECT_TRUE(deliver(*tab, bench::masked_frame(0x81, json{{"type", "auth"}, {"token", token}}.dump())));
    EXPECT_TRUE(receive(
        *tab, [](int opcode, const std::string& p) { return answer(opcode, p, "OTHER", "20000001"); }));
    return tab;
  }

  // Rebuilds the account service and the gateway over the current validator.
  void rebuild_gateway() {
    gateway_.reset();
    auth = std::make_unique<driver::RemoteAuthService>(validator);
    gateway_ = std::make_unique<driver::DriverWebSocketGateway>(server, machine, *auth, make_callbacks(),
                                                                version, tasks.path() / "tasks", toolpath);
  }
  // Whether the driver closed the tab with 1008 "Authentication required".
  bool pushed_out(Tab& tab) {
    bool closed = false;
    turn_until([&] {
      tab.read();
      int opcode = 0;
      std::string payload;
      while (!closed && tab.next_frame(opcode, payload)) {
        closed = opcode == 8 && payload == std::string("\x03\xF0") + "Authentication required";
      }
      return closed || tab.ended();
    });
    return closed;
  }

  // Local loops that each open a connection with the page's Origin and a
  // token of their own making ("bad-1", "bad-2", ...), and open another as
  // soon as the driver closes theirs or it ends.
  struct BadTokenLoops {
    std::vector<std::unique_ptr<Tab>> tabs;
    int tokens = 0;           // tokens sent so far
    bool other_user = false;  // the loops run as another local user
  };
  void step_loops(BadTokenLoops& loops) {
    for (auto& tab : loops.tabs) {
      if (tab) {
        tab->read();
        bool done = tab->ended();
        int opcode = 0;
        std::string payload;
        while (!done && tab->next_frame(opcode, payload)) done = opcode == 8;
        if (!done) continue;
      }
      tab = loops.other_user ? connect_other_user_tab() : connect_tab();
      tab->send_some(upgrade_request() +
                     bench::masked_frame(
                         0x81, R"({"type":"auth","token":"bad-)" + std::to_string(++loops.tokens) + R"("})"));
    }
  }
  // A page that sends its token ("token-a") as soon as it is greeted.
  struct SigningInPage {
    std::unique_ptr<Tab> tab;
    bool greeted = false;
    int admitted_at = -1;  // `at()` when its acceptance arrived
  };
  void step_page(SigningInPage& page, const std::function<int()>& at) {
    page.tab->read();
    int opcode = 0;
    std::string payload;
    while (page.admitted_at < 0 && page.tab->next_frame(opcode, payload)) {
      if (answer(opcode, payload, "APP_VERSION", "20000002")) {
        page.greeted = true;
        page.tab->send_some(bench::masked_frame(0x81, R"({"type":"auth","token":"token-a"})"));
      }
      if (answer(opcode, payload, "OTHER", "20000001")) page.admitted_at = at();
    }
  }

  // Opens the page and runs 50 turns of the loop, stepping the loops and the
  // page after each: a page that has a place is greeted meanwhile.
  void open_page_beside(SigningInPage& page, BadTokenLoops& loops, SlowAccountService& service) {
    page.tab = connect_tab();
    page.tab->send_some(upgrade_request());
    for (int i = 0; i < 50; ++i) {
      turn();
      step_loops(loops);
      step_page(page, [&] { return service.now(); });
    }
  }
  // Turns the loop, stepping the loops and the page, until the page's check
  // starts, which it must at check time `started`, and then, one check time
  // later, until it is signed in.
  void expect_signed_in_after_its_check(SigningInPage& page, BadTokenLoops& loops,
                                        SlowAccountService& service, int started) {
    const auto step = [&] {
      step_loops(loops);
      step_page(page, [&] { return service.now(); });
    };
    ASSERT_TRUE(turn_until([&] {
      step();
      return service.started("token-a") >= 0 || page.tab->ended();
    }));
    EXPECT_TRUE(page.greeted);
    EXPECT_EQ(service.started("token-a"), started);
    service.advance();
    ASSERT_TRUE(turn_until([&] {
      step();
      return page.admitted_at >= 0 || page.tab->ended();
    }));
    EXPECT_EQ(page.admitted_at, started + 1);
  }

  // Client ports whose connections the server takes for another local
  // user's; every other connection is the test's own user's, as the kernel
  // tells.
  std::set<std::uint16_t> other_user_ports;
  driver::WebSocketServer server{clock, [this](const platform::TcpConnection& connection) {
                                   return other_user_ports.count(connection.peer_port()) == 0 &&
                                          platform::peer_is_this_user(connection);
                                 }};
  std::uint16_t port = 0;
  std::map<std::uint64_t, std::string> closes;
};

TEST_F(GatewayOnServer, UnauthenticatedClientsCannotHoldTheBudgetAgainstAnAuthenticatedUpload) {
  RecordingToolpath service;
  toolpath = &service;
  gateway_ = std::make_unique<driver::DriverWebSocketGateway>(server, machine, *auth, make_callbacks(),
                                                              version, tasks.path() / "tasks", toolpath);
  // Two clients that never authenticate declare 100 MiB frames and trickle.
  std::vector<std::unique_ptr<Tab>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(open_tab());
    ASSERT_TRUE(receive(*holders.back(), [](int opcode, const std::string& p) {
      return answer(opcode, p, "APP_VERSION", "20000002");
    }));
    ASSERT_TRUE(deliver(*holders.back(), masked_header(0x82, 104'857'600) + "solid"));
  }
  // An authenticated user uploads a 60 MiB toolpath input meanwhile.
  auto uploader = authenticated_tab();
  const json metadata = {{"fileId", "part"},
                         {"chunkIndex", 0},
                         {"totalChunks", 1},
                         {"toolConfig", {{"fileId", "part"}, {"feedRate", 800}}}};
  std::string mesh = "solid part\n" + std::string(60 * 1024 * 1024, ' ') + "endsolid part\n";
  ASSERT_TRUE(deliver(*uploader, bench::masked_frame(0x82, toolpath_frame(4, metadata.dump(), mesh))));
  ASSERT_TRUE(turn_until([&] { return !service.requests.empty() || closes.count(3); }));
  ASSERT_EQ(service.requests.size(), 1u);
  EXPECT_EQ(service.requests[0].input.size(), mesh.size());
  EXPECT_FALSE(closes.count(3)) << closes[3];
  // The two holders were refused at their headers.
  for (std::uint64_t id : {1u, 2u}) {
    ASSERT_TRUE(turn_until([&] { return closes.count(id) > 0; }));
    EXPECT_EQ(closes[id], "WebSocket close 1009: Message exceeds 1 MiB limit before authentication");
  }
}

TEST_F(GatewayOnServer, ALargeReplyAskedForAgainAndAgainIsQueuedOnce) {
  // Serve mode's own bundle, counting the binary frames handed to the server
  // and those of them handed over as a copy.
  std::filesystem::create_directories(tasks.path() / "log");
  driver::ServiceLog log(tasks.path() / "log");
  const bool machine_trace = false;
  driver::GatewayOutbound counting = driver::host_outbound(log, server, machine_trace);
  ASSERT_TRUE(counting.send_shared_binary);
  std::size_t binary_frames = 0;
  std::size_t copied_frames = 0;
  counting.send_binary = [this, &binary_frames, &copied_frames](std::uint64_t client,
                                                                std::string_view bytes) {
    ++binary_frames;
    ++copied_frames;
    server.send_binary(client, bytes);
  };
  counting.send_shared_binary = [&binary_frames, shared = counting.send_shared_binary](
                                    std::uint64_t client, std::string_view head,
                                    std::shared_ptr<const std::string> body) {
    ++binary_frames;
    shared(client, head, std::move(body));
  };
  gateway_ = std::make_unique<driver::DriverWebSocketGateway>(counting, machine, *auth, make_callbacks(),
                                                              version, tasks.path() / "tasks", toolpath);
  auto stalled = authenticated_tab(4096);
  // A merged batch of about 2 MiB.
  std::string gcode = "G21\nG90\n";
  while (gcode.size() < (2u << 20)) gcode += "G1 X1 Y1 F600\n";
  const std::string metadata = R"({"batchId":"b","fileId":"a","fileName":"a.gcode"})";
  std::string upload(1, '\x06');
  upload += static_cast<char>(metadata.size() >> 8);
  upload += static_cast<char>(metadata.size() & 0xFF);
  upload += metadata + gcode;
  ASSERT_TRUE(deliver(*stalled, bench::masked_frame(0x82, upload)));
  ASSERT_TRUE(receive(*stalled, [](int opcode, const std::string& p) {
    return answer(opcode, p, "GCODE_BATCH_FILE_SAVED", "23500002");
  }));
  ASSERT_TRUE(deliver(*stalled, bench::masked_frame(0x81, R"({"action":"mergeGcodeBatch","batchId":"b"})")));
  ASSERT_TRUE(receive(*stalled, [](int opcode, const std::string& p) {
    return answer(opcode, p, "GCODE_BATCH_MERGED", "23500003");
  }));
  const std::uint64_t stalled_id = 1;

  // 250 requests of 60 bytes, none of whose answers is read.
  std::string requests;
  for (int i = 0; i < 250; ++i)
    requests += bench::masked_frame(0x81, R"({"action":"getMergedGcode","batchId":"b"})");
  ASSERT_TRUE(deliver(*stalled, requests));
  ASSERT_TRUE(turn_until([&] { return binary_frames == 250; }));
  // Besides what the kernel's buffers took, one frame waits, and it
  // references the stored text instead of holding a copy of it.
  EXPECT_LE(server.queued_frames(stalled_id), 2u);
  EXPECT_EQ(copied_frames, 0u);
  EXPECT_GT(impl().files.at(impl().sessions.at(stalled_id).scope).at("batch").body.use_count(), 1);

  // A tab of the same token that reads gets the merged frame whole.
  auto reader = authenticated_tab();
  ASSERT_TRUE(deliver(*reader, bench::masked_frame(0x81, R"({"action":"getMergedGcode","batchId":"b"})")));
  std::string merged;
  ASSERT_TRUE(receive(*reader, [&](int opcode, const std::string& p) {
    if (opcode != 2) return false;
    merged = p;
    return true;
  }));
  const std::string& stored = impl().files.at(impl().sessions.at(stalled_id).scope).at("batch").text();
  EXPECT_EQ(merged, std::string("\x01") + "b" + '\x01' + stored);

  // The client that does not read is dropped once its queue stalls: 15 s
  // after a write its full socket buffer refused, with nothing taken since.
  // The kernel may still take a few bytes after a refusal, and the stall then
  // counts anew, so the clock moves on from a refusal until it is dropped.
  bool dropped = false;
  for (int round = 0; round < 5 && !dropped; ++round) {
    // Both tabs speak, so neither is taken for a silent one.
    ASSERT_TRUE(deliver(*stalled, bench::masked_frame(0x81, "ping")));
    ASSERT_TRUE(deliver(*reader, bench::masked_frame(0x81, "ping")));
    ASSERT_TRUE(turn_until([&] { return server.send_blocked(stalled_id) || closes.count(stalled_id) > 0; }));
    advance(15s);
    for (int i = 0; i < 50 && !closes.count(stalled_id); ++i) turn();
    dropped = closes.count(stalled_id) > 0;
  }
  ASSERT_TRUE(dropped);
  EXPECT_EQ(closes[stalled_id], "WebSocket send stalled");
  EXPECT_FALSE(closes.count(2));
  gateway_.reset();  // before the log its bundle writes to
}

TEST_F(GatewayOnServer, SilentReopenersCannotKeepAPageOut) {
  // Eight connections that never authenticate, each opened again as soon as
  // the driver ends it, hold every slot.
  std::vector<std::unique_ptr<Tab>> silent(8);
  for (auto& tab : silent) ASSERT_TRUE(greeted(tab));
  // Each keeps its slot for the grace a page needs to hand over its token.
  advance(2s);
  const auto reopen_ended = [&] {
    for (auto& tab : silent) {
      tab->read();
      if (tab->ended()) {
        tab = open_tab();
        turn();
      }
    }
  };
  // A page that authenticates at once gets in on its first or second try.
  std::unique_ptr<Tab> page;
  bool admitted = false;
  for (int attempt = 1; attempt <= 2 && !admitted; ++attempt) {
    SCOPED_TRACE(attempt);
    if (greeted(page)) {
      ASSERT_TRUE(deliver(*page, bench::masked_frame(0x81, R"({"type":"auth","token":"token-a"})")));
      admitted = receive(
          *page, [](int opcode, const std::string& p) { return answer(opcode, p, "OTHER", "20000001"); });
    }
    reopen_ended();
  }
  ASSERT_TRUE(admitted);
  // The re-openers keep coming; each pushes out another of them, never the
  // page, which is still answered.
  for (int round = 0; round < 8; ++round) reopen_ended();
  ASSERT_TRUE(deliver(*page, bench::masked_frame(0x81, R"({"action":"checkDriverVersion"})")));
  EXPECT_TRUE(receive(*page, [](int opcode, const std::string& p) {
    if (opcode != 1) return false;
    const json message = json::parse(p, nullptr, false);
    return message.is_object() && message.value("status", "") == "success" &&
           message.value("type", "") != "DEVICE_STATUS_CHANGE";
  }));
  EXPECT_FALSE(page->ended());
}

TEST_F(GatewayOnServer, ANewConnectionPushesOutTheOldestThatHasNotAuthenticated) {
  hold_validation();
  rebuild_gateway();
  // The waiting room is full: the oldest connection sent its token, which
  // is still being checked; the newer ones are open and silent. The clock
  // stands still: nobody's grace runs down.
  std::vector<std::unique_ptr<Tab>> tabs(driver::kWebSocketWaitingRoom);
  for (auto& tab : tabs) ASSERT_TRUE(greeted(tab));
  ASSERT_TRUE(deliver(*tabs[0], bench::masked_frame(0x81, R"({"type":"auth","token":"token-a"})")));
  turn();

  // A new connection pushes out the oldest silent one (not the one being
  // checked), the next the one after it.
  std::unique_ptr<Tab> next;
  ASSERT_TRUE(greeted(next));
  EXPECT_TRUE(pushed_out(*tabs[1]));
  std::unique_ptr<Tab> after;
  ASSERT_TRUE(greeted(after));
  EXPECT_TRUE(pushed_out(*tabs[2]));
  EXPECT_EQ(closes[2], "WebSocket connection displaced before authentication");

  // The connection being checked was kept and gets in.
  release_validation();
  EXPECT_TRUE(receive(
      *tabs[0], [](int opcode, const std::string& p) { return answer(opcode, p, "OTHER", "20000001"); }));
}

// With every session slot signed in, a new page is still taken and greeted,
// and refused with "Session capacity reached" once its token is checked:
// also the owner's third tab, since the owner holds two slots, and no other
// user's page is closed to make room for it.
TEST_F(GatewayOnServer, WithEverySlotSignedInANewPageIsRefusedOnceChecked) {
  auto owner = authenticated_tab(0, "token-a");
  impl().register_machine_user(impl().sessions.at(1), json{{"userId", "alice"}});
  impl().owner = "alice";
  // Another user's pages hold all but the owner's two slots; the owner's
  // second tab takes the last one.
  std::vector<std::unique_ptr<Tab>> tabs;
  for (std::size_t i = 0; i < driver::kWebSocketMaxClients - Impl::kOwnerSlots; ++i)
    tabs.push_back(authenticated_tab(0, "token-b"));
  tabs.push_back(authenticated_tab(0, "token-a"));
  for (const char* token : {"token-a", "token-c"}) {
    SCOPED_TRACE(token);
    std::unique_ptr<Tab> late;
    ASSERT_TRUE(greeted(late));
    ASSERT_TRUE(deliver(*late, bench::masked_frame(0x81, json{{"type", "auth"}, {"token", token}}.dump())));
    bool refused = false;
    turn_until([&] {
      late->read();
      int opcode = 0;
      std::string payload;
      while (!refused && late->next_frame(opcode, payload)) {
        refused = opcode == 8 && payload == std::string("\x03\xF0") + "Session capacity reached";
      }
      return refused || late->ended();
    });
    EXPECT_TRUE(refused);
  }
  owner->read();
  EXPECT_FALSE(owner->ended());
  for (auto& tab : tabs) {
    tab->read();
    EXPECT_FALSE(tab->ended());
  }
}

// The owner's only page closes (a reload) while another user holds all the
// signed-in pages it may (six) and six connections stalled before signing in: three that
// never send their upgrade request and three open that never send a token.
// The owner's new tab is greeted and signed in at once, with no grace of a
// stalled connection run down first (the clock stands still), and none of
// the other user's connections is closed for it.
TEST_F(GatewayOnServer, TheOwnersNewTabGetsInBesideAnotherUsersPagesAndStalledConnections) {
  auto first = authenticated_tab(0, "token-a");
  impl().register_machine_user(impl().sessions.at(1), json{{"userId", "alice"}});
  impl().owner = "alice";
  std::vector<std::unique_ptr<Tab>> pages;
  for (std::size_t i = 0; i < driver::kWebSocketMaxClients - Impl::kOwnerSlots; ++i)
    pages.push_back(authenticated_tab(0, "token-b"));
  first.reset();
  ASSERT_TRUE(turn_until([&] { return closes.count(1) != 0; }));
  std::vector<std::unique_ptr<Tab>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(connect_tab());
    turn();
  }
  for (int i = 0; i < 3; ++i) {
    stalled.emplace_back();
    ASSERT_TRUE(greeted(stalled.back()));
  }

  auto reload = authenticated_tab(0, "token-a");
  reload->read();
  EXPECT_FALSE(reload->ended());
  for (auto& tab : pages) {
    tab->read();
    EXPECT_FALSE(tab->ended());
  }
  for (auto& tab : stalled) {
    tab->read();
    EXPECT_FALSE(tab->ended());
  }
}

// What each of ten local loops does over and over to keep pages out: open a
// connection with the page's Origin and send a well-formed authentication
// message with a token of its own making, which the account service
// refuses; complete the handshake and close; or ask with an Origin the
// driver refuses and close once told so.
enum class Loop { bad_token, handshake_and_close, refused_origin };

TEST_F(GatewayOnServer, TenLocalLoopsCannotKeepAPageOut) {
  const struct {
    const char* name;
    Loop loop;
    std::chrono::milliseconds answer;  // the account service's time to answer
  } cases[] = {
      {"bad tokens, refused at once", Loop::bad_token, 0ms},
      {"bad tokens, a slow account service", Loop::bad_token, 300ms},
      {"handshake and close", Loop::handshake_and_close, 0ms},
      {"refused Origin and close", Loop::refused_origin, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    validator = [answer = c.answer](const std::string& token) {
      std::this_thread::sleep_for(answer);
      return token == "token-a";
    };
    rebuild_gateway();
    std::vector<std::unique_ptr<Tab>> loops(10);
    int tokens = 0;
    const auto step_loops = [&] {
      for (auto& tab : loops) {
        if (tab) {
          tab->read();
          bool done = tab->ended() || (c.loop == Loop::handshake_and_close && tab->replied());
          int opcode = 0;
          std::string payload;
          while (!done && tab->next_frame(opcode, payload)) done = opcode == 8;
          if (!done) continue;
        }
        tab = connect_tab();
        std::string opening = upgrade_request(c.loop == Loop::refused_origin ? "http://attacker.example"
                                                                             : "http://localhost:3000");
        if (c.loop == Loop::bad_token) {
          opening += bench::masked_frame(
              0x81, R"({"type":"auth","token":"bad-)" + std::to_string(++tokens) + R"("})");
        }
        tab->send_some(opening);
      }
    };
    for (int i = 0; i < 20; ++i) {
      turn();
      step_loops();
    }
    // One try of the page: it connects, its upgrade request reaches the
    // driver after the driver's next turn (as a browser's may), and it sends
    // its token as soon as it is greeted.
    const auto page_gets_in = [&](std::unique_ptr<Tab>& page) {
      page = connect_tab();
      turn();
      step_loops();
      page->send_some(upgrade_request());
      bool admitted = false;
      turn_until([&] {
        step_loops();
        page->read();
        int opcode = 0;
        std::string payload;
        while (!admitted && page->next_frame(opcode, payload)) {
          if (answer(opcode, payload, "APP_VERSION", "20000002")) {
            page->send_some(bench::masked_frame(0x81, R"({"type":"auth","token":"token-a"})"));
          }
          admitted = answer(opcode, payload, "OTHER", "20000001");
        }
        return admitted || page->ended();
      });
      return admitted;
    };
    std::unique_ptr<Tab> resident;  // the first page that got in stays
    std::string tries;
    for (int i = 0; i < 10; ++i) {
      std::unique_ptr<Tab> page;
      tries += page_gets_in(page) ? '+' : '-';
      if (tries.back() == '+' && !resident) resident = std::move(page);
    }
    EXPECT_GE(std::count(tries.begin(), tries.end(), '+'), 9) << tries;
    EXPECT_EQ(tries.find("---"), std::string::npos) << tries;
    ASSERT_TRUE(resident) << tries;
    // The loops go on; the page that got in is never pushed out.
    for (int i = 0; i < 200; ++i) {
      turn();
      step_loops();
    }
    ASSERT_TRUE(deliver(*resident, bench::masked_frame(0x81, R"({"action":"checkDriverVersion"})")));
    EXPECT_TRUE(receive(*resident, [](int opcode, const std::string& p) {
      const json message = json::parse(p, nullptr, false);
      return opcode == 1 && message.is_object() && message.value("status", "") == "success";
    }));
    EXPECT_FALSE(resident->ended());
    loops.clear();
    resident.reset();
    ASSERT_TRUE(turn_until([&] { return server.without_connections(); }));
  }
}

// Eight local loops each open a connection with the page's Origin and a bad
// token, and open another as soon as it is refused; a slow account service
// checks them. All eight checks run at once, so a page that connects while
// every worker is busy is greeted at once, and its check starts after one
// check time, ahead of the loops' newer connections; it is signed in after
// its own check.
TEST_F(GatewayOnServer, ASlowAccountServiceDelaysAPagesCheckByOneCheckTime) {
  const auto service = std::make_shared<SlowAccountService>();
  validator = [service](const std::string& token) { return service->check(token); };
  rebuild_gateway();
  // Before the account service's workers are joined.
  const std::shared_ptr<void> opened_at_end(nullptr, [service](void*) { service->open(); });

  BadTokenLoops loops;
  loops.tabs.resize(8);
  step_loops(loops);
  ASSERT_TRUE(turn_until([&] { return service->running() == 8; }));

  // While the eight checks run, the page is greeted and its check waits.
  SigningInPage page;
  open_page_beside(page, loops, *service);
  EXPECT_TRUE(page.greeted);
  EXPECT_EQ(service->started("token-a"), -1);
  EXPECT_EQ(loops.tokens, 8);

  // One check time: the eight are refused, the page's check starts before
  // those of the loops' new connections.
  service->advance();
  expect_signed_in_after_its_check(page, loops, *service, 1);
  EXPECT_GT(loops.tokens, 8);  // the loops went on
}

// The machine's owner has no page open (its credential is kept) when another
// user's eight connections sign in with tokens the slow account service
// refuses, each opened again as soon as it is refused; in one case one of
// them closes while its check runs. With the clock standing still, the
// owner's new tab is greeted at once, its check starts at once, and it is
// signed in after one check time.
TEST_F(GatewayOnServer, AnotherUsersSlowChecksNeverKeepTheOwnersNewTabWaiting) {
  for (const bool one_closes : {false, true}) {
    SCOPED_TRACE(one_closes ? "one connection closes while checked" : "every connection waits");
    const auto service = std::make_shared<SlowAccountService>();
    validator = [service](const std::string& token) { return service->check(token); };
    rebuild_gateway();
    const std::shared_ptr<void> opened_at_end(nullptr, [service](void*) { service->open(); });
    impl().credentials["alice"] = {driver::fingerprint_job("token-a"), "", ""};
    impl().owner = "alice";
    // Whether a connection that signed in with `token` waits for its answer.
    const auto pending = [&](const std::string& token) {
      return std::any_of(impl().sessions.begin(), impl().sessions.end(), [&](const auto& entry) {
        return entry.second.auth_pending && entry.second.token == token && !impl().closed.count(entry.first);
      });
    };

    BadTokenLoops loops;
    loops.tabs.resize(8);
    loops.other_user = true;
    step_loops(loops);
    ASSERT_TRUE(turn_until([&] {
      for (int token = 1; token <= 8; ++token)
        if (!pending("bad-" + std::to_string(token))) return false;
      return service->running() >= 7;
    }));
    if (one_closes) {
      // A connection whose check runs; the loop opens another at once.
      int checked = 0;
      while (service->started("bad-" + std::to_string(checked + 1)) < 0) ++checked;
      loops.tabs[checked].reset();
      step_loops(loops);
      const std::string gone = "bad-" + std::to_string(checked + 1);
      ASSERT_TRUE(turn_until([&] { return pending("bad-9") && !pending(gone); }));
    }

    SigningInPage page;
    open_page_beside(page, loops, *service);
    EXPECT_TRUE(page.greeted);
    expect_signed_in_after_its_check(page, loops, *service, 0);
    if (HasFatalFailure()) return;

    service->open();
    loops.tabs.clear();
    page.tab.reset();
    ASSERT_TRUE(turn_until([&] { return server.without_connections(); }));
  }
}

// Another user's seven checks hang, and connections that hand over nothing
// keep coming: a third user's page whose token waits for a worker keeps its
// place, and its check starts as soon as one of the seven ends.
TEST_F(GatewayOnServer, APageWhoseCheckWaitsForAWorkerKeepsItsPlaceInAFlood) {
  const auto service = std::make_shared<SlowAccountService>();
  validator = [service](const std::string& token) { return service->check(token); };
  rebuild_gateway();
  const std::shared_ptr<void> opened_at_end(nullptr, [service](void*) { service->open(); });
  impl().credentials["alice"] = {driver::fingerprint_job("token-a"), "", ""};
  impl().owner = "alice";
  BadTokenLoops loops;
  loops.tabs.resize(7);
  loops.other_user = true;
  step_loops(loops);
  ASSERT_TRUE(turn_until([&] { return service->running() == 7; }));

  std::unique_ptr<Tab> page;
  ASSERT_TRUE(greeted(page, true));
  ASSERT_TRUE(deliver(*page, bench::masked_frame(0x81, R"({"type":"auth","token":"token-z"})")));
  ASSERT_TRUE(turn_until([&] {
    return std::any_of(impl().sessions.begin(), impl().sessions.end(), [](const auto& entry) {
      return entry.second.auth_pending && entry.second.token == "token-z";
    });
  }));
  EXPECT_EQ(service->started("token-z"), -1);

  std::vector<std::unique_ptr<Tab>> flood;
  for (std::size_t i = 0; i < 2 * driver::kWebSocketWaitingRoom; ++i) {
    flood.push_back(connect_other_user_tab());
    flood.back()->send_some(upgrade_request());
    turn();
  }
  EXPECT_TRUE(pushed_out(*flood.front()));
  service->advance();
  ASSERT_TRUE(turn_until([&] { return service->started("token-z") >= 0; }));
  EXPECT_EQ(service->started("token-z"), 1);
  service->advance();
  EXPECT_TRUE(receive(
      *page, [](int opcode, const std::string& p) { return answer(opcode, p, "OTHER", "20020003"); }));
}

// The shut-down waits for the closing handshakes, never for a reply a peer
// leaves unread: a tab that reads gets its close frame and answers it; a tab
// that does not read has a 16 MiB frame queued (more than the kernel's
// buffers take), its close frame behind it, and the wait gives it up once its
// peer has taken nothing for 250 ms of the clock, long before the 2.5 s limit.
TEST_F(GatewayOnServer, ShutDownDoesNotWaitForAPeerThatDoesNotRead) {
  auto stalled = authenticated_tab(4096);
  const std::uint64_t stalled_id = 1;
  auto reader = authenticated_tab();
  const std::uint64_t reader_id = 2;
  server.send_binary(stalled_id, std::make_shared<const std::string>(16u << 20, 'g'));
  ASSERT_TRUE(turn_until([&] { return server.send_blocked(stalled_id); }));

  gateway().shutdown(now());
  std::set<std::uint64_t> open_clients{stalled_id, reader_id};
  const auto start = now();
  bool reader_closed = false;
  driver::drain_closes(server, open_clients, clock, [&] {
    advance(5ms);
    reader->read();
    int opcode = 0;
    std::string payload;
    while (!reader_closed && reader->next_frame(opcode, payload)) {
      if (opcode != 8) continue;
      reader_closed = true;
      reader->send_some(bench::masked_frame(0x88, payload));
    }
  });
  const auto waited = now() - start;
  EXPECT_TRUE(reader_closed);
  EXPECT_EQ(open_clients, std::set<std::uint64_t>{stalled_id});
  EXPECT_GT(server.queued_frames(stalled_id), 0u);
  // The kernel may take a few more bytes after a refusal, each restarting
  // the quarter second; the wait still ends far inside the limit.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1s);
}

}  // namespace
}  // namespace plintera::testing
