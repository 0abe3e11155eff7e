// The page author's reference, docs/api.md, against the driver as serve mode
// builds it (the MQTT machine gateway included, on a fake transport): its
// table names exactly the actions the driver serves with each one's answer
// type and codes, every action has an example request, every field it calls
// required is refused as it says when the example leaves it out, and the
// sign-in answers, closes and time-outs it lists are what a page gets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/action_table.h"
#include "gateway_fixture.h"
#include "screen_link/gcode_artifact_publisher.h"
#include "support/fake_mqtt_transport.h"
#include "support/source_tree.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The refusal of a request without a required field: its text, or none
// (the answer's data is null and it has no message).
struct Refusal {
  std::string field;
  std::optional<std::string> text;
};

struct DocumentedAction {
  std::string type;
  std::string success_code;
  std::string error_code;
  std::vector<Refusal> required;
};

// One row of the sign-in table: an error answer of type OTHER and the close
// that follows it.
struct SignInRefusal {
  std::string code;
  std::uint16_t close_code = 0;
  std::string close_reason;
};

struct Reference {
  std::map<std::string, DocumentedAction> actions;  // the table
  std::map<std::string, json> examples;             // the json blocks' requests, by action
  std::map<std::string, SignInRefusal> sign_in;     // by answer text
};

std::string unquoted(std::string cell) {
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') cell = cell.substr(1, cell.size() - 2);
  return cell;
}

// The cells of a table row "| a | b |", trimmed.
std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream row(line.substr(1));
  std::string cell;
  while (std::getline(row, cell, '|')) {
    const auto first = cell.find_first_not_of(' ');
    cells.push_back(first == std::string::npos ? ""
                                               : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
  }
  return cells;
}

Reference read_reference() {
  std::ifstream in(source_path("docs/api.md"));
  EXPECT_TRUE(in) << "docs/api.md";
  Reference reference;
  const std::regex refusal(R"re(`(\w+)`: (?:"([^"]*)"|(no message)))re");
  const std::regex sign_in_row(
      R"re(^\| "([^"]*)" \| error, `OTHER`, `(\d{8})` \|.* closed with (\d+) "([^"]*)" \|$)re");
  bool in_table = false;    // the table of actions: from "## Actions" to the next heading
  bool in_sign_in = false;  // from "## Connecting and signing in" to the next heading
  bool in_json = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("```")) {
      in_json = !in_json && line == "```json";
      continue;
    }
    if (in_json) {
      const json request = json::parse(line, nullptr, false);
      EXPECT_FALSE(request.is_discarded()) << line;
      if (request.is_object() && request.contains("action")) {
        const std::string action = request["action"];
        EXPECT_FALSE(reference.examples.count(action)) << "two examples of " << action;
        reference.examples[action] = request;
      }
      continue;
    }
    if (line.starts_with("#")) {
      in_table = line == "## Actions";
      in_sign_in = line == "## Connecting and signing in";
    }
    if (in_sign_in && line.starts_with("| \"")) {
      std::smatch row;
      EXPECT_TRUE(std::regex_match(line, row, sign_in_row)) << line;
      if (!row.empty()) {
        reference.sign_in[row[1].str()] = {row[2].str(), static_cast<std::uint16_t>(std::stoi(row[3].str())),
                                           row[4].str()};
      }
      continue;
    }
    if (!in_table || !line.starts_with("| `")) continue;
    const std::vector<std::string> cells = cells_of(line);
    EXPECT_EQ(cells.size(), 5u) << line;
    if (cells.size() != 5) continue;
    DocumentedAction action{unquoted(cells[1]), unquoted(cells[2]), unquoted(cells[3]), {}};
    for (std::sregex_iterator it(cells[4].begin(), cells[4].end(), refusal), end; it != end; ++it) {
      Refusal required{(*it)[1].str(), std::nullopt};
      if (!(*it)[3].matched) required.text = (*it)[2].str();
      action.required.push_back(required);
    }
    EXPECT_TRUE(reference.actions.emplace(unquoted(cells[0]), action).second) << line;
  }
  return reference;
}

TEST(ApiReference, NamesEveryServedActionWithItsRowAndAnExample) {
  const Reference reference = read_reference();
  // The table's actions, and the three the driver serves without a row of
  // their own: the batch actions, answered before the table is read, and
  // the cancel of a toolpath generation, which answers with the default row.
  std::set<std::string> served = {"mergeGcodeBatch", "getMergedGcode", "cancelGeneration"};
  for (const auto& [name, row] : driver::api::actions()) served.insert(name);
  std::set<std::string> documented;
  for (const auto& [name, action] : reference.actions) documented.insert(name);
  EXPECT_EQ(documented, served);

  for (const auto& [name, action] : reference.actions) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(reference.examples.count(name)) << "no example request";
    if (name == "mergeGcodeBatch" || name == "getMergedGcode") continue;
    const driver::api::ActionSpec row = driver::api::spec(name);
    EXPECT_EQ(action.type, row.type);
    EXPECT_EQ(action.success_code, row.success_code);
    EXPECT_EQ(action.error_code, row.error_code);
  }
  for (const auto& [name, example] : reference.examples) {
    EXPECT_TRUE(reference.actions.count(name)) << "example of an action not in the table: " << name;
  }
}

// The gateway as serve mode builds it: with the toolpath service, the MQTT
// transport (not connected to a broker) and the G-code uploader, so that the
// MQTT machine gateway is offered every request first. Token checks run on
// the account worker: "bad-token" is refused, "slow-token" is never answered
// while the test runs, every other token is accepted.
class ServedGateway : public GatewayFixture {
 protected:
  void SetUp() override {
    validator = [this](const std::string& token) {
      if (token == "slow-token") {
        std::unique_lock<std::mutex> lock(gate_mutex_);
        gate_.wait(lock, [this] { return gate_open_; });
      }
      return token != "bad-token";
    };
    auth = std::make_unique<driver::RemoteAuthService>(validator);
    toolpath = &toolpath_service;
    gateway_ = std::make_unique<driver::DriverWebSocketGateway>(
        outbound.bundle(), machine, *auth, make_callbacks(), version, tasks.path() / "tasks", toolpath,
        &transport, &publisher);
    ASSERT_TRUE(impl().mqtt);
  }
  void TearDown() override {
    release_validation();
    gateway_.reset();  // before the transport, the uploader and the toolpath service it holds
  }

  // Signs in and registers `user` with the request a page sends.
  void sign_up(std::uint64_t client, const std::string& user, const std::string& token = "token-a") {
    ASSERT_TRUE(authenticate(client, token));
    request(client, json{{"action", "registerUserInfo"}, {"userId", user}, {"connectionType", 1}});
    ASSERT_TRUE(has(client, "DEVICE_REGISTER_USER_INFO", "21000001")) << last(client).dump();
  }
  // sign_up, then connects the fake device with the page's "connect".
  void connect_page(std::uint64_t client, const std::string& user) {
    sign_up(client, user);
    if (!fake) fake = std::make_unique<FakeGrbl>();
    request(client, json{{"action", "connect"}, {"port", fake->slave_path()}});
    ASSERT_TRUE(settle([&] {
      return has(client, "DEVICE_STATUS_CHANGE", "21000005") || has(client, "DEVICE_CONNECT", "21030001");
    }));
    ASSERT_TRUE(has(client, "DEVICE_STATUS_CHANGE", "21000005"));
    ASSERT_TRUE(machine_state("Idle"));
  }
  std::size_t pings(std::uint64_t client) const {
    std::size_t n = 0;
    for (const std::string& text : outbound.texts(client)) n += text == "ping" ? 1 : 0;
    return n;
  }
  static json refusal(const std::string& type, const std::string& code,
                      const std::optional<std::string>& text) {
    json answer{{"status", "error"}, {"type", type}, {"code", code}, {"data", nullptr}};
    if (text) {
      answer["data"] = {{"message", *text}};
      answer["message"] = *text;
    }
    return answer;
  }

  RecordingToolpath toolpath_service;
  FakeMqttTransport transport;
  driver::GcodeArtifactPublisher publisher{
      [](const driver::GcodeArtifactFile&, const std::string&, const std::function<bool()>&) -> std::string {
        throw std::runtime_error("G-code uploads are not configured");
      }};
};

// On a connected, idle machine owned by the page: each documented example
// without one of its required fields is refused with the documented text,
// type and code, and nothing of it reaches the machine.
TEST_F(ServedGateway, RequiredFieldsAreRefusedAsDocumented) {
  const Reference reference = read_reference();
  connect_page(1, "alice");
  const SerialMark mark = serial_mark();
  std::size_t checked = 0;
  for (const auto& [name, action] : reference.actions) {
    for (const Refusal& required : action.required) {
      SCOPED_TRACE(name + " without " + required.field);
      ASSERT_TRUE(reference.examples.count(name));
      json request = reference.examples.at(name);
      ASSERT_TRUE(request.contains(required.field)) << "the example does not hold the field";
      request.erase(required.field);
      this->request(1, request);
      EXPECT_EQ(last(1), refusal(action.type, action.error_code, required.text));
      ++checked;
    }
  }
  EXPECT_GE(checked, 18u);
  EXPECT_EQ(serial_mark().lines, mark.lines);
  EXPECT_EQ(serial_mark().realtime, mark.realtime);

  // The batch actions' refusals carry their documented type and code.
  const DocumentedAction& fetch = reference.actions.at("getMergedGcode");
  request(1, reference.examples.at("getMergedGcode"));
  EXPECT_EQ(last(1)["type"], fetch.type);
  EXPECT_EQ(last(1)["code"], fetch.error_code);
}

// Every error answer of the sign-in table, from what a page does to get it:
// the answer's code and text, then the close with its code and reason, and
// no close a moment before a time-out.
TEST_F(ServedGateway, SignInAnswersAndClosesAsDocumented) {
  const Reference reference = read_reference();
  // Each case opens a page, sends `first` (unless null), then runs `then`.
  struct Case {
    const char* what;
    const char* answer;
    json first;
    std::function<void(std::uint64_t)> then;
  };
  const auto auth = [](const std::string& token) { return json{{"type", "auth"}, {"token", token}}; };
  // Just before 15 s after the client's last frame it is still open; then
  // the limit passes.
  const auto wait_out = [this](std::uint64_t client) {
    advance(15s);
    tick();
    EXPECT_FALSE(outbound.close_of(client)) << "closed at the limit, not after it";
    advance(1ms);
    tick();
  };
  const std::vector<Case> cases = {
      {"a sign-in without a token", "Invalid authentication request", {{"type", "auth"}}, nullptr},
      {"a token the account service refuses", "Authentication failed", auth("bad-token"),
       [this](std::uint64_t client) {
         ASSERT_TRUE(tick_until([&] { return outbound.close_of(client).has_value(); }));
       }},
      {"a check that has not ended 15 s after the token", "Authentication timed out", auth("slow-token"),
       wait_out},
      {"a 33rd frame while the token is checked", "Authentication queue capacity reached", auth("slow-token"),
       [this](std::uint64_t client) {
         for (int i = 0; i < 32; ++i) request(client, json{{"action", "checkDriverVersion"}});
         EXPECT_FALSE(outbound.close_of(client));
         request(client, json{{"action", "checkDriverVersion"}});
       }},
      {"an action before the sign-in",
       "Authenticate before sending commands or files",
       {{"action", "home"}},
       nullptr},
      {"no token 15 s after the greeting", "Authenticate before sending commands or files", nullptr,
       wait_out},
  };
  std::set<std::string> provoked;
  std::uint64_t client = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++client;
    provoked.insert(c.answer);
    ASSERT_TRUE(reference.sign_in.count(c.answer)) << "not in the sign-in table: " << c.answer;
    const SignInRefusal& documented = reference.sign_in.at(c.answer);
    open(client);
    if (!c.first.is_null()) request(client, c.first);
    if (c.then) c.then(client);
    EXPECT_EQ(last(client), refusal("OTHER", documented.code, std::string(c.answer)));
    const auto close = outbound.close_of(client);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, documented.close_code);
    EXPECT_EQ(close->payload, documented.close_reason);
  }
  std::set<std::string> documented;
  for (const auto& [answer, row] : reference.sign_in) documented.insert(answer);
  EXPECT_EQ(provoked, documented);

  // Accepted: the answer of the table's first row, and the connection stays.
  ASSERT_TRUE(authenticate(++client));
  EXPECT_EQ(last(client),
            json({{"status", "success"}, {"type", "OTHER"}, {"code", "20000001"}, {"data", nullptr}}));
  EXPECT_FALSE(outbound.close_of(client));
  // "ping" is answered "pong" before and after the sign-in.
  open(++client);
  text(client, "ping");
  text(client - 1, "ping");
  EXPECT_EQ(outbound.texts(client).back(), "pong");
  EXPECT_EQ(outbound.texts(client - 1).back(), "pong");
  EXPECT_FALSE(outbound.close_of(client));
}

// A page that sends nothing gets "ping" at 10, 20 and 30 s and is closed at
// 40 s; as the owner's last page it releases the machine, and the other page
// is told. A page that answers keeps its connection and gets no "ping".
TEST_F(ServedGateway, TheHeartbeatClosesASilentPageAndReleasesItsMachine) {
  connect_page(1, "alice");
  sign_up(2, "bob", "token-b");
  const int disconnects_before = disconnects;
  text(1, "pong");  // both pages' silence starts now
  text(2, "pong");
  std::vector<int> ping_times;
  int closed_at = 0;
  for (int second = 1; second <= 45 && closed_at == 0; ++second) {
    advance(1s);
    if (second % 5 == 0) text(2, "pong");
    const std::size_t before = pings(1);
    tick();
    if (pings(1) > before) ping_times.push_back(second);
    if (outbound.close_of(1)) closed_at = second;
  }
  EXPECT_EQ(ping_times, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(closed_at, 40);
  const auto close = outbound.close_of(1);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 1008);
  EXPECT_EQ(close->payload, "Heartbeat timeout");
  EXPECT_EQ(disconnects, disconnects_before + 1);
  EXPECT_TRUE(impl().owner.empty());
  bool told = false;
  for (const json& m : outbound.of_type(2, "DEVICE_STATUS_CHANGE")) {
    if (m.value("code", "") == "21000006" && m.at("data").value("state", "") == "DISCONNECTED") {
      EXPECT_EQ(m.value("status", ""), "success") << m;  // as the reference says: not "event"
      told = true;
    }
  }
  EXPECT_TRUE(told);
  EXPECT_EQ(pings(2), 0u);
  EXPECT_FALSE(outbound.close_of(2));
}

// A connect to a port that does not exist: the answer is the bare refusal,
// and the reason, with the port's name and the system's error, follows on
// the next steps, first as a lost link (an error) and then as the failed
// connection (an information), as the reference lists them.
TEST_F(ServedGateway, AFailedConnectIsRefusedAndItsReasonFollowsAsTwoEvents) {
  sign_up(1, "alice");
  const std::string port = "/dev/plintera-no-such-port";
  request(1, json{{"action", "connect"}, {"port", port}});
  ASSERT_TRUE(has(1, "DEVICE_CONNECT", "21030001")) << last(1).dump();
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONNECT").back(),
            refusal("DEVICE_CONNECT", "21030001", "Could not open the serial port"));
  const std::string reason = "Cannot open serial port " + port + ": No such file or directory";
  const auto index_of = [&](const std::string& type, const std::string& code, const std::string& text) {
    const auto messages = outbound.messages(1);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const json& m = messages[i];
      if (m.is_object() && m.value("type", "") == type && m.value("code", "") == code &&
          m.value("status", "") == "event" && m["data"].value("rawMessage", "") == text) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return static_cast<std::ptrdiff_t>(-1);
  };
  const auto lost = [&] {
    return index_of("MACHINE_MESSAGE_ERROR", "22050012", "Serial connection lost: " + reason);
  };
  const auto failed = [&] {
    return index_of("MACHINE_MESSAGE_INFO", "22050010", "Connection failed: " + reason);
  };
  ASSERT_TRUE(settle([&] { return lost() >= 0 && failed() >= 0; })) << last(1).dump();
  EXPECT_LT(lost(), failed());
}

// The registration's user id and the connection type as the reference
// describes them, each on a page of its own: what the MQTT link answers
// first, and what the serial registration refuses.
TEST_F(ServedGateway, RegistrationAndConnectionTypeAnswerAsDocumented) {
  struct Case {
    json request;
    json answer;
  };
  const auto ok = [](const std::string& type, const std::string& code, const json& data) {
    return json{{"status", "success"}, {"type", type}, {"code", code}, {"data", data}};
  };
  const std::string reg = "DEVICE_REGISTER_USER_INFO";
  const std::string change = "DEVICE_CHANGE_CONNECTION_TYPE";
  const json register_request = {{"action", "registerUserInfo"}, {"connectionType", 1}};
  const auto with_user = [&](const json& user) {
    json r = register_request;
    r["userId"] = user;
    return r;
  };
  const std::vector<Case> registrations = {
      {register_request, refusal(reg, "21010001", std::nullopt)},
      {with_user(nullptr), refusal(reg, "21010001", std::nullopt)},
      {with_user(""), refusal(reg, "21010001", std::nullopt)},
      {with_user("   "), refusal(reg, "21010001", std::nullopt)},
      {with_user(json::array()), refusal(reg, "21010001", std::nullopt)},
      {with_user(json::object()), refusal(reg, "21010001", std::nullopt)},
      {with_user(true), refusal(reg, "21010001", "Missing or invalid userId")},
      {with_user(false), refusal(reg, "21010001", "Missing or invalid userId")},
      {with_user("@plintera/token/x"), refusal(reg, "21010001", "Invalid or reserved userId")},
      {with_user(std::string(129, 'u')), refusal(reg, "21010001", "Invalid or reserved userId")},
      {{{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 2}},
       refusal(reg, "21010001", "CNC TCP connectionType 2 is not implemented")},
      {{{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 5}},
       refusal(reg, "21010001", "Only local serial connectionType 1 is implemented")},
      // MQTT mode names the machine: without a deviceId the MQTT link refuses with its own code.
      {{{"action", "registerUserInfo"}, {"userId", "alice"}, {"connectionType", 3}},
       refusal(reg, "20030001", std::nullopt)},
      {with_user(42), ok(reg, "21000001", nullptr)},
  };
  std::uint64_t client = 0;
  for (const Case& c : registrations) {
    SCOPED_TRACE(c.request.dump());
    if (client > 0) close_from_client(client);  // each case's page leaves its session slot
    ASSERT_TRUE(authenticate(++client));
    request(client, c.request);
    EXPECT_EQ(last(client), c.answer);
  }
  EXPECT_EQ(impl().sessions.at(client).user_id, "42");
  // Room for the pages below: the driver serves 16 at once.
  for (std::uint64_t page = 1; page <= client; ++page) close_from_client(page);

  const auto change_to = [](const json& type) {
    return json{{"action", "changeConnectionType"}, {"connectionType", type}};
  };
  const std::vector<Case> changes = {
      {change_to(1), ok(change, "21000002", nullptr)},
      {change_to(2), refusal(change, "21010004", "CNC TCP connectionType 2 is not implemented")},
      {change_to(5), refusal(change, "21010004", "Only serial connectionType 1 is implemented")},
      {change_to(3), ok(change, "21000002", {{"connectionType", 3}})},
  };
  for (const Case& c : changes) {
    SCOPED_TRACE(c.request.dump());
    sign_up(++client, "alice");
    request(client, c.request);
    EXPECT_EQ(last(client), c.answer);
  }
}

// The echoes of a line sent to the machine carry status "success".
TEST_F(ServedGateway, TheEchoesOfAManualLineCarrySuccess) {
  connect_page(1, "alice");
  const auto echoes_of = [this](const std::string& type) {
    std::vector<json> found;
    for (const json& m : outbound.of_type(1, type)) {
      if (m.at("data").at("command").value("commandString", "") == "G90") found.push_back(m);
    }
    return found;
  };
  request(1, json{{"action", "manualCommand"}, {"command", "G90"}});
  ASSERT_TRUE(settle([&] { return !echoes_of("MACHINE_COMMAND_COMPLETE").empty(); }));
  const std::vector<json> sent = echoes_of("MACHINE_COMMAND_SENT");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("status", ""), "success");
  EXPECT_EQ(sent[0].value("code", ""), "22000001");
  const json complete = echoes_of("MACHINE_COMMAND_COMPLETE").front();
  EXPECT_EQ(complete.value("status", ""), "success");
  EXPECT_EQ(complete.value("code", ""), "22000002");
}

}  // namespace
}  // namespace plintera::testing
