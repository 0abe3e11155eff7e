// The gateway object: construction, delivery and its failures, the publish
// filter, message serialisation and the client reference.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gateway/action_table.h"
#include "gateway_fixture.h"
#include "screen_link/gcode_artifact_publisher.h"
#include "support/fake_mqtt_transport.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using Kind = OutboundRecord::Kind;

// The tests read the gateway's state through impl() and check what each client was sent through
// outbound. GatewayFixture supplies the machine, the auth validator, the callbacks and a temporary
// task folder.
class GatewaySessions : public GatewayFixture {};

TEST_F(GatewaySessions, ConstructionRequiresTheMachineAndDeliveryCallables) {
  auth = std::make_unique<driver::RemoteAuthService>(validator);
  // Each round nulls exactly one required callable, so a refusal can only come from that one. All
  // six callables share the same refusal message.
  for (const char* missing : {"send_text", "close", "list_ports", "connect", "disconnect", "connected"}) {
    SCOPED_TRACE(missing);
    auto out = outbound.bundle();
    auto calls = make_callbacks();
    const std::string name = missing;
    if (name == "send_text") out.send_text = nullptr;
    if (name == "close") out.close = nullptr;
    if (name == "list_ports") calls.list_ports = nullptr;
    if (name == "connect") calls.connect = nullptr;
    if (name == "disconnect") calls.disconnect = nullptr;
    if (name == "connected") calls.connected = nullptr;
    try {
      driver::DriverWebSocketGateway g(out, machine, *auth, calls, version, tasks.path());
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Incomplete gateway callbacks");
    }
  }
  // The optional ones may be missing; without a log no clean-up line is written.
  auto calls = make_callbacks();
  calls.log = nullptr;
  calls.transfer_screen = nullptr;
  driver::DriverWebSocketGateway g(outbound.bundle(false), machine, *auth, calls, version, tasks.path());
  // The fixture's own gateway writes a task_cleanup log line when it is built. With the log
  // callable removed, nothing reaches log_lines.
  EXPECT_TRUE(log_lines.empty());
}

// The gateway is given tasks.path() and appends "tasks" itself. The checkpoint file sits inside
// that folder, and the instance id is 24 lowercase hex characters.
TEST_F(GatewaySessions, GivenTaskFolderHoldsTheCheckpointAndIdIsFixedHex) {
  EXPECT_EQ(impl().task_folder, tasks.path() / "tasks");
  EXPECT_EQ(impl().checkpoint_file, tasks.path() / "tasks" / "checkpoint-current.json");
  ASSERT_EQ(impl().instance_id.size(), 24u);
  EXPECT_EQ(impl().instance_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Construction writes exactly one log line, which names both the task folder and the checkpoint
  // file.
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_EQ(log_lines[0], "task_cleanup directory=" + (tasks.path() / "tasks").string() +
                              " checkpoint=" + (tasks.path() / "tasks" / "checkpoint-current.json").string());
}

// A transport alone leaves mqtt unset, and only a transport together with a publisher builds it.
// The publisher's callable throws, so any upload attempt would fail the test.
TEST_F(GatewaySessions, MqttGatewayNeedsTransportAndPublisherAndStopsWithTheGateway) {
  FakeMqttTransport transport;
  driver::GcodeArtifactPublisher publisher(
      [](const driver::GcodeArtifactFile&, const std::string&, const std::function<bool()>&) -> std::string {
        throw std::runtime_error("unused");
      });
  auth = std::make_unique<driver::RemoteAuthService>(validator);
  {
    driver::DriverWebSocketGateway only_transport(outbound.bundle(), machine, *auth, make_callbacks(),
                                                  version, tasks.path(), nullptr, &transport, nullptr);
    EXPECT_FALSE(only_transport.impl().mqtt);
  }
  driver::DriverWebSocketGateway both(outbound.bundle(), machine, *auth, make_callbacks(), version,
                                      tasks.path(), nullptr, &transport, &publisher);
  ASSERT_TRUE(both.impl().mqtt);
  both.handle(opened_event(1), now());
  both.handle(closed_event(1), now());
  both.tick(now());
  // Opening and closing a client and a tick leave the transport running. Only shutdown stops it,
  // and it stops it exactly once.
  EXPECT_EQ(transport.stops, 0);
  both.shutdown(now());
  EXPECT_EQ(transport.stops, 1);
}

TEST_F(GatewaySessions, ConstructionPrunesExpiredTaskFilesOnlyInAPrivateFolder) {
  namespace fs = std::filesystem;
  const std::string hex24(24, 'a');
  // The two names differ only in their final number, so the prune below depends on file age rather
  // than on the name.
  const std::string old_name = "gcode-" + hex24 + "-" + std::string(16, 'b') + "-3.gc";
  const std::string fresh_name = "gcode-" + hex24 + "-" + std::string(16, 'b') + "-4.gc";
  auth = std::make_unique<driver::RemoteAuthService>(validator);
  const auto plant = [&](const fs::path& folder) {
    fs::create_directories(folder);
    TempFolder::write(folder / old_name, "G0\n");
    TempFolder::write(folder / fresh_name, "G0\n");
    // The old file is backdated eight days while the fresh one keeps its current time. After
    // construction, only the old one is gone.
    fs::last_write_time(folder / old_name, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  };
  const auto own = tasks.path() / "own";
  plant(own);
  driver::DriverWebSocketGateway first(outbound.bundle(), machine, *auth, make_callbacks(), version, own);
  EXPECT_FALSE(fs::exists(own / old_name));
  EXPECT_TRUE(fs::exists(own / fresh_name));
  // Handing a folder to another uid needs root, so without root this half is skipped.
  if (::geteuid() == 0) {
    const auto foreign = tasks.path() / "foreign";
    plant(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    driver::DriverWebSocketGateway second(outbound.bundle(), machine, *auth, make_callbacks(), version,
                                          foreign);
    // Pruning skips a folder owned by another uid, so even the expired file survives.
    EXPECT_TRUE(fs::exists(foreign / old_name));
  }
}

TEST_F(GatewaySessions, InvalidUtf8IsReplacedNotRefused) {
  open(1);
  outbound.clear();
  // The string ends in a UTF-8 lead byte with no continuation byte. The keys are also inserted out
  // of order.
  impl().send(1, json{{"b", std::string("ab\xC3")}, {"a", 1}});
  ASSERT_EQ(outbound.texts(1).size(), 1u);
  // The broken byte becomes U+FFFD (EF BF BD) rather than the message being refused. The keys come
  // out sorted, with "a" before "b".
  EXPECT_EQ(outbound.texts(1)[0], "{\"a\":1,\"b\":\"ab\xEF\xBF\xBD\"}");
}

TEST_F(GatewaySessions, FailedTextDeliveryClosesOnceAndSilencesTheClient) {
  open(1);
  open(2);
  outbound.clear();
  outbound.failing_text.insert(1);
  impl().send(1, json{{"n", 1}});
  impl().send(1, json{{"n", 2}});
  impl().send_raw(1, "ping");
  impl().send_binary(1, "x");
  // Four sends of three kinds leave a single record for client 1. Once the first text fails, the
  // client is closed and every later send to it is dropped.
  ASSERT_EQ(outbound.count(1), 1u);
  EXPECT_EQ(outbound.close_of(1)->code, 1011);
  EXPECT_EQ(outbound.close_of(1)->payload, "Outbound delivery failed");
  EXPECT_TRUE(impl().closed.count(1));
  // The failure affects only client 1, and client 2 still receives its message.
  impl().send(2, json{{"n", 3}});
  EXPECT_EQ(outbound.texts(2).size(), 1u);
}

TEST_F(GatewaySessions, BinaryWithoutCallableOrWithFailureCloses1011) {
  // The first round has no binary callable and the second has one that fails. Both rounds must end
  // in the same close.
  for (bool with : {false, true}) {
    SCOPED_TRACE(with);
    with_binary = with;
    // Dropping the gateway makes the round start from a new gateway.
    gateway_.reset();
    outbound.clear();
    open(5);
    if (with) outbound.failing_binary.insert(5);
    impl().send_binary(5, "abc");
    const auto close = outbound.close_of(5);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, 1011);
    EXPECT_EQ(close->payload, "Outbound binary delivery failed");
    // A failing close is swallowed as well.
    outbound.failing_close = true;
    // Clearing closed lets send_binary reach the close path again, this time with close itself
    // failing. That failure must not escape.
    impl().closed.clear();
    EXPECT_NO_THROW(impl().send_binary(5, "abc"));
    outbound.failing_close = false;
  }
}

// Client 1 is the only one that meets every condition. Client 2 is in MQTT mode (connection_type
// 3), client 3 is marked closed, client 4 is another user, and client 5 has a user_id but never
// authenticated or registered.
TEST_F(GatewaySessions, PublishReachesOnlyAuthenticatedRegisteredNonMqttSessionsOfTheUser) {
  register_user(1, "alice");
  register_user(2, "alice");  // put in MQTT mode below
  register_user(3, "alice");  // closed below
  register_user(4, "bob");
  open(5);  // not authenticated
  impl().sessions.at(2).connection_type = 3;
  impl().closed.insert(3);
  impl().sessions.at(5).user_id = "alice";
  outbound.clear();
  impl().publish(json{{"to", "alice"}}, "alice");
  // An empty user id publishes to every eligible session. This is why bob on client 4 gets only
  // this message.
  impl().publish(json{{"to", "all"}}, "");
  EXPECT_EQ(outbound.texts(1), (std::vector<std::string>{"{\"to\":\"alice\"}", "{\"to\":\"all\"}"}));
  EXPECT_TRUE(outbound.texts(2).empty());
  EXPECT_TRUE(outbound.texts(3).empty());
  EXPECT_EQ(outbound.texts(4), (std::vector<std::string>{"{\"to\":\"all\"}"}));
  EXPECT_TRUE(outbound.texts(5).empty());
}

TEST_F(GatewaySessions, ClientReferenceRules) {
  const std::string longest(256, 'r');
  struct Case {
    json request;
    std::string expected;
    std::string refusal;
  };
  // 256 bytes are accepted and 257 are refused. An embedded NUL is refused with the same message,
  // and a non-string gets its own refusal. An object "data" carrying clientRef wins over the top
  // level, while a non-object "data" falls back to the top level. A null value and an array
  // request both yield an empty reference.
  const Case cases[] = {
      {json{{"clientRef", longest}}, longest, ""},
      {json{{"clientRef", longest + "r"}}, "", "clientRef must be UTF-8 and at most 256 bytes"},
      {json{{"clientRef", std::string("a\0b", 3)}}, "", "clientRef must be UTF-8 and at most 256 bytes"},
      {json{{"clientRef", 5}}, "", "clientRef must be a string"},
      {json{{"data", {{"clientRef", "a"}}}, {"clientRef", "b"}}, "a", ""},
      {json{{"data", 5}, {"clientRef", "b"}}, "b", ""},
      {json{{"clientRef", nullptr}}, "", ""},
      {json::array({1}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    if (c.refusal.empty()) {
      EXPECT_EQ(impl().client_ref(c.request), c.expected);
    } else {
      try {
        impl().client_ref(c.request);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.refusal);
      }
    }
  }
}

TEST_F(GatewaySessions, RegisteredRequiresAUserAndASession) {
  open(1);
  // An unknown client id throws out_of_range. A known client that never registered a user throws
  // logic_error instead.
  EXPECT_THROW(impl().registered(9), std::out_of_range);
  try {
    impl().registered(1);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Register user info before accessing the machine");
  }
}

TEST(GatewayTaskFolder, PerUserFolderUnderTheRuntimeFolder) {
  // The variable is saved and restored on both paths, so later tests see the environment
  // unchanged.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  // With a runtime folder set, the task folder is a child of it whose name ends in the effective
  // uid. An empty value falls back to the system temp directory.
  EXPECT_EQ(driver::default_task_folder(), std::filesystem::path("/run/user/4242") /
                                               ("plintera-driver-tasks-" + std::to_string(::geteuid())));
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(driver::default_task_folder().parent_path(), std::filesystem::temp_directory_path());
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(GatewayTaskFolder, TaskFilesArePrivateAndNeverFollowAPlantedLink) {
  TempFolder root;
  namespace fs = std::filesystem;
  // A folder left with open permissions is tightened before a file is made.
  const auto open_folder = root.path() / "open";
  fs::create_directory(open_folder);
  // The folder starts fully open (0777), so the later check shows the write narrowed it.
  fs::permissions(open_folder, fs::perms::all);
  const auto file = driver::write_task_file(open_folder, "gcode-1.gc", "G0 X1\n");
  // The folder is narrowed to owner-only (0700) and the file is created as 0600.
  EXPECT_EQ(fs::status(open_folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(TempFolder::read(file), "G0 X1\n");
  // An existing name is refused and left as it was.
  EXPECT_THROW(driver::write_task_file(open_folder, "gcode-1.gc", "other"), std::system_error);
  EXPECT_EQ(TempFolder::read(file), "G0 X1\n");
  // A task folder planted as a symlink to somewhere else is refused.
  const auto target = root.path() / "elsewhere";
  fs::create_directory(target);
  fs::create_directory_symlink(target, root.path() / "planted");
  // A symlinked task folder is refused with runtime_error before anything is written, so the link
  // target stays empty.
  EXPECT_THROW(driver::write_task_file(root.path() / "planted", "gcode-2.gc", "G0\n"), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(target));
  // A file name planted as a symlink is not followed.
  fs::create_symlink(target / "victim", open_folder / "gcode-3.gc");
  // A symlinked file name fails the exclusive create, so the link's target file never comes into
  // being.
  EXPECT_THROW(driver::write_task_file(open_folder, "gcode-3.gc", "G0\n"), std::system_error);
  EXPECT_FALSE(fs::exists(target / "victim"));
  // A folder owned by someone else is refused (only root can plant one here).
  if (::geteuid() == 0) {
    const auto foreign = root.path() / "foreign";
    fs::create_directory(foreign);
    // As in the pruning test, chown needs root. A folder owned by another uid is refused before
    // any file is created.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_THROW(driver::write_task_file(foreign, "gcode-4.gc", "G0\n"), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(foreign));
  }
}

}  // namespace
}  // namespace plintera::testing
