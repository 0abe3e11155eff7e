// Listener, connection table, timers and send queues of the WebSocket server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/console.h"
#include "platform/tcp_client.h"
#include "service/websocket_harness.h"
#include "service/websocket_impl.h"

namespace plintera::testing {
namespace {

using driver::WebSocketServer;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(WebSocketServerStart, RefusesBadRangesAndPollingBeforeStart) {
  ManualClock clock;
  WebSocketServer server(clock);
  EXPECT_EQ(server.port(), 0);
  expect_error<std::logic_error>([&] { server.poll(); }, "WebSocket server is not started");
  const std::pair<int, int> ranges[] = {{0, 10}, {10, 5}, {0, 0}};
  for (const auto& [first, last] : ranges) {
    SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(last));
    expect_error<std::invalid_argument>(
        [&] { server.start(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)); },
        "Invalid WebSocket port range");
  }
}

// An owner without clients blocks in wait_for_connection instead of polling
// every 5 ms. A wait of a minute must end as soon as a connection arrives, or
// as soon as an interrupt is signalled, even when the signal lands on
// another thread than the waiting one.
TEST(WebSocketServerWait, ANewConnectionOrAnInterruptOnAnotherThreadEndsTheWait) {
  WebSocketServer server;
  expect_error<std::logic_error>([&] { server.wait_for_connection(milliseconds(0)); },
                                 "WebSocket server is not started");
  const std::uint16_t port = start_on_free_port(server);
  ASSERT_NE(port, 0);
  constexpr auto kLongWait = seconds(60);
  const auto ended_early = [&](const std::function<void()>& wait) {
    const auto start = std::chrono::steady_clock::now();
    wait();
    return std::chrono::steady_clock::now() - start < kLongWait / 2;
  };

  std::unique_ptr<RawClient> client;
  std::thread connector([&] { client = std::make_unique<RawClient>(port); });
  EXPECT_TRUE(ended_early([&] { server.wait_for_connection(kLongWait); }));
  connector.join();
  EXPECT_TRUE(server.without_connections());  // nothing is accepted before the next poll
  server.poll();
  EXPECT_FALSE(server.without_connections());

  // The waiting thread blocks SIGTERM, so only the descriptor can end its wait.
  const platform::InterruptHandler handler;
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &terminate, &previous), 0);
  std::thread signaller([&] {
    pthread_sigmask(SIG_UNBLOCK, &terminate, nullptr);  // a new thread starts with its creator's mask
    ::kill(::getpid(), SIGTERM);
  });
  EXPECT_TRUE(
      ended_early([&] { server.wait_for_connection(kLongWait, {platform::interrupt_wakeup_descriptor()}); }));
  signaller.join();
  EXPECT_TRUE(platform::interrupted());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  // Any of several wake-up descriptors ends it; negative ones are passed over.
  platform::WakeSignal other;
  other.notify();
  EXPECT_TRUE(ended_early([&] { server.wait_for_connection(kLongWait, {-1, other.descriptor()}); }));
}

TEST(WebSocketServerStart, SkipsAPortWithAnotherListener) {
  // Find a held port whose successor is free.
  for (int attempt = 0; attempt < 20; ++attempt) {
    HeldPort busy(0);
    if (busy.port() >= 65530) {
      continue;
    }
    {
      HeldPort probe(static_cast<std::uint16_t>(busy.port() + 1));
      if (!probe.held()) {
        continue;
      }
    }
    ManualClock clock;
    WebSocketServer server(clock);
    const std::uint16_t expected = static_cast<std::uint16_t>(busy.port() + 1);
    EXPECT_EQ(server.start(busy.port(), static_cast<std::uint16_t>(busy.port() + 4)), expected);
    EXPECT_EQ(server.port(), expected);
    // A second start keeps the listener.
    EXPECT_EQ(server.start(1, 2), expected);
    return;
  }
  FAIL() << "no pair of neighbouring ports found";
}

TEST(WebSocketServerStart, FixedPortWithAnotherListenerIsRefusedWithErrno) {
  HeldPort busy(0);
  ASSERT_TRUE(busy.held());
  ManualClock clock;
  WebSocketServer server(clock);
  const std::string port = std::to_string(busy.port());
  expect_error<std::runtime_error>(
      [&] { server.start(busy.port(), busy.port()); },
      "No WebSocket port available on 127.0.0.1:" + port + ".." + port + " (socket error 98)");
  EXPECT_EQ(server.port(), 0);
}

// "localhost" leads a browser to [::1] as readily as to 127.0.0.1, so a port
// counts as free only when both are, and the server answers on both.
TEST(WebSocketServerStart, HoldsBothLoopbackAddressesAndSkipsAPortTakenOnIpv6) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    HeldPort busy(0, Loopback::ipv6);
    if (!busy.held()) GTEST_SKIP() << "this host has no IPv6 loopback";
    if (busy.port() >= 65530 || !HeldPort(busy.port()).held()) continue;
    const auto next = static_cast<std::uint16_t>(busy.port() + 1);
    if (!HeldPort(next).held() || !HeldPort(next, Loopback::ipv6).held()) continue;

    ManualClock clock;
    WebSocketServer server(clock);
    ASSERT_EQ(server.start(busy.port(), static_cast<std::uint16_t>(busy.port() + 4)), next);
    EXPECT_EQ(server.ipv6_error(), 0);
    EXPECT_FALSE(HeldPort(next).held());
    EXPECT_FALSE(HeldPort(next, Loopback::ipv6).held());

    // A client over each address is greeted: the upgrade, then a frame.
    std::vector<driver::WebSocketEvent> events;
    const auto poll = [&] {
      for (auto& event : server.poll()) events.push_back(std::move(event));
    };
    // Then one more poll, which sends the queued upgrade reply.
    const auto poll_until_opened = [&](std::size_t count) {
      for (int i = 0; i < 1000 && events.size() < count; ++i) poll();
      poll();
    };
    RawClient six(next, 0, Loopback::ipv6);
    six.send_some(upgrade_request());
    poll_until_opened(1);
    ASSERT_THAT(describe(events), ElementsAre("opened 1 "));
    EXPECT_EQ(six.read(), kUpgradeReply);
    RawClient four(next);
    four.send_some(upgrade_request());
    poll_until_opened(2);
    ASSERT_THAT(describe(events), ElementsAre("opened 1 ", "opened 2 "));
    EXPECT_EQ(four.read(), kUpgradeReply);
    server.send_text(1, "hello over ::1");
    server.send_text(2, "hello over 127.0.0.1");
    poll();
    EXPECT_EQ(six.read(), server_frame(1, "hello over ::1"));
    EXPECT_EQ(four.read(), server_frame(1, "hello over 127.0.0.1"));
    return;
  }
  FAIL() << "no pair of neighbouring ports found";
}

TEST(WebSocketServerStart, FixedPortTakenOnIpv6IsRefusedNamingTheAddress) {
  HeldPort busy(0, Loopback::ipv6);
  if (!busy.held()) GTEST_SKIP() << "this host has no IPv6 loopback";
  ManualClock clock;
  WebSocketServer server(clock);
  const std::string port = std::to_string(busy.port());
  expect_error<std::runtime_error>(
      [&] { server.start(busy.port(), busy.port()); },
      "No WebSocket port available on [::1]:" + port + ".." + port + " (socket error 98)");
  EXPECT_EQ(server.port(), 0);
  // The IPv4 side it took on the way is let go again.
  EXPECT_TRUE(HeldPort(busy.port()).held());
}

using WebSocketServerTest = WebSocketFixture;

// The eight authenticated connections hold the session slots; connections
// that have not signed in wait in a room of their own beside them, so
// another page is always taken and answered at once.
TEST_F(WebSocketServerTest, AuthenticatedConnectionsLeaveTheWaitingRoomFree) {
  std::vector<OpenClient> clients;
  for (std::size_t i = 0; i < driver::kWebSocketMaxClients; ++i) {
    clients.push_back(open());
    EXPECT_EQ(clients.back().id, i + 1);
    server.admit(clients.back().id);
  }
  std::vector<OpenClient> waiting;
  for (std::size_t i = 0; i < driver::kWebSocketWaitingRoom; ++i) waiting.push_back(open());
  EXPECT_EQ(waiting.back().id, driver::kWebSocketMaxClients + driver::kWebSocketWaitingRoom);

  // All are served.
  clients[7].client->send_some(client_frame(0x81, "still here"));
  waiting[7].client->send_some(client_frame(0x81, "me too"));
  poll();
  EXPECT_THAT(describe(take_events()), ElementsAre("text 8 still here", "text 16 me too"));
}

// Connections that stall before signing in, however many and however fast
// they come, with the clock standing still: a page that connects among
// them is answered and hears its sign-in read at once. Each full room
// pushes out the connection that came to its step first (in the opening
// handshake without an event, open without credentials with 1008), never
// one whose credentials are being checked nor an authenticated one.
TEST_F(WebSocketServerTest, StalledConnectionsNeverKeepAPageFromSigningIn) {
  enum class Flood { kBare, kOpenSilent };
  for (const Flood flood : {Flood::kBare, Flood::kOpenSilent}) {
    SCOPED_TRACE(flood == Flood::kBare ? "bare connections" : "open connections without credentials");
    WebSocketServer server(clock);
    const std::uint16_t port = start_on_free_port(server);
    ASSERT_NE(port, 0);
    std::vector<driver::WebSocketEvent> seen;
    const auto pass = [&] {
      for (auto& event : server.poll()) seen.push_back(std::move(event));
    };
    // Seven signed-in pages and seven checks of another user.
    std::vector<std::unique_ptr<RawClient>> kept;
    std::uint64_t id = 0;
    for (int i = 0; i < 14; ++i) {
      kept.push_back(std::make_unique<RawClient>(port));
      kept.back()->send_some(upgrade_request());
      pass();
      ++id;
      if (i < 7)
        server.admit(id);
      else
        server.authenticating(id);
    }
    // Four new connections every pass, twice what either room holds.
    const std::size_t room =
        flood == Flood::kBare ? driver::kWebSocketHandshakeRoom : driver::kWebSocketWaitingRoom;
    std::vector<std::unique_ptr<RawClient>> stalled;
    const auto flood_pass = [&] {
      for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port));
        if (flood == Flood::kOpenSilent) stalled.back()->send_some(upgrade_request());
      }
      pass();
    };
    for (std::size_t i = 0; i < 2 * room / 4; ++i) flood_pass();

    // The page connects, and its request comes a pass later; its
    // credentials come two passes after its upgrade. The flood goes on.
    auto page = std::make_unique<RawClient>(port);
    flood_pass();
    page->send_some(upgrade_request());
    flood_pass();
    flood_pass();
    ASSERT_EQ(page->read(), kUpgradeReply);
    page->send_some(client_frame(0x81, R"({"type":"auth"})"));
    flood_pass();
    const auto text = std::find_if(seen.begin(), seen.end(), [](const driver::WebSocketEvent& event) {
      return event.kind == driver::WebSocketEvent::Kind::text;
    });
    ASSERT_NE(text, seen.end());
    EXPECT_EQ(text->payload, R"({"type":"auth"})");
    EXPECT_EQ(page->read(), "");
    EXPECT_FALSE(page->ended());
    for (auto& client : kept) {
      client->read();
      EXPECT_FALSE(client->ended());
    }
    // The flood made room for itself from its own first comers; those in
    // their handshake end without a word.
    for (auto& client : stalled) {
      const std::string heard = client->read();
      if (flood == Flood::kBare) {
        EXPECT_EQ(heard, "");
      }
    }
    EXPECT_TRUE(stalled.front()->ended());
    EXPECT_FALSE(stalled.back()->ended());
  }
}

TEST_F(WebSocketServerTest, ConnectionsWhoseCredentialsAreCheckedAreNeverPushedOut) {
  // Four authenticated connections, and a full room of connections whose
  // credentials are being checked: those may end soon, so a new connection
  // whose request is read waits for its answer, however long, and newer
  // ones wait behind it.
  std::vector<OpenClient> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(open());
    server.admit(clients.back().id);
  }
  std::vector<OpenClient> checked;
  for (std::size_t i = 0; i < driver::kWebSocketWaitingRoom; ++i) {
    checked.push_back(open());
    server.authenticating(checked.back().id);
  }
  clock.advance(seconds(5));
  auto first = connect();
  first->send_some(upgrade_request() + client_frame(0x81, "queued"));
  poll();
  auto second = connect();
  second->send_some(upgrade_request());
  poll(3);
  EXPECT_EQ(first->read(), "");
  EXPECT_FALSE(first->ended());
  EXPECT_THAT(take_events(), IsEmpty());
  for (auto& client : checked) EXPECT_FALSE(client.client->ended());

  // One whose token is being checked leaves: the first waiting one takes
  // its place and is answered, and what followed its request is read; the
  // other waits on.
  const std::uint64_t first_id = 4 + driver::kWebSocketWaitingRoom + 1;
  checked[0].client->close();
  poll(3);
  EXPECT_THAT(describe(take_events()),
              ElementsAre("closed 5 TCP connection closed", "opened " + std::to_string(first_id) + " ",
                          "text " + std::to_string(first_id) + " queued"));
  EXPECT_EQ(first->read(), kUpgradeReply);
  EXPECT_EQ(second->read(), "");
  EXPECT_FALSE(second->ended());
  // A connection being closed before it authenticated holds no place
  // against a waiting one.
  server.authenticating(first_id);
  server.close_client(checked[2].id, 1008, "Authentication rejected");
  poll(3);
  EXPECT_THAT(describe(take_events()), ElementsAre("closed 7 WebSocket close 1008: Authentication rejected",
                                                   "opened " + std::to_string(first_id + 1) + " "));
  EXPECT_EQ(second->read(), kUpgradeReply);
  // Still waiting, it is dropped ten seconds after it was accepted, like any
  // connection whose handshake does not end.
}

// A page whose sign-in was read in a pass is not pushed out later in that
// pass, though it came to the room first: the application has not yet seen
// its credentials, and tells the server they are being checked before the
// next pass.
TEST_F(WebSocketServerTest, APageIsNotPushedOutBeforeTheApplicationHasSeenItsMessage) {
  std::vector<std::unique_ptr<RawClient>> others;
  for (std::size_t i = 1; i < driver::kWebSocketWaitingRoom; ++i) others.push_back(connect());
  poll(6);
  OpenClient page = open();
  clock.advance(seconds(1));
  for (auto& other : others) other->send_some(upgrade_request());
  poll();
  ASSERT_EQ(take_events().size(), driver::kWebSocketWaitingRoom - 1);
  auto newcomer = connect();
  poll();
  // In the next pass the page's sign-in is read, then the newcomer's request.
  page.client->send_some(client_frame(0x81, "credentials"));
  newcomer->send_some(upgrade_request());
  poll();
  EXPECT_THAT(describe(take_events()),
              ElementsAre("text " + std::to_string(page.id) + " credentials",
                          "closed 1 WebSocket connection displaced before authentication",
                          "opened " + std::to_string(page.id + 1) + " "));
  EXPECT_EQ(page.client->read(), "");
  EXPECT_FALSE(page.client->ended());
  // Once the application has had the message, the page is pushed out like
  // any connection that is not being checked.
  auto next = connect();
  next->send_some(upgrade_request());
  poll();
  EXPECT_THAT(describe(take_events()),
              ElementsAre("closed " + std::to_string(page.id) +
                              " WebSocket connection displaced before authentication",
                          "opened " + std::to_string(page.id + 2) + " "));
}

// Another local user's connections hold only the places not kept for the
// user the driver runs as, and push out none of that user's: beside another
// user's checks that hang and its floods of silent connections and
// upgrades, a page of the driver's user keeps its place in each room and
// its sign-in is read; the other user's newcomers push out only their own.
TEST_F(WebSocketServerTest, AnotherUsersFloodPushesOutNoneOfTheDriverUsersConnections) {
  constexpr std::size_t kOtherWaiting =
      driver::kWebSocketWaitingRoom - driver::kWebSocketDriverUserWaitingPlaces;
  constexpr std::size_t kOtherHandshakes =
      driver::kWebSocketHandshakeRoom - driver::kWebSocketDriverUserHandshakePlaces;
  // The other user's sign-ins being checked hold every place it may take.
  std::vector<OpenClient> checked;
  for (std::size_t i = 0; i < kOtherWaiting; ++i) {
    checked.push_back(open_other_user());
    server.authenticating(checked.back().id);
  }
  // The driver's user's page opens, and a connection of that user has not
  // yet sent its request.
  OpenClient page = open();
  auto tab = connect();
  poll();
  clock.advance(seconds(1));
  // The other user floods both rooms: silent connections, then upgrades.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (std::size_t i = 0; i < driver::kWebSocketHandshakeRoom; ++i) {
    flood.push_back(connect_other_user());
    if (i % 8 == 7) poll();
  }
  for (std::size_t i = 0; i < driver::kWebSocketWaitingRoom; ++i) {
    flood.push_back(connect_other_user());
    flood.back()->send_some(upgrade_request());
    poll();
  }
  // No other user's connection was opened: its places are held by checks.
  EXPECT_THAT(take_events(), IsEmpty());
  EXPECT_EQ(page.client->read(), "");
  EXPECT_FALSE(page.client->ended());
  // The tab's request, sent last, is read and answered.
  tab->send_some(upgrade_request());
  page.client->send_some(client_frame(0x81, "credentials"));
  poll(2);
  EXPECT_THAT(describe(take_events()),
              UnorderedElementsAre("text " + std::to_string(page.id) + " credentials",
                                   "opened " + std::to_string(page.id + 1) + " "));
  EXPECT_EQ(tab->read(), kUpgradeReply);
  EXPECT_FALSE(tab->ended());
  // The other user's newcomers pushed out only the other user's: of the
  // silent ones, at most its share is still held.
  std::size_t held = 0;
  for (auto& client : flood) {
    client->read();
    held += client->ended() ? 0 : 1;
  }
  EXPECT_LE(held, kOtherHandshakes);
  for (auto& client : checked) EXPECT_FALSE(client.client->ended());
}

// The waiting room full: the driver's user's places held by its connections
// being checked, every other place by another user's connections that have
// handed over no credentials. A new page of the driver's user pushes out the
// other user's connection that opened first, which is told why; the rest
// keep their places.
TEST_F(WebSocketServerTest, TheDriversUserPushesAnotherUsersConnectionOutOfAFullWaitingRoom) {
  std::vector<OpenClient> checked;
  for (std::size_t i = 0; i < driver::kWebSocketDriverUserWaitingPlaces; ++i) {
    checked.push_back(open());
    server.authenticating(checked.back().id);
  }
  std::vector<OpenClient> others;
  while (checked.size() + others.size() < driver::kWebSocketWaitingRoom) others.push_back(open_other_user());
  ASSERT_THAT(take_events(), IsEmpty());

  OpenClient page = open();
  EXPECT_NE(page.id, 0u);
  EXPECT_EQ(others[0].client->read(), server_close(1008, "Authentication required"));
  EXPECT_TRUE(others[0].client->ended());
  EXPECT_THAT(describe(take_events()), ElementsAre("closed " + std::to_string(others[0].id) +
                                                   " WebSocket connection displaced before authentication"));
  for (std::size_t i = 1; i < others.size(); ++i) EXPECT_FALSE(others[i].client->ended()) << i;
  for (auto& client : checked) EXPECT_FALSE(client.client->ended());
}

// Requests wait while every place their user's class may take is held by
// connections being checked. A place that comes free goes to the first
// waiting request that may take it: another user's request that came first
// and still has no place of its class holds up none of the driver's user's
// behind it.
TEST_F(WebSocketServerTest, ARequestWithoutAPlaceOfItsClassHoldsUpNoneOfTheOthers) {
  std::vector<OpenClient> others;
  for (std::size_t i = 0; i < driver::kWebSocketWaitingRoom - driver::kWebSocketDriverUserWaitingPlaces;
       ++i) {
    others.push_back(open_other_user());
    server.authenticating(others.back().id);
  }
  std::vector<OpenClient> own;
  for (std::size_t i = 0; i < driver::kWebSocketDriverUserWaitingPlaces; ++i) {
    own.push_back(open());
    server.authenticating(own.back().id);
  }
  auto other_request = connect_other_user();
  other_request->send_some(upgrade_request());
  poll(2);
  auto own_request = connect();
  own_request->send_some(upgrade_request());
  poll(2);
  EXPECT_THAT(take_events(), IsEmpty());
  EXPECT_EQ(own_request->read(), "");

  own[0].client->close();
  poll(3);
  const std::uint64_t own_request_id = own.back().id + 2;
  EXPECT_THAT(describe(take_events()),
              ElementsAre("closed " + std::to_string(own[0].id) + " TCP connection closed",
                          "opened " + std::to_string(own_request_id) + " "));
  EXPECT_EQ(own_request->read(), kUpgradeReply);
  EXPECT_EQ(other_request->read(), "");
  EXPECT_FALSE(other_request->ended());
}

TEST_F(WebSocketServerTest, AFullRoomPushesOutTheConnectionThatCameToItsStepFirst) {
  // The handshake room full of connections that never send their request,
  // with the clock standing still: a browser connecting now is taken at
  // once; the one accepted first goes, without an event.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (std::size_t i = 0; i < driver::kWebSocketHandshakeRoom; ++i) {
    silent.push_back(connect());
    if (i % 4 == 3) poll();
  }
  auto browser = connect();
  browser->send_some(upgrade_request());
  poll(2);
  EXPECT_THAT(describe(take_events()),
              ElementsAre("opened " + std::to_string(driver::kWebSocketHandshakeRoom + 1) + " "));
  EXPECT_EQ(browser->read(), kUpgradeReply);
  EXPECT_EQ(silent[0]->read(), "");
  EXPECT_TRUE(silent[0]->ended());
  for (std::size_t i = 1; i < silent.size(); ++i) {
    silent[i]->read();
    EXPECT_FALSE(silent[i]->ended()) << i;
  }

  server.admit(driver::kWebSocketHandshakeRoom + 1);

  // The waiting room full of open connections without credentials, one of
  // them being checked and one authenticated beside them: a new page pushes
  // out the one opened first that is not being checked, telling it why.
  OpenClient signed_in = open();
  server.admit(signed_in.id);
  std::vector<OpenClient> open_ones;
  for (std::size_t i = 0; i < driver::kWebSocketWaitingRoom; ++i) open_ones.push_back(open());
  server.authenticating(open_ones[0].id);
  EXPECT_THAT(take_events(), IsEmpty());
  OpenClient page = open();
  EXPECT_EQ(open_ones[1].client->read(), server_close(1008, "Authentication required"));
  EXPECT_TRUE(open_ones[1].client->ended());
  EXPECT_THAT(describe(take_events()), ElementsAre("closed " + std::to_string(open_ones[1].id) +
                                                   " WebSocket connection displaced before authentication"));
  for (std::size_t i : {0u, 2u}) EXPECT_FALSE(open_ones[i].client->ended()) << i;
  EXPECT_FALSE(signed_in.client->ended());
  page.client->send_some(client_frame(0x81, "in"));
  poll();
  EXPECT_THAT(describe(take_events()), ElementsAre("text " + std::to_string(page.id) + " in"));
}

// A program that floods the port faster than passes come: the backlog
// takes every connection, and one pass takes them all, reading each as it
// is accepted, so a page's request among them is answered in that pass
// however many bare connections came after it. The flood pushes out only
// its own first comers, read and found silent.
TEST_F(WebSocketServerTest, OnePassTakesEveryConnectionTheBacklogHolds) {
  const std::size_t before = 3 * driver::kWebSocketHandshakeRoom;
  ConnectionBurst early(port, before);
  auto page = connect();
  page->send_some(upgrade_request());
  ConnectionBurst late(port, 3 * driver::kWebSocketHandshakeRoom);
  ASSERT_TRUE(early.established(seconds(5)));
  ASSERT_TRUE(late.established(seconds(5)));
  poll();
  EXPECT_THAT(describe(take_events()), ElementsAre("opened " + std::to_string(before + 1) + " "));
  EXPECT_EQ(page->read(), kUpgradeReply);
  EXPECT_FALSE(page->ended());
  // Everything was taken: a room's worth of the latest stays, the rest ended.
  EXPECT_EQ(early.ended() + late.ended(),
            6 * driver::kWebSocketHandshakeRoom - driver::kWebSocketHandshakeRoom);

  // The next connections are taken and answered in the next pass.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(connect());
    clients.back()->send_some(upgrade_request());
  }
  poll();
  EXPECT_EQ(describe(take_events()).size(), 5u);
}

TEST_F(WebSocketServerTest, DropsASilentConnectionTenSecondsAfterAcceptWithoutEvent) {
  auto client = connect();
  poll();
  clock.advance(seconds(10) - nanoseconds(1));
  poll();
  EXPECT_EQ(client->read(), "");
  EXPECT_FALSE(client->ended());
  clock.advance(nanoseconds(1));
  poll();
  EXPECT_EQ(client->read(), "");
  EXPECT_TRUE(client->ended());
  EXPECT_THAT(take_events(), IsEmpty());
}

TEST_F(WebSocketServerTest, ClosesAnUploadIdleForThirtySeconds) {
  OpenClient opened = open();
  opened.client->send_some(client_header(0x82, 1 << 20) + std::string(100, 'x'));
  poll();
  EXPECT_THAT(describe(take_events()), ElementsAre("progress 1"));
  clock.advance(seconds(30) - nanoseconds(1));
  poll();
  EXPECT_EQ(opened.client->read(), "");
  clock.advance(nanoseconds(1));
  poll();
  EXPECT_EQ(opened.client->read(), server_close(1008, "Incomplete upload idle for 30 seconds"));
  EXPECT_TRUE(opened.client->ended());
  EXPECT_THAT(describe(take_events()),
              ElementsAre("closed 1 WebSocket close 1008: Incomplete upload idle for 30 seconds"));
}

TEST_F(WebSocketServerTest, ClosesTricklingFramesAndMessagesAfter180Seconds) {
  struct Case {
    const char* name;
    std::string first;
    std::function<std::string(int)> next;  // bytes sent at each 29-second step
    const char* reason;
  };
  const std::string big = client_frame(0x82, std::string(1000, 'b'));
  const Case cases[] = {
      {"frame", big.substr(0, 20), [&](int step) { return big.substr(20 + step, 1); },
       "Incomplete frame exceeded 180 seconds"},
      {"message", client_frame(0x01, "a"), [](int) { return client_frame(0x00, "b"); },
       "Message exceeded 180 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenClient opened = open();
    opened.client->send_some(c.first);
    poll();
    for (int step = 0; step < 6; ++step) {
      clock.advance(seconds(29));
      opened.client->send_some(c.next(step));
      poll();
    }
    clock.advance(seconds(6) - nanoseconds(1));
    poll();
    EXPECT_EQ(opened.client->read(), "");
    clock.advance(nanoseconds(1));
    poll();
    EXPECT_EQ(opened.client->read(), server_close(1008, c.reason));
    std::vector<std::string> expected(7, "progress " + std::to_string(opened.id));
    expected.push_back("closed " + std::to_string(opened.id) + " WebSocket close 1008: " + c.reason);
    EXPECT_EQ(describe(take_events()), expected);
  }
}

TEST_F(WebSocketServerTest, ApplicationCloseWaitsTwoSecondsForThePeersAnswer) {
  OpenClient silent = open();
  OpenClient polite = open();
  server.close_client(silent.id, 1000, "bye");
  server.close_client(polite.id, 4000, "done");
  poll();
  EXPECT_EQ(silent.client->read(), server_close(1000, "bye"));
  EXPECT_EQ(polite.client->read(), server_close(4000, "done"));
  // After the close began, data frames are read but produce no event.
  polite.client->send_some(client_frame(0x81, "late"));
  poll();
  EXPECT_THAT(take_events(), IsEmpty());
  // The answer ends the connection at the next turn, keeping the reason.
  polite.client->send_some(client_close(1000, ""));
  poll(2);
  EXPECT_THAT(describe(take_events()), ElementsAre("closed 2 WebSocket close 4000: done"));
  EXPECT_EQ(polite.client->read(), "");
  EXPECT_TRUE(polite.client->ended());

  clock.advance(seconds(2) - nanoseconds(1));
  poll();
  EXPECT_THAT(take_events(), IsEmpty());
  clock.advance(nanoseconds(1));
  poll();
  EXPECT_THAT(describe(take_events()), ElementsAre("closed 1 WebSocket close 1000: bye"));
  EXPECT_EQ(silent.client->read(), "");
  EXPECT_TRUE(silent.client->ended());
}

TEST_F(WebSocketServerTest, ClosingAConnectionBeforeItsUpgradeProducesNoEvent) {
  auto client = connect();
  poll();
  server.close_client(1, 1000, "");
  poll();
  EXPECT_TRUE(client->read().empty());
  EXPECT_TRUE(client->ended());
  EXPECT_THAT(take_events(), IsEmpty());
}

// A peer that never reads: a 16 MiB frame fills the socket buffers.
class StalledPeerTest : public WebSocketFixture {
 protected:
  OpenClient stall() {
    OpenClient opened = open("", 4096);
    server.send_binary(opened.id, std::string(16 << 20, 's'));
    poll();
    wait_stalled(opened);
    return opened;
  }

  // The kernel moves what was written into the peer's buffer on its own
  // time, later on a loaded machine: a write it refuses now may be taken
  // a moment later, which is progress. Waits until the server's end has
  // nothing in flight and the peer's window is closed, and then for a pass
  // that writes nothing.
  void wait_stalled(const OpenClient& opened) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const bool waits = server_end_waits_for_the_peer(opened.client->local_port());
      poll();
      if (waits && !server.io_active() && server.send_blocked(opened.id)) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the peer's window never closed";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(StalledPeerTest, DropsThePeerFifteenSecondsAfterTheLastProgress) {
  OpenClient opened = stall();
  // Even then the kernel may take more once (its first probe of the closed
  // window can make the peer's kernel find room): a pass that wrote is
  // progress, and the count starts again from it.
  for (int attempt = 0; attempt < 10; ++attempt) {
    clock.advance(seconds(15) - nanoseconds(1));
    poll();
    const bool moved = server.io_active();
    EXPECT_THAT(take_events(), IsEmpty());
    if (!moved) {
      clock.advance(nanoseconds(1));
      poll();
      if (!server.io_active()) {
        EXPECT_THAT(describe(take_events()), ElementsAre("closed 1 WebSocket send stalled"));
        return;
      }
      EXPECT_THAT(take_events(), IsEmpty());
    }
    wait_stalled(opened);
  }
  ADD_FAILURE() << "the kernel went on taking bytes the peer never read";
}

TEST_F(StalledPeerTest, APeerThatReadWhileTheServerWasBusyIsKept) {
  // The server does not poll for 20 s (a busy loop); meanwhile the peer
  // reads what was sent. Its stall is measured only between writes the
  // peer refused, so it is neither closed then nor after the frame goes out.
  OpenClient opened = stall();
  clock.advance(seconds(20));
  std::size_t received = opened.client->read().size();
  EXPECT_GT(received, 0u);
  poll();
  for (int i = 0; i < 10000 && received < (16u << 20); ++i) {
    received += opened.client->read().size();
    clock.advance(seconds(1));
    poll();
  }
  EXPECT_GE(received, 16u << 20);
  EXPECT_THAT(take_events(), IsEmpty());
  EXPECT_FALSE(opened.client->ended());
}

TEST_F(StalledPeerTest, RefusesTheFrameAfter256Queued) {
  OpenClient opened = stall();
  const std::size_t stuck = server.queued_frames(opened.id);  // the rest of the big frame
  for (int i = 0; i < 255; ++i) {
    server.send_text(opened.id, "queued");
  }
  EXPECT_EQ(server.queued_frames(opened.id), stuck + 255);
  EXPECT_EQ(server.queued_frames(opened.id + 1), 0u);
  expect_error<std::runtime_error>([&] { server.send_text(opened.id, "one too many"); },
                                   "WebSocket send queue limit exceeded");
  expect_error<std::invalid_argument>([&] { server.send_text(opened.id, "again"); },
                                      "WebSocket client is not open");
  poll();
  EXPECT_THAT(describe(take_events()), ElementsAre("closed 1 WebSocket send queue limit exceeded"));
}

TEST_F(StalledPeerTest, HoldsAtMost128MiBBehindTheFrameBeingWritten) {
  // The 16 MiB frame being written does not count; a reply of the largest
  // frame size and more frames up to 128 MiB in all wait behind it.
  OpenClient opened = stall();
  const std::size_t largest = 104'923'138;
  const std::size_t rest = 134'217'728 - (largest + 10) - 10;
  server.send_binary(opened.id, std::string(largest, 'l'));
  server.send_binary(opened.id, std::string(rest, 'r'));
  expect_error<std::runtime_error>([&] { server.send_text(opened.id, "x"); },
                                   "WebSocket send queue limit exceeded");
  poll();
  EXPECT_THAT(describe(take_events()), ElementsAre("closed 1 WebSocket send queue limit exceeded"));
}

TEST_F(StalledPeerTest, ALargeFrameStillQueuedIsNotQueuedAgain) {
  OpenClient opened = stall();
  const std::size_t stuck = server.queued_frames(opened.id);
  // The reply asked for 250 times by a client that does not read.
  const std::string reply(2 << 20, 'm');
  for (int i = 0; i < 250; ++i) {
    server.send_binary(opened.id, reply);
  }
  EXPECT_EQ(server.queued_frames(opened.id), stuck + 1);
  // The same bytes as the frame being written, too.
  server.send_binary(opened.id, std::string(16 << 20, 's'));
  EXPECT_EQ(server.queued_frames(opened.id), stuck + 1);
  // A different large frame, a text frame of the same bytes and small
  // repeated frames are all queued.
  std::string other = reply;
  other.back() = 'n';
  server.send_binary(opened.id, other);
  server.send_text(opened.id, reply);
  server.send_text(opened.id, "same");
  server.send_text(opened.id, "same");
  EXPECT_EQ(server.queued_frames(opened.id), stuck + 5);
}

TEST_F(StalledPeerTest, ASharedReplyIsQueuedByReferenceOnce) {
  OpenClient opened = stall();
  const std::size_t stuck = server.queued_frames(opened.id);
  const auto reply = std::make_shared<const std::string>(2 << 20, 'm');
  for (int i = 0; i < 250; ++i) {
    server.send_binary(opened.id, reply);
  }
  EXPECT_EQ(server.queued_frames(opened.id), stuck + 1);
  EXPECT_EQ(reply.use_count(), 2);  // the caller's and the queue's
  // Another payload is queued, small shared ones every time.
  server.send_binary(opened.id, std::make_shared<const std::string>(2 << 20, 'n'));
  const auto small = std::make_shared<const std::string>("small");
  server.send_binary(opened.id, small);
  server.send_binary(opened.id, small);
  EXPECT_EQ(server.queued_frames(opened.id), stuck + 4);
  // A head before the shared body: the same head and body are queued once,
  // another head is another reply.
  for (int i = 0; i < 3; ++i)
    server.send_binary(opened.id,
                       "\x01"
                       "a\x01",
                       reply);
  server.send_binary(opened.id,
                     "\x01"
                     "b\x01",
                     reply);
  EXPECT_EQ(server.queued_frames(opened.id), stuck + 6);
  EXPECT_EQ(reply.use_count(), 4);
  expect_error<std::invalid_argument>(
      [&] { server.send_binary(opened.id, std::shared_ptr<const std::string>()); },
      "WebSocket payload is missing");
  expect_error<std::invalid_argument>(
      [&] { server.send_binary(opened.id, "head", std::shared_ptr<const std::string>()); },
      "WebSocket payload is missing");
}

TEST_F(WebSocketServerTest, SharedPayloadsGoOutWholeAndInOrder) {
  OpenClient opened = open();
  const auto large = std::make_shared<const std::string>(3 << 20, 'L');
  const auto medium = std::make_shared<const std::string>(70'000, 'M');
  server.send_text(opened.id, "first");
  server.send_binary(opened.id, large);
  server.send_binary(opened.id, medium);
  server.send_binary(opened.id, "head:", large);
  server.send_text(opened.id, "last");
  const std::string expected = server_frame(1, "first") + server_frame(2, *large) + server_frame(2, *medium) +
                               server_frame(2, "head:" + *large) + server_frame(1, "last");
  std::string received;
  for (int i = 0; i < 10'000 && received.size() < expected.size() && !opened.client->ended(); ++i) {
    poll();
    received += opened.client->read();
  }
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
}

TEST_F(WebSocketServerTest, TakesEightMessagesOfAClientPerPollInTheirOrder) {
  OpenClient flooding = open();
  OpenClient other = open();
  server.admit(flooding.id);
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += client_frame(0x81, "m" + std::to_string(i));
  flooding.client->send_some(burst);
  other.client->send_some(client_frame(0x81, "stop"));
  // Each poll takes at most eight of the burst, so the other client's
  // message is not held behind the rest of it.
  std::vector<std::string> taken;
  bool stop_seen = false;
  std::size_t most = 0;
  for (int i = 0; i < 1000 && (taken.size() < 20 || !stop_seen); ++i) {
    std::size_t in_poll = 0;
    poll();
    for (const auto& event : take_events()) {
      if (event.client_id == other.id) {
        stop_seen = true;
        EXPECT_LT(taken.size(), 20u) << "the other client's message came after the whole burst";
        continue;
      }
      taken.push_back(event.payload);
      ++in_poll;
    }
    most = std::max(most, in_poll);
  }
  EXPECT_TRUE(stop_seen);
  EXPECT_EQ(most, 8u);
  ASSERT_EQ(taken.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(taken[static_cast<std::size_t>(i)], "m" + std::to_string(i));
}

// A large frame arrives a step at a time, with the other clients' steps
// between two of its steps: a small frame (a stop) sent behind it is taken
// before the large one is complete, in the same poll. Each client sends the
// large frame once, so one of the two polls takes the uploader first
// whatever the round robin's order.
TEST_F(WebSocketServerTest, ASmallFrameIsTakenBetweenTheStepsOfALargeOne) {
  OpenClient first = open();
  OpenClient second = open();
  server.admit(first.id);
  server.admit(second.id);
  const std::string payload(3 * driver::kWebSocketStepBytes, 'u');
  const std::string large = client_frame(0x82, payload);
  for (OpenClient* uploading : {&first, &second}) {
    OpenClient* other = uploading == &first ? &second : &first;
    SCOPED_TRACE(uploading->id);
    // The whole frame waits in the kernel's buffers before the poll.
    std::string_view rest = large;
    for (int i = 0; i < 100'000 && !rest.empty(); ++i) rest.remove_prefix(uploading->client->send_some(rest));
    ASSERT_TRUE(rest.empty());
    other->client->send_some(client_frame(0x81, "stop"));
    poll();
    EXPECT_THAT(describe(take_events()), ElementsAre("text " + std::to_string(other->id) + " stop",
                                                     "binary " + std::to_string(uploading->id) + " " +
                                                         std::to_string(payload.size()) + " bytes"));
  }
}

// The send side takes steps too, but a client alone in the pass takes as
// many as the pass allows (up to 4 MiB), not one per pass: one poll writes
// more than one step of a large reply once the peer's buffers have room.
// The peer reads nothing during the poll; its buffer (4 MiB) and the server's
// take the steps the poll writes.
TEST_F(WebSocketServerTest, OnePollSendsSeveralStepsOfALargeReply) {
  OpenClient opened = open("", 4 * 1024 * 1024);
  // A first reply grows the connection's windows to what a page's would be.
  const auto warm = std::make_shared<const std::string>(4 << 20, 'W');
  server.send_binary(opened.id, warm);
  std::string received;
  const std::string warm_frame = server_frame(2, *warm);
  for (int i = 0; i < 10'000 && received.size() < warm_frame.size() && !opened.client->ended(); ++i) {
    poll();
    received += opened.client->read();
  }
  ASSERT_EQ(received.size(), warm_frame.size());

  const auto large = std::make_shared<const std::string>(3 << 20, 'L');
  server.send_binary(opened.id, large);
  poll();
  // What the one poll wrote, as the peer reads it from its buffer.
  received.clear();
  for (int i = 0; i < 1000 && received.size() <= 2 * driver::kWebSocketStepBytes; ++i) {
    received += opened.client->read();
  }
  EXPECT_GT(received.size(), 2 * driver::kWebSocketStepBytes);
}

TEST_F(WebSocketServerTest, RefusesBadCallsWithTheirMessages) {
  expect_error<std::invalid_argument>([&] { server.send_text(77, "\xC0\x80"); },
                                      "WebSocket text is not valid UTF-8");
  expect_error<std::invalid_argument>([&] { server.send_text(77, "hi"); }, "WebSocket client is not open");
  expect_error<std::invalid_argument>([&] { server.send_binary(77, "hi"); }, "WebSocket client is not open");
  const std::uint16_t bad_codes[] = {0, 999, 1004, 1005, 1006, 1015, 2999, 5000, 65535};
  for (const std::uint16_t code : bad_codes) {
    SCOPED_TRACE(code);
    expect_error<std::invalid_argument>([&] { server.close_client(77, code, ""); },
                                        "Invalid WebSocket close code or reason");
  }
  expect_error<std::invalid_argument>([&] { server.close_client(77, 1000, std::string(124, 'r')); },
                                      "Invalid WebSocket close code or reason");
  expect_error<std::invalid_argument>([&] { server.close_client(77, 1000, "\xFF"); },
                                      "Invalid WebSocket close code or reason");
  server.close_client(77, 1000, "");  // unknown: nothing happens

  // A connection that has not upgraded is not open.
  auto pending = connect();
  poll();
  expect_error<std::invalid_argument>([&] { server.send_text(1, "hi"); }, "WebSocket client is not open");
  // Nor is a closing one.
  OpenClient opened = open();
  const std::string longest(123, 'r');
  server.close_client(opened.id, 3000, longest);
  expect_error<std::invalid_argument>([&] { server.send_binary(opened.id, "hi"); },
                                      "WebSocket client is not open");
  poll();
  EXPECT_EQ(opened.client->read(), server_close(3000, longest));
}

TEST_F(WebSocketServerTest, ReportsProgressOncePerPollWhileALargeFrameArrives) {
  OpenClient opened = open();
  const std::string payload(300'000, 'p');
  const std::string bytes = client_frame(0x82, payload);
  const std::size_t cuts[] = {0, 5, 100'000, 200'000, bytes.size()};
  for (std::size_t i = 1; i < std::size(cuts); ++i) {
    if (i > 1) {
      clock.advance(milliseconds(700));
    }
    opened.client->send_some(std::string_view(bytes).substr(cuts[i - 1], cuts[i] - cuts[i - 1]));
    poll();
    const auto events_now = take_events();
    if (i + 1 < std::size(cuts)) {
      EXPECT_THAT(describe(events_now), ElementsAre("progress 1")) << i;
    } else {
      EXPECT_THAT(describe(events_now), ElementsAre("binary 1 300000 bytes"));
      EXPECT_EQ(events_now[0].payload, payload);
      // Counted from the poll that completed the header.
      EXPECT_EQ(events_now[0].receive_ms, 1400u);
    }
  }
}

TEST_F(WebSocketServerTest, ReportsThePeersTcpCloseAndEndsTheConnection) {
  OpenClient first = open();
  OpenClient second = open();
  second.client->close();
  first.client->close();
  poll();
  EXPECT_THAT(describe(take_events()),
              UnorderedElementsAre("closed 1 TCP connection closed", "closed 2 TCP connection closed"));
}

}  // namespace
}  // namespace plintera::testing
