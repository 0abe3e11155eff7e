// The WebSocket server at the process's descriptor limit: connections are
// still taken from the backlog, another user's are shed, the driver's user's
// pages get in, and the shortage is told to the owner as one episode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "service/websocket_harness.h"
#include "service/websocket_server.h"

namespace plintera::testing {
namespace {

using std::chrono::seconds;

// The checks run in a child process (the descriptor limit and the filled
// table stay there); the first that fails names itself and ends the child.
#define CHILD_CHECK(condition)                                                     \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      std::fflush(stderr);                                                         \
      ::_exit(1);                                                                  \
    }                                                                              \
  } while (false)

class DescriptorLimitTest : public WebSocketFixture {
 protected:
  // Takes every descriptor the process may still open.
  void fill_table() {
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
      held.push_back(fd);
    }
  }
  // Gives `count` of them back.
  void free_descriptors(std::size_t count) {
    for (; count > 0 && !held.empty(); --count) {
      ::close(held.back());
      held.pop_back();
    }
  }
  // Connects while the table is full: the client's socket takes the one
  // descriptor given back for it.
  std::unique_ptr<RawClient> connect_at_limit(bool other_user) {
    free_descriptors(1);
    return other_user ? connect_other_user() : connect();
  }
  // The events of the last polls, described.
  std::vector<std::string> described() { return describe(take_events()); }

  std::vector<int> held;
};

// Another user's silent connections fill the table. The first accept that
// finds no descriptor ends all but kWebSocketDescriptorsLeftFree fewer of
// them (the oldest first), and the driver's user's page is opened with a
// descriptor they freed; from then on another user's newcomer comes only in
// place of that user's oldest connection, or is closed at once when none of
// them may go (their credentials are being checked). With the table full
// again, the driver's user's page is taken with the spare descriptor in
// place of another user's connection. The shortage ends 10 s after the
// last connection that met it, and with it the other users' limit.
TEST_F(DescriptorLimitTest, ConnectionsAreTakenAndShedWhenNoDescriptorIsLeft) {
  EXPECT_EXIT(
      {
        constexpr std::size_t kFlood = driver::kWebSocketDescriptorsLeftFree + 4;
        rlimit limit{};
        CHILD_CHECK(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
        if (limit.rlim_cur > 256) limit.rlim_cur = 256;
        CHILD_CHECK(::setrlimit(RLIMIT_NOFILE, &limit) == 0);

        // A signed-in page of the driver's user, and another user's flood of
        // silent connections.
        OpenClient signed_in = open();
        CHILD_CHECK(signed_in.id != 0);
        server.admit(signed_in.id);
        std::vector<std::unique_ptr<RawClient>> flood;
        for (std::size_t i = 0; i < kFlood; ++i) flood.push_back(connect_other_user());
        poll();
        CHILD_CHECK(take_events().empty());
        CHILD_CHECK(server.accept_error() == 0);
        fill_table();

        // The driver's user's page.
        auto page = connect_at_limit(false);
        page->send_some(upgrade_request());
        poll();
        std::uint64_t next_id = signed_in.id + kFlood + 1;
        CHILD_CHECK(described() == std::vector<std::string>{"opened " + std::to_string(next_id) + " "});
        CHILD_CHECK(page->read() == kUpgradeReply);
        CHILD_CHECK(server.accept_error() == EMFILE);
        for (std::size_t i = 0; i < kFlood; ++i) {
          flood[i]->read();
          CHILD_CHECK(flood[i]->ended() == (i < driver::kWebSocketDescriptorsLeftFree));
        }

        // Another user's newcomer takes the place of its oldest connection.
        flood.push_back(connect());
        other_user_ports.insert(flood.back()->local_port());
        poll();
        ++next_id;
        flood[driver::kWebSocketDescriptorsLeftFree]->read();
        CHILD_CHECK(flood[driver::kWebSocketDescriptorsLeftFree]->ended());

        // The table full again: the driver's user's page is taken with the
        // spare descriptor, in place of another user's oldest connection.
        fill_table();
        auto second_page = connect_at_limit(false);
        second_page->send_some(upgrade_request());
        poll();
        ++next_id;
        CHILD_CHECK(described() == std::vector<std::string>{"opened " + std::to_string(next_id) + " "});
        CHILD_CHECK(second_page->read() == kUpgradeReply);
        flood[driver::kWebSocketDescriptorsLeftFree + 1]->read();
        CHILD_CHECK(flood[driver::kWebSocketDescriptorsLeftFree + 1]->ended());

        // The other user's connections left sign in and are checked: none
        // of them may go, and its newcomer is closed unread.
        std::vector<std::uint64_t> checked;
        for (std::size_t i = driver::kWebSocketDescriptorsLeftFree + 2; i < flood.size(); ++i) {
          flood[i]->send_some(upgrade_request());
        }
        poll();
        for (const auto& event : take_events()) {
          CHILD_CHECK(event.kind == driver::WebSocketEvent::Kind::opened);
          server.authenticating(event.client_id);
          checked.push_back(event.client_id);
        }
        CHILD_CHECK(checked.size() == flood.size() - driver::kWebSocketDescriptorsLeftFree - 2);
        auto shed = connect_at_limit(true);
        shed->send_some(upgrade_request());
        poll();
        CHILD_CHECK(take_events().empty());
        CHILD_CHECK(shed->read().empty());
        CHILD_CHECK(shed->ended());
        for (RawClient* kept : {signed_in.client.get(), page.get(), second_page.get()}) {
          kept->read();
          CHILD_CHECK(!kept->ended());
        }
        for (std::size_t i = driver::kWebSocketDescriptorsLeftFree + 2; i < flood.size(); ++i) {
          flood[i]->read();
          CHILD_CHECK(!flood[i]->ended());
        }

        // The shortage, and the other users' limit, end 10 s after the
        // last connection that met them: another user's page is then taken
        // beside the others.
        free_descriptors(4);
        clock.advance(seconds(10) - std::chrono::nanoseconds(1));
        poll();
        CHILD_CHECK(server.accept_error() == EMFILE);
        clock.advance(std::chrono::nanoseconds(1));
        poll();
        CHILD_CHECK(server.accept_error() == 0);
        auto other_page = connect_other_user();
        other_page->send_some(upgrade_request());
        poll();
        ++next_id;
        CHILD_CHECK(described() == std::vector<std::string>{"opened " + std::to_string(next_id) + " "});
        for (std::size_t i = driver::kWebSocketDescriptorsLeftFree + 2; i < flood.size(); ++i) {
          flood[i]->read();
          CHILD_CHECK(!flood[i]->ended());
        }
        std::fflush(stderr);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plintera::testing
