// The pending unlock followed phase by phase on the fake device, the final
// answer to exactly the clients that asked, and the ownership test in its
// order.
#include <gtest/gtest.h>

#include <string>

#include "gateway_fixture.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Job = driver::DriverWebSocketGateway::Impl::Job;

class GatewayUnlock : public GatewayFixture {
 protected:
  // Three sessions of alice on a machine locked in Alarm; answers held, so
  // an unlock waits for its "ok".
  void SetUp() override {
    FakeGrbl::Options options;
    options.homing_lock_at_start = true;
    fake = std::make_unique<FakeGrbl>(options);
    connect_owner(1, "alice");
    register_user(2, "alice");
    register_user(3, "alice");
    ASSERT_TRUE(machine_state("Alarm"));
    fake->hold_answers(true);
  }
  std::vector<json> unlock_messages(std::uint64_t client, const std::string& status) {
    std::vector<json> out;
    for (auto& m : outbound.of_type(client, "DEVICE_CONTROL_UNLOCK"))
      if (m["status"] == status) out.push_back(m);
    return out;
  }
  static json unlock_data(const std::string& phase, bool terminal, const std::string& message) {
    return json{{"operation", "machine.unlock"}, {"phase", phase},
                {"terminal", terminal},          {"message", message},
                {"previousJobResumed", false},   {"resetSent", false}};
  }
};

TEST_F(GatewayUnlock, ProgressGoesToTheUserAndTheAnswerToTheClientsThatAsked) {
  request(1, json{{"action", "unlock"}});
  const json progress = {{"status", "progress"},
                         {"type", "DEVICE_CONTROL_UNLOCK"},
                         {"code", "21140004"},
                         {"data", unlock_data("waiting_ack", false, "解锁指令已发送，等待机床回复")}};
  for (std::uint64_t client : {1u, 2u, 3u}) {
    ASSERT_EQ(unlock_messages(client, "progress").size(), 1u) << client;
    EXPECT_EQ(unlock_messages(client, "progress")[0], progress);
  }
  ASSERT_TRUE(fake->wait_for_line("$X", 10s));
  for (int i = 0; i < 10; ++i) {
    advance(5ms);
    tick();
  }
  EXPECT_EQ(unlock_messages(1, "progress").size(), 1u);  // unchanged phase: nothing new

  request(2, json{{"action", "unlock"}});  // joins the pending unlock
  EXPECT_EQ(unlock_messages(1, "progress").size(), 2u);
  EXPECT_EQ(unlock_messages(3, "progress").size(), 2u);
  std::size_t unlock_lines = 0;
  for (const auto& line : fake->lines()) unlock_lines += line == "$X" ? 1 : 0;
  EXPECT_EQ(unlock_lines, 1u);

  fake->hold_answers(false);
  ASSERT_TRUE(settle([&] { return !impl().pending_unlock; }));
  const json done = {{"status", "success"},
                     {"type", "DEVICE_CONTROL_UNLOCK"},
                     {"code", "21100004"},
                     {"data", unlock_data("complete", true, "机床已确认解锁指令；软复位为独立操作")}};
  ASSERT_EQ(unlock_messages(1, "success").size(), 1u);
  EXPECT_EQ(unlock_messages(1, "success")[0], done);
  EXPECT_EQ(unlock_messages(2, "success").size(), 1u);
  EXPECT_TRUE(unlock_messages(3, "success").empty());
  // The texts travel as UTF-8, not as escapes.
  bool raw = false;
  for (const auto& text : outbound.texts(1)) raw |= text.find("机床已确认解锁指令") != std::string::npos;
  EXPECT_TRUE(raw);
}

TEST_F(GatewayUnlock, AnUnlockWhoseClientLeftEndsSilently) {
  request(1, json{{"action", "unlock"}});
  ASSERT_TRUE(impl().pending_unlock);
  close_from_client(1);
  fake->hold_answers(false);
  ASSERT_TRUE(settle([&] { return !impl().pending_unlock; }));
  for (std::uint64_t client : {2u, 3u}) {
    EXPECT_TRUE(unlock_messages(client, "success").empty());
    EXPECT_TRUE(unlock_messages(client, "error").empty());
  }
}

TEST_F(GatewayUnlock, AResetInterruptsTheUnlock) {
  request(1, json{{"action", "unlock"}});
  ASSERT_TRUE(fake->wait_for_line("$X", 10s));
  request(1, json{{"action", "softReset"}});
  ASSERT_TRUE(settle([&] { return !impl().pending_unlock; }));
  EXPECT_TRUE(unlock_messages(1, "success").empty());
  const auto errors = unlock_messages(1, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "21130004");
  EXPECT_EQ(errors[0]["data"]["phase"], "interrupted");
  EXPECT_EQ(errors[0]["data"]["terminal"], true);
  EXPECT_EQ(errors[0]["message"], errors[0]["data"]["message"]);
  EXPECT_FALSE(errors[0]["data"]["message"].get<std::string>().empty());
}

// The machine layer reports an unlock ended by a disconnection as finished
// without an error; the browser must hear that it was interrupted.
TEST_F(GatewayUnlock, ADisconnectInterruptsTheUnlock) {
  request(1, json{{"action", "unlock"}});
  ASSERT_TRUE(fake->wait_for_line("$X", 10s));
  request(1, json{{"action", "disconnect"}});
  EXPECT_FALSE(impl().pending_unlock);
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_TRUE(unlock_messages(1, "success").empty());
  const auto errors = unlock_messages(1, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["data"], unlock_data("interrupted", true, "报警恢复已中断，请检查机床状态"));
}

// A link loss ends a pending unlock as a reset or a disconnect does: its
// clients hear that it was interrupted, the machine layer shows no unlock,
// and the next machine's unlock sends its own "$X" instead of joining the
// dead one.
TEST_F(GatewayUnlock, ALinkLossInterruptsTheUnlock) {
  request(1, json{{"action", "unlock"}});
  ASSERT_TRUE(fake->wait_for_line("$X", 10s));
  fake->drop_link();
  ASSERT_TRUE(settle([&] { return !impl().machine_link_open; }));
  EXPECT_FALSE(impl().pending_unlock);
  const auto errors = unlock_messages(1, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "21130004");
  EXPECT_EQ(errors[0]["data"]["phase"], "interrupted");
  EXPECT_EQ(errors[0]["data"]["terminal"], true);
  // The phase's own text, or the link's failure when the machine step saw
  // the loss before the gateway's link check did.
  EXPECT_FALSE(errors[0]["data"]["message"].get<std::string>().empty());
  EXPECT_EQ(machine.snapshot().unlock_phase, 0);
  EXPECT_FALSE(machine.unlocking());
  EXPECT_FALSE(machine.has_manual_operation());

  FakeGrbl::Options options;
  options.homing_lock_at_start = true;
  fake = std::make_unique<FakeGrbl>(options);
  request(1, json{{"action", "connect"}, {"port", fake->slave_path()}});
  ASSERT_TRUE(settle([&] { return !impl().sessions.at(1).connect_pending; }));
  ASSERT_TRUE(machine_state("Alarm"));
  EXPECT_FALSE(impl().machine_active());
  request(1, json{{"action", "unlock"}});
  EXPECT_TRUE(fake->wait_for_line("$X", 10s));
  ASSERT_TRUE(settle([&] { return !impl().pending_unlock; }));
  EXPECT_EQ(unlock_messages(1, "success").size(), 1u);
}

TEST_F(GatewayUnlock, AFailedUnlockCarriesTheMachineCode) {
  fake->hold_answers(false);
  fake->add_handler("$X", [](FakeGrbl::Device&, const std::string&) { return FakeGrbl::Reply::error(9); });
  request(1, json{{"action", "unlock"}});
  ASSERT_TRUE(settle([&] { return !impl().pending_unlock; }));
  const auto errors = unlock_messages(1, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "21130004");
  EXPECT_EQ(errors[0]["data"]["phase"], "failed");
  EXPECT_EQ(errors[0]["data"]["message"], machine.snapshot().error);
  EXPECT_EQ(errors[0]["data"]["machineCode"], "error:9");
}

// The ownership test, step by step in its order.
TEST_F(GatewayUnlock, OwnershipIsTestedInOrder) {
  fake->hold_answers(false);
  ASSERT_TRUE(authenticate(4, "token-d"));
  register_user(5, "bob", "token-b");
  const auto refusal = [&](std::uint64_t client) -> std::string {
    try {
      impl().require_owner(client);
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(refusal(4), "Register user info before accessing the machine");
  EXPECT_EQ(refusal(5), "Device is owned by another user");
  EXPECT_EQ(refusal(1), "");
  Job job;
  job.owner = "bob";
  job.running = true;
  impl().job = job;
  EXPECT_EQ(refusal(1), "Task is owned by another user");
  EXPECT_EQ(refusal(5), "Device is owned by another user");
  impl().job->running = false;
  EXPECT_EQ(refusal(1), "");
  // The owner, once the host reports no link, is told so before anything else.
  machine.native()->Disconnect();
  EXPECT_EQ(refusal(1), "Device not connected");
  EXPECT_EQ(refusal(4), "Register user info before accessing the machine");
}

}  // namespace
}  // namespace plintera::testing
