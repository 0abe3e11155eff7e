// The controller on a real termios port: a pseudo-terminal whose master end
// plays a GRBL 1.1 device by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "controller/cnc_controller.h"
#include "support/pty_pair.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::PtyPair;

// Reads the master end until `needle` has arrived (or 5 s passed); returns
// everything read.
std::string ReadUntil(PtyPair& pty, const std::string& needle, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    seen += pty.read_master(20ms);
  }
  return seen;
}

template <typename Predicate>
bool WaitFor(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(CncControllerPty, HandshakeThenLinkLoss) {
  PtyPair pty;
  CncController controller;
  ASSERT_TRUE(controller.Connect(pty.slave_path(), 115200));
  EXPECT_EQ(pty.read_master_exactly(4, 2s), "\r\n\r\n");

  pty.write_master("\r\nGrbl 1.1h ['$' for help]\r\n");
  std::string seen;
  ReadUntil(pty, "?", seen);
  ASSERT_NE(seen.find('?'), std::string::npos);
  pty.write_master("<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>\r\n");
  ReadUntil(pty, "$I\n", seen);
  ASSERT_NE(seen.find("$I\n"), std::string::npos);
  pty.write_master("[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\nok\r\n");
  // The I/O thread handles each received line on its own, so the "ok" for
  // "$I" may land after the option line has been seen.
  ReadUntil(pty, "$$\n", seen);
  pty.write_master("$13=0\r\nok\r\n");
  ReadUntil(pty, "$N\n", seen);
  pty.write_master("$N0=\r\n$N1=\r\nok\r\n");
  ASSERT_TRUE(WaitFor([&] {
    return controller.GetGrblCapabilities().options_known && !controller.StartupQueryPending() &&
           controller.GetRxBufferFill() == 0;
  }));
  EXPECT_EQ(controller.GetState().status, "Idle");
  EXPECT_EQ(controller.GetGrblCapabilities().SpindleOverride(), 1);

  pty.close_master();
  ASSERT_TRUE(WaitFor([&] { return !controller.IsConnected(); }));
  const auto log = controller.GetLogEntries();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().text.substr(11, 27), "<< Serial connection lost: ");
  EXPECT_EQ(controller.GetState().status, "Disconnected");
}

}  // namespace
