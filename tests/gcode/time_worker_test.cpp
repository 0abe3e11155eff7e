/*
 * Tests GcodeTimeWorker, which runs a builder on shared programs in the background and publishes
 * each estimate into a GcodeTimeTask that callers poll. LatchedBuilder stands in for the estimator
 * so tests decide when a run starts and ends. The tests show that submit returns null for a null
 * program or when 64 tasks already wait, and that the queue runs first in, first out. They also
 * show that a task whose last owner lets go is skipped or cancelled, that any exception becomes a
 * fixed message, and that destroying the worker cancels the running task and leaves queued ones
 * unpublished.
 */
#include "gcode/time_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace plintera::driver {
namespace {

using Program = std::vector<std::string>;

// The single line doubles as the command that LatchedBuilder acts on.
std::shared_ptr<const Program> program_of(std::string line) {
  return std::make_shared<const Program>(Program{std::move(line)});
}

// A builder that the test steers: it reports which programs it started and,
// for programs whose line is "hold", waits until released or cancelled.
class LatchedBuilder {
 public:
  GcodeTimeWorker::Builder builder() {
    // The lambda captures this, so the LatchedBuilder must outlive the worker; each test declares
    // the latch before the worker for that reason.
    return [this](const Program& program, const std::function<bool()>& cancelled) {
      std::unique_lock lock(mutex_);
      // The program is recorded under the mutex before notifying, so wait_started never misses a
      // start.
      started_.push_back(program.front());
      changed_.notify_all();
      if (program.front() == "hold") {
        // Waits for release, or for cancellation (polled, as a long estimate does).
        while (!released_) {
          if (cancelled()) {
            saw_cancel_ = true;
            changed_.notify_all();
            return GcodeTimeEstimate{{}, "Estimate cancelled"};
          }
          // The timed wait releases the lock so release() can get in, and it wakes every
          // millisecond because cancellation is a polled predicate, not a notification.
          changed_.wait_for(lock, std::chrono::milliseconds(1));
        }
      }
      // An int is thrown, not a std::exception, to show the worker catches any exception.
      if (program.front() == "throw") throw 42;
      if (program.front() == "throw standard") throw std::runtime_error("boom");
      // Every program that is not held or thrown gets the same two-entry result.
      return GcodeTimeEstimate{{1.0, 2.0}, ""};
    };
  }

  void wait_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Waits until at least count programs have entered the builder.
    changed_.wait(lock, [&] { return started_.size() >= count; });
  }
  void wait_cancel_seen() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return saw_cancel_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  bool released_ = false;
  bool saw_cancel_ = false;
};

// Polls a task until its estimate is published (the worker publishes without
// notifying anyone, as the owner's main loop polls).
std::shared_ptr<const GcodeTimeEstimate> wait_result(const std::shared_ptr<GcodeTimeTask>& task) {
  while (true) {
    // result() stays null until the worker publishes, so this spins with yield.
    if (auto result = task->result()) return result;
    std::this_thread::yield();
  }
}

TEST(GcodeTimeWorker, EmptyBuilderRefused) {
  try {
    GcodeTimeWorker worker{GcodeTimeWorker::Builder{}};
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Missing time estimate builder");
  }
}

TEST(GcodeTimeWorker, PublishesOnceAndForever) {
  GcodeTimeWorker worker(estimate_gcode_time);
  // A null program is refused with a null task rather than queued.
  EXPECT_EQ(worker.submit(nullptr), nullptr);
  const auto task = worker.submit(std::make_shared<const Program>(Program{"G1 X10 F600", "G4 P1"}));
  ASSERT_NE(task, nullptr);
  const auto result = wait_result(task);
  EXPECT_EQ(result->error, "");
  EXPECT_EQ(result->cumulative_seconds.size(), 2u);
  // Repeated calls return the very same pointer: the result is published once and then kept.
  EXPECT_EQ(task->result(), result);
  EXPECT_EQ(task->result(), result);

  const auto refused = worker.submit(program_of("M6"));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(wait_result(refused)->error, "Unpredictable machine operation");
}

TEST(GcodeTimeWorker, ExceptionsBecomeFixedMessage) {
  LatchedBuilder latch;
  GcodeTimeWorker worker(latch.builder());
  const auto odd = worker.submit(program_of("throw"));
  const auto standard = worker.submit(program_of("throw standard"));
  EXPECT_EQ(wait_result(odd)->error, "Time estimation failed");
  EXPECT_EQ(wait_result(standard)->error, "Time estimation failed");
  EXPECT_TRUE(wait_result(standard)->cumulative_seconds.empty());
}

TEST(GcodeTimeWorker, QueueHoldsSixtyFourAndPrunesAbandoned) {
  LatchedBuilder latch;
  GcodeTimeWorker worker(latch.builder());
  const auto running = worker.submit(program_of("hold"));
  // Once started, "hold" no longer takes a queue place, so 64 more fit behind it.
  latch.wait_started(1);  // off the queue now
  std::vector<std::shared_ptr<GcodeTimeTask>> queued;
  for (int i = 0; i < 64; ++i) {
    queued.push_back(worker.submit(program_of("queued " + std::to_string(i))));
    ASSERT_NE(queued.back(), nullptr) << i;
  }
  EXPECT_EQ(worker.submit(program_of("65th")), nullptr);
  // Dropping the last owner lets the next submit prune that task and free its place, so "late"
  // fits and "66th" is refused again.
  queued[10].reset();  // the requester lets go of one
  const auto late = worker.submit(program_of("late"));
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(worker.submit(program_of("66th")), nullptr);

  latch.release();
  EXPECT_EQ(wait_result(late)->cumulative_seconds, (std::vector<double>{1.0, 2.0}));
  for (const auto& task : queued) {
    if (task) {
      EXPECT_NE(task->result(), nullptr);  // first in, first out: all ran before "late"
    }
  }
  const auto started = latch.started();
  EXPECT_EQ(std::count(started.begin(), started.end(), "queued 10"), 0);
  // The 65 starts are "hold", the 63 queued tasks still owned, and "late".
  EXPECT_EQ(started.size(), 65u);
  EXPECT_EQ(started.back(), "late");
}

TEST(GcodeTimeWorker, TaskReleasedBeforeItsTurnIsNeverEstimated) {
  LatchedBuilder latch;
  GcodeTimeWorker worker(latch.builder());
  const auto running = worker.submit(program_of("hold"));
  latch.wait_started(1);
  // The returned task is discarded, so the worker finds it abandoned and never calls the builder
  // for it.
  worker.submit(program_of("dropped"));  // the returned task dies at once
  const auto kept = worker.submit(program_of("kept"));
  latch.release();
  wait_result(kept);
  EXPECT_EQ(latch.started(), (std::vector<std::string>{"hold", "kept"}));
  // "hold" still completes and publishes after release.
  EXPECT_NE(running->result(), nullptr);
}

TEST(GcodeTimeWorker, TaskReleasedDuringItsRunCancelsIt) {
  LatchedBuilder latch;
  GcodeTimeWorker worker(latch.builder());
  auto running = worker.submit(program_of("hold"));
  latch.wait_started(1);
  // Dropping the only owner while the task runs makes its cancellation predicate true.
  running.reset();
  latch.wait_cancel_seen();  // the predicate turned true; the estimate is discarded
  const auto next = worker.submit(program_of("next"));
  EXPECT_EQ(wait_result(next)->error, "");
}

TEST(GcodeTimeWorker, DestructorCancelsRunningAndDropsQueued) {
  LatchedBuilder latch;
  std::shared_ptr<GcodeTimeTask> running;
  std::shared_ptr<GcodeTimeTask> queued;
  {
    GcodeTimeWorker worker(latch.builder());
    running = worker.submit(program_of("hold"));
    latch.wait_started(1);
    queued = worker.submit(program_of("queued"));
    ASSERT_NE(queued, nullptr);
  }
  // Leaving the scope destroyed the worker: the running task is published as cancelled, and the
  // queued one never started and holds no result.
  ASSERT_NE(running->result(), nullptr);
  EXPECT_EQ(running->result()->error, "Estimate cancelled");
  EXPECT_EQ(queued->result(), nullptr);
  EXPECT_EQ(latch.started(), (std::vector<std::string>{"hold"}));
}

}  // namespace
}  // namespace plintera::driver
