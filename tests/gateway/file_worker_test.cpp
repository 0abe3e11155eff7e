// The file worker: one key's jobs never overlap the loop's use of what an
// earlier job of that key produced.
#include "gateway/file_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plintera::driver {
namespace {

// Runs the loop's side until `done` holds: polls and runs each finish step.
template <typename Done>
bool run_until(FileWorker& worker, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (auto& finish : worker.poll()) finish();
    std::this_thread::yield();
  }
  return true;
}

// A job of a key starts only once the finish step of the key's job before it
// has run on the loop: that step may change what the next job reads (an
// upload's file lands in the project a merge then reads).
TEST(FileWorker, AKeysNextJobWaitsUntilTheLoopTookTheOneBefore) {
  FileWorker worker;
  std::atomic<bool> first_taken{false};
  std::atomic<int> second_saw{-1};
  std::atomic<bool> other_ran{false};
  ASSERT_TRUE(worker.submit(
      "a", 0, [&](const std::atomic<bool>&) { return FileWorker::Finish([&] { first_taken = true; }); }));
  ASSERT_TRUE(worker.submit("a", 0, [&](const std::atomic<bool>&) {
    second_saw = first_taken ? 1 : 0;
    return FileWorker::Finish([] {});
  }));
  // Another key is not held back by the first key's finish step.
  ASSERT_TRUE(worker.submit("b", 0, [&](const std::atomic<bool>&) {
    other_ran = true;
    return FileWorker::Finish([] {});
  }));
  ASSERT_TRUE(run_until(worker, [&] { return second_saw.load() != -1 && worker.idle(); }));
  EXPECT_EQ(second_saw.load(), 1);
  EXPECT_TRUE(other_ran.load());
}

// Keys take turns: three keys with three jobs each run one job of each key
// in turn, and no key waits for another's whole queue. Each job waits until
// the loop took every job before it, so the worker chooses by its turns
// alone, never because a key happened to be still busy.
TEST(FileWorker, KeysTakeTurnsSoNoneIsStarved) {
  const std::vector<std::string> keys{"a", "b", "c"};
  std::atomic<bool> all_queued{false};
  std::mutex mutex;
  std::vector<std::string> order;
  FileWorker worker;  // joined before what its jobs use goes
  // Jobs not yet taken by the loop: waiting, running or finished.
  const auto left = [&] {
    std::size_t jobs = 0;
    for (const auto& key : keys) jobs += worker.jobs(key);
    return jobs;
  };
  const auto job = [&](const std::string& name) {
    return [&, name](const std::atomic<bool>& cancelled) {
      std::size_t before = 0;
      {
        std::lock_guard lock(mutex);
        before = order.size();
        order.push_back(name);
      }
      while (!cancelled && !(all_queued && left() == 9 - before)) std::this_thread::yield();
      return FileWorker::Finish([] {});
    };
  };
  for (int round = 1; round <= 3; ++round)
    for (const auto& key : keys) ASSERT_TRUE(worker.submit(key, 0, job(key + std::to_string(round))));
  all_queued = true;
  ASSERT_TRUE(run_until(worker, [&] { return worker.idle(); }));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2", "a3", "b3", "c3"}));
}

// Notes the thread it is let go on.
struct Tracker {
  explicit Tracker(std::atomic<std::thread::id>* where) : gone_on(where) {}
  ~Tracker() { *gone_on = std::this_thread::get_id(); }
  std::atomic<std::thread::id>* gone_on;
};

// What the loop lets go of (a read program, a large file's removal) goes on
// the worker, never on the loop's thread: a release step waits behind the
// job under way and counts until it ran; a finish step that cancel drops is
// let go there too; a worker that stops runs the steps still waiting.
TEST(FileWorker, ReleasesRunOnTheWorkerNeverOnTheLoop) {
  const std::thread::id loop = std::this_thread::get_id();
  {
    FileWorker worker;
    std::atomic<bool> go{false};
    ASSERT_TRUE(worker.submit("a", 0, [&](const std::atomic<bool>&) {
      while (!go) std::this_thread::yield();
      return FileWorker::Finish([] {});
    }));
    std::atomic<std::thread::id> ran_on;
    std::atomic<bool> ran{false};
    worker.release([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(worker.releases(), 1u);
    go = true;
    ASSERT_TRUE(run_until(worker, [&] { return worker.idle(); }));
    EXPECT_TRUE(ran.load());
    EXPECT_NE(ran_on.load(), loop);
    EXPECT_EQ(worker.releases(), 0u);

    // A job done whose finish step the loop has not taken, then cancelled:
    // the step and what it holds go on the worker.
    std::atomic<std::thread::id> gone_on;
    ASSERT_TRUE(worker.submit("b", 0, [&](const std::atomic<bool>&) {
      return FileWorker::Finish([tracker = std::make_shared<Tracker>(&gone_on)] {});
    }));
    // The worker runs one job at a time: once a later job ran, the first
    // one's step waits for the loop.
    std::atomic<bool> later{false};
    ASSERT_TRUE(worker.submit("c", 0, [&](const std::atomic<bool>&) {
      later = true;
      return FileWorker::Finish(nullptr);
    }));
    while (!later) std::this_thread::yield();
    worker.cancel("b");
    ASSERT_TRUE(run_until(worker, [&] { return worker.idle(); }));
    EXPECT_NE(gone_on.load(), std::thread::id());
    EXPECT_NE(gone_on.load(), loop);
  }

  std::atomic<bool> ran_at_stop{false};
  {
    FileWorker worker;
    std::atomic<bool> started{false};
    ASSERT_TRUE(worker.submit("a", 0, [&](const std::atomic<bool>& cancelled) {
      started = true;
      while (!cancelled) std::this_thread::yield();
      return FileWorker::Finish([] {});
    }));
    while (!started) std::this_thread::yield();
    worker.release([&] { ran_at_stop = true; });
  }
  EXPECT_TRUE(ran_at_stop.load());
}

}  // namespace
}  // namespace plintera::driver
