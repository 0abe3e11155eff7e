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

// The table full, with another user's silent connections among what the
// server holds: the driver's user's page is accepted and opened in place of
// the oldest of them, another user's newcomer in place of the next; once
// nothing of another user may be pushed out (its connection is being
// checked), another user's newcomer is closed at once and the page signed in
// stays. Descriptors that come free are taken as before, and the shortage
// ends 10 s after the last accept that met it.
TEST_F(DescriptorLimitTest, ConnectionsAreTakenAndShedWhenNoDescriptorIsLeft) {
  EXPECT_EXIT(
      {
        rlimit limit{};
        CHILD_CHECK(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
        if (limit.rlim_cur > 256) limit.rlim_cur = 256;
        CHILD_CHECK(::setrlimit(RLIMIT_NOFILE, &limit) == 0);

        // A signed-in page of the driver's user and two silent connections
        // of another user.
        OpenClient signed_in = open();
        CHILD_CHECK(signed_in.id != 0);
        server.admit(signed_in.id);
        auto first = connect_other_user();
        auto second = connect_other_user();
        poll();
        CHILD_CHECK(take_events().empty());
        CHILD_CHECK(server.accept_error() == 0);
        fill_table();

        // The driver's user's page: the oldest of the other user's
        // connections makes room for it.
        auto page = connect_at_limit(false);
        page->send_some(upgrade_request());
        poll();
        const std::uint64_t page_id = signed_in.id + 3;
        CHILD_CHECK(described() == std::vector<std::string>{"opened " + std::to_string(page_id) + " "});
        CHILD_CHECK(page->read() == kUpgradeReply);
        CHILD_CHECK(server.accept_error() == EMFILE);
        first->read();
        second->read();
        CHILD_CHECK(first->ended());
        CHILD_CHECK(!second->ended());

        // Another user's page takes the place of that user's other silent
        // connection, and is checked.
        auto other_page = connect_at_limit(true);
        other_page->send_some(upgrade_request());
        poll();
        const std::uint64_t other_page_id = page_id + 1;
        CHILD_CHECK(described() == std::vector<std::string>{"opened " + std::to_string(other_page_id) + " "});
        server.authenticating(other_page_id);
        second->read();
        CHILD_CHECK(second->ended());

        // Nothing of another user may go now: its newcomer is shed unread.
        auto shed = connect_at_limit(true);
        shed->send_some(upgrade_request());
        poll();
        CHILD_CHECK(take_events().empty());
        CHILD_CHECK(shed->read().empty());
        CHILD_CHECK(shed->ended());
        for (RawClient* kept : {signed_in.client.get(), page.get()}) {
          kept->read();
          CHILD_CHECK(!kept->ended());
        }
        other_page->read();
        CHILD_CHECK(!other_page->ended());

        // Descriptors come free: the next page is taken as before, ending
        // nobody's connection.
        free_descriptors(4);
        auto next = connect();
        next->send_some(upgrade_request());
        poll();
        CHILD_CHECK(described() ==
                    std::vector<std::string>{"opened " + std::to_string(other_page_id + 1) + " "});
        CHILD_CHECK(next->read() == kUpgradeReply);
        page->read();
        CHILD_CHECK(!page->ended());

        // The shortage lasts until 10 s after the last accept that met it.
        CHILD_CHECK(server.accept_error() == EMFILE);
        clock.advance(seconds(10) - std::chrono::nanoseconds(1));
        poll();
        CHILD_CHECK(server.accept_error() == EMFILE);
        clock.advance(std::chrono::nanoseconds(1));
        poll();
        CHILD_CHECK(server.accept_error() == 0);
        std::fflush(stderr);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plintera::testing
