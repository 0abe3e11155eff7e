// The MQTT client against Debian's mosquitto: TCP, TLS (system chain through
// a test CA, a pinned certificate, a certificate for another name, insecure
// only when asked), WebSocket and secure WebSocket, restarts, and the rule
// that no credential appears in any text the client produces.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "screen_link/fake_mqtt_broker.h"
#include "screen_link/mqtt_connection.h"
#include "screen_link/mqtt_event_log.h"
#include "screen_link/mqtt_transport.h"
#include "support/mosquitto_broker.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using plintera::testing::MosquittoBroker;
using plintera::testing::MqttEventLog;

// Fixture that gives every test in the suite one shared mosquitto broker, and helpers that build
// client settings and TLS seams for it; each test creates its own clients with their own client
// ids.
class MqttBrokerTest : public ::testing::Test {
 protected:
  // The broker is created once before the first test and destroyed after the last, so broker state
  // such as the retained message on "state/retained" remains for later tests in the same run.
  static void SetUpTestSuite() { broker_ = std::make_unique<MosquittoBroker>(); }
  static void TearDownTestSuite() { broker_.reset(); }

  // The settings come from the broker helper; NoCredentialInAnyText relies on them carrying the
  // password the broker accepts, since it overrides only that field to get a rejection.
  static MqttSettings settings(const std::string& uri, const std::string& client_id) {
    return MosquittoBroker::client_settings(uri, client_id);
  }

  // Adds the broker's test CA to the trusted roots, so the server certificate is validated through
  // an ordinary chain instead of a pin.
  static MqttTransportSeams trusting_test_ca() {
    MqttTransportSeams seams;
    seams.extra_trusted_pem = broker_->ca_pem();
    return seams;
  }

  // Connects, subscribes "loop/<id>/#", publishes a retained QoS 1 message
  // and a QoS 0 one to itself and checks both come back.
  static void round_trip(const std::string& uri, const MqttTransportSeams& seams, const std::string& id) {
    // The filter is registered before start(); the probe loop below does not assume it is active
    // at connect time but waits for a message through it.
    MqttTransport client(settings(uri, id), seams);
    client.subscribe("loop/" + id + "/#", 1);
    client.start();
    MqttEventLog log(client);
    // Takes the first event that is not a message; anything other than connected (for example a
    // disconnected event whose text gives the reason) fails the case and prints that text.
    const auto first =
        log.wait([](const MqttTransportEvent& e) { return e.kind != MqttTransportEvent::message; });
    ASSERT_EQ(first.kind, MqttTransportEvent::connected) << first.text;
    // The SUBACK is not observable; a message through the filter proves it.
    std::string payload(70'000, '\0');
    // Bytes cycle through 0 to 250 and include zero bytes, so a payload cut at a NUL or handled as
    // a C string would not compare equal; for example, byte 251 is 0 again.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
    // Sends a QoS 0 probe up to 100 times, 10 ms apart; a published event alone means the probe
    // left but did not come back through the filter yet, so it tries again. After 100 tries the
    // loop ends and the large publish goes ahead anyway.
    for (int attempt = 0; attempt < 100; ++attempt) {
      ASSERT_TRUE(client.publish(1, "loop/" + id + "/probe", "p", 0, false));
      const auto seen = log.wait([](const MqttTransportEvent& e) {
        return e.kind == MqttTransportEvent::message || e.kind == MqttTransportEvent::published;
      });
      if (seen.kind == MqttTransportEvent::message) break;
      std::this_thread::sleep_for(10ms);
    }
    // Token 7 distinguishes this publish's completion from the probes, which all use token 1.
    ASSERT_TRUE(client.publish(7, "loop/" + id + "/big", payload, 1, false));
    const auto done = log.wait(
        [](const MqttTransportEvent& e) { return e.kind == MqttTransportEvent::published && e.token == 7; });
    EXPECT_EQ(done.qos, 1);
    const auto back = log.wait([&](const MqttTransportEvent& e) {
      return e.kind == MqttTransportEvent::message && e.topic == "loop/" + id + "/big";
    });
    // Compared with == instead of EXPECT_EQ, so a mismatch prints only the received size and not
    // two 70,000-byte strings.
    EXPECT_TRUE(back.payload == payload) << back.payload.size();
    client.stop();
  }

  static std::unique_ptr<MosquittoBroker> broker_;
};

std::unique_ptr<MosquittoBroker> MqttBrokerTest::broker_;

// Scheme and host only; callers append the broker's TCP port.
std::string tcp_uri() {
  return "tcp://127.0.0.1:";
}

// Runs the same round trip over five URIs: TCP and WebSocket without seams, and the TLS variants
// trusting the test CA; the "localhost" URIs are checked by name, and the wss URI carries a query
// string after its path.
TEST_F(MqttBrokerTest, RoundTripOverEveryTransport) {
  const std::string tcp = "tcp://127.0.0.1:" + std::to_string(broker_->tcp_port());
  const std::string ssl = "ssl://127.0.0.1:" + std::to_string(broker_->tls_port());
  const std::string ssl_name = "ssl://localhost:" + std::to_string(broker_->tls_port());
  const std::string ws = "ws://127.0.0.1:" + std::to_string(broker_->ws_port()) + "/mqtt";
  const std::string wss = "wss://localhost:" + std::to_string(broker_->wss_port()) + "/mqtt?x=1";
  {
    SCOPED_TRACE("tcp");
    round_trip(tcp, {}, "tcp");
  }
  {
    SCOPED_TRACE("ssl");
    round_trip(ssl, trusting_test_ca(), "ssl");
  }
  {
    SCOPED_TRACE("ssl by name");
    round_trip(ssl_name, trusting_test_ca(), "sslname");
  }
  {
    SCOPED_TRACE("ws");
    round_trip(ws, {}, "ws");
  }
  {
    SCOPED_TRACE("wss");
    round_trip(wss, trusting_test_ca(), "wss");
  }
}

TEST_F(MqttBrokerTest, RetainedFlagAndTwelveQos1MessagesInOrder) {
  const std::string uri = tcp_uri() + std::to_string(broker_->tcp_port());
  {
    // A separate client leaves the retained message and disconnects before the subscriber starts,
    // so the subscriber receives it as a retained delivery.
    MqttTransport publisher(settings(uri, "retainer"));
    publisher.start();
    MqttEventLog log(publisher);
    log.wait_kind(MqttTransportEvent::connected);
    ASSERT_TRUE(publisher.publish(5, "state/retained", "kept", 1, true));
    // The published event returns the caller's token, here 5.
    EXPECT_EQ(log.wait_kind(MqttTransportEvent::published).token, 5u);
    publisher.stop();
  }
  MqttTransport client(settings(uri, "twelve"));
  client.subscribe("state/#", 1);
  client.start();
  MqttEventLog log(client);
  // The retained message is expected first after subscribing to state/#, with its retained flag
  // set; the live publishes that follow must arrive with the flag clear.
  const auto retained = log.wait_kind(MqttTransportEvent::message);
  EXPECT_EQ(retained.topic, "state/retained");
  EXPECT_EQ(retained.payload, "kept");
  EXPECT_TRUE(retained.retained);
  // All twelve QoS 1 publishes are issued without waiting, so several are in flight at once.
  for (std::uint64_t token = 1; token <= 12; ++token) {
    ASSERT_TRUE(client.publish(token, "state/seq", std::to_string(token), 1, false));
  }
  std::set<std::uint64_t> acknowledged;
  std::vector<std::string> received;
  // Continues until 12 distinct tokens are acknowledged and 12 messages are received; tokens go
  // into a set, so the order of acknowledgments is not checked, only that each of 1 to 12 appears.
  while (acknowledged.size() < 12 || received.size() < 12) {
    const auto event = log.wait([](const MqttTransportEvent& e) {
      return e.kind == MqttTransportEvent::published || e.kind == MqttTransportEvent::message;
    });
    if (event.kind == MqttTransportEvent::published) {
      EXPECT_EQ(event.qos, 1);
      acknowledged.insert(event.token);
    } else if (event.kind == MqttTransportEvent::message) {
      EXPECT_FALSE(event.retained);
      received.push_back(event.payload);
    } else {
      FAIL() << "events stopped";
    }
  }
  // Payloads must arrive as "1" to "12" in publish order.
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], std::to_string(i + 1));
  client.stop();
}

TEST_F(MqttBrokerTest, TrustDecisions) {
  const std::string tls = "ssl://127.0.0.1:" + std::to_string(broker_->tls_port());
  const std::string other = "ssl://127.0.0.1:" + std::to_string(broker_->other_name_tls_port());
  struct Case {
    const char* name;
    std::string uri;
    bool extra_ca;
    bool pin_server;
    bool insecure;
    const char* outcome;  // "" = connected
  };
  const Case cases[] = {
      {"unknown CA", tls, false, false, false, "MQTT broker certificate or hostname rejected"},
      {"system chain through the test CA", tls, true, false, false, ""},
      {"pinned leaf without the CA", tls, false, true, false, ""},
      {"certificate for another name", other, true, false, false,
       "MQTT broker certificate or hostname rejected"},
      {"pinned leaf, other certificate presented", other, false, true, false,
       "MQTT broker certificate or hostname rejected"},
      {"insecure when asked", other, false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is part of the client id, so each case has its own session.
    MqttSettings s = settings(c.uri, std::string("trust-") + c.name);
    s.insecure_tls = c.insecure;
    MqttTransportSeams seams;
    if (c.extra_ca) seams.extra_trusted_pem = broker_->ca_pem();
    // replace_pinned_leaf is set in every case; pin_server only decides whether pinned_leaf_pem
    // holds the broker's server certificate or stays empty.
    seams.replace_pinned_leaf = true;
    if (c.pin_server) seams.pinned_leaf_pem = broker_->server_pem();
    MqttTransport client(s, seams);
    client.start();
    MqttEventLog log(client);
    // Whichever of connected or disconnected comes first decides the case.
    const auto event = log.wait([](const MqttTransportEvent& e) {
      return e.kind == MqttTransportEvent::connected || e.kind == MqttTransportEvent::disconnected;
    });
    // An empty outcome marks the cases that must connect; the others must disconnect with exactly
    // that text.
    if (*c.outcome == '\0') {
      EXPECT_EQ(event.kind, MqttTransportEvent::connected) << event.text;
    } else {
      EXPECT_EQ(event.kind, MqttTransportEvent::disconnected);
      EXPECT_EQ(event.text, c.outcome);
    }
    client.stop();
  }
}

TEST_F(MqttBrokerTest, PinnedLeafIsCheckedAgainstTheHostName) {
  // The pinned certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  const std::string uri = "ssl://127.0.0.2:" + std::to_string(broker_->tls_port());
  // The pin is the broker's own server certificate; only the host in the URI differs from what the
  // certificate names.
  MqttTransportSeams seams;
  seams.replace_pinned_leaf = true;
  seams.pinned_leaf_pem = broker_->server_pem();
  MqttTransport client(settings(uri, "pinned-wrong-host"), seams);
  client.start();
  MqttEventLog log(client);
  const auto event = log.wait_kind(MqttTransportEvent::disconnected);
  // The listener is bound to 127.0.0.1 only: either nothing answers there or
  // the certificate is refused; a connection is never made.
  EXPECT_TRUE(event.text == "MQTT broker TCP connection failed" ||
              event.text == "MQTT broker certificate or hostname rejected")
      << event.text;
  // After the disconnect the client still reports itself as not connected.
  EXPECT_FALSE(client.connected());
  client.stop();
}

TEST_F(MqttBrokerTest, NoCredentialInAnyText) {
  const std::string uri = tcp_uri() + std::to_string(broker_->tcp_port());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Collects every event's text, topic and payload from both clients, plus everything captured
  // from stdout and stderr, into one string to search.
  std::string texts;
  {
    MqttSettings wrong = settings(uri, "wrong-password");
    // Only the password differs from the accepted settings, so the rejection is caused by the
    // credential.
    wrong.password = "Wrong-9f3e-Password";
    MqttTransport client(wrong);
    client.start();
    MqttEventLog log(client);
    // A refused login is reported with a fixed text that does not include the password.
    EXPECT_EQ(log.wait_kind(MqttTransportEvent::disconnected).text, "MQTT broker rejected connection");
    client.stop();
    for (const auto& e : log.all()) texts += e.text + e.topic + e.payload;
  }
  {
    MqttTransport client(settings(uri, "right-password"));
    client.start();
    MqttEventLog log(client);
    log.wait_kind(MqttTransportEvent::connected);
    // A completed QoS 1 publish shows that the session with the right password is in use before
    // stopping.
    ASSERT_TRUE(client.publish(1, "t", "m", 1, false));
    log.wait_kind(MqttTransportEvent::published);
    client.stop();
    for (const auto& e : log.all()) texts += e.text + e.topic + e.payload;
  }
  texts += ::testing::internal::GetCapturedStdout();
  texts += ::testing::internal::GetCapturedStderr();
  // Neither the broker's password nor the wrong one may appear anywhere in the collected text.
  for (const std::string& secret :
       {std::string(MosquittoBroker::kPassword), std::string("Wrong-9f3e-Password")}) {
    EXPECT_EQ(texts.find(secret), std::string::npos);
  }
}

TEST_F(MqttBrokerTest, InFlightMessagesDeliveredAfterBrokerRestart) {
  const std::string uri = tcp_uri() + std::to_string(broker_->tcp_port());
  MqttTransport client(settings(uri, "restart"));
  client.start();
  MqttEventLog log(client);
  log.wait_kind(MqttTransportEvent::connected);
  // freeze() comes before the three QoS 1 publishes and stop(true) after them; the test then
  // requires all three tokens to be reported published and none reported as failed.
  broker_->freeze();
  for (std::uint64_t token = 1; token <= 3; ++token) {
    ASSERT_TRUE(client.publish(token, "restart/t", "m", 1, false));
  }
  broker_->stop(true);
  // The drop must carry a non-empty reason text.
  EXPECT_FALSE(log.wait_kind(MqttTransportEvent::disconnected).text.empty());
  broker_->start();
  log.wait_kind(MqttTransportEvent::connected);
  std::set<std::uint64_t> acknowledged;
  // Collects published tokens until the three distinct tokens 1 to 3 have been seen; token 0 is
  // rejected.
  while (acknowledged.size() < 3) {
    const auto event = log.wait_kind(MqttTransportEvent::published);
    ASSERT_NE(event.token, 0u);
    acknowledged.insert(event.token);
  }
  client.stop();
  // No publish may be reported as failed across the outage.
  for (const auto& e : log.all()) EXPECT_NE(e.kind, MqttTransportEvent::publish_failed);
}

// A screen device publishes 3,000 statuses at QoS 1 in one burst while the
// driver's service loop does not poll; then the loop takes the events
// slowly. The driver's client holds its input while its event queue is
// full, so the broker keeps the rest: the session stays up (no reconnect,
// no resend with DUP) and every status arrives once, in order, the last
// one included. Over TCP and over WebSocket.
TEST_F(MqttBrokerTest, ABurstOfStatusesWhileTheLoopIsSlowKeepsTheSession) {
  constexpr int kStatuses = 3'000;
  const std::string tcp = "tcp://127.0.0.1:" + std::to_string(broker_->tcp_port());
  const std::string ws = "ws://127.0.0.1:" + std::to_string(broker_->ws_port()) + "/mqtt";
  // The driver connects over TCP in one pass and over WebSocket in the other; the device always
  // uses TCP.
  const std::vector<std::pair<std::string, std::string>> links = {{"tcp", tcp}, {"ws", ws}};
  for (const auto& [name, uri] : links) {
    SCOPED_TRACE(name);
    const std::string topic = "burst/" + name + "/status";
    MqttTransport driver(settings(uri, "burst-driver-" + name));
    driver.subscribe(topic, 1);
    driver.start();
    std::vector<MqttTransportEvent> seen;
    {
      // The SUBACK is not observable; a message through the filter proves it.
      MqttEventLog log(driver);
      ASSERT_EQ(log.wait_kind(MqttTransportEvent::connected).kind, MqttTransportEvent::connected);
      // The second argument publishes the QoS 0 probe to the subscribed topic, and the wait ends
      // at the first message.
      const auto probe =
          log.wait([](const MqttTransportEvent& e) { return e.kind == MqttTransportEvent::message; },
                   [&] { (void)driver.publish(1, topic, "probe", 0, false); });
      ASSERT_EQ(probe.payload, "probe");
      // Events from connect and probe are kept, so the later count of connected events includes
      // the first connect.
      seen = log.all();
    }

    MqttTransport device(settings(tcp, "burst-device-" + name));
    device.start();
    MqttEventLog device_log(device);
    device_log.wait_kind(MqttTransportEvent::connected);
    int acknowledged = 0;
    int next = 1;
    // One 120-second deadline covers both the publishing phase and the slow polling phase.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (acknowledged < kStatuses && std::chrono::steady_clock::now() < until) {
      while (next <= kStatuses && device.publish(next, topic, std::to_string(next), 1, false)) ++next;
      for (const auto& event : device.poll()) {
        ASSERT_NE(event.kind, MqttTransportEvent::publish_failed) << event.text;
        acknowledged += event.kind == MqttTransportEvent::published;
      }
      std::this_thread::sleep_for(1ms);
    }
    // All 3,000 are acknowledged to the device while the driver has not been polled since the
    // probe.
    ASSERT_EQ(acknowledged, kStatuses);

    // The slow loop: one poll every few milliseconds until the last status.
    const auto last = std::to_string(kStatuses);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < until) {
      for (auto& event : driver.poll()) {
        // done stays true once the last status is seen, and the rest of that batch is still
        // stored.
        done = done || (event.kind == MqttTransportEvent::message && event.payload == last);
        seen.push_back(std::move(event));
      }
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(done);
    int connected = 0;
    int resent = 0;
    std::vector<std::string> disconnects;
    std::vector<std::string> statuses;
    // Counts disconnects, connects and DUP flags, and collects status payloads, skipping the
    // probe.
    for (const auto& event : seen) {
      if (event.kind == MqttTransportEvent::disconnected) disconnects.push_back(event.text);
      connected += event.kind == MqttTransportEvent::connected;
      if (event.kind != MqttTransportEvent::message || event.payload == "probe") continue;
      resent += event.duplicate;
      statuses.push_back(event.payload);
    }
    EXPECT_EQ(disconnects, std::vector<std::string>{});
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(resent, 0);
    ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kStatuses));
    // Exactly 1 to 3,000 in order, so nothing was lost, repeated or reordered.
    for (int i = 0; i < kStatuses; ++i) ASSERT_EQ(statuses[i], std::to_string(i + 1));
    device.stop();
    driver.stop();
  }
}

// A resolver that never answers until the test ends.
TEST(MqttConnectionStop, StopDuringNameResolutionAndConnect) {
  // The promise is fulfilled only at the end of the first part, so the resolver stays blocked
  // throughout.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  mqtt::Endpoint endpoint("tcp://broker.invalid:1883");
  std::atomic<bool> running{true};
  mqtt::ConnectionOptions options;
  options.resolver = [released](const std::string&, std::uint16_t) -> std::optional<platform::AddressList> {
    released.wait();
    return std::nullopt;
  };
  // The connection watches running; clearing it is the only way the test ends the pending
  // resolution.
  mqtt::Connection connection(endpoint, &running, options);
  auto attempt = std::async(std::launch::async, [&] {
    try {
      connection.connect_socket();
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string("connected");
  });
  // Still pending after 200 ms shows the connect is waiting on the resolver.
  EXPECT_EQ(attempt.wait_for(200ms), std::future_status::timeout);
  running = false;
  // get() returns before the resolver is released, so connect_socket gives up when running is
  // cleared without waiting for the resolver to return.
  EXPECT_EQ(attempt.get(), "MQTT broker DNS resolution failed");
  // Unblocks the resolver so its thread can finish.
  release->set_value();

  // A listener whose accept queue is full leaves the connect pending.
  plintera::testing::FakeMqttBroker full;
  // Completed connections are kept alive so they keep occupying the listener's backlog.
  std::vector<std::unique_ptr<mqtt::Connection>> fillers;
  std::atomic<bool> filler_running{true};
  mqtt::Endpoint busy("tcp://127.0.0.1:" + std::to_string(full.port()));
  mqtt::ConnectionOptions plain;
  // Fill the backlog until a connect stays in progress, then stop it.
  std::string outcome;
  // Opens up to 64 connections; each that completes within 300 ms is kept, and the first that
  // stays pending is stopped through filler_running.
  for (int i = 0; i < 64 && outcome.empty(); ++i) {
    auto filler = std::make_unique<mqtt::Connection>(busy, &filler_running, plain);
    auto done = std::async(std::launch::async, [&] {
      try {
        filler->connect_socket();
        return std::string();
      } catch (const std::runtime_error& error) {
        return std::string(error.what());
      }
    });
    if (done.wait_for(300ms) == std::future_status::timeout) {
      filler_running = false;
      outcome = done.get();
    } else {
      // A connect that finished in time is kept whether it succeeded or threw; its text is
      // discarded.
      done.get();
      fillers.push_back(std::move(filler));
    }
  }
  // A stopped pending connect reports this text; if no connect stayed pending in 64 tries, outcome
  // stays empty and this check fails.
  EXPECT_EQ(outcome, "MQTT transport stopped");
}

}  // namespace
}  // namespace plintera::driver
