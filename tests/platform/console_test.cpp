#include "platform/console.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace plintera::platform {
namespace {

extern "C" void count_signal(int) {}

TEST(InterruptHandler, SignalsSetTheFlagAndTheOldActionsReturn) {
  struct sigaction mine {
  }, before{};
  mine.sa_handler = count_signal;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &mine, &before), 0);
  {
    set_interrupted();
    InterruptHandler handler;
    EXPECT_FALSE(interrupted());  // cleared by the installation
    raise(SIGINT);
    EXPECT_TRUE(interrupted());
  }
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, count_signal);
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigaction(SIGTERM, &before, nullptr);

  InterruptHandler again;
  EXPECT_FALSE(interrupted());
  raise(SIGTERM);
  EXPECT_TRUE(interrupted());
}

// The quit key counts as an interrupt, and the suspend key (SIGTSTP) cannot
// stop a machine session half-way; both return to their old actions after.
TEST(InterruptHandler, QuitInterruptsAndSuspendIsIgnored) {
  {
    InterruptHandler handler;
    struct sigaction now {};
    sigaction(SIGTSTP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    raise(SIGTSTP);  // ignored: the test goes on
    EXPECT_FALSE(interrupted());
    raise(SIGQUIT);
    EXPECT_TRUE(interrupted());
  }
  struct sigaction now {};
  sigaction(SIGTSTP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigaction(SIGQUIT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace plintera::platform
