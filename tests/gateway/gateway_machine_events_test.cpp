// Machine event publishing: the GRBL code reader, the command echo queue
// (pairing, unmatched replies, its bound, no owner), who receives which
// event, and the status payload.
#include <gtest/gtest.h>

#include <string>

#include "job_fixture.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Impl = driver::DriverWebSocketGateway::Impl;

// The prefix is matched without regard to case and written back as "ALARM" or "error". It must
// start a word, so "myerror:5" fails, and it needs digits, so "error:" fails. Whitespace may sit
// between the colon and the number. Only the last line counts, and the last code on it wins. After
// the number, punctuation or bracketed text (even "[a") is allowed, but a word such as "then" or
// "fo" rejects it.
TEST(MachineCode, ReadsOnlyAWholeCodeOnTheLastLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"ALARM:1", "ALARM:1"},
      {"alarm: 2.", "ALARM:2"},
      {"ERROR:20 [Unsupported]", "error:20"},
      {"error:9 for $X", "error:9"},
      {"ALARM:3)", "ALARM:3"},
      {"ALARM:3 then", ""},
      {"myerror:5", ""},
      {"error:5x", ""},
      {"error:", ""},
      {"error:\t 22\r", "error:22"},
      {"ALARM:1\nerror:3", "error:3"},
      {"error:3\nok", ""},
      {"Program stopped by ALARM:9 [Homing]", "ALARM:9"},
      {"error:7\xE3\x80\x82", "error:7"},
      {"error:7 [a", "error:7"},
      {"error:7 fo", ""},
      {"(ALARM:4", "ALARM:4"},
      {"xALARM:4 then error:2", "error:2"},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    json data = json::object();
    Impl::add_machine_code(data, text);
    // An empty expected code means the machineCode key must not be added at all.
    if (*code == '\0') {
      EXPECT_FALSE(data.contains("machineCode"));
    } else {
      EXPECT_EQ(data.value("machineCode", ""), code);
    }
  }
}

class MachineEvents : public JobFixture {
 protected:
  // Queues machine events and runs one machine step.
  void events(const std::vector<std::tuple<std::string, std::string, int>>& list) {
    // Each tuple's kind, text and number are handed to the fake machine. The single tick
    // afterwards publishes them all in order.
    for (const auto& [kind, text, value] : list) machine.event(kind, text, value);
    impl().machine_tick(now());
  }
  std::vector<json> of(std::uint64_t client, const std::string& type) {
    return outbound.of_type(client, type);
  }
};

// Two identical lines are sent, and the two acknowledgements pair with them oldest first, giving
// ids 1 and 2. executionTimeMs is the 7 ms advanced between the two ticks. The "-> G1 X1" suffix
// is stripped from the reply text.
TEST_F(MachineEvents, RepliesPairWithTheOldestCommandOnly) {
  owner_session();
  events({{"tx", "G1 X1", 0}, {"tx", "G1 X1", 1}});
  advance(7ms);
  events({{"ack", "ok -> G1 X1", 0}, {"ack", "ok -> G1 X1", 1}});
  const auto sent = of(1, "MACHINE_COMMAND_SENT");
  const auto done = of(1, "MACHINE_COMMAND_COMPLETE");
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(done.size(), 2u);
  const json& command = sent[0]["data"]["command"];
  EXPECT_EQ(command["id"], 1);
  EXPECT_EQ(command["done"], false);
  EXPECT_EQ(command["response"], nullptr);
  EXPECT_EQ(command["responseTimestamp"], 0);
  EXPECT_EQ(command["generated"], true);
  // The sent echo carries 14 fields and, as the next line shows, is copied to the top-level
  // "message" too.
  EXPECT_EQ(command.size(), 14u);
  EXPECT_EQ(sent[0]["message"], command);  // lifted for older clients
  EXPECT_EQ(done[0]["data"]["command"]["id"], 1);
  EXPECT_EQ(done[1]["data"]["command"]["id"], 2);
  EXPECT_EQ(done[0]["data"]["command"]["ok"], true);
  EXPECT_EQ(done[0]["data"]["command"]["response"], "ok");
  EXPECT_EQ(done[0]["data"]["executionTimeMs"], 7);
  EXPECT_EQ(done[0]["data"]["rawMessage"], "ok");
  EXPECT_TRUE(impl().commands.empty());

  // A reply that does not match the front is published without an id.
  events({{"tx", "G1 X2", 2}, {"ack", "ok -> G1 X9", 2}, {"ack", "ok -> G1 X2", 5}});
  const auto later = of(1, "MACHINE_COMMAND_COMPLETE");
  ASSERT_EQ(later.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(later[i]["data"]["command"]["id"], nullptr);
    EXPECT_EQ(later[i]["data"]["executionTimeMs"], 0);
    EXPECT_EQ(later[i]["data"]["command"]["done"], true);
  }
  EXPECT_EQ(later[2]["data"]["command"]["commandString"], "G1 X9");
  EXPECT_EQ(impl().commands.size(), 1u);
}

TEST_F(MachineEvents, ErrorRepliesCarryTheCodeAndTheRunningTask) {
  owner_session();
  impl().job = Impl::Job{};
  impl().job->task_id = "task-3";
  impl().job->running = true;
  impl().job->owner = "alice";
  // The reply to G5 pairs and takes the running task's id. The "$Z" reply, given -1, matches
  // nothing and gets no taskId.
  events({{"tx", "G5", 4}, {"error-reply", "error:20 -> G5", 4}, {"error-reply", "error:3 -> $Z", -1}});
  const auto errors = of(1, "MACHINE_COMMAND_ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["status"], "error");
  EXPECT_EQ(errors[0]["code"], "22030001");
  EXPECT_EQ(errors[0]["data"]["rawMessage"], "error:20");
  EXPECT_EQ(errors[0]["data"]["machineCode"], "error:20");
  EXPECT_EQ(errors[0]["data"]["taskId"], "task-3");
  EXPECT_EQ(errors[0]["data"]["command"]["error"], true);
  EXPECT_EQ(errors[0]["data"]["command"]["ok"], false);
  EXPECT_EQ(errors[0]["data"]["command"]["generated"], false);  // a job is running
  EXPECT_FALSE(errors[1]["data"].contains("taskId"));           // not a program line
}

TEST_F(MachineEvents, OwnerEventsGoToTheOwnerAndToNobodyWithoutOne) {
  owner_session();
  register_user(2, "bob", "token-b");
  // Command echoes go only to the owner (client 1). A machine message also reaches bob, and its
  // data holds only the raw text.
  events({{"tx", "G0 X1", -1}, {"message", "[MSG:Pgm End]", -1}});
  EXPECT_EQ(of(1, "MACHINE_COMMAND_SENT").size(), 1u);
  EXPECT_TRUE(of(2, "MACHINE_COMMAND_SENT").empty());
  EXPECT_EQ(of(2, "MACHINE_MESSAGE_INFO").size(), 1u);
  EXPECT_EQ(of(2, "MACHINE_MESSAGE_INFO")[0]["data"], json({{"rawMessage", "[MSG:Pgm End]"}}));

  impl().owner.clear();
  // With no owner, no echo, completion or error goes to anyone. Even so, G0 X1 (queued above) and
  // G0 X2 pair with the two replies and empty the queue.
  events({{"tx", "G0 X2", -1}, {"ack", "ok -> G0 X1", -1}, {"error-reply", "error:2 -> G0 X2", -1}});
  for (const std::uint64_t client : {1u, 2u}) {
    EXPECT_EQ(of(client, "MACHINE_COMMAND_SENT").size(), client == 1 ? 1u : 0u);
    EXPECT_TRUE(of(client, "MACHINE_COMMAND_COMPLETE").empty());
    EXPECT_TRUE(of(client, "MACHINE_COMMAND_ERROR").empty());
  }
  EXPECT_TRUE(impl().commands.empty());  // paired even though nobody was told
}

// A tab that has fallen behind (its frames pile up in the server's queue)
// is passed over for command echoes, which come two per streamed line, so
// that a fast job cannot overflow its queue and close it; failures, messages
// and status still reach it, and the echo queue still pairs the replies.
TEST_F(MachineEvents, EchoesPassOverATabThatIsBehind) {
  owner_session();
  register_user(2, "alice");
  // Same inclusive limit as for progress. Client 1 still gets the error reply, the message and the
  // status, while client 2 gets both sent echoes and the completion of id 1.
  outbound.backlog[1] = Impl::kEchoBacklogFrames;
  outbound.backlog[2] = Impl::kEchoBacklogFrames - 1;
  events({{"tx", "G1 X1", 0},
          {"ack", "ok -> G1 X1", 0},
          {"tx", "G1 X2", 1},
          {"error-reply", "error:20 -> G1 X2", 1},
          {"message", "[MSG:Pgm End]", -1},
          {"status", "", 0}});
  EXPECT_TRUE(of(1, "MACHINE_COMMAND_SENT").empty());
  EXPECT_TRUE(of(1, "MACHINE_COMMAND_COMPLETE").empty());
  EXPECT_EQ(of(1, "MACHINE_COMMAND_ERROR").size(), 1u);
  EXPECT_EQ(of(1, "MACHINE_MESSAGE_INFO").size(), 1u);
  EXPECT_EQ(of(1, "DEVICE_STATUS_CHANGE").size(), 1u);
  EXPECT_EQ(of(2, "MACHINE_COMMAND_SENT").size(), 2u);
  EXPECT_EQ(of(2, "MACHINE_COMMAND_COMPLETE").size(), 1u);
  EXPECT_EQ(of(2, "MACHINE_COMMAND_COMPLETE")[0]["data"]["command"]["id"], 1);
  EXPECT_TRUE(impl().commands.empty());

  // Caught up, the tab gets the echoes of the lines sent from then on.
  outbound.backlog[1] = 0;
  // Ids keep counting across the skipped echoes, so this line is id 3.
  events({{"tx", "G1 X3", 2}, {"ack", "ok -> G1 X3", 2}});
  ASSERT_EQ(of(1, "MACHINE_COMMAND_SENT").size(), 1u);
  EXPECT_EQ(of(1, "MACHINE_COMMAND_SENT")[0]["data"]["command"]["id"], 3);
  EXPECT_EQ(of(1, "MACHINE_COMMAND_COMPLETE").size(), 1u);
}

TEST_F(MachineEvents, EchoQueueKeepsTheNewest1024Commands) {
  owner_session();
  // Within the controller's own event log of 1,024, in steps.
  for (int step = 0; step < 3; ++step) {
    std::vector<std::tuple<std::string, std::string, int>> list;
    // Line text X0 through X1199 gives id = index + 1, so 1,200 ids in all.
    for (int i = 0; i < 400; ++i) list.emplace_back("tx", "G1 X" + std::to_string(step * 400 + i), -1);
    events(list);
  }
  ASSERT_EQ(impl().commands.size(), Impl::kMaxCommands);
  // Of the 1,200 commands, the oldest 176 are dropped. The front is id 177, which is G1 X176.
  EXPECT_EQ(impl().commands.front().id, 1200u - 1024u + 1u);
  EXPECT_EQ(impl().commands.back().id, 1200u);
  // This acknowledgement matches the front, pairs as id 177 and shrinks the queue by one.
  events({{"ack", "ok -> G1 X176", -1}});
  EXPECT_EQ(of(1, "MACHINE_COMMAND_COMPLETE").back()["data"]["command"]["id"], 177);
  EXPECT_EQ(impl().commands.size(), Impl::kMaxCommands - 1);
}

TEST_F(MachineEvents, FaultsAndStartupsEmptyTheQueue) {
  owner_session();
  register_user(2, "bob", "token-b");
  impl().job = Impl::Job{};
  impl().job->task_id = "task-5";
  impl().job->error = "Serial link lost";
  // A fault empties the queue and goes to every user, bob included. It carries the job's taskId
  // because job.error is the same text.
  events({{"tx", "G1 X1", 0}, {"fault", "Serial link lost", -1}});
  EXPECT_TRUE(impl().commands.empty());
  const auto faults = of(2, "MACHINE_MESSAGE_ERROR");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0]["code"], "22050012");
  EXPECT_EQ(faults[0]["data"]["taskId"], "task-5");  // the job failed with this very text
  // A startup banner also empties the queue and is published as a message.
  events({{"tx", "G1 X1", 0}, {"startup", "Grbl 1.1h ['$' for help]", -1}});
  EXPECT_TRUE(impl().commands.empty());
  EXPECT_EQ(of(2, "MACHINE_MESSAGE_INFO").size(), 1u);
  // "error:" has no number and publishes nothing, so only "error:9" adds an error. It has no
  // taskId because its text differs from job.error.
  events({{"unsolicited-reply", "error:", -1}, {"unsolicited-reply", "error:9", -1}});
  ASSERT_EQ(of(2, "MACHINE_MESSAGE_ERROR").size(), 2u);
  EXPECT_EQ(of(2, "MACHINE_MESSAGE_ERROR").back()["data"]["machineCode"], "error:9");
  EXPECT_FALSE(of(2, "MACHINE_MESSAGE_ERROR").back()["data"].contains("taskId"));
}

TEST_F(MachineEvents, StatusEventsFollowTheMachine) {
  owner_session();
  register_user(2, "bob", "token-b");
  // Disconnected status: 17 controls and no toolChanging value. positionData is an empty object,
  // not zeros.
  events({{"status", "", -1}});
  const auto offline = of(2, "DEVICE_STATUS_CHANGE");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0]["code"], "22050003");
  EXPECT_EQ(offline[0]["data"]["state"], "DISCONNECTED");
  EXPECT_EQ(offline[0]["data"]["toolChanging"], nullptr);
  EXPECT_EQ(offline[0]["data"]["controls"].size(), 17u);
  // The machine has reported no position yet: none is published.
  EXPECT_EQ(offline[0]["data"]["positionData"], json::object());

  connect_fake_machine();
  outbound.clear();
  fake->set_machine_position({10.1, -3.2, 0});
  fake->set_state("Hold:0");
  // Status comes from polling, so the test runs until the last published state is HOLD.
  ASSERT_TRUE(run_until([&] {
    const auto all = of(2, "DEVICE_STATUS_CHANGE");
    return !all.empty() && all.back()["data"]["state"] == "HOLD";
  }));
  const json data = of(2, "DEVICE_STATUS_CHANGE").back()["data"];
  EXPECT_EQ(data["status"], "HOLD");
  // Positions are compared with float-rounded values, so the payload carries them at float
  // precision.
  EXPECT_EQ(data["positionData"]["machinePosition"]["x"].get<double>(), static_cast<double>(10.1f));
  EXPECT_EQ(data["positionData"]["machinePosition"]["y"].get<double>(), static_cast<double>(-3.2f));
  EXPECT_FALSE(of(1, "DEVICE_STATUS_CHANGE").empty());  // everybody
}

}  // namespace
}  // namespace plintera::testing
