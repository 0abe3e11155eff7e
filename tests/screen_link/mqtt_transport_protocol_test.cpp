// The MQTT client's session rules against a scripted broker: exact bytes,
// protocol errors, timers on a manual clock, the in-flight window, resends
// and the stop semantics.
#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <mutex>
#include <thread>

#include "screen_link/fake_mqtt_broker.h"
#include "screen_link/mqtt_event_log.h"
#include "screen_link/mqtt_transport.h"
#include "support/fake_mqtt_transport.h"
#include "support/manual_clock.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using plintera::testing::connack;
using plintera::testing::FakeMqttBroker;
using plintera::testing::FakeMqttClientLink;
using plintera::testing::ManualClock;
using plintera::testing::MqttEventLog;
using plintera::testing::packet_id_of;
using plintera::testing::puback;
using plintera::testing::publish_packet;
using plintera::testing::suback_for;
using plintera::testing::wire;

// QoS 1 messages on "t" with payloads "1" to `count`, under identifiers 1
// to `count`.
std::string numbered_burst(std::uint16_t count) {
  std::string burst;
  for (std::uint16_t id = 1; id <= count; ++id) burst += publish_packet("t", std::to_string(id), 1, id);
  return burst;
}

// The session stayed up, and the messages on "t" came each once, in order.
void expect_numbered_once_in_order(const std::vector<MqttTransportEvent>& events, int count) {
  int messages = 0;
  for (const auto& event : events) {
    EXPECT_NE(event.kind, MqttTransportEvent::disconnected) << event.text;
    if (event.kind == MqttTransportEvent::message && event.topic == "t") {
      ASSERT_EQ(event.payload, std::to_string(++messages));
    }
  }
  EXPECT_EQ(messages, count);
}

class MqttProtocolTest : public ::testing::Test {
 protected:
  MqttSettings settings() const {
    MqttSettings s;
    s.broker = broker_.uri();
    s.client_id = "cid";
    s.username = "u";
    s.password = "p";
    return s;
  }

  std::unique_ptr<MqttTransport> transport(MqttSettings s) {
    MqttTransportSeams seams;
    seams.clock = &clock_;
    return std::make_unique<MqttTransport>(std::move(s), seams);
  }

  // Once the client has reported a disconnect, lets its pause before the
  // next attempt (3 s from the disconnect) run its whole length at once and
  // accepts the attempt. The clock moves only in the client's own waits,
  // never inside an attempt or a write, whose 10 s limits a step there would
  // end first.
  FakeMqttClientLink reconnect() {
    clock_.RunWaitsUntil(clock_.now() + 3s);
    return broker_.accept();
  }

  FakeMqttBroker broker_;
  ManualClock clock_;
};

TEST_F(MqttProtocolTest, ConnectBytesAndOneSubscribePerFilterOnEveryConnection) {
  auto client = transport(settings());
  client->subscribe("b", 0);
  client->subscribe("a/#", 1);
  client->subscribe("b", 1);  // the later QoS wins
  client->start();
  MqttEventLog log(*client);

  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    FakeMqttClientLink link = connection == 0 ? broker_.accept() : reconnect();
    EXPECT_EQ(link.read_packet(), wire({0x10, 21, 0,   4,   'M', 'Q', 'T', 'T', 4, 0xC0, 0,  60,
                                        0,    3,  'c', 'i', 'd', 0,   1,   'u', 0, 1,    'p'}));
    link.send(connack());
    log.wait_kind(MqttTransportEvent::connected);
    const std::string first = link.read_packet();
    const std::string second = link.read_packet();
    const std::uint16_t id1 = packet_id_of(first);
    const std::uint16_t id2 = packet_id_of(second);
    EXPECT_EQ(first, wire({0x82, 8, id1 >> 8, id1 & 0xFF, 0, 3, 'a', '/', '#', 1}));
    EXPECT_EQ(second, wire({0x82, 6, id2 >> 8, id2 & 0xFF, 0, 1, 'b', connection == 0 ? 1 : 0}));
    EXPECT_TRUE(client->connected());
    link.send(suback_for(first) + suback_for(second));
    // A filter added while connected goes out on the same connection.
    client->subscribe("c", 0);
    const std::string third = link.read_packet();
    EXPECT_EQ(third.substr(4), wire({0, 1, 'c', 0}));
    if (connection == 0) {
      link.close();
      EXPECT_EQ(log.wait_kind(MqttTransportEvent::disconnected).text, "MQTT socket peer disconnected");
      EXPECT_FALSE(client->connected());
      client->subscribe("b", 0);  // changed while away: requested with the new QoS
    }
  }
  client->stop();
}

TEST_F(MqttProtocolTest, ProtocolErrorsEndTheSession) {
  struct Case {
    const char* name;
    bool after_connack;
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"ping before connack", false, wire({0xD0, 0x00}), "MQTT packet received before CONNACK"},
      {"publish before connack", false, publish_packet("t", "x", 0, 0),
       "MQTT packet received before CONNACK"},
      {"malformed connack", false, wire({0x20, 0x02, 0x02, 0x00}), "Malformed MQTT CONNACK"},
      {"connack flags", false, wire({0x21, 0x02, 0x00, 0x00}), "Malformed MQTT CONNACK"},
      {"refused", false, connack(5), "MQTT broker rejected connection"},
      {"second connack", true, connack(), "Malformed MQTT CONNACK"},
      {"length bytes", true, wire({0x30, 0xFF, 0xFF, 0xFF, 0xFF}), "Malformed MQTT remaining length"},
      {"length limit", true, wire({0x90, 0x81, 0x80, 0x80, 0x08}), "MQTT packet exceeds limit"},
      {"oversize qos 2", true, wire({0x34, 0x81, 0x80, 0x80, 0x08}), "Unsupported MQTT PUBLISH QoS"},
      {"oversize wildcard", true, wire({0x30, 0x81, 0x80, 0x80, 0x08, 0x00, 0x01, '#'}),
       "Invalid MQTT PUBLISH topic"},
      {"qos 2", true, publish_packet("t", "x", 2, 5), "Unsupported MQTT PUBLISH QoS"},
      {"qos 0 dup", true, publish_packet("t", "x", 0, 0, false, true), "Unsupported MQTT PUBLISH QoS"},
      {"identifier 0", true, publish_packet("t", "x", 1, 0), "Invalid MQTT PUBLISH identifier"},
      {"wildcard topic", true, publish_packet("a/#", "x", 0, 0), "Invalid MQTT PUBLISH topic"},
      {"empty topic", true, publish_packet("", "x", 0, 0), "Malformed MQTT PUBLISH topic"},
      {"missing identifier", true, wire({0x32, 0x03, 0x00, 0x01, 't'}), "Malformed MQTT packet identifier"},
      {"unknown suback", true, wire({0x90, 0x03, 0x12, 0x34, 0x00}), "Unexpected MQTT SUBACK"},
      {"long puback", true, wire({0x40, 0x03, 0x00, 0x01, 0x00}), "Malformed MQTT PUBACK"},
      {"pingresp body", true, wire({0xD0, 0x01, 0x00}), "Malformed MQTT PINGRESP"},
      {"pubrec", true, wire({0x50, 0x02, 0x00, 0x01}), "Unexpected MQTT server packet"},
      {"server connect", true, wire({0x10, 0x00}), "Unexpected MQTT server packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = transport(settings());
    client->start();
    MqttEventLog log(*client);
    FakeMqttClientLink link = broker_.accept();
    link.read_packet();
    if (c.after_connack) {
      link.send(connack());
      log.wait_kind(MqttTransportEvent::connected);
    }
    link.send(c.bytes);
    EXPECT_EQ(log.wait_kind(MqttTransportEvent::disconnected).text, c.text);
    EXPECT_TRUE(link.closed_by_client());
    EXPECT_FALSE(client->connected());
    client->stop();
  }
}

TEST_F(MqttProtocolTest, PacketsSplitAndJoinedAcrossReads) {
  auto client = transport(settings());
  client->start();
  MqttEventLog log(*client);
  FakeMqttClientLink link = broker_.accept();
  link.read_packet();
  // CONNACK and two messages in one write, then one message byte by byte.
  link.send(connack() + publish_packet("t/1", "one", 0, 0) + publish_packet("t/2", "two", 1, 9, true));
  const std::string third = publish_packet("t/3", std::string(300, 'x'), 0, 0);
  for (const char byte : third) {
    link.send(std::string(1, byte));
  }
  log.wait_kind(MqttTransportEvent::connected);
  const auto one = log.wait_kind(MqttTransportEvent::message);
  const auto two = log.wait_kind(MqttTransportEvent::message);
  const auto three = log.wait_kind(MqttTransportEvent::message);
  EXPECT_EQ(one.topic, "t/1");
  EXPECT_EQ(one.payload, "one");
  EXPECT_EQ(two.topic, "t/2");
  EXPECT_EQ(two.qos, 1);
  EXPECT_TRUE(two.retained);
  EXPECT_FALSE(two.duplicate);
  EXPECT_EQ(three.payload, std::string(300, 'x'));
  EXPECT_EQ(link.read_packet(), puback(9));  // QoS 1 is acknowledged
  // A PUBACK for an unknown identifier and a PINGRESP without PINGREQ are accepted.
  link.send(puback(4242) + wire({0xD0, 0x00}) + publish_packet("t/4", "", 0, 0));
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::message).topic, "t/4");
  EXPECT_TRUE(client->connected());
  client->stop();
}

TEST_F(MqttProtocolTest, RejectedSubscriptionIsRequestedAgainAfterReconnecting) {
  auto client = transport(settings());
  client->subscribe("dev/+/status", 1);
  client->start();
  MqttEventLog log(*client);
  FakeMqttClientLink link = broker_.accept_session();
  const std::string subscribe = link.read_packet();
  link.send(suback_for(subscribe, 0x80));
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::disconnected).text, "MQTT subscription rejected");
  FakeMqttClientLink again = reconnect();
  again.read_packet();
  again.send(connack());
  EXPECT_EQ(again.read_packet().substr(4), subscribe.substr(4));
  client->stop();
}

TEST_F(MqttProtocolTest, ReconnectPauseOfThreeSecondsOnTheClock) {
  auto client = transport(settings());
  client->start();
  MqttEventLog log(*client);
  broker_.accept().close();
  log.wait_kind(MqttTransportEvent::disconnected);
  clock_.Advance(2'900ms);
  EXPECT_FALSE(broker_.waiting(100));
  clock_.Advance(100ms);
  EXPECT_TRUE(broker_.waiting(10'000));
  client->stop();
}

TEST_F(MqttProtocolTest, OverlongConnectStringEndsTheAttempt) {
  MqttSettings s = settings();
  s.client_id = std::string(65'536, 'c');
  auto client = transport(s);
  client->start();
  MqttEventLog log(*client);
  FakeMqttClientLink link = broker_.accept();
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::disconnected).text, "MQTT string exceeds protocol limit");
  EXPECT_TRUE(link.closed_by_client());
  client->stop();
}

TEST_F(MqttProtocolTest, ConnackDeadlineOnTheClock) {
  auto client = transport(settings());
  client->start();
  MqttEventLog log(*client);
  FakeMqttClientLink link = broker_.accept();
  link.read_packet();
  const auto event = log.wait_kind(MqttTransportEvent::disconnected, [&] { clock_.Advance(1s); });
  EXPECT_EQ(event.text, "MQTT CONNACK timed out");
  client->stop();
}

// A PUBLISH over the 16 MiB packet limit is counted past as it arrives,
// never kept: the session goes on, a QoS 1 one is acknowledged so that the
// broker drops it, and each is reported once with its topic and size.
TEST_F(MqttProtocolTest, OversizePublishesAreReadPastAndAcknowledged) {
  auto client = transport(settings());
  client->start();
  MqttEventLog log(*client);
  FakeMqttClientLink link = broker_.accept_session();
  log.wait_kind(MqttTransportEvent::connected);

  // Built by hand: the client's own packet writer refuses such a size.
  const auto oversize = [](std::uint8_t first, const std::string& head, std::size_t payload) {
    std::string out(1, static_cast<char>(first));
    for (std::size_t length = head.size() + payload;; length /= 128) {
      out += static_cast<char>(length % 128 | (length >= 128 ? 0x80 : 0));
      if (length < 128) break;
    }
    return out + head + std::string(payload, 'x');
  };
  const std::size_t payload = 16'777'217;
  const std::string qos0 = oversize(0x31, wire({0, 5, 'b', 'i', 'g', '/', '0'}), payload);
  const std::string qos1 = oversize(0x3A, wire({0, 5, 'b', 'i', 'g', '/', '1', 0x12, 0x34}), payload);
  // The second one arrives with its variable header cut after the topic
  // length, and the small message that follows it in the same write.
  link.send(qos0 + qos1.substr(0, 7));
  link.send(qos1.substr(7, 1'000'000));
  link.send(qos1.substr(1'000'007) + publish_packet("after", "m", 1, 7));

  EXPECT_EQ(link.read_packet(), puback(0x1234));  // none for the QoS 0 one
  EXPECT_EQ(link.read_packet(), puback(7));
  const auto first = log.wait_kind(MqttTransportEvent::dropped);
  EXPECT_EQ(first.topic, "big/0");
  EXPECT_EQ(first.qos, 0);
  EXPECT_TRUE(first.retained);
  EXPECT_FALSE(first.duplicate);
  EXPECT_EQ(first.size, 2 + 5 + payload);
  EXPECT_TRUE(first.payload.empty());
  const auto second = log.wait_kind(MqttTransportEvent::dropped);
  EXPECT_EQ(second.topic, "big/1");
  EXPECT_EQ(second.qos, 1);
  EXPECT_TRUE(second.duplicate);
  EXPECT_EQ(second.size, 2 + 5 + 2 + payload);
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::message).payload, "m");
  EXPECT_TRUE(client->connected());
  for (const MqttTransportEvent& event : log.all()) {
    EXPECT_NE(event.kind, MqttTransportEvent::disconnected) << event.text;
  }
  client->stop();
}

TEST_F(MqttProtocolTest, PingAfterThirtySecondsOfSilenceAndPingrespDeadline) {
  auto client = transport(settings());
  client->start();
  MqttEventLog log(*client);
  FakeMqttClientLink link = broker_.accept_session();
  log.wait_kind(MqttTransportEvent::connected);
  clock_.Advance(29s);
  EXPECT_FALSE(link.readable(50));
  // The clock stands at 30 s until the PINGREQ has come, so it goes at 30 s
  // exactly and its deadline is 90 s.
  clock_.Advance(1s);
  EXPECT_EQ(link.read_packet(), wire({0xC0, 0x00}));
  // Bytes from the broker move the silence limit to 120 s; only a PINGRESP
  // answers the PINGREQ, whose deadline these bytes, come with it, leave.
  link.send(publish_packet("news", "x", 0, 0));
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::message).topic, "news");
  // At 89 s the session still works: a message written now is delivered.
  clock_.Advance(59s);
  ASSERT_TRUE(client->publish(1, "alive", "x", 0, false));
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::published).token, 1u);
  EXPECT_EQ(link.read_packet(), wire({0x30, 0x08, 0x00, 0x05, 'a', 'l', 'i', 'v', 'e', 'x'}));
  clock_.Advance(1s);
  const auto event = log.wait_kind(MqttTransportEvent::disconnected);
  EXPECT_EQ(event.text, "MQTT PINGRESP timed out");
  client->stop();
}

// The broker answers a PINGREQ behind what it had queued for the client
// before it, and mosquitto's WebSocket listener drains a long backlog at
// about ten 4 kB messages a second. So while bytes still come the PINGRESP
// may be behind them: its deadline counts from the latest bytes received,
// and a broker that then falls silent is given up 60 s after its last byte
// (the session's wait, which runs its whole length here, ends just then).
// The PINGREQ goes before the backlog comes, or while a full event queue
// holds the session, its PINGRESP's count then starting when the user
// polls.
class MqttBacklogTest : public MqttProtocolTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MqttBacklogTest, DrainingSlowlyKeepsThePingrespDeadlineBehindItsLastByte) {
  const bool held = GetParam();
  auto client = transport(settings());
  client->start();
  MqttEventLog log(*client);
  FakeMqttClientLink link = broker_.accept_session();
  std::uint16_t next_id = 1;
  if (held) {
    // The CONNACK was taken once these are acknowledged.
    link.send(numbered_burst(1'030));
    for (; next_id <= 1'023; ++next_id) ASSERT_EQ(link.read_packet(), puback(next_id)) << next_id;
  } else {
    log.wait_kind(MqttTransportEvent::connected);
  }
  const auto quiet = clock_.now();  // nothing sent since
  clock_.RunWaitsUntil(quiet + 30s);
  ASSERT_EQ(link.read_packet(), wire({0xC0, 0}));
  log.drain();  // ends a hold
  for (; next_id <= (held ? 1'030 : 0); ++next_id) ASSERT_EQ(link.read_packet(), puback(next_id)) << next_id;

  // 100 s of backlog, a message every 5 s, each acknowledged as it comes.
  for (int i = 0; i < 20; ++i, ++next_id) {
    clock_.Advance(5s);
    link.send(publish_packet("backlog", std::to_string(i), 1, next_id));
    ASSERT_EQ(link.read_packet(), puback(next_id)) << i;
  }
  const auto last_byte = clock_.now();
  clock_.RunWaitsUntil(last_byte + 60s);
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::disconnected).text, "MQTT PINGRESP timed out");
  EXPECT_EQ(clock_.now(), last_byte + 60s);
  client->stop();
  int messages = 0;
  for (const auto& event : log.all()) {
    messages += event.kind == MqttTransportEvent::message;
    EXPECT_FALSE(event.duplicate);
  }
  EXPECT_EQ(messages, (held ? 1'030 : 0) + 20);
}

INSTANTIATE_TEST_SUITE_P(PingreqSent, MqttBacklogTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WhileHeld" : "BeforeTheBacklog";
                         });

TEST_F(MqttProtocolTest, BusyConnectionSendsNoPingButSilenceEndsItAfterNinetySeconds) {
  auto client = transport(settings());
  client->start();
  MqttEventLog log(*client);
  FakeMqttClientLink link = broker_.accept_session();
  log.wait_kind(MqttTransportEvent::connected);
  for (std::uint64_t token = 1; token <= 3; ++token) {
    clock_.Advance(29s);
    ASSERT_TRUE(client->publish(token, "busy", "x", 0, false));
    EXPECT_EQ(log.wait_kind(MqttTransportEvent::published).token, token);
    EXPECT_EQ(link.read_packet(), wire({0x30, 0x07, 0x00, 0x04, 'b', 'u', 's', 'y', 'x'}));
  }
  clock_.Advance(3s);  // 90 s since the CONNACK, the last bytes received
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::disconnected).text, "MQTT keepalive timed out");
  EXPECT_TRUE(link.closed_by_client());  // no PINGREQ came before the close
  client->stop();
}

TEST_F(MqttProtocolTest, TenInFlightResentAfterReconnectBehindTheSubscriptions) {
  auto client = transport(settings());
  client->start();
  MqttEventLog log(*client);
  FakeMqttClientLink link = broker_.accept_session();
  log.wait_kind(MqttTransportEvent::connected);
  for (std::uint64_t token = 1; token <= 12; ++token) {
    ASSERT_TRUE(client->publish(token, "q/" + std::to_string(token), "m", 1, token == 2));
  }
  std::vector<std::uint16_t> ids;
  for (int i = 1; i <= 10; ++i) {
    const std::string publish = link.read_packet();
    EXPECT_EQ(static_cast<unsigned char>(publish[0]), i == 2 ? 0x33 : 0x32);
    ids.push_back(packet_id_of(publish));
  }
  // The window is full: a subscription asked for now comes before any
  // eleventh message.
  client->subscribe("sync", 0);
  const std::string subscribe = link.read_packet();
  EXPECT_EQ(static_cast<unsigned char>(subscribe[0]), 0x82);
  link.send(puback(ids[0]));
  const auto done = log.wait_kind(MqttTransportEvent::published);
  EXPECT_EQ(done.token, 1u);
  EXPECT_EQ(done.qos, 1);
  const std::string eleventh = link.read_packet();
  EXPECT_EQ(eleventh.substr(2, 6), wire({0, 4, 'q', '/', '1', '1'}));
  link.close();
  log.wait_kind(MqttTransportEvent::disconnected);

  // After the next CONNACK the subscription goes first, so that a broker
  // that lost the session has it in place before a reply to a resent message
  // can come; then the ten in flight go again with DUP, under their
  // identifiers, in ascending order, before any new message.
  FakeMqttClientLink again = reconnect();
  again.read_packet();
  again.send(connack());
  EXPECT_EQ(again.read_packet().substr(4), subscribe.substr(4));
  std::vector<std::uint16_t> resent;
  for (int i = 0; i < 10; ++i) {
    const std::string publish = again.read_packet();
    const unsigned first = static_cast<unsigned char>(publish[0]);
    EXPECT_TRUE(first == 0x3A || first == 0x3B) << first;
    EXPECT_EQ(first == 0x3B, publish.find("q/2") != std::string::npos);
    resent.push_back(packet_id_of(publish));
  }
  EXPECT_TRUE(std::is_sorted(resent.begin(), resent.end()));
  for (const std::uint16_t id : resent) again.send(puback(id));
  const std::string twelfth = again.read_packet();
  EXPECT_EQ(twelfth.substr(2, 6), wire({0, 4, 'q', '/', '1', '2'}));
  again.send(puback(packet_id_of(twelfth)));
  std::set<std::uint64_t> tokens;
  while (tokens.size() < 11) {
    tokens.insert(log.wait_kind(MqttTransportEvent::published).token);
  }
  EXPECT_EQ(*tokens.begin(), 2u);
  EXPECT_EQ(*tokens.rbegin(), 12u);
  client->stop();
  for (const auto& event : log.all()) EXPECT_NE(event.kind, MqttTransportEvent::publish_failed);
}

TEST_F(MqttProtocolTest, StopFailsQueuedThenInFlightMessages) {
  auto client = transport(settings());
  client->start();
  MqttEventLog log(*client);
  FakeMqttClientLink link = broker_.accept_session();
  log.wait_kind(MqttTransportEvent::connected);
  for (std::uint64_t token = 1; token <= 13; ++token) {
    ASSERT_TRUE(client->publish(100 + token, "t", "m", 1, false));
  }
  for (int i = 0; i < 10; ++i) link.read_packet();
  client->stop();
  EXPECT_FALSE(client->publish(1, "t", "m", 0, false));
  std::vector<std::pair<std::uint64_t, std::string>> failed;
  for (const auto& event : client->poll()) {
    if (event.kind == MqttTransportEvent::publish_failed) failed.emplace_back(event.token, event.text);
  }
  ASSERT_EQ(failed.size(), 13u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(failed[i], std::make_pair(std::uint64_t{111 + i}, std::string("MQTT transport stopped")));
  }
  for (std::size_t i = 3; i < 13; ++i) {
    EXPECT_EQ(failed[i],
              std::make_pair(std::uint64_t{98 + i}, std::string("MQTT transport stopped before PUBACK")));
  }
  client->stop();  // repeated: nothing more
  EXPECT_TRUE(client->poll().empty());
}

// A burst the user does not poll fills the event queue (1,024 events: the
// connected event and 1,023 messages). The client then leaves the rest in
// the socket, unread and unacknowledged, and keeps the session: it still
// writes its own packets, the time it holds its input counts neither
// against the broker's silence nor against a PINGRESP that may wait among
// the unread bytes, and once the user polls, every message comes in order
// and is acknowledged exactly once.
TEST_F(MqttProtocolTest, AFullEventQueueHoldsTheInputAndKeepsTheSession) {
  constexpr std::uint16_t kBurst = 1'500;
  auto client = transport(settings());
  client->start();
  FakeMqttClientLink link = broker_.accept_session();
  std::string burst;
  for (std::uint16_t id = 1; id <= kBurst; ++id) burst += publish_packet("t", std::to_string(id), 1, id);
  link.send(burst);
  for (std::uint16_t id = 1; id <= 1'023; ++id) ASSERT_EQ(link.read_packet(), puback(id)) << id;

  // Held: the client still publishes, pings and subscribes.
  ASSERT_TRUE(client->publish(9, "out", "m", 1, false));
  const std::string out = link.read_packet();
  ASSERT_EQ(out, publish_packet("out", "m", 1, packet_id_of(out)));
  link.send(puback(packet_id_of(out)));
  // A held session pings once it has sent nothing for 30 s, and goes on
  // past the PINGRESP limit and the silence limit (90 s here), counted in
  // held time. The clock moves only in the client's own waits.
  const auto quiet = clock_.now();  // nothing sent since
  clock_.RunWaitsUntil(quiet + 120s);
  for (int ping = 1; ping <= 4; ++ping) ASSERT_EQ(link.read_packet(), wire({0xC0, 0})) << ping;
  client->subscribe("late", 1);
  const std::string subscribe = link.read_packet();
  const std::uint16_t subscribe_id = packet_id_of(subscribe);
  ASSERT_EQ(subscribe, wire({0x82, 9, subscribe_id >> 8, subscribe_id & 0xFF, 0, 4, 'l', 'a', 't', 'e', 1}));
  link.send(suback_for(subscribe) + wire({0xD0, 0}));

  // The user takes the events: the rest is read and acknowledged in order.
  MqttEventLog log(*client);
  log.drain();
  for (std::uint16_t id = 1'024; id <= kBurst; ++id) ASSERT_EQ(link.read_packet(), puback(id)) << id;
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::published).token, 9u);
  log.wait([&](const MqttTransportEvent& e) { return e.payload == std::to_string(kBurst); });
  // The PINGRESP was taken: 30 s after the last PUBACK the next packet is a
  // new PINGREQ, no PUBACK again.
  clock_.RunWaitsUntil(clock_.now() + 30s);
  EXPECT_EQ(link.read_packet(), wire({0xC0, 0}));

  std::vector<std::string> payloads;
  int connected = 0;
  for (const auto& event : log.all()) {
    EXPECT_NE(event.kind, MqttTransportEvent::disconnected) << event.text;
    connected += event.kind == MqttTransportEvent::connected;
    if (event.kind != MqttTransportEvent::message) continue;
    EXPECT_FALSE(event.duplicate);
    payloads.push_back(event.payload);
  }
  EXPECT_EQ(connected, 1);
  ASSERT_EQ(payloads.size(), kBurst);
  for (std::size_t i = 0; i < payloads.size(); ++i) ASSERT_EQ(payloads[i], std::to_string(i + 1));
  client->stop();
}

// The broker ends a session that sends nothing for its keep-alive and a
// half (90 s), and the PINGRESPs to a held session lie unread among the held
// bytes. So a held session sends a PINGREQ after every 30 s it has sent
// nothing, however long the hold: after five such intervals the session is
// the same, and each held message comes once and is acknowledged once.
// The held session's waits run their whole length here, so each PINGREQ
// shows that the wait before it ended at its moment: a held session that
// slept past it would send none by then.
TEST_F(MqttProtocolTest, AHeldSessionPingsEveryThirtySeconds) {
  auto client = transport(settings());
  client->start();
  FakeMqttClientLink link = broker_.accept_session();
  link.send(numbered_burst(1'030));
  for (std::uint16_t id = 1; id <= 1'023; ++id) ASSERT_EQ(link.read_packet(), puback(id)) << id;
  const auto held = clock_.now();  // the last PUBACK went now, and the hold began

  // Five times: a PINGREQ when 30 s have passed since the last packet sent.
  for (int interval = 1; interval <= 5; ++interval) {
    clock_.RunWaitsUntil(held + interval * 30s);
    ASSERT_EQ(link.read_packet(), wire({0xC0, 0})) << interval;
    EXPECT_EQ(clock_.now(), held + interval * 30s) << interval;
    link.send(wire({0xD0, 0}));
  }

  MqttEventLog log(*client);
  log.drain();
  for (std::uint16_t id = 1'024; id <= 1'030; ++id) ASSERT_EQ(link.read_packet(), puback(id)) << id;
  log.wait([](const MqttTransportEvent& e) { return e.payload == "1030"; });
  expect_numbered_once_in_order(log.all(), 1'030);
  client->stop();
}

// A clock that moves only by hand, whose waits run their whole length in
// real time (only a wake-up ends them early), and that polls the transport
// each time the session is about to wait: the latest moment at which a user
// can make room before the session sleeps.
class PollingBeforeEachWait final : public platform::Clock {
 public:
  platform::TimePoint now() const override { return clock_.now(); }
  std::chrono::milliseconds longest_wait() const override {
    if (transport != nullptr) {
      auto taken = transport->poll();
      const std::lock_guard<std::mutex> guard(mutex_);
      for (auto& event : taken) events_.push_back(std::move(event));
    }
    return std::chrono::milliseconds::max();
  }
  std::vector<MqttTransportEvent> events() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

  MqttTransport* transport = nullptr;

 private:
  ManualClock clock_;
  mutable std::mutex mutex_;
  mutable std::vector<MqttTransportEvent> events_;
};

// A poll that makes room ends the hold at once, not at the session's next
// deadline: here a session that found the room only by itself would sleep
// until its PINGREQ is due, 30 s after the hold began, and the rest of the
// burst would not be acknowledged within the scripted broker's 10 s read
// limit. (The burst comes in one read, so the session holds it in the pass
// that fills the queue, and is polled just before it would sleep.)
TEST_F(MqttProtocolTest, APollEndsTheHoldWithoutWaitingForTheKeepAlive) {
  PollingBeforeEachWait clock;
  MqttTransportSeams seams;
  seams.clock = &clock;
  MqttTransport client(settings(), seams);
  clock.transport = &client;
  client.start();
  FakeMqttClientLink link = broker_.accept_session();
  link.send(numbered_burst(1'100));
  for (std::uint16_t id = 1; id <= 1'100; ++id) ASSERT_EQ(link.read_packet(), puback(id)) << id;
  client.stop();
  std::vector<MqttTransportEvent> events = clock.events();
  for (auto& event : client.poll()) events.push_back(std::move(event));  // after the last wait
  expect_numbered_once_in_order(events, 1'100);
}

// While held, the bytes stay with the broker, so what waits there is not
// bounded by the input limit (16 MiB and 64 KiB): 24 MiB of messages behind
// a full event queue keep the session, and arrive once the user polls.
TEST_F(MqttProtocolTest, AHoldWithMoreThanTheInputLimitWaitingKeepsTheSession) {
  // With the connected event, the first 1,023 fill the event queue; the
  // 1,024th, small too, begins the hold as soon as it has come.
  constexpr std::uint16_t kSmall = 1'030;
  constexpr std::uint16_t kLarge = 24;
  auto client = transport(settings());
  client->start();
  FakeMqttClientLink link = broker_.accept_session();
  std::string backlog = numbered_burst(kSmall);
  const std::string mebibyte(1 << 20, 'm');
  for (std::uint16_t id = kSmall + 1; id <= kSmall + kLarge; ++id) {
    backlog += publish_packet("large/" + std::to_string(id), mebibyte, 1, id);
  }
  // The broker's writes block while the client leaves its socket unread; a
  // stop of the client (also when an assertion ends the test) ends them.
  std::thread broker_writes([&] {
    try {
      link.send(backlog);
    } catch (const std::runtime_error&) {
    }
  });
  struct StopThenJoin {
    MqttTransport& client;
    std::thread& writes;
    ~StopThenJoin() {
      client.stop();
      writes.join();
    }
  } stop_then_join{*client, broker_writes};

  for (std::uint16_t id = 1; id <= 1'023; ++id) ASSERT_EQ(link.read_packet(), puback(id)) << id;
  // Each PINGREQ shows one more pass of the held session. A session that
  // read on while held would take up to 64 KiB a pass and pass the input
  // limit within about 260 of them. The clock moves only in the session's
  // own waits, never under a write, whose 10 s limit it would end.
  const auto quiet = clock_.now();  // nothing sent since
  for (int pass = 1; pass <= 300; ++pass) {
    clock_.RunWaitsUntil(quiet + pass * 30s);
    ASSERT_EQ(link.read_packet(), wire({0xC0, 0})) << pass;
  }

  MqttEventLog log(*client);
  log.drain();
  for (std::uint16_t id = 1'024; id <= kSmall + kLarge; ++id) ASSERT_EQ(link.read_packet(), puback(id)) << id;
  const std::string last = "large/" + std::to_string(kSmall + kLarge);
  log.wait([&](const MqttTransportEvent& e) { return e.topic == last; });
  expect_numbered_once_in_order(log.all(), kSmall);
  std::vector<std::string> large;
  int connected = 0;
  for (const auto& event : log.all()) {
    connected += event.kind == MqttTransportEvent::connected;
    if (event.kind == MqttTransportEvent::message && event.topic != "t") {
      EXPECT_EQ(event.payload.size(), mebibyte.size());
      large.push_back(event.topic);
    }
  }
  EXPECT_EQ(connected, 1);
  ASSERT_EQ(large.size(), kLarge);
  for (std::uint16_t i = 0; i < kLarge; ++i) EXPECT_EQ(large[i], "large/" + std::to_string(kSmall + 1 + i));
}

TEST_F(MqttProtocolTest, PublishAndSubscribeRefusals) {
  auto client = transport(settings());
  EXPECT_FALSE(client->publish(1, "t", "m", 0, false));  // not running
  client->start();
  MqttEventLog log(*client);
  FakeMqttClientLink link = broker_.accept_session();
  log.wait_kind(MqttTransportEvent::connected);
  EXPECT_FALSE(client->publish(1, "a/+", "m", 0, false));
  EXPECT_FALSE(client->publish(1, "a/#", "m", 0, false));
  EXPECT_FALSE(client->publish(1, std::string("a\0b", 3), "m", 0, false));
  EXPECT_FALSE(client->publish(1, "", "m", 0, false));
  EXPECT_FALSE(client->publish(1, std::string(65'536, 't'), "", 0, false));
  EXPECT_FALSE(client->publish(1, "t", "m", 2, false));
  EXPECT_FALSE(client->publish(1, "t", "m", -1, false));
  EXPECT_FALSE(client->publish(1, "t", std::string(8'388'608, 'm'), 0, false));
  for (const auto& [filter, qos] : std::vector<std::pair<std::string, int>>{
           {"", 0}, {std::string(65'536, 'f'), 0}, {std::string("a\0", 2), 0}, {"f", 2}, {"f", -1}}) {
    EXPECT_THROW(client->subscribe(filter, qos), std::invalid_argument);
  }
  for (int i = 0; i < 256; ++i) client->subscribe("f/" + std::to_string(i), 0);
  client->subscribe("f/0", 1);  // a known filter may change
  try {
    client->subscribe("f/256", 0);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "MQTT subscription limit exceeded");
  }
  client->stop();
}

TEST_F(MqttProtocolTest, ClosedPeerNeverRaisesSigpipe) {
  auto client = transport(settings());
  client->start();
  MqttEventLog log(*client);
  FakeMqttClientLink link = broker_.accept_session();
  log.wait_kind(MqttTransportEvent::connected);
  link.reset();
  // Writes into a reset connection fail as errors, never as a signal.
  for (std::uint64_t token = 1;
       token <= 50 && client->publish(token, "t", std::string(60'000, 'x'), 0, false); ++token) {
  }
  EXPECT_FALSE(log.wait_kind(MqttTransportEvent::disconnected).text.empty());
  client->stop();
}

TEST(MqttTransportLifecycle, DisabledAndUnusableBroker) {
  MqttSettings off;
  off.enabled = false;
  off.broker = "tcp://127.0.0.1:1";
  MqttTransport disabled(off);
  disabled.start();
  disabled.subscribe("still/recorded", 0);
  EXPECT_FALSE(disabled.connected());
  EXPECT_FALSE(disabled.publish(1, "t", "m", 0, false));
  EXPECT_TRUE(disabled.poll().empty());
  disabled.stop();

  MqttSettings bad;
  bad.broker = "mqtt://broker";
  MqttTransport transport(bad);
  transport.start();
  MqttEventLog log(transport);
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::disconnected).text, "Unsupported MQTT broker scheme");
  EXPECT_FALSE(transport.publish(1, "t", "m", 0, false));
  transport.start();  // a thread that ended by itself is replaced
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::disconnected).text, "Unsupported MQTT broker scheme");
  transport.stop();
  EXPECT_EQ(log.all().size(), 2u);
}

// Whether `descriptor` becomes readable within `ms` milliseconds.
bool readable(int descriptor, int ms) {
  pollfd entry{descriptor, POLLIN, 0};
  return ::poll(&entry, 1, ms) == 1;
}

// On a clock that stands still and lets its waiters block for the whole time
// left, an idle session blocks until its PINGREQ is due, 30 s of real time:
// longer than any wait below (10 s). So only the transport's own wake-ups
// bring out what the user queues, and only its events descriptor tells the
// user that an event waits; `poll` takes the events and empties it.
TEST(MqttTransportWaits, CallsOfTheUserEndTheWaitAndEventsRaiseTheDescriptor) {
  FakeMqttBroker broker;
  ManualClock still(std::chrono::milliseconds::max());
  MqttSettings settings;
  settings.broker = broker.uri();
  MqttTransportSeams seams;
  seams.clock = &still;
  MqttTransport client(settings, seams);
  const int descriptor = client.events_descriptor();
  client.start();
  FakeMqttClientLink link = broker.accept_session();
  ASSERT_TRUE(readable(descriptor, 10'000));
  ASSERT_EQ(client.poll().at(0).kind, MqttTransportEvent::connected);
  EXPECT_FALSE(readable(descriptor, 0));

  for (std::uint64_t token = 1; token <= 3; ++token) {
    SCOPED_TRACE(token);
    ASSERT_TRUE(client.publish(token, "idle", "x", 0, false));
    EXPECT_EQ(link.read_packet(), wire({0x30, 0x07, 0x00, 0x04, 'i', 'd', 'l', 'e', 'x'}));
    ASSERT_TRUE(readable(descriptor, 10'000));
    const std::vector<MqttTransportEvent> events = client.poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, MqttTransportEvent::published);
    EXPECT_EQ(events[0].token, token);
    EXPECT_FALSE(readable(descriptor, 0));
  }
  client.subscribe("late/#", 1);
  EXPECT_EQ(static_cast<unsigned char>(link.read_packet().at(0)), 0x82);  // SUBSCRIBE
  client.stop();
  EXPECT_TRUE(link.closed_by_client());
}

// A connection attempt waits for its socket until the attempt's deadline,
// which on a clock that stands still never comes: a stop must end such a
// wait itself (here the WebSocket upgrade's wait for the broker's answer).
TEST(MqttTransportWaits, AStopEndsTheWaitOfAConnectionAttempt) {
  FakeMqttBroker broker;
  ManualClock still(std::chrono::milliseconds::max());
  MqttSettings settings;
  settings.broker = "ws://127.0.0.1:" + std::to_string(broker.port());
  MqttTransportSeams seams;
  seams.clock = &still;
  MqttTransport client(settings, seams);
  client.start();
  FakeMqttClientLink link = broker.accept();
  ASSERT_TRUE(link.readable(10'000));  // the upgrade request; no answer comes
  auto stopped = std::async(std::launch::async, [&] { client.stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  link.close();  // ends the attempt when the stop did not
  stopped.wait();
  EXPECT_TRUE(client.poll().empty());  // a stop reports nothing
}

TEST(MqttTransportLifecycle, UnreachableBrokerReportsEachAttempt) {
  ManualClock clock;
  MqttSettings settings;
  settings.broker = "tcp://127.0.0.1:" + std::to_string(plintera::testing::FakeMqttBroker().port());
  MqttTransportSeams seams;
  seams.clock = &clock;
  MqttTransport transport(settings, seams);
  transport.start();
  MqttEventLog log(transport);
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::disconnected).text, "MQTT broker TCP connection failed");
  // The pause before the next attempt runs its whole length at once: the
  // clock moves only in the transport's own waits, never inside an attempt,
  // whose 10 s limit a step there would end first.
  clock.RunWaitsUntil(clock.now() + 3s);
  EXPECT_EQ(log.wait_kind(MqttTransportEvent::disconnected).text, "MQTT broker TCP connection failed");
  transport.stop();
}

}  // namespace
}  // namespace plintera::driver

namespace plintera::driver {
namespace {

// Users hold the transport by reference; a derived fake stands in for it.
TEST(MqttTransportLifecycle, UsersCanBeTestedWithADerivedFake) {
  MqttSettings settings;
  settings.device_id = "dev-9";
  plintera::testing::FakeMqttTransport fake(settings);
  MqttTransport& transport = fake;
  transport.start();
  EXPECT_FALSE(transport.publish(1, "t", "m", 1, false));
  fake.is_connected = true;
  EXPECT_TRUE(transport.publish(2, "cnc/dev-9/cmd", "{}", 1, false));
  transport.subscribe("cnc/dev-9/status", 1);
  fake.deliver("cnc/dev-9/status", "{}");
  ASSERT_EQ(transport.poll().size(), 1u);
  EXPECT_EQ(transport.settings().device_id, "dev-9");
  transport.stop();
  EXPECT_EQ(fake.starts, 1);
  EXPECT_EQ(fake.stops, 1);
  ASSERT_EQ(fake.published.size(), 1u);
  EXPECT_EQ(fake.published[0].token, 2u);
  EXPECT_EQ(fake.subscriptions.at("cnc/dev-9/status"), 1);
}

}  // namespace
}  // namespace plintera::driver
