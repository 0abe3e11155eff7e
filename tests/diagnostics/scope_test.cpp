/*
 * Checks how Scope and note records describe nested stages. Each Scope writes a stage begin and a
 * stage end under its call id, and notes and inner begins carry the innermost open call on the
 * same thread as parent_stage. Tests run a session, shut it down, then read the records back and
 * look them up with the helpers below by op, phase or event name. The watchdog and idle-loop tests
 * move the fixture's clock_ and call service_pulse to control stage ages and the heartbeat that
 * the watchdog reports.
 */
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "diagnostics/flight_fixture.h"

namespace plintera::driver::serial_flight {
namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;
using SerialFlightScope = FlightTest;

// Returns the call id of the first stage record with this op and phase; when there is none, it
// records a test failure and returns 0 so the caller can continue.
std::uint64_t call_of(const std::vector<json>& records, const std::string& op, const std::string& phase) {
  for (const auto& record : records) {
    if (record["event"] == "stage" && record["op"] == op && record["phase"] == phase) {
      return record["call"].get<std::uint64_t>();
    }
  }
  ADD_FAILURE() << "no " << phase << " of " << op;
  return 0;
}

// Returns the first matching stage record, or a null json when there is none; tests use is_null()
// to show that a stage was never written.
json find_stage(const std::vector<json>& records, const std::string& op, const std::string& phase) {
  for (const auto& record : records) {
    if (record["event"] == "stage" && record["op"] == op && record["phase"] == phase) return record;
  }
  return json();
}

// Notes carry their key as the event field, so a note is found by matching event; a null json is
// returned when it is absent.
json find_note(const std::vector<json>& records, const std::string& key) {
  for (const auto& record : records) {
    if (record["event"] == key) return record;
  }
  return json();
}

TEST_F(SerialFlightScope, NestingLinksStagesAndNotesOnTheThread) {
  std::filesystem::path session;
  {
    // Constructed before initialize, this scope stays silent even though the recorder is on when
    // it ends.
    Scope silent_outer("silent.outer");  // recorder still off: records nothing
    initialize(root_, true);
    session = directory();
    note("outside", "o");
    {
      Scope a("stage.a");
      {
        Scope b("stage.b");
        // Time passes only inside b, so both b and its enclosing a report 250 microseconds
        // elapsed.
        clock_.advance_us(250);
        note("inside_b", "b");
      }
      note("after_b", "a");
    }
    note("after_a", "0");
  }
  shutdown();
  const auto records = session_records(session);
  EXPECT_TRUE(find_stage(records, "silent.outer", "begin").is_null());
  EXPECT_TRUE(find_stage(records, "silent.outer", "end").is_null());

  const auto a = call_of(records, "stage.a", "begin");
  const auto b = call_of(records, "stage.b", "begin");
  EXPECT_EQ(b, a + 1);
  const auto tid = platform::thread_id();
  const auto begin_b = find_stage(records, "stage.b", "begin");
  EXPECT_EQ(keys_of(begin_b),
            (Keys{"call", "event", "mono_us", "op", "parent_stage", "phase", "seq", "tid", "unix_ms"}));
  // A begin carries as parent_stage the call id of the innermost open stage on its thread; a
  // top-level stage has 0.
  EXPECT_EQ(begin_b["parent_stage"], a);
  EXPECT_EQ(begin_b["tid"], tid);
  EXPECT_EQ(find_stage(records, "stage.a", "begin")["parent_stage"], 0);

  const auto end_b = find_stage(records, "stage.b", "end");
  // End records hold elapsed_us and exception_unwinding in place of parent_stage.
  EXPECT_EQ(keys_of(end_b), (Keys{"call", "elapsed_us", "event", "exception_unwinding", "mono_us", "op",
                                  "phase", "seq", "tid", "unix_ms"}));
  EXPECT_EQ(end_b["call"], b);
  EXPECT_EQ(end_b["elapsed_us"], 250);
  EXPECT_EQ(end_b["exception_unwinding"], false);
  EXPECT_EQ(end_b["tid"], tid);
  EXPECT_EQ(find_stage(records, "stage.a", "end")["elapsed_us"], 250);

  // Each note takes the innermost stage open when it is written, so after_b points back to a and
  // after_a to the top.
  EXPECT_EQ(find_note(records, "outside")["parent_stage"], 0);
  EXPECT_EQ(find_note(records, "inside_b")["parent_stage"], b);
  EXPECT_EQ(find_note(records, "after_b")["parent_stage"], a);
  EXPECT_EQ(find_note(records, "after_a")["parent_stage"], 0);
  EXPECT_EQ(keys_of(find_note(records, "inside_b")),
            (Keys{"event", "mono_us", "parent_stage", "seq", "text", "tid", "unix_ms"}));
}

TEST_F(SerialFlightScope, ExceptionUnwindingIsRecordedBothWays) {
  initialize(root_, true);
  const auto session = directory();
  try {
    // This scope is destroyed while the exception propagates, so its end records
    // exception_unwinding as true.
    Scope unwound("stage.unwound");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
    // The handler runs after unwinding has finished, so a scope inside it reports false.
    Scope in_handler("stage.in_handler");
  }
  shutdown();
  const auto records = session_records(session);
  EXPECT_EQ(find_stage(records, "stage.unwound", "end")["exception_unwinding"], true);
  EXPECT_EQ(find_stage(records, "stage.in_handler", "end")["exception_unwinding"], false);
}

TEST_F(SerialFlightScope, ScopesLeaveErrnoAsTheyFoundIt) {
  initialize(root_, true);
  errno = EAGAIN;
  {
    Scope scope("stage.errno");
    // The constructor must leave errno alone and the destructor must keep the value the body set,
    // so that stages can wrap calls whose errno the caller still reads.
    EXPECT_EQ(errno, EAGAIN);
    errno = EIO;
  }
  EXPECT_EQ(errno, EIO);
}

TEST_F(SerialFlightScope, EndAfterShutdownIsNeverWritten) {
  initialize(root_, true);
  const auto session = directory();
  auto scope = std::make_unique<Scope>("stage.outlives");
  shutdown();
  EXPECT_FALSE(enabled());
  // The scope began in the ended session; its end after shutdown, and the later note and pulse,
  // must not reach that session's files.
  scope.reset();
  note("late", "x");
  service_pulse(9);
  const auto records = session_records(session);
  EXPECT_TRUE(find_stage(records, "stage.outlives", "end").is_null());
  EXPECT_TRUE(find_note(records, "late").is_null());
  const auto last = records.back()["event"];
  // The writer's final pass may append a watchdog after session_end, so either may come last.
  EXPECT_TRUE(last == "session_end" || last == "watchdog") << last;
}

TEST_F(SerialFlightScope, WatchdogListsOpenStagesAndTheHeartbeat) {
  initialize(root_, true);
  const auto session = directory();
  // Waiting for the first watchdog before opening the stage makes the later ones fall at known
  // clock ages.
  ASSERT_TRUE(wait_for_records(session, watchdogs_at_least(1)));
  const auto started = clock_.us();
  auto open = std::make_unique<Scope>("stage.pending");
  // The test expects one more watchdog after each one-second advance, and waits for it before
  // advancing again, so exactly four are written.
  clock_.advance_us(1'000'000);
  ASSERT_TRUE(wait_for_records(session, watchdogs_at_least(2)));
  clock_.advance_us(1'000'000);
  ASSERT_TRUE(wait_for_records(session, watchdogs_at_least(3)));
  open.reset();
  service_pulse(3);
  clock_.advance_us(1'000'000);
  ASSERT_TRUE(wait_for_records(session, watchdogs_at_least(4)));
  shutdown();

  const auto records = session_records(session);
  const auto call = call_of(records, "stage.pending", "begin");
  const auto watchdogs = with_event(records, "watchdog");
  ASSERT_EQ(watchdogs.size(), 4u);
  EXPECT_EQ(keys_of(watchdogs[0]),
            (Keys{"dropped_events", "event", "mono_us", "pending_calls", "seq", "service_loop_age_us",
                  "service_loop_seen", "service_stage", "unix_ms"}));
  const auto tid = platform::thread_id();
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    // The stage opened at started, so at watchdog i its age is i times 1'000'000 microseconds, for
    // example 2'000'000 at the third watchdog.
    EXPECT_EQ(watchdogs[i]["pending_calls"], json::array({{{"age_us", started + i * 1'000'000 - started},
                                                           {"call", call},
                                                           {"handle", 0},
                                                           {"op", "stage.pending"},
                                                           {"tid", tid}}}));
  }
  // With the stage closed and service_pulse(3) called, the last watchdog lists nothing pending,
  // reports stage 3 as the heartbeat and its age as the one second advanced since then.
  EXPECT_EQ(watchdogs[3]["pending_calls"], json::array());
  EXPECT_EQ(watchdogs[3]["service_stage"], 3);
  EXPECT_EQ(watchdogs[3]["service_loop_seen"], true);
  EXPECT_EQ(watchdogs[3]["service_loop_age_us"], 1'000'000);
}

TEST_F(SerialFlightScope, AnIdleLoopWritesNothingAndItsEventsComeWithTheirStages) {
  initialize(root_, true);
  const auto session = directory();
  ASSERT_TRUE(wait_for_records(session, watchdogs_at_least(1)));
  // Each step pulses the heartbeat, opens a quiet tick and a sample inside it, and moves the clock
  // 5'000 microseconds.
  const auto loop_step = [this](bool with_note) {
    service_pulse(1);
    Scope tick("loop.tick", Scope::Record::kWhenSomethingHappens);
    Scope sample("loop.sample");  // quiet as well, inside a quiet stage
    clock_.advance_us(5'000);
    if (with_note) note("state_changed", "Idle");
  };
  // Seconds of idle steps with a fresh heartbeat: no stage and no watchdog.
  for (int step = 0; step < 600; ++step) loop_step(false);
  // Something happens: its stages come with it, in order.
  loop_step(true);
  // A quiet stage that ends by an exception or takes long is recorded too.
  try {
    // Ending by an exception makes a quiet stage write its begin and its end.
    Scope failing("loop.failing", Scope::Record::kWhenSomethingHappens);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  {
    // 150'000 microseconds is long enough for a quiet stage to be written, unlike the 5'000 of
    // each loop step.
    Scope slow("loop.slow", Scope::Record::kWhenSomethingHappens);
    clock_.advance_us(150'000);
  }
  shutdown();

  const auto records = session_records(session);
  std::vector<std::string> seen;
  for (const auto& record : records) {
    const std::string event = record["event"];
    seen.push_back(event == "stage"
                       ? record["op"].get<std::string>() + " " + record["phase"].get<std::string>()
                       : event);
  }
  // The 600 idle steps span 3'000'000 microseconds of fake time yet leave no record, not even a
  // second watchdog; the step with a note writes its open begins first, in nesting order.
  EXPECT_EQ(seen, (std::vector<std::string>{"session_start", "watchdog", "loop.tick begin",
                                            "loop.sample begin", "state_changed", "loop.sample end",
                                            "loop.tick end", "loop.failing begin", "loop.failing end",
                                            "loop.slow begin", "loop.slow end", "session_end"}));
  const auto tick_begin = find_stage(records, "loop.tick", "begin");
  const auto sample_begin = find_stage(records, "loop.sample", "begin");
  EXPECT_EQ(sample_begin["parent_stage"], tick_begin["call"]);
  EXPECT_EQ(find_note(records, "state_changed")["parent_stage"], sample_begin["call"]);
  // A begin written late carries the time its stage began.
  EXPECT_EQ(find_stage(records, "loop.tick", "end")["elapsed_us"], 5'000);
  // The clock moved 5'000 microseconds between the sample's start and the note, so the late begin
  // keeps the time its stage started, not the time it was written.
  EXPECT_EQ(sample_begin["mono_us"].get<std::int64_t>(),
            find_note(records, "state_changed")["mono_us"].get<std::int64_t>() - 5'000);
  EXPECT_EQ(find_stage(records, "loop.failing", "end")["exception_unwinding"], true);
}

TEST_F(SerialFlightScope, ThreadsKeepTheirOwnNesting) {
  initialize(root_, true);
  const auto session = directory();
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  // A stage left open on the main thread must not become the parent of work on the worker threads.
  Scope main_stage("stage.main");
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        Scope outer("worker.outer");
        Scope inner("worker.inner");
        note("worker_note", "n");
        service_pulse(static_cast<std::uint32_t>(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  shutdown();

  const auto records = session_records(session);
  std::map<std::uint64_t, json> begins;
  for (const auto& record : records) {
    // Call ids must be unique across all threads.
    if (record["event"] == "stage" && record["phase"] == "begin") {
      EXPECT_TRUE(begins.emplace(record["call"].get<std::uint64_t>(), record).second)
          << "call ids are unique";
    }
  }
  // One main stage plus two stages per round: 1 + 2 × 4 × 50 = 401 begins.
  EXPECT_EQ(begins.size(), 1u + 2u * kThreads * kRounds);
  std::size_t notes = 0;
  for (const auto& record : records) {
    if (record["event"] == "stage" && record["op"] == "worker.inner" && record["phase"] == "begin") {
      // An inner begin's parent is the outer stage of the same thread, never one from another
      // worker.
      const auto& parent = begins.at(record["parent_stage"].get<std::uint64_t>());
      EXPECT_EQ(parent["op"], "worker.outer");
      EXPECT_EQ(parent["tid"], record["tid"]);
    }
    if (record["event"] == "stage" && record["op"] == "worker.outer" && record["phase"] == "begin") {
      EXPECT_EQ(record["parent_stage"], 0);  // work on another thread starts at the top
    }
    if (record["event"] == "worker_note") {
      ++notes;
      EXPECT_EQ(begins.at(record["parent_stage"].get<std::uint64_t>())["op"], "worker.inner");
    }
  }
  EXPECT_EQ(notes, static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace plintera::driver::serial_flight
