// The handshake of browser clients: session limit, Origin, heartbeat words,
// the authentication message, the queue of frames received meanwhile and its
// replay, frame routing and user registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gateway_fixture.h"
#include "gcode/fingerprint.h"
#include "platform/base64.h"
#include "service/auth_token.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class GatewayHandshake : public GatewayFixture {
 protected:
  // The last answer's type, code and message of a client.
  std::tuple<std::string, std::string, std::string> last(std::uint64_t client) {
    const auto messages = outbound.messages(client);
    if (messages.empty()) return {};
    const auto& m = messages.back();
    return {m.value("type", ""), m.value("code", ""), m.value("message", "")};
  }
  std::string close_reason(std::uint64_t client) {
    const auto close = outbound.close_of(client);
    return close ? std::to_string(close->code) + " " + close->payload : "";
  }
  // sign_in_named, then registers `user`: empty when registered, else the
  // refusal's text.
  std::string sign_in_and_register(std::uint64_t client, const std::string& token,
                                   const std::string& account_user, const std::string& user) {
    if (!sign_in_named(client, token, account_user)) return "not authenticated";
    request(client, json{{"action", "registerUserInfo"}, {"userId", user}});
    const auto [type, code, message] = last(client);
    return code == "21000001" ? std::string() : message;
  }
  // A page of another local user that signs in with `token`.
  void other_user_signs_in(std::uint64_t client, const std::string& token) {
    open_other_user(client);
    request(client, json{{"type", "auth"}, {"token", token}});
    tick();
  }
};

// A session for every connection the transport holds open (the signed-in
// ones and its waiting room); one more is refused.
TEST_F(GatewayHandshake, EveryConnectionTheTransportOpensIsGreetedOneMoreIsRefused) {
  constexpr std::uint64_t kSessions = driver::kWebSocketMaxClients + driver::kWebSocketWaitingRoom;
  for (std::uint64_t client = 1; client <= kSessions + 1; ++client) open(client);
  for (std::uint64_t client = 1; client <= kSessions; ++client) {
    ASSERT_EQ(outbound.texts(client).size(), 1u);
    EXPECT_EQ(outbound.texts(client)[0],
              R"({"code":"20000002","data":{"version":"1.18.26"},"status":"success","type":"APP_VERSION"})");
  }
  EXPECT_TRUE(outbound.texts(kSessions + 1).empty());
  EXPECT_EQ(close_reason(kSessions + 1), "1008 Session capacity reached");
  EXPECT_EQ(impl().sessions.size(), kSessions);
}

TEST_F(GatewayHandshake, RefusedOriginIsClosedWithoutGreeting) {
  open(1, "https://evil.example");
  EXPECT_TRUE(outbound.texts(1).empty());
  EXPECT_EQ(close_reason(1), "1008 Unsupported authentication origin");
  EXPECT_TRUE(impl().sessions.empty());
}

TEST_F(GatewayHandshake, RefusalsBeforeAuthentication) {
  struct Case {
    std::string frame;
    bool binary;
    std::string code;
    std::string message;
    std::string close;
  };
  const Case cases[] = {
      {" ping", false, "20020002", "Invalid authentication request", "1008 Authentication rejected"},
      {R"({"type":"auth"})", false, "20020002", "Invalid authentication request",
       "1008 Authentication rejected"},
      {R"({"type":"auth","token":5})", false, "20020002", "Invalid authentication request",
       "1008 Authentication rejected"},
      {R"({"type":"auth","token":"   "})", false, "20020002", "Invalid authentication request",
       "1008 Authentication rejected"},
      {R"({"type":7,"token":"t"})", false, "20020002", "Invalid authentication request",
       "1008 Authentication rejected"},
      {std::string(40, '[') + std::string(40, ']'), false, "20020002", "Invalid authentication request",
       "1008 Authentication rejected"},
      // A well-formed sign-in too long to be one (a token has at most 8 KiB,
      // 48 KiB written as escapes): refused unread.
      {R"({"type":"auth","token":"token-a","pad":")" + std::string(64 * 1024, 'x') + R"("})", false,
       "20020002", "Invalid authentication request", "1008 Authentication rejected"},
      {R"({"action":"home"})", false, "20020001", "Authenticate before sending commands or files",
       "1008 Authentication required"},
      {std::string("\x01G0 X1\n"), true, "20020001", "Authenticate before sending commands or files",
       "1008 Authentication required"},
  };
  std::uint64_t client = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 80));
    open(++client);
    c.binary ? binary(client, c.frame) : text(client, c.frame);
    EXPECT_EQ(last(client), std::make_tuple(std::string("OTHER"), c.code, c.message));
    EXPECT_EQ(close_reason(client), c.close);
  }
}

TEST_F(GatewayHandshake, PingIsAnsweredInEveryStatePongIsIgnored) {
  open(1);
  text(1, "ping");
  text(1, "pong");
  EXPECT_EQ(outbound.texts(1).back(), "pong");
  EXPECT_EQ(outbound.texts(1).size(), 2u);
  EXPECT_FALSE(outbound.close_of(1));
  ASSERT_TRUE(authenticate(1));
  text(1, "ping");
  EXPECT_EQ(outbound.texts(1).back(), "pong");
}

TEST_F(GatewayHandshake, RefusedTokenIsAnsweredAndClosed) {
  EXPECT_FALSE(authenticate(1, "bad-token"));
  EXPECT_EQ(last(1), std::make_tuple(std::string("OTHER"), std::string("20020003"),
                                     std::string("Authentication failed")));
  EXPECT_EQ(close_reason(1), "1008 Authentication rejected");
}

TEST_F(GatewayHandshake, FramesQueuedWhilePendingAreReplayedInOrderAfterAcceptance) {
  hold_validation();
  open(1);
  request(1, json{{"type", "auth"}, {"token", "token-a"}});
  text(1, R"({"x":1})");
  text(1, R"({"action":"nothing"})");
  text(1, R"({"type":"auth","token":"token-a"})");
  EXPECT_EQ(impl().sessions.at(1).queued.size(), 3u);
  EXPECT_EQ(outbound.texts(1).size(), 1u);  // the greeting only
  release_validation();
  ASSERT_TRUE(tick_until([&] { return outbound.messages(1).size() >= 5; }));
  const auto messages = outbound.messages(1);
  EXPECT_EQ(messages[1]["code"], "20000001");
  EXPECT_EQ(messages[2]["code"], "20010001");
  EXPECT_EQ(messages[2]["message"], "Missing action");
  EXPECT_EQ(messages[3]["code"], "20010002");
  EXPECT_EQ(messages[4]["code"], "20010001");
  EXPECT_EQ(messages[4]["message"], "Missing action");
  EXPECT_TRUE(impl().sessions.at(1).queued.empty());
  EXPECT_EQ(impl().sessions.at(1).queued_bytes, 0u);
  // Later frames come after the replay.
  text(1, "{");
  EXPECT_EQ(outbound.messages(1).back()["code"], "20010001");
}

TEST_F(GatewayHandshake, QueueBoundsCloseTheClient) {
  hold_validation();
  open(1);
  request(1, json{{"type", "auth"}, {"token", "token-a"}});
  for (int i = 0; i < 32; ++i) text(1, R"({"action":"home"})");
  EXPECT_FALSE(outbound.close_of(1));
  text(1, R"({"action":"home"})");
  EXPECT_EQ(close_reason(1), "1008 Authentication queue overflow");
  EXPECT_EQ(last(1), std::make_tuple(std::string("OTHER"), std::string("20020003"),
                                     std::string("Authentication queue capacity reached")));

  open(2);
  request(2, json{{"type", "auth"}, {"token", "token-a"}});
  binary(2, std::string(1'048'576, '\x01'));
  EXPECT_FALSE(outbound.close_of(2));
  binary(2, std::string(1, '\x01'));
  EXPECT_EQ(close_reason(2), "1008 Authentication queue overflow");

  open(3);
  request(3, json{{"type", "auth"}, {"token", "token-a"}});
  binary(3, std::string(1'048'577, '\x01'));
  EXPECT_EQ(close_reason(3), "1008 Authentication queue overflow");
}

TEST_F(GatewayHandshake, AuthenticationTimesOutAfterFifteenSeconds) {
  hold_validation();
  open(1);
  request(1, json{{"type", "auth"}, {"token", "token-a"}});
  advance(15s);
  text(1, "ping");  // keeps the heartbeat quiet; the time-out counts from the auth message
  tick();
  EXPECT_FALSE(outbound.close_of(1));
  advance(1ns);
  tick();
  EXPECT_EQ(last(1), std::make_tuple(std::string("OTHER"), std::string("20020003"),
                                     std::string("Authentication timed out")));
  EXPECT_EQ(close_reason(1), "1008 Authentication timeout");
}

TEST_F(GatewayHandshake, AuthenticationMessageIsDueFifteenSecondsAfterOpening) {
  hold_validation();
  open(1);  // never authenticates, but answers the heartbeat
  open(2);
  open(3);
  request(2, json{{"type", "auth"}, {"token", "token-a"}});
  advance(10s);
  request(3, json{{"type", "auth"}, {"token", "token-a"}});
  advance(5s);
  text(1, "ping");
  tick();
  EXPECT_FALSE(outbound.close_of(1));
  advance(1ns);
  tick();
  EXPECT_EQ(last(1), std::make_tuple(std::string("OTHER"), std::string("20020001"),
                                     std::string("Authenticate before sending commands or files")));
  EXPECT_EQ(close_reason(1), "1008 Authentication required");
  // A client whose token is being checked has the 15 s of its check.
  EXPECT_EQ(close_reason(2), "1008 Authentication timeout");
  EXPECT_FALSE(outbound.close_of(3));
  release_validation();
  ASSERT_TRUE(tick_until([&] { return has(3, "OTHER", "20000001"); }));
  advance(60s);
  text(3, "ping");
  tick();
  EXPECT_FALSE(outbound.close_of(3));
}

TEST_F(GatewayHandshake, TheTransportLearnsOfAcceptedTokensOnly) {
  hold_validation();
  open(1);
  request(1, json{{"type", "auth"}, {"token", "token-a"}});
  open(2);
  request(2, json{{"type", "auth"}, {"token", "bad-token"}});
  open(3);
  tick();
  EXPECT_TRUE(outbound.admitted.empty());
  release_validation();
  ASSERT_TRUE(tick_until([&] { return has(1, "OTHER", "20000001") && outbound.close_of(2); }));
  EXPECT_EQ(outbound.admitted, std::vector<std::uint64_t>{1});
}

TEST_F(GatewayHandshake, SameTokenSharesAScopeAndBinaryFramesAreRouted) {
  ASSERT_TRUE(authenticate(1, "token-a"));
  ASSERT_TRUE(authenticate(2, "token-a"));
  ASSERT_TRUE(authenticate(3, "token-b"));
  EXPECT_EQ(impl().sessions.at(1).scope, impl().sessions.at(2).scope);
  EXPECT_NE(impl().sessions.at(1).scope, impl().sessions.at(3).scope);
  EXPECT_EQ(impl().sessions.at(1).scope.rfind("@plintera/token/", 0), 0u);
  EXPECT_EQ(impl().sessions.at(1).scope.size(), 16u + 64u);
  // Kind 5 and an empty frame belong to the task-file upload, which answers.
  ASSERT_NO_THROW(impl().register_machine_user(impl().sessions.at(1), json{{"userId", "alice"}}));
  binary(1, "\x05G0");
  binary(1, "");
  const auto answers = outbound.of_type(1, "DEVICE_CONTROL_HANDLE_BINARY_FRAME");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1]["message"], "Empty binary upload");
}

TEST_F(GatewayHandshake, RegistrationRules) {
  ASSERT_TRUE(authenticate(1, "token-a"));
  auto& s1 = impl().sessions.at(1);
  struct Case {
    json request;
    std::string refusal;
  };
  const Case refusals[] = {
      {json{{"userId", ""}}, "Invalid or reserved userId"},
      {json{{"userId", std::string(129, 'u')}}, "Invalid or reserved userId"},
      {json{{"userId", "@plintera/token/x"}}, "Invalid or reserved userId"},
      {json{{"userId", true}}, "Missing or invalid userId"},
      {json{{"userId", "u"}, {"connectionType", 2}}, "Only local serial connectionType 1 is implemented"},
      {json{{"userId", "u"}, {"userToken", "token-b"}}, "Registered token differs from authenticated token"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.request.dump());
    try {
      impl().register_machine_user(s1, c.request);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
  EXPECT_TRUE(s1.user_id.empty());

  impl().register_machine_user(s1, json{{"userId", 42}, {"userToken", "token-a"}});
  EXPECT_EQ(s1.user_id, "42");
  EXPECT_NO_THROW(impl().register_machine_user(s1, json{{"userId", "42"}}));
  EXPECT_THROW(impl().register_machine_user(s1, json{{"userId", "43"}}), std::logic_error);

  // Another token may not take the user id, unless the account service
  // vouched for the same account under the same Origin.
  ASSERT_TRUE(authenticate(2, "token-b"));
  auto& s2 = impl().sessions.at(2);
  try {
    impl().register_machine_user(s2, json{{"userId", "42"}});
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "UserId already belongs to a different authenticated token");
  }
  impl().credentials["42"].account_key = "same-account";
  s2.account_key = "same-account";
  EXPECT_NO_THROW(impl().register_machine_user(s2, json{{"userId", "42"}}));

  // Capacity: 64 user ids in all (the fillers belong to client 1's token,
  // whose session is open, so none is forgotten).
  for (int i = 0; impl().credentials.size() < 64; ++i)
    impl().credentials["filler-" + std::to_string(i)] = {driver::fingerprint_job("token-a"), "", ""};
  ASSERT_TRUE(authenticate(3, "token-c"));
  try {
    impl().register_machine_user(impl().sessions.at(3), json{{"userId", "new-user"}});
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "User registration capacity reached");
  }
}

TEST_F(GatewayHandshake, RegistrationsOfTokensThatLeftAndOwnNothingAreForgotten) {
  const auto register_as = [&](std::uint64_t client, const std::string& user, const std::string& token) {
    if (!authenticate(client, token)) return std::string("not authenticated");
    request(client, json{{"action", "registerUserInfo"}, {"userId", user}});
    const auto [type, code, message] = last(client);
    if (code == "21000001") return std::string("registered");
    close_from_client(client);  // a refused page leaves its session slot
    return message;
  };
  // One token, one user id after the other, each tab closed before the next.
  for (int i = 0; i < 70; ++i) {
    const std::uint64_t client = 100 + static_cast<std::uint64_t>(i);
    ASSERT_EQ(register_as(client, "user-" + std::to_string(i), "token-a"), "registered") << i;
    close_from_client(client);
  }
  EXPECT_TRUE(impl().credentials.empty());

  // A token with an open session keeps its user id; so does a user who
  // owns the machine after its token's sessions have gone.
  ASSERT_EQ(register_as(1, "bob", "token-b"), "registered");
  ASSERT_EQ(register_as(2, "carol", "token-c"), "registered");
  impl().owner = "carol";
  close_from_client(2);
  EXPECT_EQ(register_as(3, "carol", "token-d"), "UserId already belongs to a different authenticated token");
  EXPECT_EQ(register_as(4, "bob", "token-d"), "UserId already belongs to a different authenticated token");
  impl().owner.clear();
  EXPECT_EQ(register_as(5, "carol", "token-d"), "registered");

  // One token holds at most four user ids at once; registering one it
  // already holds again is not counted twice.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(register_as(10 + i, "f-" + std::to_string(i), "token-f"), "registered") << i;
  }
  EXPECT_EQ(register_as(14, "f-4", "token-f"), "User registration capacity reached");
  EXPECT_EQ(register_as(15, "f-0", "token-f"), "registered");
  close_from_client(10);
  EXPECT_EQ(register_as(16, "f-4", "token-f"), "User registration capacity reached");
}

// The accounts' user ids are kept apart from the 64 registrations and their
// number is bounded: when the memory is full, a new account's id drops the
// one registered longest ago whose user has nothing open, never one still
// registered, and no account's registration is refused for it.
TEST_F(GatewayHandshake, AFullMemoryOfAccountsIdsDropsTheLongestRegisteredIdleOne) {
  hold_validation();  // every check is answered by hand
  // user-0's page stays open throughout.
  ASSERT_EQ(sign_in_and_register(1, "token-0", "user-0", "user-0"), "");
  for (std::size_t i = 1; i < Impl::kMaxAccountUserIds; ++i) {
    const std::string user = "user-" + std::to_string(i);
    ASSERT_EQ(sign_in_and_register(2, "token-" + std::to_string(i), user, user), "") << i;
    close_from_client(2);
    outbound.clear();  // each answer is read from the records kept since
  }
  ASSERT_EQ(impl().account_users.size(), Impl::kMaxAccountUserIds);
  ASSERT_EQ(impl().credentials.size(), 1u);

  EXPECT_EQ(sign_in_and_register(2, "token-new", "user-new", "user-new"), "");
  close_from_client(2);
  EXPECT_EQ(impl().account_users.size(), Impl::kMaxAccountUserIds);
  EXPECT_TRUE(impl().account_users.count("user-0"));
  EXPECT_FALSE(impl().account_users.count("user-1"));
  // The dropped id is free again; the next one is still its account's.
  EXPECT_EQ(sign_in_and_register(3, "token-k", "", "user-1"), "");
  EXPECT_EQ(sign_in_and_register(4, "token-k2", "", "user-2"),
            "UserId already belongs to a different authenticated token");
}

// A token the account service accepts without naming a user, keyed only by
// its own claims, registers whatever id it asks for: none of them is kept
// for its account. So it neither keeps an id it registered before that id's
// account signed in, nor pushes an account's id out of the memory by
// registering ids in turn.
TEST_F(GatewayHandshake, AnIdATokenKeyedByItsClaimsRegisteredIsKeptForNobody) {
  hold_validation();  // every check is answered by hand
  const std::string claims = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJtYWxsb3J5In0.c2ln";  // {"sub":"mallory"}
  const std::string identity = driver::accepted_token_identity(claims);
  ASSERT_FALSE(identity.empty());
  ASSERT_EQ(sign_in_and_register(1, claims, identity, "owner"), "");
  close_from_client(1);
  ASSERT_EQ(sign_in_and_register(1, "owner-login", "owner", "owner"), "");
  close_from_client(1);

  for (std::size_t i = 0; i < Impl::kMaxAccountUserIds; ++i) {
    ASSERT_EQ(sign_in_and_register(2, claims, identity, "junk-" + std::to_string(i)), "") << i;
    close_from_client(2);
    outbound.clear();  // each answer is read from the records kept since
  }
  EXPECT_EQ(sign_in_and_register(9, "keyless-login", "", "owner"),
            "UserId already belongs to a different authenticated token");
  EXPECT_EQ(sign_in_and_register(10, "owner-next", "owner", "owner"), "");
}

TEST_F(GatewayHandshake, RegisterUserInfoActionAnswers) {
  ASSERT_TRUE(authenticate(1));
  request(1, json{{"action", "registerUserInfo"}, {"userId", "alice"}});
  EXPECT_TRUE(has(1, "DEVICE_REGISTER_USER_INFO", "21000001"));
  EXPECT_EQ(impl().sessions.at(1).user_id, "alice");
  request(1, json{{"action", "registerUserInfo"}, {"userId", ""}});
  EXPECT_EQ(last(1), std::make_tuple(std::string("DEVICE_REGISTER_USER_INFO"), std::string("21010001"),
                                     std::string("Invalid or reserved userId")));
}

// Another user's pages hold at most all connection slots but two while a
// machine has an owner: the owner's new tab (after a reload, say) and its
// second tab beside it always find a slot and get in with one token check.
// A page with the token of another user's open page is refused at once,
// without a check, so its retries never hold a slot; another token is
// refused once its check names a user other than the owner.
TEST_F(GatewayHandshake, TheLastTwoSlotsStayTheMachineOwnersWhileOtherUsersHoldTheRest) {
  register_user(1, "alice", "token-a");
  impl().owner = "alice";
  std::uint64_t client = 2;
  for (; client < 2 + driver::kWebSocketMaxClients - Impl::kOwnerSlots; ++client) {
    ASSERT_TRUE(authenticate(client, "token-b"));
  }
  close_from_client(1);
  tick();
  ASSERT_FALSE(impl().sessions.count(1));

  const std::uint64_t retry = client++;
  open(retry);
  request(retry, json{{"type", "auth"}, {"token", "token-b"}});
  EXPECT_EQ(close_reason(retry), "1008 Session capacity reached");

  const std::uint64_t third_user = client++;
  EXPECT_FALSE(authenticate(third_user, "token-c"));
  EXPECT_EQ(close_reason(third_user), "1008 Session capacity reached");
  EXPECT_EQ(std::count(outbound.admitted.begin(), outbound.admitted.end(), third_user), 0);

  const std::uint64_t reload = client++;
  EXPECT_TRUE(authenticate(reload, "token-a"));
  EXPECT_EQ(close_reason(reload), "");

  // The owner's second tab beside its page: the owner keeps two slots.
  const std::uint64_t second_tab = client++;
  EXPECT_TRUE(authenticate(second_tab, "token-a"));
  EXPECT_EQ(close_reason(second_tab), "");

  // Once every slot is held, a third tab of the owner is refused as well:
  // the owner has its pages, and no other user's page is closed for it.
  const std::uint64_t third_tab = client++;
  EXPECT_FALSE(authenticate(third_tab, "token-a"));
  EXPECT_EQ(close_reason(third_tab), "1008 Session capacity reached");
  close_from_client(second_tab);
  tick();

  // Without an owner every slot is open to anyone.
  close_from_client(reload);
  tick();
  impl().owner.clear();
  EXPECT_TRUE(authenticate(client, "token-c"));
}

// An account service that holds the check of every token starting with
// "slow" until the test releases it, and accepts every token.
struct HeldChecks {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> released;
  std::vector<std::string> seen;
  // Further tokens held as the "slow" ones are.
  std::set<std::string> also_held;
  bool all = false;

  bool check(const std::string& token) {
    std::unique_lock<std::mutex> lock(mutex);
    seen.push_back(token);
    const bool slow = token.starts_with("slow") || also_held.count(token);
    changed.wait(lock, [&] { return all || !slow || released.count(token); });
    return true;
  }
  void release(const std::string& token) {
    const std::lock_guard<std::mutex> lock(mutex);
    released.insert(token);
    changed.notify_all();
  }
  void release_all() {
    const std::lock_guard<std::mutex> lock(mutex);
    all = true;
    changed.notify_all();
  }
  bool checked(const std::string& token) {
    const std::lock_guard<std::mutex> lock(mutex);
    return std::count(seen.begin(), seen.end(), token) != 0;
  }
};

// The machine's owner has no page open (its credential is kept) when another
// user's pages sign in with tokens the account service is slow over: seven
// checks start, the eighth waits unstarted (the transport may push its
// connection out as one that sent no token), and the owner's page is
// checked at once. A waiting check starts, in the order the sign-ins came,
// when a started one ends, answered or closed. The owner's refreshed token
// is not known, but from the owner's own desktop it is checked at once too.
TEST_F(GatewayHandshake, OtherUsersChecksLeaveTheOwnerAWaitingRoomPlace) {
  const auto held = std::make_shared<HeldChecks>();
  // More account workers than waiting-room places: which checks start is the
  // gateway's choice alone.
  auth = std::make_unique<driver::RemoteAuthService>(
      [held](const std::string& token) { return held->check(token); }, 2 * driver::kAuthChecksAtOnce);
  const std::shared_ptr<void> released_at_end(nullptr, [held](void*) { held->release_all(); });
  register_user(1, "alice", "token-a");
  impl().owner = "alice";
  close_from_client(1);
  tick();
  outbound.checking.clear();
  const auto sign_in = [&](std::uint64_t client, const std::string& token, bool driver_user) {
    open(client, "http://localhost:3000", driver_user);
    request(client, json{{"type", "auth"}, {"token", token}});
    tick();
  };
  // Whether the account service was asked about each token.
  const auto started = [&](std::initializer_list<const char*> tokens) {
    std::vector<bool> seen;
    for (const char* token : tokens) seen.push_back(held->checked(token));
    return seen;
  };
  for (std::uint64_t client = 2; client <= 9; ++client)
    sign_in(client, "slow-" + std::to_string(client), false);
  EXPECT_TRUE(tick_until([&] { return held->checked("slow-8"); }));
  EXPECT_EQ(started({"slow-2", "slow-8", "slow-9"}), (std::vector<bool>{true, true, false}));
  // The waiting one keeps its place all the same: the transport is told it
  // is being checked.
  EXPECT_EQ(outbound.checking, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));

  sign_in(10, "token-a", true);
  EXPECT_EQ(outbound.checking.back(), 10u);
  EXPECT_TRUE(tick_until([&] { return has(10, "OTHER", "20000001"); }));
  sign_in(11, "slow-refreshed", true);
  EXPECT_EQ(outbound.checking.back(), 11u);
  EXPECT_TRUE(tick_until([&] { return held->checked("slow-refreshed"); }));
  sign_in(12, "slow-12", false);
  sign_in(13, "slow-13", false);
  EXPECT_EQ(started({"slow-12", "slow-13"}), (std::vector<bool>{false, false}));

  held->release("slow-2");
  ASSERT_TRUE(tick_until([&] { return has(2, "OTHER", "20000001"); }));
  EXPECT_TRUE(tick_until([&] { return held->checked("slow-9"); }));
  EXPECT_FALSE(held->checked("slow-12"));
  close_from_client(3);
  tick();
  EXPECT_TRUE(tick_until([&] { return held->checked("slow-12"); }));
  // A waiting check whose connection closes was never started.
  close_from_client(13);
  close_from_client(4);
  tick();
  tick();
  EXPECT_FALSE(held->checked("slow-13"));
}

// A new login of the machine owner's account is checked at once, however
// many of another user's checks hang: its token names the owner's account,
// as the owner's registered token did, and such tokens have a worker of
// their own. Anyone can write that name into a token, so such checks take
// nothing else: one that hangs delays only the next token naming the
// owner's account, never the owner's known token nor anyone else's.
TEST_F(GatewayHandshake, ANewLoginOfTheOwnersAccountIsCheckedBesideHangingChecks) {
  // Tokens shaped as signed claims naming the account "alice" ({"sub":"alice"}).
  const std::string alice = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.";
  const std::string first_login = alice + "bG9naW4tMQ";
  const std::string next_login = alice + "bG9naW4tMg";
  const std::string forged = alice + "Zm9yZ2Vk";
  const auto held = std::make_shared<HeldChecks>();
  held->also_held.insert(forged);
  auth = std::make_unique<driver::RemoteAuthService>(
      [held](const std::string& token) { return held->check(token); }, driver::kAuthChecksAtOnce);
  const std::shared_ptr<void> released_at_end(nullptr, [held](void*) { held->release_all(); });
  register_user(1, "alice", first_login);
  impl().owner = "alice";
  close_from_client(1);
  tick();
  outbound.checking.clear();
  const auto sign_in = [&](std::uint64_t client, const std::string& token) {
    open(client);
    request(client, json{{"type", "auth"}, {"token", token}});
    tick();
  };
  // Another user's sign-ins that hang hold every shared worker.
  for (std::uint64_t client = 2; client <= 12; ++client) {
    other_user_signs_in(client, "slow-" + std::to_string(client));
  }
  ASSERT_TRUE(tick_until([&] { return held->checked("slow-8"); }));

  sign_in(20, next_login);
  EXPECT_EQ(outbound.checking.back(), 20u);
  EXPECT_TRUE(tick_until([&] { return has(20, "OTHER", "20000001"); }));
  close_from_client(20);
  tick();

  // A forged token naming the owner's account hangs on that worker: the
  // owner's known token is still checked at once, and the owner's next
  // login once the forged check has ended.
  sign_in(21, forged);
  ASSERT_TRUE(tick_until([&] { return held->checked(forged); }));
  sign_in(22, first_login);
  EXPECT_TRUE(tick_until([&] { return has(22, "OTHER", "20000001"); }));
  sign_in(23, next_login);
  tick();
  EXPECT_FALSE(has(23, "OTHER", "20000001"));
  close_from_client(21);
  held->release(forged);
  EXPECT_TRUE(tick_until([&] { return has(23, "OTHER", "20000001"); }));
  EXPECT_FALSE(held->checked("slow-9"));
}

// Another local user can write the owner's account into any number of
// tokens, but cannot open a connection as the user the driver runs as: its
// tokens naming the owner's account wait and hang among the shared checks,
// and the owner's new login of its account from its own desktop is checked
// at once beside them. Whose page it is after the check is still the
// account's decision.
TEST_F(GatewayHandshake, AnotherUsersTokensNamingTheOwnersAccountNeverHoldUpItsNewLogin) {
  // Tokens shaped as signed claims naming the account "alice" ({"sub":"alice"}).
  const std::string alice = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.";
  const std::string first_login = alice + "bG9naW4tMQ";
  const std::string next_login = alice + "bG9naW4tMg";
  const auto held = std::make_shared<HeldChecks>();
  auth = std::make_unique<driver::RemoteAuthService>(
      [held](const std::string& token) { return held->check(token); }, driver::kAuthChecksAtOnce);
  const std::shared_ptr<void> released_at_end(nullptr, [held](void*) { held->release_all(); });
  register_user(1, "alice", first_login);
  impl().owner = "alice";
  close_from_client(1);
  tick();
  // The other user's forged tokens naming "alice" and other sign-ins, all
  // of which hang, more than every worker but the kept ones.
  std::vector<std::string> forged;
  for (std::uint64_t client = 2; client <= 13; ++client) {
    forged.push_back(alice + "Zm9yZ2Vk" + platform::base64_encode("f" + std::to_string(client + 10)));
    held->also_held.insert(forged.back());
    open_other_user(client);
    request(client, json{{"type", "auth"},
                         {"token", client % 2 == 0 ? forged.back() : "slow-" + std::to_string(client)}});
    tick();
  }
  ASSERT_TRUE(tick_until([&] { return held->checked(forged[0]); }));
  outbound.checking.clear();
  // The forged tokens name the owner's account as its new login does.
  EXPECT_EQ(driver::accepted_token_identity(forged[0]), driver::accepted_token_identity(next_login));

  open(20);
  request(20, json{{"type", "auth"}, {"token", next_login}});
  tick();
  EXPECT_EQ(outbound.checking, std::vector<std::uint64_t>{20});
  EXPECT_TRUE(tick_until([&] { return has(20, "OTHER", "20000001"); }));
  // The other user's checks took no worker beyond the shared ones.
  EXPECT_FALSE(held->checked("slow-13"));
}

// The machine owner signs in from its own desktop within one check's time
// whatever form its token has: a token that names no account in its claims
// (an opaque one) cannot be told from another account's before its check,
// but no other local user can open a connection as the user the driver runs
// as, so such a page's check takes the place kept for that user's sign-ins,
// beside another user's hanging ones; the other user's opaque tokens stay
// among the shared checks.
TEST_F(GatewayHandshake, TheOwnersOpaqueTokenIsCheckedBesideAnotherUsersHangingChecks) {
  const std::string alice = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.";
  const auto held = std::make_shared<HeldChecks>();
  auth = std::make_unique<driver::RemoteAuthService>(
      [held](const std::string& token) { return held->check(token); }, driver::kAuthChecksAtOnce);
  const std::shared_ptr<void> released_at_end(nullptr, [held](void*) { held->release_all(); });
  register_user(1, "alice", alice + "bG9naW4tMQ");
  impl().owner = "alice";
  close_from_client(1);
  tick();
  for (std::uint64_t client = 2; client <= 13; ++client) {
    other_user_signs_in(client, "slow-" + std::to_string(client));
  }
  ASSERT_TRUE(tick_until([&] { return held->checked("slow-8"); }));
  ASSERT_EQ(driver::accepted_token_identity("opaque-login-of-alice"), "");

  outbound.checking.clear();
  open(20);
  request(20, json{{"type", "auth"}, {"token", "opaque-login-of-alice"}});
  tick();
  EXPECT_EQ(outbound.checking, std::vector<std::uint64_t>{20});
  EXPECT_TRUE(tick_until([&] { return has(20, "OTHER", "20000001"); }));
  EXPECT_FALSE(held->checked("slow-9"));
}

// With no machine owner yet (at start, or once the machine was released),
// the sign-ins of the user the driver runs as, of every token form, are
// checked at once beside another local user's hanging ones: the other
// user's checks are shared ones and leave the owner's kept worker alone.
TEST_F(GatewayHandshake, WithoutAnOwnerTheDriversUserSignsInBesideAnotherUsersHangingChecks) {
  const auto held = std::make_shared<HeldChecks>();
  auth = std::make_unique<driver::RemoteAuthService>(
      [held](const std::string& token) { return held->check(token); }, driver::kAuthChecksAtOnce);
  const std::shared_ptr<void> released_at_end(nullptr, [held](void*) { held->release_all(); });
  ASSERT_TRUE(impl().owner.empty());
  for (std::uint64_t client = 2; client <= 13; ++client) {
    other_user_signs_in(client, "slow-" + std::to_string(client));
  }
  ASSERT_TRUE(tick_until([&] { return held->checked("slow-8"); }));
  const char* tokens[] = {"opaque-first-login", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.Zmlyc3Q"};
  std::uint64_t client = 20;
  for (const char* token : tokens) {
    SCOPED_TRACE(token);
    open(client);
    request(client, json{{"type", "auth"}, {"token", token}});
    EXPECT_TRUE(tick_until([&] { return has(client, "OTHER", "20000001"); }));
    ++client;
  }
  // The other user's checks beyond the shared workers never started.
  EXPECT_FALSE(held->checked("slow-9"));
}

// Other users' checks waiting for a worker keep their places only while the
// waiting room keeps places beyond the session slots for newer connections:
// past that, a waiting check is held as others end, in the order it came.
TEST_F(GatewayHandshake, WaitingChecksHoldNoMoreOfTheWaitingRoomThanItSpares) {
  const auto held = std::make_shared<HeldChecks>();
  auth = std::make_unique<driver::RemoteAuthService>(
      [held](const std::string& token) { return held->check(token); }, driver::kAuthChecksAtOnce);
  const std::shared_ptr<void> released_at_end(nullptr, [held](void*) { held->release_all(); });
  register_user(1, "alice", "token-a");
  impl().owner = "alice";
  close_from_client(1);
  tick();
  outbound.checking.clear();
  constexpr std::uint64_t kHeld = driver::kWebSocketWaitingRoom - driver::kWebSocketMaxClients;
  for (std::uint64_t client = 2; client <= kHeld + 3; ++client) {
    open(client);
    request(client, json{{"type", "auth"}, {"token", "slow-" + std::to_string(client)}});
    tick();
  }
  std::vector<std::uint64_t> first;
  for (std::uint64_t client = 2; client < kHeld + 2; ++client) first.push_back(client);
  EXPECT_EQ(outbound.checking, first);
  // One ends: the next in order is held, the last still not.
  held->release("slow-2");
  ASSERT_TRUE(tick_until([&] { return outbound.checking.size() == kHeld + 1; }));
  EXPECT_EQ(outbound.checking.back(), kHeld + 2);
  tick();
  EXPECT_EQ(outbound.checking.size(), kHeld + 1);
}

// Another local user's checks waiting for a worker hold no more of the
// waiting room than the places it may take beyond the session slots: the
// places kept for the driver's user stay free for that user's waiting
// checks, however many of the other user's wait before them.
TEST_F(GatewayHandshake, AnotherUsersWaitingChecksLeaveTheDriversUserItsHeldPlaces) {
  const auto held = std::make_shared<HeldChecks>();
  auth = std::make_unique<driver::RemoteAuthService>(
      [held](const std::string& token) { return held->check(token); }, driver::kAuthChecksAtOnce);
  const std::shared_ptr<void> released_at_end(nullptr, [held](void*) { held->release_all(); });
  register_user(100, "alice", "token-a");
  impl().owner = "alice";
  close_from_client(100);
  tick();
  outbound.checking.clear();
  constexpr std::size_t kOthersHeld = driver::kWebSocketWaitingRoom -
                                      driver::kWebSocketDriverUserWaitingPlaces -
                                      driver::kWebSocketMaxClients;
  std::vector<std::uint64_t> expected;
  std::uint64_t client = 1;
  for (; client <= 2 * kOthersHeld; ++client) {
    other_user_signs_in(client, "slow-" + std::to_string(client));
    if (client <= kOthersHeld) expected.push_back(client);
  }
  EXPECT_EQ(outbound.checking, expected);
  // The driver's user's sign-ins, which may be the owner's, are checked one
  // at a time: all keep their places while they wait.
  for (std::size_t i = 0; i < driver::kWebSocketDriverUserWaitingPlaces; ++i, ++client) {
    open(client);
    request(client, json{{"type", "auth"}, {"token", "slow-" + std::to_string(client)}});
    tick();
    expected.push_back(client);
  }
  EXPECT_EQ(outbound.checking, expected);
}

// The owner's slot goes by the account the account service names, not only
// by the token: a new tab of the owner's with a token the driver has not
// seen gets the kept last slot when the service names the owner's user,
// and a token of another account does not.
TEST_F(GatewayHandshake, TheOwnersKeptSlotFollowsTheAccountTheServiceNames) {
  // Signs in with the account service's answer naming `account_user`, as
  // the service's worker would hand it over.
  const auto sign_in = [this](std::uint64_t client, const std::string& token,
                              const std::string& account_user) {
    open(client);
    request(client, json{{"type", "auth"}, {"token", token}});
    impl().complete_authentication({driver::RemoteAuthResult{client, true, account_user}}, now());
    return has(client, "OTHER", "20000001");
  };
  ASSERT_TRUE(sign_in(1, "token-a", "alice"));
  ASSERT_NO_THROW(impl().register_machine_user(impl().sessions.at(1), json{{"userId", "alice"}}));
  impl().owner = "alice";
  std::uint64_t client = 2;
  for (; client < 2 + driver::kWebSocketMaxClients - Impl::kOwnerSlots; ++client) {
    ASSERT_TRUE(sign_in(client, "token-b", "bob"));
  }
  close_from_client(1);
  tick();
  ASSERT_FALSE(impl().sessions.count(1));

  struct Case {
    const char* name;
    const char* token;
    const char* account_user;
    bool admitted;
  };
  const Case cases[] = {
      {"the owner's token again", "token-a", "alice", true},
      {"a fresh token of the owner's account", "token-a-fresh", "alice", true},
      {"a fresh token of another account", "token-c", "carol", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t tab = client++;
    EXPECT_EQ(sign_in(tab, c.token, c.account_user), c.admitted);
    EXPECT_EQ(close_reason(tab), c.admitted ? "" : "1008 Session capacity reached");
    close_from_client(tab);
    tick();
  }
}

// The transport hears which open pages are the machine owner's (their
// uploads take the owner's share of the receive memory) as the owner
// changes: every page of the owner's login, a page of the owner's account
// with a new token once its check names that account, and none once the
// machine changes hands or has no owner. Each change is told once.
TEST_F(GatewayHandshake, TheTransportHearsWhichPagesAreTheOwnersAsTheOwnerChanges) {
  const auto sign_in = [this](std::uint64_t client, const std::string& token, const std::string& account) {
    open(client);
    request(client, json{{"type", "auth"}, {"token", token}});
    impl().complete_authentication({driver::RemoteAuthResult{client, true, account}}, now());
  };
  sign_in(1, "token-a", "alice");
  ASSERT_NO_THROW(impl().register_machine_user(impl().sessions.at(1), json{{"userId", "alice"}}));
  sign_in(2, "token-b", "bob");
  ASSERT_NO_THROW(impl().register_machine_user(impl().sessions.at(2), json{{"userId", "bob"}}));
  tick();
  EXPECT_TRUE(outbound.owners.empty());

  impl().owner = "alice";
  sign_in(3, "token-a", "alice");        // the owner's login in a second tab
  sign_in(4, "token-a-fresh", "alice");  // a new login of the owner's account
  sign_in(5, "token-c", "carol");
  tick();
  using Owners = std::map<std::uint64_t, bool>;
  EXPECT_EQ(outbound.owners, (Owners{{1, true}, {3, true}, {4, true}}));

  outbound.owners.clear();
  tick();
  EXPECT_TRUE(outbound.owners.empty());

  impl().owner = "bob";
  tick();
  EXPECT_EQ(outbound.owners, (Owners{{1, false}, {2, true}, {3, false}, {4, false}}));

  outbound.owners.clear();
  close_from_client(2);
  impl().owner.clear();
  tick();
  EXPECT_TRUE(outbound.owners.empty());  // the page that was the owner's has gone
}

TEST_F(GatewayHandshake, ClosedEventCancelsTheCheckAndRemovesTheSession) {
  hold_validation();
  open(1);
  request(1, json{{"type", "auth"}, {"token", "token-a"}});
  close_from_client(1);
  EXPECT_TRUE(impl().sessions.empty());
  release_validation();
  tick();
  EXPECT_EQ(outbound.texts(1).size(), 1u);  // nothing after the greeting
}

}  // namespace
}  // namespace plintera::testing
