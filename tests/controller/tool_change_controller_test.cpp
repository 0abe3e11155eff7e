// The tool-change gate inside the controller, end to end against the fake
// device's tool magazine (the gate's own logic is unit-tested on its own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fake_device_rig.h"

namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeDeviceRig;
using plintera::testing::FakeGrbl;
using plintera::testing::WaitFor;

using Cycle = FakeGrbl::ToolChangeCycle;

// Everything the device received after the connection's own lines.
std::vector<std::string> LinesFrom(const FakeGrbl& fake, std::size_t first) {
  const auto lines = fake.lines();
  return {lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()};
}

// Where a job stands, for a failure's message: the gate, the job's lines,
// the device's report and the end of the log.
std::string Described(FakeDeviceRig& rig) {
  const ToolChangeStatus gate = rig.controller.GetToolChangeStatus();
  std::string out = "tool-change gate in state " + std::to_string(gate.state);
  if (!gate.message.empty()) out += " (" + gate.message + ")";
  out += "; lines:";
  for (const GCodeCommand& line : rig.controller.GetQueue())
    out += " [" + line.command + ": " + line.status + "]";
  out += "; device " + rig.fake.status_report() + "; log ends:";
  const auto log = rig.Log();
  for (std::size_t i = log.size() > 10 ? log.size() - 10 : 0; i < log.size(); ++i) out += "\n  " + log[i];
  return out;
}

long long Stamp() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

TEST(ToolChangeEndToEnd, JobWaitsForTheWholeCycleAndGoesOn) {
  FakeDeviceRig rig;
  constexpr auto kCycle = 300ms;
  rig.fake.set_tool_magazine(Cycle::kOkAfter, kCycle);
  // The cycle runs as the kOkAfter magazine runs it (TC:1 from the line
  // on, then TC:0, and the line's "ok" a quarter cycle later), but it ends
  // only once the controller has seen it running: the gate takes a cycle
  // that no report it read showed for one that never started, and the
  // controller asks for a report only every 200 ms, later on a loaded host.
  std::atomic<bool> seen{false};
  std::atomic<long long> end_at{0}, next_at{0};
  rig.fake.add_handler("$KNIFE_REPL", [&](FakeGrbl::Device& device, const std::string&) {
    if (!seen.load()) {
      device.set_tool_change_field(1);
      return FakeGrbl::Reply::wait();
    }
    device.set_tool_change_field(0);
    end_at = Stamp();
    FakeGrbl::Reply reply;
    reply.delay = kCycle / 4;
    return reply;
  });
  rig.fake.add_handler("G0X2", [&](FakeGrbl::Device& device, const std::string& line) {
    next_at = Stamp();
    return device.builtin(line);
  });
  rig.ConnectIdle();
  const std::size_t first = rig.fake.lines().size();

  rig.StartJob({"G0 X1", "$KNIFE_REPL=#2", "G0 X2"});
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetToolChangeStatus().state == 4; })) << Described(rig);
  seen = true;
  ASSERT_TRUE(WaitFor([&] { return rig.JobCompleted(); })) << Described(rig);

  EXPECT_EQ(LinesFrom(rig.fake, first), (std::vector<std::string>{"G0 X1", "$KNIFE_REPL=#2", "G0 X2"}));
  // The next line waited for the end of the cycle and a standstill after
  // it: three reports spanning more than 599 ms.
  ASSERT_NE(end_at, 0);
  EXPECT_GE(std::chrono::nanoseconds(next_at - end_at), 599ms);
  const ToolChangeStatus status = rig.controller.GetToolChangeStatus();
  EXPECT_EQ(status.state, 6);
  EXPECT_EQ(status.command, "$KNIFE_REPL=#2");
  EXPECT_EQ(status.message, "");
  const auto log = rig.Log();
  const auto at = [&](const std::string& text) {
    return std::find(log.begin(), log.end(), text) - log.begin();
  };
  const auto wait = at("<< Tool change: waiting for acknowledgements and stable Idle.");
  const auto sent = at("<< Tool change sent; waiting for physical completion: $KNIFE_REPL=#2");
  const auto done = at("<< Tool change completed; streaming may continue.");
  const auto next = at(">> G0 X2");
  EXPECT_LT(wait, sent);
  EXPECT_LT(sent, done);
  EXPECT_LT(done, next);
  EXPECT_LT(next, static_cast<std::ptrdiff_t>(log.size()));
  EXPECT_EQ(rig.controller.GetQueue()[1].status, "Processed");
  EXPECT_TRUE(rig.fake.violations().empty());
}

TEST(ToolChangeEndToEnd, RejectedLineFailsTheJobAndHoldsTheMachine) {
  FakeDeviceRig rig;
  rig.fake.set_tool_magazine(Cycle::kError, 300ms);
  rig.ConnectIdle();
  const std::size_t first = rig.fake.lines().size();
  rig.StartJob({"G0 X1", "$KNIFE_RELEASE", "G0 X2"});
  ASSERT_TRUE(WaitFor([&] { return rig.controller.GetToolChangeStatus().state == 7; }));

  const ToolChangeStatus status = rig.controller.GetToolChangeStatus();
  EXPECT_EQ(status.command, "$KNIFE_RELEASE");
  EXPECT_EQ(status.message, "Tool-change command was rejected by the controller");
  ASSERT_TRUE(rig.fake.wait_for_realtime('!', 2s));
  EXPECT_TRUE(WaitFor([&] {
    return rig.Logged(
        "<< Tool change failed; job stopped. Check the machine and reset: "
        "Tool-change command was rejected by the controller");
  }));
  const auto queue = rig.controller.GetQueue();
  EXPECT_EQ(queue[1].status, "Error");
  EXPECT_EQ(queue[1].response, "Tool-change command was rejected by the controller");
  EXPECT_EQ(queue[2].status, "Pending");
  EXPECT_TRUE(rig.Locked<bool>([](CncController::Impl& s) { return s.stream_error && !s.job_running; }));
  // Nothing more is sent, and the failure blocks the manual operations.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(LinesFrom(rig.fake, first), (std::vector<std::string>{"G0 X1", "$KNIFE_RELEASE"}));
  rig.controller.SendMDICommand("G0 X5");
  EXPECT_TRUE(rig.Logged("<< MDI skipped: machine is busy or command buffers are not clear."));
  EXPECT_FALSE(rig.JobCompleted());
}

}  // namespace
