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

}  // namespace
}  // namespace plintera::platform
