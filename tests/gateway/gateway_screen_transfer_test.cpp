// Transfer of a task file to the screen of a machine: the preconditions on
// a connected fake GRBL device, the progress events, the stored and failed
// outcomes with the reopened USB session or the 11 s expiry, and a download
// to the fake screen on a pseudo-terminal through the host's callable.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/action_table.h"
#include "gateway/gateway_fixture.h"
#include "screen_link/screen_transfer.h"
#include "support/fake_screen.h"

namespace plintera::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRefusal =
    "Screen file transfer requires an idle machine and an available transfer port";

// A transfer callable the test drives: it reports the percentages the test
// hands it and ends with the outcome the test chooses.
class ScriptedTransfer {
 public:
  std::function<std::string(const std::string&, const fs::path&, std::shared_ptr<const std::string>, bool,
                            const std::function<void(int)>&)>
  callable() {
    return [this](const std::string& port, const fs::path& path, std::shared_ptr<const std::string> text,
                  bool compress, const std::function<void(int)>& progress) {
      std::unique_lock<std::mutex> lock(mutex_);
      calls.push_back({port, path, text, compress});
      for (;;) {
        cv_.wait(lock, [this] { return !percents_.empty() || finished_; });
        while (!percents_.empty()) {
          progress(percents_.front());
          percents_.erase(percents_.begin());
        }
        if (finished_) break;
      }
      if (!failure_.empty()) throw std::runtime_error(failure_);
      return name_;
    };
  }
  void report(int percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    percents_.push_back(percent);
    cv_.notify_all();
  }
  // Ready for another transfer.
  void restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    percents_.clear();
    finished_ = false;
    name_.clear();
    failure_.clear();
  }
  void finish(std::string name, std::string failure = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::move(name);
    failure_ = std::move(failure);
    finished_ = true;
    cv_.notify_all();
  }

  struct Call {
    std::string port;
    fs::path path;
    std::shared_ptr<const std::string> text;
    bool compress = false;
  };
  std::vector<Call> calls;  // read after the transfer ended

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> percents_;
  bool finished_ = false;
  std::string name_;
  std::string failure_;
};

class ScreenTransferTest : public GatewayFixture {
 protected:
  using File = driver::DriverWebSocketGateway::Impl::File;

  void SetUp() override {
    register_user(1, "alice");
    register_user(2, "bob", "token-b");
    impl().callbacks.transfer_screen = scripted.callable();
    file.path = tasks.path() / "job.gc";
    TempFolder::write(file.path, "G0 X1\nM30\n");
    file.screen_text = std::make_shared<const std::string>("G0 X1\r\nM30\r\n");
  }

  // Connected, idle and freshly reporting, owned by alice.
  void ready_machine() {
    connect_fake_machine();
    impl().owner = "alice";
    wait_ready();
  }

  // Until the machine is idle, runs no manual line, and a report came after
  // the reply to the last line that could move it or switch an output on.
  void wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(machine.snapshot().status && machine.snapshot().status->state == "Idle" && !machine.active() &&
             !machine.has_manual_operation() && !machine.report_precedes_action()) &&
           std::chrono::steady_clock::now() < deadline) {
      advance(5ms);
      machine.tick(now());
      std::this_thread::sleep_for(1ms);
    }
    outbound.clear();
  }

  // Polls (as the machine step does) until the transfer record is gone.
  bool poll_until_done() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (impl().screen_transfer) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      impl().machine_tick(now());
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::vector<json> events(std::uint64_t client, const std::string& type) const {
    return outbound.of_type(client, type);
  }

  ScriptedTransfer scripted;
  File file;
};

TEST_F(ScreenTransferTest, RefusedUnlessTheMachineIsIdleAndThePortFree) {
  ready_machine();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"no transfer callable", [&] { impl().callbacks.transfer_screen = nullptr; },
       [&] { impl().callbacks.transfer_screen = scripted.callable(); }},
      {"running job",
       [&] {
         impl().job.emplace();
         impl().job->running = true;
       },
       [&] { impl().job.reset(); }},
      {"pending cancel", [&] { impl().cancel_id = "cancel-1"; }, [&] { impl().cancel_id.reset(); }},
      {"state Hold", [&] { fake->set_state("Hold:0"); }, [&] { fake->set_state("Idle"); }},
      {"state Alarm", [&] { fake->set_state("Alarm"); }, [&] { fake->set_state("Idle"); }},
      {"tool change", [&] { fake->set_tool_change_field(1); }, [&] { fake->set_tool_change_field(0); }},
      // The move is answered before any report shows it: the latest report
      // still says Idle, and the port would go while GRBL moves.
      {"a move answered after the latest report",
       [&] {
         machine.native()->SendMDICommand("G1 X5 F300");
         ASSERT_TRUE(fake->wait_for_line("G1 X5 F300", 10s));
         const auto deadline = std::chrono::steady_clock::now() + 10s;
         while (machine.native()->GetRxBufferFill() != 0 && std::chrono::steady_clock::now() < deadline)
           std::this_thread::sleep_for(1ms);
         ASSERT_TRUE(machine.report_precedes_action());
       },
       [] {}},
  };
  // A fresh status that shows what the case arranged.
  const auto settle = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      advance(5ms);
      machine.tick(now());
      std::this_thread::sleep_for(1ms);
    } while (!(machine.fresh_status(now()) && done()) && std::chrono::steady_clock::now() < deadline);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    if (std::string(c.name).rfind("state", 0) == 0 || std::string(c.name) == "tool change") {
      settle([&] {
        const auto& status = machine.snapshot().status;
        return status && (status->state != "Idle" || status->tool_change.value_or(false));
      });
    }
    try {
      impl().begin_screen_transfer(file, "alice", true, now());
      ADD_FAILURE() << "transfer started";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), kRefusal);
    }
    EXPECT_EQ(disconnects, 0);
    EXPECT_FALSE(impl().screen_transfer);
    EXPECT_TRUE(outbound.records.empty());
    c.undo();
    settle([&] {
      const auto& status = machine.snapshot().status;
      return status && status->state == "Idle" && !status->tool_change.value_or(false) &&
             !machine.report_precedes_action() && !machine.has_manual_operation();
    });
  }
  // With every condition restored the transfer starts; a second one is
  // refused while it runs.
  ASSERT_NO_THROW(impl().begin_screen_transfer(file, "alice", true, now()));
  EXPECT_THROW(impl().begin_screen_transfer(file, "alice", true, now()), std::logic_error);
  scripted.finish("", "Screen refused the download");
  ASSERT_TRUE(poll_until_done());
  // The machine is disconnected now.
  EXPECT_THROW(impl().begin_screen_transfer(file, "alice", true, now()), std::logic_error);
}

// Whether the device's spindle, laser and coolant are off; the device must
// show the accessories in every report (ov_every 1).
bool outputs_off(const FakeGrbl& device) {
  const std::string report = device.status_report();
  const std::string speed = report.substr(report.find(',', report.find("|FS:")) + 1);
  return report.find("|A:") == std::string::npos && (speed.starts_with("0|") || speed.starts_with("0>"));
}

// The port goes to the download with nothing left on: a spindle, laser or
// coolant a page switched on at the machine at rest goes off with lines
// before the USB session closes, and no reset goes out (the firmware would
// run its stored start-up lines again).
TEST_F(ScreenTransferTest, OutputsAPageLeftOnGoOffBeforeThePortIsHandedOver) {
  FakeGrbl::Options options;
  options.ov_every = 1;  // every report shows the accessories
  for (const char* line : {"M3 S800", "M8"}) {
    SCOPED_TRACE(line);
    if (machine.native()->IsConnected()) machine.native()->Disconnect();
    scripted.restart();
    fake = std::make_unique<FakeGrbl>(options);
    ready_machine();
    machine.native()->SendMDICommand(line);
    ASSERT_TRUE(fake->wait_for_line(line, 10s));
    wait_ready();
    ASSERT_NE(fake->status_report().find("|A:"), std::string::npos) << fake->status_report();

    ASSERT_NO_THROW(impl().begin_screen_transfer(file, "alice", false, now()));
    EXPECT_TRUE(fake->wait_for(outputs_off, 10s)) << fake->status_report();
    for (const auto& r : fake->realtime()) EXPECT_NE(r.byte, 0x18);
    scripted.finish("job.gc");
    ASSERT_TRUE(poll_until_done());
  }
}

// A reset in the session makes GRBL run its stored start-up lines again,
// and the driver undoes what they do: a dwell keeps GRBL from reading any
// line for its whole time while it reports Idle with the spindle and the
// coolant on, and a move is stopped by a second reset. A transfer asked at
// any moment of that undo is refused: the port goes to the download only
// once the undo has ended, with the controller no longer writing to it and
// nothing left on.
TEST_F(ScreenTransferTest, RefusedWhileTheUndoOfTheStartUpLinesRuns) {
  FakeGrbl::Options options;
  options.ov_every = 1;  // every report shows the accessories
  options.move_time = 5s;
  struct Row {
    const char* name;
    std::vector<std::string> stored;
  };
  const std::vector<Row> rows = {
      {"dwell with outputs on", {"M3S1000M8G4P1"}},
      // Nothing shows on during the dwell; the spindle starts after it.
      {"dwell before a spindle line", {"G4P1", "M3S1000"}},
      {"move", {"M3S1000G91G1X2F100"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (machine.native()->IsConnected()) machine.native()->Disconnect();
    ASSERT_TRUE(tick_until([&] { return !machine.native()->IsReleasing(); }));
    scripted.restart();
    fake = std::make_unique<FakeGrbl>(options);
    for (std::size_t i = 0; i < row.stored.size(); ++i)
      fake->set_startup_line(static_cast<int>(i), row.stored[i]);
    ready_machine();
    // What the device shows, and whether the controller still holds the
    // port, when the download takes it.
    std::string report_at_hand_over;
    bool off_at_hand_over = false;
    bool port_still_held = false;
    impl().callbacks.transfer_screen = [&, inner = scripted.callable()](
                                           const std::string& port, const fs::path& path,
                                           std::shared_ptr<const std::string> text, bool compress,
                                           const std::function<void(int)>& progress) {
      report_at_hand_over = fake->status_report();
      off_at_hand_over = outputs_off(*fake);
      port_still_held = machine.native()->IsReleasing();
      return inner(port, path, std::move(text), compress, progress);
    };

    // The undo needs a report to see what the restarted firmware does: the
    // device answers none until a transfer was asked for while the undo ran,
    // however late this thread runs.
    fake->hold_reports(true);
    ASSERT_TRUE(machine.send_realtime(driver::RealtimeCommand::soft_reset, now()));
    ASSERT_TRUE(machine.undoing_startup_lines());
    bool started = false;
    int refused_while_undoing = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!started && machine.undoing_startup_lines() && std::chrono::steady_clock::now() < deadline) {
      advance(5ms);
      machine.tick(now());
      const bool undoing = machine.undoing_startup_lines();
      try {
        impl().begin_screen_transfer(file, "alice", false, now());
        started = true;
        // The undo may end on the controller's I/O thread between the
        // loop's check and the call, and the transfer is then taken. Had it
        // been taken while the undo ran, the port would be kept for the
        // undo, which would go on after the call.
        EXPECT_FALSE(machine.undoing_startup_lines()) << "transfer started while the undo ran";
      } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), kRefusal);
        if (undoing && ++refused_while_undoing == 1) fake->hold_reports(false);
      }
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(refused_while_undoing, 0);
    if (!started) {
      ASSERT_FALSE(machine.undoing_startup_lines());
      // A dwell's undo leaves the machine idle: the transfer is taken now.
      // The move's second reset leaves it in alarm, where it is refused.
      wait_ready();
      try {
        impl().begin_screen_transfer(file, "alice", false, now());
        started = true;
      } catch (const std::logic_error&) {
        EXPECT_EQ(fake->state(), "Alarm");
      }
    }
    if (!started) continue;
    scripted.finish("job.gc");
    ASSERT_TRUE(poll_until_done());
    EXPECT_FALSE(port_still_held);
    EXPECT_TRUE(off_at_hand_over) << report_at_hand_over;
  }
}

TEST_F(ScreenTransferTest, ProgressThenStoredFileReopensTheUsbSession) {
  ready_machine();
  const std::string port = impl().connection_info;
  impl().loaded_program = file.path;
  impl().begin_screen_transfer(file, "alice", false, now());
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(impl().loaded_program);
  EXPECT_FALSE(impl().job);
  EXPECT_EQ(impl().owner, "alice");
  EXPECT_TRUE(impl().machine_active());
  auto progress = events(1, "CARVE_PROGRESS");
  ASSERT_EQ(progress.size(), 1u);
  const std::string task_id = progress[0].at("data").at("taskId");
  EXPECT_EQ(progress[0].dump(), R"({"code":"23340001","data":{"canCancel":false,"phase":"screenTransfer",)"
                                R"("taskId":")" +
                                    task_id +
                                    R"(","transferPercent":0},"status":"progress","type":"CARVE_PROGRESS"})");
  EXPECT_TRUE(events(2, "CARVE_PROGRESS").empty());  // only the transfer's user

  scripted.report(40);
  ASSERT_TRUE(tick_until([&] { return impl().screen_transfer->percent.load() == 40; }));
  impl().machine_tick(now());
  impl().machine_tick(now());  // an unchanged percentage publishes nothing
  progress = events(1, "CARVE_PROGRESS");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].at("data").at("transferPercent"), 40);

  scripted.finish("JOB.GC");
  ASSERT_TRUE(poll_until_done());
  const auto stored = events(1, "CARVE_ERROR");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].dump(),
            R"({"code":"23330007","data":{"fileName":"JOB.GC","interrupted":false,"message":"File saved to )"
            R"(screen SD; USB machining start is not available","phase":"screenFileSaved","started":false,)"
            R"("taskId":")" +
                task_id +
                R"("},"message":"File saved to screen SD; USB machining start is not available",)"
                R"("status":"error","type":"CARVE_ERROR"})");
  ASSERT_EQ(scripted.calls.size(), 1u);
  EXPECT_EQ(scripted.calls[0].port, port);
  EXPECT_EQ(scripted.calls[0].path, file.path);
  EXPECT_EQ(scripted.calls[0].text, file.screen_text);
  EXPECT_FALSE(scripted.calls[0].compress);
  // The USB session is open again on the same port. Once the new session's
  // start-up queries ("$I", "$$") are answered, nothing holds the machine.
  // (The controller's I/O thread writes them after the first Idle report,
  // and they count as work in flight until their replies: right after the
  // reconnect the machine may or may not be busy with them.)
  EXPECT_EQ(connects.back(), port);
  EXPECT_TRUE(impl().callbacks.connected());
  EXPECT_EQ(impl().screen_lock_until, TimePoint{});
  ASSERT_TRUE(tick_until([&] { return machine.fresh_status(now()); }));
  EXPECT_FALSE(impl().machine_active());
}

// A download that throws, or that names no stored file, is a failure: the
// USB session stays closed and new connections wait 11 s.
TEST_F(ScreenTransferTest, FailuresKeepTheMachineClosedForElevenSeconds) {
  struct Case {
    std::string name;
    std::string failure;
    std::string message;
  };
  for (const Case& c : {Case{"", "Screen refused the download", "Screen refused the download"},
                        Case{"", "", "Screen did not report the stored file name"}}) {
    SCOPED_TRACE(c.message);
    ScriptedTransfer local;
    impl().callbacks.transfer_screen = local.callable();
    ready_machine();
    const std::size_t connects_before = connects.size();
    impl().begin_screen_transfer(file, "alice", true, now());
    local.finish(c.name, c.failure);
    ASSERT_TRUE(poll_until_done());
    const auto failed = events(1, "CARVE_ERROR");
    ASSERT_EQ(failed.size(), 1u);
    const json& data = failed[0].at("data");
    EXPECT_EQ(data.at("phase"), "screenTransferFailed");
    EXPECT_EQ(data.at("interrupted"), true);
    EXPECT_EQ(data.at("message"), c.message);
    EXPECT_FALSE(data.contains("fileName"));
    EXPECT_EQ(impl().screen_lock_until, now() + 11s);
    EXPECT_EQ(connects.size(), connects_before);
    EXPECT_FALSE(impl().callbacks.connected());
    EXPECT_TRUE(local.calls[0].compress);
  }
}

TEST_F(ScreenTransferTest, AFailedReconnectIsReportedAndTheTransferEnds) {
  ready_machine();
  impl().begin_screen_transfer(file, "alice", true, now());
  impl().callbacks.connect = [](const std::string&, std::uint32_t) {
    throw std::runtime_error("Could not open the serial port");
  };
  scripted.finish("JOB.GC");
  ASSERT_TRUE(poll_until_done());
  const auto answers = events(1, "DEVICE_CONNECT");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value("code", ""), "21030001");
  EXPECT_EQ(answers[0].at("data").at("message"), "Could not open the serial port");
  EXPECT_EQ(events(1, "CARVE_ERROR").at(0).at("data").at("phase"), "screenFileSaved");
}

// The owner's only page closes while the transfer runs: once it ends,
// stored or failed, the USB session is not opened again for nobody and the
// machine is released, so another user can take it.
TEST_F(ScreenTransferTest, AnOwnerWhoLeftDuringTheTransferLeavesTheMachineFree) {
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "stored" : "failed");
    ScriptedTransfer local;
    impl().callbacks.transfer_screen = local.callable();
    const std::uint64_t page = saved ? 3 : 1;  // alice's page of this round
    if (saved) register_user(page, "alice");
    ready_machine();
    const std::size_t connects_before = connects.size();
    impl().begin_screen_transfer(file, "alice", true, now());
    close_from_client(page);
    tick();
    EXPECT_EQ(impl().owner, "alice");  // the transfer holds the machine
    local.finish(saved ? "JOB.GC" : "", saved ? "" : "Screen refused the download");
    ASSERT_TRUE(poll_until_done());
    EXPECT_EQ(connects.size(), connects_before);
    EXPECT_FALSE(impl().callbacks.connected());
    EXPECT_TRUE(impl().owner.empty());
  }
  advance(11s);  // the failed round's wait for the screen's session
  request(2, json{{"action", "connect"}, {"port", fake->slave_path()}});
  EXPECT_EQ(impl().owner, "bob") << last(2).dump();
}

// An upload whose compaction took only its last line feed keeps no copy of
// its text: the transfer gets the file's bytes with the line feed again.
TEST_F(ScreenTransferTest, AFileKeptWithoutItsLastLineFeedGoesToTheScreenWithIt) {
  ready_machine();
  TempFolder::write(file.path, "G0 X1\nM30");  // as compaction stores it
  file.screen_text = nullptr;
  file.screen_line_feed = true;
  impl().begin_screen_transfer(file, "alice", false, now());
  scripted.finish("JOB.GC");
  ASSERT_TRUE(poll_until_done());
  ASSERT_EQ(scripted.calls.size(), 1u);
  ASSERT_TRUE(scripted.calls[0].text);
  EXPECT_EQ(*scripted.calls[0].text, "G0 X1\nM30\n");
}

// The host's callable downloads to the fake screen on a pseudo-terminal; the
// machine's USB session then opens again on the fake GRBL device.
TEST_F(ScreenTransferTest, DownloadToTheFakeScreenThroughTheHostCallable) {
  ready_machine();
  FakeScreen screen;
  screen.start_pty();
  const std::string grbl = fake->slave_path();
  impl().connection_info = screen.slave_path();
  impl().callbacks.transfer_screen = driver::transfer_screen_task;
  impl().callbacks.connect = [this, grbl](const std::string& port, std::uint32_t baud) {
    connects.push_back(port);
    if (!machine.native()->Connect(grbl, static_cast<std::int32_t>(baud)))
      throw std::runtime_error("no port");
  };
  impl().begin_screen_transfer(file, "alice", true, now());
  ASSERT_TRUE(poll_until_done());
  EXPECT_TRUE(screen.violations().empty());
  EXPECT_EQ(screen.received_file(), *file.screen_text);
  EXPECT_TRUE(screen.compressed());
  const auto stored = events(1, "CARVE_ERROR");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("data").at("fileName"), "job.gc");
  EXPECT_EQ(events(1, "CARVE_PROGRESS").back().at("data").at("transferPercent"), 100);
  EXPECT_EQ(connects.back(), screen.slave_path());
  EXPECT_TRUE(impl().callbacks.connected());
}

}  // namespace
}  // namespace plintera::testing
