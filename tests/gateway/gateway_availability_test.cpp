// The availability flags of the status payload, the JSON of one operation
// result, and the publication of each distinct state of a probe, frame or
// configuration operation to the user who started it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Adds helpers that read a client's outbound messages of type MACHINE_CONTROL_OPERATION and count
// how many of them are final states.
class GatewayAvailability : public GatewayFixture {
 protected:
  // The published states; the answers of the starting requests share the
  // type and carry no data.
  std::vector<json> operations(std::uint64_t client) {
    // Only messages whose "data" is an object are kept. The immediate answer to a starting request
    // has null data, as the configuration-write test shows, so it is never counted as a published
    // state.
    std::vector<json> out;
    for (auto& m : outbound.of_type(client, "MACHINE_CONTROL_OPERATION"))
      if (m["data"].is_object()) out.push_back(m);
    return out;
  }
  std::size_t terminal(std::uint64_t client) {
    std::size_t n = 0;
    // A state counts only when data.terminal is exactly true. A missing or false flag adds 0, so
    // settle() can wait for this count to reach 1 or 2.
    for (const auto& m : operations(client)) n += m["data"]["terminal"] == true ? 1 : 0;
    return n;
  }
};

TEST_F(GatewayAvailability, FlagsFollowTheController) {
  // With no owner connected there are 17 flags, and each one is false except "load".
  const json closed = impl().control_availability();
  ASSERT_EQ(closed.size(), 17u);
  for (const auto& [key, value] : closed.items()) EXPECT_EQ(value, key == "load") << key;

  connect_owner(1, "alice");
  ASSERT_TRUE(machine_state("Idle"));
  const json idle = impl().control_availability();
  // Once the owner is connected and the machine is Idle, each JSON key mirrors the controller's
  // availability field of the same name. A renamed field or key fails this equality.
  const auto a = impl().machine_controls.availability();
  EXPECT_EQ(idle, json({{"load", a.load},
                        {"jog", a.jog},
                        {"jogCancel", a.jogCancel},
                        {"home", a.home},
                        {"unlock", a.unlock},
                        {"reset", a.reset},
                        {"setZero", a.setZero},
                        {"probe", a.probe},
                        {"mdi", a.mdi},
                        {"laser", a.laser},
                        {"spindle", a.spindle},
                        {"config", a.config},
                        {"start", a.start},
                        {"pause", a.pause},
                        {"resume", a.resume},
                        {"stop", a.stop},
                        {"frame", a.frame}}));
  // An Idle machine allows jog and reset but neither pause nor jogCancel, since nothing runs to
  // pause or cancel.
  EXPECT_TRUE(idle["jog"]);
  EXPECT_TRUE(idle["reset"]);
  EXPECT_FALSE(idle["pause"]);
  EXPECT_FALSE(idle["jogCancel"]);
}

TEST_F(GatewayAvailability, OperationResultJson) {
  driver::NanoOperationResult result;
  // The numeric state maps to a status text: 3 to "failed", and in the loop below 0 to "ready", 1
  // to "running" and 2 to "success".
  result.state = 3;
  result.operation = "write";
  result.message = "$110 rejected: error:9";
  result.settings = {{110, "500"}, {0, "10"}};
  result.completed = 1;
  result.total = 2;
  // Settings keep the order they were given (110 before 0) as number/value objects. machineCode
  // carries the "error:9" that the message names.
  EXPECT_EQ(Impl::auxiliary_result(result),
            json({{"status", "failed"},
                  {"operation", "write"},
                  {"content", ""},
                  {"message", "$110 rejected: error:9"},
                  {"completed", 1},
                  {"total", 2},
                  {"settings", {{{"number", 110}, {"value", "500"}}, {{"number", 0}, {"value", "10"}}}},
                  {"machineCode", "error:9"}}));
  const std::vector<std::pair<int, std::string>> states = {{0, "ready"}, {1, "running"}, {2, "success"}};
  for (const auto& [state, text] : states) {
    result.state = state;
    const json data = Impl::auxiliary_result(result);
    EXPECT_EQ(data["status"], text);
    EXPECT_FALSE(data.contains("machineCode"));  // only a failed result names a code
  }
  result.state = 3;
  result.message = "no code here";
  // A failed result whose message names no code also leaves machineCode out.
  EXPECT_FALSE(Impl::auxiliary_result(result).contains("machineCode"));
}

TEST_F(GatewayAvailability, EachStateOfAnOperationIsPublishedOnceToItsUser) {
  connect_owner_moving(150ms);
  // Five ticks with no operation started must publish nothing.
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_TRUE(operations(1).empty());  // nothing started, nothing published

  request(1, json{{"action", "zProbe"}, {"maxTravel", 10}, {"plateThickness", 1}});
  ASSERT_TRUE(settle([&] { return terminal(1) == 1; }));
  auto seen = operations(1);
  // No two consecutive published states are equal, so each distinct state goes out once.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]);
  EXPECT_EQ(seen.front()["status"], "progress");
  EXPECT_EQ(seen.front()["code"], "21140100");
  EXPECT_EQ(seen.front()["data"]["terminal"], false);
  EXPECT_EQ(seen.back()["status"], "success");
  EXPECT_EQ(seen.back()["code"], "21100100");
  EXPECT_EQ(seen.back()["data"]["operation"], "zProbe");
  EXPECT_EQ(seen.back()["data"]["probeCalibrated"], impl().machine_controls.probe_calibrated());
  // Ten more ticks of 5 ms after the final state must not publish it again.
  for (int i = 0; i < 10; ++i) {
    advance(5ms);
    tick();
  }
  EXPECT_EQ(operations(1).size(), seen.size());

  // The same operation again: its final state is published again.
  ASSERT_TRUE(machine_state("Idle"));
  request(1, json{{"action", "zProbe"}, {"maxTravel", 10}, {"plateThickness", 1}});
  ASSERT_TRUE(settle([&] { return terminal(1) == 2; }));
  // A second run of the same probe publishes its final state again, even though its data equals
  // the first run's.
  EXPECT_EQ(operations(1).back()["data"], seen.back()["data"]);
}

TEST_F(GatewayAvailability, AFailedConfigurationWriteIsPublishedWithItsCode) {
  connect_owner(1, "alice");
  register_user(2, "bob", "token-b");
  ASSERT_TRUE(machine_state("Idle"));
  // The fake controller answers every "$110=" line with error 9, so the write fails on the
  // machine.
  fake->add_handler("$110=", [](FakeGrbl::Device&, const std::string&) { return FakeGrbl::Reply::error(9); });
  request(1, json{{"action", "machineConfigWrite"}, {"settings", {{{"number", 110}, {"value", "500"}}}}});
  // The request is first answered as accepted, with null data. The failure comes later as a
  // published state.
  EXPECT_EQ(last(1), json({{"status", "success"},
                           {"type", "MACHINE_CONTROL_OPERATION"},
                           {"code", "21100100"},
                           {"data", nullptr}}));
  ASSERT_TRUE(settle([&] { return terminal(1) == 1; }));
  const json failed = operations(1).back();
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["code"], "21130100");
  // The published operation is named "configuration", not by the action "machineConfigWrite".
  EXPECT_EQ(failed["data"]["operation"], "configuration");
  EXPECT_EQ(failed["data"]["status"], "failed");
  EXPECT_EQ(failed["data"]["terminal"], true);
  EXPECT_EQ(failed["data"]["machineCode"], "error:9") << failed.dump();
  EXPECT_TRUE(operations(2).empty());  // another user's session hears nothing
}

TEST_F(GatewayAvailability, AReadyResultIsATerminalSuccess) {
  connect_owner(1, "alice");
  // Assigning the frame operation to alice by hand stands for a frame that ended. One tick
  // publishes its at-rest "ready" result as a terminal success.
  impl().auxiliary_users["frame"] = "alice";
  tick();
  ASSERT_EQ(operations(1).size(), 1u);
  EXPECT_EQ(operations(1)[0]["status"], "success");
  EXPECT_EQ(operations(1)[0]["data"]["status"], "ready");
  EXPECT_EQ(operations(1)[0]["data"]["terminal"], true);
  EXPECT_EQ(operations(1)[0]["data"]["operation"], "frame");

  request(1, json{{"action", "machineControlResult"}});
  const json data = last(1)["data"];
  for (const char* key : {"controls", "zProbe", "frame", "configuration", "probeCalibrated", "laserEnabled",
                          "spindleEnabled", "feedOverrideSupported", "spindleOverrideSupported"}) {
    EXPECT_TRUE(data.contains(key)) << key;
  }
  EXPECT_EQ(data["frame"]["operation"], "frame");
  // The snapshot's "controls" equals control_availability(), and the snapshot carries one entry
  // per operation.
  EXPECT_EQ(data["controls"], impl().control_availability());
}

// An operation holds its user to the login that started it only while it
// runs: once its last state is out and the user's pages have gone, the
// user's next login, with a new token and no account the service names,
// registers the same user id. (The frame's row starts from a result at rest,
// as a frame that ended does.)
TEST_F(GatewayAvailability, AnEndedOperationLeavesItsUserFreeToSignInAgain) {
  // A null request marks the frame row, which is started through auxiliary_users instead of an
  // action.
  const struct {
    const char* name;
    json request;
  } cases[] = {
      {"zProbe", {{"action", "zProbe"}, {"maxTravel", 10}, {"plateThickness", 1}}},
      {"machineConfigWrite",
       {{"action", "machineConfigWrite"}, {"settings", {{{"number", 110}, {"value", "500"}}}}}},
      {"machineConfigRead", {{"action", "machineConfigRead"}}},
      {"frame", nullptr},
  };
  std::uint64_t client = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round uses a new client id and its own token, "login-" plus the id.
    connect_owner(client, "alice", "login-" + std::to_string(client));
    ASSERT_TRUE(machine_state("Idle"));
    if (c.request.is_null()) {
      impl().auxiliary_users["frame"] = "alice";
      tick();
    } else {
      request(client, c.request);
    }
    ASSERT_TRUE(settle([&] { return terminal(client) == 1; }));
    // Reaching the terminal state releases the operation's hold on its user.
    EXPECT_TRUE(impl().auxiliary_users.empty());
    close_from_client(client);
    tick();
    // Closing the user's only page clears both the owner and the stored credentials.
    EXPECT_TRUE(impl().owner.empty());
    EXPECT_TRUE(impl().credentials.empty());
    ++client;
  }
  ASSERT_TRUE(authenticate(client, "login-last"));
  request(client, json{{"action", "registerUserInfo"}, {"userId", "alice"}});
  // After all four operations have ended, a login with a token not used before registers "alice"
  // and is answered with code 21000001.
  EXPECT_EQ(last(client)["code"], "21000001");
}

}  // namespace
}  // namespace plintera::testing
