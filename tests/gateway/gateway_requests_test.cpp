// A page's messages are served in the order they came, and a large text is
// parsed off the service loop: the page's later messages wait for it, while
// a stop control acts at once and what the page asked before it and still
// waits is not served after it. Parsed once: the log takes the same parse.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gateway/action_table.h"
#include "gateway/gateway_fixture.h"

namespace plintera::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Impl = driver::DriverWebSocketGateway::Impl;

// `request` padded by a string member to exactly `bytes` bytes of text.
std::string padded(json request, std::size_t bytes) {
  request["pad"] = "";
  const std::string bare = request.dump();
  request["pad"] = std::string(bytes - bare.size(), 'p');
  return request.dump();
}

// The index of the first answer of `client` with this type and code, or -1.
int answer_index(const RecordingOutbound& outbound, std::uint64_t client, const std::string& type,
                 const std::string& code) {
  const auto all = outbound.messages(client);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].value("type", "") == type && all[i].value("code", "") == code) return static_cast<int>(i);
  }
  return -1;
}

std::size_t refusals(const RecordingOutbound& outbound, std::uint64_t client, std::string_view text) {
  std::size_t count = 0;
  for (const auto& m : outbound.messages(client)) {
    if (m.value("code", "") == "20010001" && m["data"].value("message", "") == text) ++count;
  }
  return count;
}

class GatewayRequests : public GatewayFixture {};

TEST_F(GatewayRequests, APagesMessagesWaitInOrderForALargeTextsParse) {
  register_user(1, "alice");
  register_user(2, "bob", "token-b");
  outbound.clear();
  // A large text, a small one and an upload of the same page; another page's
  // small request.
  handle(text_event(1, padded(json{{"action", "serials"}}, 200'000)));
  handle(text_event(1, json{{"action", "checkDriverVersion"}}.dump()));
  handle(binary_event(1, std::string("\x01G0 X1\n")));
  handle(text_event(2, json{{"action", "checkDriverVersion"}}.dump()));
  // The large text is parsed off the loop: nothing of its page is answered
  // yet, while the other page is served at once.
  EXPECT_EQ(outbound.count(1), 0u);
  EXPECT_GE(answer_index(outbound, 2, "APP_VERSION", "20000002"), 0);
  ASSERT_TRUE(tick_until([&] { return impl().requests_at_rest(); }));
  take_file_work();
  const int serials = answer_index(outbound, 1, "DEVICE_CONTROL_SERIALS", "21000004");
  const int version = answer_index(outbound, 1, "APP_VERSION", "20000002");
  ASSERT_GE(serials, 0);
  EXPECT_GT(version, serials);
  // The upload was taken after both (its answer is the page's last).
  const auto all = outbound.messages(1);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_GT(2, version);
  EXPECT_NE(all[2].value("type", ""), "APP_VERSION");
}

TEST_F(GatewayRequests, EachTextIsParsedOnceAndTheLogTakesThatParse) {
  open(1);
  handle(text_event(1, json{{"type", "auth"}, {"token", "token-a"}}.dump()));
  ASSERT_TRUE(tick_until([&] { return has(1, "OTHER", "20000001"); }));
  const std::string large = padded(json{{"action", "serials"}, {"type", "x"}}, 100'000);
  handle(text_event(1, json{{"action", "checkDriverVersion"}}.dump()));
  handle(text_event(1, "[1]"));
  handle(text_event(1, "{\"action\":"));
  handle(text_event(1, large));
  // Until the tick takes the large text's parse, only the small ones are in.
  ASSERT_EQ(parsed_requests.size(), 2u);
  ASSERT_TRUE(tick_until([&] { return impl().requests_at_rest(); }));
  ASSERT_EQ(parsed_requests.size(), 3u);
  const json auth = {{"type", "auth"}, {"token", "token-a"}};
  const json version = {{"action", "checkDriverVersion"}};
  EXPECT_EQ(parsed_requests[0].first, 1u);
  EXPECT_EQ(parsed_requests[0].second, auth);
  EXPECT_EQ(parsed_requests[1].second, version);
  EXPECT_EQ(parsed_requests[2].second, json::parse(large));
}

// What one page may have waiting is bounded: 16 messages, 1 MiB of texts and
// one binary message; beyond that its own messages are refused, served in
// order once the parse is done.
TEST_F(GatewayRequests, WhatAPageHasWaitingIsBoundedAndRefusesOnlyItsOwnMessages) {
  register_user(1, "alice");
  register_user(2, "bob", "token-b");
  outbound.clear();
  // 16 messages: a large text, a binary and 14 small texts.
  handle(text_event(1, padded(json{{"action", "checkDriverVersion"}}, 20'000)));
  handle(binary_event(1, std::string("\x01G0 X1\n")));
  for (int i = 0; i < 14; ++i) handle(text_event(1, padded(json{{"action", "serials"}}, 40)));
  handle(text_event(1, padded(json{{"action", "serials"}}, 40)));  // the 17th
  handle(binary_event(1, std::string("\x01G0 X2\n")));             // a second binary
  handle(text_event(2, json{{"action", "checkDriverVersion"}}.dump()));
  EXPECT_EQ(refusals(outbound, 1, Impl::kWaitingRefusal), 1u);
  const auto binary_refused = outbound.of_type(1, "DEVICE_CONTROL_HANDLE_BINARY_FRAME");
  ASSERT_EQ(binary_refused.size(), 1u);
  EXPECT_EQ(binary_refused[0]["data"]["message"], Impl::kWaitingRefusal);
  EXPECT_GE(answer_index(outbound, 2, "APP_VERSION", "20000002"), 0);
  ASSERT_TRUE(tick_until([&] { return impl().requests_at_rest(); }));
  take_file_work();
  EXPECT_EQ(outbound.of_type(1, "APP_VERSION").size(), 1u);
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_SERIALS").size(), 14u);

  // 1 MiB of texts: four of 256 KiB wait, a fifth small text is refused.
  outbound.clear();
  const std::string quarter = padded(json{{"action", "checkDriverVersion"}}, 262'144);
  for (int i = 0; i < 4; ++i) handle(text_event(1, quarter));
  handle(text_event(1, json{{"action", "serials"}}.dump()));
  EXPECT_EQ(refusals(outbound, 1, Impl::kWaitingRefusal), 1u);
  ASSERT_TRUE(tick_until([&] { return impl().requests_at_rest(); }));
  EXPECT_EQ(outbound.of_type(1, "APP_VERSION").size(), 4u);
  EXPECT_TRUE(outbound.of_type(1, "DEVICE_CONTROL_SERIALS").empty());
}

// The parser's refusal names the token it read last, which may be the
// whole request: the answer keeps a bounded part of it.
TEST_F(GatewayRequests, ARefusalDoesNotGrowWithTheRequest) {
  register_user(1, "alice");
  outbound.clear();
  text(1, "{\"action\":\"" + std::string(200'000, 'x') + "\x01\"}");
  const auto answers = outbound.messages(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["code"], "20010001");
  const std::string message = answers[0]["data"]["message"];
  EXPECT_EQ(message.size(), driver::kRefusalBytes);
  EXPECT_EQ(
      message.rfind("[json.exception.parse_error.101] parse error at line 1, column 200012: syntax error", 0),
      0u);
}

struct StopCase {
  const char* name;
  json stop;
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

class StopsAheadOfWaitingRequests : public GatewayFixture, public ::testing::WithParamInterface<StopCase> {};

// The owner's stop acts while the page's earlier requests still wait for a
// large text's parse, and what waits is not served after it: the jogs asked
// before the stop never reach the machine.
TEST_P(StopsAheadOfWaitingRequests, TheStopActsAtOnceAndTheWaitingRequestsAreNotServed) {
  connect_owner_moving(20ms);
  outbound.clear();
  const auto sent_before = fake->lines().size();
  handle(text_event(1, padded(json{{"action", "jogXYZ"}, {"x", 1}, {"feedRate", 100}}, 100'000)));
  handle(text_event(1, json{{"action", "jog"}, {"direction", "X"}, {"size", 1}, {"feedRate", 100}}.dump()));
  EXPECT_EQ(outbound.count(1), 0u);
  handle(text_event(1, GetParam().stop.dump()));
  // Nothing waits any more, both earlier requests were answered as not
  // served, and the stop was served before any tick.
  EXPECT_TRUE(impl().requests_at_rest());
  EXPECT_EQ(refusals(outbound, 1, Impl::kOvertakenRefusal), 2u);
  const driver::api::ActionSpec row = driver::api::spec(GetParam().stop["action"].get<std::string>());
  const bool answered =
      answer_index(outbound, 1, std::string(row.type), std::string(row.success_code)) >= 0 ||
      answer_index(outbound, 1, std::string(row.type), std::string(row.error_code)) >= 0;
  const bool pending = impl().cancel_id.has_value();  // a cancel's answer waits for the reset
  EXPECT_TRUE(answered || pending);
  ASSERT_TRUE(settle([&] { return impl().requests_at_rest(); }));
  for (int i = 0; i < 50; ++i) {
    advance(1ms);
    tick();
  }
  const auto lines = fake->lines();
  for (std::size_t i = sent_before; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("$J=", 0), std::string::npos) << lines[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryStopControl, StopsAheadOfWaitingRequests,
    ::testing::Values(StopCase{"pause", json{{"action", "pause"}}},
                      StopCase{"hold", json{{"action", "hold"}}},
                      StopCase{"cancel", json{{"action", "cancel"}}},
                      StopCase{"softReset", json{{"action", "softReset"}}},
                      StopCase{"jogCancel", json{{"action", "jogCancel"}}},
                      StopCase{"realtimeHold", json{{"action", "realtimeCommand"}, {"byte", 0x21}}},
                      StopCase{"realtimeReset", json{{"action", "realtimeCommand"}, {"byte", 0x18}}},
                      StopCase{"realtimeJogCancel", json{{"action", "realtimeCommand"}, {"byte", 0x85}}},
                      StopCase{"manualHold", json{{"action", "manualCommand"}, {"command", "!"}}},
                      StopCase{"manualReset", json{{"action", "manualCommand"}, {"command", "\x18"}}},
                      StopCase{"mdiHold", json{{"action", "mdi"}, {"command", "!"}}}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The owner's stop after the owner's own upload on the same page: the
// upload's work waits on the file worker, the stop does not wait for it.
TEST_F(GatewayRequests, TheOwnersStopDoesNotWaitForTheOwnUploadsFileWork) {
  connect_owner_moving(200ms);
  WorkerHold hold;
  ASSERT_TRUE(hold_worker_now(hold));
  outbound.clear();
  handle(binary_event(1, "\x01" + std::string(1'000'000, '\n')));
  handle(text_event(1, json{{"action", "softReset"}}.dump()));
  EXPECT_GE(answer_index(outbound, 1, "DEVICE_CONTROL_SOFT_RESET", "21100005"), 0);
  EXPECT_TRUE(fake->wait_for_realtime(0x18, std::chrono::seconds(10)));
  EXPECT_TRUE(outbound.of_type(1, "DEVICE_CONTROL_HANDLE_BINARY_FRAME").empty());
  hold.release();
  take_file_work();
  EXPECT_FALSE(outbound.of_type(1, "DEVICE_CONTROL_HANDLE_BINARY_FRAME").empty());
}

// The transport hears which pages are the machine owner's, and no more.
TEST_F(GatewayRequests, TheTransportHearsWhichPagesAreTheOwners) {
  connect_owner(1, "alice");
  register_user(2, "bob", "token-b");
  ASSERT_TRUE(authenticate(3, "token-a"));  // another page of the owner's login
  tick();
  EXPECT_EQ(outbound.owners, (std::map<std::uint64_t, bool>{{1, true}, {3, true}}));
}

}  // namespace
}  // namespace plintera::testing
